// StorageBackend: the storage interface every subsystem reads and writes through.
// Every operation either returns its result or throws NorvexError (kind Storage); the
// absence of a record is an empty optional, never an error. Results are owned copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "records/belief.h"
#include "records/pattern.h"
#include "records/person.h"
#include "storage/manage_types.h"
#include "support/clock.h"
#include "support/uuid.h"
#include "records/memory.h"

namespace norvex_core {

// A test on a memory's content, used to skip rows before they are read in full.
using ContentFilter = std::function<bool(const MemContent&)>;
// A cheaper pre-test on the content's stored JSON text: false only for contents that the
// ContentFilter it accompanies would reject, so a row it refuses need not be parsed.
using ContentTextFilter = std::function<bool(std::string_view content_json)>;

// The facts and preferences among the newest semantic memories (the rows list_by_tier
// lists, in its order), with their lower-cased forms: what query expansion reads on every
// retrieval with query terms.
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

// What the context document reads of a semantic memory: whose it is, where it was said, and
// how sure it is.
struct KnowledgeRow {
    Uuid id;
    MemContent content;
    Salience salience;
    MemSource source;
    // The facts of the same window that superseded this one (filled by knowledge_rows only).
    std::vector<Uuid> superseded_by;
    friend bool operator==(const KnowledgeRow&, const KnowledgeRow&) = default;
};

// What the decay and grouping passes read of a memory: everything else of the row (the
// embedding above all) is left unread.
struct MemDigest {
    Uuid id;
    MemContent content;
    TemporalInfo temporal;
    Salience salience;
};

// A new salience computed from the stored one.
using SalienceChange = std::function<Salience(const Salience&)>;
// The belief to store, computed from the stored one (nothing when the key has none yet).
using BeliefChange = std::function<Belief(std::optional<Belief>)>;

// Pinned memories with the effective score each had when pinned: decay never takes a pinned
// memory below it, and no sweep deletes one.
using PinnedFloors = std::unordered_map<Uuid, float, UuidHash>;

class StorageBackend;
// The rows with superseded_by filled from the storage's supersession links among their facts.
std::vector<KnowledgeRow> with_supersessions(const StorageBackend& storage,
                                              std::vector<KnowledgeRow> rows);

class StorageBackend {
  public:
    virtual ~StorageBackend() = default;

    // Creates the schema when missing; safe to run at every open.
    virtual void init() = 0;

    // Runs `work` as one write transaction: every storage operation it makes on the calling
    // thread commits with it when it returns, and none does when it throws (the exception
    // passes on unchanged, whatever its type). Other threads' operations on this storage wait
    // until it ends, and other writers of the file wait too: the file's write lock is taken
    // first. A scope opened inside another one is part of it (undone alone when it throws).
    // `work` must not wait for another thread that uses this storage. The default runs `work`
    // without that promise, each operation committing on its own.
    virtual void write_transaction(const std::function<void()>& work);

    // Memories.
    virtual void store_memory(const MemObject& memory) = 0;
    virtual std::optional<MemObject> get_memory(const Uuid& id) const = 0;
    virtual void update_memory(const MemObject& memory) = 0;
    virtual void delete_memory(const Uuid& id) = 0;
    // Newest insert first, at most `limit` (a limit beyond the signed 64-bit range means all).
    virtual std::vector<MemObject> list_by_tier(MemoryTier tier, uint64_t limit) const = 0;
    virtual std::vector<MemObject> list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                     uint64_t limit) const = 0;
    virtual std::vector<MemObject> list_by_channel(std::string_view channel,
                                                   uint64_t limit) const = 0;
    virtual std::vector<MemObject> list_by_salience_below(MemoryTier tier,
                                                          float threshold) const = 0;
    virtual std::vector<MemObject> list_in_time_range(MemoryTier tier, Instant start,
                                                      Instant end) const = 0;

    // Links between memories.
    virtual void store_link(const Uuid& source, const Uuid& target, LinkRelation relation,
                            float strength) = 0;
    virtual std::vector<MemLink> get_links(const Uuid& source) const = 0;

    // People.
    virtual void store_person(const Person& person) = 0;
    virtual std::optional<Person> get_person(const Uuid& id) const = 0;
    virtual std::optional<Person> find_person_by_channel_identity(
        std::string_view channel, std::string_view channel_user_id) const = 0;
    virtual void update_person(const Person& person) = 0;
    virtual void delete_person(const Uuid& id) = 0;
    virtual std::vector<Person> list_people() const = 0;
    // The person owning the first identity of `candidate`, or else `candidate` stored with all
    // its identities. An implementation shared by several connections must make the look-up and
    // the insert one step, so that one identity never ends up with two persons.
    virtual Person find_or_store_person(const Person& candidate);
    // Counts one interaction (saturating at the 32-bit maximum) and sets last_seen to `at`; an
    // unknown id is a no-op. An implementation shared by several connections must count every
    // call, whatever the interleaving.
    virtual void record_interaction(const Uuid& person_id, Instant at);

    // Beliefs.
    virtual void store_belief(const Belief& belief) = 0;
    virtual std::optional<Belief> get_belief(std::string_view key) const = 0;
    virtual void update_belief(const Belief& belief) = 0;
    virtual std::vector<Belief> list_beliefs_above(float threshold) const = 0;
    // Reads the belief with `key` (if any), stores what `change` makes of it (inserted when
    // the key had none, else replacing the stored one, which keeps its id) and returns it. An
    // implementation shared by several connections must make the read and the write one step,
    // so that no concurrent change is lost and a new key is inserted once. `change` runs with
    // the storage busy: it must compute only.
    virtual Belief change_belief(std::string_view key, const BeliefChange& change);

    // Patterns.
    virtual void store_pattern(const Pattern& pattern) = 0;
    virtual std::optional<Pattern> get_pattern(std::string_view trigger) const = 0;
    virtual void update_pattern(const Pattern& pattern) = 0;
    virtual std::vector<Pattern> list_patterns(uint32_t min_frequency) const = 0;

    // Memories, continued.
    virtual std::vector<MemObject> get_memories_batch(const std::vector<Uuid>& ids) const = 0;
    virtual uint64_t count_by_tier(MemoryTier tier) const = 0;
    virtual std::vector<MemObject> list_memories_by_source_identity(
        const Uuid& identity_id) const = 0;

    // The memories of list_by_tier(tier, limit) whose content passes `keep`, in the same
    // order: exactly what filtering that list gives. An implementation may test the content
    // before reading the rest of a row, which makes selective scans cheap; one that reads the
    // stored JSON text may also skip, unparsed, the rows `may_keep` refuses.
    virtual std::vector<MemObject> list_by_tier_filtered(
        MemoryTier tier, uint64_t limit, const ContentFilter& keep,
        const ContentTextFilter& may_keep = {}) const;
    // The first `limit` memories of list_memories_by_source_identity (the newest), for
    // callers that show only a few: an implementation may stop reading once it has them.
    virtual std::vector<MemObject> list_newest_by_source_identity(const Uuid& identity_id,
                                                                  uint64_t limit) const;
    // The memories of the tier and channel of memory `id` stored just before it (at most
    // `before`, nearest first) and just after it (at most `after`, nearest first), each within
    // `window_nanos` of its insert: the turns around a message in its conversation. Both empty
    // for an unknown id. The default reads the channel's whole list and ignores the window.
    struct Adjacent {
        std::vector<MemObject> before, after;
    };
    virtual Adjacent list_adjacent_in_channel(const Uuid& id, uint64_t before, uint64_t after,
                                              int64_t window_nanos) const;
    // Oldest insert first, at most `limit`: the start of the tier's history.
    virtual std::vector<MemObject> list_oldest_by_tier(MemoryTier tier, uint64_t limit) const;
    // Id, content, salience and source of the same memories, in the same order, for callers
    // that need nothing else. An implementation may read only those columns; a row whose
    // other columns do not read (which the full lists skip) may then be included.
    virtual std::vector<KnowledgeRow> list_knowledge_by_tier(MemoryTier tier, uint64_t limit,
                                                             const ContentFilter& keep) const;
    // The knowledge of list_by_tier(Semantic, limit). An implementation may keep it between
    // calls while neither it nor any other writer changed a semantic row; the default lists
    // the window at every call.
    virtual std::shared_ptr<const KnowledgeWindow> knowledge_window(uint64_t limit) const;
    // The facts and preferences of list_knowledge_by_tier(Semantic, limit), each fact with the
    // facts among them that superseded it, kept between calls like knowledge_window (a change
    // of a semantic row's salience or source counts as a change too, and superseding a fact
    // rewrites its salience); the default reads them at every call.
    virtual std::shared_ptr<const std::vector<KnowledgeRow>> knowledge_rows(uint64_t limit) const;

    // The memories of list_by_tier(tier, limit), the same rows in the same order (a row the
    // full list skips is skipped here too, with the same warning), reduced to a MemDigest.
    virtual std::vector<MemDigest> list_digests_by_tier(MemoryTier tier, uint64_t limit) const;
    // For each (id, salience), in order: the memory's salience becomes the given one and its
    // updated_at is set as update_memory sets it; its other columns stay as stored. An id no
    // memory has changes nothing. A failure is thrown; the writes before it stay done.
    virtual void update_saliences(const std::vector<std::pair<Uuid, Salience>>& changes);
    // store_link(source, target, relation, strength) for each target, in order. A failure is
    // thrown; the links before it stay stored.
    virtual void store_links(const Uuid& source, const std::vector<Uuid>& targets,
                             LinkRelation relation, float strength);
    // For each target, in order: store_link(source, target, relation, strength); then, when a
    // memory has the target's id, read it as get_memory does (a row that does not read fails
    // the same way) and write change(its salience) as update_saliences does. `done` is the
    // number of targets finished, also when one fails: the failure is thrown and the finished
    // targets (and a failed target's link, once stored) stay done.
    virtual void link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                                  LinkRelation relation, float strength,
                                  const SalienceChange& change, size_t& done);

    // Retention the host chooses, recorded in the file. The defaults keep nothing: a storage
    // without them reads every setting as unset, no memory as pinned or expiring, and refuses
    // to record any.
    // A setting recorded in the file ("retention.sweep", ...), or nothing when it is unset.
    virtual std::optional<std::string> get_setting(std::string_view key) const;
    // Records the setting, or removes it when `value` is nothing.
    virtual void set_setting(std::string_view key, std::optional<std::string_view> value);
    // Pins the memory at its effective score now (one already pinned keeps its first score),
    // or unpins it. False, changing nothing, when no memory has the id.
    virtual bool set_pinned(const Uuid& id, bool pinned);
    virtual PinnedFloors list_pins() const;
    // Sets (or with nothing, clears) the instant from which the memory is left out of every
    // read. False, changing nothing, when no memory has the id.
    virtual bool set_expiry(const Uuid& id, std::optional<Instant> when);
    // Deletes every memory whose expiry is at or before `now`, with its links rows, in one
    // transaction. Returns the ids deleted.
    virtual std::vector<Uuid> delete_expired(Instant now);
    // Deletes the episodic memories said (created_at) before `cutoff`, but the pinned ones,
    // with their links rows, in one transaction. Returns the ids deleted.
    virtual std::vector<Uuid> delete_episodes_said_before(Instant cutoff);

    // Pairs (newer, older) among `ids` where the newer fact superseded the older one. The
    // default reads each id's links.
    virtual std::vector<std::pair<Uuid, Uuid>> supersessions_among(const std::vector<Uuid>& ids) const;

    // Managing memories on the host's behalf. SqliteStorage runs each as one transaction (or
    // one read snapshot), so a failure leaves nothing half-done; the defaults compose the
    // operations above, without that promise, for other implementations.
    // The memory with its row's insertion time and the fact superseding it, if any. A row
    // whose JSON does not read fails with a Storage error naming the column.
    virtual std::optional<StoredMemory> get_stored_memory(const Uuid& id) const;
    // Memories meeting every condition of `filter`, newest insert first, at most `limit`;
    // rows that do not read are skipped with a warning event.
    virtual std::vector<StoredMemory> list_memories(const MemoryFilter& filter,
                                                    uint64_t limit) const;
    // Deletes the memory row and every links row naming it (either end). True when the
    // memory existed.
    virtual bool remove_memory(const Uuid& id);
    // Deletes every memory whose source identity is the person (with their links rows), then
    // the person and its channel identities. Returns the ids of the memories deleted.
    virtual std::vector<Uuid> forget_person(const Uuid& person_id);
    // Every person (with its identities), memory, link, belief and pattern, each as one
    // compact JSON object with a "kind" member, in that order, read in one snapshot.
    // Returns the number of lines given to `write_line`. The default has no way to list
    // links and refuses with a Storage error.
    virtual uint64_t export_records(
        const std::function<void(std::string_view line)>& write_line) const;
};

}  // namespace norvex_core
