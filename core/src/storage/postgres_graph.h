// Memories a writer stored outside the HNSW graph, moved into it beside the writers.
//
// Inserting a vector into pgvector's graph costs a writer more than the rest of its row (over
// a millisecond at 100,000 vectors of 384 values), so a server store writes a new row's
// embedding with `pending_dims` set and `embedding_dims` empty: the row is outside the index's
// predicate. Searches compare the pending rows exactly beside the graph's answer, so a row is
// found by its vector as soon as it has committed; GraphCatchUp moves the pending rows into the
// graph (setting `embedding_dims`, which inserts them) in small batches on a connection and a
// thread of its own. Engines on many hosts may run it at once: each batch takes rows no other
// batch holds (SKIP LOCKED), oldest first among those of one length.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace norvex_core::pg {

class Connection;

// Rows one batch moves. Small: the batch holds its rows locked (a writer rescoring one waits
// for it), a close waits for the batch in hand, and writes that resume wait at most one batch.
inline constexpr int64_t kGraphBatchRows = 32;
// The catch-up yields to this engine's writes: it starts once they have paused this long...
inline constexpr std::chrono::milliseconds kGraphQuietFor{50};
// ...or once this many rows wait (this engine's, or any other's: killed writers leave theirs),
// so that a search never compares too many one by one: 5,000 384-value rows cost a search
// about 6 ms compared exactly (134,000 cost 153 ms), beside a graph search of about 5 ms. Past
// it the catch-up moves rows while writes go on, until half of it is left.
inline constexpr uint64_t kGraphBacklogLimit = 5000;
inline constexpr uint64_t kGraphBacklogResume = kGraphBacklogLimit / 2;
// While it yields to writes it counts the store's pending rows this often (writes of other
// engines add to them without waking this one).
inline constexpr std::chrono::milliseconds kGraphCountEvery{1000};

// Moves up to `rows` of the oldest pending rows that no other session holds into the graph, in
// one statement (one transaction outside any other). Returns how many it moved.
uint64_t move_pending_rows(Connection& connection, int64_t rows = kGraphBatchRows);
// Rows counted at most when the catch-up counts the store's backlog: a walk of the pending
// rows' index this long takes a few milliseconds, and a backlog this long is moved down to
// kGraphBacklogResume in one run; a longer one is counted again and moved further.
inline constexpr uint64_t kGraphCountAtMost = 4 * kGraphBacklogLimit;
// How many rows wait outside the graph, counted up to `at_most`.
uint64_t count_pending_rows(Connection& connection, uint64_t at_most = kGraphCountAtMost);

// What the engine's storage is writing, for the catch-up to stay out of its way: a batch of
// messages in one transaction wakes the catch-up only when it commits, and the catch-up should
// start neither in the middle of the next one nor during a consolidation cycle (writes one
// after the other, outside any transaction).
struct WriterActivity {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> open_transactions{0};
    std::atomic<Clock::rep> last_active{0};  // Clock ticks of the last write or commit

    // The engine writes now.
    void touch() { last_active = Clock::now().time_since_epoch().count(); }

    // Marks a write transaction for its lifetime.
    class Scope {
      public:
        explicit Scope(WriterActivity& a) : a_(a) { ++a_.open_transactions; }
        ~Scope() {
            a_.touch();
            --a_.open_transactions;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        WriterActivity& a_;
    };
};

class GraphCatchUp {
  public:
    // Connects (on its thread, when first woken) as the storage does; yields to the writes
    // `writer` reports.
    GraphCatchUp(std::string url, std::string schema, std::string session, double timeout,
                 std::shared_ptr<const WriterActivity> writer);
    // Stops after the batch in hand; rows still pending stay found by exact comparison and are
    // moved by the next catch-up of any engine on the store.
    ~GraphCatchUp();
    GraphCatchUp(const GraphCatchUp&) = delete;
    GraphCatchUp& operator=(const GraphCatchUp&) = delete;

    // `rows` pending rows were committed (by this engine, or by another as a search found):
    // they are moved once this engine's writes pause (or its backlog is long), until none is
    // left. The first call starts the thread.
    void wake(uint64_t rows = 1);

  private:
    using Clock = std::chrono::steady_clock;
    void run();
    // Whether the catch-up should wait for this engine's writes to pause (mu_ held): not while
    // the backlog drains (it starts and stops draining here).
    bool writing();

    const std::string url_, schema_, session_;
    const double timeout_;
    const std::shared_ptr<const WriterActivity> writer_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;              // guarded by mu_
    bool draining_ = false;           // past kGraphBacklogLimit, until kGraphBacklogResume
    bool stopping_ = false;           // guarded by mu_
    uint64_t backlog_ = 0;            // rows woken for and not yet moved; guarded by mu_
    Clock::time_point last_write_{};  // of the last wake(); guarded by mu_
    std::thread thread_;              // started by the first wake()
};

}  // namespace norvex_core::pg
