// Decay in 32-bit arithmetic: factor = exp(-0.693 * hours / half_life), clamped to
// [0.01, 1], where the half-life grows with the base score and depends on durability.
#include "subsystems/decay.h"

#include <cmath>

namespace norvex_core {

uint64_t EpisodicDecay::decay_tick_at(Instant now) const {
    std::vector<MemDigest> window =
        storage.list_digests({.tier = MemoryTier::Episodic, .limit = kEpisodeWindow});
    return decay_listed(window, now);
}

uint64_t EpisodicDecay::decay_listed(std::vector<MemDigest>& window, Instant now,
                                    const PinnedFloors& pins) const {
    // Decay changes the salience alone, so only the salience is written back; all writes of
    // one pass go to the storage together (in list order; a failure keeps the earlier ones).
    std::vector<std::pair<Uuid, Salience>> moved;
    // A pinned memory keeps at least the score it was pinned at.
    auto hold_at_floor = [&pins](Salience& s, const Uuid& id) {
        if (pins.empty()) return;
        if (auto it = pins.find(id); it != pins.end() && s.effective_score < it->second)
            s.effective_score = it->second;
    };
    for (MemDigest& m : window) {
        Salience& s = m.salience;
        const MemoryDurability durability = m.temporal.durability;
        if (durability == MemoryDurability::Permanent) {
            if (s.decay_factor < 0.8f) {
                s.decay_factor = 0.8f;
                s.effective_score = ((s.base_score * s.emotional_weight) * s.access_boost) * 0.8f;
                hold_at_floor(s, m.id);
                moved.emplace_back(m.id, s);
            }
            continue;
        }
        int64_t whole_hours = whole_hours_between(m.temporal.last_accessed, now);
        if (whole_hours < 0) whole_hours = 0;
        const float hours = static_cast<float>(whole_hours);
        const float half_life = durability == MemoryDurability::Temporary
                                    ? 12.0f + 24.0f * s.base_score
                                    : 72.0f + 144.0f * s.base_score;
        float d = std::exp((hours * -0.693f) / half_life);
        if (d < 0.01f) d = 0.01f;
        if (d > 1.0f) d = 1.0f;
        if (std::fabs(s.decay_factor - d) > 0.001f) {
            s.decay_factor = d;
            s.effective_score = d * ((s.base_score * s.emotional_weight) * s.access_boost);
            hold_at_floor(s, m.id);
            moved.emplace_back(m.id, s);
        }
    }
    if (!moved.empty()) storage.update_saliences(moved);
    return moved.size();
}

}  // namespace norvex_core
