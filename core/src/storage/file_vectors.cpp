// FileVectorSearch: filling the index at open, catching up with other connections, saving the
// graph with the file.
#include "storage/file_vectors.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "records/error.h"
#include "storage/sqlite.h"
#include "support/log.h"

namespace norvex_core {

namespace {
// The tiers whose embeddings the index holds, at open and at every catch-up alike: the
// working tier is a scratch space no search returns.
constexpr std::array<MemoryTier, 3> kIndexedTiers = {MemoryTier::Episodic, MemoryTier::Semantic,
                                                     MemoryTier::Procedural};

bool is_indexed(std::optional<MemoryTier> tier) {
    return tier && std::find(kIndexedTiers.begin(), kIndexedTiers.end(), *tier) !=
                       kIndexedTiers.end();
}
}  // namespace

FileVectorSearch::FileVectorSearch(SqliteStorage& storage) : storage_(storage) {
    // What the file holds now, read before the fill: whatever another connection commits from
    // here on is picked up by the first catch-up.
    seen_.data_version = storage_.data_version();
    const SqliteStorage::MemoryRowsAfter state = storage_.memory_rows_after(INT64_MAX);
    seen_.max_rowid = state.max_rowid;
    seen_.row_count = state.row_count;
    for (MemoryTier tier : kIndexedTiers) {
        MemoryQuery newest;
        newest.tier = tier;
        newest.limit = kLoadLimit;
        for (MemObject& m : storage_.list(newest)) {
            if (m.embedding) index_.insert(m.id, std::move(*m.embedding));
        }
    }
    // The graph saved by an earlier engine saves building it again in the first search. One
    // that does not fit (another layout, damaged bytes) is left for the next build to replace.
    if (std::optional<std::string> saved = storage_.load_vector_graph()) {
        if (std::string why = index_.import_graph(*saved); !why.empty())
            log::warn("saved vector graph not used: it will be built again", {{"reason", why}});
    }
    seen_.saved_generation = index_.graph_generation();
}

std::vector<std::pair<Uuid, float>> FileVectorSearch::nearest(const std::vector<float>& query,
                                                              size_t k, const SearchFilters&) {
    return index_.search(query, k);
}

void FileVectorSearch::added(const Uuid& id, std::vector<float> embedding) {
    index_.insert(id, std::move(embedding));
}

void FileVectorSearch::removed(const Uuid& id) {
    index_.remove(id);
}

void FileVectorSearch::catch_up() {
    std::lock_guard<std::mutex> guard(mutex_);
    const int64_t version = storage_.data_version();
    if (version == seen_.data_version) return;

    // Rows stored since the last catch-up, by anyone, in the tiers an open indexes: this
    // engine's own are indexed already.
    SqliteStorage::MemoryRowsAfter after = storage_.memory_rows_after(seen_.max_rowid);
    for (SqliteStorage::RowEmbedding& row : after.embeddings)
        if (is_indexed(row.tier) && !index_.contains(row.id))
            index_.insert(row.id, std::move(row.embedding));

    // The count adds up unless rows were deleted (by anyone) since: then drop from the index
    // every id the file no longer holds.
    if (after.row_count != seen_.row_count + after.rows) {
        std::vector<Uuid> stored = storage_.list_memory_ids();
        const std::unordered_set<Uuid, UuidHash> present(stored.begin(), stored.end());
        for (const Uuid& id : index_.ids())
            if (!present.contains(id)) index_.remove(id);
    }
    seen_.data_version = version;
    seen_.max_rowid = std::max(seen_.max_rowid, after.max_rowid);
    seen_.row_count = after.row_count;
}

void FileVectorSearch::save_built() {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t generation = index_.graph_generation();
    if (generation == seen_.saved_generation || storage_.read_only_reason()) return;
    try {
        storage_.save_vector_graph(index_.export_graph());
    } catch (const NorvexError& e) {
        log::warn("could not save the vector graph: " + e.display());
    }
    seen_.saved_generation = generation;
}

std::unique_ptr<VectorSearch> SqliteStorage::open_vector_search() {
    return std::make_unique<FileVectorSearch>(*this);
}

}  // namespace norvex_core
