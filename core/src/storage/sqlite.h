// SqliteStorage: the one SQLite connection of an engine, its settings and schema, and the
// StorageBackend operations over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/backend.h"

struct sqlite3;

namespace norvex_core {

// OpenOptions::read_only for a file: no journal switch, no schema, no keyword index writes (a
// file without a complete index is searched through one built in memory), no saved graph. A
// file that cannot be written (a read-only file, a read-only directory) or whose format is
// newer than this build knows opens this way by itself, with a warning.

namespace sqlite_detail {
struct Connection;
}

class SqliteStorage final : public StorageBackend {
  public:
    // Opens or creates the database at `path` (a file name, or an SQLite URI "file:..."),
    // applies the pragmas and the schema. A file it creates is readable by its owner only
    // (0600), and so are its journal files. Refuses, with NorvexError::Storage naming the file,
    // a database that holds other tables but none of a memory file's, and a memory file missing
    // one of its tables (damaged: making it again empty would hide the loss). Other failures
    // throw NorvexError::Storage with the library's text followed by the file's path and, where
    // the system gave one, the cause ("unable to open database file: /x/m.db (No such file or
    // directory)"); nothing stays open on failure.
    explicit SqliteStorage(std::string_view path, OpenOptions options = {});
    // Copies every row of the memory file at `source` that reads into a new memory file at
    // `out` (this build's schema; the keyword index and the vector graph are made again by
    // its first open), never writing to `source`. Rows on damaged pages are skipped and
    // reported per table. Refuses an existing `out` unless `overwrite`, and `out` naming
    // `source`; a failure part-way removes the new file.
    static std::vector<RecoveredTable> recover(std::string_view source, std::string_view out,
                                               bool overwrite);
    ~SqliteStorage() override;
    SqliteStorage(const SqliteStorage&) = delete;
    SqliteStorage& operator=(const SqliteStorage&) = delete;

    // ---- The seam (storage/backend.h) ----

    void write_transaction(const std::function<void()>& work) override;
    const std::optional<std::string>& read_only_reason() const override;
    void require_writable(std::string_view operation) const override;
    // The database file and its journal files (-wal, -shm, -journal), by the absolute names
    // SQLite gives them; none for an in-memory database.
    std::vector<std::string> file_names() const override;

    void store_memory(const MemObject& memory) override;
    std::optional<MemObject> get_memory(const Uuid& id) const override;
    std::vector<MemObject> get_memories_batch(const std::vector<Uuid>& ids) const override;
    void delete_memory(const Uuid& id) override;
    uint64_t count_by_tier(MemoryTier tier) const override;

    std::vector<MemObject> list(const MemoryQuery& query) const override;
    std::vector<MemDigest> list_digests(const MemoryQuery& query) const override;
    std::vector<KnowledgeRow> list_knowledge(const MemoryQuery& query) const override;
    std::vector<StoredMemory> list_stored(const MemoryQuery& query) const override;
    std::optional<StoredMemory> get_stored_memory(const Uuid& id) const override;
    // Kept between calls; read again after this connection changed a semantic row (counted
    // by temporary triggers) or another connection committed (PRAGMA data_version).
    std::shared_ptr<const KnowledgeWindow> knowledge_window(uint64_t limit) const override;
    std::shared_ptr<const std::vector<KnowledgeRow>> knowledge_rows(uint64_t limit) const override;
    Adjacent list_adjacent_in_channel(const Uuid& id, uint64_t before, uint64_t after,
                                      int64_t window_nanos) const override;
    void update_saliences(const std::vector<std::pair<Uuid, Salience>>& changes) override;

    void store_links(const Uuid& source, const std::vector<Uuid>& targets, LinkRelation relation,
                     float strength) override;
    void link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                          LinkRelation relation, float strength, const SalienceChange& change,
                          size_t& done) override;
    std::vector<std::pair<Uuid, Uuid>> supersessions_among(
        const std::vector<Uuid>& ids) const override;
    std::vector<std::pair<Uuid, Uuid>> superseders_of(
        const std::vector<Uuid>& ids) const override;

    std::optional<Person> get_person(const Uuid& id) const override;
    std::optional<Person> find_person_by_channel_identity(
        std::string_view channel, std::string_view channel_user_id) const override;
    std::vector<Person> list_people() const override;
    Person find_or_store_person(const Person& candidate) override;
    void record_interactions(const Uuid& person_id, uint32_t count, Instant at) override;
    bool hold_person(const Uuid& person_id) override;
    PeopleMerge merge_people(const Uuid& keep, const Uuid& other) override;
    PeopleMerge link_identity(const Uuid& person_id, const ChannelIdentity& identity,
                              bool merge) override;
    Person rename_person(const Uuid& person_id, std::string_view name) override;

    std::vector<Belief> list_beliefs_above(float threshold) const override;
    Belief change_belief(std::string_view key, const BeliefChange& change) override;
    std::vector<Pattern> list_patterns(uint32_t min_frequency) const override;

    std::optional<std::string> get_setting(std::string_view key) const override;
    void set_setting(std::string_view key, std::optional<std::string_view> value) override;
    std::string keep_first_setting(std::string_view key, std::string_view value) override;
    bool set_pinned(const Uuid& id, bool pinned) override;
    PinnedFloors list_pins() const override;
    bool set_expiry(const Uuid& id, std::optional<Instant> when) override;
    std::vector<Uuid> delete_expired(Instant now) override;
    std::vector<Uuid> delete_episodes_said_before(Instant cutoff) override;

    bool remove_memory(const Uuid& id) override;
    std::vector<Uuid> forget_person(const Uuid& person_id) override;
    uint64_t export_records(
        const std::function<void(std::string_view line)>& write_line) const override;
    uint64_t export_state(
        const std::function<void(std::string_view line)>& write_line) const override;

    // The keyword index (storage/keyword_index.h). Rows this connection stores, changes the
    // content of or deletes are queued; this indexes them in one transaction. The first run
    // after open, and any run after another connection committed (PRAGMA data_version),
    // checks every row instead: rows without a current entry, entries whose row is gone. So
    // rows from other connections and from builds without the index are found, and a queue
    // lost with the process is made good at the next open. The first run on a file made
    // without the index builds it and reports the count and time in one information event.
    // The index is a cache of the memory rows: one that fails to read is dropped and built
    // again (with a warning), and one the file refuses to update (full, busy, read-only) is
    // searched as it stands (with a warning). A read-only file is searched through its own
    // index while that covers every row (a writer searched since rows were last stored), else
    // through one built in memory from every row (once per open, then kept in step).
    uint64_t sync_keyword_index() override;
    // FTS5's BM25 within keyword_index::kScoreBudget. An index that fails to read is
    // rebuilt once, as by sync_keyword_index, and searched again.
    std::vector<KeywordHit> keyword_search(const std::vector<std::string>& words,
                                           const SearchFilters& filters, uint64_t k) override;
    // The HNSW index in this process (storage/file_vectors.h), filled from the stored
    // embeddings and the graph saved with the file.
    std::unique_ptr<VectorSearch> open_vector_search() override;

    // ---- What the file's vector search reads (storage/file_vectors.cpp) ----

    // PRAGMA data_version: the same number until another connection commits to the file.
    int64_t data_version() const;

    // The memory rows stored after a given rowid, read in one snapshot with the file's highest
    // rowid and row count (a count that does not add up tells that rows were deleted).
    struct RowEmbedding {
        Uuid id;
        std::optional<MemoryTier> tier;  // nothing for a tier name this build does not know
        std::vector<float> embedding;
    };
    struct MemoryRowsAfter {
        std::vector<RowEmbedding> embeddings;  // rows that have one
        uint64_t rows = 0;       // every row after the rowid, with or without an embedding
        int64_t max_rowid = 0;   // 0 for an empty table
        uint64_t row_count = 0;  // all memory rows
    };
    MemoryRowsAfter memory_rows_after(int64_t rowid) const;
    // The id of every memory row whose id reads.
    std::vector<Uuid> list_memory_ids() const;

    // The vector graph saved with the file (MemoryIndex::export_graph), one per file: the
    // newest save replaces the last. Loading gives nothing when none was saved, and an empty
    // text when the stored value is no blob. The graph is a cache: one that fails to read
    // (a damaged page) is dropped with a warning (kept when the file is read-only) and
    // loading gives nothing; a save over a damaged one drops it first.
    void save_vector_graph(std::string_view bytes);
    std::optional<std::string> load_vector_graph();

    // ---- Test hooks ----

    // Runs a step that fails with a foreign (non-NorvexError) exception while the lock is
    // held, exactly as a crashed operation would, and swallows that exception. Every later
    // operation then fails with the poisoned-lock error.
    void poison_lock_for_testing();
    // Runs `work` on the connection under the lock, as an operation would: how the test
    // fixture writes rows no engine operation writes (core/tests/storage_fixture.h).
    void run_for_testing(const std::function<void(sqlite_detail::Connection&)>& work) const;

  private:
    // Creates the schema when missing; safe at every open.
    void init();
    // The outermost write scope's transaction around `work`, under the lock the caller holds.
    void run_scope(const std::function<void()>& work);
    // list() of a query with a content filter: a narrow pass over the window, then the kept
    // rows read in full.
    std::vector<MemObject> list_kept(const MemoryQuery& query) const;

    struct Connection;  // the sqlite3 handle, the lock with its poison flag, the statement cache
    std::unique_ptr<Connection> conn_;
};

// Embedding blobs: each value as 4 bytes of IEEE 754 single precision, little-endian, in order.
std::vector<uint8_t> f32_vec_to_bytes(const std::vector<float>& values);
// Consecutive 4-byte groups from the start; a final partial group is ignored.
std::vector<float> f32_vec_from_bytes(const void* data, size_t size);

}  // namespace norvex_core
