// The consolidation cycle: decay, promotion of recurring episodes, sweep, counts.
#pragma once

#include <cstdint>
#include <optional>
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

// The window of newest episodes as a call running several cycles keeps it between them (a
// batch of ingests in one transaction): read by its first cycle, then brought up to date with
// what the call itself stored and deleted, instead of read again each time. Reading it back
// from a server each time cost more than the rest of a hundred messages. Exact while the
// call is the store's only writer (a file's write transaction); on a server, episodes other
// writers commit meanwhile join at the next call's first cycle, as if written just after it.
class KeptEpisodes {
  public:
    // An episode the call stored since the last cycle.
    void stored(const MemObject& episode);
    // The window for the next cycle: read when none is kept (or when deletions left a full
    // window short, which only a read refills exactly), else the kept one with the call's new
    // episodes in their place and `deleted` (every memory the call deleted so far) left out.
    std::vector<MemDigest>& current(StorageBackend& storage, const std::vector<Uuid>& deleted);
    // After a cycle that failed part way: the next one reads the window again.
    void forget();

  private:
    std::optional<std::vector<MemDigest>> window_;  // newest first
    bool full_ = false;                              // read with as many rows as the limit
    std::vector<MemDigest> stored_;                  // in the order stored
    size_t deleted_seen_ = 0;                        // of `deleted`, already left out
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
    // When set, the episode window is kept there between this call's cycles (see KeptEpisodes;
    // it needs `deleted` set as well).
    KeptEpisodes* kept = nullptr;

    // The retention policy recorded in the file applies: memories whose expiry passed are
    // deleted first, then episodes beyond the maximum age (unless pinned); then decay (a
    // pinned episode never below its score at pinning), promotion of contents seen at least
    // three times among the newest episodes, the sweep of faded unpinned episodes at the
    // policy's threshold (none when the policy keeps them), and the counts.
    ConsolidationReport run_consolidation_cycle() const;
    // Stores a semantic copy of the first (newest) episode linked PartOf to every episode.
    // Throws InvalidInput "No episode IDs provided" or NotFound "Memory {id}".
    MemObject promote_to_semantic(const std::vector<Uuid>& episode_ids) const;
    // What the cycle promotes: as promote_to_semantic, in one write transaction, from the
    // episodes still stored when it runs. A group deleted under the cycle (by a forget, a
    // delete, another cycle's sweep) is skipped: nothing, without error. The source person is
    // held (StorageBackend::hold_person): a copy of a forgotten person's words is never stored.
    std::optional<MemObject> promote_stored(const std::vector<Uuid>& episode_ids) const;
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
