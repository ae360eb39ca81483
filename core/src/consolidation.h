// The consolidation cycle: decay, promotion of recurring episodes, sweep, counts.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/memory_index.h"
#include "storage/traits.h"
#include "types.h"

namespace norvex_core {

struct ConsolidationReport {
    uint64_t episodes_scanned = 0;
    uint64_t promoted = 0;
    uint64_t decayed = 0;
    uint64_t swept = 0;
    uint64_t patterns = 0;
};

// ConsolidationEngine: one housekeeping cycle over episodic memory. A short-lived view.
struct ConsolidationEngine {
    StorageBackend& storage;
    MemoryIndex& index;  // swept episodes leave it with their rows

    // Decay, promotion of contents seen at least three times among the newest episodes,
    // sweep of faded episodes, and the counts.
    ConsolidationReport run_consolidation_cycle() const;
    // Stores a semantic copy of the first (newest) episode linked PartOf to every episode.
    // Throws InvalidInput "No episode IDs provided" or NotFound "Memory {id}".
    MemObject promote_to_semantic(const std::vector<Uuid>& episode_ids) const;
    // Deletes the episodic memories whose effective score is below threshold.
    uint64_t sweep_decayed(float threshold) const;
};

// The ids of the window's memories grouped by grouping key (lower-cased text, fact or
// preference), each group in window order, keeping the groups of at least three members, in
// the order in which the cycle promotes them.
std::vector<std::vector<Uuid>> recurring_groups(const std::vector<MemDigest>& window);

}  // namespace norvex_core
