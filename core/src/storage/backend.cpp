#include "storage/backend.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "records/error.h"
#include "support/text.h"

namespace norvex_core {

void StorageBackend::write_transaction(const std::function<void()>& work) {
    work();
}

std::optional<std::string> StorageBackend::get_setting(std::string_view) const {
    return std::nullopt;
}

void StorageBackend::set_setting(std::string_view, std::optional<std::string_view>) {
    throw NorvexError::storage("this storage records no settings");
}

bool StorageBackend::set_pinned(const Uuid&, bool) {
    throw NorvexError::storage("this storage records no pins");
}

PinnedFloors StorageBackend::list_pins() const {
    return {};
}

bool StorageBackend::set_expiry(const Uuid&, std::optional<Instant>) {
    throw NorvexError::storage("this storage records no expiry");
}

std::vector<Uuid> StorageBackend::delete_expired(Instant) {
    return {};
}

std::vector<Uuid> StorageBackend::delete_episodes_said_before(Instant) {
    return {};
}

std::vector<MemObject> StorageBackend::list_by_tier_filtered(MemoryTier tier, uint64_t limit,
                                                             const ContentFilter& keep,
                                                             const ContentTextFilter&) const {
    std::vector<MemObject> out;
    for (MemObject& m : list_by_tier(tier, limit))
        if (keep(m.content)) out.push_back(std::move(m));
    return out;
}

std::vector<std::pair<Uuid, Uuid>> StorageBackend::supersessions_among(
    const std::vector<Uuid>& ids) const {
    const std::unordered_set<Uuid, UuidHash> among(ids.begin(), ids.end());
    std::vector<std::pair<Uuid, Uuid>> out;
    for (const Uuid& id : ids)
        for (const MemLink& link : get_links(id))
            if (link.relation == LinkRelation::Supersedes && among.contains(link.target_id))
                out.emplace_back(id, link.target_id);
    return out;
}

std::vector<KnowledgeRow> with_supersessions(const StorageBackend& storage,
                                              std::vector<KnowledgeRow> rows) {
    std::vector<Uuid> fact_ids;
    for (const KnowledgeRow& r : rows)
        if (r.content.get_if<MemContent::Fact>()) fact_ids.push_back(r.id);
    std::unordered_map<Uuid, std::vector<Uuid>, UuidHash> newer_of;
    for (const auto& [newer, older] : storage.supersessions_among(fact_ids))
        newer_of[older].push_back(newer);
    if (newer_of.empty()) return rows;
    for (KnowledgeRow& r : rows)
        if (auto it = newer_of.find(r.id); it != newer_of.end()) r.superseded_by = it->second;
    return rows;
}

std::shared_ptr<const std::vector<KnowledgeRow>> StorageBackend::knowledge_rows(
    uint64_t limit) const {
    return std::make_shared<const std::vector<KnowledgeRow>>(with_supersessions(
        *this, list_knowledge_by_tier(MemoryTier::Semantic, limit, [](const MemContent& c) {
            return c.get_if<MemContent::Fact>() || c.get_if<MemContent::Preference>();
        })));
}

std::vector<KnowledgeRow> StorageBackend::list_knowledge_by_tier(MemoryTier tier, uint64_t limit,
                                                                 const ContentFilter& keep) const {
    std::vector<KnowledgeRow> out;
    for (MemObject& m : list_by_tier_filtered(tier, limit, keep))
        out.push_back(KnowledgeRow{m.id, std::move(m.content), m.salience, std::move(m.source), {}});
    return out;
}

KnowledgeWindow KnowledgeWindow::of(const std::vector<MemObject>& memories) {
    KnowledgeWindow w;
    for (const MemObject& m : memories) {
        if (const auto* f = m.content.get_if<MemContent::Fact>()) {
            w.facts.push_back(Fact{f->subject, f->predicate, f->object,
                                   text::to_lower(f->subject), text::to_lower(f->object)});
        } else if (const auto* p = m.content.get_if<MemContent::Preference>()) {
            w.preferences.push_back(
                Preference{p->key, p->value, text::to_lower(p->key), text::to_lower(p->value)});
        }
    }
    return w;
}

std::shared_ptr<const KnowledgeWindow> StorageBackend::knowledge_window(uint64_t limit) const {
    return std::make_shared<const KnowledgeWindow>(
        KnowledgeWindow::of(list_by_tier(MemoryTier::Semantic, limit)));
}

std::vector<MemObject> StorageBackend::list_newest_by_source_identity(const Uuid& identity_id,
                                                                      uint64_t limit) const {
    std::vector<MemObject> all = list_memories_by_source_identity(identity_id);
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

StorageBackend::Adjacent StorageBackend::list_adjacent_in_channel(const Uuid& id, uint64_t before,
                                                                  uint64_t after,
                                                                  int64_t /*window_nanos*/) const {
    Adjacent out;
    const std::optional<MemObject> hit = get_memory(id);
    if (!hit) return out;
    std::vector<MemObject> all = list_by_channel(hit->source.channel, UINT64_MAX);  // newest first
    auto at = std::find_if(all.begin(), all.end(), [&](const MemObject& m) { return m.id == id; });
    if (at == all.end()) return out;
    for (auto it = std::next(at); it != all.end() && out.before.size() < before; ++it)
        if (it->tier == hit->tier) out.before.push_back(*it);
    for (auto it = at; it != all.begin() && out.after.size() < after;) {
        --it;
        if (it->tier == hit->tier) out.after.push_back(*it);
    }
    return out;
}

std::vector<MemDigest> StorageBackend::list_digests_by_tier(MemoryTier tier,
                                                           uint64_t limit) const {
    std::vector<MemDigest> out;
    for (MemObject& m : list_by_tier(tier, limit))
        out.push_back(MemDigest{m.id, std::move(m.content), m.temporal, m.salience});
    return out;
}

void StorageBackend::update_saliences(
    const std::vector<std::pair<Uuid, Salience>>& changes) {
    for (const auto& [id, salience] : changes) {
        std::optional<MemObject> m = get_memory(id);
        if (!m) continue;
        m->salience = salience;
        update_memory(*m);
    }
}

void StorageBackend::store_links(const Uuid& source, const std::vector<Uuid>& targets,
                                 LinkRelation relation, float strength) {
    for (const Uuid& target : targets) store_link(source, target, relation, strength);
}

void StorageBackend::link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                                      LinkRelation relation, float strength,
                                      const SalienceChange& change, size_t& done) {
    done = 0;
    for (const Uuid& target : targets) {
        store_link(source, target, relation, strength);
        if (std::optional<MemObject> m = get_memory(target)) {
            m->salience = change(m->salience);
            update_memory(*m);
        }
        ++done;
    }
}

Belief StorageBackend::change_belief(std::string_view key, const BeliefChange& change) {
    std::optional<Belief> stored = get_belief(key);
    const bool existed = stored.has_value();
    Belief changed = change(std::move(stored));
    if (existed) {
        update_belief(changed);
    } else {
        store_belief(changed);
    }
    return changed;
}

Person StorageBackend::find_or_store_person(const Person& candidate) {
    if (!candidate.identities.empty()) {
        const ChannelIdentity& identity = candidate.identities.front();
        if (std::optional<Person> found =
                find_person_by_channel_identity(identity.channel, identity.channel_user_id))
            return std::move(*found);
    }
    store_person(candidate);
    return candidate;
}

void StorageBackend::record_interaction(const Uuid& person_id, Instant at) {
    std::optional<Person> p = get_person(person_id);
    if (!p) return;
    if (p->interaction_count < std::numeric_limits<uint32_t>::max()) p->interaction_count += 1;
    p->last_seen = at;
    update_person(*p);
}

std::vector<MemObject> StorageBackend::list_oldest_by_tier(MemoryTier tier,
                                                           uint64_t limit) const {
    std::vector<MemObject> all = list_by_tier(tier, UINT64_MAX);
    std::reverse(all.begin(), all.end());
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

// ---- Managing memories: defaults composed of the operations above ----

namespace {
StoredMemory stored(MemObject m) {
    StoredMemory out;
    out.created_at = m.temporal.ingestion_time;  // the nearest the interface offers
    out.memory = std::move(m);
    return out;
}
}  // namespace

std::optional<StoredMemory> StorageBackend::get_stored_memory(const Uuid& id) const {
    std::optional<MemObject> m = get_memory(id);
    if (!m) return std::nullopt;
    return stored(std::move(*m));
}

std::vector<StoredMemory> StorageBackend::list_memories(const MemoryFilter& filter,
                                                        uint64_t limit) const {
    constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();
    std::vector<MemObject> rows;
    if (filter.person_id) {
        rows = list_memories_by_source_identity(*filter.person_id);
    } else if (filter.channel) {
        rows = list_by_channel(*filter.channel, kAll);
    } else if (filter.tier) {
        rows = list_by_tier(*filter.tier, kAll);
    } else {
        for (MemoryTier t : {MemoryTier::Working, MemoryTier::Episodic, MemoryTier::Semantic,
                             MemoryTier::Procedural}) {
            for (MemObject& m : list_by_tier(t, kAll)) rows.push_back(std::move(m));
        }
    }
    std::vector<StoredMemory> out;
    for (MemObject& m : rows) {
        if (filter.tier && m.tier != *filter.tier) continue;
        if (filter.channel && m.source.channel != *filter.channel) continue;
        if (filter.person_id && m.source.identity_id != filter.person_id) continue;
        out.push_back(stored(std::move(m)));
    }
    std::stable_sort(out.begin(), out.end(), [](const StoredMemory& a, const StoredMemory& b) {
        return a.created_at > b.created_at;
    });
    if (out.size() > limit) out.resize(static_cast<size_t>(limit));
    return out;
}

bool StorageBackend::remove_memory(const Uuid& id) {
    const bool existed = get_memory(id).has_value();
    delete_memory(id);
    return existed;
}

std::vector<Uuid> StorageBackend::forget_person(const Uuid& person_id) {
    std::vector<Uuid> removed;
    for (const MemObject& m : list_memories_by_source_identity(person_id)) {
        delete_memory(m.id);
        removed.push_back(m.id);
    }
    delete_person(person_id);
    return removed;
}

uint64_t StorageBackend::export_records(const std::function<void(std::string_view)>&) const {
    throw NorvexError::storage("this storage cannot export its records");
}

}  // namespace norvex_core
