// SemanticStore: facts and preferences as semantic memories, and the supersession of
// contradicted facts. A short-lived view over the engine's storage and index.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/backend.h"
#include "records/memory.h"

namespace norvex_core {

struct SemanticStore {
    StorageBackend& storage;
    VectorSearch& index;  // only add_fact uses it
    // When set, the memories this view stores are dated by it (their event time), as the
    // message they were filed from.
    std::optional<Instant> said_at = std::nullopt;

    // Stores a new fact memory (tier semantic, salience from the confidence, the given tags)
    // and indexes its embedding when one is given.
    MemObject add_fact(std::string_view subject, std::string_view predicate,
                       std::string_view object, MemSource source, float confidence,
                       std::optional<std::vector<float>> embedding,
                       std::vector<std::string> tags = {}) const;
    // Stores a new preference memory with source channel "system" and no embedding.
    MemObject add_preference(std::string_view key, std::string_view value,
                             float confidence) const;
    // The same with the given source: a preference stated in a message carries the message's
    // channel and its sender, so it is scoped and attributed like the message.
    MemObject add_preference(std::string_view key, std::string_view value, float confidence,
                             MemSource source) const;
    // Stored facts with the same subject and predicate (ignoring case) and another object,
    // each with its effective score, newest first among the 10,000 newest semantic memories.
    // Only facts of the same source person contradict each other: with `person` the facts
    // that person stated, without one the facts that carry no person. One person's statement
    // never demotes another's.
    std::vector<std::pair<MemObject, float>> find_contradictions(
        std::string_view subject, std::string_view predicate, std::string_view object,
        const std::optional<Uuid>& person = std::nullopt) const;
    // Links new -> old with Supersedes and demotes the old fact's base score by 0.3.
    void merge_facts(const Uuid& old_id, const Uuid& new_id) const;
    // merge_facts(old, new_id) for each old id, in order, written together. `merged` is the
    // number of merges done, also when one fails: the failure is thrown, the merges before it
    // (and the failed one's link, once stored) stay done.
    void merge_facts_into(const std::vector<Uuid>& old_ids, const Uuid& new_id,
                          size_t& merged) const;
    // Supersession among one person's facts, as if each had been stated in turn: of the
    // person's current facts (none superseding them) with the same subject and predicate
    // (ignoring case), the newest (by the time it was said) supersedes the older ones with
    // another object. What joining two people's knowledge needs, where each brought its own
    // current value. Returns the number of facts superseded; a failure is thrown.
    size_t settle_facts_of(const Uuid& person) const;
    // Facts whose subject or object contains `entity`, ignoring case.
    std::vector<MemObject> query_facts(std::string_view entity) const;
    // Preferences whose key contains `key_fragment`, ignoring case.
    std::vector<MemObject> query_preferences(std::string_view key_fragment) const;
};

// The semantic memories the queries look through: the newest by insertion.
inline constexpr uint64_t kSemanticScanLimit = 10000;

}  // namespace norvex_core
