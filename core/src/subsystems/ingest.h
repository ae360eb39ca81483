// Ingesting messages (ingest.cpp): one at a time, or many in one transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "rules/fact_phrases.h"
#include "rules/preference_phrases.h"
#include "storage/backend.h"
#include "support/clock.h"
#include "records/memory.h"

namespace norvex_core {

// One message with what ingest takes about it. The texts are views: what they view must
// outlive the call that is given them.
struct IngestMessage {
    std::string_view text;
    std::string_view channel;
    std::optional<std::string_view> user_id;
    std::optional<float> salience;
    std::optional<std::vector<float>> embedding;
    // When it was said; absent means now. The message and the knowledge filed from it are
    // dated by it (event time, and the row's place in every time order and time filter);
    // decay still counts from when they are stored.
    std::optional<Instant> said_at;
    // From this instant the message and the knowledge filed from it are left out of every
    // read, and the next consolidation cycle deletes them. Absent means never.
    std::optional<Instant> expires_at;
    // The sender's display name: given to the person made for a user_id seen for the first
    // time (as add_person names them); a known person keeps their name.
    std::optional<std::string_view> sender_name = std::nullopt;
    // What the host's own reader found in the text: filed after what the engine reads from
    // it, as the engine's own are (the sender's, dated by the message, a contradicting fact
    // superseding the sender's stored ones), in the message's transaction.
    std::vector<InferredFact> host_facts = {};
    std::vector<InferredPreference> host_preferences = {};
};

// Called with (messages done, messages in the call) while a batch is stored.
using IngestProgress = std::function<void(uint64_t done, uint64_t total)>;

// A short-lived view over the storage, the vector index and the engine's ingest counter.
struct IngestPipeline {
    StorageBackend& storage;
    VectorSearch& index;
    std::atomic<uint64_t>& ingest_count;
    // Whether the broader statement readers run after the phrase rules.
    Extraction extraction = Extraction::Full;

    // Stores the message as an episodic memory with the sender resolved and counted when
    // `user_id` is given, and files the facts, preferences and relationships its text states,
    // a contradicting fact superseding the stored ones: all of it in one write transaction, so
    // it is stored whole or not at all. Then indexes the embedding, if any, and runs a
    // consolidation cycle when the counter reaches a multiple of 100 (its failure is logged,
    // not thrown). Arguments are checked by the caller. Throws NorvexError when the message
    // cannot be stored; nothing of it is then stored and the counter does not move.
    MemObject ingest(IngestMessage message) const;

    // The same for every message, in order, in one write transaction: all are stored or none
    // is. A consolidation cycle runs inside it after each message that brings the counter to
    // a multiple of 100, as it would after that many single ingests (a cycle that fails is
    // logged, and what it did before failing stays, as after a single ingest). `progress`, when
    // given, is called every kProgressStep messages inside the transaction and, for every
    // batch, once more with (total, total) as the last thing before the commit (an empty batch:
    // once with (0, 0), nothing stored); what it throws ends the call and undoes it, so a
    // batch it fails is never stored. A failure to store a message is thrown with the
    // message's position ("message 3: ..."). Returns the ids of the stored messages, in order.
    std::vector<Uuid> ingest_many(std::vector<IngestMessage> messages,
                                  const IngestProgress& progress) const;

    static constexpr uint64_t kProgressStep = 100;

  private:
    // Counts this ingest and runs the cycle when the count is a multiple of 100.
    void consolidate_if_due() const;
};

}  // namespace norvex_core
