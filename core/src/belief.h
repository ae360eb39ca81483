// Beliefs: the belief engine, a view that moves keyed propositions by reported evidence. The
// records it reads and writes (Belief, Observation, Evidence) are in records/belief.h.
#pragma once

#include <string_view>
#include <vector>

#include "records/belief.h"

namespace norvex_core {

class StorageBackend;

// BeliefEngine: Bayesian updates of beliefs from reported evidence. A short-lived view.
struct BeliefEngine {
    const StorageBackend& storage;

    // Applies one observation to the belief with `key`, creating it at 0.5 first when
    // missing, and returns the updated belief.
    Belief observe(std::string_view key, Evidence evidence) const;
    // Beliefs held true with probability >= threshold (highest first), then beliefs held
    // false with probability < 1 - threshold (highest first). For threshold <= 0.5 a belief
    // can appear in both parts.
    std::vector<Belief> get_confident_beliefs(float threshold) const;
};

}  // namespace norvex_core
