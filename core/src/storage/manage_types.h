// Records of the storage operations that manage memories on a host's behalf: the filter of
// a memory listing and the stored facts about a memory beyond its record.
#pragma once

#include <optional>
#include <string>

#include "support/clock.h"
#include "support/uuid.h"
#include "records/memory.h"

namespace norvex_core {

// Conditions a listed memory meets; an absent condition matches every memory.
struct MemoryFilter {
    std::optional<MemoryTier> tier;
    std::optional<std::string> channel;  // the source channel, exactly
    std::optional<Uuid> person_id;       // the source identity
};

// A memory with what its row and the links table say about it.
struct StoredMemory {
    MemObject memory;
    Instant created_at;                  // the row's insertion time
    std::optional<Uuid> superseded_by;   // the newer fact that supersedes it, if any
};

}  // namespace norvex_core
