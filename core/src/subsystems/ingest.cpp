// Ingesting messages: each one's sender, episode and the knowledge its text states, stored
// in one transaction, and the consolidation cycle on every hundredth message.
#include "subsystems/ingest.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "subsystems/consolidation.h"
#include "records/error.h"
#include "subsystems/inference.h"
#include "subsystems/people.h"
#include "subsystems/relationship.h"
#include "subsystems/semantic.h"
#include "support/json.h"
#include "support/log.h"

namespace norvex_core {

namespace {

constexpr uint64_t kConsolidationEvery = 100;
constexpr float kDefaultSalience = 0.5f;

// An event held back until the rows it reports have committed, so that a message that is
// rolled back reports nothing.
struct HeldEvent {
    log::Level level = log::Level::Info;
    std::string message;
    std::array<std::string_view, 3> names{};  // static texts
    std::array<std::string, 3> values{};
    size_t fields = 0;  // 0 or 3

    void emit() const {
        if (!log::enabled()) return;
        if (fields == 0) {
            log::emit(level, message);
        } else {
            log::emit(level, message,
                      {{names[0], values[0]}, {names[1], values[1]}, {names[2], values[2]}});
        }
    }
};

HeldEvent event3(std::string message, std::array<std::string_view, 3> names,
                 std::array<std::string, 3> values) {
    return HeldEvent{log::Level::Info, std::move(message), names, std::move(values), 3};
}

// What one message stored: its episode, the ids of the memories filed from its text, and the
// events to report once it has committed.
struct Filed {
    MemObject memory;
    std::vector<Uuid> knowledge;
    std::vector<HeldEvent> events;
};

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

// Look-ups of a sender that a concurrent forget_person may undo, at most.
constexpr int kSenderAttempts = 16;

// The sender resolved (created on first sight) and held for the transaction against a
// concurrent forget (StorageBackend::hold_person), before anything naming it is written. A
// person forgotten between the look-up and the hold is looked up again: its identity went
// with it, so the sender becomes a new person, as after the forget.
Uuid held_sender(StorageBackend& storage, std::string_view channel, std::string_view user_id) {
    for (int attempt = 1;; ++attempt) {
        const Person sender =
            PeopleGraph{storage}.resolve_identity(channel, user_id, std::nullopt, std::nullopt);
        if (storage.hold_person(sender.id)) return sender.id;
        if (attempt == kSenderAttempts)
            throw NorvexError::storage("the sender was forgotten at each of " +
                                       std::to_string(kSenderAttempts) + " look-ups");
    }
}

// The sender: resolved, held, and its interaction counted.
Uuid resolve_sender(StorageBackend& storage, std::string_view channel,
                    std::string_view user_id) {
    const Uuid sender = held_sender(storage, channel, user_id);
    PeopleGraph{storage}.record_interaction(sender);
    return sender;
}

// The senders of one batch: each identity resolved once, and each person's interactions
// counted together, written before the batch commits (the same counts, one write a person
// instead of a lookup and a write a message). Within the batch an identity keeps the person it
// first resolved to, as it would if the batch held the identity's row for its duration.
class BatchSenders {
  public:
    Uuid resolve(StorageBackend& storage, std::string_view channel, std::string_view user_id) {
        std::string key;
        key.reserve(channel.size() + 1 + user_id.size());
        key.append(channel).push_back('\0');
        key.append(user_id);
        auto [it, added] = person_of_.try_emplace(std::move(key));
        if (added) {
            it->second = counts_.size();
            counts_.emplace_back(held_sender(storage, channel, user_id), 0u);
        }
        auto& [person, count] = counts_[it->second];
        if (count < UINT32_MAX) ++count;
        return person;
    }

    // Writes the counts (in the order the senders first spoke).
    void record(StorageBackend& storage) const {
        const Instant now = Instant::now();
        for (const auto& [person, count] : counts_) storage.record_interactions(person, count, now);
    }

  private:
    std::unordered_map<std::string, size_t> person_of_;  // identity -> index in counts_
    // Two identities of one person are two entries: the counts add up in storage.
    std::vector<std::pair<Uuid, uint32_t>> counts_;
};

// A stated fact: when it contradicts stored facts it is stored and supersedes them (all
// merges written together; a failure is the caller's); otherwise storing it is best effort.
void file_fact(SemanticStore& store, const InferredFact& fact, const MemSource& message,
               Filed& filed) {
    auto contradictions = store.find_contradictions(fact.subject, fact.predicate, fact.object,
                                                    message.identity_id);
    if (contradictions.empty()) {
        try {
            filed.knowledge.push_back(store
                                          .add_fact(fact.subject, fact.predicate, fact.object,
                                                    knowledge_source(message), fact.confidence,
                                                    std::nullopt)
                                          .id);
        } catch (const NorvexError&) {
            // The message is stored either way.
        }
        return;
    }
    MemObject added = store.add_fact(fact.subject, fact.predicate, fact.object,
                                     knowledge_source(message), fact.confidence, std::nullopt);
    filed.knowledge.push_back(added.id);
    std::vector<Uuid> old_ids;
    old_ids.reserve(contradictions.size());
    for (const auto& [old, score] : contradictions) old_ids.push_back(old.id);
    size_t merged = 0;
    store.merge_facts_into(old_ids, added.id, merged);
    for (size_t i = 0; i < merged; ++i)
        filed.events.push_back(event3("Contradiction resolved: superseded old fact",
                                      {"subject", "predicate", "new"},
                                      {fact.subject, fact.predicate, fact.object}));
}

// Relationships named in the text, each with its inverse: stored as facts (best effort),
// each announced by an event either way.
void file_relationships(SemanticStore& store, std::string_view text, const MemSource& message,
                        Filed& filed) {
    for (const InferredRelationship& rel : with_inverses(extract_relationships(text))) {
        try {
            filed.knowledge.push_back(store
                                          .add_fact(rel.person_a, rel.relation, rel.person_b,
                                                    knowledge_source(message), rel.confidence,
                                                    std::nullopt)
                                          .id);
        } catch (const NorvexError&) {
        }
        filed.events.push_back(event3("Auto-extracted relationship", {"a", "relation", "b"},
                                      {rel.person_a, rel.relation, rel.person_b}));
    }
}

// Stores one message and what its text states. The caller holds a write transaction and
// indexes the embedding once it has committed.
// `senders`, in a batch, resolves and counts the sender instead.
Filed file_message(StorageBackend& storage, VectorSearch& index, const IngestMessage& message,
                   BatchSenders* senders = nullptr) {
    MemSource source = from_channel(message.channel);
    if (message.user_id)
        source.identity_id = senders ? senders->resolve(storage, message.channel, *message.user_id)
                                     : resolve_sender(storage, message.channel, *message.user_id);

    InferredKnowledge knowledge = extract(message.text);
    MemObjectBuilder builder;
    builder.content = MemContent{MemContent::Text{std::string(message.text)}};
    builder.tier = MemoryTier::Episodic;
    builder.source = std::move(source);
    builder.embedding = message.embedding;  // the memory keeps its own copy
    builder.salience = Salience::with_base(message.salience.value_or(kDefaultSalience));
    builder.durability = knowledge.durability;
    builder.event_time = message.said_at;
    Filed filed;
    filed.memory = std::move(builder).build();
    storage.store_memory(filed.memory);

    const MemSource& said_by = filed.memory.source;
    SemanticStore store{storage, index, message.said_at};
    for (const InferredFact& fact : knowledge.facts) file_fact(store, fact, said_by, filed);
    for (const InferredPreference& pref : knowledge.preferences) {
        try {
            filed.knowledge.push_back(
                store.add_preference(pref.key, pref.value, pref.confidence, knowledge_source(said_by))
                    .id);
        } catch (const NorvexError&) {
            // Preferences are best effort.
        }
    }
    file_relationships(store, message.text, said_by, filed);

    // What the text stated goes with the message: a message that must be gone by a date
    // leaves nothing of itself behind.
    if (message.expires_at) {
        storage.set_expiry(filed.memory.id, message.expires_at);
        for (const Uuid& id : filed.knowledge) storage.set_expiry(id, message.expires_at);
    }
    return filed;
}

std::string cycle_event(uint64_t n) {
    std::string event = "Auto-consolidation triggered at ingest #";
    json::append_u64(event, n);
    return event;
}

}  // namespace

MemObject IngestPipeline::ingest(IngestMessage message) const {
    Filed filed;
    storage.write_transaction([&] { filed = file_message(storage, index, message); });
    if (message.embedding) index.added(filed.memory.id, std::move(*message.embedding));
    for (const HeldEvent& e : filed.events) e.emit();
    consolidate_if_due();
    return std::move(filed.memory);
}

std::vector<Uuid> IngestPipeline::ingest_many(std::vector<IngestMessage> messages,
                                              const IngestProgress& progress) const {
    const uint64_t total = messages.size();
    std::vector<Uuid> ids;
    std::vector<HeldEvent> events;
    std::vector<Uuid> swept;  // deleted by the cycles: dropped from the index after the commit
    KeptEpisodes kept;        // the cycles' episode window, read once
    BatchSenders senders;
    // The counter values these messages draw, as single ingests would have drawn them one by
    // one; the counter moves only when they are stored.
    const uint64_t counted_before = ingest_count.load(std::memory_order_relaxed);
    if (total > 0) {
        ids.reserve(messages.size());
        storage.write_transaction([&] {
            for (size_t i = 0; i < messages.size(); ++i) {
                Filed filed;
                try {
                    filed = file_message(storage, index, messages[i], &senders);
                } catch (const NorvexError& e) {
                    throw NorvexError(e.kind(), "message " + std::to_string(i) + ": " + e.message());
                }
                ids.push_back(filed.memory.id);
                kept.stored(filed.memory);
                for (HeldEvent& e : filed.events) events.push_back(std::move(e));
                if (const uint64_t n = counted_before + i + 1; n % kConsolidationEvery == 0) {
                    events.push_back(HeldEvent{log::Level::Info, cycle_event(n)});
                    try {
                        ConsolidationEngine{storage, index, &swept, false, &kept}.run_consolidation_cycle();
                    } catch (const NorvexError& e) {
                        kept.forget();
                        events.push_back(
                            HeldEvent{log::Level::Warn, "Auto-consolidation failed: " + e.display()});
                    }
                }
                if (progress && (i + 1) % kProgressStep == 0 && i + 1 < total) progress(i + 1, total);
            }
            senders.record(storage);
        });
        ingest_count.fetch_add(total, std::memory_order_relaxed);
        for (size_t i = 0; i < messages.size(); ++i)
            if (messages[i].embedding) index.added(ids[i], std::move(*messages[i].embedding));
        for (const Uuid& id : swept) index.removed(id);
        for (const HeldEvent& e : events) e.emit();
    }
    if (progress) progress(total, total);
    return ids;
}

void IngestPipeline::consolidate_if_due() const {
    // Every value of the counter is drawn by exactly one ingest, so each multiple of 100
    // runs exactly one cycle.
    const uint64_t n = ingest_count.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kConsolidationEvery != 0) return;
    log::info(cycle_event(n));
    try {
        ConsolidationEngine{storage, index, nullptr, false}.run_consolidation_cycle();
    } catch (const NorvexError& e) {
        log::warn("Auto-consolidation failed: " + e.display());
    }
}

}  // namespace norvex_core
