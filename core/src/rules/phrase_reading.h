// What the fact and preference phrases share: the clause cuts and cleaning that turn the text
// after a marker into a value, and how sure and how long each kind of value may be. Pure
// functions of the text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace norvex_core {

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

namespace rules {

// How sure each kind of statement is: an explicit self-description most, a direct statement
// next, a looser reading (a habit, a tool, a role, a whole clause) less, a like least.
inline constexpr float kExplicitConfidence = 0.9f;  // names, favourites, time zones
inline constexpr float kDirectConfidence = 0.85f;   // places, work, languages, "prefer X over Y"
inline constexpr float kLooseConfidence = 0.8f;     // "i prefer X", tools, identity, experience
inline constexpr float kLikeConfidence = 0.75f;     // "i like X"

// Longest values kept, in bytes (names in Chinese: characters): longer text is more likely a
// sentence the rule misread than a value.
inline constexpr size_t kMaxPreferenceBytes = 99;  // preferences and likes
inline constexpr size_t kMaxToolBytes = 49;        // tools and languages
inline constexpr size_t kMaxPlaceBytes = 79;       // places, employers, what the user is
inline constexpr size_t kMaxNameBytes = 39;
inline constexpr size_t kMaxNameWords = 3;
inline constexpr size_t kMaxZhNameChars = 10;

// Trim; drop trailing ".,!?;" (any number); trim again.
std::string_view clean(std::string_view s);
// Trim; drop trailing Chinese and ASCII punctuation and the particles 了的呢啊吧; trim again.
std::string_view zh_clean(std::string_view s);
// extract_zh_prefix and extract_zh_pattern, as views into text.
std::optional<std::string_view> zh_prefix_view(std::string_view text, std::string_view marker);
std::optional<std::string_view> zh_pattern_view(std::string_view text, std::string_view start,
                                                std::string_view end);

// Whether v is lo to hi bytes long.
inline bool within(std::string_view v, size_t lo, size_t hi) {
    return v.size() >= lo && v.size() <= hi;
}

// A row of an English table: the prefix the message starts with, and the key or predicate it
// gives.
struct PrefixRow {
    std::string_view prefix;
    std::string_view name;  // key or predicate
};

// Returns the first prefix of the list that lower starts with, or an empty view.
template <size_t N>
std::string_view match_prefix(std::string_view lower,
                              const std::array<std::string_view, N>& prefixes) {
    for (std::string_view p : prefixes)
        if (lower.starts_with(p)) return p;
    return {};
}

// The clause after a matched prefix, cleaned.
std::string_view value_after(std::string_view lower, std::string_view prefix);

}  // namespace rules

}  // namespace norvex_core
