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
    StorageBackend& storage;

    // Applies one observation to the belief with `key`, creating it at 0.5 first when
    // missing, and returns the updated belief. The read and the write are one step of the
    // storage (StorageBackend::change_belief), so concurrent observations are never lost.
    Belief observe(std::string_view key, Evidence evidence) const;
};

// Beliefs held true with probability >= threshold (highest first), then beliefs held false
// with probability < 1 - threshold (highest first), each once. Reads only.
std::vector<Belief> confident_beliefs(const StorageBackend& storage, float threshold);

}  // namespace norvex_core
