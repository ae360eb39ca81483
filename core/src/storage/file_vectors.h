// FileVectorSearch: the SQLite file's nearest-neighbour search, an HNSW index held in the
// process (storage/memory_index.h), filled from the stored embeddings at open, kept in step with
// this engine's writes and, through the data version, with other connections', and its graph
// saved with the file so that the next open need not build it again.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "storage/backend.h"
#include "storage/memory_index.h"

namespace norvex_core {

class SqliteStorage;

// What the index has seen of the file: where the next catch-up starts from.
struct VectorCatchUp {
    int64_t data_version = 0;     // PRAGMA data_version at the last catch-up
    int64_t max_rowid = 0;        // the highest memory rowid then
    uint64_t row_count = 0;       // the number of memory rows then
    uint64_t saved_generation = 0;  // the graph generation the file holds
};

class FileVectorSearch final : public VectorSearch {
  public:
    // The newest memories of each searchable tier loaded at open.
    static constexpr uint64_t kLoadLimit = 100000;

    // Fills the index from the embeddings of the newest kLoadLimit memories of each searchable
    // tier and takes over the graph saved with the file (one that does not fit is left for the
    // next build to replace, with a warning). Throws NorvexError when the file fails.
    explicit FileVectorSearch(SqliteStorage& storage);

    // The index searched ignores the filters: callers check the results against them.
    std::vector<std::pair<Uuid, float>> nearest(const std::vector<float>& query, size_t k,
                                                const SearchFilters& filters) override;
    void added(const Uuid& id, std::vector<float> embedding) override;
    void removed(const Uuid& id) override;
    // Adds the embeddings of rows other connections stored since the last catch-up (in the
    // searchable tiers) and, when the row count tells that rows were deleted, drops every id
    // the file no longer holds. One pragma when nothing changed.
    void catch_up() override;
    // Saves the graph when a search has built a new one since the last save (or the open).
    void save_built() override;

    // The index itself, for tests and benchmarks.
    MemoryIndex& index() { return index_; }

  private:
    SqliteStorage& storage_;
    MemoryIndex index_;  // locks itself
    std::mutex mutex_;   // guards seen_
    VectorCatchUp seen_;
};

}  // namespace norvex_core
