// Creating and migrating the tables of a PostgreSQL memory store.
#include "storage/postgres_schema.h"

#include <iterator>
#include <string>
#include <vector>

#include "records/memory.h"
#include "storage/backend.h"
#include "storage/keyword_index.h"
#include "storage/postgres_connection.h"
#include "storage/postgres_keywords.h"
#include "support/log.h"

namespace norvex_core::pg {

namespace {

// Serialises schema changes between processes: one key for every store of the database.
constexpr std::string_view kLockSchema = "SELECT pg_advisory_xact_lock(hashtext('norvex schema'))";

// HNSW parameters: the file's graph is built with a construction breadth of 40, and searches
// look at 100 candidates (hnsw.ef_search, set per search).
constexpr int kHnswM = 16;
constexpr int kHnswEfConstruction = 40;
// Memory for building the index over rows already stored (100,000 vectors of 384 values take
// about 200 MB): this transaction only.
constexpr const char* kIndexBuildMemory = "SET LOCAL maintenance_work_mem = '512MB'";

// Version 1: the file's tables and columns (timestamps compared byte for byte, as the file
// compares them, whatever the database's collation). Beside them: `seq` in every table but
// settings (the order rows were stored, the file's rowid), and in memories the derived `channel`, `identity_id` and `effective_score`
// (read from the JSON texts on every write, so filters and sweeps use plain indexes),
// `embedding` and `embedding_dims` (the embedding as a pgvector value and its length, which
// selects the HNSW index of that length without reading the vector), `keywords` and
// `keyword_count` (the keyword index entry and its length in words). The keyword index writes
// each row into the index at once (no pending list, which every search would scan). No index
// covers a column that decay and rescoring rewrite (salience, effective score, updated_at), and
// pages keep room for new row versions: those updates stay on their page without touching any
// index (an HNSW index entry costs a graph insertion, so a decay pass over 10,000 episodes
// would otherwise insert 10,000 vectors again).
constexpr std::string_view kVersion1 = R"SQL(
CREATE TABLE memories (
    seq BIGINT GENERATED ALWAYS AS IDENTITY UNIQUE,
    id TEXT PRIMARY KEY,
    tier TEXT NOT NULL,
    content_json TEXT NOT NULL,
    embedding_blob BYTEA,
    temporal_json TEXT NOT NULL,
    source_json TEXT NOT NULL,
    salience_json TEXT NOT NULL,
    privacy_json TEXT NOT NULL DEFAULT '"Private"',
    tags_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    links_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT COLLATE "C" NOT NULL,
    updated_at TEXT COLLATE "C" NOT NULL,
    channel TEXT NOT NULL DEFAULT '',
    identity_id TEXT,
    effective_score REAL NOT NULL DEFAULT 0,
    embedding vector,
    embedding_dims INTEGER,
    keywords tsvector NOT NULL DEFAULT ''::tsvector,
    keyword_count INTEGER NOT NULL DEFAULT 0
) WITH (fillfactor = 70);
CREATE INDEX idx_memories_tier ON memories (tier, created_at, seq);
CREATE INDEX idx_memories_created ON memories (created_at, seq);
CREATE INDEX idx_memories_person ON memories (identity_id, created_at, seq);
CREATE INDEX idx_memories_channel ON memories (channel, tier, created_at, seq);
CREATE INDEX idx_memories_keywords ON memories USING gin (keywords) WITH (fastupdate = off);
CREATE INDEX idx_memories_vectors ON memories (embedding_dims, tier);
CREATE TABLE links (
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    strength DOUBLE PRECISION NOT NULL,
    seq BIGINT GENERATED ALWAYS AS IDENTITY,
    PRIMARY KEY (source_id, target_id, relation)
);
CREATE INDEX idx_links_target ON links (target_id, relation);
CREATE TABLE people (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    relationship TEXT NOT NULL DEFAULT '',
    first_seen TEXT COLLATE "C" NOT NULL,
    last_seen TEXT COLLATE "C" NOT NULL,
    interaction_count BIGINT NOT NULL DEFAULT 0,
    tags_json TEXT NOT NULL DEFAULT '[]',
    notes_json TEXT NOT NULL DEFAULT '[]',
    communication_style_json TEXT NOT NULL DEFAULT '{}',
    seq BIGINT GENERATED ALWAYS AS IDENTITY
);
CREATE TABLE channel_identities (
    person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
    channel TEXT NOT NULL,
    channel_user_id TEXT NOT NULL,
    username TEXT,
    display_name TEXT,
    seq BIGINT GENERATED ALWAYS AS IDENTITY,
    PRIMARY KEY (channel, channel_user_id)
);
CREATE INDEX idx_channel_identities_person ON channel_identities (person_id);
CREATE TABLE beliefs (
    id TEXT PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    probability DOUBLE PRECISION NOT NULL,
    observations_json TEXT NOT NULL DEFAULT '[]',
    last_updated TEXT COLLATE "C" NOT NULL,
    seq BIGINT GENERATED ALWAYS AS IDENTITY
);
CREATE TABLE patterns (
    id TEXT PRIMARY KEY,
    trigger TEXT NOT NULL,
    actions_json TEXT NOT NULL,
    frequency BIGINT NOT NULL DEFAULT 1,
    last_seen TEXT COLLATE "C" NOT NULL,
    seq BIGINT GENERATED ALWAYS AS IDENTITY
);
CREATE INDEX idx_patterns_trigger ON patterns (trigger);
CREATE TABLE settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE memory_retention (
    memory_id TEXT PRIMARY KEY,
    pinned_score DOUBLE PRECISION,
    expires_at TEXT COLLATE "C"
);
CREATE INDEX idx_memory_retention_expires ON memory_retention (expires_at)
    WHERE expires_at IS NOT NULL;
)SQL";

// Version 2: `faded` and its partial index (see kFadedBelow); `fact_key`, a fact's lower-cased
// subject and predicate joined by a unit separator (FactKey::joined), and its index: the facts
// a new statement may contradict, found without reading the others. The keys of facts stored
// before are written by backfill_fact_keys.
const std::string kVersion2 =
    // Adding a stored column rewrites the table and builds its indexes again, the HNSW ones
    // too: with the memory an index build is given.
    std::string(kIndexBuildMemory) + "; ALTER TABLE memories ADD COLUMN faded BOOLEAN GENERATED ALWAYS AS (effective_score < " +
    std::to_string(kFadedBelow) +
    ") STORED; CREATE INDEX idx_memories_faded ON memories (tier) WHERE faded; "
    "ALTER TABLE memories ADD COLUMN fact_key TEXT; "
    "CREATE INDEX idx_memories_fact ON memories (fact_key, created_at, seq) "
    "WHERE fact_key IS NOT NULL; "
    // Embedding bytes do not compress: stored out of line as they are, without an attempt.
    "ALTER TABLE memories ALTER COLUMN embedding_blob SET STORAGE EXTERNAL";

// Version 3: `pending_dims`, the length of an embedding stored but not yet in the HNSW graph
// (its `embedding_dims` stays empty until then, which keeps it out of the index's predicate).
// A writer stores a row without the graph insertion, which costs more than the rest of the
// row; searches compare the pending rows exactly beside the graph's answer, and a catch-up
// beside the writers moves them into the graph (PostgresStorage's vector search). The index
// lists the pending rows by length, oldest first.
// The fact index also names the identity that stated the fact: the facts a statement may
// contradict are its speaker's own, and in a shared store every speaker's "user lives in"
// shares one key.
constexpr std::string_view kVersion3 =
    "ALTER TABLE memories ADD COLUMN pending_dims INTEGER; "
    "CREATE INDEX idx_memories_pending ON memories (pending_dims, seq) "
    "WHERE pending_dims IS NOT NULL; "
    "DROP INDEX idx_memories_fact; "
    "CREATE INDEX idx_memories_fact ON memories (fact_key, identity_id, created_at, seq) "
    "WHERE fact_key IS NOT NULL";

// The keyword entries of memories stored before version 2 whose text holds a Latin letter
// with a diacritic, written again as lexeme() now writes them (folded).
void refold_keywords(Connection& c) {
    const Result r = c.exec("SELECT id, content_json FROM memories WHERE content_json ~ '[^\\x01-\\x7f]'");
    std::vector<std::string> ids, entries, lengths;
    for (int i = 0; i < r.rows(); ++i) {
        try {
            const MemContent content = json::content_from_json(r.text(i, 1));
            const std::string text = keyword_index::searchable_text(content);
            if (pg_keywords::fold_diacritics(text) == text) continue;
            pg_keywords::Document doc = pg_keywords::document(content);
            ids.emplace_back(r.text(i, 0));
            entries.push_back(std::move(doc.tsvector));
            lengths.push_back(std::to_string(doc.length));
        } catch (const std::exception&) {
        }
    }
    if (ids.empty()) return;
    c.exec("UPDATE memories m SET keywords = u.k::tsvector, keyword_count = u.n::integer FROM "
           "unnest($1::text[], $2::text[], $3::text[]) AS u(id, k, n) WHERE m.id = u.id",
           Params().text_array(ids).text_array(entries).text_array(lengths));
}

// The fact keys of the facts stored before version 2, computed by the engine as it computes
// them for new rows (a content that does not read keeps none, as it would on writing).
void backfill_fact_keys(Connection& c) {
    const Result r = c.exec(
        "SELECT id, content_json FROM memories WHERE fact_key IS NULL AND content_json LIKE "
        "'{\"Fact\"%'");
    std::vector<std::string> ids, keys;
    for (int i = 0; i < r.rows(); ++i) {
        try {
            if (auto key = fact_key(json::content_from_json(r.text(i, 1)))) {
                ids.emplace_back(r.text(i, 0));
                keys.push_back(key->joined());
            }
        } catch (const std::exception&) {
        }
    }
    if (ids.empty()) return;
    c.exec("UPDATE memories m SET fact_key = u.k FROM unnest($1::text[], $2::text[]) AS u(id, k) "
           "WHERE m.id = u.id",
           Params().text_array(ids).text_array(keys));
}

// Index i holds the statements that bring version i to version i + 1.
// Version 4: the keyword index gathers new entries in a pending list of at most 512 kB and
// merges them into its trees together (when the list is full, or at vacuum). A message's dozen
// words went into the trees one by one, about half of what writing its row cost; a search now
// also reads the list (about a millisecond when it is full).
constexpr std::string_view kVersion4 =
    "ALTER INDEX idx_memories_keywords SET (fastupdate = on, gin_pending_list_limit = 512)";

const std::string_view kMigrations[] = {kVersion1, kVersion2, kVersion3, kVersion4};
static_assert(std::size(kMigrations) == kSchemaVersion);

std::string vector_index_name(int64_t dimensions) {
    return "idx_memories_embedding_" + std::to_string(dimensions);
}

}  // namespace

void open_schema(Connection& c) {
    const std::string schema = quote_identifier(c.schema());
    c.transaction([&] {
        c.exec(kLockSchema);
        try {
            c.exec_script("CREATE EXTENSION IF NOT EXISTS vector");
        } catch (const NorvexError& e) {
            throw NorvexError::storage(
                "the PostgreSQL server needs the vector extension (pgvector): " + e.message());
        }
        c.exec_script("CREATE SCHEMA IF NOT EXISTS " + schema);
        const Result tables = c.exec(
            "SELECT count(*), bool_or(table_name = 'schema_version') FROM "
            "information_schema.tables WHERE table_schema = $1",
            Params().text(c.schema()));
        const int64_t count = tables.int64(0, 0);
        const bool has_version = count > 0 && tables.boolean(0, 1);
        if (count > 0 && !has_version)
            throw NorvexError::storage("schema " + c.schema() + " at " + c.where() +
                                       " holds other tables and is not a memory store");
        int64_t version = 0;
        if (!has_version) {
            c.exec_script(
                "CREATE TABLE schema_version (id INTEGER PRIMARY KEY CHECK (id = 1), "
                "version BIGINT NOT NULL); INSERT INTO schema_version VALUES (1, 0)");
        } else {
            version = c.exec("SELECT version FROM schema_version WHERE id = 1").int64(0, 0);
        }
        if (version > kSchemaVersion)
            throw NorvexError::storage("schema " + c.schema() + " at " + c.where() +
                                       " has layout version " + std::to_string(version) +
                                       ", newer than this build knows (" +
                                       std::to_string(kSchemaVersion) + ")");
        for (; version < kSchemaVersion; ++version) {
            c.exec_script(kMigrations[version]);
            if (version + 1 == 2) {
                backfill_fact_keys(c);
                refold_keywords(c);
            }
            c.exec("UPDATE schema_version SET version = $1 WHERE id = 1",
                   Params().int64(version + 1));
        }
    });
}

void check_store(Connection& c) {
    const Result t = c.exec(
        "SELECT count(*) FROM information_schema.tables WHERE table_schema = $1 AND "
        "table_name = 'schema_version'",
        Params().text(c.schema()));
    if (t.int64(0, 0) == 0)
        throw NorvexError::storage("schema " + c.schema() + " at " + c.where() +
                                   " holds no memory store");
    const Result v = c.exec("SELECT version FROM schema_version WHERE id = 1");
    if (v.rows() > 0 && v.int64(0, 0) > kSchemaVersion)
        log::warn("the store's layout is newer than this build knows: reading it as it can",
                  {{"schema", c.schema()}, {"version", std::to_string(v.int64(0, 0))}});
}

bool has_vector_index(Connection& c, int64_t dimensions) {
    return c.exec(
                "SELECT 1 FROM pg_indexes WHERE schemaname = $1 AND indexname = $2",
                Params().text(c.schema()).text(vector_index_name(dimensions)))
               .rows() > 0;
}

void ensure_vector_index(Connection& c, int64_t dimensions) {
    if (has_vector_index(c, dimensions)) return;
    // The length is the engine's own number, not a caller's text: it is written into the
    // statement because an index expression cannot take a parameter.
    const std::string d = std::to_string(dimensions);
    c.transaction([&] {
        c.exec(kLockSchema);
        // A graph built in memory is built many times faster than one that spills to disk.
        c.exec_script(kIndexBuildMemory);
        c.exec_script("CREATE INDEX IF NOT EXISTS " + vector_index_name(dimensions) +
                      " ON memories USING hnsw ((embedding::vector(" + d +
                      ")) vector_cosine_ops) WITH (m = " + std::to_string(kHnswM) +
                      ", ef_construction = " + std::to_string(kHnswEfConstruction) +
                      ") WHERE embedding_dims = " + d);
    });
}

}  // namespace norvex_core::pg
