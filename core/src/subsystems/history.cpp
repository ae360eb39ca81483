// Validity and history of knowledge, read from the memories' times and supersession links.
#include "subsystems/history.h"

#include <algorithm>
#include <unordered_map>

#include "support/text.h"

namespace norvex_core {

Instant said_at(const MemObject& m) {
    return m.temporal.event_time.value_or(m.temporal.ingestion_time);
}

// Gathers the superseded ids first, so memories with no replacement cost no store reads. Then it
// reads when each successor was said, and keeps the earliest successor for each older fact.
void fill_validity(const StorageBackend& storage, std::vector<StoredMemory>& memories) {
    std::vector<Uuid> replaced;
    for (const StoredMemory& s : memories)
        if (s.superseded_by) replaced.push_back(s.memory.id);
    if (replaced.empty()) return;
    // A fact may have several successors (each later value supersedes every older one): the
    // first said ends its validity and is the one named.
    const std::vector<std::pair<Uuid, Uuid>> pairs = storage.superseders_of(replaced);
    std::vector<Uuid> newer;
    for (const auto& pair : pairs) newer.push_back(pair.first);
    std::unordered_map<Uuid, Instant, UuidHash> when;
    // Maps each successor that still reads to the time it was said; a successor missing here is
    // skipped below.
    for (const MemObject& m : storage.get_memories_batch(newer)) when.emplace(m.id, said_at(m));
    std::unordered_map<Uuid, std::pair<Uuid, Instant>, UuidHash> first;  // older -> successor
    for (const auto& [n, older] : pairs) {
        auto at = when.find(n);
        if (at == when.end()) continue;  // a successor that no longer reads
        // The first link read is kept, and a later link replaces it only if its successor was said
        // strictly earlier. Example: successors B at t5, then C at t3, give C and t3; successors
        // at t3 and then t3 keep the first.
        auto [it, added] = first.try_emplace(older, n, at->second);
        if (!added && at->second < it->second.second) it->second = {n, at->second};
    }
    for (StoredMemory& s : memories) {
        if (!s.superseded_by) continue;
        // A memory none of whose successors reads keeps its superseded_by and superseded_at as
        // they were.
        if (auto it = first.find(s.memory.id); it != first.end()) {
            s.superseded_by = it->second.first;
            s.superseded_at = it->second.second;
        }
    }
}

std::vector<std::pair<Uuid, Uuid>> supersessions_by(const StorageBackend& storage,
                                                    const std::vector<Uuid>& ids,
                                                    std::optional<Instant> as_of) {
    if (ids.empty()) return {};
    std::vector<std::pair<Uuid, Uuid>> pairs = storage.superseders_of(ids);
    // Without as_of, the store's pairs are returned unfiltered and no successor is read.
    if (!as_of || pairs.empty()) return pairs;
    std::vector<Uuid> newer;
    for (const auto& pair : pairs) newer.push_back(pair.first);
    std::unordered_map<Uuid, Instant, UuidHash> when;
    for (const MemObject& m : storage.get_memories_batch(newer)) when.emplace(m.id, said_at(m));
    std::erase_if(pairs, [&](const auto& pair) {
        auto it = when.find(pair.first);
        // A pair is dropped when its newer fact no longer reads or was said after as_of. Example:
        // with as_of t10, a successor said at t10 stays and one said at t11 goes.
        return it == when.end() || *as_of < it->second;
    });
    return pairs;
}

void keep_as_of(std::vector<StoredMemory>& memories, Instant as_of) {
    std::erase_if(memories, [&](const StoredMemory& s) {
        // Example: a fact said at t2 and superseded at t8 stays for as_of t5 but is dropped for
        // as_of t8.
        return as_of < said_at(s.memory) || (s.superseded_at && !(as_of < *s.superseded_at));
    });
    for (StoredMemory& s : memories) {
        // The survivors here were superseded after as_of, so their links are cleared and they read
        // as current then.
        if (s.superseded_at && as_of < *s.superseded_at) {
            s.superseded_by.reset();
            s.superseded_at.reset();
        }
    }
}

std::vector<StoredMemory> knowledge_history(const StorageBackend& storage, const HistoryQuery& q) {
    // Subject and predicate are lowered once here, so that the keep filter compares
    // case-insensitively against lowered fields.
    const std::optional<std::string> subject =
        q.subject ? std::optional(text::to_lower(*q.subject)) : std::nullopt;
    const std::optional<std::string> predicate =
        q.predicate ? std::optional(text::to_lower(*q.predicate)) : std::nullopt;
    MemoryQuery listing{.tier = MemoryTier::Semantic, .person_id = q.person_id,
                        .order = MemoryOrder::OldestFirst};
    // A fact said after `until` was never valid before it; one said before `since` may still
    // have been valid after it, so `since` is applied to the validity below.
    listing.until = q.until;
    listing.keep = [&](const MemContent& c) {
        if (const auto* f = c.get_if<MemContent::Fact>())
            return (!subject || text::to_lower(f->subject) == *subject) &&
                   (!predicate || text::to_lower(f->predicate) == *predicate);
        if (const auto* p = c.get_if<MemContent::Preference>())
            return !subject && (!predicate || text::to_lower(p->key) == *predicate);
        return false;
    };
    std::vector<StoredMemory> out = storage.list_stored(listing);
    fill_validity(storage, out);
    if (q.since)
        std::erase_if(out, [&](const StoredMemory& s) {
            // A fact superseded exactly at since no longer counts as valid: with since t5,
            // superseded at t5, it is dropped.
            return s.superseded_at && !(*q.since < *s.superseded_at);
        });
    // The sort is stable, so memories said at the same instant keep the storage's listing order.
    std::stable_sort(out.begin(), out.end(), [](const StoredMemory& a, const StoredMemory& b) {
        return said_at(a.memory) < said_at(b.memory);
    });
    return out;
}

}  // namespace norvex_core
