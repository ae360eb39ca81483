// StorageBackend: the storage seam, exactly what the engine reads and writes through: memory,
// link, person, belief, pattern and setting rows, keyword search, and nearest-neighbour search
// (a VectorSearch the backend opens). The SQLite file is one implementation; a database server
// shared by many processes is another. Each operation states what it promises; an
// implementation keeps every promise, however it stores the rows.
//
// For every operation unless it says otherwise:
// - Failures throw NorvexError of kind Storage carrying the store's own text; the absence of
//   a record is an empty optional or list, never an error. Results are owned copies.
// - Any thread may call any operation at any time; each is atomic on its own. Other
//   connections (other engines, other processes) may write the same store meanwhile.
// - Reads of memories leave out every memory whose expiry (set_expiry) has passed, as if it
//   were gone. Listings skip, with a warning event, a memory row whose stored values do not
//   read; reading one such row by id fails with a Storage error naming the column.
// - "A memory's time" is when it was said: its event time when it has one, else when it was
//   stored. Listings order and filter by it; ties go by insertion order.
// - Writing operations on a store open read-only are refused (require_writable).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/belief.h"
#include "records/memory.h"
#include "records/pattern.h"
#include "records/person.h"
#include "records/stored_memory.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

// How a store is opened.
// What ingest reads from a message's text: the phrase rules alone (Specified), or the phrase
// rules and then the broader statement readers, which file only what the rules did not
// (Full).
enum class Extraction : uint8_t { Specified, Full };

struct OpenOptions {
    // Read without writing to the store or beside it; every writing operation is refused. A
    // store that cannot be written (a read-only file, a file of a newer format) opens this way
    // by itself, with a warning.
    bool read_only = false;
    // The PostgreSQL schema that holds the store, for a store on a server (a
    // "postgresql://" URL): one database holds many independent stores. Nothing means
    // "norvex". A file has no schema: naming one with a file path is refused.
    std::optional<std::string> schema = std::nullopt;
    // When a PostgreSQL store's commit returns. Full (nothing given): once the server has
    // flushed it to disk, so an acknowledged write survives a crash of the server. Fast: as soon
    // as the server has it in memory; a crash of the server (not of this process) may then lose
    // the commits of its last moments (up to about three times its wal_writer_delay, 0.6 s by
    // default), never the store's consistency. A file has no such choice: naming one with a
    // file path is refused.
    enum class Durability { Full, Fast };
    std::optional<Durability> durability = std::nullopt;
    // How long a PostgreSQL store waits for the server, in seconds, for each statement and for
    // a connection: past it the call fails with a Storage error naming the timeout and the
    // connection is dropped (the next call connects again). 0 waits for ever; nothing means
    // kDefaultStatementTimeout. Negative or not finite is refused; so is naming one with a file.
    std::optional<double> statement_timeout = std::nullopt;
    static constexpr double kDefaultStatementTimeout = 30;
    // What ingest reads from each message (not stored: each open chooses).
    Extraction extraction = Extraction::Full;
};

// What copying a damaged memory file into a new one (recover_file) did, table by table.
struct RecoveredTable {
    std::string table;
    uint64_t rows_copied = 0;
    // Rowid ranges (inclusive) whose rows did not read, and the number of rowids they span
    // (an upper bound of the rows lost: rowids need not be consecutive).
    std::vector<std::pair<int64_t, int64_t>> unreadable_ranges;
    uint64_t unreadable_rowids = 0;
    // A table without rowids is read in key order: true when a damaged page ended the read.
    bool stopped_early = false;
    // Set when the table could not be read at all (its first page, or the file's list of
    // tables, is damaged): why.
    std::optional<std::string> unreadable;
};

// ---- Listing memories -------------------------------------------------------------------------

// A test on a memory's content.
using ContentFilter = std::function<bool(const MemContent&)>;
// A cheaper pre-test on the content's stored JSON text (records/memory_json): false only for
// contents that the ContentFilter it accompanies would refuse, so a row it refuses need not be
// parsed. An implementation may ignore it.
using ContentTextFilter = std::function<bool(std::string_view content_json)>;

enum class MemoryOrder {
    NewestFirst,  // by the memory's time, latest first; ties newest insert first
    OldestFirst,  // by the memory's time, earliest first; ties oldest insert first
    Any,          // whatever order the store reads them in cheapest
};

// A fact's subject and predicate, lower-cased: the facts a new statement may contradict.
struct FactKey {
    std::string subject;
    std::string predicate;
    static FactKey of(std::string_view subject, std::string_view predicate);
    // One text for an index: the two parts joined by a unit separator.
    std::string joined() const;
};
// The key of a fact content; nothing for other contents.
std::optional<FactKey> fact_key(const MemContent& content);

// Which memories a listing returns, in what order, how many. Every condition given holds for
// every memory listed; an absent condition holds for every memory.
struct MemoryQuery {
    // A limit this large (anything beyond the signed 64-bit range) lists every match.
    static constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

    // (Every member has an initializer, so that a designated initializer may name any few.)
    std::optional<MemoryTier> tier = {};
    std::optional<std::string> channel = {};   // the source channel, byte for byte
    std::optional<Uuid> person_id = {};        // the source identity
    std::optional<Instant> since = {};         // the memory's time is at or after it
    std::optional<Instant> until = {};         // the memory's time is at or before it
    std::optional<float> salience_below = {};  // salience.effective_score is below it
    MemoryOrder order = MemoryOrder::NewestFirst;
    uint64_t limit = kAll;
    // Applied after the conditions, the order and the limit: the listing is the first `limit`
    // matches, in order, less those whose content `keep` refuses (a window scanned, then
    // filtered: fewer than `limit` may come back though more would pass further on).
    ContentFilter keep = {};
    ContentTextFilter may_keep = {};  // only with `keep`
    // Only facts whose subject and predicate lower-case (text::to_lower) to these: a backend
    // may skip rows whose stored text cannot hold them before reading them (the window is
    // then still the first `limit` matches of the other conditions), or find them by an index
    // on fact_key(), in which case it may list every such fact of the other conditions, the
    // window no longer bounding a search that reads only them. `keep` still decides. Only
    // with `keep`.
    std::optional<FactKey> fact = {};
    // Only with `fact`: whose facts are wanted, by source identity (an empty one: the facts no
    // identity stated). A backend that finds facts by their index may leave out everyone
    // else's; one that scans a window leaves them to the caller, who drops them either way.
    std::optional<std::optional<Uuid>> fact_owner = {};
};

// False only for a stored content text that cannot hold a fact of `key`: when the key's parts
// are plain ASCII they appear in the text up to ASCII case, unless the text uses JSON escapes
// or holds the Kelvin sign (which lower-cases to "k").
bool may_hold_fact(std::string_view content_json, const FactKey& key);

// What the decay and grouping passes read of a memory: everything but the embedding.
struct MemDigest {
    Uuid id;
    MemContent content;
    TemporalInfo temporal;
    Salience salience;
};

// What the context document reads of a semantic memory: whose it is, where it was said, and
// how sure it is.
struct KnowledgeRow {
    Uuid id;
    MemContent content;
    Salience salience;
    MemSource source;
    // The facts of the same window that superseded this one (filled by knowledge_rows only).
    std::vector<Uuid> superseded_by;
    std::vector<std::string> tags;  // whether it is kept private ("sensitive") is read here
    friend bool operator==(const KnowledgeRow&, const KnowledgeRow&) = default;
};

// The facts and preferences among the newest semantic memories, with their lower-cased forms:
// what query expansion reads on every retrieval with query terms.
struct KnowledgeWindow {
    struct Fact {
        std::string subject, predicate, object;
        std::string subject_lower, object_lower;
    };
    struct Preference {
        std::string key, value;
        std::string key_lower, value_lower;
    };
    std::vector<Fact> facts;
    std::vector<Preference> preferences;

    // Built from listed memories; other contents contribute nothing.
    static KnowledgeWindow of(const std::vector<MemObject>& memories);
};

// True for the contents a knowledge window holds: facts and preferences.
bool is_knowledge(const MemContent& content);

// A new salience computed from the stored one.
using SalienceChange = std::function<Salience(const Salience&)>;
// The belief to store, computed from the stored one (nothing when the key has none yet).
using BeliefChange = std::function<Belief(std::optional<Belief>)>;

// Pinned memories with the effective score each had when pinned: decay never takes a pinned
// memory below it, and no sweep deletes one.
using PinnedFloors = std::unordered_map<Uuid, float, UuidHash>;

// ---- Searching --------------------------------------------------------------------------------

// Hard filters of a keyword or vector search. A memory passes when it meets every filter
// given: its source channel equals `channel` byte for byte, it is from one of `channels`, its
// source identity is `person_id`, its tier is in `tiers`, and its time lies within
// [since, until], both ends included.
struct SearchFilters {
    std::optional<std::string> channel;
    // Memories from any of these channels; empty means no condition. Like every condition
    // here it holds together with the others, `channel` included.
    std::vector<std::string> channels;
    std::optional<Uuid> person_id;
    // Tiers searched; an empty list means episodic, semantic and procedural (the working tier
    // is never searched).
    std::vector<MemoryTier> tiers;
    std::optional<Instant> since, until;

    bool has_any() const {
        return channel || !channels.empty() || person_id || !tiers.empty() || since || until;
    }
    // Bit n set when tier number n is searched (working memory never is).
    unsigned tier_mask() const;
    bool passes(const MemObject& memory) const;
};

struct KeywordHit {
    MemObject memory;
    // Higher is better, above 0 for every hit. Callers use only ratios between the hits of
    // one search (the file gives BM25, sign flipped).
    double score = 0;
};

// Nearest-neighbour search over the stored embeddings, by cosine similarity: the dot product
// over the common prefix of the two vectors divided by the product of their full Euclidean
// norms. An engine opens one per store (StorageBackend::open_vector_search) and keeps it while
// open; every operation may be called from several threads at once. Only memories of the
// episodic, semantic and procedural tiers are ever found. An implementation may search an
// index held in the process (then it must be told of this engine's writes and catch up with
// other connections') or search inside the store (then the notices are no-ops).
class VectorSearch {
  public:
    virtual ~VectorSearch() = default;

    // Up to `k` pairs (memory id, similarity), most similar first. An approximate search may
    // return fewer than `k` (one search of the file's graph yields at most 100). An
    // implementation that applies `filters` returns only memories passing them and fills `k`
    // with those; one that does not may return memories that fail them, and callers check each
    // result against the filters again. A memory deleted since may still be named: callers
    // read the memories by id and drop the missing. Never fails on odd vectors (empty, of
    // norm 0, of another length): they find fewer or none.
    virtual std::vector<std::pair<Uuid, float>> nearest(const std::vector<float>& query,
                                                        size_t k,
                                                        const SearchFilters& filters) = 0;

    // This engine stored memory `id` with `embedding`, and the write has committed. Called
    // once per stored embedding of a searchable tier, after the transaction holding it.
    virtual void added(const Uuid& id, std::vector<float> embedding) = 0;
    // This engine deleted memory `id` (committed).
    virtual void removed(const Uuid& id) = 0;
    // Takes in what other connections committed since the last call (rows stored, rows
    // deleted); cheap when nothing changed. The engine calls it before every vector search.
    virtual void catch_up() = 0;
    // Keeps with the store what searches built since the last call (the file's HNSW graph),
    // so that the next open need not build it again. A failure is a warning, never thrown; a
    // store open read-only is left as it is. The engine calls it after every vector search.
    virtual void save_built() = 0;
};

// ---- The seam ---------------------------------------------------------------------------------

class StorageBackend {
  public:
    virtual ~StorageBackend() = default;

    // ---- Transactions, state of the store ----

    // Runs `work` once, as one write transaction: every storage operation it makes on the
    // calling thread commits with it when it returns, and none does when it throws (the
    // exception passes on unchanged, whatever its type). Other threads' operations on this
    // storage wait until it ends, and other writers of the store wait for it or it for them.
    // A scope opened inside another one is part of it (undone alone when it throws). `work`
    // must not wait for another thread that uses this storage.
    virtual void write_transaction(const std::function<void()>& work) = 0;

    // Why the store is open read-only ("opened read-only", "the file is not writable", ...),
    // or nothing when it is writable.
    virtual const std::optional<std::string>& read_only_reason() const = 0;
    // Throws NorvexError::Storage "cannot {operation}: {store} is open read-only ({reason})"
    // (marked read_only()) when it is; does nothing otherwise.
    virtual void require_writable(std::string_view operation) const = 0;

    // The local files that hold the store (a database file and its journals, by absolute
    // name): never to be overwritten by an export. None for a store on a server.
    virtual std::vector<std::string> file_names() const = 0;

    // ---- Memories ----

    virtual void store_memory(const MemObject& memory) = 0;
    virtual std::optional<MemObject> get_memory(const Uuid& id) const = 0;
    // The memories with these ids, in no particular order; unknown ids are left out.
    virtual std::vector<MemObject> get_memories_batch(const std::vector<Uuid>& ids) const = 0;
    // Deletes the memory row only: links naming it stay (the sweep of decayed episodes).
    virtual void delete_memory(const Uuid& id) = 0;
    // The memories of the tier, expired ones left out.
    virtual uint64_t count_by_tier(MemoryTier tier) const = 0;

    // Every memory `query` selects, in its order, at most its limit: the one listing of
    // memories, read in one snapshot. The projections below list the same memories, in the
    // same order, reduced to what their callers read; an implementation may read only those
    // columns, so a row whose other columns do not read (which the full listing skips) may
    // appear in them.
    virtual std::vector<MemObject> list(const MemoryQuery& query) const = 0;
    virtual std::vector<MemDigest> list_digests(const MemoryQuery& query) const = 0;
    virtual std::vector<KnowledgeRow> list_knowledge(const MemoryQuery& query) const = 0;
    // With each memory's stored time and the fact that supersedes it, if any.
    virtual std::vector<StoredMemory> list_stored(const MemoryQuery& query) const = 0;
    // One memory as list_stored gives it; a row whose values do not read fails with a Storage
    // error naming the column.
    virtual std::optional<StoredMemory> get_stored_memory(const Uuid& id) const = 0;

    // The knowledge of list({Semantic, limit, keep = is_knowledge}). An implementation may keep
    // it between calls while no semantic row changed (by any writer).
    virtual std::shared_ptr<const KnowledgeWindow> knowledge_window(uint64_t limit) const = 0;
    // list_knowledge({Semantic, limit, keep = is_knowledge}), each fact with the facts among
    // them that superseded it (with_supersessions); kept between calls like knowledge_window
    // (a change of a semantic row's salience or source counts as a change, and superseding a
    // fact rewrites its salience).
    virtual std::shared_ptr<const std::vector<KnowledgeRow>> knowledge_rows(
        uint64_t limit) const = 0;

    // The memories of the tier and channel of memory `id` stored just before it (at most
    // `before`, nearest first) and just after it (at most `after`, nearest first), each within
    // `window_nanos` of its time: the turns around a message in its conversation. Both empty
    // for an unknown id or a memory without a channel.
    struct Adjacent {
        std::vector<MemObject> before, after;
    };
    virtual Adjacent list_adjacent_in_channel(const Uuid& id, uint64_t before, uint64_t after,
                                              int64_t window_nanos) const = 0;

    // For each (id, salience), in order: the memory's salience becomes the given one and its
    // updated_at is now; its other values stay as stored. An id no memory has changes
    // nothing. A failure is thrown; the writes before it stay done.
    virtual void update_saliences(const std::vector<std::pair<Uuid, Salience>>& changes) = 0;

    // ---- Links between memories ----

    // A link (source, target, relation, strength) for each target, in order. A failure is
    // thrown; the links before it stay stored.
    virtual void store_links(const Uuid& source, const std::vector<Uuid>& targets,
                             LinkRelation relation, float strength) = 0;
    // For each target, in order: store its link as store_links does; then, when a memory has
    // the target's id, read it as get_memory does (a row that does not read fails the same
    // way) and write change(its salience) as update_saliences does. `done` is the number of
    // targets finished, also when one fails: the failure is thrown and the finished targets
    // (and a failed target's link, once stored) stay done.
    virtual void link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                                  LinkRelation relation, float strength,
                                  const SalienceChange& change, size_t& done) = 0;
    // Pairs (newer, older) among `ids` where the newer fact supersedes the older one (a
    // Supersedes link from newer to older).
    virtual std::vector<std::pair<Uuid, Uuid>> supersessions_among(
        const std::vector<Uuid>& ids) const = 0;
    // Pairs (newer, older) for each memory `older` among `ids` that a newer fact supersedes
    // (a Supersedes link to it from any memory): what tells a caller that a fact is no longer
    // current, whether or not its successor is among the ids.
    virtual std::vector<std::pair<Uuid, Uuid>> superseders_of(
        const std::vector<Uuid>& ids) const = 0;

    // ---- People ----

    virtual std::optional<Person> get_person(const Uuid& id) const = 0;
    virtual std::optional<Person> find_person_by_channel_identity(
        std::string_view channel, std::string_view channel_user_id) const = 0;
    // Every person with its identities, most recently seen first.
    virtual std::vector<Person> list_people() const = 0;
    // The person owning the first identity of `candidate`, or else `candidate` stored with all
    // its identities, in one step: however many writers resolve one identity at once, it ends
    // up with one person.
    virtual Person find_or_store_person(const Person& candidate) = 0;
    // Counts `count` interactions (saturating at the 32-bit maximum) and widens the person's
    // seen times to take in `at`: last_seen to `at` unless it is later already, first_seen to
    // `at` when it is earlier. An unknown id is a no-op. Every call counts, whatever the
    // interleaving of writers.
    virtual void record_interactions(const Uuid& person_id, uint32_t count, Instant at) = 0;
    // Inside a write transaction: keeps the person from being forgotten (forget_person) until
    // the transaction ends, and says whether the person still exists. Whatever the caller
    // then writes about the person (a memory naming it as the source) is either committed
    // before a forget reads what to delete, or, the person being gone, not written at all.
    // Every writer takes it before its first write of the person's rows, and forget_person
    // takes the person first, so the two never wait on each other in opposite orders. A file
    // runs one write transaction at a time, so there the look-up alone holds.
    virtual bool hold_person(const Uuid& person_id) { return get_person(person_id).has_value(); }
    // Moves every channel identity and every memory of `other` to `keep` (interactions added
    // up, first and last sightings spanning both) and deletes `other`, in one transaction.
    // NotFound for an unknown id; InvalidInput when the two are one person.
    virtual PeopleMerge merge_people(const Uuid& keep, const Uuid& other) = 0;
    // Attaches the identity to the person. One the person already has is no change; one owned
    // by another person is refused (InvalidInput) unless `merge`, which merges that person
    // into this one as merge_people does, in the same transaction. NotFound for an unknown id.
    virtual PeopleMerge link_identity(const Uuid& person_id, const ChannelIdentity& identity,
                                      bool merge) = 0;
    // Sets the display name; NotFound for an unknown id. Returns the person as stored.
    virtual Person rename_person(const Uuid& person_id, std::string_view name) = 0;

    // ---- Beliefs and patterns ----

    // Beliefs with probability >= threshold, most probable first.
    virtual std::vector<Belief> list_beliefs_above(float threshold) const = 0;
    // Reads the belief with `key` (if any), stores what `change` makes of it (inserted when
    // the key had none, else replacing the stored one, which keeps its id) and returns it, as
    // one step: no concurrent change is lost and a new key is inserted once. `change` may run
    // more than once (a retried step) and runs with the store busy: it must compute only.
    virtual Belief change_belief(std::string_view key, const BeliefChange& change) = 0;
    // Patterns seen at least `min_frequency` times, most frequent first.
    virtual std::vector<Pattern> list_patterns(uint32_t min_frequency) const = 0;

    // ---- Settings, retention ----

    // A setting recorded in the store ("retention.sweep", "embedder", ...), or nothing.
    virtual std::optional<std::string> get_setting(std::string_view key) const = 0;
    // Records the setting, or removes it when `value` is nothing.
    virtual void set_setting(std::string_view key, std::optional<std::string_view> value) = 0;
    // Stores `value` unless the key has one already (whoever stores first, of every writer,
    // wins) and returns the value the key holds afterwards.
    virtual std::string keep_first_setting(std::string_view key, std::string_view value) = 0;
    // Pins the memory at its effective score now (one already pinned keeps its first score),
    // or unpins it. False, changing nothing, when no memory has the id.
    virtual bool set_pinned(const Uuid& id, bool pinned) = 0;
    virtual PinnedFloors list_pins() const = 0;
    // Sets (or with nothing, clears) the instant from which the memory is left out of every
    // read. False, changing nothing, when no memory has the id.
    virtual bool set_expiry(const Uuid& id, std::optional<Instant> when) = 0;
    // Deletes every memory whose expiry is at or before `now`, with its links, in one
    // transaction. Returns the ids deleted.
    virtual std::vector<Uuid> delete_expired(Instant now) = 0;
    // Deletes the episodic memories whose time is before `cutoff`, but the pinned ones, with
    // their links, in one transaction. Returns the ids deleted.
    virtual std::vector<Uuid> delete_episodes_said_before(Instant cutoff) = 0;

    // ---- Managing on the host's behalf ----

    // Deletes the memory and every link naming it (either end). True when it existed.
    virtual bool remove_memory(const Uuid& id) = 0;
    // Deletes every memory whose source identity is the person (with their links), then the
    // person and its channel identities, in one transaction. Returns the ids of the memories
    // deleted. The person is taken first (see hold_person): a writer holding it finishes
    // first and what it wrote is deleted too; a writer coming after finds the person gone.
    virtual std::vector<Uuid> forget_person(const Uuid& person_id) = 0;
    // Every person (with its identities), memory, link, belief and pattern, each as one
    // compact JSON object with a "kind" member, in that order, read in one snapshot (the
    // layout docs/file-format.md gives for export). Returns the number of lines given to
    // `write_line`.
    virtual uint64_t export_records(
        const std::function<void(std::string_view line)>& write_line) const = 0;
    // What export_records leaves out, in its layout, read in one snapshot: every setting the
    // store records ({"kind":"setting","key":...,"value":...}, by key), then the pin and expiry
    // of every memory that has either and is still readable ({"kind":"retention","memory_id":
    // ...,"pinned_score":number or null,"expires_at":text or null}, by memory id). Copying a
    // store writes these after its records. Returns the number of lines.
    virtual uint64_t export_state(
        const std::function<void(std::string_view line)>& write_line) const = 0;

    // ---- Search ----

    // Brings the keyword index up to date with what every writer stored, changed or deleted
    // since; returns the number of rows (re)indexed (0 for an index every write keeps). The
    // engine calls it before every search.
    virtual uint64_t sync_keyword_index() = 0;
    // The `k` best keyword matches of the query words (text::query_words: lower-cased,
    // segmented, stemmed as the index is) among the memories passing `filters`, best first. No
    // words match nothing. Matching is by any word; the store's user text is never read as
    // query syntax. An implementation may bound the work of one search (the file scores the
    // rarest words' matches first, at most a fixed number of rows), so "best" is among the
    // matches it scored.
    virtual std::vector<KeywordHit> keyword_search(const std::vector<std::string>& words,
                                                   const SearchFilters& filters, uint64_t k) = 0;
    // The store's nearest-neighbour search, ready to search what the store holds now. Called
    // once per open engine, which owns the result; it may use this storage until destroyed.
    virtual std::unique_ptr<VectorSearch> open_vector_search() = 0;
};

// The rows with superseded_by filled from the storage's supersession links among their facts.
std::vector<KnowledgeRow> with_supersessions(const StorageBackend& storage,
                                              std::vector<KnowledgeRow> rows);

}  // namespace norvex_core
