// SqliteStorage: the settings the file records, and the pins and expiries of memories.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

// Used both by get_setting and for reading back after keep_first_setting's insert.
constexpr std::string_view kSettingByKey = "SELECT value FROM settings WHERE key = ?1";

constexpr std::string_view kSettingPut =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

constexpr std::string_view kSettingDelete = "DELETE FROM settings WHERE key = ?1";

// DO NOTHING leaves an existing value in place, so the first writer of a key wins.
constexpr std::string_view kSettingKeepFirst =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO NOTHING";

// The floor is the effective score as stored (0 when it is no number); a memory pinned
// already keeps the floor it was first pinned at.
constexpr std::string_view kPin =
    "INSERT INTO memory_retention (memory_id, pinned_score) SELECT id, COALESCE(json_extract("
    "CASE WHEN json_valid(salience_json) THEN salience_json END, '$.effective_score'), 0) "
    "FROM memories WHERE id = ?1 "
    "ON CONFLICT(memory_id) DO UPDATE SET pinned_score = COALESCE(pinned_score, "
    "excluded.pinned_score)";

// Clears only the pin; the row stays until kDropEmptyRetention finds both columns NULL.
constexpr std::string_view kUnpin =
    "UPDATE memory_retention SET pinned_score = NULL WHERE memory_id = ?1";

// The SELECT from memories makes no retention row for a missing memory. Unlike kPin, a conflict
// replaces the old expiry.
constexpr std::string_view kSetExpiry =
    "INSERT INTO memory_retention (memory_id, expires_at) SELECT id, ?2 FROM memories "
    "WHERE id = ?1 ON CONFLICT(memory_id) DO UPDATE SET expires_at = excluded.expires_at";

constexpr std::string_view kClearExpiry =
    "UPDATE memory_retention SET expires_at = NULL WHERE memory_id = ?1";

// A row that no longer pins nor expires anything goes.
constexpr std::string_view kDropEmptyRetention =
    "DELETE FROM memory_retention WHERE memory_id = ?1 AND pinned_score IS NULL AND "
    "expires_at IS NULL";

constexpr std::string_view kMemoryExists = "SELECT 1 FROM memories WHERE id = ?1";

// Rows that only expire are skipped.
constexpr std::string_view kPins =
    "SELECT memory_id, pinned_score FROM memory_retention WHERE pinned_score IS NOT NULL";

// Compared as timestamp texts. It also returns ids whose memory row is already gone, so their
// retention rows get cleared too.
constexpr std::string_view kExpiredIds =
    "SELECT memory_id FROM memory_retention WHERE expires_at <= ?1";

// Reads the table, not the live view, so expired but undeleted episodes count too. Pinned episodes
// are excluded; an expiry does not protect an episode.
constexpr std::string_view kEpisodesSaidBefore =
    "SELECT id FROM memories WHERE tier = 'episodic' AND created_at < ?1 AND id NOT IN "
    "(SELECT memory_id FROM memory_retention WHERE pinned_score IS NOT NULL)";

// Checks the table, so a memory that has expired but is not yet deleted still counts as existing.
bool memory_exists(Connection& c, const IdText& id) {
    CachedStmt st(c, kMemoryExists);
    bind_text(c.db, st.get(), 1, id.view());
    return step(c.db, st.get());
}

void run_on_id(Connection& c, std::string_view sql, std::string_view id) {
    CachedStmt st(c, sql);
    bind_text(c.db, st.get(), 1, id);
    run_write(c.db, st.get());
}

// Deletes the memory rows whose id texts are given (with their links and retention rows);
// the caller holds a write transaction. Returns the ids deleted that read as UUIDs.
std::vector<Uuid> erase_with_links(Connection& c, const std::vector<std::string>& ids) {
    // Links are deleted for every id, even when the memory row was already gone. Only ids whose
    // row existed and that parse as UUIDs are returned; for ids {present, absent}, only the
    // present one is returned.
    std::vector<Uuid> removed;
    removed.reserve(ids.size());
    for (const std::string& id : ids) {
        const bool existed = erase_memory_row(c, id);
        run_on_id(c, kLinksOfMemoryDelete, id);
        if (!existed) continue;
        if (auto parsed = Uuid::try_parse(id)) removed.push_back(*parsed);
    }
    return removed;
}

// The first column of every row, as stored text.
std::vector<std::string> id_texts(Connection& c, std::string_view sql, std::string_view param) {
    std::vector<std::string> out;
    CachedStmt st(c, sql);
    bind_text(c.db, st.get(), 1, param);
    while (step(c.db, st.get()))
        if (sqlite3_column_type(st.get(), 0) == SQLITE_TEXT) out.emplace_back(col_text(st.get(), 0));
    return out;
}

}  // namespace

// Runs without a snapshot or transaction; the value is read lossily.
std::optional<std::string> SqliteStorage::get_setting(std::string_view key) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<std::string> {
        CachedStmt st(c, kSettingByKey);
        bind_text(c.db, st.get(), 1, key);
        if (!step(c.db, st.get())) return std::nullopt;
        return col_lossy_text(st.get(), 0);
    });
}

// A nullopt value deletes the key, and ?2 is bound only for the put.
void SqliteStorage::set_setting(std::string_view key, std::optional<std::string_view> value) {
    Connection& c = *conn_;
    c.locked([&] {
        CachedStmt st(c, value ? kSettingPut : kSettingDelete);
        bind_text(c.db, st.get(), 1, key);
        if (value) bind_text(c.db, st.get(), 2, *value);
        run_write(c.db, st.get());
    });
}

// Returns the value stored after the insert attempt: the existing value when the key was already
// set, otherwise the new one. Both steps run in one transaction.
std::string SqliteStorage::keep_first_setting(std::string_view key, std::string_view value) {
    Connection& c = *conn_;
    return c.locked([&] {
        WriteTransaction tx(c);
        {
            CachedStmt st(c, kSettingKeepFirst);
            bind_text(c.db, st.get(), 1, key);
            bind_text(c.db, st.get(), 2, value);
            run_write(c.db, st.get());
        }
        std::string stored;
        {
            CachedStmt st(c, kSettingByKey);
            bind_text(c.db, st.get(), 1, key);
            if (step(c.db, st.get())) stored = col_lossy_text(st.get(), 0);
        }
        tx.commit();
        return stored;
    });
}

// Returns false and writes nothing when the memory is missing. After an unpin, the drop removes
// the row unless an expiry remains.
bool SqliteStorage::set_pinned(const Uuid& id, bool pinned) {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(id);
        WriteTransaction tx(c);
        const bool exists = memory_exists(c, id_text);
        if (exists) {
            run_on_id(c, pinned ? kPin : kUnpin, id_text.view());
            run_on_id(c, kDropEmptyRetention, id_text.view());
        }
        tx.commit();
        return exists;
    });
}

// Pins whose id is not text or not a UUID, or whose score is not numeric, are skipped; the score
// is narrowed to float.
PinnedFloors SqliteStorage::list_pins() const {
    Connection& c = *conn_;
    return c.locked([&] {
        PinnedFloors out;
        CachedStmt st(c, kPins);
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) continue;
            const int type = sqlite3_column_type(st.get(), 1);
            if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) continue;
            if (auto id = Uuid::try_parse(col_text(st.get(), 0)))
                out.emplace(*id, static_cast<float>(sqlite3_column_double(st.get(), 1)));
        }
        return out;
    });
}

// When the memory is missing, it returns false and writes nothing. With when set, the expiry is
// set or replaced; without it, the expiry is cleared and an emptied row is dropped.
bool SqliteStorage::set_expiry(const Uuid& id, std::optional<Instant> when) {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(id);
        WriteTransaction tx(c);
        c.drop_windows();  // what the lists show changes without a memory row written
        const bool exists = memory_exists(c, id_text);
        if (exists && when) {
            const std::string at = timestamp(*when);
            CachedStmt st(c, kSetExpiry);
            bind_text(c.db, st.get(), 1, id_text.view());
            bind_text(c.db, st.get(), 2, at);
            run_write(c.db, st.get());
        } else if (exists) {
            run_on_id(c, kClearExpiry, id_text.view());
            run_on_id(c, kDropEmptyRetention, id_text.view());
        }
        tx.commit();
        return exists;
    });
}

std::vector<Uuid> SqliteStorage::delete_expired(Instant now) {
    Connection& c = *conn_;
    return c.locked([&] {
        const std::string at = timestamp(now);
        WriteTransaction tx(c);
        // Retention rows whose memory is already gone go too.
        std::vector<std::string> ids = id_texts(c, kExpiredIds, at);
        // Every expired id is erased within the one transaction, so the deletions commit together.
        std::vector<Uuid> removed = erase_with_links(c, ids);
        tx.commit();
        return removed;
    });
}

std::vector<Uuid> SqliteStorage::delete_episodes_said_before(Instant cutoff) {
    Connection& c = *conn_;
    return c.locked([&] {
        const std::string at = timestamp(cutoff);
        WriteTransaction tx(c);
        // Ids are collected first and deleted afterwards, so the select is finished before its
        // rows are removed.
        std::vector<Uuid> removed = erase_with_links(c, id_texts(c, kEpisodesSaidBefore, at));
        tx.commit();
        return removed;
    });
}

}  // namespace norvex_core
