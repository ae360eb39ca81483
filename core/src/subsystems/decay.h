// EpisodicDecay: salience decay of episodic memories. A short-lived view over the storage.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/backend.h"
#include "support/clock.h"

namespace norvex_core {

// The newest episodic memories that one decay pass (and one grouping pass) looks at.
inline constexpr uint64_t kEpisodeWindow = 10000;

struct EpisodicDecay {
    StorageBackend& storage;

    // Recomputes the decay factor of the newest episodic memories from the whole hours
    // since their last access, their durability and base score; writes only those whose
    // factor moved by more than 0.001 (and permanent ones lifted to the 0.8 floor).
    // Returns the number written.
    uint64_t decay_tick_at(Instant now) const;
    // The same pass over memories the caller has just listed (the newest episodic window,
    // newest first): updates their salience in place and writes back, in list order and with
    // nothing but the salience (and updated_at), those that moved. Lets the consolidation
    // cycle decay and group from one listing.
    // A pinned memory's effective score stays at least its floor in `pins`.
    uint64_t decay_listed(std::vector<MemDigest>& window, Instant now,
                          const PinnedFloors& pins = PinnedFloors{}) const;
};

}  // namespace norvex_core
