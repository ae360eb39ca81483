// The ingest pipeline: the stored episodic memory, the sender, filed knowledge with
// supersession, the consolidation trigger and which failures count.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "subsystems/consolidation.h"
#include "subsystems/inference.h"
#include "support/log.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// One captured log call. The sink receives string_views and an initializer_list that are only
// guaranteed for the call, so each event is copied into owned strings before it is kept.
struct Event {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Captures every diagnostic event emitted while the test runs.
class IngestTest : public EngineTest {
  protected:
    // The base setup runs first and the sink is installed afterwards, so only events logged after
    // that point reach the events vector.
    void SetUp() override {
        EngineTest::SetUp();
        log::set_sink([this](log::Level level, std::string_view target, std::string_view message,
                             std::initializer_list<log::Field> fields) {
            Event e{level, std::string(target), std::string(message), {}};
            for (const log::Field& f : fields) e.fields.emplace_back(f.name, f.value);
            // The same mutex guards the append here and the copy in events_named, so the sink and
            // a reader never touch the vector together.
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(e));
        });
    }
    // Installing an empty sink releases the lambda that captures this fixture.
    void TearDown() override { log::set_sink({}); }

    // Defaults stand for a plain chat message with no sender, the default salience and no
    // embedding.
    MemObject ingest(const std::string& text, const std::string& channel = "chat",
                     std::optional<std::string> user = std::nullopt,
                     std::optional<float> salience = std::nullopt,
                     std::optional<std::vector<float>> embedding = std::nullopt) {
        // The engine takes a string_view. It points into the user parameter, which stays alive
        // until ingest returns.
        std::optional<std::string_view> user_view;
        if (user) user_view = *user;
        return engine->ingest(text, channel, user_view, salience, std::move(embedding));
    }
    // Matches the whole message text exactly and returns copies, so the result stays valid after
    // the lock is released.
    std::vector<Event> events_named(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> out;
        for (const Event& e : events)
            if (e.message == message) out.push_back(e);
        return out;
    }
    // Facts stored as semantic memories, oldest first.
    std::vector<MemObject> facts() const {
        // At most 1000 semantic memories are read. Walking the list from its end gives the order
        // named above.
        auto list = list_by_tier(storage(), MemoryTier::Semantic, 1000);
        std::vector<MemObject> out;
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if (it->content.get_if<MemContent::Fact>()) out.push_back(*it);
        return out;
    }

    // Shared by the sink lambda and the test body.
    std::mutex mutex;
    std::vector<Event> events;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The memory returned by ingest must equal the stored row field for field, with every optional
// part empty unless it was passed in.
TEST_F(IngestTest, StoresOneEpisodicMemoryAsBuilt) {
    const std::string text = "  Hello THERE, how are you?  ";  // stored as given
    const Instant before = Instant::now();
    MemObject m = ingest(text, "discord", std::nullopt, std::nullopt, std::vector<float>{1, 2, 3});
    const Instant after = Instant::now();

    std::optional<MemObject> stored = storage().get_memory(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, m);  // the result is the memory exactly as stored
    ASSERT_TRUE(m.content.get_if<MemContent::Text>());
    EXPECT_EQ(m.content.get_if<MemContent::Text>()->text, text);
    EXPECT_EQ(m.tier, MemoryTier::Episodic);
    MemSource source;
    source.channel = "discord";
    EXPECT_EQ(m.source, source);  // no identity, chat, thread or message id
    // No salience was passed, so the base score is 0.5.
    EXPECT_EQ(m.salience, Salience::with_base(0.5f));
    EXPECT_EQ(m.embedding, (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(m.temporal.durability, MemoryDurability::Normal);
    // The ingestion time is bracketed by two clock reads taken around the call.
    EXPECT_GE(m.temporal.ingestion_time.nanos, before.nanos);
    EXPECT_LE(m.temporal.ingestion_time.nanos, after.nanos);
    // A new memory has never been read, so its last access is its ingestion time and its count is
    // zero.
    EXPECT_EQ(m.temporal.last_accessed, m.temporal.ingestion_time);
    EXPECT_EQ(m.temporal.access_count, 0u);
    EXPECT_FALSE(m.temporal.event_time);
    EXPECT_FALSE(m.temporal.relevance_schedule);
    EXPECT_EQ(m.privacy, PrivacyLevel{});
    EXPECT_TRUE(m.tags.empty());
    EXPECT_TRUE(m.metadata.empty());
    EXPECT_TRUE(m.links.empty());

    // A greeting files nothing and touches no person.
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Episodic), 1u);
    // The greeting matches no rule, so no semantic fact is filed.
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 0u);
    EXPECT_TRUE(storage().list_people().empty());
    EXPECT_TRUE(events.empty());

    // Ingest never merges messages.
    MemObject again = ingest(text, "discord");
    // Identical text still yields a fresh id and a second episodic row.
    EXPECT_NE(again.id, m.id);
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Episodic), 2u);
    // The second call passed no embedding, so none is stored.
    EXPECT_FALSE(again.embedding);
}

// An explicit salience is stored unchanged, even at 0 and 1. Without one the base is 0.5.
TEST_F(IngestTest, SalienceAndDurabilityAreTakenAsGiven) {
    struct Case {
        std::string text;
        std::optional<float> salience;
        float stored;
    };
    const Case cases[] = {
        {"hi", std::nullopt, 0.5f},
        {"hi", 1.0f, 1.0f},  // the ends of [0, 1] as given (outside it is refused)
        {"hi", 0.0f, 0.0f},
        {"I live in Paris", 0.25f, 0.25f},
        {"I am debugging this right now", std::nullopt, 0.5f},
    };
    for (const Case& c : cases) {
        MemObject m = ingest(c.text, "chat", std::nullopt, c.salience);
        MemObject stored = *storage().get_memory(m.id);
        EXPECT_EQ(stored.salience, Salience::with_base(c.stored)) << c.text;
        // Durability is compared with what extract gives for the same text, so the stored value
        // follows extract's rules.
        EXPECT_EQ(stored.temporal.durability, extract(c.text).durability) << c.text;
    }
    // The table reaches both non-default durabilities.
    EXPECT_EQ(extract("I live in Paris").durability, MemoryDurability::Permanent);
    EXPECT_EQ(extract("I am debugging this right now").durability, MemoryDurability::Temporary);
}

TEST_F(IngestTest, SenderIsResolvedPerChannelAndCounted) {
    // With no user id, no identity is set and no person record is created.
    MemObject anonymous = ingest("hello");
    EXPECT_FALSE(anonymous.source.identity_id);
    EXPECT_TRUE(storage().list_people().empty());

    MemObject first = ingest("hello", "discord", "u42");
    MemObject second = ingest("hello again", "discord", "u42");
    // People are looked up by the pair of channel and user id.
    std::optional<Person> person = storage().find_person_by_channel_identity("discord", "u42");
    ASSERT_TRUE(person);
    EXPECT_EQ(first.source.identity_id, person->id);
    EXPECT_EQ(second.source.identity_id, person->id);
    EXPECT_EQ(storage().get_memory(second.id)->source.identity_id, person->id);
    // Each ingest from the sender adds one interaction, so two messages give 2.
    EXPECT_EQ(person->interaction_count, 2u);
    EXPECT_EQ(storage().list_people().size(), 1u);

    // The same user id elsewhere is someone else.
    MemObject elsewhere = ingest("hello", "slack", "u42");
    // The same user id on slack creates a second person. The discord person's count stays at 2.
    ASSERT_TRUE(elsewhere.source.identity_id);
    EXPECT_NE(*elsewhere.source.identity_id, person->id);
    EXPECT_EQ(storage().list_people().size(), 2u);
    EXPECT_EQ(storage().get_person(person->id)->interaction_count, 2u);
}

// A fact is filed under the identity of the sender of the message. A conflicting fact supersedes
// only older facts from that same identity.
TEST_F(IngestTest, FactsBelongToTheirSenderAndOnlyTheSendersMoveSupersedes) {
    const MemObject first = ingest("I live in Paris", "discord", "u1");
    // capitalize_first turns "paris" into "Paris", so both messages give the fact (User, lives_in,
    // Paris). Both are stored and no supersession is logged.
    ingest("i live in paris", "discord", "u1");  // the same fact again: no contradiction
    std::vector<MemObject> paris = facts();
    ASSERT_EQ(paris.size(), 2u);
    for (const MemObject& f : paris) {
        const auto* fact = f.content.get_if<MemContent::Fact>();
        ASSERT_TRUE(fact);
        EXPECT_EQ(fact->subject, "User");
        EXPECT_EQ(fact->predicate, "lives_in");
        EXPECT_EQ(f.source.channel, "discord");
        EXPECT_EQ(f.source.identity_id, first.source.identity_id);  // the sender's fact
        // Filed facts carry no embedding and no links.
        EXPECT_FALSE(f.embedding);
        EXPECT_TRUE(get_links(storage(), f.id).empty());
    }
    EXPECT_TRUE(events_named("Contradiction resolved: superseded old fact").empty());

    // Someone else's city, and a message with no sender, leave the sender's facts alone.
    ingest("I moved to Rome", "discord", "u2");
    // A message with no sender has no identity, so it cannot supersede u1's facts.
    ingest("I moved to Oslo", "discord", std::nullopt);
    // Both Paris facts keep their links and salience untouched.
    for (const MemObject& old : paris) {
        EXPECT_TRUE(get_links(storage(), old.id).empty());
        EXPECT_FLOAT_EQ(storage().get_memory(old.id)->salience.base_score,
                        old.salience.base_score);
    }
    EXPECT_TRUE(events_named("Contradiction resolved: superseded old fact").empty());

    ingest("I moved to Berlin", "discord", "u1");
    std::vector<MemObject> all = facts();
    // Five facts in all: two for Paris, then Rome, Oslo and Berlin.
    ASSERT_EQ(all.size(), 5u);
    const MemObject& berlin = all.back();
    EXPECT_EQ(berlin.content.get_if<MemContent::Fact>()->object, "Berlin");
    EXPECT_EQ(berlin.source.identity_id, first.source.identity_id);
    std::vector<MemLink> links = get_links(storage(), berlin.id);
    // Berlin links to both Paris facts, one Supersedes link each.
    ASSERT_EQ(links.size(), 2u);  // one per older conflicting fact
    for (const MemObject& old : paris) {
        bool linked = false;
        for (const MemLink& l : links)
            linked |= l.target_id == old.id && l.relation == LinkRelation::Supersedes;
        EXPECT_TRUE(linked);
        // Each superseded fact keeps 30 percent of its base score. A base of 0.5 would drop to
        // 0.15.
        EXPECT_FLOAT_EQ(storage().get_memory(old.id)->salience.base_score,
                        old.salience.base_score * 0.3f);
    }
    // One Info event per superseded fact. Its fields name the new object, not the old one.
    std::vector<Event> merged = events_named("Contradiction resolved: superseded old fact");
    ASSERT_EQ(merged.size(), 2u);
    for (const Event& e : merged) {
        EXPECT_EQ(e.level, log::Level::Info);
        EXPECT_EQ(e.target, "norvex_core");
        EXPECT_EQ(e.fields,
                  (Fields{{"subject", "User"}, {"predicate", "lives_in"}, {"new", "Berlin"}}));
    }
}

// "Alice manages Bob" is filed as the relationship and its inverse, two facts with channel "work"
// and no sender.
TEST_F(IngestTest, RelationshipsAndTheirInversesAreStoredAsFacts) {
    ingest("Alice manages Bob", "work");
    std::vector<MemObject> stored = facts();
    ASSERT_EQ(stored.size(), 2u);
    std::vector<MemContent::Fact> got;
    for (const MemObject& f : stored) {
        got.push_back(*f.content.get_if<MemContent::Fact>());
        EXPECT_EQ(f.source.channel, "work");
    }
    // The two stored facts come back in either order, so both orders are accepted.
    EXPECT_TRUE((got[0] == MemContent::Fact{"Alice", "manages", "Bob"} &&
                 got[1] == MemContent::Fact{"Bob", "reports_to", "Alice"}) ||
                (got[1] == MemContent::Fact{"Alice", "manages", "Bob"} &&
                 got[0] == MemContent::Fact{"Bob", "reports_to", "Alice"}));
    // The log events, by contrast, are checked in order: the relationship first, then its inverse.
    std::vector<Event> rel = events_named("Auto-extracted relationship");
    ASSERT_EQ(rel.size(), 2u);
    EXPECT_EQ(rel[0].fields, (Fields{{"a", "Alice"}, {"relation", "manages"}, {"b", "Bob"}}));
    EXPECT_EQ(rel[1].fields, (Fields{{"a", "Bob"}, {"relation", "reports_to"}, {"b", "Alice"}}));
}

TEST_F(IngestTest, EveryHundredthIngestRunsOneCycle) {
    // The repeated greeting is what the cycle later promotes into the one semantic memory.
    for (int i = 0; i < 3; ++i) ingest("Good morning");
    for (int i = 3; i < 99; ++i) ingest("message " + std::to_string(i));
    // After 99 ingests no cycle has run, so nothing is semantic and nothing is logged.
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 0u);  // 99th: no cycle
    EXPECT_TRUE(events.empty());

    // The counter reaches 100 here. The cycle runs inside this call and logs exactly one event.
    ingest("message 99");  // the 100th promotes the recurring greeting
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 1u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Auto-consolidation triggered at ingest #100");
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_TRUE(events[0].fields.empty());

    // The 101st ingest starts no cycle, and the counter still rises to 101.
    ingest("message 100");  // the 101st does not run another
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 1u);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(engine->ingest_count(), 101u);
}

TEST_F(IngestTest, AFailingCycleStillReturnsTheMemory) {
    // The cycle's sweep deletes the faded message, which the file refuses; ingest itself never
    // deletes, so it is untouched.
    exec(
        "CREATE TRIGGER refuse_deletes BEFORE DELETE ON memories BEGIN SELECT RAISE(ABORT, "
        "'refused by test'); END");
    // A salience of 0.01 makes this message the one the sweep tries to delete. The trigger then
    // aborts that delete.
    ingest("faded", "chat", std::nullopt, 0.01f);
    for (int i = 1; i < 99; ++i) ingest("message " + std::to_string(i));

    // The cycle fails, yet the hundredth memory is still returned and stored.
    MemObject hundredth = ingest("the hundredth");
    EXPECT_EQ(storage().get_memory(hundredth.id), hundredth);
    std::vector<Event> failed;
    for (const Event& e : events)
        if (e.message.rfind("Auto-consolidation failed: ", 0) == 0) failed.push_back(e);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    // The warning text carries the storage error's display string after the fixed prefix.
    EXPECT_EQ(failed[0].message.rfind("Auto-consolidation failed: Storage error: ", 0), 0u)
        << failed[0].message;
    // A failed cycle does not undo the count: it stays at 100.
    EXPECT_EQ(engine->ingest_count(), 100u);
}

TEST_F(IngestTest, AFailedIngestStoresNothingAndIsNotCounted) {
    // store_memory refuses messages carrying a marker; the trigger lives in the file, so the
    // engine's own connection sees it.
    exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON memories WHEN instr(NEW.content_json, "
        "'REFUSED') > 0 BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    try {
        ingest("REFUSED message", "discord", "u7");
        // Reached only if ingest returned without throwing.
        FAIL() << "store_memory should have failed";
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.kind(), NorvexError::Kind::Storage);
        EXPECT_NE(e.display().find("refused by test"), std::string::npos) << e.display();
    }
    // The sender found or created for it, and its count, went with it.
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Episodic), 0u);
    // The sender created for the failed message is gone as well, so the failure rolls back the
    // person along with the memory.
    EXPECT_FALSE(storage().find_person_by_channel_identity("discord", "u7"));

    // A superseding fact that cannot be filed takes the message, the count and the
    // supersession with it.
    ingest("I live in Oslo", "discord", "u8");
    MemObject oslo = facts().back();
    // Only semantic rows that mention Rome are refused. The episodic message itself would be
    // accepted, but the fact insert fails and the whole ingest is undone.
    exec(
        "CREATE TRIGGER refuse_rome BEFORE INSERT ON memories WHEN NEW.tier = 'semantic' AND "
        "instr(NEW.content_json, 'Rome') > 0 BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    EXPECT_THROW(ingest("I live in Rome", "discord", "u8"), NorvexError);
    // Only the Oslo message remains episodic, and u8's count is still 1.
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Episodic), 1u);
    EXPECT_EQ(storage().find_person_by_channel_identity("discord", "u8")->interaction_count, 1u);
    // The supersession was undone too: Oslo keeps its salience and no link exists.
    EXPECT_EQ(storage().get_memory(oslo.id)->salience, oslo.salience);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM links"), 0);
    EXPECT_EQ(engine->ingest_count(), 1u);

    // So the trigger fires at the 100th ingest that succeeded, not at the 100th call.
    for (int i = 1; i < 99; ++i) ingest("message " + std::to_string(i));
    // Successful ingests so far: Oslo plus 98 messages, 99 in all. The two failed calls did not
    // count.
    EXPECT_TRUE(events_named("Auto-consolidation triggered at ingest #100").empty());
    // This is the 100th success, though the 102nd call, and the cycle fires here.
    ingest("message 99");
    EXPECT_EQ(events_named("Auto-consolidation triggered at ingest #100").size(), 1u);
}

TEST_F(IngestTest, EmbeddingIsSearchableRightAway) {
    ingest("other", "chat", std::nullopt, std::nullopt, std::vector<float>{0, 1, 0});
    MemObject m = ingest("target", "chat", std::nullopt, std::nullopt, std::vector<float>{1, 0, 0});
    // Searching with the target's own vector for one hit must return the target, not the
    // orthogonal one.
    auto hits = index_of(*engine).search({1, 0, 0}, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, m.id);
    // An identical direction scores 1 within 1e-6.
    EXPECT_NEAR(hits[0].second, 1.0f, 1e-6);
}

}  // namespace
}  // namespace norvex_test
