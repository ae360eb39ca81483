// Exported records into a memory file's rows.
#include "storage/file_import.h"

#include <sqlite3.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "records/error.h"
#include "storage/export_record.h"

namespace norvex_core {

namespace {

// Lets this connection wait up to five seconds for another connection's lock before a call fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

// Owns the connection and closes it on every exit path. fail throws the connection's latest error
// message.
struct Db {
    sqlite3* db = nullptr;
    ~Db() {
        if (db) sqlite3_close_v2(db);
    }
    [[noreturn]] void fail() const { throw NorvexError::storage(sqlite3_errmsg(db)); }
    void exec(const char* sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
    }
};

// One statement, its values bound in order: text, null, or a number parsed from its text.
class Stmt {
  public:
    // The Stmt is only fully built once prepare succeeds, so a failure here throws before the
    // destructor's finalize can run.
    Stmt(const Db& db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db.db, sql, -1, &st_, nullptr) != SQLITE_OK) db.fail();
    }
    ~Stmt() { sqlite3_finalize(st_); }
    // Every binder pre-increments n_, so values fill ?1, ?2, … in call order; calls must follow
    // the SQL's parameter order. SQLITE_TRANSIENT makes SQLite copy the bytes, so the temporaries
    // that need() and get_or() return may die after the call.
    Stmt& text(const std::optional<std::string>& v) {
        const int rc = v ? sqlite3_bind_text(st_, ++n_, v->data(), static_cast<int>(v->size()),
                                             SQLITE_TRANSIENT)
                         : sqlite3_bind_null(st_, ++n_);
        if (rc != SQLITE_OK) db_.fail();
        return *this;
    }
    // strtoll reads the leading digits: "42" binds 42, and a text with no leading number binds 0.
    Stmt& integer(const std::string& v) {
        if (sqlite3_bind_int64(st_, ++n_, std::strtoll(v.c_str(), nullptr, 10)) != SQLITE_OK)
            db_.fail();
        return *this;
    }
    // strtod reads the text as a decimal, e.g. "0.75" binds 0.75; a text with no leading number
    // binds 0.0.
    Stmt& real(const std::string& v) {
        if (sqlite3_bind_double(st_, ++n_, std::strtod(v.c_str(), nullptr)) != SQLITE_OK)
            db_.fail();
        return *this;
    }
    Stmt& blob(const std::optional<std::vector<float>>& v) {
        int rc;
        if (!v) {
            rc = sqlite3_bind_null(st_, ++n_);
        } else {
            // Each value as 4 bytes of IEEE 754 single precision, little-endian (the file's
            // embedding blob); the machines this builds for are little-endian.
            static_assert(sizeof(float) == 4);
            // The byte length is the count times four, e.g. 384 values give 1536 bytes.
            rc = sqlite3_bind_blob(st_, ++n_, v->data(), static_cast<int>(v->size() * 4),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK) db_.fail();
        return *this;
    }
    // Each statement here writes and returns no rows, so one step must end in SQLITE_DONE.
    void run() {
        if (sqlite3_step(st_) != SQLITE_DONE) db_.fail();
    }

  private:
    // Holds a reference, so a Stmt must not outlive the Db it came from.
    const Db& db_;
    sqlite3_stmt* st_ = nullptr;
    int n_ = 0;
};

// Required columns use need, optional ones get_or with the default a store would hold. The need
// calls run as arguments to the chain, so a missing column throws before run and nothing of that
// statement is written.
void write(const Db& db, const ExportRecord& r) {
    if (r.kind == "person") {
        Stmt(db,
             "INSERT OR REPLACE INTO people (id, display_name, relationship, first_seen, "
             "last_seen, interaction_count, tags_json, notes_json, communication_style_json) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
            .text(r.need("id"))
            .text(r.need("display_name"))
            .text(r.get_or("relationship", ""))
            .text(r.need("first_seen"))
            .text(r.need("last_seen"))
            .integer(r.get_or("interaction_count", "0"))
            .text(r.get_or("tags", "[]"))
            .text(r.get_or("notes", "[]"))
            .text(r.get_or("communication_style", "{}"))
            .run();
        // Each identity row is written after the person row and carries that person's id.
        for (const auto& ci : r.identities)
            Stmt(db,
                 "INSERT OR REPLACE INTO channel_identities (person_id, channel, "
                 "channel_user_id, username, display_name) VALUES (?1, ?2, ?3, ?4, ?5)")
                .text(r.need("id"))
                .text(ci.channel)
                .text(ci.channel_user_id)
                .text(ci.username)
                .text(ci.display_name)
                .run();
    } else if (r.kind == "memory") {
        Stmt(db,
             "INSERT OR REPLACE INTO memories (id, tier, content_json, embedding_blob, "
             "temporal_json, source_json, salience_json, privacy_json, tags_json, metadata_json, "
             "links_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
             "?10, ?11, ?12, ?13)")
            .text(r.need("id"))
            .text(r.need("tier"))
            .text(r.need("content"))
            .blob(r.embedding)
            .text(r.need("temporal"))
            .text(r.need("source"))
            .text(r.need("salience"))
            .text(r.get_or("privacy", "\"Private\""))
            .text(r.get_or("tags", "[]"))
            .text(r.get_or("metadata", "{}"))
            .text(r.get_or("links", "[]"))
            .text(r.need("created_at"))
            .text(r.need("updated_at"))
            .run();
    } else if (r.kind == "link") {
        Stmt(db,
             "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES "
             "(?1, ?2, ?3, ?4)")
            .text(r.need("source_id"))
            .text(r.need("target_id"))
            .text(r.need("relation"))
            .real(r.need("strength"))
            .run();
    } else if (r.kind == "belief") {
        // Deleting by id or key before a plain insert replaces a stored belief matching either
        // one: stored {id A, key k} with imported {id B, key k} deletes A and inserts B.
        Stmt(db, "DELETE FROM beliefs WHERE id = ?1 OR key = ?2")
            .text(r.need("id"))
            .text(r.need("key"))
            .run();
        Stmt(db,
             "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) "
             "VALUES (?1, ?2, ?3, ?4, ?5)")
            .text(r.need("id"))
            .text(r.need("key"))
            .real(r.need("probability"))
            .text(r.get_or("observations", "[]"))
            .text(r.need("last_updated"))
            .run();
    } else if (r.kind == "pattern") {
        Stmt(db,
             "INSERT OR REPLACE INTO patterns (id, trigger, actions_json, frequency, last_seen) "
             "VALUES (?1, ?2, ?3, ?4, ?5)")
            .text(r.need("id"))
            .text(r.need("trigger"))
            .text(r.need("actions"))
            .integer(r.get_or("frequency", "1"))
            .text(r.need("last_seen"))
            .run();
    } else if (r.kind == "setting") {
        Stmt(db, "INSERT OR REPLACE INTO settings (key, value) VALUES (?1, ?2)")
            .text(r.need("key"))
            .text(r.need("value"))
            .run();
    } else if (r.kind == "retention") {
        Stmt st(db,
                "INSERT OR REPLACE INTO memory_retention (memory_id, pinned_score, expires_at) "
                "VALUES (?1, ?2, ?3)");
        st.text(r.need("memory_id"));
        // text(nullopt) binds NULL in the pinned_score slot, so expires_at still lands on ?3.
        if (auto score = r.get("pinned_score")) st.real(*score);
        else st.text(std::nullopt);
        st.text(r.get("expires_at")).run();
    } else {
        // The caller rolls back everything written from earlier lines.
        throw NorvexError::storage("an exported record of unknown kind: " + r.kind);
    }
}

}  // namespace

NorvexError at_line(size_t index, const NorvexError& e) {
    return NorvexError(e.kind(), "line " + std::to_string(index + 1) + ": " + e.message());
}

uint64_t import_into_file(const std::string& path, const std::vector<std::string>& lines) {
    Db db;
    // Opened without SQLITE_OPEN_CREATE, so a path with no file fails rather than creating an
    // empty one.
    if (sqlite3_open_v2(path.c_str(), &db.db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        db.fail();
    sqlite3_busy_timeout(db.db, kBusyTimeoutMs);
    // Foreign-key checks are set per connection, so they must be turned on for this one.
    db.exec("PRAGMA foreign_keys=ON");
    // IMMEDIATE takes the write lock before any line is read, waiting up to the busy timeout, so
    // no other writer can slip in between the lines.
    db.exec("BEGIN IMMEDIATE");
    try {
        for (size_t i = 0; i < lines.size(); ++i) {
            try {
                write(db, ExportRecord::parse(lines[i]));
            } catch (const NorvexError& e) {
                // Only NorvexError gets the line prefix; other exceptions pass through unprefixed
                // but still roll back below.
                throw at_line(i, e);
            }
        }
        db.exec("COMMIT");
    } catch (...) {
        // The ROLLBACK result is ignored so that the first error is what gets rethrown.
        sqlite3_exec(db.db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // Reached only when every line was written, so the count equals the lines given; an empty list
    // commits an empty transaction and returns 0.
    return lines.size();
}

}  // namespace norvex_core
