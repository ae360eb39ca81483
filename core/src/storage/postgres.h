// PostgresStorage: a memory store in one schema of a PostgreSQL database, shared by every
// engine, process and host that opens the same URL and schema. Rows hold the file's texts;
// keyword and vector search run inside the database (a tsvector with a GIN index, pgvector's
// HNSW index), so no process loads every vector.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "storage/backend.h"

namespace norvex_core {

namespace pg {
class Connection;
}

class PostgresStorage final : public StorageBackend {
  public:
    // Connects to the server of `url` ("postgresql://user@host:5432/db" or "postgres://...";
    // a password in the URL or libpq's usual places) and opens the store in `schema`, creating
    // the vector extension, the schema and its tables on first open. Throws
    // NorvexError::Storage naming the server and database (never the password) when the
    // server cannot be reached or refuses, and NorvexError::InvalidInput for a schema name that
    // is not a plain identifier (pg::check_schema_name).
    PostgresStorage(std::string_view url, std::string_view schema, OpenOptions options = {});
    ~PostgresStorage() override;
    PostgresStorage(const PostgresStorage&) = delete;
    PostgresStorage& operator=(const PostgresStorage&) = delete;

    // "PostgreSQL at host:port/db, schema s": how messages name the store.
    const std::string& name() const { return name_; }

    void write_transaction(const std::function<void()>& work) override;
    const std::optional<std::string>& read_only_reason() const override;
    void require_writable(std::string_view operation) const override;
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

    // Every write keeps the keyword index: nothing to catch up, always 0.
    uint64_t sync_keyword_index() override;
    // BM25 over the tsvector index (k1 1.2, b 0.75, as the file's FTS5 index scores), with the
    // file's budget of scored rows: words taken rarest first while their matches fit.
    std::vector<KeywordHit> keyword_search(const std::vector<std::string>& words,
                                           const SearchFilters& filters, uint64_t k) override;
    // Searches pgvector's HNSW index in the database, the filters applied there (iterative
    // index scans fill `k` under a narrow filter).
    std::unique_ptr<VectorSearch> open_vector_search() override;

    // ---- Copying a store (norvex migrate) ----

    // Writes one line of export_records' layout (a person with its identities, a memory, a
    // link, a belief or a pattern) as rows, ids, times and texts kept; a record whose id is
    // already stored is replaced. The caller groups many in one write_transaction.
    void import_record(std::string_view line);
    // After `records` were written at once: brings the server's statistics and visibility map
    // up to date (VACUUM ANALYZE) once the rows written since the last time are many (10,000,
    // or half the table), so that searches are planned for the rows there are.
    void after_bulk_load(uint64_t records);

  private:
    // A text that changes whenever any writer changed the semantic rows.
    std::string semantic_state() const;
    struct State;
    std::unique_ptr<State> s_;
    std::string name_;
};

}  // namespace norvex_core
