// The consolidation cycle: decay, promotion of recurring episodes, sweep, counts.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/backend.h"
#include "records/memory.h"

namespace norvex_core {

struct ConsolidationReport {
    uint64_t episodes_scanned = 0;
    uint64_t promoted = 0;
    uint64_t decayed = 0;
    uint64_t swept = 0;
    uint64_t patterns = 0;
    uint64_t expired = 0;   // memories of any tier deleted because their expiry passed
    uint64_t aged_out = 0;  // episodes deleted for being older than the policy's maximum age
};

// ConsolidationEngine: one housekeeping cycle over episodic memory. A short-lived view.
struct ConsolidationEngine {
    StorageBackend& storage;
    VectorSearch& index;  // deleted memories leave it with their rows
    // When set, the ids of the memories the cycle deletes are collected here instead of
    // leaving the index at once: the caller drops them once its own transaction commits.
    std::vector<Uuid>* deleted = nullptr;
    // The report's count of episodes (a count over every episode): a cycle whose report
    // nobody reads, as at ingest, leaves it at 0.
    bool count_episodes = true;

    // The retention policy recorded in the file applies: memories whose expiry passed are
    // deleted first, then episodes beyond the maximum age (unless pinned); then decay (a
    // pinned episode never below its score at pinning), promotion of contents seen at least
    // three times among the newest episodes, the sweep of faded unpinned episodes at the
    // policy's threshold (none when the policy keeps them), and the counts.
    ConsolidationReport run_consolidation_cycle() const;
    // Stores a semantic copy of the first (newest) episode linked PartOf to every episode.
    // Throws InvalidInput "No episode IDs provided" or NotFound "Memory {id}".
    MemObject promote_to_semantic(const std::vector<Uuid>& episode_ids) const;
    // Deletes the episodic memories whose effective score is below threshold, but pinned ones.
    uint64_t sweep_decayed(float threshold) const;

  private:
    // Drops the deleted memories from the index (or hands them to `deleted`); their number.
    uint64_t forget_indexed(const std::vector<Uuid>& ids) const;
};

// The ids of the window's memories grouped by grouping key (lower-cased text, fact or
// preference), each group in window order, keeping the groups of at least three members, in
// the order in which the cycle promotes them.
std::vector<std::vector<Uuid>> recurring_groups(const std::vector<MemDigest>& window);

}  // namespace norvex_core
