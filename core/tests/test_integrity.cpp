// What must hold against bad input, damaged rows, faults between statements, other
// connections and several threads: nothing stored that cannot be read back, nothing half
// written, one person per identity, and an engine that stays usable.
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "subsystems/belief.h"
#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Adds to the shared engine fixture a count of the memories table taken with plain SQL, so the
// checks see what reached the file rather than what the engine reports about itself.
class IntegrityTest : public EngineTest {
  protected:
    // Counts rows of every tier, so a refused call that still wrote any memory, whatever its tier,
    // shows up here.
    int64_t memory_rows() const { return query_int("SELECT COUNT(*) FROM memories"); }
};

// Every engine method that stores a text or a real refuses a bad one before it writes.
TEST_F(IntegrityTest, BadArgumentsAreRefusedBeforeAnythingIsStored) {
    // NaN fails every comparison, so a bounds check such as value < 0 || value > 1 would let it
    // through; the expected messages show finiteness is checked on its own, before the range.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string bad_utf8 = "caf\xc3";  // a truncated sequence
    // Each case pairs a label for failure output, a call that must throw, and the exact display
    // text, so both the error kind and its wording are pinned.
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    // All cases run against one engine in turn, so a case that wrongly stored something would
    // still be seen by the emptiness checks after the loop.
    const std::vector<Case> cases = {
        {"ingest salience NaN", [&] { engine->ingest("hi", "chat", std::nullopt, nan, std::nullopt); },
         "Invalid input: salience must be a finite number"},
        {"ingest salience -inf", [&] { engine->ingest("hi", "chat", std::nullopt, -inf, std::nullopt); },
         "Invalid input: salience must be a finite number"},
        {"ingest text", [&] { engine->ingest(bad_utf8, "chat", std::nullopt, std::nullopt, std::nullopt); },
         "Invalid input: text must be valid UTF-8 text"},
        {"ingest user id", [&] { engine->ingest("hi", "chat", bad_utf8, std::nullopt, std::nullopt); },
         "Invalid input: user_id must be valid UTF-8 text"},
        {"add_fact confidence", [&] { engine->add_fact("User", "lives_in", "Oslo", inf, "chat"); },
         "Invalid input: confidence must be a finite number"},
        {"add_fact object", [&] { engine->add_fact("User", "lives_in", bad_utf8, 0.9f, "chat"); },
         "Invalid input: object must be valid UTF-8 text"},
        {"add_preference confidence", [&] { engine->add_preference("drink", "tea", nan); },
         "Invalid input: confidence must be a finite number"},
        {"add_preference value", [&] { engine->add_preference("drink", bad_utf8, 0.5f); },
         "Invalid input: value must be valid UTF-8 text"},
        {"add_person name", [&] { engine->add_person(bad_utf8, "chat", "1"); },
         "Invalid input: name must be valid UTF-8 text"},
        {"observe_belief strength", [&] { engine->observe_belief("k", true, inf); },
         "Invalid input: strength must be a finite number"},
        {"observe_belief key", [&] { engine->observe_belief(bad_utf8, true, 0.5f); },
         "Invalid input: key must be valid UTF-8 text"},
        {"ingest embedding NaN",
         [&] { engine->ingest("hi", "chat", std::nullopt, std::nullopt, std::vector{1.0f, nan}); },
         "Invalid input: embedding must hold finite numbers"},
        {"add_fact embedding inf",
         [&] { engine->add_fact("User", "lives_in", "Oslo", 0.9f, "chat", std::vector{-inf}); },
         "Invalid input: embedding must hold finite numbers"},
        {"retrieve embedding NaN",
         [&] { engine->retrieve("q", 5, std::nullopt, std::nullopt, std::vector{nan}); },
         "Invalid input: embedding must hold finite numbers"},
        {"search embedding inf",
         [&] { engine->search("q", 5, std::vector{0.5f, inf}, SearchFilters{}); },
         "Invalid input: embedding must hold finite numbers"},
        // Values outside [0, 1]: a salience below 0 is swept at the next cycle, one above 1
        // outranks everything for good, a strength past 1 turns the belief update upside down.
        {"ingest salience -1", [&] { engine->ingest("hi", "chat", std::nullopt, -1.0f, std::nullopt); },
         "Invalid input: salience must be between 0 and 1, got -1.0"},
        {"ingest salience 1e21", [&] { engine->ingest("hi", "chat", std::nullopt, 1.18e21f, std::nullopt); },
         "Invalid input: salience must be between 0 and 1, got 1.18e21"},
        {"ingest_many salience 5",
         [&] {
             // Only the second message is bad, yet the first must not be stored either: the row
             // count of zero after the loop shows the whole batch is checked before any write, and
             // the message numbers positions from zero.
             std::vector<IngestMessage> batch(2);
             batch[0].text = batch[1].text = "hi";
             batch[0].channel = batch[1].channel = "chat";
             batch[1].salience = 5.0f;
             engine->ingest_many(std::move(batch));
         },
         "Invalid input: message 1: salience must be between 0 and 1, got 5.0"},
        {"add_fact confidence -3", [&] { engine->add_fact("User", "lives_in", "Oslo", -3.0f, "chat"); },
         "Invalid input: confidence must be between 0 and 1, got -3.0"},
        {"add_preference confidence 7", [&] { engine->add_preference("drink", "tea", 7.0f); },
         "Invalid input: confidence must be between 0 and 1, got 7.0"},
        {"observe_belief strength 5", [&] { engine->observe_belief("k", true, 5.0f); },
         "Invalid input: strength must be between 0 and 1, got 5.0"},
        {"observe_belief strength -5", [&] { engine->observe_belief("k", false, -5.0f); },
         "Invalid input: strength must be between 0 and 1, got -5.0"},
        {"set_retention threshold 2",
         [&] {
             // A refused policy must leave the current one untouched; the last check expects no
             // threshold to have been set.
             engine->set_retention(
                 RetentionPolicy{.sweep = true, .threshold = 2.0f, .max_age_days = std::nullopt});
         },
         "Invalid input: threshold must be between 0 and 1, got 2.0"},
        {"get_beliefs NaN", [&] { engine->get_beliefs(nan); },
         "Invalid input: threshold must be a finite number"},
        {"open an empty path", [&] { Norvex(""); },
         "Invalid input: db_path must not be empty (\":memory:\" names a database kept only "
         "while open)"},
    };
    // Each call either throws the expected error or is recorded with a non-fatal failure, so one
    // misbehaving case does not stop the others from running.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const NorvexError& e) {
            EXPECT_EQ(e.kind(), NorvexError::Kind::InvalidInput) << c.what;
            EXPECT_EQ(e.display(), c.message) << c.what;
        }
    }
    // With every case refused, no table the calls write to holds a row, the vector index is empty
    // and no retention threshold exists.
    EXPECT_EQ(memory_rows(), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM people"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM beliefs"), 0);
    EXPECT_EQ(index_of(*engine).size(), 0u);
    EXPECT_EQ(engine->get_retention().threshold, std::nullopt);
}

// Another connection's writes reach this engine's vector index before its next search.
TEST_F(IntegrityTest, VectorSearchCatchesUpWithOtherConnections) {
    // Orthogonal vectors give each row a distinct embedding, so the index holds two separate
    // points.
    const std::vector<float> v1{1.0f, 0.0f, 0.0f}, v2{0.0f, 1.0f, 0.0f};
    const MemObject mine = engine->ingest("mine", "chat", std::nullopt, std::nullopt, v1);
    // A second engine on the same file acts as another connection; its write is not yet in this
    // engine's index, as the next check confirms.
    Norvex other(db_path);
    const MemObject theirs = other.ingest("theirs", "chat", std::nullopt, std::nullopt, v2);
    EXPECT_FALSE(index_of(*engine).contains(theirs.id));
    // The search itself, not the other engine's ingest, brings the foreign row into this engine's
    // index.
    engine->retrieve("q", 5, std::nullopt, std::nullopt, v2);
    EXPECT_TRUE(index_of(*engine).contains(theirs.id));

    // A row written with plain SQL, and a deletion of a row this engine had indexed.
    exec("INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, "
         "source_json, salience_json, created_at, updated_at) SELECT "
         "'11111111-2222-4333-8444-555555555555', tier, content_json, embedding_blob, "
         "temporal_json, source_json, salience_json, created_at, updated_at FROM memories WHERE "
         "id = '" + theirs.id.to_string() + "'");
    // The row is removed behind the engine's back; the next search must drop it from the index as
    // well.
    exec("DELETE FROM memories WHERE id = '" + mine.id.to_string() + "'");
    const auto results = engine->retrieve("q", 5, std::nullopt, std::nullopt, v2);
    EXPECT_TRUE(index_of(*engine).contains(Uuid::parse("11111111-2222-4333-8444-555555555555")));
    EXPECT_FALSE(index_of(*engine).contains(mine.id));
    // Two points remain: the other connection's row and the plain-SQL copy.
    EXPECT_EQ(index_of(*engine).size(), 2u);

    // Nothing changed since: the index is left alone.
    index_of(*engine).remove(theirs.id);
    engine->retrieve("q", 5, std::nullopt, std::nullopt, v2);
    EXPECT_FALSE(index_of(*engine).contains(theirs.id));
}

// Catch-up indexes what an open would: rows another connection writes in the working tier (or
// in a tier this build does not know) stay out of the vector index, as they do at open.
TEST_F(IntegrityTest, CatchUpIndexesTheTiersAnOpenIndexes) {
    const std::vector<float> v{1.0f, 0.0f, 0.0f};
    const MemObject seed = engine->ingest("seed", "chat", std::nullopt, std::nullopt, v);
    // Only the id and tier are filled in per row; every other column comes from the seed, so the
    // three rows differ in tier alone.
    const std::string copy =
        "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, "
        "source_json, salience_json, created_at, updated_at) SELECT '{ID}', '{TIER}', "
        "content_json, embedding_blob, temporal_json, source_json, salience_json, created_at, "
        "updated_at FROM memories WHERE id = '" + seed.id.to_string() + "'";
    auto insert = [&](const std::string& id, const std::string& tier) {
        std::string sql = copy;
        // The lengths 4 and 6 are those of "{ID}" and "{TIER}", so exactly the placeholder is
        // replaced.
        sql.replace(sql.find("{ID}"), 4, id);
        sql.replace(sql.find("{TIER}"), 6, tier);
        exec(sql);
        return Uuid::parse(id);
    };
    const Uuid working = insert("11111111-2222-4333-8444-000000000001", "working");
    const Uuid unknown = insert("11111111-2222-4333-8444-000000000002", "archive");
    const Uuid semantic = insert("11111111-2222-4333-8444-000000000003", "semantic");
    // The search runs catch-up over the three new rows.
    engine->retrieve("q", 5, std::nullopt, std::nullopt, v);
    EXPECT_FALSE(index_of(*engine).contains(working));
    EXPECT_FALSE(index_of(*engine).contains(unknown));
    EXPECT_TRUE(index_of(*engine).contains(semantic));
    // A fresh open of the same file holds the same ids.
    Norvex reopened(db_path);
    EXPECT_EQ(index_of(reopened).size(), index_of(*engine).size());
}

// One engine driven from several threads at once: every message stored, one person per sender,
// every interaction counted, while searches and consolidation cycles run in between.
TEST_F(IntegrityTest, SeveralThreadsShareOneEngine) {
    // 4 threads × 300 messages gives 1,200 rows; with i % 3 choosing the sender, each of the 3
    // senders gets 100 messages per thread, 400 in all.
    constexpr int kThreads = 4, kMessages = 300, kSenders = 3;  // past the graph threshold
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value so each thread keeps its own number; the engine and the failure
        // counter are shared by reference.
        threads.emplace_back([&, t] {
            try {
                for (int i = 0; i < kMessages; ++i) {
                    // The first component t + 1 is at least 1, so no vector is all zeros, and the
                    // last component i keeps vectors within a thread distinct.
                    const std::vector<float> v{float(t + 1), float(i % 7), 1.0f, float(i)};
                    engine->ingest("thread " + std::to_string(t) + " message " + std::to_string(i),
                                   "chat", "user" + std::to_string(i % kSenders), std::nullopt, v);
                    // For i = 0, 25, …, 275 (12 times per thread) reads interleave with the other
                    // threads' writes.
                    if (i % 25 == 0) {
                        engine->retrieve("message", 5, std::nullopt, std::nullopt, v);
                        engine->get_context(400, std::string_view("chat"), std::nullopt);
                    }
                }
            } catch (const std::exception& e) {
                ADD_FAILURE() << "thread " << t << ": " << e.what();
                ++failures;
            }
        });
    }
    // All threads are joined before any check, so the counts read below are final.
    for (std::thread& th : threads) th.join();
    // A fatal assert: the counts below mean nothing if any thread stopped early.
    ASSERT_EQ(failures.load(), 0);
    EXPECT_EQ(memory_rows(), kThreads * kMessages);
    // The engine's own counter must match the rows, so no ingest was lost or counted twice.
    EXPECT_EQ(engine->ingest_count(), uint64_t{kThreads * kMessages});
    // Each sender is first seen by up to four threads at once, yet exactly one person row exists
    // per sender, and their interaction counts add up to 1,200.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM people"), kSenders);
    EXPECT_EQ(query_int("SELECT SUM(interaction_count) FROM people"), kThreads * kMessages);
    EXPECT_EQ(index_of(*engine).size(), size_t{kThreads * kMessages});
}

}  // namespace
}  // namespace norvex_test
