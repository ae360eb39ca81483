// Saturating arithmetic on unsigned 64-bit counts. Counts come from Python as any value up
// to 2^64 - 1; multiples and sums of them must mean "everything", never wrap to something
// small.
#pragma once

#include <cstdint>
#include <limits>

namespace norvex_core {

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

}  // namespace norvex_core
