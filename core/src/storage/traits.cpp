/*
 * Default StorageBackend methods composed only from other backend calls: filtering and trimming
 * listed memories, looking up or storing a person, and counting a person's interactions. Each
 * reads through the backend, then adjusts the result in memory or writes it back.
 */
#include "storage/traits.h"

#include <limits>
#include <algorithm>

namespace norvex_core {

std::vector<MemObject> StorageBackend::list_by_tier_filtered(MemoryTier tier, uint64_t limit,
                                                             const ContentFilter& keep,
                                                             const ContentTextFilter&) const {
    std::vector<MemObject> out;
    // The limit applies before filtering, so fewer than `limit` memories can come back even when
    // more would pass.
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
    // Keeps the first `limit` entries in the order the backend lists them.
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

Person StorageBackend::find_or_store_person(const Person& candidate) const {
    // Only the first identity is looked up; if none is found, the candidate is stored as given.
    if (!candidate.identities.empty()) {
        const ChannelIdentity& identity = candidate.identities.front();
        if (std::optional<Person> found =
                find_person_by_channel_identity(identity.channel, identity.channel_user_id))
            return std::move(*found);
    }
    store_person(candidate);
    return candidate;
}

void StorageBackend::record_interaction(const Uuid& person_id, Instant at) const {
    std::optional<Person> p = get_person(person_id);
    if (!p) return;
    // Saturates at the uint32 maximum instead of wrapping to zero.
    if (p->interaction_count < std::numeric_limits<uint32_t>::max()) p->interaction_count += 1;
    p->last_seen = at;
    update_person(*p);
}

std::vector<MemObject> StorageBackend::list_oldest_by_tier(MemoryTier tier,
                                                           uint64_t limit) const {
    // The whole tier is read because the wanted entries are the last in list order; reversing then
    // trimming returns them last-first.
    std::vector<MemObject> all = list_by_tier(tier, UINT64_MAX);
    std::reverse(all.begin(), all.end());
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

}  // namespace norvex_core
