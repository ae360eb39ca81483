// Decay in 32-bit arithmetic: factor = exp(-0.693 * hours / half_life), clamped to
// [0.01, 1], where the half-life grows with the base score and depends on durability.
#include "subsystems/decay.h"

#include <cmath>

namespace norvex_core {

namespace {

// A permanent memory does not fade, but a factor already below this floor is lifted to it.
constexpr float kPermanentFloor = 0.8f;
// Half-lives in hours: a fixed part plus a part per unit of base score, so that a salient
// memory fades slower; a temporary one fades six times faster than a normal one.
constexpr float kTemporaryHalfLifeHours = 12.0f;
constexpr float kTemporaryHalfLifePerBase = 24.0f;
constexpr float kNormalHalfLifeHours = 72.0f;
constexpr float kNormalHalfLifePerBase = 144.0f;
// ln 2 to three places: after one half-life the factor is about one half.
constexpr float kLn2 = 0.693f;
// The factor's range; above the lowest factor a faded memory keeps a trace until it is swept.
constexpr float kMinDecayFactor = 0.01f;
constexpr float kMaxDecayFactor = 1.0f;
// A factor that moved by no more than this is not written, so a repeated pass writes nothing.
constexpr float kFactorTolerance = 0.001f;

}  // namespace

uint64_t EpisodicDecay::decay_tick_at(Instant now) const {
    std::vector<MemDigest> window =
        storage.list_digests_by_tier(MemoryTier::Episodic, kEpisodeWindow);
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
            if (s.decay_factor < kPermanentFloor) {
                s.decay_factor = kPermanentFloor;
                s.recompute();
                hold_at_floor(s, m.id);
                moved.emplace_back(m.id, s);
            }
            continue;
        }
        int64_t whole_hours = whole_hours_between(m.temporal.last_accessed, now);
        if (whole_hours < 0) whole_hours = 0;
        const float hours = static_cast<float>(whole_hours);
        const float half_life =
            durability == MemoryDurability::Temporary
                ? kTemporaryHalfLifeHours + kTemporaryHalfLifePerBase * s.base_score
                : kNormalHalfLifeHours + kNormalHalfLifePerBase * s.base_score;
        float d = std::exp((hours * -kLn2) / half_life);
        if (d < kMinDecayFactor) d = kMinDecayFactor;
        if (d > kMaxDecayFactor) d = kMaxDecayFactor;
        if (std::fabs(s.decay_factor - d) > kFactorTolerance) {
            s.decay_factor = d;
            s.recompute();
            hold_at_floor(s, m.id);
            moved.emplace_back(m.id, s);
        }
    }
    if (!moved.empty()) storage.update_saliences(moved);
    return moved.size();
}

}  // namespace norvex_core
