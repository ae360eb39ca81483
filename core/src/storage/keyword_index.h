// The keyword index: an FTS5 table in the memory file holding, for every memory row, its
// searchable text (pre-segmented, so that any SQLite with FTS5 reads and writes it), the
// memory's id and the row's content text as indexed. The rowid is the memory row's rowid;
// the id beside it tells a current entry from a stale one whose rowid was reused, and the
// content text tells an entry written before the row's content changed. Storage queues its
// own writes and SqliteStorage::sync_keyword_index indexes them before a search, together
// with whatever other connections or builds without the index wrote.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "records/memory.h"
#include "storage/backend.h"

namespace norvex_core::keyword_index {

// File format version recorded in PRAGMA user_version once the index is complete.
// Version 0 (no value) is a file made before the index.
constexpr int kFormatVersion = 1;

constexpr std::string_view kTable = "memories_fts";

#define NORVEX_KEYWORD_INDEX_COLUMNS \
    "body, memory_id UNINDEXED, content_json UNINDEXED, tokenize = 'porter unicode61'"
constexpr const char* kCreate =
    "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(" NORVEX_KEYWORD_INDEX_COLUMNS ")";
// The same index kept in memory for one connection (the temporary schema, in memory under
// temp_store=MEMORY). Statements name the table without a schema, and SQLite looks in the
// temporary schema first, so once it exists every keyword statement uses it instead of the
// file's.
constexpr const char* kCreateInMemory =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.memories_fts USING fts5(" NORVEX_KEYWORD_INDEX_COLUMNS
    ")";
#undef NORVEX_KEYWORD_INDEX_COLUMNS

// The queue of rows this connection wrote since the last sync: a table and triggers in the
// connection's temporary schema, never in the file, so other builds neither see nor need
// them. A row is queued when stored or deleted, and when updated only if its content text
// changed (most updates rewrite salience or access counts). Syncing indexes the queue in one
// transaction: FTS5 writes a segment per transaction, which would cost an ingest several
// times what the row itself does.
constexpr const char* kQueue =
    "CREATE TEMP TABLE IF NOT EXISTS memories_fts_queue (row INTEGER PRIMARY KEY);"
    "CREATE TEMP TRIGGER IF NOT EXISTS memories_fts_queue_insert AFTER INSERT ON main.memories "
    "BEGIN INSERT OR IGNORE INTO memories_fts_queue (row) VALUES (new.rowid); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS memories_fts_queue_update AFTER UPDATE ON main.memories "
    "WHEN old.content_json IS NOT new.content_json OR old.id IS NOT new.id "
    "OR old.rowid IS NOT new.rowid "
    "BEGIN INSERT OR IGNORE INTO memories_fts_queue (row) VALUES (old.rowid); "
    "INSERT OR IGNORE INTO memories_fts_queue (row) VALUES (new.rowid); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS memories_fts_queue_delete AFTER DELETE ON main.memories "
    "BEGIN INSERT OR IGNORE INTO memories_fts_queue (row) VALUES (old.rowid); END;";
constexpr std::string_view kQueued = "SELECT row FROM temp.memories_fts_queue ORDER BY row";

// What the memory rows were when the index was last brought up to date: the highest rowid,
// the id of the row there and the number of rows. Saved in the file by every sync, so that a
// later open (or another connection) need check every row only when rows changed otherwise
// than by additions. Builds without the index ignore the table.
struct Checkpoint {
    int64_t max_rowid = 0;
    std::string id_at_max;
    int64_t row_count = 0;
};
constexpr const char* kCreateCheckpoint =
    "CREATE TABLE IF NOT EXISTS memories_fts_checkpoint ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), max_rowid INTEGER NOT NULL, "
    "id_at_max TEXT NOT NULL, row_count INTEGER NOT NULL)";
// Every table of the index in the file: the FTS5 table, the tables FTS5 keeps for it, and
// the checkpoint.
constexpr std::array<std::string_view, 7> kTables = {
    "memories_fts",         "memories_fts_data",    "memories_fts_idx",       "memories_fts_content",
    "memories_fts_docsize", "memories_fts_config",  "memories_fts_checkpoint"};
constexpr std::string_view kLoadCheckpoint =
    "SELECT max_rowid, id_at_max, row_count FROM memories_fts_checkpoint WHERE id = 1";
constexpr std::string_view kSaveCheckpoint =
    "INSERT OR REPLACE INTO memories_fts_checkpoint (id, max_rowid, id_at_max, row_count) "
    "VALUES (1, ?1, ?2, ?3)";
constexpr std::string_view kIdAtRowid = "SELECT id FROM memories WHERE rowid = ?1";
constexpr std::string_view kRowidsAfter = "SELECT rowid FROM memories WHERE rowid > ?1";
constexpr const char* kClearQueue = "DELETE FROM temp.memories_fts_queue";

// ?1 rowid, ?2 body, ?3 memory id, ?4 content text. Replaces a stale entry at that rowid.
constexpr std::string_view kUpsert =
    "INSERT OR REPLACE INTO memories_fts (rowid, body, memory_id, content_json) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteByRowid = "DELETE FROM memories_fts WHERE rowid = ?1";
// Memory rows without a current entry: none at their rowid, one of another memory, or one
// of other content.
constexpr std::string_view kMissing =
    "SELECT m.rowid, m.id, m.content_json FROM memories m "
    "LEFT JOIN memories_fts f ON f.rowid = m.rowid "
    "WHERE f.rowid IS NULL OR f.memory_id IS NOT m.id OR f.content_json IS NOT m.content_json";
// Entries whose memory row is gone.
constexpr std::string_view kOrphans =
    "SELECT f.rowid FROM memories_fts f "
    "WHERE NOT EXISTS (SELECT 1 FROM memories m WHERE m.rowid = f.rowid)";

// The text a memory is found by: a message's text, a fact as "subject predicate object",
// a preference as "key value", a pattern as its trigger and actions, an event as its title,
// a relationship as its relation. Segmented for the index.
std::string searchable_text(const MemContent& content);

// An FTS5 query matching any of the words, each as a quoted string: the user's text is
// never read as query syntax. Empty when there is no word.
std::string match_any(const std::vector<std::string>& words);
// The same for the words of a query text (text::query_words).
std::string match_any(std::string_view query);

// FTS5 scores every row a query matches, about a microsecond and a half each, so a search
// scores at most this many: query words are taken rarest first while their matches fit,
// words found in more rows are left out (BM25 weighs them least), and when even the
// rarest word matches more, only its newest matches are scored.
constexpr int64_t kScoreBudget = 1000;

// ?1 a quoted word, ?2 a cap: the number of rows matching the word, up to the cap.
constexpr std::string_view kCountCapped =
    "SELECT count(*) FROM (SELECT 1 FROM memories_fts WHERE memories_fts MATCH ?1 LIMIT ?2)";
// ?1 a query, ?2 n - 1: the rowid of its n-th newest match.
constexpr std::string_view kNthNewest =
    "SELECT rowid FROM memories_fts WHERE memories_fts MATCH ?1 ORDER BY rowid DESC "
    "LIMIT 1 OFFSET ?2";

}  // namespace norvex_core::keyword_index
