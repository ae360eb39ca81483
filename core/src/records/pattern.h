// Pattern: the record of the patterns table, a trigger and the actions that follow it. Its
// actions column is an array of strings (json::strings_to_json in records/person.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

struct Pattern {
    Uuid id;
    std::string trigger;
    std::vector<std::string> actions;
    uint32_t frequency = 1;
    Instant last_seen;
    friend bool operator==(const Pattern&, const Pattern&) = default;
};

}  // namespace norvex_core
