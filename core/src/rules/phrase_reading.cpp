// Every cut lies on an ASCII character or at the end of a found marker, so values are always
// whole characters.
#include "rules/phrase_reading.h"

#include "support/find.h"
#include "support/text.h"

namespace norvex_core {

namespace {

using sv = std::string_view;
using text::find_literal;
constexpr size_t npos = sv::npos;

// Endings zh_clean strips, matched as whole byte sequences with ends_with, so a removal never
// splits a character.
constexpr std::array<sv, 11> kZhTrailing = {"，", "。", "！", "？", "；", "、",
                                            "了", "的", "呢", "啊", "吧"};

}  // namespace

namespace rules {

// Only ASCII marks are dropped, so a trailing full-width mark stays: "paris!!. " gives "paris",
// while "paris。" comes back unchanged.
sv clean(sv s) {
    s = text::trim(s);
    while (!s.empty()) {
        char c = s.back();
        if (c != '.' && c != ',' && c != '!' && c != '?' && c != ';') break;
        s.remove_suffix(1);
    }
    return text::trim(s);
}

sv zh_clean(sv s) {
    s = text::trim(s);
    // Each pass drops one ASCII mark or one ending from the list, so stacked endings all go:
    // "北京了。" loses 。 then 了 and gives "北京". White space is trimmed only at the end, so in "北京了 。"
    // the space stops the loop and "北京了" is returned.
    for (;;) {
        if (s.empty()) break;
        char c = s.back();
        if (c == '.' || c == ',' || c == '!' || c == '?' || c == ';') {
            s.remove_suffix(1);
            continue;
        }
        bool removed = false;
        for (sv t : kZhTrailing) {
            if (s.ends_with(t)) {
                s.remove_suffix(t.size());
                removed = true;
                break;
            }
        }
        if (!removed) break;
    }
    return text::trim(s);
}

// Only the first occurrence of marker is read, and a later one is not tried when this clause
// cleans to nothing. "我住在北京。" with marker 我住在 gives "北京".
std::optional<sv> zh_prefix_view(sv text, sv marker) {
    size_t p = find_literal(text, marker);
    if (p == npos) return std::nullopt;
    sv v = zh_clean(first_zh_clause(text.substr(p + marker.size())));
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<sv> zh_pattern_view(sv text, sv start, sv end) {
    size_t p = find_literal(text, start);
    if (p == npos) return std::nullopt;
    sv rest = text.substr(p + start.size());
    // With an end marker, the piece runs to that marker and is not cut at a clause end, so it may
    // span punctuation. Only trailing marks are cleaned: 我今年25岁 with 我今年 and 岁 gives "25".
    if (!end.empty()) {
        size_t e = find_literal(rest, end);
        if (e == npos) return std::nullopt;
        rest = rest.substr(0, e);
    } else {
        rest = first_zh_clause(rest);
    }
    sv v = zh_clean(rest);
    if (v.empty()) return std::nullopt;
    return v;
}

// lower must start with prefix, since the prefix's length is skipped without a check; callers pass
// a prefix they have already matched. "i live in paris, france" after "i live in " gives "paris".
sv value_after(sv lower, sv prefix) {
    return clean(first_clause(lower.substr(prefix.size())));
}

}  // namespace rules

std::string_view first_clause(std::string_view s) {
    size_t end = s.find_first_of("\n!,.;?");
    // " and " is sought only before the first punctuation stop, so the earlier cut wins: "tea and
    // cake, please" gives "tea".
    size_t a = find_literal(s.substr(0, end == npos ? s.size() : end), " and ");
    if (a != npos) end = a;
    return end == npos ? s : s.substr(0, end);
}

std::string capitalize_first(std::string_view s) {
    s = text::trim(s);
    std::string out;
    if (s.empty()) return out;
    size_t i = 0;
    // decode_utf8 moves i past the first code point, so the rest is appended unchanged: "new york"
    // gives "New york".
    char32_t c = text::decode_utf8(s, i);
    out = text::to_upper(c);
    out.append(s.substr(i));
    return out;
}

std::string_view first_zh_clause(std::string_view s) {
    // The multi-byte stops are compared as whole sequences from their lead byte; lead bytes
    // never occur inside another character, so a byte scan cannot match mid-character.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\n':
            case '!':
            case ',':
            case '.':
            case '?':
                return s.substr(0, i);
            case 0xEF: {  // U+FF01 ！, U+FF0C ，, U+FF1B ；, U+FF1F ？
                // i + 2 < size makes sure both continuation bytes exist; a sequence cut short at
                // the end of the text does not end the clause.
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC) {
                    unsigned char d = static_cast<unsigned char>(s[i + 2]);
                    if (d == 0x81 || d == 0x8C || d == 0x9B || d == 0x9F) return s.substr(0, i);
                }
                break;
            }
            case 0xE3: {  // U+3001 、, U+3002 。
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
                    unsigned char d = static_cast<unsigned char>(s[i + 2]);
                    if (d == 0x81 || d == 0x82) return s.substr(0, i);
                }
                break;
            }
            default:
                break;
        }
    }
    return s;
}

std::optional<std::string> extract_zh_prefix(std::string_view text, std::string_view marker) {
    if (auto v = rules::zh_prefix_view(text, marker)) return std::string(*v);
    return std::nullopt;
}

std::optional<std::string> extract_zh_pattern(std::string_view text, std::string_view start,
                                              std::string_view end) {
    if (auto v = rules::zh_pattern_view(text, start, end)) return std::string(*v);
    return std::nullopt;
}

}  // namespace norvex_core
