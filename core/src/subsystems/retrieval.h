// Query analysis (temporal intent, query terms) and the multi-signal retrieval engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/backend.h"
#include "records/memory.h"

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
    VectorSearch& index;
    float relevance_weight = 0.35f;
    float temporal_weight = 0.2f;
    float salience_weight = 0.25f;
    float person_weight = 0.1f;
    float channel_weight = 0.1f;

    // Up to query.limit results, highest score first (stable: equal scores keep candidate
    // order). Reads only; throws NorvexError when a storage read fails.
    std::vector<RetrievalResult> retrieve(const RetrievalQuery& query) const;
};
// What a query asks about in time, read from fixed English and Chinese cues.
enum class TemporalIntent : uint8_t {
    None,      // no temporal cue
    Recent,    // the latest events
    Earliest,  // the first or earliest events
    Sequence,  // order, a timeline or frequency
};

// The first cue list (Recent, then Earliest, then Sequence; English before Chinese) with a cue
// contained in the text decides. English cues ignore case; matching ignores word boundaries.
TemporalIntent detect_temporal_intent(std::string_view text);

// Terms to look up in stored facts and preferences, in order: capitalised phrases (stop
// phrases left out), the topic after "关于" and after "about " (2 to 6 characters), then
// lower-cased keywords longer than 3 bytes that no earlier term equals ignoring case.
// Phrases and topics may repeat each other.
std::vector<std::string> extract_query_terms(std::string_view text);

}  // namespace norvex_core
