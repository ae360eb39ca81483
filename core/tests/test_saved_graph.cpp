// The vector graph saved with the file: taken over at open instead of built again, checked
// against what the file holds now, and replaced when it does not fit.
#include <random>
#include <string>
#include <vector>

#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "storage/memory_index.h"
#include "storage_fixture.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Fixture for graph save and reuse tests; every test starts from the inherited `engine` on
// `db_path`, and `reopen` is how each one checks what survived in the file.
class SavedGraphTest : public EngineTest {
  protected:
    // Stores n messages with random 16-d embeddings through the engine `e`.
    std::vector<std::vector<float>> ingest_embedded(Norvex& e, int n, uint32_t seed) {
        // A fixed seed gives the same vectors on every run, so the returned vectors can be reused
        // as queries whose nearest stored message is known.
        std::mt19937 rng(seed);
        std::normal_distribution<float> dist;
        std::vector<std::vector<float>> out;
        for (int i = 0; i < n; ++i) {
            std::vector<float> v(16);
            for (float& x : v) x = dist(rng);
            e.ingest("message " + std::to_string(i), "chat", std::nullopt, std::nullopt, v);
            // Moved only after `ingest` has taken `v`, so the engine and the returned list hold
            // the same values.
            out.push_back(std::move(v));
        }
        return out;
    }
    // Resets before constructing, so the old engine is gone before a new one opens the same
    // `db_path` and reads what was saved.
    void reopen() {
        engine.reset();
        engine = std::make_unique<Norvex>(db_path);
    }
};

TEST_F(SavedGraphTest, ReopenTakesOverTheSavedGraph) {
    const auto vectors = ingest_embedded(*engine, 1200, 1);
    const auto before = engine->retrieve("q", 5, std::nullopt, std::nullopt, vectors[7]);
    ASSERT_TRUE(index_of(*engine).has_graph());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM vector_graph"), 1);

    // The retrieve above built the graph from 1200 rows and stored it as one `vector_graph` row;
    // the new engine must load that row rather than start empty.
    reopen();
    EXPECT_TRUE(index_of(*engine).has_graph());
    EXPECT_EQ(index_of(*engine).built_len(), 1200u);
    const uint64_t generation = index_of(*engine).graph_generation();
    const auto after = engine->retrieve("q", 5, std::nullopt, std::nullopt, vectors[7]);
    // An unchanged generation across a retrieve shows the loaded graph answered it, with no
    // rebuild.
    EXPECT_EQ(index_of(*engine).graph_generation(), generation);  // nothing was built
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].memory.id, before[i].memory.id);
}

TEST_F(SavedGraphTest, RowsAddedByAnotherWriterCountTowardTheNextBuild) {
    const auto vectors = ingest_embedded(*engine, 1000, 2);
    engine->retrieve("q", 5, std::nullopt, std::nullopt, vectors[0]);
    {
        // Scoped so this second engine is destroyed, and its 150 rows written, before `reopen`.
        Norvex other(db_path);
        ingest_embedded(other, 150, 3);
    }
    reopen();
    EXPECT_EQ(index_of(*engine).built_len(), 1000u);
    EXPECT_EQ(index_of(*engine).inserts_since_build(), 150u);
    // 150 inserts over 1000 built is 15 %, above the 10 % mark, so this retrieve rebuilds over
    // 1000 + 150 = 1150 rows.
    engine->retrieve("q", 5, std::nullopt, std::nullopt, vectors[0]);  // more than 10 %: rebuilt
    EXPECT_EQ(index_of(*engine).built_len(), 1150u);
    reopen();
    EXPECT_EQ(index_of(*engine).built_len(), 1150u);  // the new graph was saved

    // A search that builds the graph saves it too.
    ingest_embedded(*engine, 200, 5);
    engine->search("q", 5, vectors[0], {});
    // 1150 + 200 = 1350: the search rebuilt over every row.
    EXPECT_EQ(index_of(*engine).built_len(), 1350u);
    reopen();
    EXPECT_EQ(index_of(*engine).built_len(), 1350u);
}

TEST_F(SavedGraphTest, ADamagedSavedGraphIsBuiltAgainWithAWarning) {
    const auto vectors = ingest_embedded(*engine, 1000, 4);
    engine->retrieve("q", 5, std::nullopt, std::nullopt, vectors[0]);
    engine.reset();
    // Run with the engine closed, so the next open reads a blob cut to half its length.
    exec("UPDATE vector_graph SET graph = substr(graph, 1, length(graph) / 2)");

    // Installed before the engine is built, because the warning is raised while opening.
    WarningCapture warnings;
    engine = std::make_unique<Norvex>(db_path);
    ASSERT_EQ(warnings.events.size(), 1u);
    EXPECT_EQ(warnings.events[0].field("reason"), "truncated");
    EXPECT_FALSE(index_of(*engine).has_graph());
    const auto hits = engine->retrieve("q", 1, std::nullopt, std::nullopt, vectors[9]);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(index_of(*engine).has_graph());
}

}  // namespace
}  // namespace norvex_test
