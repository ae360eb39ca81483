#include "storage/traits.h"

namespace norvex_core {

std::vector<MemObject> StorageBackend::list_by_tier_filtered(MemoryTier tier, uint64_t limit,
                                                             const ContentFilter& keep,
                                                             const ContentTextFilter&) const {
    std::vector<MemObject> out;
    for (MemObject& m : list_by_tier(tier, limit))
        if (keep(m.content)) out.push_back(std::move(m));
    return out;
}

std::vector<std::pair<MemContent, Salience>> StorageBackend::list_content_by_tier(
    MemoryTier tier, uint64_t limit, const ContentFilter& keep) const {
    std::vector<std::pair<MemContent, Salience>> out;
    for (MemObject& m : list_by_tier_filtered(tier, limit, keep))
        out.emplace_back(std::move(m.content), m.salience);
    return out;
}

std::vector<MemObject> StorageBackend::list_newest_by_source_identity(const Uuid& identity_id,
                                                                      uint64_t limit) const {
    std::vector<MemObject> all = list_memories_by_source_identity(identity_id);
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

}  // namespace norvex_core
