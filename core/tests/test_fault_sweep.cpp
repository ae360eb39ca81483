// A failed write or sync at any point of an ingest, consolidation, search and export sequence
// loses no acknowledged message (one whose ingest returned) and leaves a file that opens and
// checks sound; searching and exporting, which only read the memory rows, keep working while
// the file refuses writes, and search still finds the rows the keyword index could not take.
// The sweep fails each write or sync in turn (fault_vfs.h).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "subsystems/consolidation.h"
#include "fault_vfs.h"
#include "subsystems/search.h"
#include "storage_fixture.h"
#include "test_util.h"

namespace norvex_test {
namespace {

using fault_vfs::Mode;

// The sweep opens, writes and syncs a file several hundred times: in memory where the machine
// has a memory file system, a sync costs nothing.
std::filesystem::path sweep_base() {
    std::error_code ec;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, ec) && access(shm.c_str(), W_OK) == 0) return shm;
    return std::filesystem::temp_directory_path();
}

// What the sequence sends: facts that supersede each other, a relationship, a preference and
// a message repeated often enough for the consolidation to promote it.
const std::vector<std::string> kFirstMessages = {
    "I live in Lisbon",   "Bob is my brother",   "I prefer green tea", "see you at the gym",
    "see you at the gym", "see you at the gym", "I live in Porto",    "my name is Ana",
};
const std::vector<std::string> kLaterMessages = {"I live in Berlin", "Carol is my boss",
                                                 "the lighthouse keeper sings"};

std::vector<float> embedding_of(size_t i) {
    return {1.0f, static_cast<float>(i), 0.5f, -static_cast<float>(i % 3)};
}

// Runs the sequence on the file at `path`, swallowing the failures the faults cause, and
// returns the ids of the messages whose ingest returned. Searching and exporting must not
// fail: they need no write.
std::vector<Uuid> run_sequence(const std::string& path, const std::string& export_path) {
    std::vector<Uuid> acknowledged;
    std::optional<Norvex> engine;
    try {
        engine.emplace(path);
    } catch (const NorvexError&) {
        return acknowledged;  // opening writes too (journal mode, schema)
    }
    size_t n = 0;
    const auto send = [&](const std::vector<std::string>& messages) {
        for (const std::string& text : messages) {
            try {
                acknowledged.push_back(engine->ingest(text, "chat", "user-" + std::to_string(n % 2),
                                                      std::nullopt, embedding_of(n))
                                           .id);
            } catch (const NorvexError&) {
            }
            ++n;
        }
    };
    send(kFirstMessages);
    try {
        engine->run_consolidation();
    } catch (const NorvexError&) {
    }
    send(kLaterMessages);
    EXPECT_NO_THROW(engine->search("Lisbon tea", 5, embedding_of(1), {}));
    EXPECT_NO_THROW(engine->export_jsonl(export_path));
    return acknowledged;
}

class FaultSweepTest : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override { fault_vfs::install(); }
    void TearDown() override { fault_vfs::arm(0, Mode::Once); }
};

TEST_P(FaultSweepTest, NoAcknowledgedMessageIsLostAndTheFileOpens) {
    // The sequence without faults tells how many writes and syncs there are to fail.
    uint64_t total = 0;
    {
        TempDir dir(sweep_base());
        fault_vfs::arm(0, GetParam());
        const auto all = run_sequence(dir.file("m.db"), dir.file("out.jsonl"));
        total = fault_vfs::count();
        ASSERT_EQ(all.size(), kFirstMessages.size() + kLaterMessages.size());
    }
    ASSERT_GT(total, 20u);
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("write or sync number " + std::to_string(n) + " of " +
                     std::to_string(total) + " failed");
        TempDir dir(sweep_base());
        const std::string path = dir.file("m.db");
        fault_vfs::arm(n, GetParam());
        const std::vector<Uuid> acknowledged = run_sequence(path, dir.file("out.jsonl"));
        fault_vfs::arm(0, GetParam());

        Norvex reopened(path);
        for (const Uuid& id : acknowledged)
            EXPECT_TRUE(reopened.get_memory(id).has_value()) << "lost " << id.to_string();
        EXPECT_EQ(RawDb(path).text("PRAGMA integrity_check"), "ok");
        if (::testing::Test::HasFailure()) break;  // one faulty step tells; the rest repeat it
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSweepTest, ::testing::Values(Mode::Once, Mode::From),
                         [](const auto& info) {
                             return std::string(info.param == Mode::Once ? "Once" : "FromThenOn");
                         });

// The keyword index cannot take the rows stored since it was last brought up to date (the
// disk is full): search still finds every one of them, whoever stored them.
TEST(FullDisk, KeywordSearchFindsTheRowsTheIndexCannotTake) {
    fault_vfs::install();
    TempDir dir(sweep_base());
    const std::string path = dir.file("m.db");
    Norvex engine(path);
    engine.ingest("the harbour at dawn", "chat", "u1", std::nullopt, std::nullopt);
    ASSERT_EQ(engine.search("harbour", 50, std::nullopt, {}).size(), 1u);  // index up to date

    struct Case {
        const char* word;
        bool by_another_connection;
    };
    for (const Case& c : {Case{"lighthouse", false}, Case{"seagull", true}}) {
        SCOPED_TRACE(c.word);
        constexpr size_t kStored = 30;
        {
            std::optional<Norvex> other;
            if (c.by_another_connection) other.emplace(path);
            Norvex& writer = other ? *other : engine;
            for (size_t i = 0; i < kStored; ++i)
                writer.ingest(std::string("a ") + c.word + " number " + std::to_string(i), "chat",
                              "u1", std::nullopt, std::nullopt);
        }
        fault_vfs::arm(1, Mode::From);  // from here on every write and sync fails
        const auto found = engine.search(c.word, 100, std::nullopt, {});
        const auto earlier = engine.search("harbour", 100, std::nullopt, {});
        fault_vfs::arm(0, Mode::Once);
        EXPECT_EQ(found.size(), kStored);
        EXPECT_EQ(earlier.size(), 1u);
    }
}

}  // namespace
}  // namespace norvex_test
