// Search: keyword ranking (BM25 from the keyword index) fused with cosine similarity from
// the vector index, under hard filters. Unlike retrieval it never fills its list with
// memories that merely exist: what is returned matched the words or lies near the
// embedding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/backend.h"
#include "records/memory.h"

namespace norvex_core {

struct SearchQuery {
    std::string text;
    std::optional<std::vector<float>> embedding;
    SearchFilters filters;
    uint64_t limit = 0;
    // A superseded fact is no longer current: left out unless asked for, and then marked and
    // ranked just below the fact that superseded it when both are found.
    bool include_superseded = false;
    // Supersession as it stood then: a fact replaced by a fact said after it is current. (The
    // caller also filters out what was said after it.)
    std::optional<Instant> as_of;
};

struct SearchResult {
    MemObject memory;
    float score = 0;    // the fused score below; the ranking key
    float keyword = 0;  // BM25 over the best BM25 among the candidates, in [0, 1]; 0 if no match
    float cosine = 0;   // cosine similarity to the query embedding; 0 without one
    // The display name of the person the memory belongs to (its source), when it has one:
    // what a summary writes in place of the speaker's own "User" or "I".
    std::optional<std::string> owner_name;
    // The newer fact that supersedes this one (only with include_superseded).
    std::optional<Uuid> superseded_by;
};

// Fusion, chosen by measurement on long two-person conversations with MiniLM embeddings
// (bench/bench_search_eval.py, figures in bench/README.md): each candidate scores
// kKeywordWeight x its BM25 over the best candidate's, plus kCosineWeight x its cosine
// min-max scaled over the candidates, plus kNamedPersonBonus when the query names (by a
// display name given to add_person) the person who said it. recall_any@5 there: BM25 alone
// 0.53; reciprocal-rank fusion (k = 60) 0.37, below BM25, since the cosine list is mostly
// turns that merely share a topic; weighted sums 0.57 without the bonus (0.7 / 0.3) and
// 0.63 to 0.64 with it (0.7 / 0.3 / 0.2, 0.5 / 0.5 / 0.2, and these, the best: 0.644).
constexpr float kKeywordWeight = 0.6f;
constexpr float kCosineWeight = 0.4f;
constexpr float kNamedPersonBonus = 0.15f;

struct SearchEngine {
    StorageBackend& storage;  // a keyword index that fails to read is rebuilt
    VectorSearch& index;

    // At most `limit` results, best first. Keyword candidates are the best BM25 matches
    // that pass the filters; with an embedding, the nearest memories that pass them join.
    // A superseded fact is left out unless the query includes them; then it never ranks
    // above a fact that superseded it. Throws NorvexError on storage
    // failures. The caller brings both indexes up to date first (Norvex::search does).
    std::vector<SearchResult> search(const SearchQuery& query) const;
};

}  // namespace norvex_core
