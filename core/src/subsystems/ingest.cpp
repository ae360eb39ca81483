// Ingesting messages: each one's sender, episode and the knowledge its text states, stored
// in one transaction, and the consolidation cycle on every hundredth message.
#include "subsystems/ingest.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "subsystems/consolidation.h"
#include "records/error.h"
#include "subsystems/inference.h"
#include "subsystems/people.h"
#include "subsystems/relationship.h"
#include "subsystems/semantic.h"
#include "subsystems/understanding.h"
#include "support/json.h"
#include "support/log.h"
#include "support/text.h"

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

// A message's sender as ingest needs it: the person, the name relationships call them by,
// and whether that name is still the one the engine gave them.
//
// Nothing in a person's row records who chose its name: a person created on first sight is
// named after the channel user id it was seen with, and add_person or rename_person set any
// other name. So a sender whose display name still equals the user id they wrote with counts
// as never named, and takes a name they state ("I'm Maya"); a name the host gave, or one
// taken before, is kept.
struct Sender {
    Uuid id;
    std::string name;
    bool unnamed = false;
};

Sender sender_of(const Person& person, std::string_view user_id) {
    return Sender{person.id, person.display_name, person.display_name == user_id};
}

// Look-ups of a sender that a concurrent forget_person may undo, at most.
constexpr int kSenderAttempts = 16;

// The sender resolved (created on first sight) and held for the transaction against a
// concurrent forget (StorageBackend::hold_person), before anything naming it is written. A
// person forgotten between the look-up and the hold is looked up again: its identity went
// with it, so the sender becomes a new person, as after the forget. A new person is first
// seen when the message was said (`said_at`), now for a message without a time.
Person held_sender(StorageBackend& storage, std::string_view channel, std::string_view user_id,
                   std::optional<Instant> said_at,
                   std::optional<std::string_view> name = std::nullopt) {
    for (int attempt = 1;; ++attempt) {
        Person sender = PeopleGraph{storage}.resolve_identity(channel, user_id, name,
                                                              std::nullopt, said_at);
        if (storage.hold_person(sender.id)) return sender;
        if (attempt == kSenderAttempts)
            throw NorvexError::storage("the sender was forgotten at each of " +
                                       std::to_string(kSenderAttempts) + " look-ups");
    }
}

// The sender: resolved, held, and its interaction counted at the message's own time.
Sender resolve_sender(StorageBackend& storage, std::string_view channel, std::string_view user_id,
                      std::optional<Instant> said_at, std::optional<std::string_view> name) {
    const Person sender = held_sender(storage, channel, user_id, said_at, name);
    PeopleGraph{storage}.record_interaction(sender.id, said_at);
    return sender_of(sender, user_id);
}

// The senders of one batch: each identity resolved once, and each person's interactions
// counted together, written before the batch commits (the same counts, one write a person
// instead of a lookup and a write a message). Within the batch an identity keeps the person it
// first resolved to, as it would if the batch held the identity's row for its duration.
// Each person's seen times take in the times of their messages in the batch (now for a
// message without one), as one message at a time would have.
class BatchSenders {
  public:
    Sender& resolve(StorageBackend& storage, std::string_view channel, std::string_view user_id,
                    std::optional<Instant> said_at, std::optional<std::string_view> name) {
        std::string key;
        key.reserve(channel.size() + 1 + user_id.size());
        key.append(channel).push_back('\0');
        key.append(user_id);
        auto [it, added] = person_of_.try_emplace(std::move(key));
        if (added) {
            it->second = counts_.size();
            counts_.push_back(
                {sender_of(held_sender(storage, channel, user_id, said_at, name), user_id)});
        }
        Spoke& spoke = counts_[it->second];
        if (spoke.count < UINT32_MAX) ++spoke.count;
        if (!said_at) {
            spoke.undated = true;
        } else {
            if (!spoke.earliest || *said_at < *spoke.earliest) spoke.earliest = said_at;
            if (!spoke.latest || *spoke.latest < *said_at) spoke.latest = said_at;
        }
        return spoke.sender;
    }

    // Writes the counts (in the order the senders first spoke), with the latest time each
    // spoke at, then the earliest, which can only move first_seen back.
    void record(StorageBackend& storage) const {
        const Instant now = Instant::now();
        for (const Spoke& s : counts_) {
            const Instant last = s.undated || !s.latest ? now : *s.latest;
            storage.record_interactions(s.sender.id, s.count, last);
            if (s.earliest && *s.earliest < last)
                storage.record_interactions(s.sender.id, 0, *s.earliest);
        }
    }

  private:
    std::unordered_map<std::string, size_t> person_of_;  // identity -> index in counts_
    // Two identities of one person are two entries: the counts add up in storage.
    // A sender renamed in the batch is renamed here too, so the batch's later messages use
    // the name.
    struct Spoke {
        Sender sender;
        uint32_t count = 0;
        std::optional<Instant> earliest = std::nullopt;  // of the messages with a time
        std::optional<Instant> latest = std::nullopt;
        bool undated = false;                     // a message without one (said now)
    };
    std::vector<Spoke> counts_;
};

// A stated fact: when it contradicts stored facts it is stored and supersedes them (all
// merges written together; a failure is the caller's); otherwise storing it is best effort.
// `added`, just stored from `fact`, supersedes the sender's stored facts it contradicts (all
// merges written together; a failure is the caller's).
void supersede(SemanticStore& store, const InferredFact& fact, const Uuid& added,
               const std::vector<std::pair<MemObject, float>>& contradictions, Filed& filed) {
    std::vector<Uuid> old_ids;
    old_ids.reserve(contradictions.size());
    for (const auto& [old, score] : contradictions)
        if (old.id != added) old_ids.push_back(old.id);
    if (old_ids.empty()) return;
    size_t merged = 0;
    store.merge_facts_into(old_ids, added, merged);
    for (size_t i = 0; i < merged; ++i)
        filed.events.push_back(event3("Contradiction resolved: superseded old fact",
                                      {"subject", "predicate", "new"},
                                      {fact.subject, fact.predicate, fact.object}));
}

void supersede_contradicted(SemanticStore& store, const InferredFact& fact, const Uuid& added,
                            const MemSource& message, Filed& filed) {
    supersede(store, fact, added,
              store.find_contradictions(fact.subject, fact.predicate, fact.object,
                                        message.identity_id),
              filed);
}

// The tags a fact is filed with: contact details are kept private to their owner.
std::vector<std::string> tags_of(const InferredFact& fact) {
    if (sensitive_predicate(fact.predicate)) return {std::string(kSensitiveTag)};
    return {};
}

void file_fact(SemanticStore& store, const InferredFact& fact, const MemSource& message,
               Filed& filed) {
    auto contradictions = store.find_contradictions(fact.subject, fact.predicate, fact.object,
                                                    message.identity_id);
    if (contradictions.empty()) {
        try {
            filed.knowledge.push_back(store
                                          .add_fact(fact.subject, fact.predicate, fact.object,
                                                    knowledge_source(message), fact.confidence,
                                                    std::nullopt, tags_of(fact))
                                          .id);
        } catch (const NorvexError&) {
            // The message is stored either way.
        }
        return;
    }
    MemObject added = store.add_fact(fact.subject, fact.predicate, fact.object,
                                     knowledge_source(message), fact.confidence, std::nullopt,
                                     tags_of(fact));
    filed.knowledge.push_back(added.id);
    supersede(store, fact, added.id, contradictions, filed);
}

// Relationships named in the text, each with its inverse: stored as facts (best effort),
// each announced by an event either way.
void file_relationships(SemanticStore& store, const std::vector<InferredRelationship>& rels,
                        const MemSource& message, Filed& filed) {
    for (const InferredRelationship& rel : with_inverses(rels)) {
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

// Whether the person already stated this fact (same subject, predicate and object, ignoring
// case): a fact of a many-valued predicate said again is not filed a second time.
bool already_stated(const StorageBackend& storage, const InferredFact& fact,
                    const std::optional<Uuid>& person) {
    const std::string subject_l = text::to_lower(fact.subject);
    const std::string predicate_l = text::to_lower(fact.predicate);
    const std::string object_l = text::to_lower(fact.object);
    MemoryQuery q{.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit,
                  .keep = [&](const MemContent& c) {
                      const auto* f = c.get_if<MemContent::Fact>();
                      return f && text::to_lower(f->subject) == subject_l &&
                             text::to_lower(f->predicate) == predicate_l &&
                             text::to_lower(f->object) == object_l;
                  }};
    q.fact = FactKey{subject_l, predicate_l};
    q.fact_owner = person;
    for (const MemObject& m : storage.list(q))
        if (m.source.identity_id == person) return true;
    return false;
}

// What the statement readers find beyond the rules, filed like the rules' knowledge: facts of
// a many-valued predicate beside the stored ones, other facts superseding; relationships with
// their inverses. A sender never named takes the name they state, in this transaction, and
// the relationships read from the message already call them by it.
void file_understood(StorageBackend& storage, SemanticStore& store, Understood read,
                     const InferredKnowledge& rules, const MemSource& said_by, Sender* sender,
                     Filed& filed) {
    for (const InferredFact& fact : read.facts) {
        if (!many_valued(fact.predicate)) {
            file_fact(store, fact, said_by, filed);
            continue;
        }
        if (already_stated(storage, fact, said_by.identity_id)) continue;
        try {
            filed.knowledge.push_back(store
                                          .add_fact(fact.subject, fact.predicate, fact.object,
                                                    knowledge_source(said_by), fact.confidence,
                                                    std::nullopt, tags_of(fact))
                                          .id);
        } catch (const NorvexError&) {
        }
    }
    for (const InferredPreference& pref : read.preferences) {
        try {
            filed.knowledge.push_back(
                store.add_preference(pref.key, pref.value, pref.confidence, knowledge_source(said_by))
                    .id);
        } catch (const NorvexError&) {
        }
    }
    if (sender && sender->unnamed) {
        // The rules' name first, then the readers'.
        const std::vector<InferredFact>& found = read.facts;
        const InferredFact* stated = nullptr;
        for (const auto* facts : {&rules.facts, &found})
            for (const InferredFact& f : *facts)
                if (!stated && f.predicate == "name" && names_a_person(f.object)) stated = &f;
        if (stated && stated->object != sender->name) {
            for (InferredRelationship& r : read.relationships) {
                if (r.person_a == sender->name) r.person_a = stated->object;
                if (r.person_b == sender->name) r.person_b = stated->object;
            }
            storage.rename_person(sender->id, stated->object);
            sender->name = stated->object;
            sender->unnamed = false;
        }
    }
    file_relationships(store, read.relationships, said_by, filed);
}

// Stores one message and what its text states. The caller holds a write transaction and
// indexes the embedding once it has committed.
// `senders`, in a batch, resolves and counts the sender instead.
Filed file_message(StorageBackend& storage, VectorSearch& index, const IngestMessage& message,
                   Extraction extraction, BatchSenders* senders = nullptr) {
    MemSource source = from_channel(message.channel);
    Sender single;
    Sender* sender = nullptr;
    if (message.user_id) {
        if (senders) {
            sender = &senders->resolve(storage, message.channel, *message.user_id,
                                       message.said_at, message.sender_name);
        } else {
            single = resolve_sender(storage, message.channel, *message.user_id, message.said_at,
                                    message.sender_name);
            sender = &single;
        }
        source.identity_id = sender->id;
    }

    InferredKnowledge knowledge = extract(message.text);
    const std::vector<InferredRelationship> rule_ties = extract_relationships(message.text);
    std::optional<Understood> read;
    if (extraction == Extraction::Full)
        read = understand(message.text, sender ? std::string_view(sender->name) : std::string_view{},
                          knowledge, rule_ties);
    MemObjectBuilder builder;
    // A message that gives contact details is as private as the details filed from it.
    const auto states_contact = [](const std::vector<InferredFact>& facts) {
        return std::any_of(facts.begin(), facts.end(),
                           [](const InferredFact& f) { return sensitive_predicate(f.predicate); });
    };
    if (states_contact(knowledge.facts) || (read && states_contact(read->facts)) ||
        states_contact(message.host_facts))
        builder.tags.emplace_back(kSensitiveTag);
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
    file_relationships(store, rule_ties, said_by, filed);
    if (read) file_understood(storage, store, std::move(*read), knowledge, said_by, sender, filed);
    // The host's reader files what it found like the engine's own, but its failures are the
    // message's: the host asked for these records and must not be told they are stored.
    for (const InferredFact& fact : message.host_facts) {
        MemObject added = store.add_fact(fact.subject, fact.predicate, fact.object,
                                         knowledge_source(said_by), fact.confidence, std::nullopt,
                                         tags_of(fact));
        filed.knowledge.push_back(added.id);
        supersede_contradicted(store, fact, added.id, said_by, filed);
    }
    for (const InferredPreference& pref : message.host_preferences)
        filed.knowledge.push_back(
            store.add_preference(pref.key, pref.value, pref.confidence, knowledge_source(said_by))
                .id);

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
    storage.write_transaction([&] { filed = file_message(storage, index, message, extraction); });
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
                    filed = file_message(storage, index, messages[i], extraction, &senders);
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
            // The last report runs before the commit: what it throws still undoes the batch,
            // so a caller never hears of a failure for a batch that was stored.
            if (progress) progress(total, total);
        });
        ingest_count.fetch_add(total, std::memory_order_relaxed);
        for (size_t i = 0; i < messages.size(); ++i)
            if (messages[i].embedding) index.added(ids[i], std::move(*messages[i].embedding));
        for (const Uuid& id : swept) index.removed(id);
        for (const HeldEvent& e : events) e.emit();
    } else if (progress) {
        progress(0, 0);  // an empty batch stores nothing, and still reports once
    }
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
