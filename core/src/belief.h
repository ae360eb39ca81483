// Beliefs: keyed propositions whose probability follows reported evidence.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

struct Evidence {
    enum class Kind : uint8_t { Supports = 0, Contradicts = 1 };
    Kind kind = Kind::Supports;
    float strength = 0;
    friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Observation {
    Instant timestamp;
    Evidence evidence;
    float prior = 0;
    float posterior = 0;
    friend bool operator==(const Observation&, const Observation&) = default;
};

struct Belief {
    Uuid id;
    std::string key;
    float probability = 0.5f;
    std::vector<Observation> observations;  // oldest first
    Instant last_updated;
    friend bool operator==(const Belief&, const Belief&) = default;
};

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

namespace json {
std::string observations_to_json(const std::vector<Observation>& obs);
std::vector<Observation> observations_from_json(std::string_view text);  // throws JsonError
}  // namespace json

}  // namespace norvex_core
