// The connection's statement cache, transactions and failure classes (storage/sqlite_connection.h).
#include "storage/sqlite_connection.h"

#include "support/clock.h"

namespace norvex_core::sqlite_detail {

namespace {

// The transaction statements are static texts, so take_cached finds their cached statements by
// pointer alone; every nested scope uses the one savepoint name.
constexpr std::string_view kBegin = "BEGIN";
constexpr std::string_view kBeginImmediate = "BEGIN IMMEDIATE";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";
constexpr std::string_view kSavepoint = "SAVEPOINT norvex_nested";
constexpr std::string_view kReleaseSavepoint = "RELEASE norvex_nested";
constexpr std::string_view kRollbackToSavepoint = "ROLLBACK TO norvex_nested";

}  // namespace

// Reads the extended code and message first, since any later SQLite call on db may replace them.
// The low byte of an extended code is its primary code, so SQLITE_CORRUPT_INDEX also counts as
// corruption.
void fail(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    std::string message = sqlite3_errmsg(db);
    // A damaged file is named, so that the message says which file to recover.
    if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file && *file) message += std::string(": ") + file;
    }
    throw SqliteError(code, std::move(message));
}

// Codes are compared by their primary part, so any unlisted code counts as damage. For example,
// SQLITE_CORRUPT gives true, while SQLITE_IOERR_WRITE shares IOERR with IOERR_READ but gives
// false.
bool is_damage(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_NOMEM:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_INTERRUPT:
        case SQLITE_CANTOPEN:
            return false;
        case SQLITE_IOERR:  // reading a page failed; other I/O errors are the disk's, not the table's
            return code == SQLITE_IOERR_READ || code == SQLITE_IOERR_SHORT_READ;
        default:
            return true;
    }
}

// Splits the I/O errors the other way from is_damage. A failed or short read is damage, and every
// other IOERR is a refused write. SQLITE_NOMEM and SQLITE_INTERRUPT are neither damage nor a
// refused write.
bool is_write_refused(int code) {
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
            return true;
        case SQLITE_IOERR:
            return code != SQLITE_IOERR_READ && code != SQLITE_IOERR_SHORT_READ;
        default:
            return false;
    }
}

std::string timestamp(Instant t) {
    return format_rfc3339(t, UtcSuffix::Offset);
}

void bind_opt_text(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (!v) {
        // An empty optional binds SQL NULL; a present but empty string still binds an empty text
        // through bind_text.
        if (sqlite3_bind_null(s, i) != SQLITE_OK) fail(db);
        return;
    }
    bind_text(db, s, i, *v);
}

void bind_blob(sqlite3* db, sqlite3_stmt* s, int i, const std::optional<std::vector<uint8_t>>& v) {
    int rc;
    if (!v) {
        rc = sqlite3_bind_null(s, i);
    } else {
        // An empty embedding is a zero-length blob, not NULL: keep the pointer non-null.
        static const uint8_t kEmpty = 0;
        const void* p = v->empty() ? &kEmpty : v->data();
        // SQLITE_STATIC means the vector must outlive the statement's step, since SQLite keeps
        // only the pointer.
        rc = sqlite3_bind_blob64(s, i, p, v->size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) fail(db);
}

// ---- Connection ------------------------------------------------------------------------------

Connection::~Connection() {
    // Finalising every cached statement first lets sqlite3_close_v2 release the handle at once.
    // The journal files are removed only after the handle is closed.
    for (auto& e : cache) sqlite3_finalize(e.stmt);
    if (db) sqlite3_close_v2(db);
    if (remove_journal_at_close) remove_journal_files(path);
}

void Connection::drop_windows() {
    digest_window.reset();
    content_window.reset();
}

// Each rowid is queued so the next read can refresh just those rows. With limit 10,000, the window
// is dropped once more than 5,016 rowids are queued, and the next read rebuilds it from the tier.
void Connection::memory_row_written(int64_t rowid) {
    if (digest_window) {
        digest_window->changed.push_back(rowid);
        if (digest_window->too_changed()) digest_window.reset();
    }
    if (content_window) {
        content_window->changed.push_back(rowid);
        if (content_window->too_changed()) content_window.reset();
    }
}

// Called after a rolled-back scope, because these cached values may reflect writes that never
// committed.
void Connection::forget_uncommitted() {
    knowledge.value.reset();
    knowledge_rows.value.reset();
    keyword_synced = false;
    drop_windows();
}

sqlite3_stmt* Connection::prepare(std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
        fail(db);
    }
    return s;
}

sqlite3_stmt* Connection::take_cached(std::string_view sql) {
    // The search is linear over at most kStatementCacheCapacity entries. Because a found entry is
    // erased, a second user of the same text while the first is live prepares a new statement.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        // Static texts: the same constant is the same pointer, so most lookups end before
        // comparing any text.
        if ((it->sql.data() == sql.data() && it->sql.size() == sql.size()) || it->sql == sql) {
            sqlite3_stmt* s = it->stmt;
            cache.erase(it);
            return s;
        }
    }
    return prepare(sql);
}

void Connection::return_cached(std::string_view sql, sqlite3_stmt* s) {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // Putting the statement at the front keeps the vector in least-recently-returned order, so the
    // 81st entry is the one finalised.
    cache.insert(cache.begin(), CacheEntry{sql, s});
    if (cache.size() > kStatementCacheCapacity) {
        sqlite3_finalize(cache.back().stmt);
        cache.pop_back();
    }
}

// ---- Transactions ----------------------------------------------------------------------------

bool run_control(sqlite3* db, Connection* c, std::string_view sql) {
    if (!c) {
        // sqlite3_exec needs a NUL-terminated text, which a string_view does not guarantee.
        const std::string text(sql);
        return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    CachedStmt st(*c, sql);
    const int rc = sqlite3_step(st.get());
    // Control statements return no rows, but SQLITE_ROW is still accepted as success.
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

ReadSnapshot::ReadSnapshot(sqlite3* db, Connection* c) : db_(db), conn_(c) {
    // Inside an outer transaction, active_ stays false, so the destructor leaves the outer
    // transaction alone.
    if (sqlite3_get_autocommit(db_) == 0) return;  // already inside a transaction
    if (!run_control(db_, conn_, kBegin)) fail(db_);
    active_ = true;
}

ReadSnapshot::~ReadSnapshot() {
    if (!active_) return;
    try {
        run_control(db_, conn_, kCommit);
    } catch (const NorvexError&) {
        // Nothing was written; the read transaction ends with the connection at worst.
    }
}

WriteTransaction::WriteTransaction(sqlite3* db, Connection* c, bool in_memory)
    : db_(db), conn_(c), nested_(sqlite3_get_autocommit(db) == 0) {
    // A nested transaction uses a savepoint. The in-memory kind uses a deferred BEGIN, which takes
    // no file lock for writes that touch only the temporary schema. Every other transaction uses
    // BEGIN IMMEDIATE.
    const std::string_view begin = nested_ ? kSavepoint : in_memory ? kBegin : kBeginImmediate;
    if (!run_control(db_, conn_, begin)) fail(db_);
}

WriteTransaction::~WriteTransaction() {
    if (committed_) return;
    try {
        if (nested_) {
            // A savepoint rolled back stays open until released.
            if (run_control(db_, conn_, kRollbackToSavepoint))
                run_control(db_, conn_, kReleaseSavepoint);
        } else {
            run_control(db_, conn_, kRollback);
        }
    } catch (const NorvexError&) {
        // Could not even prepare ROLLBACK: SQLite rolls back when the connection closes.
    }
}

void WriteTransaction::commit() {
    // A failed commit throws before committed_ is set, so the destructor still rolls back.
    if (!run_control(db_, conn_, nested_ ? kReleaseSavepoint : kCommit)) fail(db_);
    committed_ = true;
}

void WriteTransaction::commit_done_part() noexcept {
    if (committed_) return;
    committed_ = true;
    // A nonzero autocommit means no transaction remains open, so there is nothing to commit or
    // roll back.
    if (sqlite3_get_autocommit(db_) != 0) return;  // rolled back by the failure itself
    try {
        if (nested_) {
            run_control(db_, conn_, kReleaseSavepoint);
        } else if (!run_control(db_, conn_, kCommit)) {
            // If COMMIT fails, the transaction is rolled back here so the connection is not left
            // inside it.
            run_control(db_, conn_, kRollback);
        }
    } catch (const NorvexError&) {
        committed_ = false;  // the destructor tries the rollback once more
    }
}

int64_t pragma_int(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    // The statement is prepared fresh each time and finalised below, so it never takes a cache
    // slot.
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) fail(db);
    int64_t v = 0;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(db);
    return v;
}

double julian_day(Instant t) {
    // One day is 86400e9 nanoseconds. For example, nanos = 86400e9 gives 1 + 2440587.5 =
    // 2440588.5.
    return static_cast<double>(t.nanos) / 86400e9 + 2440587.5;
}

}  // namespace norvex_core::sqlite_detail
