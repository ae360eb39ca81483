// Opening an engine: storage first, then the vector index filled from stored embeddings.
#include "lib.h"

namespace norvex_core {

namespace {
// The newest memories of each searchable tier that are loaded into the index at open.
constexpr uint64_t kIndexLoadLimit = 100000;
}  // namespace

Norvex::Norvex(std::string_view db_path) : working_memory_(100), storage_(db_path) {
    for (MemoryTier tier : {MemoryTier::Episodic, MemoryTier::Semantic, MemoryTier::Procedural}) {
        for (MemObject& m : storage_.list_by_tier(tier, kIndexLoadLimit)) {
            if (m.embedding) index_.insert(m.id, std::move(*m.embedding));
        }
    }
}

}  // namespace norvex_core
