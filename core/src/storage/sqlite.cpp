// SqliteStorage: the connection (settings, schema, lock with poison flag, statement cache),
// every StorageBackend statement, and the row readers that turn rows back into records.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>

#include <simdjson.h>

#include "error.h"
#include "support/log.h"
#include "support/text.h"

namespace norvex_core {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";
// Every statement with a static text is cached (about 65, the eight listing variants and the
// transaction statements included), so no operation re-prepares one that it reuses: preparing
// costs more than running most of the statements on the ingest path.
constexpr size_t kStatementCacheCapacity = 80;
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA synchronous=NORMAL;\n"
    "PRAGMA cache_size=-64000;\n"
    "PRAGMA mmap_size=268435456;\n"
    "PRAGMA temp_store=MEMORY;\n"
    "PRAGMA foreign_keys=ON;";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS memories (
    id TEXT PRIMARY KEY,
    tier TEXT NOT NULL,
    content_json TEXT NOT NULL,
    embedding_blob BLOB,
    temporal_json TEXT NOT NULL,
    source_json TEXT NOT NULL,
    salience_json TEXT NOT NULL,
    privacy_json TEXT NOT NULL DEFAULT '"Private"',
    tags_json TEXT NOT NULL DEFAULT '[]',
    metadata_json TEXT NOT NULL DEFAULT '{}',
    links_json TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_memories_tier ON memories(tier, created_at);
CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at);
CREATE INDEX IF NOT EXISTS idx_memories_effective ON memories(tier,
    json_extract(CASE WHEN json_valid(salience_json) THEN salience_json END, '$.effective_score'));
CREATE TABLE IF NOT EXISTS links (
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    strength REAL NOT NULL,
    PRIMARY KEY (source_id, target_id, relation)
);
CREATE TABLE IF NOT EXISTS people (
    id TEXT PRIMARY KEY,
    display_name TEXT NOT NULL,
    relationship TEXT NOT NULL DEFAULT '',
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    interaction_count INTEGER NOT NULL DEFAULT 0,
    tags_json TEXT NOT NULL DEFAULT '[]',
    notes_json TEXT NOT NULL DEFAULT '[]',
    communication_style_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS channel_identities (
    person_id TEXT NOT NULL,
    channel TEXT NOT NULL,
    channel_user_id TEXT NOT NULL,
    username TEXT,
    display_name TEXT,
    PRIMARY KEY (channel, channel_user_id),
    FOREIGN KEY (person_id) REFERENCES people(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_channel_identities_person ON channel_identities(person_id);
CREATE TABLE IF NOT EXISTS beliefs (
    id TEXT PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    probability REAL NOT NULL,
    observations_json TEXT NOT NULL DEFAULT '[]',
    last_updated TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_beliefs_key ON beliefs(key);
CREATE TABLE IF NOT EXISTS patterns (
    id TEXT PRIMARY KEY,
    trigger TEXT NOT NULL,
    actions_json TEXT NOT NULL,
    frequency INTEGER NOT NULL DEFAULT 1,
    last_seen TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_patterns_trigger ON patterns(trigger);
CREATE TABLE IF NOT EXISTS vector_graph (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    graph BLOB NOT NULL,
    saved_at TEXT NOT NULL
);
)sql";

// ---- Statement texts ----------------------------------------------------------------------

// Column 11, the rowid, names a row whose id column itself is damaged.
#define MEMORY_SELECT                                                             \
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, " \
    "salience_json, privacy_json, tags_json, metadata_json, links_json, rowid FROM memories"

constexpr std::string_view kMemorySelect = MEMORY_SELECT;
constexpr std::string_view kMemoryInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kMemoryById = MEMORY_SELECT " WHERE id = ?1";
constexpr std::string_view kMemoryUpdate =
    "UPDATE memories SET tier=?2, content_json=?3, embedding_blob=?4, temporal_json=?5, "
    "source_json=?6, salience_json=?7, privacy_json=?8, tags_json=?9, metadata_json=?10, "
    "links_json=?11, updated_at=?12 WHERE id=?1";
constexpr std::string_view kMemoryDelete = "DELETE FROM memories WHERE id = ?1";
// Decay and supersession change the salience alone.
constexpr std::string_view kSalienceUpdate =
    "UPDATE memories SET salience_json=?2, updated_at=?3 WHERE id=?1";
// The window of kMemoriesByTier with the embedding left unread: typeof() takes its type from
// the record header. Every column keeps its position and name, so a fault reads as the full
// reader reports it.
constexpr std::string_view kDigestsByTier =
    "SELECT id, tier, content_json, typeof(embedding_blob) AS embedding_blob, temporal_json, "
    "source_json, salience_json, privacy_json, tags_json, metadata_json, links_json, rowid "
    "FROM memories WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kMemoriesByTier =
    MEMORY_SELECT " WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";
// The tier window of kMemoriesByTier, narrow.
constexpr std::string_view kContentByTier =
    "SELECT rowid, content_json FROM memories WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kContentSalienceByTier =
    "SELECT id, content_json, salience_json FROM memories WHERE tier = ?1 ORDER BY created_at "
    "DESC LIMIT ?2";
constexpr std::string_view kMemoryByRowid = MEMORY_SELECT " WHERE rowid = ?1";
// JSON fields are looked up inside SQL on texts that are known to parse: a damaged text
// matches nothing instead of failing the whole statement, so one bad row cannot break a
// list for every caller (the row readers skip such rows anyway). A string field can only
// equal ?1 if the text holds ?1 verbatim or uses escapes, so the cheap instr() test runs
// first and most rows are never parsed.
constexpr std::string_view kMemoriesByChannel = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.channel') = ?1 "
    "ORDER BY created_at DESC LIMIT ?2";
// Served by idx_memories_effective, whose expression this condition repeats verbatim: the
// sweep of every consolidation cycle reads only the rows below the threshold instead of the
// salience of every row of the tier.
constexpr std::string_view kMemoriesBelowSalience = MEMORY_SELECT
    " WHERE tier = ?1 AND json_extract(CASE WHEN json_valid(salience_json) THEN salience_json END, "
    "'$.effective_score') < ?2";
constexpr std::string_view kMemoriesInTimeRange = MEMORY_SELECT
    " WHERE tier = ?1 AND created_at >= ?2 AND created_at <= ?3 ORDER BY created_at DESC";
constexpr std::string_view kMemoriesBySourceIdentity = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1 ORDER BY created_at DESC";
constexpr std::string_view kNewestBySourceIdentity = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr const char* kWidenTierIndex =
    "DROP INDEX idx_memories_tier; "
    "CREATE INDEX idx_memories_tier ON memories(tier, created_at);";
constexpr std::string_view kCountByTier = "SELECT COUNT(*) FROM memories WHERE tier = ?1";
constexpr std::string_view kDataVersion = "PRAGMA data_version";

// Counts this connection's writes that may change the semantic window: a semantic row stored
// or deleted, or one whose content, tier, id or creation time changed (most updates rewrite
// salience only). Temporary, so the file never holds them; other connections' writes are
// seen through PRAGMA data_version instead.
constexpr const char* kSemanticChangeFunction = "norvex_semantic_changed";
constexpr const char* kSemanticChangeCount =
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_insert AFTER INSERT ON main.memories "
    "WHEN new.tier = 'semantic' BEGIN SELECT norvex_semantic_changed(); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_update AFTER UPDATE ON main.memories "
    "WHEN (old.tier = 'semantic' OR new.tier = 'semantic') AND (old.content_json IS NOT "
    "new.content_json OR old.tier IS NOT new.tier OR old.id IS NOT new.id OR old.created_at IS "
    "NOT new.created_at OR old.rowid IS NOT new.rowid) "
    "BEGIN SELECT norvex_semantic_changed(); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_delete AFTER DELETE ON main.memories "
    "WHEN old.tier = 'semantic' BEGIN SELECT norvex_semantic_changed(); END;";

void count_semantic_change(sqlite3_context* ctx, int, sqlite3_value**) {
    ++*static_cast<uint64_t*>(sqlite3_user_data(ctx));
    sqlite3_result_null(ctx);
}
constexpr std::string_view kMemoryRowsAfter =
    "SELECT rowid, id, embedding_blob FROM memories WHERE rowid > ?1 ORDER BY rowid";
// Two subqueries: the maximum is one step down the table and the count a walk of the
// narrowest index, where one aggregate over both would read every row.
constexpr std::string_view kMemoryRowStats =
    "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), (SELECT COUNT(*) FROM memories)";
constexpr std::string_view kAllMemoryIds = "SELECT id FROM memories";
constexpr std::string_view kSaveVectorGraph =
    "INSERT OR REPLACE INTO vector_graph (id, graph, saved_at) VALUES (1, ?1, ?2)";
constexpr std::string_view kLoadVectorGraph = "SELECT graph FROM vector_graph WHERE id = 1";
constexpr std::string_view kOldestByTier =
    MEMORY_SELECT " WHERE tier = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";
constexpr std::string_view kMemoryAtRowid =
    "SELECT id, content_json FROM memories WHERE rowid = ?1";

// Keyword search. ?1 the FTS5 query, ?2 how many, ?3 the tier mask (bit n: tier number n).
// Without filters the index's best ?2 entries are taken first and then read; with filters
// every match is tested before the best ?2 are kept, so a filter never empties the result
// that a longer list would have filled. ?4 channel, ?5 identity, ?6 and ?7 the time window
// as Julian days, widened a little: the exact test runs on the parsed memory afterwards.
// ?8 the lowest rowid scored (see keyword_index::kScoreBudget).
#define MEMORY_COLUMNS_OF_M                                                                 \
    "m.id, m.tier, m.content_json, m.embedding_blob, m.temporal_json, m.source_json, "      \
    "m.salience_json, m.privacy_json, m.tags_json, m.metadata_json, m.links_json"
#define TIER_BIT_OF_M                                                                       \
    "((?3 >> CASE m.tier WHEN 'episodic' THEN 1 WHEN 'semantic' THEN 2 WHEN 'procedural' " \
    "THEN 3 ELSE 0 END) & 1)"
#define MEMORY_TIME_OF_M                                                                    \
    "julianday(coalesce("                                                                   \
    "json_extract(CASE WHEN json_valid(m.temporal_json) THEN m.temporal_json END, "         \
    "'$.event_time'), "                                                                     \
    "json_extract(CASE WHEN json_valid(m.temporal_json) THEN m.temporal_json END, "         \
    "'$.ingestion_time')))"
constexpr std::string_view kKeywordTop =
    "SELECT " MEMORY_COLUMNS_OF_M ", f.r FROM (SELECT rowid, memory_id, bm25(memories_fts) AS r "
    "FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid >= ?8 ORDER BY r LIMIT ?2) f "
    "JOIN memories m ON m.rowid = f.rowid WHERE m.id = f.memory_id AND " TIER_BIT_OF_M
    " ORDER BY f.r";
constexpr std::string_view kKeywordFiltered =
    "SELECT " MEMORY_COLUMNS_OF_M ", bm25(memories_fts) AS r FROM memories_fts "
    "JOIN memories m ON m.rowid = memories_fts.rowid "
    "WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?8 AND "
    "m.id = memories_fts.memory_id AND " TIER_BIT_OF_M
    " AND (?4 IS NULL OR json_extract(CASE WHEN json_valid(m.source_json) THEN m.source_json "
    "END, '$.channel') = ?4)"
    " AND (?5 IS NULL OR json_extract(CASE WHEN json_valid(m.source_json) THEN m.source_json "
    "END, '$.identity_id') = ?5)"
    " AND (?6 IS NULL OR " MEMORY_TIME_OF_M " >= ?6)"
    " AND (?7 IS NULL OR " MEMORY_TIME_OF_M " <= ?7)"
    " ORDER BY r LIMIT ?2";
#undef MEMORY_COLUMNS_OF_M
#undef TIER_BIT_OF_M
#undef MEMORY_TIME_OF_M

#undef MEMORY_SELECT

#define PERSON_COLUMNS                                                                      \
    "id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, " \
    "notes_json, communication_style_json"

constexpr std::string_view kPersonInsert =
    "INSERT INTO people (" PERSON_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kPersonUpdate =
    "UPDATE people SET display_name=?2, relationship=?3, first_seen=?4, last_seen=?5, "
    "interaction_count=?6, tags_json=?7, notes_json=?8, communication_style_json=?9 WHERE id=?1";
constexpr std::string_view kPersonById = "SELECT " PERSON_COLUMNS " FROM people WHERE id = ?1";
constexpr std::string_view kAllPeople =
    "SELECT " PERSON_COLUMNS " FROM people ORDER BY last_seen DESC";
constexpr std::string_view kPersonByIdentity =
    "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, "
    "p.interaction_count, p.tags_json, p.notes_json, p.communication_style_json"
    " FROM people p"
    " INNER JOIN channel_identities ci ON ci.person_id = p.id"
    " WHERE ci.channel = ?1 AND ci.channel_user_id = ?2";
constexpr std::string_view kPersonDelete = "DELETE FROM people WHERE id = ?1";
constexpr std::string_view kIdentityUpsert =
    "INSERT OR REPLACE INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kIdentityInsert =
    "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kIdentitiesDelete =
    "DELETE FROM channel_identities WHERE person_id = ?1";
constexpr std::string_view kPersonIdByIdentity =
    "SELECT person_id FROM channel_identities WHERE channel = ?1 AND channel_user_id = ?2";
// One more interaction, counted inside the statement so that concurrent writers never lose
// one. A stored count outside the 32-bit range (a damaged row) is clamped first, as the
// person reader clamps it.
constexpr std::string_view kRecordInteraction =
    "UPDATE people SET interaction_count = MAX(0, MIN(CAST(interaction_count AS INTEGER), "
    "4294967294)) + 1, last_seen = ?2 WHERE id = ?1";
constexpr std::string_view kIdentitiesOfPerson =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";

#undef PERSON_COLUMNS

constexpr std::string_view kBeliefInsert =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5)";
constexpr std::string_view kBeliefByKey =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE key = ?1";
constexpr std::string_view kBeliefUpdate =
    "UPDATE beliefs SET probability=?2, observations_json=?3, last_updated=?4 WHERE id=?1";
constexpr std::string_view kBeliefsAbove =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE "
    "probability >= ?1 ORDER BY probability DESC";
constexpr std::string_view kPatternInsert =
    "INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
constexpr std::string_view kPatternByTrigger =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE trigger = ?1";
constexpr std::string_view kPatternUpdate =
    "UPDATE patterns SET trigger=?2, actions_json=?3, frequency=?4, last_seen=?5 WHERE id=?1";
constexpr std::string_view kPatternsFrom =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE frequency >= ?1 "
    "ORDER BY frequency DESC";
constexpr std::string_view kLinkUpsert =
    "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES (?1, ?2, ?3, "
    "?4)";
constexpr std::string_view kLinksOfSource =
    "SELECT target_id, relation, strength FROM links WHERE source_id = ?1";

// ---- Small helpers -------------------------------------------------------------------------

[[noreturn]] void fail(sqlite3* db) {
    throw NorvexError::storage(sqlite3_errmsg(db));
}

// UUID text kept on the stack, so binding it needs no allocation.
struct IdText {
    std::array<char, 36> chars;
    explicit IdText(const Uuid& id) { id.write_hyphenated(chars.data()); }
    std::string_view view() const { return {chars.data(), chars.size()}; }
};

std::string timestamp(Instant t) {
    return format_rfc3339(t, UtcSuffix::Offset);
}

// A limit beyond the signed 64-bit range means "all rows": clamp rather than wrap.
int64_t limit_param(uint64_t limit) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(limit, kMax));
}

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

// A stored value of the wrong storage class, out of range or not UTF-8: the row is damaged,
// the storage is not. List reads skip such a row with a warning; single-row reads fail with it.
// A NorvexError, so that escaping the connection lock never poisons it.
class RowFault : public NorvexError {
  public:
    RowFault(std::string column, std::string message)
        : NorvexError(Kind::Storage, std::move(message)), column(std::move(column)) {}
    std::string column;  // the column's name
};

std::string column_name(sqlite3_stmt* s, int i) {
    const char* name = sqlite3_column_name(s, i);
    return name ? name : "?";
}

// "column 2 (content_json)": the position and name, as messages about a column show them.
std::string column_label(sqlite3_stmt* s, int i) {
    return "column " + std::to_string(i) + " (" + column_name(s, i) + ")";
}

[[noreturn]] void column_error(sqlite3_stmt* s, int i, std::string_view expected) {
    std::string msg = column_label(s, i);
    msg += ": expected ";
    msg += expected;
    msg += ", found ";
    msg += type_name(sqlite3_column_type(s, i));
    throw RowFault(column_name(s, i), std::move(msg));
}

// ---- Binding and reading -------------------------------------------------------------------

// Every bound buffer outlives the step that reads it, so SQLITE_STATIC avoids a copy.
void bind_text(sqlite3* db, sqlite3_stmt* s, int i, std::string_view v) {
    // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* p = v.data() ? v.data() : "";
    if (sqlite3_bind_text64(s, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) fail(db);
}

void bind_opt_text(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (!v) {
        if (sqlite3_bind_null(s, i) != SQLITE_OK) fail(db);
        return;
    }
    bind_text(db, s, i, *v);
}

void bind_i64(sqlite3* db, sqlite3_stmt* s, int i, int64_t v) {
    if (sqlite3_bind_int64(s, i, v) != SQLITE_OK) fail(db);
}

void bind_f64(sqlite3* db, sqlite3_stmt* s, int i, double v) {
    if (sqlite3_bind_double(s, i, v) != SQLITE_OK) fail(db);
}

void bind_blob(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::vector<uint8_t>>& v) {
    int rc;
    if (!v) {
        rc = sqlite3_bind_null(s, i);
    } else {
        // An empty embedding is a zero-length blob, not NULL: keep the pointer non-null.
        static const uint8_t kEmpty = 0;
        const void* p = v->empty() ? &kEmpty : v->data();
        rc = sqlite3_bind_blob64(s, i, p, v->size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) fail(db);
}

// True on a row, false when done; a failure throws with SQLite's message.
bool step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db);
}

void run_write(sqlite3* db, sqlite3_stmt* s) {
    while (step(db, s)) {
    }
}

std::string_view col_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) column_error(s, i, "TEXT");
    // The bytes as stored (the file's text encoding is UTF-8, checked at open): unlike
    // sqlite3_column_text this needs no terminating NUL, so no copy of the value is made.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    const int n = sqlite3_column_bytes(s, i);
    return {p ? p : "", static_cast<size_t>(n)};
}

// A text column that is not JSON (names, keys, triggers): it must also be valid UTF-8, since
// callers hand it on as text.
std::string_view col_utf8(sqlite3_stmt* s, int i) {
    const std::string_view v = col_text(s, i);
    if (!simdjson::validate_utf8(v.data(), v.size()))
        throw RowFault(column_name(s, i), column_label(s, i) + ": text is not valid UTF-8");
    return v;
}

// The value of any storage class as UTF-8 text: NULL is empty, a number its text form, and a
// byte that does not decode becomes U+FFFD. For the repairing readers.
std::string col_lossy_text(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    const std::string_view bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t at = 0; at < bytes.size();) text::append_utf8(out, text::decode_utf8(bytes, at));
    return out;
}

std::optional<std::string> col_opt_lossy_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return col_lossy_text(s, i);
}

double col_f64(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) column_error(s, i, "REAL");
    return sqlite3_column_double(s, i);
}

int64_t col_i64(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) column_error(s, i, "INTEGER");
    return sqlite3_column_int64(s, i);
}

// A count (interactions, pattern frequency) read as saturated: a stored value below 0 reads
// as 0, above the 32-bit range as its maximum, and one that is no number as 0. A count is
// better slightly wrong than a row that stops every operation touching it.
uint32_t col_count(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return 0;
    const int64_t v = sqlite3_column_int64(s, i);
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

Instant parse_instant_or_now(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return *t;
    return Instant::now();
}

Uuid parse_uuid_or_new(std::string_view text) {
    if (auto id = Uuid::try_parse(text)) return *id;
    return Uuid::new_v4();
}

}  // namespace

// ---- Embedding blobs -----------------------------------------------------------------------

std::vector<uint8_t> f32_vec_to_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
            for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return out;
}

std::vector<float> f32_vec_from_bytes(const void* data, size_t size) {
    std::vector<float> out(size / 4);
    if (out.empty()) return out;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), data, out.size() * 4);
    } else {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < out.size(); ++i) {
            uint32_t bits = 0;
            for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(p[i * 4 + b]) << (8 * b);
            out[i] = std::bit_cast<float>(bits);
        }
    }
    return out;
}

// ---- Connection ----------------------------------------------------------------------------

namespace {

struct Connection {
    sqlite3* db = nullptr;
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex

    // Prepared statements, keyed by their static SQL text, most recently returned first. A
    // statement in use is taken out, so two live statements never share one entry.
    struct CacheEntry {
        std::string_view sql;  // static text
        sqlite3_stmt* stmt;
    };
    std::vector<CacheEntry> cache;

    // Keyword index bookkeeping (guarded by mutex): whether it has been brought up to date
    // since open, the data_version seen then, and whether this open found it missing.
    bool keyword_synced = false;
    int64_t keyword_data_version = 0;
    keyword_index::Checkpoint keyword_seen;  // the memory rows as of the last sync
    bool keyword_build_pending = false;

    // Knowledge window bookkeeping (guarded by mutex): the count of this connection's writes
    // that changed a semantic row (counted by the temporary triggers of kSemanticChangeCount,
    // which see only this connection), and the cached window with the count, data_version
    // and limit it was read at.
    uint64_t semantic_changes = 0;
    std::shared_ptr<const KnowledgeWindow> knowledge;
    uint64_t knowledge_changes = 0;
    int64_t knowledge_data_version = 0;
    uint64_t knowledge_limit = 0;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        for (auto& e : cache) sqlite3_finalize(e.stmt);
        if (db) sqlite3_close_v2(db);
    }

    // Runs f under the lock. A poisoned lock fails at once; an escaping exception other than
    // NorvexError means an operation died half-way, so the lock is poisoned for good.
    template <class F>
    auto locked(F&& f) {
        std::unique_lock<std::mutex> guard(mutex);
        if (poisoned) throw NorvexError::storage(kPoisoned);
        try {
            return f();
        } catch (const NorvexError&) {
            throw;
        } catch (...) {
            poisoned = true;
            throw;
        }
    }

    sqlite3_stmt* prepare(std::string_view sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
            SQLITE_OK) {
            fail(db);
        }
        return s;
    }

    sqlite3_stmt* take_cached(std::string_view sql) {
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            // Static texts: the same constant is the same pointer, so most lookups end before
            // comparing any text.
            if ((it->sql.data() == sql.data() && it->sql.size() == sql.size()) ||
                it->sql == sql) {
                sqlite3_stmt* s = it->stmt;
                cache.erase(it);
                return s;
            }
        }
        return prepare(sql);
    }

    void return_cached(std::string_view sql, sqlite3_stmt* s) {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        cache.insert(cache.begin(), CacheEntry{sql, s});
        if (cache.size() > kStatementCacheCapacity) {
            sqlite3_finalize(cache.back().stmt);
            cache.pop_back();
        }
    }
};

// A statement prepared for one operation and finalised with it.
class FreshStmt {
  public:
    FreshStmt(Connection& c, std::string_view sql) : stmt_(c.prepare(sql)) {}
    ~FreshStmt() { sqlite3_finalize(stmt_); }
    FreshStmt(const FreshStmt&) = delete;
    FreshStmt& operator=(const FreshStmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_;
};

// A statement borrowed from the cache and handed back (reset, bindings cleared) afterwards.
class CachedStmt {
  public:
    CachedStmt(Connection& c, std::string_view sql)
        : conn_(c), sql_(sql), stmt_(c.take_cached(sql)) {}
    ~CachedStmt() { conn_.return_cached(sql_, stmt_); }
    CachedStmt(const CachedStmt&) = delete;
    CachedStmt& operator=(const CachedStmt&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    Connection& conn_;
    std::string_view sql_;
    sqlite3_stmt* stmt_;
};

// ---- Memory rows -----------------------------------------------------------------------------

// The columns of a memory row, as written, in the order of the memory statements.
struct MemoryTexts {
    IdText id;
    std::string_view tier;
    std::string content, temporal, source, salience, privacy, tags, metadata, links;
    std::optional<std::vector<uint8_t>> embedding;

    explicit MemoryTexts(const MemObject& m)
        : id(m.id),
          tier(as_str(m.tier)),
          content(json::content_to_json(m.content)),
          temporal(json::temporal_to_json(m.temporal)),
          source(json::source_to_json(m.source)),
          salience(json::salience_to_json(m.salience)),
          privacy(json::privacy_to_json(m.privacy)),
          tags(json::tags_to_json(m.tags)),
          metadata(json::metadata_to_json(m.metadata)),
          links(json::links_to_json(m.links)) {
        if (m.embedding) embedding = f32_vec_to_bytes(*m.embedding);
    }

    // Binds ?1 to ?11.
    void bind(sqlite3* db, sqlite3_stmt* s) const {
        bind_text(db, s, 1, id.view());
        bind_text(db, s, 2, tier);
        bind_text(db, s, 3, content);
        bind_blob(db, s, 4, embedding);
        bind_text(db, s, 5, temporal);
        bind_text(db, s, 6, source);
        bind_text(db, s, 7, salience);
        bind_text(db, s, 8, privacy);
        bind_text(db, s, 9, tags);
        bind_text(db, s, 10, metadata);
        bind_text(db, s, 11, links);
    }
};

// A damaged row found by a reader: which table, which row, which column and what is wrong.
struct BadRow {
    const char* table = "memories";
    std::string row_id;
    std::string column;
    std::string message;

    NorvexError to_error() const {
        return NorvexError::storage("damaged row " + row_id + " of table " + table + ", column " +
                                    column + ": " + message);
    }
    void warn_skipped() const {
        log::warn("skipping damaged row",
                  {{"table", table}, {"id", row_id}, {"column", column}, {"error", message}});
    }
};

// The row's id for messages: its id text when that reads, else its rowid.
std::string row_name(sqlite3_stmt* s, int id_column, int rowid_column) {
    if (sqlite3_column_type(s, id_column) == SQLITE_TEXT) {
        std::string id = col_lossy_text(s, id_column);
        if (!id.empty()) return id;
    }
    return "rowid " + std::to_string(sqlite3_column_int64(s, rowid_column));
}

std::optional<MemObject> parse_mem_row_checked(sqlite3_stmt* s, BadRow& bad);

// Reads one row of the memory select. A column of the wrong storage class or a JSON text that
// does not read is reported through `bad` (and nothing is returned) so that the caller
// decides between skipping the row and failing.
std::optional<MemObject> parse_mem_row(sqlite3_stmt* s, BadRow& bad) {
    try {
        return parse_mem_row_checked(s, bad);
    } catch (const RowFault& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), e.column, e.message()};
        return std::nullopt;
    }
}

std::optional<MemObject> parse_mem_row_checked(sqlite3_stmt* s, BadRow& bad) {
    const std::string_view id_text = col_text(s, 0);
    const std::string_view tier_text = col_text(s, 1);
    const std::string_view content = col_text(s, 2);
    const int blob_type = sqlite3_column_type(s, 3);
    if (blob_type != SQLITE_NULL && blob_type != SQLITE_BLOB) column_error(s, 3, "BLOB or NULL");
    const std::string_view temporal = col_text(s, 4);
    const std::string_view source = col_text(s, 5);
    const std::string_view salience = col_text(s, 6);
    const std::string_view privacy = col_text(s, 7);
    const std::string_view tags = col_text(s, 8);
    const std::string_view metadata = col_text(s, 9);
    const std::string_view links = col_text(s, 10);

    MemObject m;
    m.id = parse_uuid_or_new(id_text);
    m.tier = memory_tier_from_str(tier_text).value_or(MemoryTier::Episodic);

    const char* column = "content_json";
    try {
        m.content = json::content_from_json(content);
        column = "temporal_json";
        m.temporal = json::temporal_from_json(temporal);
        column = "source_json";
        m.source = json::source_from_json(source);
        column = "salience_json";
        m.salience = json::salience_from_json(salience);
        column = "privacy_json";
        m.privacy = json::privacy_from_json(privacy);
        column = "tags_json";
        m.tags = json::tags_from_json(tags);
        column = "metadata_json";
        m.metadata = json::metadata_from_json(metadata);
        column = "links_json";
        m.links = json::links_from_json(links);
    } catch (const JsonError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    } catch (const UuidParseError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    }

    if (blob_type == SQLITE_BLOB) {
        const void* p = sqlite3_column_blob(s, 3);
        const int n = sqlite3_column_bytes(s, 3);
        m.embedding = f32_vec_from_bytes(p, static_cast<size_t>(n));
    }
    return m;
}

// The texts the writers give the columns of a memory that nobody has tagged, annotated or
// linked: the readers accept them, so a row holding them needs no second look.
struct DefaultColumnTexts {
    std::string privacy = json::privacy_to_json(PrivacyLevel{});
    std::string tags = json::tags_to_json({});
    std::string metadata = json::metadata_to_json(Metadata{});
    std::string links = json::links_to_json({});
};

// Texts a digest listing has already read, with what they gave: an equal text reads the
// same. A file holds few distinct sources (one per channel and sender), and neighbouring
// rows mostly share their salience text.
struct DigestMemo {
    struct TextHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    static constexpr size_t kMaxSources = 512;
    std::unordered_set<std::string, TextHash, std::equal_to<>> sources;  // texts that read
    std::optional<std::string> salience_text;
    Salience salience;

    bool source_known(std::string_view text) const {
        return !sources.empty() && sources.contains(text);
    }
};

std::optional<MemDigest> parse_digest_row_checked(sqlite3_stmt* s, BadRow& bad,
                                                  DigestMemo& memo);

// Reads one row of kDigestsByTier into a MemDigest, or reports through `bad`, exactly as
// parse_mem_row reads and reports the same row of the full select: the same checks in the
// same order, so the digest list holds the rows the full list holds. Columns the digest
// does not keep are only checked.
std::optional<MemDigest> parse_digest_row(sqlite3_stmt* s, BadRow& bad, DigestMemo& memo) {
    try {
        return parse_digest_row_checked(s, bad, memo);
    } catch (const RowFault& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), e.column, e.message()};
        return std::nullopt;
    }
}

std::optional<MemDigest> parse_digest_row_checked(sqlite3_stmt* s, BadRow& bad,
                                                  DigestMemo& memo) {
    static const DefaultColumnTexts defaults;
    const std::string_view id_text = col_text(s, 0);
    col_text(s, 1);
    const std::string_view content = col_text(s, 2);
    // Column 3 holds typeof(embedding_blob).
    const std::string_view blob_type = col_text(s, 3);
    if (blob_type != "null" && blob_type != "blob") {
        std::string found(blob_type);
        for (char& ch : found) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
        throw RowFault(column_name(s, 3),
                       column_label(s, 3) + ": expected BLOB or NULL, found " + found);
    }
    const std::string_view temporal = col_text(s, 4);
    const std::string_view source = col_text(s, 5);
    const std::string_view salience = col_text(s, 6);
    const std::string_view privacy = col_text(s, 7);
    const std::string_view tags = col_text(s, 8);
    const std::string_view metadata = col_text(s, 9);
    const std::string_view links = col_text(s, 10);

    MemDigest m;
    m.id = parse_uuid_or_new(id_text);
    const char* column = "content_json";
    try {
        m.content = json::content_from_json(content);
        column = "temporal_json";
        m.temporal = json::temporal_from_json(temporal);
        column = "source_json";
        if (!memo.source_known(source)) {
            json::source_from_json(source);
            if (memo.sources.size() < DigestMemo::kMaxSources) memo.sources.emplace(source);
        }
        column = "salience_json";
        if (!memo.salience_text || salience != *memo.salience_text) {
            memo.salience = json::salience_from_json(salience);
            memo.salience_text = std::string(salience);
        }
        m.salience = memo.salience;
        column = "privacy_json";
        if (privacy != defaults.privacy) json::privacy_from_json(privacy);
        column = "tags_json";
        if (tags != defaults.tags) json::tags_from_json(tags);
        column = "metadata_json";
        if (metadata != defaults.metadata) json::metadata_from_json(metadata);
        column = "links_json";
        if (links != defaults.links) json::links_from_json(links);
    } catch (const JsonError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    } catch (const UuidParseError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    }
    return m;
}

// Writes a memory's salience (and updated_at) with the cached kSalienceUpdate statement.
void write_salience(Connection& c, sqlite3_stmt* st, const IdText& id, const Salience& salience) {
    const std::string json = json::salience_to_json(salience);
    const std::string now = timestamp(Instant::now());
    sqlite3_reset(st);
    bind_text(c.db, st, 1, id.view());
    bind_text(c.db, st, 2, json);
    bind_text(c.db, st, 3, now);
    run_write(c.db, st);
}

void write_link(Connection& c, sqlite3_stmt* st, const IdText& source, const IdText& target,
                LinkRelation relation, float strength) {
    sqlite3_reset(st);
    bind_text(c.db, st, 1, source.view());
    bind_text(c.db, st, 2, target.view());
    bind_text(c.db, st, 3, as_str(relation));
    bind_f64(c.db, st, 4, static_cast<double>(strength));
    run_write(c.db, st);
}

constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

// Runs a transaction statement: through the cache when the connection is given (sqlite3_exec
// prepares the text anew every time), else through sqlite3_exec. True on success.
bool run_control(sqlite3* db, Connection* c, std::string_view sql) {
    if (!c) {
        const std::string text(sql);
        return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    CachedStmt st(*c, sql);
    const int rc = sqlite3_step(st.get());
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// A read transaction for operations that run more than one statement over the same rows.
// Nothing is written inside it; it ends when the object goes.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(sqlite3* db) : ReadSnapshot(db, nullptr) {}
    explicit ReadSnapshot(Connection& c) : ReadSnapshot(c.db, &c) {}
    ~ReadSnapshot() {
        if (!active_) return;
        try {
            run_control(db_, conn_, kCommit);
        } catch (const NorvexError&) {
            // Nothing was written; the read transaction ends with the connection at worst.
        }
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    ReadSnapshot(sqlite3* db, Connection* c) : db_(db), conn_(c) {
        if (sqlite3_get_autocommit(db_) == 0) return;  // already inside a transaction
        if (!run_control(db_, conn_, kBegin)) fail(db_);
        active_ = true;
    }
    sqlite3* db_;
    Connection* conn_;
    bool active_ = false;
};

// A write transaction for storage operations made of several statements: all of them or
// none. BEGIN IMMEDIATE takes the file's write lock up front (waiting under the busy timeout),
// so a read inside it cannot be invalidated by another connection's write before the commit.
class WriteTransaction {
  public:
    explicit WriteTransaction(sqlite3* db) : WriteTransaction(db, nullptr) {}
    explicit WriteTransaction(Connection& c) : WriteTransaction(c.db, &c) {}
    ~WriteTransaction() {
        if (committed_) return;
        try {
            run_control(db_, conn_, kRollback);
        } catch (const NorvexError&) {
            // Could not even prepare ROLLBACK: SQLite rolls back when the connection closes.
        }
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit() {
        if (!run_control(db_, conn_, kCommit)) fail(db_);
        committed_ = true;
    }
    // For batches whose finished steps stay done when a later one fails: commits what the
    // transaction holds, if SQLite has not already rolled it back, and never throws (the
    // caller is about to rethrow the step's own error).
    void commit_done_part() noexcept {
        if (committed_) return;
        committed_ = true;
        if (sqlite3_get_autocommit(db_) != 0) return;  // rolled back by the failure itself
        try {
            if (!run_control(db_, conn_, kCommit)) run_control(db_, conn_, kRollback);
        } catch (const NorvexError&) {
            committed_ = false;  // the destructor tries the rollback once more
        }
    }

  private:
    WriteTransaction(sqlite3* db, Connection* c) : db_(db), conn_(c) {
        if (!run_control(db_, conn_, kBeginImmediate)) fail(db_);
    }
    sqlite3* db_;
    Connection* conn_;
    bool committed_ = false;
};

// Writes the keyword entry of the memory row at `rowid`.
void index_row(Connection& c, int64_t rowid, std::string_view id, const MemContent& content,
               std::string_view content_json) {
    const std::string body = keyword_index::searchable_text(content);
    CachedStmt st(c, keyword_index::kUpsert);
    bind_i64(c.db, st.get(), 1, rowid);
    bind_text(c.db, st.get(), 2, body);
    bind_text(c.db, st.get(), 3, id);
    bind_text(c.db, st.get(), 4, content_json);
    run_write(c.db, st.get());
}

// Indexes the memory row at `rowid` as it is now (id, content and content text), or drops its
// entry when the row is gone. A row whose columns do not read is left out, as every list
// leaves it out; it is looked at again at the next full check.
void reindex_row(Connection& c, int64_t rowid, const std::string& id, std::string_view content_json) {
    MemContent content;
    try {
        content = json::content_from_json(content_json);
    } catch (const JsonError& e) {
        log::warn("keyword index skips memory row with unreadable content",
                  {{"id", id}, {"error", e.what()}});
        return;
    }
    index_row(c, rowid, id, content, content_json);
}

void unindex_row(Connection& c, int64_t rowid) {
    CachedStmt del(c, keyword_index::kDeleteByRowid);
    bind_i64(c.db, del.get(), 1, rowid);
    run_write(c.db, del.get());
}

int64_t pragma_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(db);
    int64_t v = 0;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
    return v;
}

// Julian day number of an instant, as SQLite's julianday() gives it.
double julian_day(Instant t) {
    return static_cast<double>(t.nanos) / 86400e9 + 2440587.5;
}

// Steps through a memory select, skipping (with a warning) rows whose JSON does not read.
std::vector<MemObject> collect_memories(sqlite3* db, sqlite3_stmt* s, uint64_t expected = 0) {
    std::vector<MemObject> out;
    // Room for the expected rows up front: growing a vector of records moves every record.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(expected, 16384)));
    BadRow bad;
    while (step(db, s)) {
        if (auto m = parse_mem_row(s, bad)) {
            out.push_back(std::move(*m));
        } else {
            bad.warn_skipped();
        }
    }
    return out;
}

// ---- People, beliefs, patterns ---------------------------------------------------------------

// Reads the current row with `parse`; a RowFault becomes a Storage error naming the table, the
// row (its column 0) and the column.
template <class Parse>
auto read_one_row(sqlite3_stmt* s, const char* table, Parse&& parse) {
    try {
        return parse(s);
    } catch (const RowFault& e) {
        throw BadRow{table, col_lossy_text(s, 0), e.column, e.message()}.to_error();
    }
}

// Steps through a statement, reading each row with `parse`; a row that throws RowFault is
// skipped with a warning naming the table, the row (its column 0) and the column.
template <class Parse>
auto collect_rows(sqlite3* db, sqlite3_stmt* s, const char* table, Parse&& parse) {
    std::vector<decltype(parse(s))> out;
    while (step(db, s)) {
        try {
            out.push_back(parse(s));
        } catch (const RowFault& e) {
            BadRow{table, col_lossy_text(s, 0), e.column, e.message()}.warn_skipped();
        }
    }
    return out;
}

// Reads one row of the person columns. A person is never skipped, since skipping would cut
// a user off from their history and the next message would create a second person: what does
// not read is repaired (new id, current instant, empty lists and map, text with U+FFFD for
// bytes that do not decode, a saturated count). Identities are left empty for the loader.
Person parse_person_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    std::string display_name = col_lossy_text(s, 1);
    std::string relationship = col_lossy_text(s, 2);
    const std::string first_seen = col_lossy_text(s, 3);
    const std::string last_seen = col_lossy_text(s, 4);
    const uint32_t interaction_count = col_count(s, 5);
    const std::string tags = col_lossy_text(s, 6);
    const std::string notes = col_lossy_text(s, 7);
    const std::string style = col_lossy_text(s, 8);

    Person p;
    p.id = parse_uuid_or_new(id);
    p.display_name = std::move(display_name);
    p.relationship = std::move(relationship);
    p.first_seen = parse_instant_or_now(first_seen);
    p.last_seen = parse_instant_or_now(last_seen);
    p.interaction_count = interaction_count;
    try {
        p.tags = json::strings_from_json(tags);
    } catch (const JsonError&) {
    }
    try {
        p.notes = json::strings_from_json(notes);
    } catch (const JsonError&) {
    }
    try {
        p.communication_style = json::style_from_json(style);
    } catch (const JsonError&) {
    }
    return p;
}

// The identity loader: runs under the lock the caller already holds.
std::vector<ChannelIdentity> load_identities(Connection& c, const Uuid& person_id) {
    const IdText id(person_id);
    CachedStmt st(c, kIdentitiesOfPerson);
    bind_text(c.db, st.get(), 1, id.view());
    std::vector<ChannelIdentity> out;
    while (step(c.db, st.get())) {
        ChannelIdentity ci;
        // Repaired like the person row: an identity is what ties messages to the person.
        ci.channel = col_lossy_text(st.get(), 0);
        ci.channel_user_id = col_lossy_text(st.get(), 1);
        ci.username = col_opt_lossy_text(st.get(), 2);
        ci.display_name = col_opt_lossy_text(st.get(), 3);
        out.push_back(std::move(ci));
    }
    return out;
}

// Binds ?1 to ?9 of the person insert and update from texts that outlive the step.
struct PersonTexts {
    IdText id;
    std::string first_seen, last_seen, tags, notes, style;
    explicit PersonTexts(const Person& p)
        : id(p.id),
          first_seen(timestamp(p.first_seen)),
          last_seen(timestamp(p.last_seen)),
          tags(json::strings_to_json(p.tags)),
          notes(json::strings_to_json(p.notes)),
          style(json::style_to_json(p.communication_style)) {}

    void bind(sqlite3* db, sqlite3_stmt* s, const Person& p) const {
        bind_text(db, s, 1, id.view());
        bind_text(db, s, 2, p.display_name);
        bind_text(db, s, 3, p.relationship);
        bind_text(db, s, 4, first_seen);
        bind_text(db, s, 5, last_seen);
        bind_i64(db, s, 6, p.interaction_count);
        bind_text(db, s, 7, tags);
        bind_text(db, s, 8, notes);
        bind_text(db, s, 9, style);
    }
};

// Runs an identity statement (upsert or insert) once per identity, in order.
void write_identities(Connection& c, std::string_view sql, const IdText& person_id,
                      const std::vector<ChannelIdentity>& identities) {
    if (identities.empty()) return;
    CachedStmt st(c, sql);
    for (const ChannelIdentity& ci : identities) {
        sqlite3_reset(st.get());
        bind_text(c.db, st.get(), 1, person_id.view());
        bind_text(c.db, st.get(), 2, ci.channel);
        bind_text(c.db, st.get(), 3, ci.channel_user_id);
        bind_opt_text(c.db, st.get(), 4, ci.username);
        bind_opt_text(c.db, st.get(), 5, ci.display_name);
        run_write(c.db, st.get());
    }
}

// Reads one belief row. The key and the probability are the belief: a key that is no UTF-8
// text or a probability that is no number throws RowFault. The rest is repaired.
Belief parse_belief_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    const std::string_view key = col_utf8(s, 1);
    const float probability = static_cast<float>(col_f64(s, 2));
    const std::string observations = col_lossy_text(s, 3);
    const std::string last_updated = col_lossy_text(s, 4);

    Belief b;
    b.id = parse_uuid_or_new(id);
    b.key = key;
    b.probability = probability;
    try {
        b.observations = json::observations_from_json(observations);
    } catch (const JsonError&) {
    }
    b.last_updated = parse_instant_or_now(last_updated);
    return b;
}

// Reads one pattern row. The trigger is the pattern: one that is no UTF-8 text throws
// RowFault. The rest is repaired (the frequency saturated like a count).
Pattern parse_pattern_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    const std::string_view trigger = col_utf8(s, 1);
    const std::string actions = col_lossy_text(s, 2);
    const uint32_t frequency = col_count(s, 3);
    const std::string last_seen = col_lossy_text(s, 4);

    Pattern p;
    p.id = parse_uuid_or_new(id);
    p.trigger = trigger;
    try {
        p.actions = json::strings_from_json(actions);
    } catch (const JsonError&) {
    }
    p.frequency = frequency;
    p.last_seen = parse_instant_or_now(last_seen);
    return p;
}

struct BeliefTexts {
    IdText id;
    std::string observations, last_updated;
    explicit BeliefTexts(const Belief& b)
        : id(b.id),
          observations(json::observations_to_json(b.observations)),
          last_updated(timestamp(b.last_updated)) {}
};

struct PatternTexts {
    IdText id;
    std::string actions, last_seen;
    explicit PatternTexts(const Pattern& p)
        : id(p.id), actions(json::strings_to_json(p.actions)), last_seen(timestamp(p.last_seen)) {}

    void bind(sqlite3* db, sqlite3_stmt* s, const Pattern& p) const {
        bind_text(db, s, 1, id.view());
        bind_text(db, s, 2, p.trigger);
        bind_text(db, s, 3, actions);
        bind_i64(db, s, 4, p.frequency);
        bind_text(db, s, 5, last_seen);
    }
};

// Deletes the memory row whose id column holds `id_text`; true when there was one. Every
// deletion of a memory row goes through here (single deletes, sweeps, forgetting a person),
// so whatever else the file keeps per memory (an index table) is dropped in this one place.
bool erase_memory_row(Connection& c, std::string_view id_text) {
    // Cached: forgetting a person runs it once per memory.
    CachedStmt st(c, kMemoryDelete);
    bind_text(c.db, st.get(), 1, id_text);
    run_write(c.db, st.get());
    return sqlite3_changes(c.db) > 0;
}

}  // namespace

struct SqliteStorage::Connection : norvex_core::Connection {};

namespace {
// Text columns are read as stored bytes, so the file must hold UTF-8 text. Every file this
// engine creates does; a file made elsewhere in UTF-16 is refused rather than misread.
void check_utf8(norvex_core::Connection& c) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db, "PRAGMA encoding", -1, &st, nullptr) != SQLITE_OK) fail(c.db);
    std::string encoding;
    if (sqlite3_step(st) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        encoding = p ? p : "";
    }
    sqlite3_finalize(st);
    if (encoding != "UTF-8")
        throw NorvexError::storage("unsupported database text encoding " + encoding +
                                   ": the memory file stores UTF-8");
}
}  // namespace

// ---- Opening -------------------------------------------------------------------------------

SqliteStorage::SqliteStorage(std::string_view path) : conn_(std::make_unique<Connection>()) {
    if (const size_t nul = path.find('\0'); nul != std::string_view::npos) {
        throw NorvexError::storage("path contains a NUL character at byte " + std::to_string(nul));
    }
    const std::string c_path(path);
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(c_path.c_str(), &conn_->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle (if any) is closed by ~Connection when the exception unwinds conn_.
        if (!conn_->db) throw NorvexError::storage(sqlite3_errstr(rc));
        fail(conn_->db);
    }
    sqlite3_extended_result_codes(conn_->db, 1);
    if (sqlite3_busy_timeout(conn_->db, kBusyTimeoutMs) != SQLITE_OK) fail(conn_->db);
    if (sqlite3_exec(conn_->db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) fail(conn_->db);
    check_utf8(*conn_);
    if (sqlite3_create_function_v2(conn_->db, kSemanticChangeFunction, 0,
                                   SQLITE_UTF8 | SQLITE_DIRECTONLY, &conn_->semantic_changes,
                                   count_semantic_change, nullptr, nullptr,
                                   nullptr) != SQLITE_OK)
        fail(conn_->db);
    init();
}

SqliteStorage::~SqliteStorage() = default;

void SqliteStorage::init() const {
    Connection& c = *conn_;
    c.locked([&] {
        if (sqlite3_exec(c.db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(c.db);
        // Files made before the tier index carried created_at get it widened once: with
        // the tier alone, every newest-first tier list read and sorted the whole tier.
        int64_t tier_index_columns = 0;
        {
            FreshStmt info(c, "SELECT COUNT(*) FROM pragma_index_info('idx_memories_tier')");
            if (step(c.db, info.get())) tier_index_columns = sqlite3_column_int64(info.get(), 0);
        }
        if (tier_index_columns == 1 &&
            sqlite3_exec(c.db, kWidenTierIndex, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);

        // The keyword index. A file without it (made before it, or with it dropped) gets the
        // table now and its rows at the first search; an empty file is complete at once.
        const bool had_index =
            pragma_int(c.db,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name = 'memories_fts'") > 0;
        if (sqlite3_exec(c.db, keyword_index::kCreate, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
        if (sqlite3_exec(c.db, keyword_index::kCreateCheckpoint, nullptr, nullptr, nullptr) !=
            SQLITE_OK)
            fail(c.db);
        if (sqlite3_exec(c.db, keyword_index::kQueue, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
        if (sqlite3_exec(c.db, kSemanticChangeCount, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
        const int64_t version = pragma_int(c.db, "PRAGMA user_version");
        if (!had_index || version < keyword_index::kFormatVersion) {
            if (pragma_int(c.db, "SELECT EXISTS (SELECT 1 FROM memories)") == 0) {
                if (version < keyword_index::kFormatVersion) {
                    const std::string set = "PRAGMA user_version = " +
                                            std::to_string(keyword_index::kFormatVersion);
                    if (sqlite3_exec(c.db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                        fail(c.db);
                }
            } else {
                c.keyword_build_pending = true;
            }
        }
    });
}

void SqliteStorage::poison_lock_for_testing() const {
    try {
        conn_->locked([]() -> int { throw std::logic_error("simulated failure inside the lock"); });
    } catch (const std::logic_error&) {
    }
}

// ---- Memories ------------------------------------------------------------------------------

void SqliteStorage::store_memory(const MemObject& memory) const {
    Connection& c = *conn_;
    c.locked([&] {
        const std::string now = timestamp(Instant::now());
        const MemoryTexts texts(memory);
        CachedStmt st(c, kMemoryInsert);
        texts.bind(c.db, st.get());
        bind_text(c.db, st.get(), 12, now);
        bind_text(c.db, st.get(), 13, now);
        run_write(c.db, st.get());
    });
}

std::optional<MemObject> SqliteStorage::get_memory(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<MemObject> {
        const IdText id_text(id);
        CachedStmt st(c, kMemoryById);
        bind_text(c.db, st.get(), 1, id_text.view());
        if (!step(c.db, st.get())) return std::nullopt;
        BadRow bad;
        auto m = parse_mem_row(st.get(), bad);
        if (!m) throw bad.to_error();
        return m;
    });
}

void SqliteStorage::update_memory(const MemObject& memory) const {
    Connection& c = *conn_;
    c.locked([&] {
        const MemoryTexts texts(memory);
        const std::string now = timestamp(Instant::now());
        CachedStmt st(c, kMemoryUpdate);
        texts.bind(c.db, st.get());
        bind_text(c.db, st.get(), 12, now);
        run_write(c.db, st.get());
    });
}

void SqliteStorage::delete_memory(const Uuid& id) const {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id_text(id);
        erase_memory_row(c, id_text.view());
    });
}

std::vector<MemObject> SqliteStorage::list_by_tier(MemoryTier tier, uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemDigest> SqliteStorage::list_digests_by_tier(MemoryTier tier,
                                                          uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kDigestsByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        std::vector<MemDigest> out;
        out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 16384)));
        BadRow bad;
        DigestMemo memo;
        while (step(c.db, st.get())) {
            if (auto m = parse_digest_row(st.get(), bad, memo)) {
                out.push_back(std::move(*m));
            } else {
                bad.warn_skipped();
            }
        }
        return out;
    });
}

void SqliteStorage::update_saliences(
    const std::vector<std::pair<Uuid, Salience>>& changes) const {
    if (changes.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        // One transaction for the whole pass (one commit instead of one per row); a failure
        // commits the rows before it, as separate writes would have left them.
        WriteTransaction tx(c);
        try {
            CachedStmt st(c, kSalienceUpdate);
            for (const auto& [id, salience] : changes)
                write_salience(c, st.get(), IdText(id), salience);
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

std::vector<MemObject> SqliteStorage::list_by_tier_filtered(
    MemoryTier tier, uint64_t limit, const ContentFilter& keep,
    const ContentTextFilter& may_keep) const {
    Connection& c = *conn_;
    return c.locked([&] {
        // Both passes read one snapshot, as the single list statement would: another
        // process committing in between cannot shift the window.
        ReadSnapshot snapshot(c);
        // First pass: the same window, stepping only rowid and content (a narrow row is much
        // cheaper to step than the full one). Rows are kept in window order.
        std::vector<int64_t> kept;
        uint64_t scanned = 0;
        {
            CachedStmt st(c, kContentByTier);
            bind_text(c.db, st.get(), 1, as_str(tier));
            bind_i64(c.db, st.get(), 2, limit_param(limit));
            while (step(c.db, st.get())) {
                ++scanned;
                // A content text that does not read is left to the full reader, which skips
                // it with a warning.
                if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
                    kept.push_back(sqlite3_column_int64(st.get(), 0));
                    continue;
                }
                const std::string_view content = col_text(st.get(), 1);
                if (may_keep && !may_keep(content)) continue;
                bool wanted = true;
                try {
                    wanted = keep(json::content_from_json(content));
                } catch (const JsonError&) {
                } catch (const UuidParseError&) {
                }
                if (wanted) kept.push_back(sqlite3_column_int64(st.get(), 0));
            }
        }
        std::vector<MemObject> out;
        out.reserve(kept.size());
        BadRow bad;
        auto take = [&](sqlite3_stmt* row) {
            if (auto m = parse_mem_row(row, bad)) {
                out.push_back(std::move(*m));
            } else {
                bad.warn_skipped();
            }
        };
        if (kept.size() * 8 <= scanned) {
            // Few kept: read each by rowid.
            CachedStmt st(c, kMemoryByRowid);
            for (int64_t rowid : kept) {
                sqlite3_reset(st.get());
                bind_i64(c.db, st.get(), 1, rowid);
                if (step(c.db, st.get())) take(st.get());
            }
        } else {
            // Many kept: one more pass over the window, reading only the kept rows in full.
            CachedStmt st(c, kMemoriesByTier);
            bind_text(c.db, st.get(), 1, as_str(tier));
            bind_i64(c.db, st.get(), 2, limit_param(limit));
            size_t next = 0;
            while (next < kept.size() && step(c.db, st.get())) {
                if (sqlite3_column_int64(st.get(), 11) != kept[next]) continue;
                ++next;
                take(st.get());
            }
        }
        return out;
    });
}

std::vector<std::pair<MemContent, Salience>> SqliteStorage::list_content_by_tier(
    MemoryTier tier, uint64_t limit, const ContentFilter& keep) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kContentSalienceByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        std::vector<std::pair<MemContent, Salience>> out;
        while (step(c.db, st.get())) {
            // Skipped with a warning, as the full reader does, when either text does not read.
            const char* column = "content_json";
            try {
                MemContent content = json::content_from_json(col_text(st.get(), 1));
                if (!keep(content)) continue;
                column = "salience_json";
                Salience salience = json::salience_from_json(col_text(st.get(), 2));
                out.emplace_back(std::move(content), salience);
            } catch (const RowFault& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), e.column, e.message()}
                    .warn_skipped();
            } catch (const JsonError& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), column, e.what()}.warn_skipped();
            } catch (const UuidParseError& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), column, e.what()}.warn_skipped();
            }
        }
        return out;
    });
}

std::shared_ptr<const KnowledgeWindow> SqliteStorage::knowledge_window(uint64_t limit) const {
    Connection& c = *conn_;
    struct Stamp {
        uint64_t changes;
        int64_t data_version;
    };
    std::shared_ptr<const KnowledgeWindow> cached;
    const Stamp before = c.locked([&] {
        CachedStmt st(c, kDataVersion);
        if (!step(c.db, st.get())) fail(c.db);
        const Stamp now{c.semantic_changes, sqlite3_column_int64(st.get(), 0)};
        if (c.knowledge && c.knowledge_changes == now.changes &&
            c.knowledge_data_version == now.data_version && c.knowledge_limit == limit)
            cached = c.knowledge;
        return now;
    });
    if (cached) return cached;
    // Stamped before the read: a write landing in between makes the next call read again.
    auto window = std::make_shared<const KnowledgeWindow>(KnowledgeWindow::of(
        list_by_tier_filtered(
            MemoryTier::Semantic, limit,
            [](const MemContent& m) {
                return m.get_if<MemContent::Fact>() || m.get_if<MemContent::Preference>();
            },
            [](std::string_view raw) { return raw.substr(0, 9) != R"({"Text":")"; })));
    c.locked([&] {
        c.knowledge = window;
        c.knowledge_changes = before.changes;
        c.knowledge_data_version = before.data_version;
        c.knowledge_limit = limit;
    });
    return window;
}

std::vector<MemObject> SqliteStorage::list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                        uint64_t limit) const {
    return list_by_tier(tier, limit);
}

std::vector<MemObject> SqliteStorage::list_by_channel(std::string_view channel,
                                                      uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesByChannel);
        bind_text(c.db, st.get(), 1, channel);
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemObject> SqliteStorage::list_by_salience_below(MemoryTier tier,
                                                             float threshold) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesBelowSalience);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_f64(c.db, st.get(), 2, static_cast<double>(threshold));
        return collect_memories(c.db, st.get());
    });
}

std::vector<MemObject> SqliteStorage::list_in_time_range(MemoryTier tier, Instant start,
                                                         Instant end) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const std::string start_text = timestamp(start);
        const std::string end_text = timestamp(end);
        CachedStmt st(c, kMemoriesInTimeRange);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_text(c.db, st.get(), 2, start_text);
        bind_text(c.db, st.get(), 3, end_text);
        return collect_memories(c.db, st.get());
    });
}

std::vector<MemObject> SqliteStorage::get_memories_batch(const std::vector<Uuid>& ids) const {
    if (ids.empty()) return {};
    Connection& c = *conn_;
    return c.locked([&] {
        std::vector<IdText> texts;
        texts.reserve(ids.size());
        for (const Uuid& id : ids) texts.emplace_back(id);
        std::string sql;
        sql.reserve(kMemorySelect.size() + 16 + ids.size() * 3);
        sql += kMemorySelect;
        sql += " WHERE id IN (";
        for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        FreshStmt st(c, sql);
        for (size_t i = 0; i < texts.size(); ++i) {
            bind_text(c.db, st.get(), static_cast<int>(i + 1), texts[i].view());
        }
        return collect_memories(c.db, st.get());
    });
}

uint64_t SqliteStorage::count_by_tier(MemoryTier tier) const {
    Connection& c = *conn_;
    return c.locked([&]() -> uint64_t {
        CachedStmt st(c, kCountByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        if (!step(c.db, st.get())) return 0;
        return static_cast<uint64_t>(col_i64(st.get(), 0));
    });
}

std::vector<MemObject> SqliteStorage::list_newest_by_source_identity(const Uuid& identity_id,
                                                                     uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(identity_id);
        CachedStmt st(c, kNewestBySourceIdentity);
        bind_text(c.db, st.get(), 1, id_text.view());
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemObject> SqliteStorage::list_memories_by_source_identity(
    const Uuid& identity_id) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(identity_id);
        CachedStmt st(c, kMemoriesBySourceIdentity);
        bind_text(c.db, st.get(), 1, id_text.view());
        return collect_memories(c.db, st.get());
    });
}

// ---- Other connections' writes --------------------------------------------------------------

int64_t SqliteStorage::data_version() const {
    Connection& c = *conn_;
    return c.locked([&]() -> int64_t {
        CachedStmt st(c, kDataVersion);
        if (!step(c.db, st.get())) fail(c.db);
        return sqlite3_column_int64(st.get(), 0);
    });
}

SqliteStorage::MemoryRowsAfter SqliteStorage::memory_rows_after(int64_t rowid) const {
    Connection& c = *conn_;
    return c.locked([&] {
        ReadSnapshot snapshot(c.db);
        MemoryRowsAfter out;
        {
            CachedStmt st(c, kMemoryRowsAfter);
            bind_i64(c.db, st.get(), 1, rowid);
            while (step(c.db, st.get())) {
                ++out.rows;
                if (sqlite3_column_type(st.get(), 2) != SQLITE_BLOB) continue;
                std::optional<Uuid> id;
                if (sqlite3_column_type(st.get(), 1) == SQLITE_TEXT)
                    id = Uuid::try_parse(col_text(st.get(), 1));
                if (!id) continue;  // the full readers skip this row with a warning
                const void* p = sqlite3_column_blob(st.get(), 2);
                const int n = sqlite3_column_bytes(st.get(), 2);
                out.embeddings.emplace_back(*id, f32_vec_from_bytes(p, static_cast<size_t>(n)));
            }
        }
        CachedStmt st(c, kMemoryRowStats);
        if (!step(c.db, st.get())) fail(c.db);
        out.max_rowid = sqlite3_column_int64(st.get(), 0);
        out.row_count = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 1));
        return out;
    });
}

std::vector<Uuid> SqliteStorage::list_memory_ids() const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kAllMemoryIds);
        std::vector<Uuid> out;
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) continue;
            if (std::optional<Uuid> id = Uuid::try_parse(col_text(st.get(), 0))) out.push_back(*id);
        }
        return out;
    });
}

// ---- The saved vector graph -------------------------------------------------------------------

void SqliteStorage::save_vector_graph(std::string_view bytes) const {
    Connection& c = *conn_;
    c.locked([&] {
        const std::string now = timestamp(Instant::now());
        FreshStmt st(c, kSaveVectorGraph);
        static const char kEmpty = 0;
        if (sqlite3_bind_blob64(st.get(), 1, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                SQLITE_STATIC) != SQLITE_OK)
            fail(c.db);
        bind_text(c.db, st.get(), 2, now);
        run_write(c.db, st.get());
    });
}

std::optional<std::string> SqliteStorage::load_vector_graph() const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<std::string> {
        FreshStmt st(c, kLoadVectorGraph);
        if (!step(c.db, st.get())) return std::nullopt;
        if (sqlite3_column_type(st.get(), 0) != SQLITE_BLOB) return std::string();
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
    });
}

std::vector<MemObject> SqliteStorage::list_oldest_by_tier(MemoryTier tier, uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kOldestByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

// ---- Keyword index ---------------------------------------------------------------------------

namespace {

// The memory rows as they are now (inside the caller's transaction).
keyword_index::Checkpoint memory_rows_now(Connection& c) {
    keyword_index::Checkpoint now;
    {
        CachedStmt st(c, kMemoryRowStats);
        if (!step(c.db, st.get())) fail(c.db);
        now.max_rowid = sqlite3_column_int64(st.get(), 0);
        now.row_count = sqlite3_column_int64(st.get(), 1);
    }
    CachedStmt st(c, keyword_index::kIdAtRowid);
    bind_i64(c.db, st.get(), 1, now.max_rowid);
    if (step(c.db, st.get())) now.id_at_max = std::string(col_lossy_text(st.get(), 0));
    return now;
}

std::optional<keyword_index::Checkpoint> load_checkpoint(Connection& c) {
    CachedStmt st(c, keyword_index::kLoadCheckpoint);
    if (!step(c.db, st.get())) return std::nullopt;
    const int t0 = sqlite3_column_type(st.get(), 0), t2 = sqlite3_column_type(st.get(), 2);
    if (t0 != SQLITE_INTEGER || t2 != SQLITE_INTEGER) return std::nullopt;
    return keyword_index::Checkpoint{sqlite3_column_int64(st.get(), 0),
                                     col_lossy_text(st.get(), 1),
                                     sqlite3_column_int64(st.get(), 2)};
}

// Whether the rows differ from `seen` only by rows stored after it (by anyone) and by this
// connection's own writes, `pending`: then indexing those two sets brings the index up to
// date. Deletions by others show as a count that does not add up, a row replaced at the
// highest rowid as another id there; both need the full check. (A content rewritten in
// place by another writer is not seen until the next full check, at the next open with
// other changes; the engine itself never rewrites a content.)
bool only_additions_since(Connection& c, const keyword_index::Checkpoint& seen,
                          const keyword_index::Checkpoint& now,
                          const std::vector<int64_t>& pending, std::vector<int64_t>& added) {
    int64_t own_deleted = 0;  // this connection's deletions of rows the checkpoint counted
    bool own_at_max = false;
    for (int64_t rowid : pending) {
        if (rowid == seen.max_rowid) own_at_max = true;
        if (rowid > seen.max_rowid) continue;
        CachedStmt st(c, kMemoryAtRowid);
        bind_i64(c.db, st.get(), 1, rowid);
        if (!step(c.db, st.get())) ++own_deleted;
    }
    {
        CachedStmt st(c, keyword_index::kRowidsAfter);
        bind_i64(c.db, st.get(), 1, seen.max_rowid);
        while (step(c.db, st.get())) added.push_back(sqlite3_column_int64(st.get(), 0));
    }
    if (now.row_count != seen.row_count + static_cast<int64_t>(added.size()) - own_deleted)
        return false;
    if (seen.max_rowid == 0 || own_at_max) return true;
    CachedStmt st(c, keyword_index::kIdAtRowid);
    bind_i64(c.db, st.get(), 1, seen.max_rowid);
    return step(c.db, st.get()) && col_lossy_text(st.get(), 0) == seen.id_at_max;
}

}  // namespace

uint64_t SqliteStorage::sync_keyword_index() const {
    Connection& c = *conn_;
    return c.locked([&]() -> uint64_t {
        const int64_t data_version = pragma_int(c.db, "PRAGMA data_version");
        // Other writers may have changed the rows since this connection last looked: at the
        // first sync after open, and whenever another connection committed.
        const bool others_may_have_written =
            !c.keyword_synced || data_version != c.keyword_data_version;
        std::vector<int64_t> pending;
        {
            CachedStmt st(c, keyword_index::kQueued);
            while (step(c.db, st.get())) pending.push_back(col_i64(st.get(), 0));
        }
        if (!others_may_have_written && pending.empty()) return 0;
        const auto started = std::chrono::steady_clock::now();
        uint64_t indexed = 0;
        WriteTransaction txn(c.db);
        const keyword_index::Checkpoint now = memory_rows_now(c);
        bool full = false;
        if (others_may_have_written) {
            // The rows as of the last sync: this connection's own, or the one saved in the
            // file by whichever connection synced last.
            std::optional<keyword_index::Checkpoint> seen;
            if (c.keyword_synced) {
                seen = c.keyword_seen;
            } else if (!c.keyword_build_pending) {
                seen = load_checkpoint(c);
            }
            std::vector<int64_t> added;
            full = !seen || !only_additions_since(c, *seen, now, pending, added);
            if (!full) {
                pending.insert(pending.end(), added.begin(), added.end());
                std::sort(pending.begin(), pending.end());
                pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
            }
        }
        if (full) {
            // Every row checked: entries whose row is gone, rows without a current entry.
            std::vector<int64_t> orphans;
            {
                FreshStmt st(c, keyword_index::kOrphans);
                while (step(c.db, st.get())) orphans.push_back(col_i64(st.get(), 0));
            }
            for (int64_t rowid : orphans) unindex_row(c, rowid);
            FreshStmt st(c, keyword_index::kMissing);
            while (step(c.db, st.get())) {
                if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT ||
                    sqlite3_column_type(st.get(), 2) != SQLITE_TEXT)
                    continue;
                // Writing into the FTS table while reading the join is safe: the join walks
                // the memories table in rowid order and each write touches only this rowid.
                reindex_row(c, col_i64(st.get(), 0), std::string(col_text(st.get(), 1)),
                            col_text(st.get(), 2));
                ++indexed;
            }
        } else {
            for (int64_t rowid : pending) {
                std::optional<std::pair<std::string, std::string>> row;
                {
                    CachedStmt st(c, kMemoryAtRowid);
                    bind_i64(c.db, st.get(), 1, rowid);
                    if (step(c.db, st.get()) && sqlite3_column_type(st.get(), 0) == SQLITE_TEXT &&
                        sqlite3_column_type(st.get(), 1) == SQLITE_TEXT)
                        row.emplace(col_text(st.get(), 0), col_text(st.get(), 1));
                }
                if (row) {
                    reindex_row(c, rowid, row->first, row->second);
                } else {
                    unindex_row(c, rowid);
                }
                ++indexed;
            }
        }
        if (c.keyword_build_pending &&
            pragma_int(c.db, "PRAGMA user_version") < keyword_index::kFormatVersion) {
            const std::string set =
                "PRAGMA user_version = " + std::to_string(keyword_index::kFormatVersion);
            if (sqlite3_exec(c.db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
                fail(c.db);
        }
        if (sqlite3_exec(c.db, keyword_index::kClearQueue, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
        {
            CachedStmt st(c, keyword_index::kSaveCheckpoint);
            bind_i64(c.db, st.get(), 1, now.max_rowid);
            bind_text(c.db, st.get(), 2, now.id_at_max);
            bind_i64(c.db, st.get(), 3, now.row_count);
            run_write(c.db, st.get());
        }
        txn.commit();
        if (c.keyword_build_pending) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();
            log::info("Keyword index built",
                      {{"count", std::to_string(indexed)}, {"ms", std::to_string(ms)}});
            c.keyword_build_pending = false;
        }
        c.keyword_synced = true;
        c.keyword_data_version = data_version;
        c.keyword_seen = now;
        return indexed;
    });
}

std::vector<SqliteStorage::KeywordHit> SqliteStorage::keyword_search(
    const std::vector<std::string>& words, const SearchFilters& filters, uint64_t k) const {
    if (words.empty() || k == 0) return {};
    Connection& c = *conn_;
    return c.locked([&] {
        using keyword_index::kScoreBudget;
        // Words by the number of rows they match (counted up to just past the budget),
        // rarest first; words that match nothing are dropped.
        std::vector<std::pair<int64_t, const std::string*>> counted;
        for (const std::string& w : words) {
            const std::string one = keyword_index::match_any(std::vector<std::string>{w});
            CachedStmt count(c, keyword_index::kCountCapped);
            bind_text(c.db, count.get(), 1, one);
            bind_i64(c.db, count.get(), 2, kScoreBudget + 1);
            const int64_t n = step(c.db, count.get()) ? col_i64(count.get(), 0) : 0;
            if (n > 0) counted.emplace_back(n, &w);
        }
        if (counted.empty()) return std::vector<KeywordHit>{};
        std::stable_sort(counted.begin(), counted.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::string> chosen;
        int64_t scored = 0;
        for (const auto& [n, w] : counted) {
            if (!chosen.empty() && scored + n > kScoreBudget) break;
            chosen.push_back(*w);
            scored += n;
        }
        const std::string match = keyword_index::match_any(chosen);
        int64_t floor = 0;
        if (scored > kScoreBudget) {
            CachedStmt nth(c, keyword_index::kNthNewest);
            bind_text(c.db, nth.get(), 1, match);
            bind_i64(c.db, nth.get(), 2, kScoreBudget - 1);
            if (step(c.db, nth.get())) floor = col_i64(nth.get(), 0);
        }
        const bool filtered = filters.channel || filters.person_id || filters.since || filters.until;
        CachedStmt st(c, filtered ? kKeywordFiltered : kKeywordTop);
        bind_text(c.db, st.get(), 1, match);
        bind_i64(c.db, st.get(), 2, limit_param(k));
        bind_i64(c.db, st.get(), 3, static_cast<int64_t>(filters.tier_mask()));
        bind_i64(c.db, st.get(), 8, floor);
        std::optional<IdText> person;
        if (filtered) {
            if (filters.channel) bind_text(c.db, st.get(), 4, *filters.channel);
            if (filters.person_id) {
                person.emplace(*filters.person_id);
                bind_text(c.db, st.get(), 5, person->view());
            }
            // Widened by about 86 ms either way; the exact test follows.
            constexpr double kSlackDays = 1e-6;
            if (filters.since) bind_f64(c.db, st.get(), 6, julian_day(*filters.since) - kSlackDays);
            if (filters.until) bind_f64(c.db, st.get(), 7, julian_day(*filters.until) + kSlackDays);
        }
        std::vector<KeywordHit> out;
        BadRow bad;
        while (step(c.db, st.get())) {
            auto m = parse_mem_row(st.get(), bad);
            if (!m) {
                bad.warn_skipped();
                continue;
            }
            if (!filters.passes(*m)) continue;
            out.push_back(KeywordHit{std::move(*m), -col_f64(st.get(), 11)});
        }
        return out;
    });
}

std::vector<std::pair<Uuid, Uuid>> SqliteStorage::supersessions_among(
    const std::vector<Uuid>& ids) const {
    if (ids.size() < 2) return {};
    Connection& c = *conn_;
    return c.locked([&] {
        std::vector<IdText> texts;
        texts.reserve(ids.size());
        for (const Uuid& id : ids) texts.emplace_back(id);
        std::string list;
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) list += ", ";
            list += '?';
            list += std::to_string(i + 1);
        }
        const std::string sql = "SELECT source_id, target_id FROM links WHERE relation = "
                                "'supersedes' AND source_id IN (" + list +
                                ") AND target_id IN (" + list + ")";
        FreshStmt st(c, sql);
        for (size_t i = 0; i < texts.size(); ++i)
            bind_text(c.db, st.get(), static_cast<int>(i + 1), texts[i].view());
        std::vector<std::pair<Uuid, Uuid>> out;
        while (step(c.db, st.get())) {
            auto newer = Uuid::try_parse(col_text(st.get(), 0));
            auto older = Uuid::try_parse(col_text(st.get(), 1));
            if (newer && older) out.emplace_back(*newer, *older);
        }
        return out;
    });
}

// ---- Links ---------------------------------------------------------------------------------

void SqliteStorage::store_link(const Uuid& source, const Uuid& target, LinkRelation relation,
                               float strength) const {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText source_text(source);
        const IdText target_text(target);
        CachedStmt st(c, kLinkUpsert);
        write_link(c, st.get(), source_text, target_text, relation, strength);
    });
}

void SqliteStorage::store_links(const Uuid& source, const std::vector<Uuid>& targets,
                                LinkRelation relation, float strength) const {
    if (targets.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        // One transaction for all (one commit instead of one per link); a failure commits
        // the links before it, as separate writes would have left them.
        WriteTransaction tx(c);
        try {
            const IdText source_text(source);
            CachedStmt st(c, kLinkUpsert);
            for (const Uuid& target : targets)
                write_link(c, st.get(), source_text, IdText(target), relation, strength);
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

void SqliteStorage::link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                                     LinkRelation relation, float strength,
                                     const SalienceChange& change, size_t& done) const {
    done = 0;
    if (targets.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        WriteTransaction tx(c);
        try {
            const IdText source_text(source);
            CachedStmt link(c, kLinkUpsert);
            CachedStmt read(c, kMemoryById);
            CachedStmt write(c, kSalienceUpdate);
            for (const Uuid& target : targets) {
                const IdText target_text(target);
                write_link(c, link.get(), source_text, target_text, relation, strength);
                // The whole row is read, as get_memory reads it: a row that does not read
                // fails here as it fails there.
                std::optional<Salience> stored;
                sqlite3_reset(read.get());
                bind_text(c.db, read.get(), 1, target_text.view());
                if (step(c.db, read.get())) {
                    BadRow bad;
                    std::optional<MemObject> m = parse_mem_row(read.get(), bad);
                    if (!m) throw bad.to_error();
                    stored = m->salience;
                }
                sqlite3_reset(read.get());
                if (stored) write_salience(c, write.get(), target_text, change(*stored));
                ++done;
            }
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

std::vector<MemLink> SqliteStorage::get_links(const Uuid& source) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText source_text(source);
        CachedStmt st(c, kLinksOfSource);
        bind_text(c.db, st.get(), 1, source_text.view());
        // A link whose target does not read is skipped, not repaired: a link to an unknown
        // target would be a wrong link.
        return collect_rows(c.db, st.get(), "links", [](sqlite3_stmt* row) {
            const std::string_view target = col_text(row, 0);
            const std::string_view relation = col_text(row, 1);
            const float strength = static_cast<float>(col_f64(row, 2));
            MemLink link;
            std::optional<Uuid> target_id = Uuid::try_parse(target);
            if (!target_id) throw RowFault("target_id", "not a UUID: " + col_lossy_text(row, 0));
            link.target_id = *target_id;
            link.relation = link_relation_from_str(relation).value_or(LinkRelation::RelatedTo);
            link.strength = strength;
            return link;
        });
    });
}

// ---- People --------------------------------------------------------------------------------

namespace {
// Inserts the person row and its identity rows; the caller holds a write transaction.
void insert_person(Connection& c, const Person& person, std::string_view identity_sql) {
    const PersonTexts texts(person);
    {
        CachedStmt st(c, kPersonInsert);
        texts.bind(c.db, st.get(), person);
        run_write(c.db, st.get());
    }
    write_identities(c, identity_sql, texts.id, person.identities);
}

// The person row with its identities; the caller holds the lock (and a snapshot when the two
// reads must agree).
std::optional<Person> read_person(Connection& c, const IdText& id) {
    Person p;
    {
        CachedStmt st(c, kPersonById);
        bind_text(c.db, st.get(), 1, id.view());
        if (!step(c.db, st.get())) return std::nullopt;
        p = parse_person_row(st.get());
    }
    p.identities = load_identities(c, p.id);
    return p;
}
}  // namespace

void SqliteStorage::store_person(const Person& person) const {
    Connection& c = *conn_;
    c.locked([&] {
        WriteTransaction tx(c);
        insert_person(c, person, kIdentityUpsert);
        tx.commit();
    });
}

Person SqliteStorage::find_or_store_person(const Person& candidate) const {
    Connection& c = *conn_;
    return c.locked([&]() -> Person {
        WriteTransaction tx(c);
        if (!candidate.identities.empty()) {
            const ChannelIdentity& identity = candidate.identities.front();
            std::optional<Uuid> owner;
            {
                CachedStmt st(c, kPersonIdByIdentity);
                bind_text(c.db, st.get(), 1, identity.channel);
                bind_text(c.db, st.get(), 2, identity.channel_user_id);
                if (step(c.db, st.get())) owner = Uuid::try_parse(col_text(st.get(), 0));
            }
            if (owner) {
                if (std::optional<Person> found = read_person(c, IdText(*owner))) {
                    tx.commit();
                    return std::move(*found);
                }
            }
        }
        // A plain insert: an identity row left behind by a damaged file fails loudly here
        // instead of being taken over silently.
        insert_person(c, candidate, kIdentityInsert);
        tx.commit();
        return candidate;
    });
}

void SqliteStorage::record_interaction(const Uuid& person_id, Instant at) const {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id(person_id);
        const std::string at_text = timestamp(at);
        CachedStmt st(c, kRecordInteraction);
        bind_text(c.db, st.get(), 1, id.view());
        bind_text(c.db, st.get(), 2, at_text);
        run_write(c.db, st.get());
    });
}

std::optional<Person> SqliteStorage::get_person(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Person> {
        ReadSnapshot snapshot(c);
        return read_person(c, IdText(id));
    });
}

std::optional<Person> SqliteStorage::find_person_by_channel_identity(
    std::string_view channel, std::string_view channel_user_id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Person> {
        ReadSnapshot snapshot(c);
        Person p;
        {
            CachedStmt st(c, kPersonByIdentity);
            bind_text(c.db, st.get(), 1, channel);
            bind_text(c.db, st.get(), 2, channel_user_id);
            if (!step(c.db, st.get())) return std::nullopt;
            p = parse_person_row(st.get());
        }
        p.identities = load_identities(c, p.id);
        return p;
    });
}

void SqliteStorage::update_person(const Person& person) const {
    Connection& c = *conn_;
    c.locked([&] {
        // The identities are rewritten as delete-then-insert: one transaction, so a failure
        // in between can never leave the person without them (and its user split in two).
        WriteTransaction tx(c);
        const PersonTexts texts(person);
        {
            CachedStmt st(c, kPersonUpdate);
            texts.bind(c.db, st.get(), person);
            run_write(c.db, st.get());
        }
        {
            CachedStmt st(c, kIdentitiesDelete);
            bind_text(c.db, st.get(), 1, texts.id.view());
            run_write(c.db, st.get());
        }
        write_identities(c, kIdentityInsert, texts.id, person.identities);
        tx.commit();
    });
}

void SqliteStorage::delete_person(const Uuid& id) const {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id_text(id);
        CachedStmt st(c, kPersonDelete);
        bind_text(c.db, st.get(), 1, id_text.view());
        run_write(c.db, st.get());
    });
}

std::vector<Person> SqliteStorage::list_people() const {
    Connection& c = *conn_;
    return c.locked([&] {
        ReadSnapshot snapshot(c);
        CachedStmt st(c, kAllPeople);
        std::vector<Person> out;
        while (step(c.db, st.get())) {
            Person p = parse_person_row(st.get());
            p.identities = load_identities(c, p.id);
            out.push_back(std::move(p));
        }
        return out;
    });
}

// ---- Beliefs -------------------------------------------------------------------------------

void SqliteStorage::store_belief(const Belief& belief) const {
    Connection& c = *conn_;
    c.locked([&] {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefInsert);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_text(c.db, st.get(), 2, belief.key);
        bind_f64(c.db, st.get(), 3, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 4, texts.observations);
        bind_text(c.db, st.get(), 5, texts.last_updated);
        run_write(c.db, st.get());
    });
}

std::optional<Belief> SqliteStorage::get_belief(std::string_view key) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Belief> {
        CachedStmt st(c, kBeliefByKey);
        bind_text(c.db, st.get(), 1, key);
        if (!step(c.db, st.get())) return std::nullopt;
        return read_one_row(st.get(), "beliefs", parse_belief_row);
    });
}

void SqliteStorage::update_belief(const Belief& belief) const {
    Connection& c = *conn_;
    c.locked([&] {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefUpdate);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_f64(c.db, st.get(), 2, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 3, texts.observations);
        bind_text(c.db, st.get(), 4, texts.last_updated);
        run_write(c.db, st.get());
    });
}

std::vector<Belief> SqliteStorage::list_beliefs_above(float threshold) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kBeliefsAbove);
        bind_f64(c.db, st.get(), 1, static_cast<double>(threshold));
        return collect_rows(c.db, st.get(), "beliefs", parse_belief_row);
    });
}

// ---- Patterns ------------------------------------------------------------------------------

void SqliteStorage::store_pattern(const Pattern& pattern) const {
    Connection& c = *conn_;
    c.locked([&] {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternInsert);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

std::optional<Pattern> SqliteStorage::get_pattern(std::string_view trigger) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Pattern> {
        CachedStmt st(c, kPatternByTrigger);
        bind_text(c.db, st.get(), 1, trigger);
        if (!step(c.db, st.get())) return std::nullopt;
        return read_one_row(st.get(), "patterns", parse_pattern_row);
    });
}

void SqliteStorage::update_pattern(const Pattern& pattern) const {
    Connection& c = *conn_;
    c.locked([&] {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternUpdate);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

std::vector<Pattern> SqliteStorage::list_patterns(uint32_t min_frequency) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kPatternsFrom);
        bind_i64(c.db, st.get(), 1, min_frequency);
        return collect_rows(c.db, st.get(), "patterns", parse_pattern_row);
    });
}

// ---- Managing memories for the host --------------------------------------------------------
// Reading one memory or a filtered list with its row's insertion time and supersession,
// deleting a memory with its links, forgetting a person, and exporting every record.

namespace {

#define STORED_MEMORY_SELECT                                                                 \
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, " \
    "privacy_json, tags_json, metadata_json, links_json, rowid, created_at FROM memories"
constexpr std::string_view kStoredMemorySelect = STORED_MEMORY_SELECT;
constexpr std::string_view kStoredMemoryById = STORED_MEMORY_SELECT " WHERE id = ?1";
#undef STORED_MEMORY_SELECT
constexpr std::string_view kSupersederOf =
    "SELECT source_id FROM links WHERE relation = 'supersedes' AND target_id = ?1";
constexpr std::string_view kLinksOfMemoryDelete =
    "DELETE FROM links WHERE source_id = ?1 OR target_id = ?1";
constexpr std::string_view kMemoryIdsBySourceIdentity =
    "SELECT id FROM memories WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) "
    "AND json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1";

// The listing statement for one combination of conditions (bit 0 tier, 1 channel, 2 person).
// Absent conditions are left out of the text rather than written as "?n IS NULL OR ...", so
// SQLite can use the tier index when a tier is given. ?1 tier, ?2 channel, ?3 person, ?4 limit.
std::string_view listing_sql(unsigned conditions) {
    static const std::array<std::string, 8> texts = [] {
        std::array<std::string, 8> out;
        for (unsigned bits = 0; bits < 8; ++bits) {
            std::string sql(kStoredMemorySelect);
            std::string where;
            auto add = [&where](std::string_view cond) {
                where += where.empty() ? " WHERE " : " AND ";
                where += cond;
            };
            if (bits & 1) add("tier = ?1");
            if (bits & 2) {
                add("(instr(source_json, ?2) > 0 OR instr(source_json, '\\') > 0) AND "
                    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, "
                    "'$.channel') = ?2");
            }
            if (bits & 4) {
                add("(instr(source_json, ?3) > 0 OR instr(source_json, '\\') > 0) AND "
                    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, "
                    "'$.identity_id') = ?3");
            }
            sql += where;
            // Every text names ?4, so the four parameters exist whichever conditions are used.
            sql += " ORDER BY created_at DESC LIMIT ?4";
            out[bits] = std::move(sql);
        }
        return out;
    }();
    return texts[conditions & 7];
}

// Reads a row of kStoredMemorySelect (the memory select, then created_at as column 12);
// nothing when the row is damaged (see `bad`).
std::optional<StoredMemory> parse_stored_row(sqlite3_stmt* s, BadRow& bad) {
    std::optional<MemObject> m = parse_mem_row(s, bad);
    if (!m) return std::nullopt;
    StoredMemory out;
    std::optional<Instant> created;
    if (sqlite3_column_type(s, 12) == SQLITE_TEXT) created = parse_rfc3339(col_text(s, 12));
    // A created_at that does not read is repaired with the memory's own ingestion time.
    out.created_at = created.value_or(m->temporal.ingestion_time);
    out.memory = std::move(*m);
    return out;
}

// Fills superseded_by from the links table: the source of a "supersedes" link to the memory.
void find_superseders(Connection& c, std::vector<StoredMemory>& memories) {
    if (memories.size() == 1) {
        // One memory (get_memory): a cached statement instead of one built for the list.
        const IdText id(memories.front().memory.id);
        CachedStmt st(c, kSupersederOf);
        bind_text(c.db, st.get(), 1, id.view());
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) continue;
            if (auto source = Uuid::try_parse(col_text(st.get(), 0))) {
                memories.front().superseded_by = *source;
            }
        }
        return;
    }
    constexpr size_t kChunk = 500;  // well under SQLite's limit on parameters
    std::unordered_map<Uuid, size_t, UuidHash> position;
    for (size_t i = 0; i < memories.size(); ++i) position.emplace(memories[i].memory.id, i);
    for (size_t start = 0; start < memories.size(); start += kChunk) {
        const size_t n = std::min(kChunk, memories.size() - start);
        std::string sql =
            "SELECT target_id, source_id FROM links WHERE relation = 'supersedes' AND "
            "target_id IN (";
        for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        std::vector<IdText> ids;
        ids.reserve(n);
        for (size_t i = 0; i < n; ++i) ids.emplace_back(memories[start + i].memory.id);
        FreshStmt st(c, sql);
        for (size_t i = 0; i < n; ++i) bind_text(c.db, st.get(), static_cast<int>(i + 1), ids[i].view());
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT ||
                sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
                continue;  // a damaged link says nothing about supersession
            }
            auto target = Uuid::try_parse(col_text(st.get(), 0));
            auto source = Uuid::try_parse(col_text(st.get(), 1));
            if (!target || !source) continue;
            if (auto it = position.find(*target); it != position.end()) {
                memories[it->second].superseded_by = *source;
            }
        }
    }
}

// ---- Export: one JSON object per line ----

// Text as a JSON string. Bytes that are not UTF-8 become U+FFFD, so that every line is
// valid UTF-8 JSON whatever a damaged row holds.
void append_clean_string(std::string& out, std::string_view s) {
    std::string clean;
    clean.reserve(s.size());
    for (size_t i = 0; i < s.size();) text::append_utf8(clean, text::decode_utf8(s, i));
    json::append_string(out, clean);
}

bool is_utf8(std::string_view s) {
    std::string copy;
    copy.reserve(s.size());
    for (size_t i = 0; i < s.size();) text::append_utf8(copy, text::decode_utf8(s, i));
    return copy == s;
}

// Appends `"key":` then the column as what it holds: text as a string, numbers as numbers,
// NULL and blobs as null.
void append_column(std::string& out, std::string_view key, sqlite3_stmt* s, int i) {
    out += ',';
    json::append_string(out, key);
    out += ':';
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_TEXT:
            append_clean_string(out, col_text(s, i));
            break;
        case SQLITE_INTEGER:
            json::append_i64(out, sqlite3_column_int64(s, i));
            break;
        case SQLITE_FLOAT:
            json::append_f64(out, sqlite3_column_double(s, i));
            break;
        default:
            out += "null";
    }
}

// A JSON column: its stored text as it is when it is valid JSON (column `valid` of the row
// holds json_valid of it), else the text as a string, so a reader still sees what was there.
void append_json_column(std::string& out, std::string_view key, sqlite3_stmt* s, int i,
                        int valid) {
    if (sqlite3_column_type(s, i) == SQLITE_TEXT && sqlite3_column_int(s, valid) == 1 &&
        is_utf8(col_text(s, i))) {
        out += ',';
        json::append_string(out, key);
        out += ':';
        out += col_text(s, i);
        return;
    }
    append_column(out, key, s, i);
}

void append_embedding(std::string& out, sqlite3_stmt* s, int i) {
    out += ",\"embedding\":";
    if (sqlite3_column_type(s, i) != SQLITE_BLOB) {
        out += "null";
        return;
    }
    const std::vector<float> v = f32_vec_from_bytes(sqlite3_column_blob(s, i),
                                                    static_cast<size_t>(sqlite3_column_bytes(s, i)));
    out += '[';
    for (size_t k = 0; k < v.size(); ++k) {
        if (k > 0) out += ',';
        json::append_f32(out, v[k]);
    }
    out += ']';
}

constexpr std::string_view kExportMemories =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, created_at, updated_at, "
    "json_valid(content_json), json_valid(temporal_json), json_valid(source_json), "
    "json_valid(salience_json), json_valid(privacy_json), json_valid(tags_json), "
    "json_valid(metadata_json), json_valid(links_json) FROM memories ORDER BY created_at, rowid";
constexpr std::string_view kExportPeople =
    "SELECT id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, "
    "notes_json, communication_style_json, json_valid(tags_json), json_valid(notes_json), "
    "json_valid(communication_style_json) FROM people ORDER BY first_seen, rowid";
constexpr std::string_view kExportIdentities =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";
constexpr std::string_view kExportBeliefs =
    "SELECT id, key, probability, observations_json, last_updated, json_valid(observations_json) "
    "FROM beliefs ORDER BY rowid";
constexpr std::string_view kExportPatterns =
    "SELECT id, trigger, actions_json, frequency, last_seen, json_valid(actions_json) FROM "
    "patterns ORDER BY rowid";
constexpr std::string_view kExportLinks =
    "SELECT source_id, target_id, relation, strength FROM links ORDER BY rowid";

}  // namespace

std::optional<StoredMemory> SqliteStorage::get_stored_memory(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<StoredMemory> {
        const IdText id_text(id);
        std::vector<StoredMemory> found;
        {
            CachedStmt st(c, kStoredMemoryById);
            bind_text(c.db, st.get(), 1, id_text.view());
            if (!step(c.db, st.get())) return std::nullopt;
            BadRow bad;
            auto m = parse_stored_row(st.get(), bad);
            if (!m) throw bad.to_error();
            found.push_back(std::move(*m));
        }
        find_superseders(c, found);
        return std::move(found.front());
    });
}

std::vector<StoredMemory> SqliteStorage::list_memories(const MemoryFilter& filter,
                                                       uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        ReadSnapshot snapshot(c.db);
        const unsigned conditions = (filter.tier ? 1u : 0u) | (filter.channel ? 2u : 0u) |
                                    (filter.person_id ? 4u : 0u);
        std::optional<IdText> person;
        if (filter.person_id) person.emplace(*filter.person_id);
        std::vector<StoredMemory> out;
        {
            CachedStmt st(c, listing_sql(conditions));
            if (filter.tier) bind_text(c.db, st.get(), 1, as_str(*filter.tier));
            if (filter.channel) bind_text(c.db, st.get(), 2, *filter.channel);
            if (person) bind_text(c.db, st.get(), 3, person->view());
            bind_i64(c.db, st.get(), 4, limit_param(limit));
            BadRow bad;
            while (step(c.db, st.get())) {
                if (auto m = parse_stored_row(st.get(), bad)) {
                    out.push_back(std::move(*m));
                } else {
                    bad.warn_skipped();
                }
            }
        }
        find_superseders(c, out);
        return out;
    });
}

bool SqliteStorage::remove_memory(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(id);
        WriteTransaction txn(c.db);
        const bool existed = erase_memory_row(c, id_text.view());
        {
            CachedStmt st(c, kLinksOfMemoryDelete);
            bind_text(c.db, st.get(), 1, id_text.view());
            run_write(c.db, st.get());
        }
        txn.commit();
        return existed;
    });
}

std::vector<Uuid> SqliteStorage::forget_person(const Uuid& person_id) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText person_text(person_id);
        WriteTransaction txn(c.db);
        // The ids as stored: a row whose id text is damaged is deleted all the same.
        std::vector<std::string> ids;
        {
            FreshStmt st(c, kMemoryIdsBySourceIdentity);
            bind_text(c.db, st.get(), 1, person_text.view());
            while (step(c.db, st.get())) {
                if (sqlite3_column_type(st.get(), 0) == SQLITE_TEXT)
                    ids.emplace_back(col_text(st.get(), 0));
            }
        }
        std::vector<Uuid> removed;
        removed.reserve(ids.size());
        {
            CachedStmt links(c, kLinksOfMemoryDelete);
            for (const std::string& id : ids) {
                if (!erase_memory_row(c, id)) continue;
                if (auto parsed = Uuid::try_parse(id)) removed.push_back(*parsed);
                sqlite3_reset(links.get());
                bind_text(c.db, links.get(), 1, id);
                run_write(c.db, links.get());
            }
        }
        {
            // Foreign keys are on: the person's channel identities go with it.
            CachedStmt st(c, kPersonDelete);
            bind_text(c.db, st.get(), 1, person_text.view());
            run_write(c.db, st.get());
        }
        txn.commit();
        return removed;
    });
}

uint64_t SqliteStorage::export_records(
    const std::function<void(std::string_view line)>& write_line) const {
    Connection& c = *conn_;
    return c.locked([&] {
        // One snapshot: the export is a consistent picture even while other processes write.
        ReadSnapshot snapshot(c.db);
        uint64_t count = 0;
        std::string line;
        auto emit = [&] {
            line += '}';
            write_line(line);
            ++count;
        };
        {
            FreshStmt st(c, kExportPeople);
            FreshStmt idents(c, kExportIdentities);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"person\"";
                append_column(line, "id", r, 0);
                append_column(line, "display_name", r, 1);
                append_column(line, "relationship", r, 2);
                append_column(line, "first_seen", r, 3);
                append_column(line, "last_seen", r, 4);
                append_column(line, "interaction_count", r, 5);
                append_json_column(line, "tags", r, 6, 9);
                append_json_column(line, "notes", r, 7, 10);
                append_json_column(line, "communication_style", r, 8, 11);
                line += ",\"identities\":[";
                sqlite3_reset(idents.get());
                sqlite3_bind_value(idents.get(), 1, sqlite3_column_value(r, 0));
                bool first = true;
                while (step(c.db, idents.get())) {
                    line += first ? "{" : ",{";
                    first = false;
                    // append_column writes a leading comma; the first key goes in by hand.
                    std::string item;
                    append_column(item, "channel", idents.get(), 0);
                    append_column(item, "channel_user_id", idents.get(), 1);
                    append_column(item, "username", idents.get(), 2);
                    append_column(item, "display_name", idents.get(), 3);
                    line.append(item, 1);
                    line += '}';
                }
                line += ']';
                emit();
            }
        }
        {
            FreshStmt st(c, kExportMemories);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"memory\"";
                append_column(line, "id", r, 0);
                append_column(line, "tier", r, 1);
                append_json_column(line, "content", r, 2, 13);
                append_embedding(line, r, 3);
                append_json_column(line, "temporal", r, 4, 14);
                append_json_column(line, "source", r, 5, 15);
                append_json_column(line, "salience", r, 6, 16);
                append_json_column(line, "privacy", r, 7, 17);
                append_json_column(line, "tags", r, 8, 18);
                append_json_column(line, "metadata", r, 9, 19);
                append_json_column(line, "links", r, 10, 20);
                append_column(line, "created_at", r, 11);
                append_column(line, "updated_at", r, 12);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportLinks);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"link\"";
                append_column(line, "source_id", r, 0);
                append_column(line, "target_id", r, 1);
                append_column(line, "relation", r, 2);
                append_column(line, "strength", r, 3);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportBeliefs);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"belief\"";
                append_column(line, "id", r, 0);
                append_column(line, "key", r, 1);
                append_column(line, "probability", r, 2);
                append_json_column(line, "observations", r, 3, 5);
                append_column(line, "last_updated", r, 4);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportPatterns);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"pattern\"";
                append_column(line, "id", r, 0);
                append_column(line, "trigger", r, 1);
                append_json_column(line, "actions", r, 2, 5);
                append_column(line, "frequency", r, 3);
                append_column(line, "last_seen", r, 4);
                emit();
            }
        }
        return count;
    });
}

}  // namespace norvex_core
