// Managing memories on the host's behalf: listing with filters, deleting, forgetting a
// person and exporting everything. Storage keeps each change in one transaction; the manager
// keeps the vector index in step with what was deleted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/backend.h"

namespace norvex_core {

// Deleting: a short-lived view over the storage and the vector index, which it keeps in step.
struct MemoryManager {
    StorageBackend& storage;
    VectorSearch& index;

    // Deletes the memory, its links and its vector; true when it existed.
    bool remove(const Uuid& id) const;
    // Deletes the person, its identities and every memory it is the source of (with their
    // links and vectors); returns the number of memories deleted.
    uint64_t forget_person(const Uuid& person_id) const;
};

// Memories meeting the filters (said at or before `until`, when given), newest first, at
// most `limit`. `tier` must be a tier name
// ("working", "episodic", "semantic", "procedural"): another text is InvalidInput.
std::vector<StoredMemory> list_memories(const StorageBackend& storage,
                                        std::optional<std::string_view> tier,
                                        std::optional<std::string_view> channel,
                                        std::optional<Uuid> person_id, uint64_t limit,
                                        std::optional<Instant> until = std::nullopt);
// Writes every record to the file at `path` (a plain file name, never a URI) as JSON Lines and
// returns the number of lines. The export never destroys what it was not asked to replace:
// InvalidInput, before anything is written, for a path that is empty or holds a NUL, a
// symbolic link (never followed), something other than a regular file, one of `protected_files`
// (the open database and its journals: by name, or the same file through another link), or an
// existing file unless `overwrite`. The lines go to a temporary file beside the target, which
// replaces the target only once complete and synced, so a crash leaves the old file whole.
// The new file is 0600. A file that cannot be written is a Storage error naming it.
uint64_t export_jsonl(const StorageBackend& storage, std::string_view path, bool overwrite,
                      const std::vector<std::string>& protected_files);

}  // namespace norvex_core
