// Belief, Observation and Evidence: the records of the beliefs table, with the JSON text of
// a belief's observations. Plain values; the belief engine (belief.h) updates them.
#pragma once

#include <cstdint>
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

namespace json {
std::string observations_to_json(const std::vector<Observation>& obs);
std::vector<Observation> observations_from_json(std::string_view text);  // throws JsonError
}  // namespace json

}  // namespace norvex_core
