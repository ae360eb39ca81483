// Retrieval: gather candidates along several routes (vector hits or the newest memories,
// memories naming things linked to the query through stored knowledge, a temporal window, one
// hop through facts), fetch them in one batch, score on five signals, keep the best. What the
// query asks is read by the query lexicons (rules/query_terms.h).
#include "subsystems/retrieval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "records/error.h"
#include "subsystems/semantic.h"
#include "subsystems/understanding.h"
#include "support/saturating.h"
#include "support/text.h"

namespace norvex_core {

namespace {

constexpr float kFallbackRelevance = 0.5f;
constexpr float kExpansionRelevance = 0.3f;
constexpr float kTemporalRelevance = 0.3f;
constexpr float kHopRelevance = 0.25f;
constexpr size_t kHopSeeds = 5;
// The most ids one batch fetch asks for: the lowest per-statement parameter limit SQLite
// builds use. A huge limit can gather more candidates than one statement may bind, so the
// final fetch goes in slices of this size (one slice up to limit 62).
constexpr size_t kFetchSlice = 999;

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// The ordered, duplicate-free candidate list.
class Candidates {
  public:
    bool contains(const Uuid& id) const { return seen_.count(id) != 0; }
    void add(const Uuid& id, float relevance) {
        if (seen_.insert(id).second) list_.emplace_back(id, relevance);
    }
    const std::vector<std::pair<Uuid, float>>& list() const { return list_; }
    size_t size() const { return list_.size(); }

  private:
    std::vector<std::pair<Uuid, float>> list_;
    std::unordered_set<Uuid, UuidHash> seen_;
};

// Names and values linked to the query terms through stored facts and preferences: of a
// fact whose subject contains a term, its object and predicate; of one whose object contains
// a term, its subject and predicate; of a preference whose key or value the query contains,
// both. Names shorter than two bytes and "User" are left out.
std::unordered_set<std::string> expansion_names(const StorageBackend& storage,
                                                const std::string& query_text,
                                                const std::vector<std::string>& terms) {
    std::unordered_set<std::string> names;
    if (terms.empty()) return names;
    std::vector<std::string> lower_terms;
    for (const std::string& t : terms) lower_terms.push_back(text::to_lower(t));
    const std::string query_lower = text::to_lower(query_text);

    const std::shared_ptr<const KnowledgeWindow> window =
        storage.knowledge_window(kSemanticScanLimit);
    for (const KnowledgeWindow::Fact& f : window->facts) {
        for (const std::string& term : lower_terms) {
            if (contains(f.subject_lower, term)) {
                names.insert(f.object);
                names.insert(f.predicate);
            } else if (contains(f.object_lower, term)) {
                names.insert(f.subject);
                names.insert(f.predicate);
            }
        }
    }
    for (const KnowledgeWindow::Preference& p : window->preferences) {
        if (contains(query_lower, p.key_lower) || contains(query_lower, p.value_lower)) {
            names.insert(p.key);
            names.insert(p.value);
        }
    }

    for (auto it = names.begin(); it != names.end();) {
        if (it->size() < 2 || *it == "User") {
            it = names.erase(it);
        } else {
            ++it;
        }
    }
    return names;
}

// How far back each route looks, in multiples of the limit.
constexpr uint64_t kVectorHitsPerResult = 5;
constexpr uint64_t kNewestPerResult = 3;          // per tier, when there are no vector hits
constexpr uint64_t kExpansionScanPerResult = 3;   // newest episodes searched for linked names
constexpr uint64_t kTemporalWindowPerResult = 3;
constexpr uint64_t kSequenceWindowPerResult = 6;  // a timeline needs a longer stretch
constexpr uint64_t kHopScanPerResult = 3;         // newest semantic memories searched for hops

// The temporal signal's scales: recency decays over a week by default and over two days
// when the query asks for recent events; for the earliest events, age counts up to a year.
constexpr float kDefaultRecencyHours = 168;
constexpr float kRecentRecencyHours = 48;
constexpr float kEarliestAgeHours = 8760;
// For a sequence, memories that know when their event happened rank above those that do not.
constexpr float kSequenceWithEventTime = 0.7f;
constexpr float kSequenceWithoutEventTime = 0.4f;

// A temporal cue shifts weight from relevance and salience to time.
constexpr float kTemporalCueRelevanceFactor = 0.6f;
constexpr float kTemporalCueTemporalFactor = 2.5f;
constexpr float kTemporalCueSalienceFactor = 0.8f;

// Primary candidates: the vector index's nearest memories, or, without them, the newest
// episodic then semantic memories.
void add_primary_candidates(const StorageBackend& storage, VectorSearch& index,
                            const RetrievalQuery& query, Candidates& candidates) {
    if (query.embedding) {
        for (const auto& [id, similarity] :
             index.nearest(*query.embedding, saturating_mul(query.limit, kVectorHitsPerResult), {}))
            candidates.add(id, similarity);
    }
    if (candidates.size() != 0) return;
    for (MemoryTier tier : {MemoryTier::Episodic, MemoryTier::Semantic})
        for (const MemObject& m :
             storage.list({.tier = tier, .limit = saturating_mul(query.limit, kNewestPerResult)}))
            candidates.add(m.id, kFallbackRelevance);
}

// Expansion hits: up to `limit` of the newest messages that name a linked name or value.
void add_expansion_hits(const StorageBackend& storage,
                        const std::unordered_set<std::string>& names, uint64_t limit,
                        Candidates& candidates) {
    if (names.empty()) return;
    std::vector<std::string> lower_names;
    for (const std::string& n : names) lower_names.push_back(text::to_lower(n));
    std::vector<Uuid> hits;
    for (const MemObject& m : storage.list({.tier = MemoryTier::Episodic,
                                            .limit = saturating_mul(limit, kExpansionScanPerResult)})) {
        if (hits.size() >= limit) break;
        const auto* t = m.content.get_if<MemContent::Text>();
        if (!t) continue;
        const std::string lower = text::to_lower(t->text);
        for (const std::string& n : lower_names) {
            if (contains(lower, n)) {
                hits.push_back(m.id);
                break;
            }
        }
    }
    for (const Uuid& id : hits) candidates.add(id, kExpansionRelevance);
}

// The temporal window: for "when did we first ..." the oldest episodes, oldest first (the
// newest window would offer the end of the conversation); otherwise the newest, in
// ingestion order.
void add_temporal_window(const StorageBackend& storage, TemporalIntent intent, uint64_t limit,
                         Candidates& candidates) {
    if (intent == TemporalIntent::None) return;
    const uint64_t window = saturating_mul(
        limit, intent == TemporalIntent::Sequence ? kSequenceWindowPerResult
                                                  : kTemporalWindowPerResult);
    const std::vector<MemObject> listed =
        intent == TemporalIntent::Earliest
            ? storage.list({.tier = MemoryTier::Episodic, .order = MemoryOrder::OldestFirst,
                            .limit = window})
            : storage.list({.tier = MemoryTier::Episodic, .limit = window});
    for (const MemObject& m : listed) candidates.add(m.id, kTemporalRelevance);
}

// One hop through facts: the subjects (other than "User") and objects of the facts among
// the first candidates lead to the newest semantic facts that name them.
void add_one_hop(const StorageBackend& storage, uint64_t limit, Candidates& candidates) {
    std::vector<Uuid> seeds;
    for (size_t i = 0; i < candidates.size() && i < kHopSeeds; ++i)
        seeds.push_back(candidates.list()[i].first);
    std::vector<std::string> hop_names;
    auto add_name = [&hop_names](const std::string& n) {
        if (std::find(hop_names.begin(), hop_names.end(), n) == hop_names.end())
            hop_names.push_back(n);
    };
    for (const MemObject& m : storage.get_memories_batch(seeds)) {
        if (const auto* f = m.content.get_if<MemContent::Fact>()) {
            if (f->subject != "User") add_name(f->subject);
            add_name(f->object);
        }
    }
    std::vector<std::string> lower_hops;
    for (const std::string& n : hop_names) lower_hops.push_back(text::to_lower(n));
    for (const MemObject& m :
         storage.list({.tier = MemoryTier::Semantic, .limit = saturating_mul(limit, kHopScanPerResult)})) {
        const auto* f = m.content.get_if<MemContent::Fact>();
        if (!f) continue;
        const std::string subject = text::to_lower(f->subject);
        const std::string object = text::to_lower(f->object);
        for (const std::string& n : lower_hops) {
            if (contains(subject, n) || contains(object, n)) {
                candidates.add(m.id, kHopRelevance);
                break;
            }
        }
    }
}

// Every candidate's memory, read in slices of at most kFetchSlice ids.
std::unordered_map<Uuid, MemObject, UuidHash> fetch_candidates(const StorageBackend& storage,
                                                               const Candidates& candidates) {
    std::vector<Uuid> ids;
    ids.reserve(candidates.size());
    for (const auto& [id, relevance] : candidates.list()) ids.push_back(id);
    std::unordered_map<Uuid, MemObject, UuidHash> fetched;
    for (size_t start = 0; start < ids.size(); start += kFetchSlice) {
        const size_t end = std::min(ids.size(), start + kFetchSlice);
        std::vector<Uuid> slice(ids.begin() + static_cast<ptrdiff_t>(start),
                                ids.begin() + static_cast<ptrdiff_t>(end));
        for (MemObject& m : storage.get_memories_batch(slice)) {
            Uuid id = m.id;
            fetched.emplace(id, std::move(m));
        }
    }
    return fetched;
}

float temporal_signal(TemporalIntent intent, const MemObject& m, Instant now) {
    // Dated by when it was said, when it was said earlier than stored.
    const Instant when = m.temporal.event_time.value_or(m.temporal.ingestion_time);
    int64_t whole_hours = whole_hours_between(when, now);
    if (whole_hours < 0) whole_hours = 0;
    const float hours = static_cast<float>(whole_hours);
    switch (intent) {
        case TemporalIntent::None:
            return std::exp(-hours / kDefaultRecencyHours);
        case TemporalIntent::Recent:
            return std::exp(-hours / kRecentRecencyHours);
        case TemporalIntent::Earliest:
            return std::min(hours / kEarliestAgeHours, 1.0f);
        case TemporalIntent::Sequence:
            return m.temporal.event_time ? kSequenceWithEventTime : kSequenceWithoutEventTime;
    }
    return 0;
}

// 1 when the memory was said by the person asked about, or is a relationship naming them.
float person_signal(const MemObject& m, const std::optional<Uuid>& person_id) {
    if (!person_id) return 0;
    if (m.source.identity_id && *m.source.identity_id == *person_id) return 1;
    if (const auto* r = m.content.get_if<MemContent::Relationship>())
        if (r->person_a == *person_id || r->person_b == *person_id) return 1;
    return 0;
}

// Highest score first; a NaN score ranks last; equal scores keep candidate order.
void rank_and_cut(std::vector<RetrievalResult>& results, uint64_t limit) {
    std::stable_sort(results.begin(), results.end(),
                     [](const RetrievalResult& a, const RetrievalResult& b) {
                         const float x = std::isnan(a.score) ? -INFINITY : a.score;
                         const float y = std::isnan(b.score) ? -INFINITY : b.score;
                         return x > y;
                     });
    if (results.size() > limit) results.resize(limit);
}

}  // namespace

std::vector<RetrievalResult> RetrievalEngine::retrieve(const RetrievalQuery& query) const {
    const TemporalIntent intent = detect_temporal_intent(query.text);
    const std::unordered_set<std::string> names =
        expansion_names(storage, query.text, extract_query_terms(query.text));

    Candidates candidates;
    add_primary_candidates(storage, index, query, candidates);
    add_expansion_hits(storage, names, query.limit, candidates);
    add_temporal_window(storage, intent, query.limit, candidates);
    add_one_hop(storage, query.limit, candidates);
    const std::unordered_map<Uuid, MemObject, UuidHash> fetched =
        fetch_candidates(storage, candidates);

    float rw = relevance_weight, tw = temporal_weight, sw = salience_weight;
    if (intent != TemporalIntent::None) {
        rw = rw * kTemporalCueRelevanceFactor;
        tw = tw * kTemporalCueTemporalFactor;
        sw = sw * kTemporalCueSalienceFactor;
    }
    std::vector<RetrievalResult> results;
    results.reserve(fetched.size());
    for (const auto& [id, relevance] : candidates.list()) {
        auto it = fetched.find(id);
        if (it == fetched.end()) continue;  // deleted since it was listed or indexed
        const MemObject& m = it->second;
        // Contact details reach only a caller scoped to their owner or their channel.
        if (is_sensitive(m.tags) && !shown_in_scope(m.source, query.person_id, query.channel, {}))
            continue;
        const float temporal = temporal_signal(intent, m, query.now);
        const float salience = m.salience.effective_score;
        const float person_match = person_signal(m, query.person_id);
        const float channel_match = query.channel && *query.channel == m.source.channel ? 1 : 0;
        const float score = rw * relevance + tw * temporal + sw * salience +
                            person_weight * person_match + channel_weight * channel_match;
        results.push_back(
            RetrievalResult{m, score, relevance, temporal, salience, person_match, channel_match});
    }
    rank_and_cut(results, query.limit);
    return results;
}

}  // namespace norvex_core
