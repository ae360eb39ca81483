// Moving pending memories into the HNSW graph, on a thread beside the writers.
#include "storage/postgres_graph.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "storage/postgres_connection.h"
#include "support/log.h"

namespace norvex_core::pg {

namespace {

// After a failed batch (the server away, the store dropped), the next try waits this long.
constexpr auto kRetryAfter = std::chrono::seconds(2);

// Setting `embedding_dims` puts the row into the index's predicate: the update inserts it into
// the graph. Rows another session holds (a batch of another engine, a writer rescoring them)
// are left to a later batch rather than waited for.
constexpr std::string_view kMovePending =
    "WITH batch AS (SELECT id FROM memories WHERE pending_dims IS NOT NULL "
    "ORDER BY pending_dims, seq LIMIT $1 FOR UPDATE SKIP LOCKED) "
    "UPDATE memories m SET embedding_dims = m.pending_dims, pending_dims = NULL "
    "FROM batch WHERE m.id = batch.id";

}  // namespace

uint64_t move_pending_rows(Connection& connection, int64_t rows) {
    return connection.exec(kMovePending, Params().int64(rows)).affected();
}

uint64_t count_pending_rows(Connection& connection, uint64_t at_most) {
    return static_cast<uint64_t>(
        connection
            .exec("SELECT count(*) FROM (SELECT 1 FROM memories WHERE pending_dims IS NOT NULL "
                  "LIMIT $1) s",
                  Params().int64(static_cast<int64_t>(at_most)))
            .int64(0, 0));
}

GraphCatchUp::GraphCatchUp(std::string url, std::string schema, std::string session,
                           double timeout, std::shared_ptr<const WriterActivity> writer)
    : url_(std::move(url)), schema_(std::move(schema)), session_(std::move(session)),
      timeout_(timeout), writer_(std::move(writer)) {}

GraphCatchUp::~GraphCatchUp() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void GraphCatchUp::wake(uint64_t rows) {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
        backlog_ += rows;
        last_write_ = Clock::now();
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_all();
}

bool GraphCatchUp::writing() {
    if (backlog_ >= kGraphBacklogLimit) draining_ = true;
    if (draining_ && backlog_ <= kGraphBacklogResume) draining_ = false;
    if (draining_) return false;
    const Clock::time_point now = Clock::now();
    if (now < last_write_ + kGraphQuietFor) return true;
    if (!writer_) return false;
    if (writer_->open_transactions > 0) return true;
    return now < Clock::time_point(Clock::duration(writer_->last_active.load())) + kGraphQuietFor;
}

void GraphCatchUp::run() {
    std::unique_ptr<Connection> conn;
    bool failing = false;
    Clock::time_point counted_at = Clock::now();
    for (;;) {
        bool count = false;  // yielding for a while: count the store's backlog first
        {
            std::unique_lock lock(mu_);
            if (failing) cv_.wait_for(lock, kRetryAfter, [this] { return stopping_; });
            for (;;) {
                if (stopping_) return;
                if (!woken_) {
                    cv_.wait(lock);
                } else if (writing()) {
                    if (Clock::now() >= counted_at + kGraphCountEvery) {
                        count = true;
                        break;
                    }
                    cv_.wait_for(lock, kGraphQuietFor);
                } else {
                    break;
                }
            }
            if (!count) woken_ = false;
        }
        try {
            if (!conn) conn = std::make_unique<Connection>(url_, schema_, session_, timeout_);
            if (count) {
                counted_at = Clock::now();
                const uint64_t waiting = count_pending_rows(*conn);
                std::lock_guard lock(mu_);
                backlog_ = std::max(backlog_, waiting);
                continue;
            }
            for (;;) {
                const uint64_t moved = move_pending_rows(*conn);
                std::lock_guard lock(mu_);
                if (stopping_) return;
                if (moved == 0) {
                    backlog_ = 0;
                    break;
                }
                backlog_ -= std::min(backlog_, moved);
                // Writes resumed: the rest waits for the next pause.
                if (writing()) {
                    woken_ = true;
                    break;
                }
            }
            failing = false;
        } catch (const std::exception& e) {
            // Said once per run of failures; the rows stay pending and found meanwhile.
            if (!failing)
                log::warn("moving stored embeddings into the vector index failed; retrying",
                          {{"error", e.what()}});
            failing = true;
            std::lock_guard lock(mu_);
            woken_ = true;
        }
    }
}

}  // namespace norvex_core::pg
