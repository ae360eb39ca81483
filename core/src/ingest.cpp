// Ingesting one message: its sender, the episode, the knowledge its text states, and the
// consolidation cycle on every hundredth message.
#include "ingest.h"

#include <string>
#include <utility>

#include "consolidation.h"
#include "error.h"
#include "inference.h"
#include "people.h"
#include "relationship.h"
#include "semantic.h"
#include "support/json.h"
#include "support/log.h"

namespace norvex_core {

namespace {

constexpr uint64_t kConsolidationEvery = 100;
constexpr float kDefaultSalience = 0.5f;

MemSource from_channel(std::string_view channel) {
    MemSource s;
    s.channel = std::string(channel);
    return s;
}

// Where knowledge filed from a message comes from: the message's channel and its sender, when
// the message names one. The sender owns what they state; nobody else's statement supersedes it.
MemSource knowledge_source(const MemSource& message) {
    MemSource s;
    s.channel = message.channel;
    s.identity_id = message.identity_id;
    return s;
}

// The sender: resolved (created on first sight) and its interaction counted.
Uuid resolve_sender(StorageBackend& storage, std::string_view channel,
                    std::string_view user_id) {
    PeopleGraph people{storage};
    Person sender = people.resolve_identity(channel, user_id, std::nullopt, std::nullopt);
    people.record_interaction(sender.id);
    return sender.id;
}

// A stated fact: when it contradicts stored facts it is stored and supersedes them (all
// merges written together; each merge done gets its event, also when a later one fails, and
// a failure is the caller's); otherwise storing it is best effort.
void file_fact(SemanticStore& store, const InferredFact& fact, const MemSource& message) {
    auto contradictions = store.find_contradictions(fact.subject, fact.predicate, fact.object,
                                                    message.identity_id);
    if (contradictions.empty()) {
        try {
            store.add_fact(fact.subject, fact.predicate, fact.object, knowledge_source(message),
                           fact.confidence, std::nullopt);
        } catch (const NorvexError&) {
            // The message is stored either way.
        }
        return;
    }
    MemObject added = store.add_fact(fact.subject, fact.predicate, fact.object,
                                     knowledge_source(message), fact.confidence, std::nullopt);
    std::vector<Uuid> old_ids;
    old_ids.reserve(contradictions.size());
    for (const auto& [old, score] : contradictions) old_ids.push_back(old.id);
    size_t merged = 0;
    auto report_merged = [&] {
        for (size_t i = 0; i < merged; ++i)
            log::info("Contradiction resolved: superseded old fact",
                      {{"subject", fact.subject}, {"predicate", fact.predicate}, {"new", fact.object}});
    };
    try {
        store.merge_facts_into(old_ids, added.id, merged);
    } catch (const NorvexError&) {
        report_merged();
        throw;
    }
    report_merged();
}

// Relationships named in the text, each with its inverse: stored as facts (best effort),
// each announced by an event either way.
void file_relationships(SemanticStore& store, std::string_view text, const MemSource& message) {
    for (const InferredRelationship& rel : with_inverses(extract_relationships(text))) {
        try {
            store.add_fact(rel.person_a, rel.relation, rel.person_b, knowledge_source(message),
                           rel.confidence, std::nullopt);
        } catch (const NorvexError&) {
        }
        log::info("Auto-extracted relationship",
                  {{"a", rel.person_a}, {"relation", rel.relation}, {"b", rel.person_b}});
    }
}

}  // namespace

MemObject IngestPipeline::ingest(std::string_view text, std::string_view channel,
                                 std::optional<std::string_view> user_id,
                                 std::optional<float> salience,
                                 std::optional<std::vector<float>> embedding) const {
    MemSource source = from_channel(channel);
    if (user_id) source.identity_id = resolve_sender(storage, channel, *user_id);

    InferredKnowledge knowledge = extract(text);
    MemObjectBuilder builder;
    builder.content = MemContent{MemContent::Text{std::string(text)}};
    builder.tier = MemoryTier::Episodic;
    builder.source = std::move(source);
    builder.embedding = embedding;  // the memory keeps its own copy
    builder.salience = Salience::with_base(salience.value_or(kDefaultSalience));
    builder.durability = knowledge.durability;
    MemObject memory = std::move(builder).build();
    storage.store_memory(memory);
    if (embedding) index.insert(memory.id, std::move(*embedding));

    SemanticStore store{storage, index};
    for (const InferredFact& fact : knowledge.facts) file_fact(store, fact, memory.source);
    for (const InferredPreference& pref : knowledge.preferences) {
        try {
            store.add_preference(pref.key, pref.value, pref.confidence,
                                 knowledge_source(memory.source));
        } catch (const NorvexError&) {
            // Preferences are best effort.
        }
    }
    file_relationships(store, text, memory.source);
    consolidate_if_due();
    return memory;
}

void IngestPipeline::consolidate_if_due() const {
    // Every value of the counter is drawn by exactly one ingest, so each multiple of 100
    // runs exactly one cycle.
    const uint64_t n = ingest_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kConsolidationEvery != 0) return;
    std::string event = "Auto-consolidation triggered at ingest #";
    json::append_u64(event, n);
    log::info(event);
    try {
        ConsolidationEngine{storage, index}.run_consolidation_cycle();
    } catch (const NorvexError& e) {
        log::warn("Auto-consolidation failed: " + e.display());
    }
}

}  // namespace norvex_core
