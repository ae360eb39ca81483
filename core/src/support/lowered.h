// A lower-cased copy of a text with the byte-position map between copy and original, so that
// a pattern found in the copy can cut the original on a character boundary even where
// lower-casing changes a character's byte length (U+0130, U+212A and a few others).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core::text {

struct LoweredText {
    // Equal to to_lower(original).
    std::string lower;
    // True when the original holds ASCII only (no Chinese marker can occur in it).
    bool ascii = true;

    explicit LoweredText(std::string_view original);

    // Byte position in the original that corresponds to byte position pos of `lower`. A
    // position inside the lower-cased form of one character maps to that character's start,
    // so the result is always a character boundary of the original (for valid UTF-8).
    size_t to_original(size_t pos) const;
    // Byte position in `lower` that corresponds to byte position pos of the original.
    size_t to_lowered(size_t pos) const;

  private:
    // Characters whose lower-cased form has a different byte length, in text order. Empty
    // (no allocation) for the usual text, where positions are the same in both copies.
    struct Span {
        uint32_t src, src_len, low, low_len;
    };
    std::vector<Span> spans_;
    size_t original_size_ = 0;
};

}  // namespace norvex_core::text
