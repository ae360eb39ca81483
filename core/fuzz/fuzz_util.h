// What the fuzz targets share: the engine's own UTF-8 test (the public methods refuse other
// text before any parser sees it), and a check that a parser's output is UTF-8 too.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace norvex_fuzz {

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline bool utf8(std::string_view text) {
    return simdjson::validate_utf8(text.data(), text.size());
}

// Stops the run (libFuzzer keeps the input) when a parser hands back text that is not UTF-8:
// it would reach a stored column or a Python str.
inline void check_utf8(std::string_view text) {
    if (!utf8(text)) std::abort();
}

}  // namespace norvex_fuzz
