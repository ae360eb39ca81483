// The consolidation cycle, in its fixed order: decay, group and promote, sweep, count.
#include "consolidation.h"

#include <string>
#include <unordered_map>

#include "episode.h"
#include "error.h"
#include "lib.h"
#include "support/text.h"

namespace norvex_core {

namespace {

// Contents that differ only in letter case share a key; nothing else is normalised.
std::optional<std::string> grouping_key(const MemContent& content) {
    if (const auto* t = content.get_if<MemContent::Text>())
        return "text|" + text::to_lower(t->text);
    if (const auto* f = content.get_if<MemContent::Fact>())
        return text::to_lower(f->subject) + "|" + text::to_lower(f->predicate) + "|" +
               text::to_lower(f->object);
    if (const auto* p = content.get_if<MemContent::Preference>())
        return "pref|" + text::to_lower(p->key) + "|" + text::to_lower(p->value);
    return std::nullopt;
}

constexpr float kSweepThreshold = 0.05f;
constexpr size_t kPromotionMinimum = 3;
constexpr uint32_t kActivePatternFrequency = 3;

}  // namespace

ConsolidationReport ConsolidationEngine::run_consolidation_cycle() const {
    ConsolidationReport report;
    std::vector<std::vector<Uuid>> kept;
    {
        // One listing serves decay and grouping. Decay rewrites only the salience of the
        // rows it lists (ids, contents and creation order stay), so grouping the decayed
        // list finds the same groups as listing the window again would; another caller's
        // write in between is no different from one made just after the grouping list.
        std::vector<MemObject> window = storage.list_by_tier(MemoryTier::Episodic, kEpisodeWindow);
        report.decayed = EpisodeStore{storage}.decay_listed(window, Instant::now());

        std::unordered_map<std::string, std::vector<Uuid>> groups;
        for (const MemObject& m : window) {
            if (std::optional<std::string> key = grouping_key(m.content))
                groups[std::move(*key)].push_back(m.id);
        }
        for (auto& [key, ids] : groups)
            if (ids.size() >= kPromotionMinimum) kept.push_back(std::move(ids));
    }
    for (const std::vector<Uuid>& ids : kept) promote_to_semantic(ids);
    report.promoted = kept.size();

    report.swept = sweep_decayed(kSweepThreshold);
    report.patterns = storage.list_patterns(kActivePatternFrequency).size();
    report.episodes_scanned = storage.count_by_tier(MemoryTier::Episodic);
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
    float base = first->salience.base_score * 1.5f;
    if (base > 1.0f) base = 1.0f;
    b.salience = Salience::with_base(base);
    MemObject promoted = std::move(b).build();

    storage.store_memory(promoted);
    for (const Uuid& id : episode_ids)
        storage.store_link(promoted.id, id, LinkRelation::PartOf, 1.0f);
    return promoted;
}

uint64_t ConsolidationEngine::sweep_decayed(float threshold) const {
    std::vector<MemObject> faded = storage.list_by_salience_below(MemoryTier::Episodic, threshold);
    for (const MemObject& m : faded) {
        storage.delete_memory(m.id);
        index.remove(m.id);  // a deleted memory is no search result
    }
    return faded.size();
}

ConsolidationReport Norvex::run_consolidation() const {
    return ConsolidationEngine{storage_, index_}.run_consolidation_cycle();
}

}  // namespace norvex_core
