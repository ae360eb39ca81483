// Storage: people and their channel identities (upsert vs insert, cascade, row repairs).
#include "storage_fixture.h"

namespace norvex_test {
namespace {

// Builds a ChannelIdentity. A username or display left out stays an empty optional, and the first
// test shows such a username stored as SQL NULL rather than as an empty string.
ChannelIdentity identity(std::string channel, std::string user,
                         std::optional<std::string> username = std::nullopt,
                         std::optional<std::string> display = std::nullopt) {
    return ChannelIdentity{std::move(channel), std::move(user), std::move(username),
                           std::move(display)};
}

// Sets every Person field to a non-default value so a round trip covers each column.
// interaction_count 4'000'000'000 lies above the signed 32-bit maximum, the note holds quotes that
// its JSON text must escape, and first_seen carries a 500'000'000 ns fraction. Each call draws a
// new random id, so two people share an id only when a test copies one.
Person make_person(std::string name, std::vector<ChannelIdentity> identities = {},
                   Instant last_seen = Instant::from_unix_seconds(1714566600, 123'456'789)) {
    Person p;
    p.id = Uuid::new_v4();
    p.identities = std::move(identities);
    p.display_name = std::move(name);
    p.relationship = "friend";
    p.first_seen = Instant::from_unix_seconds(1700000000, 500'000'000);
    p.last_seen = last_seen;
    p.interaction_count = 4'000'000'000u;
    p.communication_style = {{"tone", "dry"}};
    p.tags = {"t1"};
    p.notes = {"likes \"tea\""};
    return p;
}

// Orders identities by channel, then by channel_user_id. Tests sort both sides before comparing,
// so a check never depends on the order in which storage returns identities.
std::vector<ChannelIdentity> sorted(std::vector<ChannelIdentity> ids) {
    std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) {
        return std::tie(a.channel, a.channel_user_id) < std::tie(b.channel, b.channel_user_id);
    });
    return ids;
}

// An absent person yields an empty list, so a test can compare the result directly without
// asserting presence first.
std::vector<ChannelIdentity> identities_of(const std::optional<Person>& p) {
    return p ? sorted(p->identities) : std::vector<ChannelIdentity>{};
}

TEST_F(StorageTest, StoreGetAndFindByEitherIdentity) {
    const Person p =
        make_person("Ana", {identity("slack", "U1", "ana", "Ana B."), identity("discord", "42")});
    store_person(*storage, p);

    auto got = storage->get_person(p.id);
    ASSERT_TRUE(got);
    // Both sides are sorted so that the whole-Person equality compares identity sets, not their
    // order.
    got->identities = sorted(got->identities);
    Person expected = p;
    expected.identities = sorted(p.identities);
    EXPECT_EQ(*got, expected);

    // A lookup through either identity must lead to the same person, and it must carry all of that
    // person's identities, not only the one searched for.
    for (const auto& [channel, user] : {std::pair{"slack", "U1"}, std::pair{"discord", "42"}}) {
        auto found = storage->find_person_by_channel_identity(channel, user);
        ASSERT_TRUE(found) << channel;
        EXPECT_EQ(found->id, p.id);
        EXPECT_EQ(sorted(found->identities), expected.identities);
    }
    // Exact, case-sensitive match on both parts.
    EXPECT_FALSE(storage->find_person_by_channel_identity("Slack", "U1"));
    EXPECT_FALSE(storage->find_person_by_channel_identity("slack", "u1"));
    // An id that was never stored reads as an empty optional, not as an error.
    EXPECT_FALSE(storage->get_person(Uuid::new_v4()));

    // Times are stored as text with an offset. As the two checks show, a 500'000'000 ns fraction
    // is written as .500, while 123'456'789 ns keeps all nine digits.
    EXPECT_EQ(raw.text("SELECT first_seen FROM people"), "2023-11-14T22:13:20.500+00:00");
    EXPECT_EQ(raw.text("SELECT last_seen FROM people"), "2024-05-01T12:30:00.123456789+00:00");
    EXPECT_EQ(raw.text("SELECT typeof(username) FROM channel_identities WHERE channel='discord'"),
              "null");
}

TEST_F(StorageTest, PersonWithoutIdentities) {
    const Person p = make_person("Solo");
    store_person(*storage, p);
    // A person with no identity rows still round-trips whole, with an empty identity list.
    EXPECT_EQ(storage->get_person(p.id), p);
}

TEST_F(StorageTest, StoringTakesOverAnIdentityOfAnotherPerson) {
    const Person first = make_person("First", {identity("slack", "U1"), identity("slack", "U2")});
    // Second claims slack/U1, which First already holds. Storing must move that row to Second
    // instead of failing or duplicating it, so First keeps only U2 and two rows remain in total.
    const Person second = make_person("Second", {identity("slack", "U1", "new")});
    store_person(*storage, first);
    store_person(*storage, second);
    EXPECT_EQ(storage->find_person_by_channel_identity("slack", "U1")->id, second.id);
    EXPECT_EQ(identities_of(storage->get_person(first.id)),
              std::vector<ChannelIdentity>{identity("slack", "U2")});
    EXPECT_EQ(raw.integer("SELECT count(*) FROM channel_identities"), 2);
}

TEST_F(StorageTest, StoringAnExistingIdFailsAndWritesNoIdentity) {
    const Person p = make_person("P");
    store_person(*storage, p);
    Person again = p;
    again.identities = {identity("slack", "U9")};
    // The repeated id fails on the people key before any identity row is written, so slack/U9
    // stays unknown afterwards.
    EXPECT_CONTAINS(storage_error_of([&] { store_person(*storage, again); }),
                    "UNIQUE constraint failed: people.id");
    EXPECT_FALSE(storage->find_person_by_channel_identity("slack", "U9"));
}

TEST_F(StorageTest, UpdateReplacesIdentitiesAndStopsAtAForeignOne) {
    const Person a = make_person("A", {identity("slack", "A1")});
    Person b = make_person("B", {identity("slack", "B1")});
    store_person(*storage, a);
    store_person(*storage, b);

    b.display_name = "B2";
    b.interaction_count = 5;
    b.identities = {identity("slack", "B2")};
    // The update rewrites the fields and replaces the identity set: B1 is gone and only B2 is
    // left, as the equality with b shows.
    update_person(*storage, b);
    EXPECT_EQ(storage->get_person(b.id), b);

    // The second identity belongs to A: the plain insert fails and the whole update is undone.
    Person bad = b;
    bad.identities = {identity("slack", "B3"), identity("slack", "A1"), identity("slack", "B4")};
    EXPECT_CONTAINS(storage_error_of([&] { update_person(*storage, bad); }),
                    "UNIQUE constraint failed: channel_identities.channel, "
                    "channel_identities.channel_user_id");
    // B3, written before the failing insert, is gone, and B2 is back in place, so the rollback
    // also undoes the removal of the old identities.
    EXPECT_EQ(storage->get_person(b.id), b);
    // Unlike store_person, the update does not take A1 away from A.
    EXPECT_EQ(storage->find_person_by_channel_identity("slack", "A1")->id, a.id);
}

TEST_F(StorageTest, UpdatingAPersonThatWasNeverStored) {
    Person ghost = make_person("Ghost");
    // Updating an unknown id with no identities is a silent no-op that creates no people row.
    update_person(*storage, ghost);
    EXPECT_FALSE(storage->get_person(ghost.id));

    ghost.identities = {identity("slack", "G1")};
    // With an identity to write, the insert points at a people row that does not exist and fails
    // on the foreign key, and no identity row is left behind.
    EXPECT_CONTAINS(storage_error_of([&] { update_person(*storage, ghost); }),
                    "FOREIGN KEY constraint failed");
    EXPECT_EQ(raw.integer("SELECT count(*) FROM channel_identities"), 0);
}

TEST_F(StorageTest, DeleteCascadesToIdentities) {
    const Person p = make_person("Gone", {identity("slack", "U1"), identity("irc", "nick")});
    const Person keep = make_person("Keep", {identity("slack", "U2")});
    store_person(*storage, p);
    store_person(*storage, keep);
    delete_person(*storage, p.id);
    // Deleting an id that was never stored raises no error.
    delete_person(*storage, Uuid::new_v4());  // missing: no error
    EXPECT_FALSE(storage->get_person(p.id));
    EXPECT_FALSE(storage->find_person_by_channel_identity("slack", "U1"));
    EXPECT_FALSE(storage->find_person_by_channel_identity("irc", "nick"));
    // Only Keep's U2 remains, because both of p's identity rows were removed along with p.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM channel_identities"), 1);
    EXPECT_TRUE(storage->find_person_by_channel_identity("slack", "U2"));
}

TEST_F(StorageTest, ListPeopleMostRecentlySeenFirstWithIdentities) {
    // last_seen values of 1000 s, 3000 s, and 2000 s plus 1 ns give the newest-first order Recent,
    // Mid, Old, whatever the insertion order.
    const Person old = make_person("Old", {identity("a", "1")}, Instant::from_unix_seconds(1000));
    const Person recent = make_person("Recent", {identity("a", "2"), identity("b", "2")},
                                      Instant::from_unix_seconds(3000));
    const Person mid = make_person("Mid", {}, Instant::from_unix_seconds(2000, 1));
    for (const auto* p : {&old, &recent, &mid}) store_person(*storage, *p);

    const auto people = storage->list_people();
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(people[0].display_name, "Recent");
    EXPECT_EQ(people[1].display_name, "Mid");
    EXPECT_EQ(people[2].display_name, "Old");
    EXPECT_EQ(sorted(people[0].identities), sorted(recent.identities));
    // Mid has no identities but is still listed, so the identity lookup does not drop people who
    // have none.
    EXPECT_TRUE(people[1].identities.empty());
    EXPECT_EQ(people[2].identities, old.identities);
}

TEST_F(StorageTest, PersonRowRepairs) {
    const Person p = make_person("Damaged", {identity("slack", "U1")});
    store_person(*storage, p);
    // Damages three JSON columns with the wrong shape and makes first_seen unparseable, while
    // last_seen and the identities stay intact.
    raw.exec(
        "UPDATE people SET tags_json='not an array', notes_json='[1,2]', "
        "communication_style_json='{\"k\":3}', first_seen='yesterday'");

    // The unreadable first_seen is replaced with the current time at read, so it must fall between
    // the two instants taken around the call.
    const Instant before = Instant::now();
    auto got = storage->get_person(p.id);
    const Instant after = Instant::now();
    ASSERT_TRUE(got);
    // A non-array, an array of numbers, and an object with a number value each read as empty
    // instead of failing the whole row.
    EXPECT_TRUE(got->tags.empty());
    EXPECT_TRUE(got->notes.empty());
    EXPECT_TRUE(got->communication_style.empty());
    EXPECT_GE(got->first_seen, before);
    EXPECT_LE(got->first_seen, after);
    EXPECT_EQ(got->last_seen, p.last_seen);
    EXPECT_EQ(got->identities, p.identities);

    // A bad id reads as a fresh random id, whose identities are then not found.
    raw.exec("UPDATE people SET id='bad'");
    const auto listed = storage->list_people();
    ASSERT_EQ(listed.size(), 1u);
    // The bad id is read as a new random id, and looking up identities by that id finds none.
    EXPECT_NE(listed[0].id, p.id);
    EXPECT_TRUE(listed[0].identities.empty());
}

// A person is repaired, never skipped: skipping would split the user from their history.
TEST_F(StorageTest, PersonColumnsOfTheWrongTypeAreRepaired) {
    const Person p = make_person("P", {identity("slack", "U1")});
    store_person(*storage, p);
    // Each case first resets the count to 1 and the name to 'P', then applies one damaging
    // assignment. A negative value reads as 0, a value past the 32-bit range saturates at
    // 4294967295, text reads as 0, the invalid byte at the end of a blob becomes U+FFFD, and an
    // integer name reads as its digits.
    const struct {
        const char* assignment;
        uint32_t count;
        const char* name;
    } cases[] = {
        {"interaction_count=-1", 0, "P"},
        {"interaction_count=4294967296", 4294967295u, "P"},
        {"interaction_count='many'", 0, "P"},
        {"display_name=x'4d61ff'", 1, "Ma\xef\xbf\xbd"},  // invalid UTF-8 byte -> U+FFFD
        {"display_name=42", 1, "42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        raw.exec("UPDATE people SET interaction_count=1, display_name='P'");
        raw.exec(std::string("UPDATE people SET ") + c.assignment);
        // The lookup by id, the lookup by identity, and the listing must all apply the same
        // repair.
        for (const std::optional<Person>& got :
             {storage->get_person(p.id), storage->find_person_by_channel_identity("slack", "U1"),
              std::optional<Person>(storage->list_people().at(0))}) {
            ASSERT_TRUE(got);
            EXPECT_EQ(got->id, p.id);
            EXPECT_EQ(got->interaction_count, c.count);
            EXPECT_EQ(got->display_name, c.name);
        }
        // Counting goes on from the repaired value.
        storage->record_interactions(p.id, 1, Instant::now());
        // At the cap, adding one stays at 4294967295 instead of wrapping to 0. In every other case
        // the repaired count grows by one.
        EXPECT_EQ(storage->get_person(p.id)->interaction_count,
                  c.count == 4294967295u ? c.count : c.count + 1);
        // Many at once saturate the same way.
        storage->record_interactions(p.id, 4294967295u, Instant::now());
        EXPECT_EQ(storage->get_person(p.id)->interaction_count, 4294967295u);
    }

    raw.exec("UPDATE channel_identities SET username=x'01'");
    // A blob that is valid UTF-8, even one holding a control character, is read unchanged.
    EXPECT_EQ(storage->find_person_by_channel_identity("slack", "U1")->identities[0].username,
              "\x01");
}

}  // namespace
}  // namespace norvex_test
