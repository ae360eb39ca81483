// A write scope: the storage operations of one piece of work commit together or not at all,
// nest, keep other threads out, and never write on once SQLite has dropped the transaction.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "test_util.h"

namespace norvex_test {
namespace {

class WriteScopeTest : public EngineTest {
  protected:
    MemObject stage(const std::string& text) {
        MemObject m = text_memory(text);
        storage().store_memory(m);
        return m;
    }
    uint64_t episodes() const { return storage().count_by_tier(MemoryTier::Episodic); }
};

TEST_F(WriteScopeTest, CommitsTogetherOrNotAtAll) {
    // Whatever ends the work, NorvexError or another exception, undoes all of it and leaves
    // the storage usable.
    EXPECT_THROW(storage().write_transaction([&] {
        stage("a");
        store_person(storage(), Person{});
        throw NorvexError::invalid_input("stop");
    }),
                 NorvexError);
    EXPECT_THROW(storage().write_transaction([&] {
        stage("b");
        throw std::runtime_error("host callback failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(episodes(), 0u);
    EXPECT_TRUE(storage().list_people().empty());

    storage().write_transaction([&] {
        stage("c");
        // A nested scope that fails is undone alone.
        EXPECT_THROW(storage().write_transaction([&] {
            stage("d");
            throw NorvexError::invalid_input("inner");
        }),
                     NorvexError);
        stage("e");
    });
    EXPECT_EQ(episodes(), 2u);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories WHERE content_json LIKE '%\"d\"%'"), 0);
}

TEST_F(WriteScopeTest, OtherThreadsWaitOutsideTheScope) {
    // Another thread's write made while the scope is open lands after it, so the scope's
    // rollback cannot take it along.
    std::atomic<bool> started{false};
    std::thread other;
    EXPECT_THROW(storage().write_transaction([&] {
        stage("inside");
        other = std::thread([&] {
            started = true;
            stage("outside");
        });
        while (!started) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(episodes(), 1u);  // the other write has not happened inside
        throw NorvexError::invalid_input("undo");
    }),
                 NorvexError);
    other.join();
    std::vector<MemObject> left = list_by_tier(storage(), MemoryTier::Episodic, 10);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].content, MemContent{MemContent::Text{"outside"}});
}

TEST_F(WriteScopeTest, NothingIsWrittenOnceSQLiteRolledTheScopeBack) {
    // RAISE(ROLLBACK) ends the whole transaction, as a full disk or an I/O error may: a later
    // write in the scope must fail rather than commit on its own.
    exec(
        "CREATE TRIGGER drop_all BEFORE INSERT ON memories WHEN instr(NEW.content_json, "
        "'DROP') > 0 BEGIN SELECT RAISE(ROLLBACK, 'rolled back by test'); END");
    EXPECT_THROW(storage().write_transaction([&] {
        stage("first");
        EXPECT_THROW(stage("DROP"), NorvexError);  // a caller treating it as best effort
        stage("after");
    }),
                 NorvexError);
    EXPECT_EQ(episodes(), 0u);
    stage("later");  // the storage is usable afterwards
    EXPECT_EQ(episodes(), 1u);
}

}  // namespace
}  // namespace norvex_test
