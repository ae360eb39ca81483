// Managing memories: removal from the vector index (also once a graph is built), deletion of a
// memory's links, forgetting a person as one transaction, and the export's lines.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage_fixture.h"
#include "test_util.h"

namespace norvex_test {
namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(MemoryIndexRemove, RemovedPointsNeverComeBackFromExactOrGraphSearch) {
    for (size_t n : {10u, 1500u}) {  // exact scan, then HNSW graph
        MemoryIndex index;
        std::mt19937 rng(7);
        std::normal_distribution<float> dist;
        std::vector<Uuid> ids;
        std::vector<std::vector<float>> vectors;
        for (size_t i = 0; i < n; ++i) {
            std::vector<float> v(16);
            for (float& x : v) x = dist(rng);
            ids.push_back(Uuid::new_v4());
            vectors.push_back(v);
            index.insert(ids.back(), v);
        }
        if (n >= MemoryIndex::kGraphThreshold) index.search(vectors[0], 5);  // builds the graph
        index.remove(ids[0]);
        index.remove(Uuid::new_v4());  // unknown: nothing happens
        EXPECT_EQ(index.size(), n - 1);
        const auto hits = index.search(vectors[0], 5);
        ASSERT_GE(hits.size(), 4u) << "n=" << n;
        for (const auto& [id, score] : hits) EXPECT_NE(id, ids[0]) << "n=" << n;
    }
}

class ManageTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string path = dir.file("m.db");
};

TEST_F(ManageTest, DeleteRemovesRowLinksAndVectorButKeepsOthers) {
    Norvex engine(path);
    const MemObject a = engine.ingest("alpha", "cli", std::nullopt, std::nullopt,
                                      std::vector<float>{1, 0, 0});
    const MemObject b = engine.ingest("beta", "cli", std::nullopt, std::nullopt,
                                      std::vector<float>{0, 1, 0});
    store_link(engine.storage(), a.id, b.id, LinkRelation::Supports, 1.0f);
    store_link(engine.storage(), b.id, a.id, LinkRelation::RelatedTo, 1.0f);

    EXPECT_TRUE(engine.delete_memory(a.id));
    EXPECT_FALSE(engine.delete_memory(a.id));
    EXPECT_FALSE(engine.get_memory(a.id));
    EXPECT_TRUE(engine.get_memory(b.id));
    EXPECT_TRUE(get_links(engine.storage(), a.id).empty());
    EXPECT_TRUE(get_links(engine.storage(), b.id).empty());
    EXPECT_EQ(index_of(engine).size(), 1u);
}

TEST_F(ManageTest, ForgetPersonIsAllOrNothing) {
    Norvex engine(path);
    engine.ingest("from maya", "tg", std::string_view("maya"), std::nullopt, std::nullopt);
    const MemObject kept =
        engine.ingest("from omar", "tg", std::string_view("omar"), std::nullopt, std::nullopt);
    const Uuid maya = engine.storage().find_person_by_channel_identity("tg", "maya")->id;

    // A failure inside the transaction (here: deleting the person row) undoes it all.
    RawDb raw(path);
    raw.exec("CREATE TRIGGER refuse BEFORE DELETE ON people BEGIN SELECT RAISE(ABORT, 'no'); END");
    EXPECT_THROW(engine.forget_person(maya), NorvexError);
    EXPECT_EQ(engine.list_memories(std::nullopt, std::nullopt, maya, 10).size(), 1u);
    raw.exec("DROP TRIGGER refuse");

    EXPECT_EQ(engine.forget_person(maya), 1u);
    EXPECT_FALSE(engine.storage().get_person(maya));
    EXPECT_FALSE(engine.storage().find_person_by_channel_identity("tg", "maya"));
    EXPECT_TRUE(engine.storage().find_person_by_channel_identity("tg", "omar"));
    EXPECT_TRUE(engine.get_memory(kept.id));
    EXPECT_EQ(engine.forget_person(maya), 0u);
}

TEST_F(ManageTest, ExportWritesOneObjectPerRecordEvenForDamagedRows) {
    Norvex engine(path);
    engine.ingest("hello", "tg", std::string_view("u1"), std::nullopt, std::vector<float>{1, 2});
    engine.observe_belief("k", true, 0.5f);
    RawDb raw(path);
    raw.exec("UPDATE memories SET content_json = 'not json' || char(10) || x'ff'");
    const std::string out = dir.file("out.jsonl");
    // person, memory, belief
    EXPECT_EQ(engine.export_jsonl(out), 3u);
    const std::string text = read_file(out);
    EXPECT_CONTAINS(text, "{\"kind\":\"person\"");
    EXPECT_CONTAINS(text, "\"embedding\":[1.0,2.0]");
    // The damaged text is kept as a string, its newline escaped and its stray byte replaced.
    EXPECT_CONTAINS(text, "\"content\":\"not json\\n\xEF\xBF\xBD\"");
    EXPECT_THROW(engine.export_jsonl(dir.file("missing/out.jsonl")), NorvexError);
}

// The embedder's name is recorded once per file: a second engine with the same name changes
// nothing and says nothing; another name is warned about and leaves the record as it was.
TEST(EmbedderSetting, RecordedOnceAndAnotherNameIsWarnedAbout) {
    TempDir dir;
    const std::string path = dir.file("memory.db");
    {
        Norvex engine(path);
        EXPECT_EQ(engine.adopt_embedder("minilm"), std::nullopt);
    }
    WarningCapture warnings;
    Norvex engine(path);
    EXPECT_EQ(engine.adopt_embedder("minilm"), "minilm");
    EXPECT_TRUE(warnings.events.empty());
    EXPECT_EQ(engine.adopt_embedder("other"), "minilm");
    ASSERT_EQ(warnings.events.size(), 1u);
    EXPECT_EQ(warnings.events[0].field("recorded"), "minilm");
    EXPECT_EQ(warnings.events[0].field("given"), "other");
    EXPECT_EQ(engine.storage().get_setting("embedder"), "minilm");
    EXPECT_THROW(engine.adopt_embedder(""), NorvexError);
    EXPECT_THROW(engine.adopt_embedder("\xff"), NorvexError);
}

}  // namespace
}  // namespace norvex_test
