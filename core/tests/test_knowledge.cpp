// Semantic store, people graph and belief engine over a real database file.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include "subsystems/belief.h"
#include "subsystems/people.h"
#include "subsystems/semantic.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Adds helpers that file facts through the semantic store directly, skipping the engine's input
// checks.
class KnowledgeTest : public EngineTest {
protected:
    // A new store object is made per call over the same storage and vector index, so calls share
    // state only through the database.
    SemanticStore store() const { return SemanticStore{storage(), engine->vectors()}; }
    // Only the channel is set; the remaining source fields keep their defaults.
    MemSource source(const std::string& channel = "chat") const {
        MemSource s;
        s.channel = channel;
        return s;
    }
    // Files a fact the way ingest does: contradictions first, then the fact, then merges.
    MemObject file_fact(const std::string& s, const std::string& p, const std::string& o,
                        float confidence = 1.0f) const {
        // Contradictions are gathered before the new fact is stored, so the list holds earlier
        // facts only; each is then merged into the new fact, old id first, and the score is not
        // used.
        auto contradictions = store().find_contradictions(s, p, o);
        MemObject m = store().add_fact(s, p, o, source(), confidence, std::nullopt);
        for (auto& [old, score] : contradictions) store().merge_facts(old.id, m.id);
        return m;
    }
};

// A fact must read back from storage field for field, take its confidence as base salience, and
// stay out of the vector index when it has no embedding.
TEST_F(KnowledgeTest, FactMemoryHasTheDocumentedShape) {
    MemObject m = engine->add_fact("User", "lives_in", "Paris", 0.85f, "telegram");
    std::optional<MemObject> stored = storage().get_memory(m.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, m);
    EXPECT_EQ(m.tier, MemoryTier::Semantic);
    EXPECT_EQ(m.content, (MemContent{MemContent::Fact{"User", "lives_in", "Paris"}}));
    EXPECT_EQ(m.source, (MemSource{"telegram", std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(m.salience, Salience::with_base(0.85f));
    EXPECT_FALSE(m.embedding);
    EXPECT_EQ(index_of(*engine).search({1.0f}, 10).size(), 0u);

    // With an embedding given, the fact is both indexed and stored with that embedding.
    MemObject with_vec = engine->add_fact("User", "likes", "tea", 0.5f, "c", std::vector<float>{1, 0});
    auto hits = index_of(*engine).search({1.0f, 0.0f}, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, with_vec.id);
    EXPECT_EQ(storage().get_memory(with_vec.id)->embedding, (std::vector<float>{1, 0}));
}

// The call takes no channel, and the confidence travels inside the preference content.
TEST_F(KnowledgeTest, PreferenceAlwaysComesFromSystem) {
    MemObject m = engine->add_preference("drink", "tea", 0.7f);
    EXPECT_EQ(m.source.channel, "system");
    EXPECT_EQ(m.content, (MemContent{MemContent::Preference{"drink", "tea", 0.7f}}));
    EXPECT_EQ(*storage().get_memory(m.id), m);
}

// All merges of one new fact are written together; a merge that fails (an old fact whose
// row does not read) still leaves the merges before it and its own link, as separate writes
// did, and reports how many were done.
TEST_F(KnowledgeTest, MergesWrittenTogetherKeepWhatWasDoneBeforeAFailure) {
    // Four facts share subject and predicate, so each contradicts the others; d is the fact the
    // others are merged into.
    MemObject a = store().add_fact("User", "lives_in", "A", source(), 1.0f, std::nullopt);
    MemObject b = store().add_fact("User", "lives_in", "B", source(), 1.0f, std::nullopt);
    MemObject c = store().add_fact("User", "lives_in", "C", source(), 1.0f, std::nullopt);
    MemObject d = store().add_fact("User", "lives_in", "D", source(), 1.0f, std::nullopt);
    {
        // A separate raw connection writes invalid JSON into b's tags, so reading b fails; it
        // closes before the merge so the store sees the change.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        const std::string sql =
            "UPDATE memories SET tags_json='{' WHERE id='" + b.id.to_string() + "'";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const Uuid ghost = Uuid::new_v4();  // no memory: only the link is written
    // Set to 99 beforehand to show the call writes the count even when it throws.
    size_t merged = 99;
    try {
        // In this order: ghost gets only a link, a is demoted and linked, b's link is written
        // before its row fails to read, and c is never reached, so two merges completed.
        store().merge_facts_into({ghost, a.id, b.id, c.id}, d.id, merged);
        FAIL() << "a damaged old fact fails the merge";
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.kind(), NorvexError::Kind::Storage);
        // The error names both the damaged row and the column that failed to read.
        EXPECT_NE(e.message().find(b.id.to_string()), std::string::npos) << e.message();
        EXPECT_NE(e.message().find("tags_json"), std::string::npos) << e.message();
    }
    EXPECT_EQ(merged, 2u);
    std::vector<Uuid> linked;
    for (const MemLink& l : get_links(storage(), d.id)) {
        EXPECT_EQ(l.relation, LinkRelation::Supersedes);
        linked.push_back(l.target_id);
    }
    // Both sides are sorted so the comparison does not depend on the order in which links come
    // back.
    std::sort(linked.begin(), linked.end());
    std::vector<Uuid> expected{ghost, a.id, b.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(linked, expected);
    // Demotion multiplies base salience by 0.3: 1.0 becomes 0.3.
    EXPECT_NEAR(storage().get_memory(a.id)->salience.base_score, 0.3f, 1e-6);
    EXPECT_EQ(*storage().get_memory(c.id), c);  // not reached
    // The merge writes a link to the unknown id but never creates a memory for it.
    EXPECT_FALSE(storage().get_memory(ghost));

    // The engine goes on writing normally afterwards.
    store().merge_facts_into({c.id}, d.id, merged);
    EXPECT_EQ(merged, 1u);
    EXPECT_NEAR(storage().get_memory(c.id)->salience.base_score, 0.3f, 1e-6);
}

// Filing B demotes A from 1.0 to 0.3; filing C finds both, taking A to 0.09 and B to 0.3, and
// writes links B→A, C→A and C→B, three in all.
TEST_F(KnowledgeTest, SupersessionChainDemotesEachOlderFact) {
    MemObject a = file_fact("User", "lives_in", "A");
    MemObject b = file_fact("user", "LIVES_IN", "B");  // subject and predicate ignore case
    MemObject c = file_fact("User", "lives_in", "C");
    EXPECT_NEAR(storage().get_memory(a.id)->salience.base_score, 0.09f, 1e-6);
    // Effective salience follows the base down to 0.09.
    EXPECT_NEAR(storage().get_memory(a.id)->salience.effective_score, 0.09f, 1e-6);
    EXPECT_NEAR(storage().get_memory(b.id)->salience.base_score, 0.3f, 1e-6);
    EXPECT_EQ(storage().get_memory(c.id)->salience.base_score, 1.0f);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM links WHERE relation = 'supersedes'"), 3);
    auto links_of_c = get_links(storage(), c.id);
    EXPECT_EQ(links_of_c.size(), 2u);
    EXPECT_EQ(get_links(storage(), b.id), (std::vector<MemLink>{{a.id, LinkRelation::Supersedes, 1.0f}}));
    // The demotion multiplies in 32-bit order: base * 0.3, then the four factors.
    EXPECT_EQ(storage().get_memory(b.id)->salience.base_score, 1.0f * 0.3f);
}

// An equal fact, an object differing only in case, or another predicate is no contradiction; a
// subject in other case with another object is one, scored 1.0.
TEST_F(KnowledgeTest, EqualFactsAndCaseOnlyObjectsDoNotContradict) {
    file_fact("User", "lives_in", "Paris");
    EXPECT_TRUE(store().find_contradictions("User", "lives_in", "paris").empty());
    EXPECT_TRUE(store().find_contradictions("User", "works_at", "Acme").empty());
    auto found = store().find_contradictions("USER", "lives_in", "London");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].second, 1.0f);
}

// The link is written even though the old id names no memory.
TEST_F(KnowledgeTest, MergeWithUnknownOldIdStillWritesTheLink) {
    Uuid ghost = Uuid::new_v4();
    MemObject m = engine->add_fact("User", "name", "Ann", 0.9f, "c");
    store().merge_facts(ghost, m.id);
    EXPECT_EQ(get_links(storage(), m.id).size(), 1u);
}

// "alic" matches Alice as subject and ALICE as object but not Carol; the later fact f2 comes
// first.
TEST_F(KnowledgeTest, QueriesMatchSubstringsIgnoringCaseNewestFirst) {
    MemObject f1 = engine->add_fact("Alice", "works_at", "Acme", 0.8f, "c");
    MemObject f2 = engine->add_fact("Bob", "friend_of", "ALICE", 0.8f, "c");
    engine->add_fact("Carol", "likes", "tea", 0.8f, "c");
    MemObject p1 = engine->add_preference("favorite_color", "blue", 0.9f);
    auto facts = store().query_facts("alic");
    ASSERT_EQ(facts.size(), 2u);
    EXPECT_EQ(facts[0].id, f2.id);
    EXPECT_EQ(facts[1].id, f1.id);
    // An empty query matches every fact, and preferences match on their key only, ignoring case.
    EXPECT_EQ(store().query_facts("").size(), 3u);
    EXPECT_EQ(store().query_preferences("COLOR").size(), 1u);
    EXPECT_EQ(store().query_preferences("")[0].id, p1.id);
    EXPECT_TRUE(store().query_preferences("blue").empty());  // keys only
}

TEST_F(KnowledgeTest, OnlyTheNewestTenThousandSemanticMemoriesAreSearched) {
    // Every semantic memory counts toward the window, not only facts: the filler here is
    // plain text (as promotion stores it), planted in bulk with later creation times.
    MemObject paris = engine->add_fact("User", "lives_in", "Paris", 0.9f, "c");
    // A semantic text memory serves as the template that the bulk insert below copies.
    MemObjectBuilder b;
    b.content = MemContent{MemContent::Text{"filler"}};
    b.tier = MemoryTier::Semantic;
    MemObject tmpl = std::move(b).build();
    storage().store_memory(tmpl);
    auto plant = [&](int from, int count) {
        // The recursive query yields i from `from` to from + count − 1; each copy gets an id and a
        // creation time built from i, times in 2999 so every copy is newer than the fact, and no
        // embedding.
        exec("WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) +
             " UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(from + count - 1) +
             ") INSERT INTO memories SELECT printf('%08x-0000-4000-8000-%012x', i, i), tier, "
             "content_json, NULL, temporal_json, source_json, salience_json, privacy_json, "
             "tags_json, metadata_json, links_json, printf('2999-01-01T00:00:00.%06d+00:00', i), "
             "updated_at FROM memories, n WHERE id = '" + tmpl.id.to_string() + "'");
    };
    const std::string line = "- User lives_in Paris (confidence: 90%)\n";
    // Paris, the template and 9,998 copies make 10,000 semantic memories, Paris the oldest.
    plant(1, 9998);  // the Paris fact is now the 10,000th newest
    ASSERT_EQ(store().find_contradictions("user", "lives_in", "London").size(), 1u);
    EXPECT_EQ(store().query_facts("").size(), 1u);
    EXPECT_NE(engine->get_context(100, std::nullopt, std::nullopt).find(line), std::string::npos);

    // One more copy makes 10,001, and Paris, as the oldest, falls out of the window.
    plant(9999, 1);  // one more pushes it out of every semantic query
    EXPECT_TRUE(store().find_contradictions("user", "lives_in", "London").empty());
    EXPECT_TRUE(store().query_facts("paris").empty());
    EXPECT_EQ(engine->get_context(100, std::nullopt, std::nullopt).find(line), std::string::npos);
    EXPECT_TRUE(storage().get_memory(paris.id));  // still stored, only out of reach
}

TEST_F(KnowledgeTest, PeopleGraphResolvesOnePersonPerIdentity) {
    PeopleGraph graph{storage()};
    // With neither display name nor username given, the display name falls back to the identity's
    // id, here "42".
    Person a = graph.resolve_identity("telegram", "42", std::nullopt, std::nullopt);
    EXPECT_EQ(a.display_name, "42");
    EXPECT_EQ(a.interaction_count, 0u);
    EXPECT_EQ(a.first_seen, a.last_seen);
    Person again = graph.resolve_identity("telegram", "42", std::string_view("New Name"), std::nullopt);
    EXPECT_EQ(again.id, a.id);
    EXPECT_EQ(again.display_name, "42");  // nothing is updated for a known identity
    // The same id on another channel resolves to another person: identity is the channel and id
    // together.
    Person other = graph.resolve_identity("discord", "42", std::nullopt, std::nullopt);
    EXPECT_NE(other.id, a.id);

    Person named = engine->add_person("Anna", "slack", "U1");
    EXPECT_EQ(named.display_name, "Anna");
    EXPECT_EQ(named.identities.at(0).display_name, std::optional<std::string>("Anna"));
    // A known identity returns the existing person, so the name "Other" is ignored.
    EXPECT_EQ(engine->add_person("Other", "slack", "U1").id, named.id);
    // Without a display name, the username becomes the display name.
    Person by_username = graph.resolve_identity("irc", "u9", std::nullopt, std::string_view("nick"));
    EXPECT_EQ(by_username.display_name, "nick");
}

TEST_F(KnowledgeTest, InteractionsAndPersonContext) {
    PeopleGraph graph{storage()};
    Person p = graph.resolve_identity("c", "1", std::nullopt, std::nullopt);
    // Two calls raise the count from 0 to 2.
    graph.record_interaction(p.id);
    graph.record_interaction(p.id);
    Person stored = *storage().get_person(p.id);
    EXPECT_EQ(stored.interaction_count, 2u);
    EXPECT_GE(stored.last_seen, stored.first_seen);
    EXPECT_EQ(stored.identities.size(), 1u);
    graph.record_interaction(Uuid::new_v4());  // unknown: no-op, no error

    PersonContext empty = person_context(storage(), p.id);
    EXPECT_EQ(empty.person.id, p.id);
    EXPECT_TRUE(empty.memories.empty());
    MemObject m = text_memory("hello");
    // A memory belongs to the person through its source identity id.
    m.source.identity_id = p.id;
    storage().store_memory(m);
    EXPECT_EQ(person_context(storage(), p.id).memories.size(), 1u);

    Uuid ghost = Uuid::new_v4();
    // An unknown person raises NotFound with the id in the message.
    try {
        person_context(storage(), ghost);
        FAIL();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.kind(), NorvexError::Kind::NotFound);
        EXPECT_EQ(e.display(), "Not found: Person " + ghost.to_string());
    }
}

// The inline values fit a likelihood L of 0.5 plus half the strength for support (minus half for
// contradiction), a = p·L, d = a + (1 − p)(1 − L), posterior a / d; for example 0.5 with support
// 0.6 gives 0.4 / 0.5 = 0.8.
TEST_F(KnowledgeTest, BeliefArithmetic) {
    struct Step {
        const char* key;
        bool supports;
        float strength;
        float expected;
    };
    const Step steps[] = {
        {"k", true, 0.6f, 0.8f},     // L 0.8, a 0.4, d 0.5
        {"k", false, 0.6f, 0.5f},    // L 0.2, a 0.16, d 0.32
        {"k", true, 0.0f, 0.5f},     // strength 0 leaves it, still recorded
        {"s1", true, 1.0f, 0.999f},  // clamps
        {"s0", false, 1.0f, 0.001f},
    };
    for (const Step& s : steps) {
        Belief b = engine->observe_belief(s.key, s.supports, s.strength);
        EXPECT_NEAR(b.probability, s.expected, 1e-6) << s.key;
    }
    // Key k holds three observations, the zero-strength one included.
    Belief k = *get_belief(storage(), "k");
    ASSERT_EQ(k.observations.size(), 3u);
    EXPECT_EQ(k.observations[0].prior, 0.5f);
    EXPECT_NEAR(k.observations[0].posterior, 0.8f, 1e-6);
    EXPECT_EQ(k.observations[1].evidence, (Evidence{Evidence::Kind::Contradicts, 0.6f}));
    // The stored probability always equals the posterior of the last observation.
    EXPECT_EQ(k.probability, k.observations.back().posterior);
}

TEST_F(KnowledgeTest, DegenerateLikelihoodKeepsTheProbability) {
    // Drive a belief to 0.1 first: contradicting evidence of strength 0.8 from 0.5 gives 0.1.
    Belief b = engine->observe_belief("d", false, 0.8f);
    ASSERT_NEAR(b.probability, 0.1f, 1e-6);
    const float before = b.probability;
    // The engine refuses a strength outside [0, 1]; the belief rule itself still bounds one.
    // L = 3: d = 0.3 - 1.8 < 0
    b = BeliefEngine{storage()}.observe("d", Evidence{Evidence::Kind::Supports, 5.0f});
    // With d below zero, the probability stays as it was, yet the observation is still appended
    // with prior equal to posterior.
    EXPECT_EQ(b.probability, before);
    EXPECT_EQ(b.observations.back().prior, before);
    EXPECT_EQ(b.observations.back().posterior, before);
}

TEST_F(KnowledgeTest, ConfidentBeliefsBothWays) {
    // Beliefs are stored directly, so each probability is exactly the given value, with no
    // observation applied.
    auto make = [&](const char* key, float p) {
        Belief b;
        b.id = Uuid::new_v4();
        b.key = key;
        b.probability = p;
        b.last_updated = Instant::now();
        store_belief(storage(), b);
    };
    make("high", 0.95f);
    make("mid", 0.5f);
    make("low", 0.1f);
    auto keys = [](const std::vector<Belief>& bs) {
        std::vector<std::string> out;
        for (const Belief& b : bs) out.push_back(b.key);
        return out;
    };
    // At 0.8, both 0.95 (at least 0.8) and 0.1 (at most 1 − 0.8) count as confident; 0.5 does not.
    EXPECT_EQ(keys(engine->get_beliefs(0.8f)), (std::vector<std::string>{"high", "low"}));
    // At threshold 0 both parts hold every belief: each is listed once.
    EXPECT_EQ(keys(engine->get_beliefs(0.0f)), (std::vector<std::string>{"high", "mid", "low"}));
    // 1 - 0.9 in 32-bit is not below itself: a belief exactly there is not in the second part.
    make("edge", 1.0f - 0.9f);
    EXPECT_EQ(keys(engine->get_beliefs(0.9f)), (std::vector<std::string>{"high", "low"}));
}

}  // namespace
}  // namespace norvex_test

namespace norvex_test {
namespace {

class ContradictionTextTest : public EngineTest {};

TEST_F(ContradictionTextTest, StoredFormsThatHideTheTextStillContradict) {
    // A Kelvin sign lower-cases to "k"; an escaped letter reads as the letter. Neither is
    // visible to a byte search for "likes", and both must still be found.
    MemObject kelvin = engine->add_fact("User", "li\xE2\x84\xAA" "es", "tea", 0.8f, "c");
    MemObject escaped = engine->add_fact("User", "placeholder", "tea", 0.8f, "c");
    exec("UPDATE memories SET content_json = "
         "'{\"Fact\":{\"subject\":\"User\",\"predicate\":\"lik\\u0065s\",\"object\":\"tea\"}}' "
         "WHERE id = '" + escaped.id.to_string() + "'");
    // Another predicate about tea, which must not be reported.
    engine->add_fact("User", "hates", "tea", 0.8f, "c");
    SemanticStore store{storage(), engine->vectors()};
    // Both hidden forms are found, newest first, since the escaped fact was stored after the
    // Kelvin one.
    auto found = store.find_contradictions("USER", "Likes", "coffee");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first.id, escaped.id);
    EXPECT_EQ(found[1].first.id, kelvin.id);
    // The same object in other case contradicts neither form.
    EXPECT_TRUE(store.find_contradictions("User", "likes", "TEA").empty());
}

}  // namespace
}  // namespace norvex_test
