// Norvex: the engine object for one database file, and the entry point of every public
// operation. Each method checks its arguments, makes a short-lived view of the subsystem
// that does the work over the storage (and the vector index where needed), and returns its
// result or throws NorvexError: InvalidInput for arguments it refuses (before anything is
// stored), NotFound for an unknown id where one is required, Storage when the file fails.
// Every method may be called from several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include "records/error.h"
#include "records/memory.h"
#include "records/stored_memory.h"
#include "storage/backend.h"
#include "subsystems/belief.h"
#include "subsystems/history.h"
#include "subsystems/ingest.h"
#include "subsystems/people.h"
#include "subsystems/retention.h"

namespace norvex_core {

struct RetrievalResult;
struct SearchResult;
struct ConsolidationReport;

class Norvex {
public:
    // Opens or creates the database, fills the vector index from the stored embeddings,
    // creates the working memory and sets the ingest counter to 0. Throws NorvexError.
    // `db_path` is a file name or an SQLite URI ("file:..."), or a PostgreSQL URL
    // ("postgresql://user@host:5432/db" or "postgres://...") naming a store on a server, in
    // the schema OpenOptions::schema names (PostgresStorage). Read-only (asked for, or
    // because the file cannot be written; see OpenOptions), nothing is written to the file:
    // searches use what it holds (a graph built is kept in memory only) and every method
    // that writes throws NorvexError::Storage naming the method and why the file is read-only.
    explicit Norvex(std::string_view db_path, OpenOptions options = {});
    Norvex(const Norvex&) = delete;
    Norvex& operator=(const Norvex&) = delete;

    // Stores `text` as an episodic memory from `channel` (salience 0.5 unless given; the
    // embedding, if any, is indexed), resolving and counting the sender when `user_id` is
    // given. Facts, preferences and relationships found in the text are stored as semantic
    // memories; a fact that contradicts stored facts supersedes them (link + demoted
    // salience). Every hundredth ingest of this engine runs a consolidation cycle, whose
    // failure is logged, not thrown. Returns the stored memory. InvalidInput: text, channel
    // or user_id not UTF-8, salience not a finite 32-bit number, an embedding value that is
    // not finite ("embedding must hold finite numbers").
    // Everything one message stores (sender and count, the message, the knowledge filed from
    // it, the supersessions) commits together or not at all. `timestamp`: when the message
    // was said (dates it and what is filed from it; decay still counts from now);
    // `expires_at`: from then on the message and what is filed from it are left out of every
    // read, and the next cycle deletes them.
    MemObject ingest(std::string_view text, std::string_view channel,
                     std::optional<std::string_view> user_id, std::optional<float> salience,
                     std::optional<std::vector<float>> embedding,
                     std::optional<Instant> timestamp = std::nullopt,
                     std::optional<Instant> expires_at = std::nullopt);
    // The same for a message given whole, with what the host's own reader found in it
    // (IngestMessage::host_facts and host_preferences: InvalidInput "facts: ..." for an empty
    // text or a confidence outside [0, 1]).
    MemObject ingest(IngestMessage message);
    // Every message as ingest would store it, in order, in one transaction: all or none
    // (ingest.h). Each message is checked as ingest checks its arguments before anything is
    // stored; InvalidInput "message {i}: ..." names the first bad one. Returns the ids.
    std::vector<Uuid> ingest_many(std::vector<IngestMessage> messages,
                                  const IngestProgress& progress = {});

    // Stores a fact (a semantic memory, salience = confidence) without supersession, and
    // indexes its embedding if given; add_preference stores a preference the same way,
    // from channel "system". InvalidInput: texts not UTF-8, confidence or an embedding value
    // not finite. With `person_id` the fact or preference is that person's (NotFound for an
    // unknown person), as if the person had stated it; without one it belongs to nobody.
    MemObject add_fact(std::string_view subject, std::string_view predicate,
                       std::string_view object, float confidence, std::string_view channel,
                       std::optional<std::vector<float>> embedding = std::nullopt,
                       std::optional<Uuid> person_id = std::nullopt);
    MemObject add_preference(std::string_view key, std::string_view value, float confidence,
                             std::optional<Uuid> person_id = std::nullopt);

    // At most `limit` memories ranked on relevance, time, salience, person and channel
    // (retrieval.h), best first. Reads only, apart from saving a vector graph it built.
    // InvalidInput: an embedding value that is not finite.
    std::vector<RetrievalResult> retrieve(std::string_view query, uint64_t limit,
                                          std::optional<std::string_view> channel,
                                          std::optional<Uuid> person_id,
                                          std::optional<std::vector<float>> embedding);

    // Keyword search fused with vector search when an embedding is given, under hard
    // filters; at most `limit` results, best first, none when nothing matches (search.h).
    // InvalidInput: an embedding value that is not finite. A superseded fact is no longer
    // current and is left out, unless `include_superseded`: then each is marked with the fact
    // that superseded it and ranked below it. `as_of`: as the store stood then (memories said
    // later left out, a fact current then is current, one replaced by then is superseded).
    std::vector<SearchResult> search(std::string_view query, uint64_t limit,
                                     std::optional<std::vector<float>> embedding,
                                     SearchFilters filters, bool include_superseded = false,
                                     std::optional<Instant> as_of = std::nullopt);

    // The person owning the identity (channel, channel_user_id), created with display name
    // `name` on first sight; an existing person is returned as stored.
    Person add_person(std::string_view name, std::string_view channel,
                      std::string_view channel_user_id);

    // People as users see them. A person with its identities, or nothing for an unknown id;
    // every person, most recently seen first.
    std::optional<Person> get_person(const Uuid& person_id) const;
    std::vector<Person> list_people() const;
    // The person owning the identity (channel, channel_user_id), or nothing when no one does;
    // a lookup only, nothing is created (add_person creates).
    std::optional<Person> find_person(std::string_view channel,
                                      std::string_view channel_user_id) const;
    // Attaches another channel identity to the person; one that belongs to someone else is
    // refused (InvalidInput) unless `merge`, which joins that person into this one.
    PeopleMerge link_identity(const Uuid& person_id, std::string_view channel,
                              std::string_view channel_user_id, bool merge);
    // Moves the other person's identities, memories and knowledge to `keep` and deletes the
    // other, in one transaction. NotFound for an unknown id, InvalidInput for the same id.
    PeopleMerge merge_people(const Uuid& keep, const Uuid& other);
    // Sets the person's display name. NotFound for an unknown id; InvalidInput: not UTF-8.
    Person rename_person(const Uuid& person_id, std::string_view name);

    // Beliefs with probability >= threshold, then those below 1 - threshold, each once.
    std::vector<Belief> get_beliefs(float threshold) const;
    // Updates (creating at 0.5 first) the belief `key` by Bayes' rule and stores it with the
    // observation. InvalidInput: key not UTF-8, strength not finite.
    Belief observe_belief(std::string_view key, bool supports, float strength);

    // A Markdown document of what is known (people, knowledge, recent events, patterns)
    // within about `max_tokens` tokens, for a prompt. Reads only.
    std::string get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                            std::optional<Uuid> person_id) const;
    // The same document scoped to what a shared channel may see: with `channels`, the
    // knowledge sections hold only knowledge filed from those channels (and the host's own,
    // channel "system"), and without `channel` the recent section lists their newest
    // messages. An empty list scopes nothing.
    // `as_of`: the document as it would have been written then: only memories said by
    // then, and the knowledge current then.
    std::string get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                            std::optional<Uuid> person_id,
                            const std::vector<std::string>& channels,
                            std::optional<Instant> as_of = std::nullopt) const;
    // The same document asked with a question: it ends with "## Relevant Memories", the
    // memories that answer `query` as search ranks them (with `embedding` when given; the
    // channel and channels, when given, filter them as they filter search), beside the turns
    // around the best of them, and they take most of the budget. The person selects the
    // partner section as without a question; the relevant memories keep search's order
    // whoever said them (each line names its speaker: in a conversation the answer is as often
    // in the other person's words). The document never exceeds max_tokens x 4 bytes. Reads
    // only, apart from saving a vector graph the search built. InvalidInput: query or a
    // channel not UTF-8.
    std::string get_context(uint64_t max_tokens, std::optional<std::string_view> channel,
                            std::optional<Uuid> person_id,
                            const std::vector<std::string>& channels, std::string_view query,
                            std::optional<std::vector<float>> embedding,
                            std::optional<Instant> as_of = std::nullopt);

    // One consolidation cycle: decay, promotion of repeated episodes, sweep of faded ones.
    ConsolidationReport run_consolidation();

    // Retention (retention.h). The policy is recorded in the file, so every engine on it
    // applies the same one at its next cycle.
    RetentionPolicy get_retention() const;
    void set_retention(const RetentionPolicy& policy);
    // Pinning holds the memory at its effective score now: never decayed below it, never
    // swept. Unpinning gives it back the score its decay gives it. False for an unknown id.
    bool pin(const Uuid& id);
    bool unpin(const Uuid& id);
    // From `when` the memory is left out of every read; the next cycle deletes it with its
    // links and index entries; nothing as `when` clears it. False for an unknown id.
    bool set_expiry(const Uuid& id, std::optional<Instant> when);

    // Managing memories on the host's behalf (manage.cpp).
    // One memory with its insertion time and supersession, or nothing for an unknown id.
    std::optional<StoredMemory> get_memory(const Uuid& id) const;
    // Newest first, at most `limit`. `tier` is a tier name ("working", "episodic",
    // "semantic", "procedural"); another text is InvalidInput.
    std::vector<StoredMemory> list_memories(std::optional<std::string_view> tier,
                                            std::optional<std::string_view> channel,
                                            std::optional<Uuid> person_id, uint64_t limit) const;
    // The same as the store stood at `as_of`: memories said after it left out, and a fact
    // whose successor was said by then left out too (it was no longer current); a successor
    // said later is not shown. Every listed memory carries its validity (superseded_at).
    std::vector<StoredMemory> list_memories(std::optional<std::string_view> tier,
                                            std::optional<std::string_view> channel,
                                            std::optional<Uuid> person_id, uint64_t limit,
                                            std::optional<Instant> as_of) const;
    // The facts and preferences `q` selects with their validity, oldest first (history.h).
    // NotFound for an unknown person.
    std::vector<StoredMemory> history(const HistoryQuery& q) const;
    // Deletes the memory, its links and its vector; true when it existed.
    bool delete_memory(const Uuid& id);
    // Deletes the person, its channel identities and every memory whose source identity is
    // that person (with their links and vectors); returns the number of memories deleted.
    uint64_t forget_person(const Uuid& person_id);
    // Writes every record to the file at `path` as JSON Lines and returns the number of lines.
    // Never the open database or its journals, never through a symbolic link, and an existing
    // file only with `overwrite`, replaced in one step once the new one is complete (manage.h).
    // InvalidInput for a refused path; a file that cannot be written is a Storage error.
    uint64_t export_jsonl(std::string_view path, bool overwrite = false) const;
    // Writes records in the layout of export's lines (people with their identities, memories,
    // links, beliefs, patterns) into this store in one transaction, ids, times and texts kept;
    // a record whose id is stored already is replaced. What copying a store to another
    // backend writes with. Returns the number of records. Throws NorvexError (Storage for a
    // line that does not read, or a store open read-only).
    uint64_t restore(const std::vector<std::string>& lines);
    // The store's state that export leaves out, as lines restore takes (settings: retention,
    // embedder, embedding length; each memory's pin and expiry): what copying a store writes
    // after its records, so that nothing pinned is forgotten and nothing due to expire lives on.
    std::vector<std::string> export_state() const;

    // Why the file is open read-only, or nothing when it is writable.
    const std::optional<std::string>& read_only_reason() const {
        return storage_->read_only_reason();
    }

    // The name of the embedder that computes the vectors the host does not give, recorded in
    // the file's settings (key "embedder") when the file records none and is writable. When the file records
    // another name, nothing is changed and a warning event names both: vectors from two
    // embedders do not compare. Returns the name the file recorded before, if any.
    // InvalidInput: name empty or not UTF-8.
    std::optional<std::string> adopt_embedder(std::string_view name);

    // The engine's parts, for tests and benchmarks.
    const StorageBackend& storage() const { return *storage_; }
    StorageBackend& storage() { return *storage_; }
    VectorSearch& vectors() const { return *vectors_; }
    uint64_t ingest_count() const { return ingest_count_.load(std::memory_order_relaxed); }

private:
    // Embeddings may differ in length (they are compared over their common prefix), but a
    // file whose vectors differ most likely mixes two models. The file records the length of
    // its first stored embedding (settings key "embedding_length"); the first embedding of
    // another length, stored or searched with, logs one warning per open. Empty embeddings
    // say nothing about the model and are left out.
    void note_stored_embedding(size_t length);
    void compare_embedding_length(size_t length) const;

    std::unique_ptr<StorageBackend> storage_;
    // The backend's nearest-neighbour search: its own locks, its own catch-up state.
    std::unique_ptr<VectorSearch> vectors_;
    mutable std::atomic<uint64_t> ingest_count_{0};
    Extraction extraction_ = Extraction::Full;
    std::atomic<int64_t> embedding_length_{-1};  // the recorded length; -1 while none is
    mutable std::atomic<bool> embedding_length_warned_{false};
};

// Copies every row of the memory file at `source` that reads into a new memory file at
// `out_path`, leaving `source` as it is: the way out of a file with damaged pages. Returns
// what each table kept and which of its rows did not read. An existing `out_path` is
// replaced only when `overwrite` is true; a PostgreSQL URL is refused.
std::vector<RecoveredTable> recover_file(std::string_view source, std::string_view out_path,
                                         bool overwrite = false);

}  // namespace norvex_core
