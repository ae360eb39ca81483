// SqliteStorage: opening a file (settings, text encoding, schema, the temporary triggers
// this connection keeps) and the lock's poison flag.
#include "storage/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/keyword_index.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "support/log.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

// The journal switch writes the file; a read-only connection keeps the file's own journal.
constexpr const char* kJournalPragma = "PRAGMA journal_mode=WAL;";

constexpr const char* kPragmas =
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
CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS memory_retention (
    memory_id TEXT PRIMARY KEY NOT NULL,
    pinned_score REAL,
    expires_at TEXT
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_memory_retention_expires ON memory_retention(expires_at)
    WHERE expires_at IS NOT NULL;
)sql";

// The tables every memory file holds. The others (the keyword index, the saved graph) are
// derived from them and made again when missing.
constexpr std::array<std::string_view, 6> kCoreTables = {
    "memories", "links", "people", "channel_identities", "beliefs", "patterns"};

constexpr int kOpenWritable =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
constexpr int kOpenReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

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
    const std::string named = resolved && *resolved ? resolved : path;
    if (!message.ends_with(": " + named)) message += ": " + named;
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

void open_handle(norvex_core::Connection& c, const std::string& name, int flags) {
    const int rc = sqlite3_open_v2(name.c_str(), &c.db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // The handle (if any) is closed by ~Connection when the exception unwinds.
        if (!c.db) throw NorvexError::storage(sqlite3_errstr(rc));
        fail(c.db);
    }
    sqlite3_extended_result_codes(c.db, 1);
    if (sqlite3_busy_timeout(c.db, kBusyTimeoutMs) != SQLITE_OK) fail(c.db);
    const char* file = sqlite3_db_filename(c.db, "main");
    c.path = file ? file : "";
}

void close_handle(norvex_core::Connection& c) {
    sqlite3_close_v2(c.db);
    c.db = nullptr;
}

bool file_exists(const std::string& name) {
    std::error_code ec;
    return std::filesystem::exists(name, ec);
}

bool directory_writable(const std::string& file) {
    const std::filesystem::path dir = std::filesystem::path(file).parent_path();
    return access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) == 0;
}

// A URI naming exactly the file `file` (an absolute name) with the query `query`: every byte
// but the unreserved ones is escaped, so '?', '#' and '%' in a name stay part of it.
std::string file_uri(std::string_view file, std::string_view query) {
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char ch : file) {
        const auto b = static_cast<unsigned char>(ch);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
            b == '/' || b == '-' || b == '.' || b == '_' || b == '~') {
            uri += ch;
        } else {
            uri += '%';
            uri += kHex[b >> 4];
            uri += kHex[b & 15];
        }
    }
    uri += '?';
    uri += query;
    return uri;
}

// Opens `name` read-only. Reading a WAL file needs its two journal files beside it: SQLite
// makes them when they are missing, and a read-only connection cannot remove them, so when
// this one made them they are removed at close (~Connection). Where they cannot be made
// (a read-only directory) and are missing, no writer has the file open (a writer keeps them
// while it does), so the file is read as an unchanging one, without them.
void open_read_only(norvex_core::Connection& c, const std::string& name) {
    open_handle(c, name, kOpenReadOnly);
    const std::string journal = c.path + "-wal";
    const bool had_journal = c.path.empty() || file_exists(journal);
    if (sqlite3_exec(c.db, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
        c.remove_journal_at_close = !had_journal && file_exists(journal);
        return;
    }
    const int code = sqlite3_extended_errcode(c.db) & 0xff;
    if (had_journal || (code != SQLITE_READONLY && code != SQLITE_CANTOPEN)) fail(c.db);
    const std::string file = c.path;
    close_handle(c);
    open_handle(c, file_uri(file, "immutable=1"), kOpenReadOnly);
}

// The names of the file's tables, SQLite's own left out.
std::vector<std::string> table_names(norvex_core::Connection& c) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c.db,
                           "SELECT name FROM sqlite_schema WHERE type = 'table' AND "
                           "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                           -1, &st, nullptr) != SQLITE_OK)
        fail(c.db);
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        names.emplace_back(p ? p : "");
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail(c.db);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A file opening refuses (another program's, a damaged one, an empty one to read): its
// message names the file already, so it is passed on as it is.
class OpenRefused : public NorvexError {
  public:
    explicit OpenRefused(std::string message) : NorvexError(Kind::Storage, std::move(message)) {}
};

// Refuses what is not a memory file before anything is written to it: a database holding
// other tables but none of a memory file's (another program's file), and a memory file
// missing one of its own tables (making it again empty would hide the loss). A blank
// database becomes a memory file, unless it is open read-only: then there is nothing to read.
void check_tables(norvex_core::Connection& c, const std::string& path) {
    const std::vector<std::string> names = table_names(c);
    std::vector<std::string> missing;
    for (std::string_view core : kCoreTables)
        if (std::find(names.begin(), names.end(), core) == names.end()) missing.emplace_back(core);
    if (missing.size() == kCoreTables.size()) {
        if (!names.empty()) {
            constexpr size_t kNamesShown = 3;
            std::vector<std::string> shown(names.begin(),
                                           names.begin() + std::min(names.size(), kNamesShown));
            if (names.size() > kNamesShown) shown.emplace_back("...");
            throw OpenRefused(path + " is not a Norvex memory file: it holds other tables (" +
                              joined(shown) + ")");
        }
        if (c.read_only_reason)
            throw OpenRefused(path + " holds no memories and is open read-only (" +
                              *c.read_only_reason + "): there is nothing to read");
        return;
    }
    if (!missing.empty())
        throw OpenRefused(path + " is a damaged memory file: " +
                          (missing.size() == 1 ? "its table " : "its tables ") + joined(missing) +
                          (missing.size() == 1 ? " is" : " are") + " missing");
}

std::string newer_format(int64_t version) {
    return "written in file format " + std::to_string(version) + ", newer than this build's " +
           std::to_string(keyword_index::kFormatVersion);
}

// Tables of this build's schema that a file made by an older build may lack and that reads
// name. A read-only connection cannot add them to the file: empty ones in its temporary
// schema stand in (a name without a schema finds the temporary schema first).
struct StandIn {
    const char* table;
    const char* create;
};
constexpr StandIn kStandIns[] = {
    {"settings", "CREATE TEMP TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
    {"memory_retention",
     "CREATE TEMP TABLE memory_retention (memory_id TEXT PRIMARY KEY NOT NULL, "
     "pinned_score REAL, expires_at TEXT) WITHOUT ROWID"},
};

bool file_has_table(norvex_core::Connection& c, std::string_view table) {
    const std::string sql = "SELECT COUNT(*) FROM main.sqlite_schema WHERE type = 'table' AND "
                            "name = '" + std::string(table) + "'";
    return pragma_int(c.db, sql.c_str()) > 0;
}

// What a read-only connection needs in place of init(): the temporary objects (the write
// queue stays empty), stand-ins for the tables the file lacks, and whether the file holds a
// complete keyword index.
void prepare_read_only(norvex_core::Connection& c) {
    if (sqlite3_exec(c.db, keyword_index::kQueue, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(c.db);
    if (sqlite3_exec(c.db, kSemanticChangeCount, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(c.db);
    for (const StandIn& s : kStandIns)
        if (!file_has_table(c, s.table) &&
            sqlite3_exec(c.db, s.create, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
    // The view of live memories names the file's retention table; without one, the stand-in.
    std::string live = kCreateLiveMemories;
    if (!file_has_table(c, "memory_retention")) {
        constexpr std::string_view kFileTable = "main.memory_retention";
        live.replace(live.find(kFileTable), kFileTable.size(), "temp.memory_retention");
    }
    if (sqlite3_exec(c.db, live.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(c.db);
    c.keyword_file_has_index =
        file_has_table(c, "memories_fts") &&
        pragma_int(c.db, "PRAGMA user_version") >= keyword_index::kFormatVersion;
}

}  // namespace

SqliteStorage::SqliteStorage(std::string_view path, OpenOptions options)
    : conn_(std::make_unique<Connection>()) {
    if (const size_t nul = path.find('\0'); nul != std::string_view::npos) {
        throw NorvexError::storage("path contains a NUL character at byte " + std::to_string(nul));
    }
    Connection& c = *conn_;
    const std::string name(path);
    // A read-only open creates nothing: the file must exist.
    const int create_error = options.read_only ? 0 : create_private_file(name);
    try {
        if (options.read_only) {
            c.read_only_reason = "opened read-only";
        } else {
            // Whether the file can be written is known once it is open: SQLite opens a
            // write-protected file read-only, and a WAL file needs its directory for the journal.
            open_handle(c, name, kOpenWritable);
            narrow_new_file(c.db);
            if (sqlite3_db_readonly(c.db, "main") == 1) {
                c.read_only_reason = "the file is not writable";
            } else if (!c.path.empty() && !directory_writable(c.path)) {
                c.read_only_reason = "its directory is not writable";
            } else if (const int64_t v = pragma_int(c.db, "PRAGMA user_version");
                       v > keyword_index::kFormatVersion) {
                c.read_only_reason = newer_format(v);
            }
            if (c.read_only_reason) {
                log::warn("memory file opened read-only",
                          {{"path", name}, {"reason", *c.read_only_reason}});
                close_handle(c);
            }
        }
        const bool read_only = c.read_only_reason.has_value();
        if (read_only) open_read_only(c, name);
        // Checked before the journal switch, the first write: a refused file is left as it was.
        check_utf8(c);
        check_tables(c, name);
        if (!read_only &&
            sqlite3_exec(c.db, kJournalPragma, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
        if (sqlite3_exec(c.db, kPragmas, nullptr, nullptr, nullptr) != SQLITE_OK) fail(c.db);
        sqlite3_update_hook(c.db, &memory_row_written,
                            static_cast<sqlite_detail::Connection*>(&c));
        if (sqlite3_create_function_v2(c.db, kSemanticChangeFunction, 0,
                                       SQLITE_UTF8 | SQLITE_DIRECTONLY, &c.semantic_changes,
                                       count_semantic_change, nullptr, nullptr,
                                       nullptr) != SQLITE_OK)
            fail(c.db);
        if (read_only) {
            prepare_read_only(c);
        } else {
            init();
        }
    } catch (const OpenRefused&) {
        throw;
    } catch (const NorvexError& e) {
        throw opening_failed(e, name, c.db, create_error);
    }
}

SqliteStorage::~SqliteStorage() = default;

const std::optional<std::string>& SqliteStorage::read_only_reason() const {
    return conn_->read_only_reason;
}

void SqliteStorage::require_writable(std::string_view operation) const {
    const Connection& c = *conn_;
    if (!c.read_only_reason) return;
    throw NorvexError::read_only_refusal("cannot " + std::string(operation) + ": " + c.path +
                                         " is open read-only (" + *c.read_only_reason + ")");
}

void SqliteStorage::init() {
    Connection& c = *conn_;
    c.locked([&] {
        // One transaction: a file gets all of its tables or none (a failure half-way would
        // leave what opening refuses as a damaged memory file).
        WriteTransaction txn(c.db);
        if (sqlite3_exec(c.db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) fail(c.db);
        if (sqlite3_exec(c.db, kCreateVectorGraph, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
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
        txn.commit();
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
    try {
        run_scope(work);
    } catch (const SqliteError& e) {
        // The scope met a damaged page and was rolled back whole: once the damage is mended
        // (a damaged index rebuilt) the work runs again; a table set aside leaves the file
        // read-only, and the work is refused as every write then is.
        if (!c.mend_damage(e.code())) throw;
        if (c.read_only_reason) require_writable("write");
        run_scope(work);
    }
}

void SqliteStorage::run_scope(const std::function<void()>& work) {
    Connection& c = *conn_;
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

namespace sqlite_detail {

// Removes the journal files a read-only connection made beside `file` and could not remove
// itself: a connection that may write, opened only to read the schema, removes them when it
// closes as the file's last user, as a writer's close does (with nothing in the journal,
// nothing is written to the file). While others use the file they stay theirs.
void remove_journal_files(const std::string& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) == SQLITE_OK &&
        sqlite3_db_readonly(db, "main") == 0) {
        // A failure leaves the files where they are, as a plain read-only reader would.
        sqlite3_exec(db, "PRAGMA query_only=ON; PRAGMA schema_version;", nullptr, nullptr,
                     nullptr);
    }
    sqlite3_close_v2(db);
}

namespace {

bool exec_ok(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// "'a', 'b'": names as SQL text literals.
std::string quoted(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::string_view n : names) out += (out.empty() ? "'" : ", '") + std::string(n) + "'";
    return out;
}

}  // namespace

void unlink_from_schema(Connection& c, const std::string& condition) {
    try {
        WriteTransaction txn(c.db);
        const int64_t version = pragma_int(c.db, "PRAGMA schema_version");
        if (!exec_ok(c.db, "PRAGMA writable_schema=ON") ||
            !exec_ok(c.db, "DELETE FROM sqlite_schema WHERE " + condition) ||
            !exec_ok(c.db, "PRAGMA schema_version = " + std::to_string(version + 1)))
            fail(c.db);
        txn.commit();
    } catch (const NorvexError&) {
        exec_ok(c.db, "PRAGMA writable_schema=RESET");
        throw;
    }
    if (!exec_ok(c.db, "PRAGMA writable_schema=RESET")) fail(c.db);
}

void remake_derived_tables(Connection& c, const std::vector<std::string_view>& tables,
                           const std::string& create) {
    const auto drop = [](std::string_view table) {
        return "DROP TABLE IF EXISTS \"" + std::string(table) + "\";";
    };
    {
        WriteTransaction txn(c.db);
        std::string all;
        for (std::string_view t : tables) all += drop(t);
        if (exec_ok(c.db, all)) {
            if (!exec_ok(c.db, create)) fail(c.db);
            txn.commit();
            return;
        }
        if (!is_damage(sqlite3_extended_errcode(c.db))) fail(c.db);
    }
    // A virtual table that cannot be opened cannot be dropped: its entry goes (it owns no
    // pages), which leaves its own tables plain ones.
    const std::string names = "name IN (" + quoted(tables) + ")";
    unlink_from_schema(c, names + " AND rootpage = 0");
    // Each table on its own; one whose pages do not read cannot be freed, so its entry goes.
    std::vector<std::string_view> unreadable;
    for (std::string_view t : tables) {
        WriteTransaction txn(c.db);
        if (exec_ok(c.db, drop(t))) {
            txn.commit();
        } else if (is_damage(sqlite3_extended_errcode(c.db))) {
            unreadable.push_back(t);
        } else {
            fail(c.db);
        }
    }
    if (!unreadable.empty()) {
        unlink_from_schema(c, "name IN (" + quoted(unreadable) + ")");
        log::warn("damaged pages left unused in the file until it is vacuumed",
                  {{"tables", quoted(unreadable)}, {"path", c.path}});
    }
    if (!exec_ok(c.db, create)) fail(c.db);
}

}  // namespace sqlite_detail

void SqliteStorage::poison_lock_for_testing() {
    try {
        conn_->locked([]() -> int { throw std::logic_error("simulated failure inside the lock"); });
    } catch (const std::logic_error&) {
    }
}

void SqliteStorage::run_for_testing(
    const std::function<void(sqlite_detail::Connection&)>& work) const {
    Connection& c = *conn_;
    c.locked([&] { work(c); });
}

}  // namespace norvex_core
