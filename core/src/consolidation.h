// The consolidation cycle: decay, promotion of recurring episodes, sweep, counts.
#pragma once

#include <cstdint>

namespace norvex_core {

struct ConsolidationReport {
    uint64_t episodes_scanned = 0;
    uint64_t promoted = 0;
    uint64_t decayed = 0;
    uint64_t swept = 0;
    uint64_t patterns = 0;
};

}  // namespace norvex_core
