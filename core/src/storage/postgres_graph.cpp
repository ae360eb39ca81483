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

bool GraphCatchUp::writing() const {
    if (backlog_ >= kGraphBacklogLimit) return false;
    const Clock::time_point now = Clock::now();
    if (now < last_write_ + kGraphQuietFor) return true;
    if (!writer_) return false;
    if (writer_->open_transactions > 0) return true;
    return now < Clock::time_point(Clock::duration(writer_->last_active.load())) + kGraphQuietFor;
}

void GraphCatchUp::run() {
    std::unique_ptr<Connection> conn;
    bool failing = false;
    for (;;) {
        {
            std::unique_lock lock(mu_);
            if (failing) cv_.wait_for(lock, kRetryAfter, [this] { return stopping_; });
            for (;;) {
                if (stopping_) return;
                if (!woken_) {
                    cv_.wait(lock);
                } else if (writing()) {
                    cv_.wait_for(lock, kGraphQuietFor);
                } else {
                    break;
                }
            }
            woken_ = false;
        }
        try {
            if (!conn) conn = std::make_unique<Connection>(url_, schema_, session_, timeout_);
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
