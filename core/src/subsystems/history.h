// What was true when: the validity of facts and preferences (from when each was said until a
// newer fact of its person, subject and predicate replaced it), their history, and listings as
// of an instant. Derived from the memories' times and the supersession links; nothing more is
// stored.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/stored_memory.h"
#include "storage/backend.h"

namespace norvex_core {

// When a memory was said: its event time, else when it was stored (the time every listing
// orders and filters it by).
Instant said_at(const MemObject& m);

// Fills superseded_at for every memory with a superseded_by: the time its first successor was
// said, which ends its validity (superseded_by then names that successor, whichever link the
// store read first). A successor that no longer reads leaves it empty.
void fill_validity(const StorageBackend& storage, std::vector<StoredMemory>& memories);

// Leaves the memories as they stood at `as_of`: those said after it are dropped, a fact whose
// successor was said at or before it is dropped (it was no longer current), and a successor
// said after it is forgotten (superseded_by and superseded_at cleared). Needs fill_validity.
void keep_as_of(std::vector<StoredMemory>& memories, Instant as_of);

// The pairs (newer, older) of superseders_of(ids) whose newer fact was said by `as_of` (all
// of them without it): which of the ids had been replaced then.
std::vector<std::pair<Uuid, Uuid>> supersessions_by(const StorageBackend& storage,
                                                    const std::vector<Uuid>& ids,
                                                    std::optional<Instant> as_of);

struct HistoryQuery {
    std::optional<Uuid> person_id;      // whose knowledge (the source person)
    std::optional<std::string> subject;  // a fact's subject, ignoring case
    std::optional<std::string> predicate;  // a fact's predicate or a preference's key, ignoring case
    std::optional<Instant> since;  // valid at some instant at or after it
    std::optional<Instant> until;  // valid at some instant at or before it
};

// The facts and preferences the query selects with their validity, oldest first (by when they
// were said; equal times in storage order): how each subject and predicate changed.
std::vector<StoredMemory> knowledge_history(const StorageBackend& storage, const HistoryQuery& q);

}  // namespace norvex_core
