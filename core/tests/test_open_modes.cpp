// How a file is opened: read-only (asked for, or because its format is newer than this build)
// without writing a byte to it or beside it; refusing what is not a memory file, or a memory
// file missing one of its tables, without touching it; SQLite URI names.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "subsystems/consolidation.h"
#include "subsystems/ingest.h"
#include "subsystems/retention.h"
#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "storage_fixture.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// The file's bytes and the names in its directory: what a reader must leave as it found.
struct Snapshot {
    std::string bytes;
    std::set<std::string> names;
    bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const std::string& path) {
    Snapshot s;
    std::ifstream f(path, std::ios::binary);
    s.bytes.assign(std::istreambuf_iterator<char>(f), {});
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(path).parent_path()))
        s.names.insert(entry.path().filename().string());
    return s;
}

std::vector<float> vector_of(int i) {
    std::mt19937 rng(static_cast<uint32_t>(i));
    std::normal_distribution<float> dist;
    std::vector<float> v(16);
    for (float& x : v) x = dist(rng);
    return v;
}

constexpr int kMessages = 1000;  // a vector search then builds a graph

struct ReadOnlyCase {
    const char* name;
    bool index_lags;      // rows were stored after the last search brought the index up to date
    const char* staging;  // run on the closed file first, or nullptr
    OpenOptions options;
    bool warns;  // read-only although not asked for
};

const ReadOnlyCase kReadOnlyCases[] = {
    {"asked", false, nullptr, {.read_only = true}, false},
    // The file's keyword index misses rows: they are searched through an index in memory.
    {"asked_index_lags", true, nullptr, {.read_only = true}, false},
    // A file made by a build before the keyword index, the saved graph, settings and pins:
    // searched through an index in memory, read with empty stand-ins for the tables it lacks.
    {"asked_file_of_an_older_build", false,
     "DROP TABLE memories_fts; DROP TABLE memories_fts_checkpoint; DROP TABLE vector_graph; "
     "DROP TABLE settings; DROP TABLE memory_retention; PRAGMA user_version = 0",
     {.read_only = true}, false},
    {"newer_format", false, "PRAGMA user_version = 2", {}, true},
};

class ReadOnlyTest : public ::testing::TestWithParam<ReadOnlyCase> {
  protected:
    void SetUp() override {
        Norvex engine(path);
        for (int i = 0; i < kMessages; ++i)
            engine.ingest("message " + std::to_string(i), "chat", "u" + std::to_string(i % 3),
                          std::nullopt, vector_of(i));
        engine.ingest("the lighthouse keeper sings", "chat", std::nullopt, std::nullopt,
                      std::nullopt);
        if (!GetParam().index_lags) engine.search("keeper", 1, std::nullopt, {});
    }
    TempDir dir;
    std::string path = dir.file("memory.db");
};

TEST_P(ReadOnlyTest, ReadsWithoutWritingAndRefusesEveryWrite) {
    const ReadOnlyCase& c = GetParam();
    if (c.staging) RawDb(path).exec(c.staging);
    const Snapshot before = snapshot(path);
    TempDir elsewhere;
    {
        WarningCapture warnings;
        Norvex engine(path, c.options);
        ASSERT_TRUE(engine.read_only_reason());
        EXPECT_EQ(warnings.events.size(), c.warns ? 1u : 0u);

        const auto hits = engine.search("lighthouse", 5, std::nullopt, {});
        ASSERT_EQ(hits.size(), 1u);
        const auto near = engine.retrieve("q", 3, std::nullopt, std::nullopt, vector_of(7));
        ASSERT_FALSE(near.empty());
        EXPECT_EQ(std::get<MemContent::Text>(near[0].memory.content.value).text, "message 7");
        EXPECT_TRUE(index_of(engine).has_graph());  // built in memory, not saved
        EXPECT_NE(engine.get_context(500, std::nullopt, std::nullopt).size(), 0u);
        EXPECT_EQ(engine.list_memories(std::nullopt, std::nullopt, std::nullopt, 5).size(), 5u);
        EXPECT_GT(engine.export_jsonl(elsewhere.file("out.jsonl")), uint64_t{kMessages});

        const Uuid some_id = hits[0].memory.id;
        const std::vector<std::pair<std::string, std::function<void()>>> writes = {
            {"ingest", [&] { engine.ingest("x", "chat", "u", std::nullopt, std::nullopt); }},
            {"add_fact", [&] { engine.add_fact("User", "likes", "tea", 0.9f, "chat"); }},
            {"add_preference", [&] { engine.add_preference("drink", "tea", 0.9f); }},
            {"add_person", [&] { engine.add_person("Ann", "chat", "u9"); }},
            {"observe_belief", [&] { engine.observe_belief("k", true, 0.5f); }},
            {"run_consolidation", [&] { engine.run_consolidation(); }},
            {"delete_memory", [&] { engine.delete_memory(some_id); }},
            {"forget_person", [&] { engine.forget_person(some_id); }},
            {"link_identity", [&] { engine.link_identity(some_id, "mail", "ann@x", false); }},
            {"merge_people", [&] { engine.merge_people(some_id, some_id); }},
            {"rename_person", [&] { engine.rename_person(some_id, "Ann"); }},
            {"ingest_many",
             [&] {
                 IngestMessage message;
                 message.text = "x";
                 message.channel = "chat";
                 engine.ingest_many({message});
             }},
            {"set_retention", [&] { engine.set_retention(RetentionPolicy{}); }},
            {"pin", [&] { engine.pin(some_id); }},
            {"unpin", [&] { engine.unpin(some_id); }},
            {"set_expiry", [&] { engine.set_expiry(some_id, std::nullopt); }},
        };
        for (const auto& [name, write] : writes) {
            const std::string message = storage_error_of(write);
            EXPECT_CONTAINS(message, "cannot " + name + ": " + path + " is open read-only");
        }
    }
    EXPECT_TRUE(snapshot(path) == before) << "the file or its directory changed";
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadOnlyTest, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    const char* staging;  // run on a new file: another program's database, or a damaged one
    bool memory_file;     // the engine makes the file first
    OpenOptions options;
    const char* message;
};

const RefusedCase kRefusedCases[] = {
    {"another_programs_file",
     "CREATE TABLE accounts (id INTEGER PRIMARY KEY, owner TEXT); "
     "INSERT INTO accounts (owner) VALUES ('ann')",
     false, {}, "is not a Norvex memory file: it holds other tables (accounts)"},
    {"memories_dropped", "DROP TABLE memories", true, {},
     "is a damaged memory file: its table memories is missing"},
    {"two_tables_dropped", "DROP TABLE beliefs; DROP TABLE people", true, {.read_only = true},
     "is a damaged memory file: its tables people, beliefs are missing"},
    {"blank_read_only", "PRAGMA user_version = 0", false, {.read_only = true},
     "holds no memories and is open read-only"},
};

class RefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedTest, IsRefusedAndLeftAsItWas) {
    const RefusedCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("some.db");
    if (c.memory_file) Norvex(path).ingest("hello", "chat", std::nullopt, std::nullopt, {});
    RawDb(path).exec(c.staging);
    const Snapshot before = snapshot(path);
    const std::string message = storage_error_of([&] { Norvex engine(path, c.options); });
    EXPECT_CONTAINS(message, path + " " + c.message);
    EXPECT_TRUE(snapshot(path) == before) << "the file or its directory changed";
}

INSTANTIATE_TEST_SUITE_P(Files, RefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenTest, TakesSqliteUriNames) {
    TempDir dir;
    const std::string path = dir.file("uri.db");
    Uuid id;
    {
        Norvex engine("file:" + path + "?mode=rwc");
        id = engine.ingest("by uri", "chat", std::nullopt, std::nullopt, std::nullopt).id;
    }
    Norvex engine("file:" + path + "?mode=ro", {.read_only = true});
    EXPECT_TRUE(engine.get_memory(id).has_value());
}

}  // namespace
}  // namespace norvex_test
