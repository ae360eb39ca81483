// What is kept and what forgotten beyond the decay every episode undergoes, as the host
// chooses: a policy recorded in the file (so every process on it agrees, read afresh by each
// consolidation cycle), pins and expiries of single memories.
#pragma once

#include <optional>

#include "storage/backend.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

struct RetentionPolicy {
    // False keeps every faded episode (decay still lowers their scores, which rank them).
    bool sweep = true;
    // The effective score below which the sweep deletes an episode; nothing means 0.05.
    std::optional<float> threshold;
    // Episodes said longer ago than this many days are deleted by the next cycle (pinned ones
    // are kept); nothing means no limit.
    std::optional<double> max_age_days;

    bool operator==(const RetentionPolicy&) const = default;
};

// The keys of the settings table that hold the policy.
inline constexpr std::string_view kRetentionSweepKey = "retention.sweep";
inline constexpr std::string_view kRetentionThresholdKey = "retention.threshold";
inline constexpr std::string_view kRetentionMaxAgeKey = "retention.max_age_days";

// The policy recorded in the file. An unset setting reads as its default; a recorded value
// that does not read (another build's, a damaged row) too, with a warning event.
RetentionPolicy read_retention(const StorageBackend& storage);
// Records the policy, every default as an unset setting, in one transaction. InvalidInput
// "threshold must be a finite number" or "max_age_days must be a positive finite number"
// before anything is written.
void write_retention(StorageBackend& storage, const RetentionPolicy& policy);

// Unpins the memory and gives it back the effective score its decay factor gives it (the
// floor it was held at goes). False when no memory has the id.
bool unpin_memory(StorageBackend& storage, const Uuid& id);

}  // namespace norvex_core
