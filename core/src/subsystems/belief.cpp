// Belief updates by Bayes' rule with a fixed likelihood from the evidence strength, in
// 32-bit arithmetic, keeping every observation.
#include "subsystems/belief.h"

#include <unordered_set>

#include "records/error.h"
#include "storage/backend.h"

namespace norvex_core {

namespace {

// A belief nobody has reported on is an even chance.
constexpr float kPriorProbability = 0.5f;
// The likelihood of the evidence is an even chance moved by half the strength: towards 1 for
// supporting evidence, towards 0 for contradicting evidence.
constexpr float kEvenLikelihood = 0.5f;
constexpr float kStrengthShare = 0.5f;
// A posterior never reaches certainty, so later evidence can always move it.
constexpr float kMinProbability = 0.001f;
constexpr float kMaxProbability = 0.999f;

}  // namespace

Belief BeliefEngine::observe(std::string_view key, Evidence evidence) const {
    // One read-modify-write in the storage: concurrent observations of a key (other threads,
    // other processes) each apply to the result of the one before, none is lost.
    return storage.change_belief(key, [&](std::optional<Belief> existing) {
        Belief belief;
        if (existing) {
            belief = std::move(*existing);
        } else {
            belief.id = Uuid::new_v4();
            belief.key = std::string(key);
            belief.probability = kPriorProbability;
            belief.last_updated = Instant::now();
        }

        const float p = belief.probability;
        const float h = evidence.strength * kStrengthShare;
        const float likelihood = evidence.kind == Evidence::Kind::Supports
                                     ? kEvenLikelihood + h
                                     : kEvenLikelihood - h;
        const float a = likelihood * p;
        const float d = a + (1.0f - likelihood) * (1.0f - p);
        float q = p;
        if (d > 0.0f) {  // false for NaN as well: the probability then stays
            q = a / d;
            if (q < kMinProbability) q = kMinProbability;
            if (q > kMaxProbability) q = kMaxProbability;
        }

        belief.observations.push_back(Observation{Instant::now(), evidence, p, q});
        belief.probability = q;
        belief.last_updated = Instant::now();
        return belief;
    });
}

std::vector<Belief> confident_beliefs(const StorageBackend& storage, float threshold) {
    std::vector<Belief> result = storage.list_beliefs_above(threshold);
    std::vector<Belief> all = storage.list_beliefs_above(0.0f);
    const float c = 1.0f - threshold;
    // Below 0.5 the two parts overlap: a belief already listed as confident is not repeated.
    std::unordered_set<Uuid, UuidHash> listed;
    for (const Belief& b : result) listed.insert(b.id);
    for (Belief& b : all)
        if (b.probability < c && !listed.contains(b.id)) result.push_back(std::move(b));
    return result;
}

}  // namespace norvex_core
