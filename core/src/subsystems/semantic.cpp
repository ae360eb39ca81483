// Facts and preferences are ordinary semantic memories; the store keeps no state and never
// deduplicates. Supersession is a link row plus a demotion of the old fact's salience.
#include "subsystems/semantic.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "support/text.h"

namespace norvex_core {

namespace {

// A superseded fact keeps this share of its base score: still found, ranked below the fact
// that replaced it.
constexpr float kSupersededBaseShare = 0.3f;

MemObject build_semantic(MemContent content, MemSource source, float confidence,
                         std::optional<std::vector<float>> embedding,
                         std::optional<Instant> said_at) {
    MemObjectBuilder b;
    b.content = std::move(content);
    b.tier = MemoryTier::Semantic;
    b.source = std::move(source);
    b.embedding = std::move(embedding);
    b.salience = Salience::with_base(confidence);
    b.event_time = said_at;
    return std::move(b).build();
}

bool contains_lower(const std::string& haystack_lower, const std::string& needle_lower) {
    return haystack_lower.find(needle_lower) != std::string::npos;
}


}  // namespace

MemObject SemanticStore::add_fact(std::string_view subject, std::string_view predicate,
                                  std::string_view object, MemSource source, float confidence,
                                  std::optional<std::vector<float>> embedding,
                                  std::vector<std::string> tags) const {
    MemObject m = build_semantic(
        MemContent{MemContent::Fact{std::string(subject), std::string(predicate),
                                    std::string(object)}},
        std::move(source), confidence, std::move(embedding), said_at);
    m.tags = std::move(tags);
    storage.store_memory(m);
    if (m.embedding) index.added(m.id, *m.embedding);
    return m;
}

MemObject SemanticStore::add_preference(std::string_view key, std::string_view value,
                                        float confidence) const {
    MemSource source;
    source.channel = "system";
    return add_preference(key, value, confidence, std::move(source));
}

MemObject SemanticStore::add_preference(std::string_view key, std::string_view value,
                                        float confidence, MemSource source) const {
    MemObject m = build_semantic(
        MemContent{MemContent::Preference{std::string(key), std::string(value), confidence}},
        std::move(source), confidence, std::nullopt, said_at);
    storage.store_memory(m);
    return m;
}

std::vector<MemObject> SemanticStore::query_facts(std::string_view entity) const {
    const std::string needle = text::to_lower(entity);
    return storage.list(
        {.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit, .keep = [&needle](const MemContent& c) {
            const auto* fact = c.get_if<MemContent::Fact>();
            return fact && (contains_lower(text::to_lower(fact->subject), needle) ||
                            contains_lower(text::to_lower(fact->object), needle));
        }});
}

std::vector<MemObject> SemanticStore::query_preferences(std::string_view key_fragment) const {
    const std::string needle = text::to_lower(key_fragment);
    return storage.list(
        {.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit, .keep = [&needle](const MemContent& c) {
            const auto* pref = c.get_if<MemContent::Preference>();
            return pref && contains_lower(text::to_lower(pref->key), needle);
        }});
}

std::vector<std::pair<MemObject, float>> SemanticStore::find_contradictions(
    std::string_view subject, std::string_view predicate, std::string_view object,
    const std::optional<Uuid>& person) const {
    const std::string subject_l = text::to_lower(subject);
    const std::string predicate_l = text::to_lower(predicate);
    const std::string object_l = text::to_lower(object);
    // The facts query_facts(subject) would return, narrowed to the same subject and
    // predicate with another object. Equal lower-cased subjects imply containment, so one
    // filter gives the same list.
    std::vector<std::pair<MemObject, float>> out;
    auto keep = [&](const MemContent& c) {
        const auto* fact = c.get_if<MemContent::Fact>();
        return fact && text::to_lower(fact->subject) == subject_l &&
               text::to_lower(fact->predicate) == predicate_l &&
               text::to_lower(fact->object) != object_l;
    };
    // Most stored facts differ in subject or predicate: the storage looks up those of this
    // subject and predicate rather than reading every row of the window.
    MemoryQuery q{.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit, .keep = keep};
    q.fact = FactKey{subject_l, predicate_l};
    q.fact_owner = person;
    for (MemObject& m : storage.list(q)) {
        if (m.source.identity_id != person) continue;  // another person's knowledge
        float score = m.salience.effective_score;
        out.emplace_back(std::move(m), score);
    }
    return out;
}

size_t SemanticStore::settle_facts_of(const Uuid& person) const {
    MemoryQuery q{.tier = MemoryTier::Semantic, .person_id = person, .keep = [](const MemContent& c) {
                      return c.get_if<MemContent::Fact>() != nullptr;
                  }};
    std::vector<MemObject> facts = storage.list(q);
    if (facts.size() < 2) return 0;
    std::vector<Uuid> ids;
    ids.reserve(facts.size());
    for (const MemObject& m : facts) ids.push_back(m.id);
    std::unordered_set<Uuid, UuidHash> superseded;
    for (const auto& [newer, older] : storage.superseders_of(ids)) superseded.insert(older);
    std::erase_if(facts, [&](const MemObject& m) { return superseded.contains(m.id); });

    // Newest first by the time each was said; the first of each key is its current value.
    const auto said = [](const MemObject& m) {
        return m.temporal.event_time.value_or(m.temporal.ingestion_time);
    };
    std::stable_sort(facts.begin(), facts.end(),
                     [&](const MemObject& a, const MemObject& b) { return said(b) < said(a); });
    struct Current {
        Uuid id;
        std::string object;  // lower-cased
        std::vector<Uuid> older;
    };
    std::map<std::pair<std::string, std::string>, Current> current;
    for (const MemObject& m : facts) {
        const auto& fact = *m.content.get_if<MemContent::Fact>();
        std::pair key{text::to_lower(fact.subject), text::to_lower(fact.predicate)};
        std::string object = text::to_lower(fact.object);
        auto [it, first] = current.try_emplace(std::move(key), Current{m.id, object, {}});
        if (!first && object != it->second.object) it->second.older.push_back(m.id);
    }
    size_t total = 0;
    for (const auto& [key, c] : current) {
        if (c.older.empty()) continue;
        size_t merged = 0;
        merge_facts_into(c.older, c.id, merged);
        total += merged;
    }
    return total;
}

void SemanticStore::merge_facts(const Uuid& old_id, const Uuid& new_id) const {
    size_t merged = 0;
    merge_facts_into({old_id}, new_id, merged);
}

void SemanticStore::merge_facts_into(const std::vector<Uuid>& old_ids, const Uuid& new_id,
                                     size_t& merged) const {
    // The old fact keeps everything but its salience: the base score falls to a share of the
    // stored one and the effective score follows.
    storage.link_and_rescore(new_id, old_ids, LinkRelation::Supersedes, 1.0f,
                             [](const Salience& stored) {
                                 Salience s = stored;
                                 s.base_score = s.base_score * kSupersededBaseShare;
                                 s.recompute();
                                 return s;
                             },
                             merged);
}

}  // namespace norvex_core
