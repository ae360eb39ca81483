// Fact and preference inference: fixed English and Chinese phrase rules that read what a
// message says about the user, plus a durability hint for the message's own memory. Pure
// functions of the text: no state, no storage, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/memory.h"

namespace norvex_core {

struct InferredFact {
    std::string subject;  // always "User"
    std::string predicate;
    std::string object;
    float confidence = 0;
    friend bool operator==(const InferredFact&, const InferredFact&) = default;
};

struct InferredPreference {
    std::string key;
    std::string value;
    float confidence = 0;
    friend bool operator==(const InferredPreference&, const InferredPreference&) = default;
};

struct InferredKnowledge {
    std::vector<InferredFact> facts;              // in the order found
    std::vector<InferredPreference> preferences;  // in the order found
    MemoryDurability durability = MemoryDurability::Normal;
};

// The whole extraction for one message. A text that matches nothing gives empty sequences
// and durability Normal.
InferredKnowledge extract(std::string_view text);

// Leading part of text up to (not including) the first newline, '!', ',', '.', ';', '?' or the
// first " and " (exact case); the whole text when none occurs. The result views text.
std::string_view first_clause(std::string_view text);

// Trims white space, then replaces the first character by its full upper-case mapping.
std::string capitalize_first(std::string_view text);

// Leading part of text up to the first ASCII newline, '!', ',', '.', '?', or full-width
// "！，；？", or "、。". ASCII ';' does not end a Chinese clause. The result views text.
std::string_view first_zh_clause(std::string_view text);

// What follows the first occurrence of marker, cut at the Chinese clause end and cleaned of
// trailing punctuation and particles; nothing when the marker is absent or the piece is empty.
std::optional<std::string> extract_zh_prefix(std::string_view text, std::string_view marker);

// What follows the first occurrence of start, cut at the first occurrence of end after it (or
// at the Chinese clause end when end is empty), cleaned like extract_zh_prefix. Nothing when
// start is absent, a non-empty end is absent after it, or the piece is empty.
std::optional<std::string> extract_zh_pattern(std::string_view text, std::string_view start,
                                              std::string_view end);

}  // namespace norvex_core
