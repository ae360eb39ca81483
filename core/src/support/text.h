// Unicode text helpers over UTF-8: full lower-case mapping, character properties
// (White_Space, Alphabetic, numeric, Uppercase), trimming and splitting. ASCII takes a fast
// path; everything else goes through ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core::text {

// Decodes the character starting at byte i and advances i past it. An invalid or truncated
// sequence yields U+FFFD and advances by one byte.
char32_t decode_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);
// Number of Unicode scalar values.
size_t char_count(std::string_view s);
// Largest character boundary at or before byte pos (pos itself when it is a boundary).
size_t floor_char_boundary(std::string_view s, size_t pos);

bool is_white_space(char32_t c);  // Unicode White_Space
bool is_alphabetic(char32_t c);   // Unicode Alphabetic
bool is_numeric(char32_t c);      // general category Nd, Nl or No
bool is_alphanumeric(char32_t c); // alphabetic or numeric
bool is_uppercase(char32_t c);    // Unicode Uppercase

// Full Unicode lower-case mapping of the whole text (context-sensitive final sigma included).
std::string to_lower(std::string_view s);
// Full upper-case mapping of one character (may be several characters, e.g. "SS" for ß).
std::string to_upper(char32_t c);

// Without White_Space characters at both ends / at the start / at the end.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Pieces between runs of White_Space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);

// True when s begins with an upper-case character.
bool starts_with_uppercase(std::string_view s);

}  // namespace norvex_core::text
