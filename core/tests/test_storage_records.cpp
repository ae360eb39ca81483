// Storage: beliefs, patterns and links between memories.
#include "storage_fixture.h"

namespace norvex_test {
namespace {

// Builds a belief whose two observations have distinct times, the first with a 1 ns fraction. The
// last field of the second observation is the given probability, and last_updated carries a
// 250'000'000 ns fraction.
Belief make_belief(std::string key, float probability) {
    Belief b;
    b.id = Uuid::new_v4();
    b.key = std::move(key);
    b.probability = probability;
    b.observations = {
        Observation{Instant::from_unix_seconds(1714566600, 1),
                    {Evidence::Kind::Supports, 0.8f},
                    0.5f,
                    0.6f},
        Observation{Instant::from_unix_seconds(1714566700),
                    {Evidence::Kind::Contradicts, 0.25f},
                    0.6f,
                    probability},
    };
    b.last_updated = Instant::from_unix_seconds(1714566700, 250'000'000);
    return b;
}

// Builds a pattern with a fresh id, two actions, the given frequency, and a fixed last_seen.
Pattern make_pattern(std::string trigger, uint32_t frequency) {
    return Pattern{Uuid::new_v4(),
                   std::move(trigger),
                   {"open editor", "run tests"},
                   frequency,
                   Instant::from_unix_seconds(1714566600)};
}

// Keeps the returned order, so tests can check the sorting of a listing.
std::vector<std::string> keys_of(const std::vector<Belief>& bs) {
    std::vector<std::string> out;
    for (const auto& b : bs) out.push_back(b.key);
    return out;
}

// ---- Beliefs -----------------------------------------------------------------------------------

TEST_F(StorageTest, BeliefRoundTripAndUniqueKey) {
    const Belief b = make_belief("user.likes_tea", 0.7f);
    store_belief(*storage, b);
    EXPECT_EQ(get_belief(*storage, "user.likes_tea"), b);
    EXPECT_FALSE(get_belief(*storage, "user.likes_coffee"));
    // Key lookup is exact and case-sensitive.
    EXPECT_FALSE(get_belief(*storage, "USER.LIKES_TEA"));
    // The 250'000'000 ns fraction is written as three digits, .250.
    EXPECT_EQ(raw.text("SELECT last_updated FROM beliefs"), "2024-05-01T12:31:40.250+00:00");

    Belief same_key = make_belief("user.likes_tea", 0.1f);
    // A new id with an existing key fails on the key constraint, and the stored belief stays as it
    // was.
    EXPECT_CONTAINS(storage_error_of([&] { store_belief(*storage, same_key); }),
                    "UNIQUE constraint failed: beliefs.key");
    EXPECT_EQ(get_belief(*storage, "user.likes_tea"), b);
}

TEST_F(StorageTest, BeliefUpdateKeepsIdAndKey) {
    Belief b = make_belief("k", 0.5f);
    store_belief(*storage, b);
    Belief changed = b;
    changed.key = "other key";  // never written by the update
    changed.probability = 0.9f;
    changed.observations.pop_back();
    changed.last_updated = Instant::from_unix_seconds(1800000000);
    // The row is still found and changed although the key differs, so the update matches by id and
    // leaves both id and key untouched.
    update_belief(*storage, changed);

    auto got = get_belief(*storage, "k");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->id, b.id);
    EXPECT_EQ(got->key, "k");
    EXPECT_EQ(got->probability, 0.9f);
    EXPECT_EQ(got->observations, changed.observations);
    EXPECT_EQ(got->last_updated, changed.last_updated);
    EXPECT_FALSE(get_belief(*storage, "other key"));

    // A random id matches no row, so nothing is inserted and the count stays at one.
    update_belief(*storage, make_belief("missing", 0.2f));  // no row: no error, no effect
    EXPECT_EQ(raw.integer("SELECT count(*) FROM beliefs"), 1);
}

TEST_F(StorageTest, BeliefsAboveIncludeTheThresholdHighestFirst) {
    store_belief(*storage, make_belief("mid", 0.7f));
    store_belief(*storage, make_belief("low", 0.69f));
    store_belief(*storage, make_belief("top", 0.95f));
    store_belief(*storage, make_belief("one", 1.0f));
    // The threshold is inclusive: 0.7 is listed and 0.69 is not. Results come highest first,
    // giving 1.0, 0.95, 0.7.
    EXPECT_EQ(keys_of(storage->list_beliefs_above(0.7f)),
              (std::vector<std::string>{"one", "top", "mid"}));
    EXPECT_EQ(storage->list_beliefs_above(0.0f).size(), 4u);
    // No belief can exceed 1.0 here, so a threshold of 1.5 lists nothing.
    EXPECT_TRUE(storage->list_beliefs_above(1.5f).empty());
}

TEST_F(StorageTest, BeliefRowRepairs) {
    Belief b = make_belief("k", 0.5f);
    store_belief(*storage, b);
    // The observations text is an object rather than an array, and last_updated is unparseable.
    raw.exec("UPDATE beliefs SET observations_json='{\"not\":\"an array\"}', last_updated='soon'");
    const Instant before = Instant::now();
    auto got = get_belief(*storage, "k");
    ASSERT_TRUE(got);
    // Malformed observations read as empty, and the bad time is replaced by the current time at
    // read.
    EXPECT_TRUE(got->observations.empty());
    EXPECT_GE(got->last_updated, before);
    EXPECT_EQ(got->id, b.id);

    // Writing the repaired record back stores an empty array.
    update_belief(*storage, *got);
    // The repair is written back as real JSON, not as the damaged text.
    EXPECT_EQ(raw.text("SELECT observations_json FROM beliefs"), "[]");

    raw.exec("UPDATE beliefs SET id='nope'");
    const auto a = storage->list_beliefs_above(0.0f);
    // Two reads of the same bad id yield different random ids, so a repaired id is not stable
    // across reads.
    const auto c = storage->list_beliefs_above(0.0f);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_NE(a[0].id, b.id);
    EXPECT_NE(a[0].id, c[0].id);

    // A probability that is no number: lists skip the belief, a single read names the column.
    raw.exec("UPDATE beliefs SET probability='high'");  // REAL affinity keeps it as text
    // The listing drops the row quietly, while the single read throws with the table, the column,
    // and the expected and found types.
    EXPECT_TRUE(storage->list_beliefs_above(0.0f).empty());
    EXPECT_CONTAINS(storage_error_of([&] { get_belief(*storage, "k"); }),
                    "of table beliefs, column probability: column 2 (probability): expected "
                    "REAL, found TEXT");
    raw.exec("UPDATE beliefs SET probability=1");  // an integer reads as a number
    // Integer storage is accepted and converts to 1.0f.
    EXPECT_EQ(get_belief(*storage, "k")->probability, 1.0f);
}

// ---- Patterns ----------------------------------------------------------------------------------

TEST_F(StorageTest, PatternStoreGetUpdate) {
    Pattern p = make_pattern("morning", 3);
    store_pattern(*storage, p);
    // Patterns are looked up by their trigger text.
    EXPECT_EQ(get_pattern(*storage, "morning"), p);
    EXPECT_FALSE(get_pattern(*storage, "evening"));
    // Storing the same id a second time fails on the primary key.
    EXPECT_CONTAINS(storage_error_of([&] { store_pattern(*storage, p); }),
                    "UNIQUE constraint failed: patterns.id");

    p.trigger = "evening";
    p.actions = {};
    p.frequency = 4'294'967'295u;
    p.last_seen = Instant::from_unix_seconds(1800000000, 1000);
    // The update matches by id and rewrites the trigger, so the old trigger finds nothing. An
    // empty action list is stored as "[]", and the maximum uint32 frequency round-trips.
    update_pattern(*storage, p);
    EXPECT_FALSE(get_pattern(*storage, "morning"));
    EXPECT_EQ(get_pattern(*storage, "evening"), p);
    EXPECT_EQ(raw.text("SELECT actions_json FROM patterns"), "[]");
    // An id with no row is ignored without error, and the count stays at one.
    update_pattern(*storage, make_pattern("ghost", 1));  // missing: no error
    EXPECT_EQ(raw.integer("SELECT count(*) FROM patterns"), 1);
}

TEST_F(StorageTest, ListPatternsByMinimumFrequency) {
    for (auto [t, f] : {std::pair{"once", 1u}, std::pair{"often", 9u}, std::pair{"twice", 2u}})
        store_pattern(*storage, make_pattern(t, f));
    auto triggers = [](const std::vector<Pattern>& ps) {
        std::vector<std::string> out;
        for (const auto& p : ps) out.push_back(p.trigger);
        return out;
    };
    // Frequencies of 9, 2 and 1 give a minimum that is inclusive (twice, at 2, is listed) and an
    // order of highest frequency first.
    EXPECT_EQ(triggers(storage->list_patterns(2)), (std::vector<std::string>{"often", "twice"}));
    EXPECT_EQ(triggers(storage->list_patterns(0)),
              (std::vector<std::string>{"often", "twice", "once"}));
    EXPECT_TRUE(storage->list_patterns(10).empty());
}

TEST_F(StorageTest, PatternRowRepairsAndColumnErrors) {
    const Pattern p = make_pattern("t", 2);
    store_pattern(*storage, p);
    // A truncated array, an empty time, and a non-UUID id are all repaired on read, and the
    // frequency is left untouched.
    raw.exec("UPDATE patterns SET actions_json='[\"a\",', last_seen='', id='x'");
    auto got = get_pattern(*storage, "t");
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->actions.empty());
    EXPECT_NE(got->id, p.id);
    EXPECT_EQ(got->frequency, 2u);

    // A frequency out of range reads saturated, one that is no number as 0.
    for (auto [stored, read] : {std::pair{"-1", 0u}, std::pair{"4294967296", 4294967295u},
                                std::pair{"'often'", 0u}}) {
        raw.exec(std::string("UPDATE patterns SET frequency=") + stored);
        EXPECT_EQ(get_pattern(*storage, "t")->frequency, read) << stored;
    }
    // After the frequency is restored, the repaired row is still listed, not skipped.
    raw.exec("UPDATE patterns SET frequency=2");
    EXPECT_EQ(storage->list_patterns(0).size(), 1u);
}

// ---- Links -------------------------------------------------------------------------------------

TEST_F(StorageTest, LinkUpsertReplacesSameKeyAndKeepsOtherRelations) {
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
    store_link(*storage, a, b, LinkRelation::Supersedes, 1.0f);
    // The same source, target and relation overwrite the weight in place, leaving one link with
    // 0.25.
    store_link(*storage, a, b, LinkRelation::Supersedes, 0.25f);
    EXPECT_EQ(get_links(*storage, a), (std::vector<MemLink>{{b, LinkRelation::Supersedes, 0.25f}}));
    // A different relation between the same pair adds a second row instead of replacing the first.
    store_link(*storage, a, b, LinkRelation::Supports, 0.5f);
    auto links = get_links(*storage, a);
    // Sorting by relation value makes the comparison independent of row order. The expected vector
    // puts Supports before Supersedes.
    std::sort(links.begin(), links.end(),
              [](const MemLink& x, const MemLink& y) { return x.relation < y.relation; });
    EXPECT_EQ(links, (std::vector<MemLink>{{b, LinkRelation::Supports, 0.5f},
                                           {b, LinkRelation::Supersedes, 0.25f}}));
    // Links are directed, so the target has no outgoing links.
    EXPECT_TRUE(get_links(*storage, b).empty());
    // The relation is stored as lower-case snake_case text.
    EXPECT_EQ(raw.text("SELECT relation FROM links WHERE relation LIKE 'super%'"), "supersedes");
}

TEST_F(StorageTest, LinkRelationTextsAndBadTargets) {
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
    const std::string src = a.to_string(), dst = b.to_string();
    const struct {
        const char* stored;
        LinkRelation read;
    } cases[] = {
        {"leads_to", LinkRelation::LeadsTo}, {"LeadsTo", LinkRelation::RelatedTo},
        {"part_of", LinkRelation::PartOf},   {"caused_by", LinkRelation::CausedBy},
        {"", LinkRelation::RelatedTo},       {"contradicts", LinkRelation::Contradicts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Clearing the table first leaves exactly one link per case.
        raw.exec("DELETE FROM links");
        // Raw insert in column order source, target, relation, weight.
        raw.exec("INSERT INTO links VALUES (" + sql_quote(src) + ", " + sql_quote(dst) + ", " +
                 sql_quote(c.stored) + ", 0.5)");
        EXPECT_EQ(get_links(*storage, a), (std::vector<MemLink>{{b, c.read, 0.5f}}));
    }

    // A target that is not a UUID is not repaired (it would be a wrong link): that link is
    // skipped with a warning and the others are read.
    raw.exec("INSERT INTO links VALUES (" + sql_quote(src) + ", 'abc', 'supports', 1.0)");
    raw.exec("INSERT INTO links VALUES (" + sql_quote(src) + ", x'00', 'supports', 1.0)");
    // Warnings raised from here on are captured, so only those from the read below are counted.
    WarningCapture warnings;
    // Only the link left from the last case, contradicts, is read. The two bad targets are
    // dropped, each with its own warning.
    EXPECT_EQ(get_links(*storage, a).size(), 1u);
    ASSERT_EQ(warnings.events.size(), 2u);
    EXPECT_EQ(warnings.events[0].field("table"), "links");
    EXPECT_EQ(warnings.events[0].field("column"), "target_id");
}

}  // namespace
}  // namespace norvex_test
