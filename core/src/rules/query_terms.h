// Query analysis: what a query asks about in time and the terms to look up in stored
// knowledge, read from fixed English and Chinese lexicons. Pure functions of the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core {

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
