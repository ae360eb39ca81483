// The memories table as every unit reads and writes it: the statement texts more than one unit
// runs, the column texts of a record, the one memory-row reader (a column mask says which
// values it keeps), the listing statements built from a MemoryQuery, and deleting a row.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "records/memory.h"
#include "storage/backend.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_rows.h"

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

// The memory row's columns in the positions the reader reads them; column 11, the rowid,
// names a row whose id column itself is damaged.
#define MEMORY_SELECT                                                             \
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, " \
    "salience_json, privacy_json, tags_json, metadata_json, links_json, rowid FROM " LIVE_MEMORIES

// The same positions with the embedding left unread: typeof() takes its type from the record
// header. Every column keeps its position and name, so a fault reads as the full reader
// reports it.
#define DIGEST_COLUMNS                                                                     \
    "id, tier, content_json, typeof(embedding_blob) AS embedding_blob, temporal_json, "    \
    "source_json, salience_json, privacy_json, tags_json, metadata_json, links_json, rowid"

// The tier lists' order. Rows of one creation time come newest insert first, as the walk of
// idx_memories_tier gives them; written out so that a kept window (TierWindow) sorts alike.
#define NEWEST_FIRST " ORDER BY created_at DESC, rowid DESC"

inline constexpr std::string_view kMemoryById = MEMORY_SELECT " WHERE id = ?1";

inline constexpr std::string_view kDigestsByTier =
    "SELECT " DIGEST_COLUMNS " FROM " LIVE_MEMORIES " WHERE tier = ?1" NEWEST_FIRST " LIMIT ?2";

// The saved vector graph (SqliteStorage::save_vector_graph): one row, a cache of the index.
inline constexpr const char* kCreateVectorGraph =
    "CREATE TABLE IF NOT EXISTS vector_graph (id INTEGER PRIMARY KEY CHECK (id = 1), "
    "graph BLOB NOT NULL, saved_at TEXT NOT NULL)";

inline constexpr std::string_view kLinksOfMemoryDelete =
    "DELETE FROM links WHERE source_id = ?1 OR target_id = ?1";

// Decay and supersession change the salience alone.
inline constexpr std::string_view kSalienceUpdate =
    "UPDATE memories SET salience_json=?2, updated_at=?3 WHERE id=?1";

// Two subqueries: the maximum is one step down the table and the count a walk of the
// narrowest index, where one aggregate over both would read every row.
inline constexpr std::string_view kMemoryRowStats =
    "SELECT (SELECT COALESCE(MAX(rowid), 0) FROM memories), (SELECT COUNT(*) FROM memories)";

// The columns of a memory row, as written, in the order of the memory statements.
struct MemoryTexts {
    IdText id;
    std::string_view tier;
    std::string content, temporal, source, salience, privacy, tags, metadata, links;
    std::optional<std::vector<uint8_t>> embedding;

    explicit MemoryTexts(const MemObject& m);
    // Binds ?1 to ?11.
    void bind(sqlite3* db, sqlite3_stmt* s) const;
};

// The memory columns by their position in MEMORY_SELECT, as bits of a mask.
enum MemoryColumn : unsigned {
    kColId = 1u << 0,
    kColTier = 1u << 1,
    kColContent = 1u << 2,
    kColEmbedding = 1u << 3,
    kColTemporal = 1u << 4,
    kColSource = 1u << 5,
    kColSalience = 1u << 6,
    kColPrivacy = 1u << 7,
    kColTags = 1u << 8,
    kColMetadata = 1u << 9,
    kColLinks = 1u << 10,
    kAllMemoryColumns = (1u << 11) - 1,
};

// The one reader of memory rows, for every statement that selects the memory columns in their
// positions (MEMORY_SELECT's, the rowid at 11). `selected`: the columns the statement holds
// (the others are NULL stand-ins, never looked at); `kept`: those whose values the record
// gets (the others selected are checked as strictly, so that a projection skips exactly the
// rows the full reader skips). Every selected column's storage class is checked first, then
// the JSON texts in column order. The id and tier are repaired (a new id, the episodic tier)
// rather than failing the row.
class MemoryRowReader {
  public:
    MemoryRowReader(unsigned selected, unsigned kept);
    // The digest select: the embedding column holds typeof(embedding_blob); its text is
    // checked as the full reader checks the storage class.
    static MemoryRowReader digest();

    // Reads the current row: nothing when it is damaged (reported through `bad`, so that the
    // caller decides between skipping the row and failing) or when `keep` refuses its
    // content (tested as soon as the content is read; `refused()` tells which).
    std::optional<MemObject> read(sqlite3_stmt* s, BadRow& bad,
                                  const ContentFilter* keep = nullptr);
    bool refused() const { return refused_; }

  private:
    // Texts already read and what they gave: an equal text reads the same. A file holds few
    // distinct sources (one per channel and sender), and neighbouring rows mostly share their
    // salience text. Used by the reader that keeps neither (the digest's sources, and its
    // salience, which every row of a decay pass shares with its neighbours).
    struct Memo {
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
    };

    std::optional<MemObject> read_checked(sqlite3_stmt* s, BadRow& bad, const ContentFilter* keep);

    unsigned selected_;
    unsigned kept_;
    bool embedding_type_only_ = false;
    bool memo_ = false;
    bool refused_ = false;
    Memo memo_texts_;
};

// One row of a full memory select read in full: for the single-row reads.
std::optional<MemObject> read_memory_row(sqlite3_stmt* s, BadRow& bad);
// One row of a digest select, read by `reader` (MemoryRowReader::digest(), kept across the
// rows of one statement for its memo).
std::optional<MemDigest> read_digest_row(MemoryRowReader& reader, sqlite3_stmt* s, BadRow& bad);

// Steps through a full memory select, skipping (with a warning) rows that do not read.
std::vector<MemObject> collect_memories(sqlite3* db, sqlite3_stmt* s, uint64_t expected = 0);

// The columns a memory listing selects (MemoryQuery and its projections).
enum class ListColumns {
    Full,       // MEMORY_SELECT's
    Digest,     // DIGEST_COLUMNS: the embedding left unread
    Knowledge,  // id, content_json, source_json and salience_json in their positions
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

// Writes a memory's salience (and updated_at) with a kSalienceUpdate statement.
void write_salience(Connection& c, sqlite3_stmt* st, const IdText& id, const Salience& salience);

// Deletes the memory row whose id column holds `id_text`; true when there was one. Every
// deletion of a memory row goes through here (single deletes, sweeps, forgetting a person),
// so whatever else the file keeps per memory (its retention row) is dropped in this one place.
bool erase_memory_row(Connection& c, std::string_view id_text);

}  // namespace norvex_core::sqlite_detail
