// The multi-signal retrieval engine. What a query asks about (its temporal intent and query
// terms) is read by the query lexicons of rules/query_terms.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/memory_index.h"
#include "storage/backend.h"
#include "records/memory.h"
#include "rules/query_terms.h"

namespace norvex_core {

// One ranked hit of a retrieval.
struct RetrievalResult {
    MemObject memory;
    float score = 0;
    float relevance = 0;
    float temporal = 0;
    float salience = 0;
    float person_match = 0;
    float channel_match = 0;
};

struct RetrievalQuery {
    std::string text;
    std::optional<std::vector<float>> embedding;
    std::optional<std::string> channel;
    std::optional<Uuid> person_id;
    uint64_t limit = 0;
    Instant now;

    RetrievalQuery with_channel(std::string_view channel_name) && {
        channel = std::string(channel_name);
        return std::move(*this);
    }
};

// A short-lived view over the engine's storage and index, with the five signal weights.
struct RetrievalEngine {
    const StorageBackend& storage;
    MemoryIndex& index;
    float relevance_weight = 0.35f;
    float temporal_weight = 0.2f;
    float salience_weight = 0.25f;
    float person_weight = 0.1f;
    float channel_weight = 0.1f;

    // Up to query.limit results, highest score first (stable: equal scores keep candidate
    // order). Reads only; throws NorvexError when a storage read fails.
    std::vector<RetrievalResult> retrieve(const RetrievalQuery& query) const;
};

}  // namespace norvex_core
