// The consolidation cycle, in its fixed order: decay, group and promote, sweep, count.
#include "subsystems/consolidation.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "subsystems/decay.h"
#include "records/error.h"
#include "subsystems/retention.h"
#include "support/text.h"

namespace norvex_core {

namespace {

// Appends the full lower-case mapping of `s` to `out`. Plain ASCII (most chat) is mapped
// byte by byte, which is what the full mapping does to it; anything else goes through it.
void append_lower(std::string& out, std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            out += text::to_lower(s);
            return;
        }
    }
    const size_t at = out.size();
    out.append(s);
    for (size_t i = at; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] + ('a' - 'A'));
}

// Appends the content's grouping key to `out`; false (nothing appended) for contents that are
// not grouped. Contents that differ only in letter case share a key; nothing else is
// normalised.
bool append_grouping_key(std::string& out, const MemContent& content) {
    if (const auto* t = content.get_if<MemContent::Text>()) {
        out += "text|";
        append_lower(out, t->text);
        return true;
    }
    if (const auto* f = content.get_if<MemContent::Fact>()) {
        append_lower(out, f->subject);
        out += '|';
        append_lower(out, f->predicate);
        out += '|';
        append_lower(out, f->object);
        return true;
    }
    if (const auto* p = content.get_if<MemContent::Preference>()) {
        out += "pref|";
        append_lower(out, p->key);
        out += '|';
        append_lower(out, p->value);
        return true;
    }
    return false;
}

// A distinct key: its bytes in the pass's key buffer and their std::hash value.
struct KeyRef {
    size_t hash;
    size_t offset;
    size_t size;
};
struct KeyRefHash {
    size_t operator()(const KeyRef& k) const { return k.hash; }
};
struct KeyRefEqual {
    const std::string* keys;
    bool operator()(const KeyRef& a, const KeyRef& b) const {
        return a.size == b.size &&
               std::memcmp(keys->data() + a.offset, keys->data() + b.offset, a.size) == 0;
    }
};

constexpr float kSweepThreshold = 0.05f;
constexpr double kNanosPerDay = 86400e9;

// The instant `days` days before `now`, or the earliest one when that lies further back.
Instant days_before(Instant now, double days) {
    const double back = days * kNanosPerDay;
    const double earliest = static_cast<double>(now.nanos) - static_cast<double>(INT64_MIN);
    if (back >= earliest) return Instant{INT64_MIN};
    return Instant{now.nanos - static_cast<int64_t>(back)};
}
constexpr size_t kPromotionMinimum = 3;
// A promoted memory starts half again as salient as its newest episode, at most fully salient.
constexpr float kPromotionBoost = 1.5f;
constexpr float kMaxBaseScore = 1.0f;
constexpr uint32_t kActivePatternFrequency = 3;

}  // namespace

std::vector<std::vector<Uuid>> recurring_groups(const std::vector<MemDigest>& window) {
    // The groups are taken in the iteration order of a std::unordered_map keyed by the key
    // texts and filled in window order: that order decides which promotion is stored first,
    // and it is kept. The map here holds each distinct key once, by its std::hash value (the
    // value the text itself hashes to) and its place in one buffer, and rows point at their
    // group: the table sees the same keys with the same hashes in the same order, so it
    // iterates in the same order, and the pass allocates per distinct key only a map node.
    std::string keys;
    std::unordered_map<KeyRef, uint32_t, KeyRefHash, KeyRefEqual> index(
        0, KeyRefHash{}, KeyRefEqual{&keys});
    std::vector<uint32_t> sizes;            // per group
    std::vector<uint32_t> group_of(window.size(), UINT32_MAX);
    for (size_t row = 0; row < window.size(); ++row) {
        const size_t at = keys.size();
        if (!append_grouping_key(keys, window[row].content)) continue;
        const std::string_view key(keys.data() + at, keys.size() - at);
        const KeyRef ref{std::hash<std::string_view>{}(key), at, key.size()};
        auto [it, added] = index.try_emplace(ref, static_cast<uint32_t>(sizes.size()));
        if (added) {
            sizes.push_back(0);
        } else {
            keys.resize(at);  // known key: its first copy stays the one compared against
        }
        ++sizes[it->second];
        group_of[row] = it->second;
    }

    // Kept groups in map order; each collects its ids in window order (newest first).
    std::vector<uint32_t> slot(sizes.size(), UINT32_MAX);
    std::vector<std::vector<Uuid>> kept;
    for (const auto& [ref, group] : index) {
        if (sizes[group] < kPromotionMinimum) continue;
        slot[group] = static_cast<uint32_t>(kept.size());
        kept.emplace_back().reserve(sizes[group]);
    }
    for (size_t row = 0; row < window.size(); ++row) {
        const uint32_t g = group_of[row];
        if (g != UINT32_MAX && slot[g] != UINT32_MAX) kept[slot[g]].push_back(window[row].id);
    }
    return kept;
}

namespace {

// Where a listing newest first puts an episode: by its place in time (when it was said, else
// when it was stored); of two at the same instant the one stored later comes first.
Instant placed_at(const MemDigest& m) {
    return m.temporal.event_time.value_or(m.temporal.ingestion_time);
}

}  // namespace

void KeptEpisodes::forget() {
    window_.reset();
    stored_.clear();
}

void KeptEpisodes::stored(const MemObject& episode) {
    if (window_)
        stored_.push_back(MemDigest{episode.id, episode.content, episode.temporal, episode.salience});
}

std::vector<MemDigest>& KeptEpisodes::current(StorageBackend& storage,
                                              const std::vector<Uuid>& deleted) {
    if (window_ && deleted_seen_ < deleted.size()) {
        const std::unordered_set<Uuid, UuidHash> gone(
            deleted.begin() + static_cast<ptrdiff_t>(deleted_seen_), deleted.end());
        const size_t before = window_->size();
        std::erase_if(*window_, [&](const MemDigest& m) { return gone.count(m.id) > 0; });
        if (full_ && window_->size() < before) window_.reset();
    }
    deleted_seen_ = deleted.size();
    if (!window_) {
        window_ = storage.list_digests({.tier = MemoryTier::Episodic, .limit = kEpisodeWindow});
        full_ = window_->size() >= kEpisodeWindow;
        stored_.clear();
        return *window_;
    }
    // Stored later first among equals: the call's episodes reversed, then merged in by time.
    std::vector<MemDigest> fresh(std::make_move_iterator(stored_.rbegin()),
                                 std::make_move_iterator(stored_.rend()));
    stored_.clear();
    auto newer = [](const MemDigest& a, const MemDigest& b) { return placed_at(b) < placed_at(a); };
    std::stable_sort(fresh.begin(), fresh.end(), newer);
    std::vector<MemDigest> merged;
    merged.reserve(window_->size() + fresh.size());
    // Ties go to `fresh` (stored after every kept row): merge takes the first range's element
    // first among equals, so `fresh` is that range.
    std::merge(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
               std::make_move_iterator(window_->begin()), std::make_move_iterator(window_->end()),
               std::back_inserter(merged), newer);
    if (merged.size() >= kEpisodeWindow) {
        merged.resize(kEpisodeWindow);
        full_ = true;
    }
    *window_ = std::move(merged);
    return *window_;
}

uint64_t ConsolidationEngine::forget_indexed(const std::vector<Uuid>& ids) const {
    for (const Uuid& id : ids) {
        if (deleted) {
            deleted->push_back(id);
        } else {
            index.removed(id);  // a deleted memory is no search result
        }
    }
    return ids.size();
}

ConsolidationReport ConsolidationEngine::run_consolidation_cycle() const {
    ConsolidationReport report;
    const Instant now = Instant::now();
    const RetentionPolicy policy = read_retention(storage);
    // What the host wants gone goes first, before a promotion could copy it.
    report.expired = forget_indexed(storage.delete_expired(now));
    if (policy.max_age_days) {
        report.aged_out =
            forget_indexed(storage.delete_episodes_said_before(days_before(now, *policy.max_age_days)));
    }
    std::vector<std::vector<Uuid>> groups;
    {
        // One listing serves decay and grouping. Decay rewrites only the salience of the
        // rows it lists (ids, contents and creation order stay), so grouping the decayed
        // list finds the same groups as listing the window again would; another caller's
        // write in between is no different from one made just after the grouping list.
        // Neither pass needs the embeddings, so the listing leaves them unread.
        std::vector<MemDigest> listed;
        std::vector<MemDigest>& window =
            kept && deleted ? kept->current(storage, *deleted)
                            : (listed = storage.list_digests(
                                   {.tier = MemoryTier::Episodic, .limit = kEpisodeWindow}));
        report.decayed = EpisodicDecay{storage}.decay_listed(window, now, storage.list_pins());
        groups = recurring_groups(window);
    }
    for (const std::vector<Uuid>& ids : groups)
        if (promote_stored(ids)) ++report.promoted;

    if (policy.sweep) report.swept = sweep_decayed(policy.threshold.value_or(kSweepThreshold));
    report.patterns = storage.list_patterns(kActivePatternFrequency).size();
    if (count_episodes) report.episodes_scanned = storage.count_by_tier(MemoryTier::Episodic);
    return report;
}

MemObject ConsolidationEngine::promote_to_semantic(const std::vector<Uuid>& episode_ids) const {
    if (episode_ids.empty()) throw NorvexError::invalid_input("No episode IDs provided");
    std::optional<MemObject> first = storage.get_memory(episode_ids.front());
    if (!first) throw NorvexError::not_found("Memory " + episode_ids.front().to_string());

    MemObjectBuilder b;
    b.content = first->content;
    b.tier = MemoryTier::Semantic;
    b.durability = MemoryDurability::Normal;
    b.source = first->source;
    b.tags = first->tags;
    float base = first->salience.base_score * kPromotionBoost;
    if (base > kMaxBaseScore) base = kMaxBaseScore;
    b.salience = Salience::with_base(base);
    MemObject promoted = std::move(b).build();

    storage.store_memory(promoted);
    storage.store_links(promoted.id, episode_ids, LinkRelation::PartOf, 1.0f);
    return promoted;
}

std::optional<MemObject> ConsolidationEngine::promote_stored(
    const std::vector<Uuid>& episode_ids) const {
    std::optional<MemObject> out;
    storage.write_transaction([&] {
        // Read inside the transaction: what a forget or a delete committed before it is seen.
        std::vector<std::pair<Uuid, std::optional<Uuid>>> stored;  // episode, its source person
        for (const Uuid& id : episode_ids)
            if (std::optional<MemObject> m = storage.get_memory(id))
                stored.emplace_back(id, m->source.identity_id);
        // Their people held (the copy names the first one's, the links reach every one's
        // episodes), in id order; the episodes of a person forgotten since they were read are
        // gone with it and left out.
        std::vector<Uuid> people;
        for (const auto& [id, person] : stored)
            if (person) people.push_back(*person);
        std::sort(people.begin(), people.end());
        people.erase(std::unique(people.begin(), people.end()), people.end());
        std::unordered_set<Uuid, UuidHash> gone;
        for (const Uuid& person : people)
            if (!storage.hold_person(person)) gone.insert(person);
        std::vector<Uuid> kept;
        for (const auto& [id, person] : stored)
            if (!person || !gone.count(*person)) kept.push_back(id);
        if (kept.empty()) return;
        out = promote_to_semantic(kept);
    });
    return out;
}

uint64_t ConsolidationEngine::sweep_decayed(float threshold) const {
    std::vector<MemObject> faded = storage.list(
        {.tier = MemoryTier::Episodic, .salience_below = threshold, .order = MemoryOrder::Any});
    const PinnedFloors pins = faded.empty() ? PinnedFloors{} : storage.list_pins();
    std::vector<Uuid> swept;
    swept.reserve(faded.size());
    for (const MemObject& m : faded) {
        if (pins.contains(m.id)) continue;
        storage.delete_memory(m.id);
        swept.push_back(m.id);
    }
    return forget_indexed(swept);
}

}  // namespace norvex_core
