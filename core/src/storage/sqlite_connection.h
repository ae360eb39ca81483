// The connection of SqliteStorage and what every statement needs: the lock with its poison
// flag, the statement cache, statement wrappers, transactions, binding and stepping. The
// accessors every row of every statement runs through (bind, step) stay inline here; the rest
// is in sqlite_connection.cpp.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "records/error.h"
#include "storage/keyword_index.h"
#include "storage/sqlite.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core::sqlite_detail {

inline constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// An earlier failure inside a write scope made SQLite roll the whole transaction back (a full
// disk, an I/O error): nothing more may be written in the scope, and it fails.
inline constexpr const char* kScopeLost =
    "the write transaction was rolled back by an earlier failure";

// Every statement with a static text is cached (about 65, the listing shapes in use and the
// transaction statements included), so no operation re-prepares one that it reuses: preparing
// costs more than running most of the statements on the ingest path.
inline constexpr size_t kStatementCacheCapacity = 80;

inline constexpr int kBusyTimeoutMs = 5000;

// A failure SQLite reported, with its extended result code, for the callers that act on the
// kind of failure (a damaged cache is rebuilt; a busy or full file is not). Everyone else
// sees the NorvexError::Storage it is.
class SqliteError : public NorvexError {
  public:
    SqliteError(int code, std::string message)
        : NorvexError(Kind::Storage, std::move(message)), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// Throws the connection's last failure as a SqliteError.
[[noreturn]] void fail(sqlite3* db);

// Whether a failure to read a table the engine derives from the memory rows (the keyword
// index, the saved vector graph) means the table cannot be trusted, so that rebuilding it
// mends the fault: SQLite's corruption errors, a read that failed, a table or column gone.
// A busy, locked, full or read-only file, a lack of memory or an interrupted call is not
// damage: a rebuild could not mend it.
bool is_damage(int code);

// Whether a failure is the file refusing a write: full, read-only, busy past the timeout or
// an I/O error while writing.
bool is_write_refused(int code);

// UUID text kept on the stack, so binding it needs no allocation.
struct IdText {
    std::array<char, 36> chars;
    explicit IdText(const Uuid& id) { id.write_hyphenated(chars.data()); }
    std::string_view view() const { return {chars.data(), chars.size()}; }
};

// An instant as the table columns hold it (RFC 3339, offset +00:00).
std::string timestamp(Instant t);

// A limit beyond the signed 64-bit range means "all rows": clamp rather than wrap.
inline int64_t limit_param(uint64_t limit) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(std::min(limit, kMax));
}

// Every bound buffer outlives the step that reads it, so SQLITE_STATIC avoids a copy.
inline void bind_text(sqlite3* db, sqlite3_stmt* s, int i, std::string_view v) {
    // A null data pointer would bind SQL NULL; an empty text must stay an empty text.
    const char* p = v.data() ? v.data() : "";
    if (sqlite3_bind_text64(s, i, p, v.size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK) fail(db);
}

inline void bind_i64(sqlite3* db, sqlite3_stmt* s, int i, int64_t v) {
    if (sqlite3_bind_int64(s, i, v) != SQLITE_OK) fail(db);
}

inline void bind_f64(sqlite3* db, sqlite3_stmt* s, int i, double v) {
    if (sqlite3_bind_double(s, i, v) != SQLITE_OK) fail(db);
}

// NULL for nothing.
void bind_opt_text(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::string>& v);
// NULL for nothing; an empty vector is a zero-length blob.
void bind_blob(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::vector<uint8_t>>& v);

// True on a row, false when done; a failure throws with SQLite's message.
inline bool step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db);
}

inline void run_write(sqlite3* db, sqlite3_stmt* s) {
    while (step(db, s)) {
    }
}

// Removes the WAL journal files beside `file` that a read-only connection made and cannot
// remove itself, unless another connection uses the file (sqlite.cpp).
void remove_journal_files(const std::string& file);

// The newest rows of one tier in the order the tier lists read them (created_at, then rowid,
// both descending), kept between reads while no other connection commits (PRAGMA
// data_version): the rows this connection writes, reported by the update hook into
// `changed`, are then the only ones that can have moved, and reading those again brings the
// window up to date without reading the tier. Every consolidation cycle reads a window of
// 10,000 rows; a cycle every hundred messages would otherwise read it every hundred.
template <class Payload>
struct TierWindow {
    struct Entry {
        std::string created_at;
        int64_t rowid = 0;
        Payload payload;
    };
    MemoryTier tier = MemoryTier::Episodic;
    uint64_t limit = 0;
    int64_t data_version = 0;       // PRAGMA data_version when read
    bool complete = false;          // the tier holds no row beyond these
    std::vector<Entry> entries;     // newest first
    std::vector<int64_t> changed;   // memory rowids written since the entries were read

    // With this many rows to read again, reading the window afresh is cheaper.
    bool too_changed() const { return changed.size() > limit / 2 + 16; }
};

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
    // The keyword index searched is a temporary table in memory that shadows the file's (an
    // unqualified name finds the temporary schema first): the connection is read-only and
    // the file holds no complete index, or the file's index failed and could not be rebuilt.
    // Nothing about it is saved in the file.
    bool keyword_in_memory = false;
    // Read-only connections: whether the file holds a complete keyword index (searched while
    // its checkpoint matches the memory rows).
    bool keyword_file_has_index = false;

    // How the file is open, set once by the constructor: its absolute name ("" for a
    // database in memory) and, when it is open read-only, why.
    std::string path;
    std::optional<std::string> read_only_reason;
    // A read-only connection that made the WAL journal files beside the file (they were
    // missing when it opened) has them removed when it closes.
    bool remove_journal_at_close = false;

    // Reads of the semantic window kept between calls (guarded by mutex): the count of this
    // connection's writes that changed a semantic row (counted by the temporary triggers of
    // kSemanticChangeCount, which see only this connection), and each cached read with the
    // count, data_version and limit it was read at.
    uint64_t semantic_changes = 0;
    template <class T>
    struct SemanticCache {
        std::shared_ptr<const T> value;
        uint64_t changes = 0;
        int64_t data_version = 0;
        uint64_t limit = 0;
    };
    SemanticCache<KnowledgeWindow> knowledge;
    SemanticCache<std::vector<KnowledgeRow>> knowledge_rows;

    // The thread inside a write scope (SqliteStorage::write_transaction), which holds `mutex`
    // for the whole scope; a default id when there is none. Only that thread ever finds its
    // own id here, so its operations run under the lock it already holds, while every other
    // thread waits for the lock as usual.
    std::atomic<std::thread::id> scope_owner{};

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Finalises the cached statements and closes the handle (removing the journal files
    // this connection made when it was to).
    ~Connection();

    bool in_own_scope() const {
        return scope_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    // Runs f under the lock. A poisoned lock fails at once; an escaping exception other than
    // NorvexError means an operation died half-way, so the lock is poisoned for good. Inside
    // this thread's write scope the lock is already held; f then runs only while the scope's
    // transaction is still open, so that nothing it writes can commit on its own.
    template <class F>
    auto locked(F&& f) {
        std::unique_lock<std::mutex> guard(mutex, std::defer_lock);
        if (!in_own_scope()) guard.lock();
        if (poisoned) throw NorvexError::storage(kPoisoned);
        if (!guard.owns_lock() && sqlite3_get_autocommit(db) != 0)
            throw NorvexError::storage(kScopeLost);
        try {
            // A damaged page met outside a write scope: once mend_damage has set the damaged
            // tables aside (or rebuilt a damaged index or table), the call runs again over what
            // reads, unless its failed attempt wrote rows (running it again could apply them
            // twice): that call fails, the next one finds the damage mended. Inside a scope the
            // failure ends the scope (SqliteStorage::write_transaction mends and retries it).
            const int64_t changes_before = sqlite3_total_changes64(db);
            try {
                return f();
            } catch (const SqliteError& e) {
                if (!guard.owns_lock() || sqlite3_get_autocommit(db) == 0) throw;
                const bool wrote = sqlite3_total_changes64(db) != changes_before;
                if (!mend_damage(e.code()) || wrote) throw;
            }
            return f();
        } catch (const NorvexError&) {
            throw;
        } catch (...) {
            poisoned = true;
            throw;
        }
    }

    // Tables of the file with a damaged page whose readable rows this connection reads from
    // a copy in its temporary schema instead (an unqualified name finds that one first); the
    // connection is then read-only. Guarded by mutex.
    std::vector<std::string> set_aside;
    bool mending = false;
    // PRAGMA data_version when mend_damage last found every record table and index sound.
    std::optional<int64_t> found_nothing_at;
    // After a failure with `code`: when it is damage, finds the tables and indexes that do not
    // read; on a writable file rebuilds a damaged index (REINDEX) and makes each damaged table
    // other than the memories again in place from the rows that read (one transaction, the
    // rows lost told); sets each damaged table left aside (above). Each step warns naming the
    // file. True when something was mended, so that the failed call is worth running again
    // (sqlite_salvage.cpp).
    bool mend_damage(int code);

    // Tier windows (TierWindow).
    std::optional<TierWindow<MemDigest>> digest_window;
    // content_json texts (nothing for a column that holds no text)
    std::optional<TierWindow<std::optional<std::string>>> content_window;

    void drop_windows();
    // The update hook: a memory row this connection inserted, updated or deleted.
    void memory_row_written(int64_t rowid);

    // What this connection keeps in memory about the file that a rolled-back write scope may
    // have changed: read again from the file when next needed.
    void forget_uncommitted();

    sqlite3_stmt* prepare(std::string_view sql);

    // A statement of this text from the cache (taken out of it), or newly prepared.
    sqlite3_stmt* take_cached(std::string_view sql);

    // Resets the statement and puts it first in the cache, finalising the least recently
    // used one beyond the capacity.
    void return_cached(std::string_view sql, sqlite3_stmt* s);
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

// Runs a transaction statement: through the cache when the connection is given (sqlite3_exec
// prepares the text anew every time), else through sqlite3_exec. True on success.
bool run_control(sqlite3* db, Connection* c, std::string_view sql);

// A read transaction for operations that run more than one statement over the same rows.
// Nothing is written inside it; it ends when the object goes.
class ReadSnapshot {
  public:
    explicit ReadSnapshot(sqlite3* db) : ReadSnapshot(db, nullptr) {}
    explicit ReadSnapshot(Connection& c) : ReadSnapshot(c.db, &c) {}
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

  private:
    ReadSnapshot(sqlite3* db, Connection* c);
    sqlite3* db_;
    Connection* conn_;
    bool active_ = false;
};

// A write transaction for storage operations made of several statements: all of them or
// none. BEGIN IMMEDIATE takes the file's write lock up front (waiting under the busy timeout),
// so a read inside it cannot be invalidated by another connection's write before the commit.
// Inside a transaction that is already open (a write scope) it is a savepoint instead: its
// statements are undone alone on failure and commit with the enclosing transaction.
class WriteTransaction {
  public:
    explicit WriteTransaction(sqlite3* db) : WriteTransaction(db, nullptr, false) {}
    explicit WriteTransaction(Connection& c) : WriteTransaction(c.db, &c, false) {}
    // A transaction that writes only the temporary schema (an index kept in memory): it
    // takes no lock on the file, so it works on a read-only or busy file.
    struct InMemory {};
    WriteTransaction(Connection& c, InMemory) : WriteTransaction(c.db, &c, true) {}
    // Rolls back (to the savepoint, when nested) unless committed.
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    void commit();
    // For batches whose finished steps stay done when a later one fails: commits what the
    // transaction holds, if SQLite has not already rolled it back, and never throws (the
    // caller is about to rethrow the step's own error).
    void commit_done_part() noexcept;

  private:
    WriteTransaction(sqlite3* db, Connection* c, bool in_memory);
    sqlite3* db_;
    Connection* conn_;
    bool nested_;
    bool committed_ = false;
};

// The first column of the first row of `sql` as an integer (0 without a row).
int64_t pragma_int(sqlite3* db, const char* sql);

// Drops derived tables that cannot be trusted, in order (a virtual table before its own
// tables), and runs `create` to make them again, empty. DROP TABLE frees their pages when
// those read; a virtual table that cannot be opened, and a table with a page that does not
// read, cannot be dropped, so their schema entries are taken out instead: such a table's
// pages stay unused in the file until it is vacuumed (a warning says so). Throws SqliteError
// when the file refuses the write (sqlite.cpp).
void remake_derived_tables(Connection& c, const std::vector<std::string_view>& tables,
                           const std::string& create);

// Takes the entries matching `condition` (an SQL condition on sqlite_schema's columns) out of
// sqlite_schema, in one transaction that also moves the schema version on, so that every
// connection reads the schema again. For what cannot be dropped because its pages do not
// read: those pages stay unused in the file until it is vacuumed (sqlite.cpp).
void unlink_from_schema(Connection& c, const std::string& condition);

// Julian day number of an instant, as SQLite's julianday() gives it.
double julian_day(Instant t);

}  // namespace norvex_core::sqlite_detail

namespace norvex_core {

// The connection object SqliteStorage holds (declared opaque in storage/sqlite.h).
struct SqliteStorage::Connection : sqlite_detail::Connection {};

}  // namespace norvex_core
