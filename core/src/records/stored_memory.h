// StoredMemory: a memory with what its row and the links say about it beyond the record: when
// it was stored and which newer fact supersedes it. What listing memories for a host returns.
#pragma once

#include <optional>

#include "records/memory.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

struct StoredMemory {
    MemObject memory;
    Instant created_at;                 // the memory's time: when it was said
    std::optional<Uuid> superseded_by;  // the newer fact that supersedes it, if any
    // When that newer fact was said: the end of this one's validity (filled by the engine's
    // listings, subsystems/history.h; empty while current).
    std::optional<Instant> superseded_at;
};

}  // namespace norvex_core
