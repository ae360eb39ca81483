// SqliteStorage: opening a file (settings, text encoding, schema, the temporary triggers
// this connection keeps) and the lock's poison flag.
#include "storage/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <string>
#include <utility>

#include <simdjson.h>

#include "error.h"
#include "support/log.h"
#include "support/text.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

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
CREATE INDEX IF NOT EXISTS idx_memories_person ON memories(
    json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id'),
    created_at);
CREATE TABLE IF NOT EXISTS links (
    source_id TEXT NOT NULL,
    target_id TEXT NOT NULL,
    relation TEXT NOT NULL,
    strength REAL NOT NULL,
    PRIMARY KEY (source_id, target_id, relation)
);
CREATE INDEX IF NOT EXISTS idx_links_target ON links(target_id, relation);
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
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memory_retention (
    memory_id TEXT PRIMARY KEY NOT NULL,
    pinned_score REAL,
    expires_at TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_memory_retention_expires ON memory_retention(expires_at)
    WHERE expires_at IS NOT NULL;
)sql";

constexpr const char* kWidenTierIndex =
    "DROP INDEX idx_memories_tier; "
    "CREATE INDEX idx_memories_tier ON memories(tier, created_at);";

// Counts this connection's writes that may change the semantic window: a semantic row stored
// or deleted, or one whose content, tier, id, creation time, salience or source changed
// (episodic rows, whose salience decay rewrites, are not counted). Temporary, so the file never holds them; other connections' writes are
// seen through PRAGMA data_version instead.
constexpr const char* kSemanticChangeFunction = "norvex_semantic_changed";

constexpr const char* kSemanticChangeCount =
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_insert AFTER INSERT ON main.memories "
    "WHEN new.tier = 'semantic' BEGIN SELECT norvex_semantic_changed(); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_update AFTER UPDATE ON main.memories "
    "WHEN (old.tier = 'semantic' OR new.tier = 'semantic') AND (old.content_json IS NOT "
    "new.content_json OR old.tier IS NOT new.tier OR old.id IS NOT new.id OR old.created_at IS "
    "NOT new.created_at OR old.rowid IS NOT new.rowid OR old.salience_json IS NOT "
    "new.salience_json OR old.source_json IS NOT new.source_json) "
    "BEGIN SELECT norvex_semantic_changed(); END;"
    "CREATE TEMP TRIGGER IF NOT EXISTS semantic_window_delete AFTER DELETE ON main.memories "
    "WHEN old.tier = 'semantic' BEGIN SELECT norvex_semantic_changed(); END;";

// SQLite's update hook: the tier windows of a write scope learn which memory rows moved.
void memory_row_written(void* conn, int, const char* database, const char* table,
                        sqlite3_int64 rowid) {
    auto* c = static_cast<norvex_core::Connection*>(conn);
    if (std::strcmp(table, "memories") != 0 || std::strcmp(database, "main") != 0) return;
    c->memory_row_written(rowid);
}

void count_semantic_change(sqlite3_context* ctx, int, sqlite3_value**) {
    ++*static_cast<uint64_t*>(sqlite3_user_data(ctx));
    sqlite3_result_null(ctx);
}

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

// The file holds personal data: a new one is readable by its owner only (0600), whatever the
// umask. A plain path is created so before SQLite opens it, leaving no moment in which another
// user could open it; SQLite creates the journal files (-wal, -shm) with the database file's
// mode. A URI name is resolved by SQLite alone: its file, still empty after the open, is
// narrowed then (see narrow_new_file). An existing file is left as it is. A failure to create
// is left for SQLite to report, with its cause: returns the system's error number (0 when the
// file was created or exists).
constexpr mode_t kPrivateFileMode = 0600;

int create_private_file(const std::string& path) {
    if (path.empty() || path == ":memory:" || path.starts_with("file:")) return 0;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kPrivateFileMode);
    if (fd < 0) return errno == EEXIST ? 0 : errno;
    ::fchmod(fd, kPrivateFileMode);  // the umask may have taken bits away, never added any
    ::close(fd);
    return 0;
}

void narrow_new_file(sqlite3* db) {
    const char* file = sqlite3_db_filename(db, "main");
    struct stat st {};
    if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 0777) != kPrivateFileMode)
        ::chmod(file, kPrivateFileMode);
}

// An open that failed names the file and, where the system said why (SQLite records the
// system's error for a file it could not open, read or write), the cause: a missing folder,
// a permission, a full disk. For a file that could not be created, the cause is the one our
// own attempt got (`create_error`): SQLite retries read-only and records that retry's error.
// The message still starts with SQLite's own text.
NorvexError opening_failed(const NorvexError& error, const std::string& path, sqlite3* db,
                           int create_error) {
    std::string message = error.message();
    const char* resolved = db ? sqlite3_db_filename(db, "main") : nullptr;
    message += ": ";
    message += resolved && *resolved ? resolved : path;
    if (db) {
        const int code = sqlite3_extended_errcode(db) & 0xff;
        int cause = sqlite3_system_errno(db);
        if (code == SQLITE_CANTOPEN && create_error != 0) cause = create_error;
        // A failed read or write: the database file keeps its own last error, which later
        // system calls cannot overwrite as they can the connection's.
        int file_error = 0;
        if (code == SQLITE_IOERR &&
            sqlite3_file_control(db, "main", SQLITE_FCNTL_LAST_ERRNO, &file_error) == SQLITE_OK &&
            file_error != 0)
            cause = file_error;
        if ((code == SQLITE_CANTOPEN || code == SQLITE_IOERR) && cause != 0) {
            message += " (";
            message += std::strerror(cause);
            message += ')';
        }
    }
    return NorvexError(error.kind(), std::move(message));
}

}  // namespace

SqliteStorage::SqliteStorage(std::string_view path) : conn_(std::make_unique<Connection>()) {
    if (const size_t nul = path.find('\0'); nul != std::string_view::npos) {
        throw NorvexError::storage("path contains a NUL character at byte " + std::to_string(nul));
    }
    const std::string c_path(path);
    const int create_error = create_private_file(c_path);
    try {
        const int flags =
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        const int rc = sqlite3_open_v2(c_path.c_str(), &conn_->db, flags, nullptr);
        if (rc != SQLITE_OK) {
            // The handle (if any) is closed by ~Connection when the exception unwinds conn_.
            if (!conn_->db) throw NorvexError::storage(sqlite3_errstr(rc));
            fail(conn_->db);
        }
        narrow_new_file(conn_->db);
        sqlite3_extended_result_codes(conn_->db, 1);
        if (sqlite3_busy_timeout(conn_->db, kBusyTimeoutMs) != SQLITE_OK) fail(conn_->db);
        if (sqlite3_exec(conn_->db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(conn_->db);
        check_utf8(*conn_);
        sqlite3_update_hook(conn_->db, &memory_row_written,
                            static_cast<sqlite_detail::Connection*>(conn_.get()));
        if (sqlite3_create_function_v2(conn_->db, kSemanticChangeFunction, 0,
                                       SQLITE_UTF8 | SQLITE_DIRECTONLY, &conn_->semantic_changes,
                                       count_semantic_change, nullptr, nullptr,
                                       nullptr) != SQLITE_OK)
            fail(conn_->db);
        init();
    } catch (const NorvexError& e) {
        throw opening_failed(e, c_path, conn_->db, create_error);
    }
}

SqliteStorage::~SqliteStorage() = default;

void SqliteStorage::init() {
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
        if (sqlite3_exec(c.db, kCreateLiveMemories, nullptr, nullptr, nullptr) != SQLITE_OK)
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

std::vector<std::string> SqliteStorage::file_names() const {
    const char* file = sqlite3_db_filename(conn_->db, "main");
    if (file == nullptr || *file == '\0') return {};
    const std::string db(file);
    return {db, db + "-wal", db + "-shm", db + "-journal"};
}

void SqliteStorage::write_transaction(const std::function<void()>& work) {
    Connection& c = *conn_;
    if (c.in_own_scope()) {
        // Nested: a savepoint within the enclosing transaction, under the lock it holds.
        if (c.poisoned) throw NorvexError::storage(kPoisoned);
        if (sqlite3_get_autocommit(c.db) != 0) throw NorvexError::storage(kScopeLost);
        WriteTransaction savepoint(c);
        try {
            work();
        } catch (...) {
            c.forget_uncommitted();
            throw;
        }
        savepoint.commit();
        return;
    }
    std::unique_lock<std::mutex> guard(c.mutex);
    if (c.poisoned) throw NorvexError::storage(kPoisoned);
    WriteTransaction tx(c);  // rolls back when it goes uncommitted
    {
        // Marked as the owner until the work ends, so that no other thread's operation can
        // run inside the transaction.
        struct OwnerMark {
            Connection& c;
            explicit OwnerMark(Connection& conn) : c(conn) {
                c.scope_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            }
            ~OwnerMark() { c.scope_owner.store(std::thread::id(), std::memory_order_relaxed); }
        } mark(c);
        try {
            work();
        } catch (...) {
            c.forget_uncommitted();
            throw;
        }
    }
    if (sqlite3_get_autocommit(c.db) != 0) {
        c.forget_uncommitted();
        throw NorvexError::storage(kScopeLost);
    }
    try {
        tx.commit();
    } catch (...) {
        c.forget_uncommitted();
        throw;
    }
}

void SqliteStorage::poison_lock_for_testing() {
    try {
        conn_->locked([]() -> int { throw std::logic_error("simulated failure inside the lock"); });
    } catch (const std::logic_error&) {
    }
}

}  // namespace norvex_core
