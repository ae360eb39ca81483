// The tables derived from the memory rows (the saved vector graph, the keyword index and its
// checkpoint) are caches: damage in them, down to a page that does not read, is dropped and
// built again with a warning, and neither the open nor a search fails.
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "storage_fixture.h"
#include "test_util.h"

namespace norvex_test {
namespace {

constexpr int kMessages = 1000;  // enough for a vector graph (built from 1000 points)
constexpr int kDimensions = 16;
constexpr const char* kNeedle = "the lighthouse keeper sings";

std::vector<float> vector_of(int i) {
    std::mt19937 rng(static_cast<uint32_t>(i));
    std::normal_distribution<float> dist;
    std::vector<float> v(kDimensions);
    for (float& x : v) x = dist(rng);
    return v;
}

// Overwrites a page of `table` with bytes that are no page of any kind: its root page (read
// by every use of the table) or the middle one of its pages (of a long value, an overflow
// page), as dbstat lists them.
enum class Page { Root, Middle };
void garble_a_page(const std::string& path, const std::string& table, Page which) {
    int64_t page = 0, page_size = 0;
    {
        RawDb raw(path);
        page_size = raw.integer("PRAGMA page_size");
        const std::string name = sql_quote(table);
        page = which == Page::Root
                   ? raw.integer("SELECT rootpage FROM sqlite_schema WHERE name = " + name)
                   : raw.integer("SELECT pageno FROM dbstat WHERE name = " + name +
                                 " ORDER BY pageno LIMIT 1 OFFSET (SELECT COUNT(*) / 2 FROM "
                                 "dbstat WHERE name = " + name + ")");
    }
    ASSERT_GT(page, 1);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((page - 1) * page_size);
    const std::string garbage(static_cast<size_t>(page_size), '\xA5');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

struct Damage {
    const char* name;
    const char* garbled_table;  // a table one of whose pages is overwritten, or nullptr
    Page page;
    const char* sql;  // or a statement run on the closed file
};

const Damage kDamages[] = {
    {"graph_page", "vector_graph", Page::Middle, nullptr},
    {"keyword_page", "memories_fts_data", Page::Root, nullptr},
    {"keyword_checkpoint_page", "memories_fts_checkpoint", Page::Root, nullptr},
    // FTS5's structure record (rowid 10) overwritten: the index reads as corrupt.
    {"keyword_structure", nullptr, Page::Root,
     "UPDATE memories_fts_data SET block = x'00000000FFFFFFFFFFFFFFFFFFFF' WHERE id = 10"},
    // One of the index's own tables gone: the index can be neither opened nor dropped.
    {"keyword_table_gone", nullptr, Page::Root, "DROP TABLE memories_fts_idx"},
};

class DerivedDataTest : public ::testing::TestWithParam<Damage> {
  protected:
    // A file with a saved graph and a complete keyword index, made once and copied per case.
    static void SetUpTestSuite() {
        made_ = new TempDir;
        Norvex engine(made_->file("made.db"));
        for (int i = 0; i < kMessages; ++i)
            engine.ingest("message " + std::to_string(i), "chat", std::nullopt, std::nullopt,
                          vector_of(i));
        needle_ = engine.ingest(kNeedle, "chat", std::nullopt, std::nullopt, std::nullopt).id;
        engine.retrieve("q", 5, std::nullopt, std::nullopt, vector_of(0));  // builds, saves
        engine.search("keeper", 5, std::nullopt, {});                      // indexes
    }
    static void TearDownTestSuite() {
        delete made_;
        made_ = nullptr;
    }
    void SetUp() override {
        std::filesystem::copy_file(made_->file("made.db"), path);
    }

    // The search and the vector search of an engine over the file both find what they should.
    static void expect_searches_work(Norvex& engine) {
        const auto hits = engine.search("lighthouse keeper", 5, std::nullopt, {});
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].memory.id, needle_);
        const auto near = engine.retrieve("q", 3, std::nullopt, std::nullopt, vector_of(7));
        ASSERT_FALSE(near.empty());
        EXPECT_EQ(std::get<MemContent::Text>(near[0].memory.content.value).text, "message 7");
    }

    static inline TempDir* made_ = nullptr;
    static inline Uuid needle_;
    TempDir dir;
    std::string path = dir.file("memory.db");
};

TEST_P(DerivedDataTest, IsDroppedAndBuiltAgainWithAWarning) {
    const Damage& damage = GetParam();
    if (damage.garbled_table) garble_a_page(path, damage.garbled_table, damage.page);
    if (damage.sql) RawDb(path).exec(damage.sql);
    {
        WarningCapture warnings;
        Norvex engine(path);
        expect_searches_work(engine);
        EXPECT_FALSE(warnings.events.empty());
    }
    {
        // Mended in the file: the next engine reads the rebuilt tables without a warning, and
        // takes over the graph saved again.
        WarningCapture warnings;
        Norvex engine(path);
        EXPECT_TRUE(index_of(engine).has_graph());
        expect_searches_work(engine);
        for (const auto& e : warnings.events) ADD_FAILURE() << "warning: " << e.message;
    }
    // Pages that could not be freed are all that is left of the damage: the file vacuums into
    // a sound one.
    RawDb raw(path);
    raw.exec("VACUUM");
    EXPECT_EQ(raw.text("PRAGMA integrity_check"), "ok");
}

INSTANTIATE_TEST_SUITE_P(Damages, DerivedDataTest, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvex_test
