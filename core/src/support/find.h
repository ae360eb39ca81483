// Substring search for the text rules' short literal markers. It scans with memchr for the
// marker's rarest byte (by a fixed estimate of byte frequency in English and Chinese chat
// text) instead of its first byte: the first byte of a Chinese marker is one of a handful of
// UTF-8 lead bytes that occur every few bytes, and a space or a 't' is little better.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace norvex_core::text {

namespace detail {

// Rough frequency class of each byte value; higher is more frequent.
inline constexpr std::array<uint8_t, 256> kByteFrequency = [] {
    std::array<uint8_t, 256> f{};
    for (int b = 0; b < 256; ++b) f[b] = 10;
    for (int b = 'A'; b <= 'Z'; ++b) f[b] = 60;
    for (int b = '0'; b <= '9'; ++b) f[b] = 70;
    for (int b = 0x80; b <= 0xBF; ++b) f[b] = 95;   // UTF-8 continuation bytes
    for (int b = 0xE4; b <= 0xE9; ++b) f[b] = 250;  // lead bytes of common CJK characters
    f[0xE3] = 150;                                  // CJK punctuation, kana
    f[0xEF] = 150;                                  // full-width forms
    f[' '] = 255;
    f['.'] = f[','] = 100;
    f['\''] = 80;
    const char* by_rank = "etaoinshrdlcumwfgypbvkjxqz";  // English letters, most frequent first
    for (int r = 0; by_rank[r] != '\0'; ++r)
        f[static_cast<unsigned char>(by_rank[r])] = static_cast<uint8_t>(240 - r * 7);
    return f;
}();

}  // namespace detail

// Position of the first occurrence of needle in hay at or after from, or npos; the same
// result as hay.find(needle, from).
inline size_t find_literal(std::string_view hay, std::string_view needle, size_t from = 0) {
    const size_t n = needle.size();
    if (from > hay.size()) return std::string_view::npos;
    if (n == 0) return from;
    if (n > hay.size() - from) return std::string_view::npos;
    size_t k = 0;
    for (size_t j = 1; j < n; ++j)
        if (detail::kByteFrequency[static_cast<unsigned char>(needle[j])] <
            detail::kByteFrequency[static_cast<unsigned char>(needle[k])])
            k = j;
    const char* base = hay.data();
    const char* p = base + from + k;
    const char* last = base + (hay.size() - n) + k;  // last place the anchor byte can be
    while (p <= last) {
        p = static_cast<const char*>(std::memchr(p, needle[k], static_cast<size_t>(last - p) + 1));
        if (p == nullptr) return std::string_view::npos;
        const char* s = p - k;
        size_t j = 0;
        while (j < n && s[j] == needle[j]) ++j;
        if (j == n) return static_cast<size_t>(s - base);
        ++p;
    }
    return std::string_view::npos;
}

inline bool contains_literal(std::string_view hay, std::string_view needle) {
    return find_literal(hay, needle) != std::string_view::npos;
}

}  // namespace norvex_core::text
