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

}  // namespace norvex_core
