// Row reading and writing for SqliteStorage: column readers that report a damaged value as
// a RowFault naming the column, the memory, person, belief and pattern row readers, the
// column texts of a record, and the statement texts more than one table unit uses.
#pragma once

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

#include "records/error.h"
#include "support/log.h"
#include "support/text.h"
#include "storage/sqlite_connection.h"

namespace norvex_core::sqlite_detail {

// The memories every read shows: all rows but those whose expiry has passed (they are left
// out at once and deleted by the next consolidation cycle). A view in the connection's
// temporary schema, never in the file; SQLite folds it into each statement, so the memory
// indexes serve the statements as before, plus one primary-key probe of memory_retention per
// row (a list of the expired ids would be built anew at every run of a statement, which
// costs the single-row reads more). Writes, and the reads that keep derived data in step
// with the rows, use the table.
#define LIVE_MEMORIES "live_memories"

inline constexpr const char* kCreateLiveMemories =
    "CREATE TEMP VIEW IF NOT EXISTS live_memories AS SELECT m.rowid AS rowid, m.* FROM "
    "main.memories m WHERE NOT EXISTS (SELECT 1 FROM main.memory_retention r WHERE "
    "r.memory_id = m.id AND r.expires_at <= strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'))";

// Column 11, the rowid, names a row whose id column itself is damaged.
#define MEMORY_SELECT                                                             \
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, " \
    "salience_json, privacy_json, tags_json, metadata_json, links_json, rowid FROM " LIVE_MEMORIES

inline constexpr std::string_view kMemoryById = MEMORY_SELECT " WHERE id = ?1";

// The saved vector graph (SqliteStorage::save_vector_graph): one row, a cache of the index.
inline constexpr const char* kCreateVectorGraph =
    "CREATE TABLE IF NOT EXISTS vector_graph (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "graph BLOB NOT NULL, saved_at TEXT NOT NULL)";

inline constexpr std::string_view kMemoryDelete = "DELETE FROM memories WHERE id = ?1";

inline constexpr std::string_view kLinksOfMemoryDelete =
    "DELETE FROM links WHERE source_id = ?1 OR target_id = ?1";

inline constexpr std::string_view kRetentionDelete =
    "DELETE FROM memory_retention WHERE memory_id = ?1";

// Decay and supersession change the salience alone.
inline constexpr std::string_view kSalienceUpdate =
    "UPDATE memories SET salience_json=?2, updated_at=?3 WHERE id=?1";

// The window of kMemoriesByTier with the embedding left unread: typeof() takes its type from
// the record header. Every column keeps its position and name, so a fault reads as the full
// reader reports it.
#define DIGEST_COLUMNS                                                                     \
    "id, tier, content_json, typeof(embedding_blob) AS embedding_blob, temporal_json, "    \
    "source_json, salience_json, privacy_json, tags_json, metadata_json, links_json, rowid"

// The tier lists' order. Rows of one creation time come newest insert first, as the walk of
// idx_memories_tier gives them; written out so that a kept window (TierWindow) sorts alike.
#define NEWEST_FIRST " ORDER BY created_at DESC, rowid DESC"

inline constexpr std::string_view kDigestsByTier =
    "SELECT " DIGEST_COLUMNS " FROM " LIVE_MEMORIES " WHERE tier = ?1" NEWEST_FIRST " LIMIT ?2";

inline constexpr std::string_view kMemoriesByTier =
    MEMORY_SELECT " WHERE tier = ?1" NEWEST_FIRST " LIMIT ?2";

// The columns a memory listing selects (MemoryQuery and its projections).
enum class ListColumns {
    Full,       // MEMORY_SELECT's: the memory row reader's, rowid as column 11
    Digest,     // DIGEST_COLUMNS: the embedding left unread
    Knowledge,  // id, content_json, salience_json, source_json
    Stored,     // Full's, then created_at as column 12
    Content,    // rowid, content_json, created_at: the narrow first pass of a filtered list
};

// The statement text of a listing: the columns, then the query's conditions, order and limit
// with fixed parameters (?1 tier, ?2 channel, ?3 person, ?4 since, ?5 until, ?6 salience
// below, ?7 limit), each present only when its condition is. Built once per shape and kept
// for the life of the process, so the statement cache finds it by its text.
std::string_view memory_list_sql(const MemoryQuery& query, ListColumns columns);

// The values a listing binds, held while its statement runs.
struct MemoryQueryTexts {
    const MemoryQuery& query;
    std::optional<IdText> person;
    std::string since, until;
    explicit MemoryQueryTexts(const MemoryQuery& q);
    void bind(sqlite3* db, sqlite3_stmt* s) const;
};

// Two subqueries: the maximum is one step down the table and the count a walk of the
// narrowest index, where one aggregate over both would read every row.
inline constexpr std::string_view kMemoryRowStats =
    "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), (SELECT COUNT(*) FROM memories)";

// Pieces of the keyword search statements (sqlite_keyword.cpp) over memories aliased `m`:
// the memory columns, the tier's bit in the mask ?3, and the memory's time as a Julian day.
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

#define PERSON_COLUMNS                                                                      \
    "id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, " \
    "notes_json, communication_style_json"

inline constexpr std::string_view kPersonDelete = "DELETE FROM people WHERE id = ?1";

inline constexpr std::string_view kIdentitiesOfPerson =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";

inline const char* type_name(int type) {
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

inline std::string column_name(sqlite3_stmt* s, int i) {
    const char* name = sqlite3_column_name(s, i);
    return name ? name : "?";
}

// "column 2 (content_json)": the position and name, as messages about a column show them.
inline std::string column_label(sqlite3_stmt* s, int i) {
    return "column " + std::to_string(i) + " (" + column_name(s, i) + ")";
}

[[noreturn]] inline void column_error(sqlite3_stmt* s, int i, std::string_view expected) {
    std::string msg = column_label(s, i);
    msg += ": expected ";
    msg += expected;
    msg += ", found ";
    msg += type_name(sqlite3_column_type(s, i));
    throw RowFault(column_name(s, i), std::move(msg));
}

inline std::string_view col_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) column_error(s, i, "TEXT");
    // The bytes as stored (the file's text encoding is UTF-8, checked at open): unlike
    // sqlite3_column_text this needs no terminating NUL, so no copy of the value is made.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    const int n = sqlite3_column_bytes(s, i);
    return {p ? p : "", static_cast<size_t>(n)};
}

// A text column that is not JSON (names, keys, triggers): it must also be valid UTF-8, since
// callers hand it on as text.
inline std::string_view col_utf8(sqlite3_stmt* s, int i) {
    const std::string_view v = col_text(s, i);
    if (!simdjson::validate_utf8(v.data(), v.size()))
        throw RowFault(column_name(s, i), column_label(s, i) + ": text is not valid UTF-8");
    return v;
}

// The value of any storage class as UTF-8 text: NULL is empty, a number its text form, and a
// byte that does not decode becomes U+FFFD. For the repairing readers.
inline std::string col_lossy_text(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    const std::string_view bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t at = 0; at < bytes.size();) text::append_utf8(out, text::decode_utf8(bytes, at));
    return out;
}

inline std::optional<std::string> col_opt_lossy_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return col_lossy_text(s, i);
}

inline double col_f64(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) column_error(s, i, "REAL");
    return sqlite3_column_double(s, i);
}

inline int64_t col_i64(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) column_error(s, i, "INTEGER");
    return sqlite3_column_int64(s, i);
}

// A count (interactions, pattern frequency) read as saturated: a stored value below 0 reads
// as 0, above the 32-bit range as its maximum, and one that is no number as 0. A count is
// better slightly wrong than a row that stops every operation touching it.
inline uint32_t col_count(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return 0;
    const int64_t v = sqlite3_column_int64(s, i);
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

inline Instant parse_instant_or_now(std::string_view text) {
    if (auto t = parse_rfc3339(text)) return *t;
    return Instant::now();
}

inline Uuid parse_uuid_or_new(std::string_view text) {
    if (auto id = Uuid::try_parse(text)) return *id;
    return Uuid::new_v4();
}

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
inline std::string row_name(sqlite3_stmt* s, int id_column, int rowid_column) {
    if (sqlite3_column_type(s, id_column) == SQLITE_TEXT) {
        std::string id = col_lossy_text(s, id_column);
        if (!id.empty()) return id;
    }
    return "rowid " + std::to_string(sqlite3_column_int64(s, rowid_column));
}

inline std::optional<MemObject> parse_mem_row_checked(sqlite3_stmt* s, BadRow& bad);

// Reads one row of the memory select. A column of the wrong storage class or a JSON text that
// does not read is reported through `bad` (and nothing is returned) so that the caller
// decides between skipping the row and failing.
inline std::optional<MemObject> parse_mem_row(sqlite3_stmt* s, BadRow& bad) {
    try {
        return parse_mem_row_checked(s, bad);
    } catch (const RowFault& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), e.column, e.message()};
        return std::nullopt;
    }
}

inline std::optional<MemObject> parse_mem_row_checked(sqlite3_stmt* s, BadRow& bad) {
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

inline std::optional<MemDigest> parse_digest_row_checked(sqlite3_stmt* s, BadRow& bad,
                                                  DigestMemo& memo);

// Reads one row of kDigestsByTier into a MemDigest, or reports through `bad`, exactly as
// parse_mem_row reads and reports the same row of the full select: the same checks in the
// same order, so the digest list holds the rows the full list holds. Columns the digest
// does not keep are only checked.
inline std::optional<MemDigest> parse_digest_row(sqlite3_stmt* s, BadRow& bad, DigestMemo& memo) {
    try {
        return parse_digest_row_checked(s, bad, memo);
    } catch (const RowFault& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), e.column, e.message()};
        return std::nullopt;
    }
}

inline std::optional<MemDigest> parse_digest_row_checked(sqlite3_stmt* s, BadRow& bad,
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
inline void write_salience(Connection& c, sqlite3_stmt* st, const IdText& id, const Salience& salience) {
    const std::string json = json::salience_to_json(salience);
    const std::string now = timestamp(Instant::now());
    sqlite3_reset(st);
    bind_text(c.db, st, 1, id.view());
    bind_text(c.db, st, 2, json);
    bind_text(c.db, st, 3, now);
    run_write(c.db, st);
}

inline void write_link(Connection& c, sqlite3_stmt* st, const IdText& source, const IdText& target,
                LinkRelation relation, float strength) {
    sqlite3_reset(st);
    bind_text(c.db, st, 1, source.view());
    bind_text(c.db, st, 2, target.view());
    bind_text(c.db, st, 3, as_str(relation));
    bind_f64(c.db, st, 4, static_cast<double>(strength));
    run_write(c.db, st);
}

// Writes the keyword entry of the memory row at `rowid`.
inline void index_row(Connection& c, int64_t rowid, std::string_view id, const MemContent& content,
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
inline void reindex_row(Connection& c, int64_t rowid, const std::string& id, std::string_view content_json) {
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

inline void unindex_row(Connection& c, int64_t rowid) {
    CachedStmt del(c, keyword_index::kDeleteByRowid);
    bind_i64(c.db, del.get(), 1, rowid);
    run_write(c.db, del.get());
}

// Steps through a memory select, skipping (with a warning) rows whose JSON does not read.
inline std::vector<MemObject> collect_memories(sqlite3* db, sqlite3_stmt* s, uint64_t expected = 0) {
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

// Reads the current row with `parse`; a RowFault becomes a Storage error naming the table, the
// row (its column 0) and the column.
template <class Parse>
inline auto read_one_row(sqlite3_stmt* s, const char* table, Parse&& parse) {
    try {
        return parse(s);
    } catch (const RowFault& e) {
        throw BadRow{table, col_lossy_text(s, 0), e.column, e.message()}.to_error();
    }
}

// Steps through a statement, reading each row with `parse`; a row that throws RowFault is
// skipped with a warning naming the table, the row (its column 0) and the column.
template <class Parse>
inline auto collect_rows(sqlite3* db, sqlite3_stmt* s, const char* table, Parse&& parse) {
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
inline Person parse_person_row(sqlite3_stmt* s) {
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
inline std::vector<ChannelIdentity> load_identities(Connection& c, const Uuid& person_id) {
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
inline void write_identities(Connection& c, std::string_view sql, const IdText& person_id,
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
inline Belief parse_belief_row(sqlite3_stmt* s) {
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
inline Pattern parse_pattern_row(sqlite3_stmt* s) {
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
inline bool erase_memory_row(Connection& c, std::string_view id_text) {
    // Cached: forgetting a person runs it once per memory.
    bool existed;
    {
        CachedStmt st(c, kMemoryDelete);
        bind_text(c.db, st.get(), 1, id_text);
        run_write(c.db, st.get());
        existed = sqlite3_changes(c.db) > 0;
    }
    CachedStmt st(c, kRetentionDelete);
    bind_text(c.db, st.get(), 1, id_text);
    run_write(c.db, st.get());
    return existed;
}

}  // namespace norvex_core::sqlite_detail
