// Search and its keyword index: segmentation of unspaced scripts, query words that are never
// FTS5 syntax, the index kept in step with every storage write, its build for files made
// without it (with its one information event), catch-up of other writers' rows, the
// consolidation results that the index must leave alone, and the fused score's terms.
#include <sqlite3.h>

#include <cmath>
#include <functional>

#include "subsystems/consolidation.h"
#include "subsystems/search.h"
#include "storage/keyword_index.h"
#include "support/log.h"
#include "support/segment.h"
#include "support/text.h"
#include "test_util.h"

namespace norvex_test {
namespace {

std::vector<std::string> words_of(std::string_view segmented) {
    std::vector<std::string> out;
    for (auto w : text::split_whitespace(segmented)) out.emplace_back(w);
    return out;
}

bool has(const std::vector<std::string>& v, std::string_view w) {
    return std::find(v.begin(), v.end(), w) != v.end();
}

TEST(Segmentation, UnspacedScriptsAreSplitIntoWords) {
    EXPECT_FALSE(text::needs_segmentation("plain English, café and Ελληνικά"));
    EXPECT_EQ(text::segment_for_index("plain English, café"), "plain English, café");

    const auto zh = words_of(text::segment_for_index("我昨天去北京吃了烤鸭。"));
    EXPECT_TRUE(has(zh, "北京") && has(zh, "烤鸭") && has(zh, "昨天")) << ::testing::PrintToString(zh);
    EXPECT_FALSE(has(zh, "。"));
    const auto ja = words_of(text::segment_for_index("東京で寿司を食べました"));
    EXPECT_TRUE(has(ja, "東京") && has(ja, "寿司")) << ::testing::PrintToString(ja);
    const auto mixed = words_of(text::segment_for_index("Anna 喜欢 上海的茶馆 a lot"));
    EXPECT_TRUE(has(mixed, "Anna") && has(mixed, "上海") && has(mixed, "茶馆") && has(mixed, "lot"));

    // Bad bytes are read as replacement characters (punctuation to the breaker): the words
    // around them survive and the result is valid UTF-8.
    const std::string bad = text::segment_for_index(std::string("北京") + "\xff\xfe" + "烤鸭");
    EXPECT_EQ(words_of(bad), (std::vector<std::string>{"北京", "烤鸭"}));
}

TEST(Segmentation, QueryWordsAreQuotedAndNeverSyntax) {
    struct Case {
        const char* query;
        const char* match;
    };
    const Case cases[] = {
        {"What did Anna say about the Kayak?", "\"anna\" OR \"say\" OR \"kayak\""},
        {"NEAR(apple pie) OR col:x* AND \"q\"", "\"near\" OR \"apple\" OR \"pie\" OR \"col\" OR \"x\" OR \"q\""},
        {"北京烤鸭好吃吗", "\"北京\" OR \"烤鸭\" OR \"好吃\" OR \"吗\""},
        {"kayak kayak KAYAK", "\"kayak\""},
        {"the of and ?!", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(keyword_index::match_any(c.query), c.match) << c.query;
}

class SearchTest : public EngineTest {
  protected:
    std::vector<Uuid> find(const std::string& q, uint64_t limit = 10,
                           SearchFilters filters = {}) const {
        std::vector<Uuid> out;
        for (const auto& r : engine->search(q, limit, std::nullopt, std::move(filters)))
            out.push_back(r.memory.id);
        return out;
    }
    int64_t fts_rows() const { return query_int("SELECT COUNT(*) FROM memories_fts"); }
};

TEST_F(SearchTest, EveryStorageWriteReachesTheIndexBeforeTheNextSearch) {
    auto& s = engine->storage();
    auto in_step = [&] {
        return query_int("SELECT COUNT(*) FROM memories") == fts_rows() &&
               query_int("SELECT COUNT(*) FROM memories m JOIN memories_fts f ON f.rowid = "
                         "m.rowid AND f.memory_id = m.id AND f.content_json = m.content_json") ==
                   fts_rows();
    };
    EXPECT_TRUE(find("anything").empty());  // the first search checks the (empty) file
    MemObject a = text_memory("the orchard needs pruning");
    MemObject b = text_memory("the vineyard needs water");
    s.store_memory(a);
    s.store_memory(b);
    EXPECT_EQ(fts_rows(), 0);  // queued: written together before the next search
    EXPECT_EQ(find("orchard"), std::vector<Uuid>{a.id});
    EXPECT_TRUE(in_step());

    a.content = MemContent{MemContent::Fact{"Orchard", "has", "pears"}};
    update_memory(s, a);
    EXPECT_TRUE(find("pruning").empty());
    EXPECT_EQ(find("pears"), std::vector<Uuid>{a.id});
    a.salience.effective_score = 0.9f;  // not the content: nothing to re-index
    update_memory(s, a);
    EXPECT_EQ(find("pears"), std::vector<Uuid>{a.id});

    update_memory(s, text_memory("never stored"));  // no row: nothing indexed
    s.delete_memory(b.id);
    s.delete_memory(b.id);
    EXPECT_TRUE(find("vineyard").empty());
    EXPECT_EQ(fts_rows(), 1);
    EXPECT_TRUE(in_step());

    // A queue lost with the process is made good by the first search of the next engine.
    s.store_memory(text_memory("a lost kite"));
    engine = std::make_unique<Norvex>(db_path);
    EXPECT_EQ(find("kite").size(), 1u);
    EXPECT_TRUE(in_step());
}

TEST_F(SearchTest, ConsolidationSweepAndPromotionStayIndexedAndUnchanged) {
    auto& s = engine->storage();
    // Three repeats get promoted; a faded memory is swept.
    for (int i = 0; i < 3; ++i) s.store_memory(text_memory("I always drink oolong tea", 0.9f));
    MemObject faded = text_memory("a forgettable remark about hats", 0.01f);
    s.store_memory(faded);
    EXPECT_TRUE(find("anything").empty());
    ConsolidationReport report = engine->run_consolidation();
    EXPECT_FALSE(find("oolong").empty());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories"), fts_rows());
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories m LEFT JOIN memories_fts f ON f.rowid = "
                        "m.rowid AND f.memory_id = m.id AND f.content_json = m.content_json "
                        "WHERE f.rowid IS NULL"),
              0);
    if (report.swept > 0) {
        EXPECT_TRUE(find("hats").empty());
    }
    EXPECT_FALSE(find("oolong").empty());
}

struct InfoCapture {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> events;
    InfoCapture() {
        log::set_sink([this](log::Level level, std::string_view, std::string_view message,
                             std::initializer_list<log::Field> fields) {
            if (level != log::Level::Info) return;
            std::vector<std::pair<std::string, std::string>> f;
            for (const auto& x : fields) f.emplace_back(x.name, x.value);
            events.emplace_back(std::string(message), std::move(f));
        });
    }
    ~InfoCapture() { log::set_sink({}); }
};

TEST_F(SearchTest, FileWithoutTheIndexIsBuiltOnceOnFirstSearch) {
    engine->storage().store_memory(text_memory("a picnic by the river"));
    engine->storage().store_memory(text_memory("我们在河边野餐"));
    EXPECT_EQ(query_int("PRAGMA user_version"), 1);
    engine.reset();
    exec("DROP TABLE memories_fts; PRAGMA user_version = 0;");

    InfoCapture info;
    engine = std::make_unique<Norvex>(db_path);
    EXPECT_EQ(query_int("PRAGMA user_version"), 0);  // built on first use, not at open
    EXPECT_EQ(find("picnic").size(), 1u);
    EXPECT_EQ(find("野餐").size(), 1u);
    EXPECT_EQ(query_int("PRAGMA user_version"), 1);
    int built = 0;
    for (const auto& [message, fields] : info.events) {
        if (message != "Keyword index built") continue;
        ++built;
        ASSERT_EQ(fields.size(), 2u);
        EXPECT_EQ(fields[0], (std::pair<std::string, std::string>{"count", "2"}));
        EXPECT_EQ(fields[1].first, "ms");
    }
    EXPECT_EQ(built, 1);
}

TEST_F(SearchTest, OtherWritersRowsAreCaughtUpAndStaleEntriesNeverMatchAnotherMemory) {
    MemObject a = text_memory("the violin lesson");
    MemObject b = text_memory("the cello lesson");
    engine->storage().store_memory(a);
    engine->storage().store_memory(b);
    EXPECT_EQ(find("lesson").size(), 2u);
    // Another connection deletes the newest row and inserts one that reuses its rowid.
    exec("DELETE FROM memories WHERE id = '" + b.id.to_string() + "';"
         "INSERT INTO memories (id, tier, content_json, temporal_json, source_json, "
         "salience_json, created_at, updated_at) SELECT '0b4f6f38-7c5e-4d2a-9c8e-1f2a3b4c5d6e', "
         "tier, '{\"Text\":\"a trumpet lesson\"}', temporal_json, source_json, salience_json, "
         "created_at, updated_at FROM memories WHERE id = '" + a.id.to_string() + "';");
    EXPECT_EQ(query_int("SELECT MAX(rowid) FROM memories"), 2);
    EXPECT_TRUE(find("cello").empty());
    const auto trumpet = find("trumpet");
    ASSERT_EQ(trumpet.size(), 1u);
    EXPECT_EQ(trumpet[0].to_string(), "0b4f6f38-7c5e-4d2a-9c8e-1f2a3b4c5d6e");
    EXPECT_EQ(fts_rows(), 2);
}

TEST_F(SearchTest, OtherWritersChangesAreFoundWhileOpenAndAfterReopening) {
    // Each case: another connection changes the rows, either while the engine is open or
    // while it is closed (the next open starts from the checkpoint saved in the file). Rows
    // only added are indexed alone; any other change is found by checking every row.
    const std::string copy_row =
        "INSERT INTO memories (id, tier, content_json, temporal_json, source_json, "
        "salience_json, created_at, updated_at) SELECT '%ID%', tier, "
        "'{\"Text\":\"%TEXT%\"}', temporal_json, source_json, salience_json, created_at, "
        "updated_at FROM memories LIMIT 1;";
    auto insert = [&](const std::string& id, const std::string& text) {
        std::string sql = copy_row;
        sql.replace(sql.find("%ID%"), 4, id);
        sql.replace(sql.find("%TEXT%"), 6, text);
        return sql;
    };
    struct Case {
        const char* what;
        std::function<std::string(const MemObject& first, const MemObject& last)> change;
        std::vector<std::string> found, gone;
    };
    const std::string added_id = "0b4f6f38-7c5e-4d2a-9c8e-1f2a3b4c5d6e";
    const Case cases[] = {
        {"a row added", [&](const MemObject&, const MemObject&) { return insert(added_id, "a harp lesson"); },
         {"harp", "violin", "cello"}, {}},
        {"the first row deleted",
         [&](const MemObject& first, const MemObject&) {
             return "DELETE FROM memories WHERE id = '" + first.id.to_string() + "';";
         },
         {"cello"}, {"violin"}},
        {"a row deleted and one added",
         [&](const MemObject& first, const MemObject&) {
             return "DELETE FROM memories WHERE id = '" + first.id.to_string() + "';" +
                    insert(added_id, "a harp lesson");
         },
         {"harp", "cello"}, {"violin"}},
        {"the last row replaced at its rowid",
         [&](const MemObject&, const MemObject& last) {
             return "DELETE FROM memories WHERE id = '" + last.id.to_string() + "';" +
                    insert(added_id, "a harp lesson");
         },
         {"harp", "violin"}, {"cello"}},
    };
    for (bool reopen : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (reopen ? ", engine closed" : ", engine open"));
            exec("DELETE FROM memories;");
            const MemObject first = text_memory("the violin lesson");
            const MemObject last = text_memory("the cello lesson");
            engine->storage().store_memory(first);
            engine->storage().store_memory(last);
            ASSERT_EQ(find("lesson").size(), 2u);
            if (reopen) engine.reset();
            exec(c.change(first, last));
            if (reopen) engine = std::make_unique<Norvex>(db_path);
            for (const std::string& w : c.found) EXPECT_EQ(find(w).size(), 1u) << w;
            for (const std::string& w : c.gone) EXPECT_TRUE(find(w).empty()) << w;
            EXPECT_EQ(fts_rows(), query_int("SELECT COUNT(*) FROM memories"));
        }
    }
}

// The bonus for a person the query names: only their own turns carry it, and only when the
// query names them by their whole display name as a word (any letter case).
TEST_F(SearchTest, TurnsOfAPersonTheQueryNamesCarryTheBonus) {
    engine->add_person("Anna", "chat", "anna-1");
    engine->add_person("Bob Stone", "chat", "bob-1");
    const Uuid anna = engine->ingest("the kayak trip on the lake", "chat", "anna-1", {}, {}).id;
    const Uuid bob = engine->ingest("the kayak needs a repair", "chat", "bob-1", {}, {}).id;
    engine->ingest("a kayak for sale", "chat", {}, {}, {});
    struct Case {
        std::string query;
        std::vector<Uuid> named;  // whose turns carry the bonus
    };
    const Case cases[] = {
        {"what did Anna say about the kayak", {anna}},
        {"anna kayak", {anna}},                     // names are compared lower-cased
        {"Annabel kayak", {}},                      // a whole word, not a prefix
        {"Bob Stone and Anna on the kayak", {anna, bob}},
        {"Bob kayak", {}},                          // the whole display name
        {"kayak", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const auto results = engine->search(c.query, 10, std::nullopt, {});
        ASSERT_EQ(results.size(), 3u);
        for (const SearchResult& r : results) {
            const bool named =
                std::find(c.named.begin(), c.named.end(), r.memory.id) != c.named.end();
            // Without an embedding the score is the scaled BM25 plus the bonus.
            if (named) {
                EXPECT_GT(r.score, r.keyword) << r.memory.id.to_string();
            } else {
                EXPECT_EQ(r.score, r.keyword) << r.memory.id.to_string();
            }
        }
    }
}

// Cosine enters the fused score min-max scaled over the candidates that have an embedding:
// the nearest gets the whole cosine weight and the farthest none, whatever their raw
// similarities; a memory without an embedding, or candidates all equally near, get none.
TEST_F(SearchTest, CosineIsScaledOverTheCandidatesBeforeFusion) {
    // A unit vector whose cosine with {1, 0} is c.
    auto at = [](float c) { return std::vector<float>{c, std::sqrt(1 - c * c)}; };
    struct Row {
        std::string text;
        std::optional<float> cosine;  // of its embedding with the query's; none: no embedding
        float share;                  // expected share of the cosine weight
    };
    struct Case {
        const char* what;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"three keyword hits",
         {{"lantern one", 0.9f, 1.0f}, {"lantern two", 0.8f, 0.5f}, {"lantern six", 0.7f, 0.0f}}},
        {"a memory only the embedding finds",
         {{"lantern one", 0.6f, 0.0f},
          {"paper lights", 0.95f, 1.0f},
          {"lantern six", 0.7f, 0.1f / 0.35f}}},
        {"a memory without an embedding",
         {{"lantern one", 0.9f, 1.0f},
          {"lantern two", std::nullopt, 0.0f},
          {"lantern six", 0.5f, 0.0f}}},
        {"all equally near", {{"lantern one", 0.8f, 0.0f}, {"lantern two", 0.8f, 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        Norvex e(d.file("x.db"));
        std::vector<std::pair<Uuid, float>> expected;
        for (const Row& r : c.rows) {
            std::optional<std::vector<float>> v;
            if (r.cosine) v = at(*r.cosine);
            expected.emplace_back(e.ingest(r.text, "chat", {}, {}, v).id, r.share);
        }
        const auto results = e.search("lantern", 10, std::vector<float>{1, 0}, {});
        ASSERT_EQ(results.size(), c.rows.size());
        for (const auto& [id, share] : expected) {
            auto r = std::find_if(results.begin(), results.end(),
                                  [&](const SearchResult& x) { return x.memory.id == id; });
            ASSERT_NE(r, results.end());
            EXPECT_NEAR((r->score - kKeywordWeight * r->keyword) / kCosineWeight, share, 1e-4f)
                << r->memory.id.to_string();
        }
    }
}

TEST_F(SearchTest, WorkingMemoriesAndEmptyTierListsAreNotSearched) {
    MemObject w = text_memory("scratch note about kites");
    w.tier = MemoryTier::Working;
    engine->storage().store_memory(w);
    EXPECT_TRUE(find("kites").empty());
    SearchFilters f;
    f.tiers = {MemoryTier::Working};
    EXPECT_TRUE(find("kites", 10, f).empty());
}

}  // namespace
}  // namespace norvex_test
