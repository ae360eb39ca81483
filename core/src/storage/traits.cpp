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

}  // namespace norvex_core
