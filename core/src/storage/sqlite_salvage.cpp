// Reading around damaged pages (storage/sqlite_salvage.h): copying what reads, setting a
// damaged table aside for a connection, and copying a damaged file into a new one.
#include "storage/sqlite_salvage.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/sqlite.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "support/log.h"

namespace norvex_core::sqlite_detail {

namespace {

// Every statement a copy runs over a damaged table reads a few pages; past this many, the
// ranges still failing are recorded whole rather than split further.
constexpr uint64_t kProbeBudget = 1'000'000;

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char ch : name) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

std::string column_list(const std::vector<std::string>& columns) {
    std::string out;
    for (const std::string& c : columns) out += (out.empty() ? "" : ", ") + quoted_name(c);
    return out;
}

// Runs a statement that returns no rows (or ignores them); its result code.
int run_once(sqlite3_stmt* st) {
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    return rc;
}

// The lowest and highest rowid of the table: from the table itself, else from any of its
// indexes (each entry holds its row's rowid), else the whole range of rowids.
std::pair<int64_t, int64_t> rowid_bounds(sqlite3* db, const std::string& from,
                                         const std::string& table) {
    std::vector<std::string> sources = {""};
    {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT name FROM " + quoted_name(from) +
                                ".sqlite_schema WHERE type = 'index' AND tbl_name = ?1";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW)
                sources.push_back(" INDEXED BY " +
                                  quoted_name(reinterpret_cast<const char*>(
                                      sqlite3_column_text(st, 0))));
        }
        sqlite3_finalize(st);
    }
    for (const std::string& by : sources) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = "SELECT min(rowid), max(rowid) FROM " + quoted_name(from) + "." +
                                quoted_name(table) + by;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st);
            continue;
        }
        const int rc = sqlite3_step(st);
        std::pair<int64_t, int64_t> bounds{1, 0};
        if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_INTEGER)
            bounds = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
        sqlite3_finalize(st);
        if (rc == SQLITE_ROW) return bounds;  // an empty table: an empty range
    }
    return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

}  // namespace

bool is_corrupt(int code) {
    return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
}

uint64_t SkippedRows::rowids() const {
    uint64_t n = 0;
    for (const auto& [lo, hi] : ranges) {
        const uint64_t width = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
        n = width == 0 || n + width < n ? std::numeric_limits<uint64_t>::max() : n + width;
    }
    return n;
}

std::vector<std::string> table_columns(sqlite3* db, const std::string& schema,
                                       const std::string& table) {
    const std::string sql = "SELECT name FROM pragma_table_info(?1, ?2) ORDER BY cid";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(db);
    sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, schema.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail(db);
    return out;
}

const std::vector<std::string>& salvaged_tables() {
    static const std::vector<std::string> kTables = {
        "people", "channel_identities", "memories", "links", "beliefs",
        "patterns", "settings", "memory_retention"};
    return kTables;
}

SkippedRows copy_readable_rows(sqlite3* db, const std::string& from_schema,
                               const std::string& to_schema, const std::string& table,
                               const std::vector<std::string>& columns, bool without_rowid) {
    SkippedRows out;
    const std::string cols = column_list(columns);
    const std::string source = quoted_name(from_schema) + "." + quoted_name(table);
    const std::string target = quoted_name(to_schema) + "." + quoted_name(table);
    if (without_rowid) {
        // No rowid to range over: rows are read in key order until one does not read, then in
        // the opposite order down to the damage, so that only the rows between are lost.
        std::string marks;
        for (size_t i = 1; i <= columns.size(); ++i)
            marks += (i > 1 ? ", ?" : "?") + std::to_string(i);
        std::string descending;
        {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT name FROM pragma_table_info(?1, ?2) WHERE pk > 0 "
                                   "ORDER BY pk",
                                   -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(st, 2, from_schema.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(st) == SQLITE_ROW)
                    descending += (descending.empty() ? "" : ", ") +
                                  quoted_name(reinterpret_cast<const char*>(
                                      sqlite3_column_text(st, 0))) +
                                  " DESC";
            }
            sqlite3_finalize(st);
        }
        const std::string insert =
            "INSERT OR IGNORE INTO " + target + " (" + cols + ") VALUES (" + marks + ")";
        // Copies the rows `select` reads until one does not: true when it read them all.
        const auto scan = [&](const std::string& select) {
            sqlite3_stmt* read = nullptr;
            sqlite3_stmt* write = nullptr;
            if (sqlite3_prepare_v2(db, select.c_str(), -1, &read, nullptr) != SQLITE_OK ||
                sqlite3_prepare_v2(db, insert.c_str(), -1, &write, nullptr) != SQLITE_OK) {
                sqlite3_finalize(read);
                sqlite3_finalize(write);
                if (is_corrupt(sqlite3_extended_errcode(db))) return false;
                fail(db);
            }
            int rc;
            while ((rc = sqlite3_step(read)) == SQLITE_ROW) {
                for (int i = 0; i < static_cast<int>(columns.size()); ++i)
                    sqlite3_bind_value(write, i + 1, sqlite3_column_value(read, i));
                if (run_once(write) != SQLITE_DONE) {
                    sqlite3_finalize(read);
                    sqlite3_finalize(write);
                    fail(db);
                }
                out.rows_copied += static_cast<uint64_t>(sqlite3_changes(db));
            }
            sqlite3_finalize(read);
            sqlite3_finalize(write);
            if (rc != SQLITE_DONE && !is_corrupt(rc)) fail(db);
            return rc == SQLITE_DONE;
        };
        const std::string select = "SELECT " + cols + " FROM " + source;
        if (!scan(select)) {
            out.scan_stopped = true;
            if (!descending.empty()) scan(select + " ORDER BY " + descending);
        }
        return out;
    }
    // One statement per range: a range whose pages read is copied whole; one that meets a
    // damaged page is copied again as two halves (a statement that fails leaves nothing of
    // its own behind), down to single rowids, which are looked up alone: a range scan steps
    // onto the next page after its last row, so the last row before a damaged page reads
    // only that way.
    const std::string copy = "INSERT OR IGNORE INTO " + target + " (rowid, " + cols +
                             ") SELECT rowid, " + cols + " FROM " + source;
    const std::string range_sql = copy + " WHERE rowid BETWEEN ?1 AND ?2";
    const std::string one_sql = copy + " WHERE rowid = ?1 AND ?2 IS NOT NULL";
    sqlite3_stmt* range = nullptr;
    sqlite3_stmt* one = nullptr;
    if (sqlite3_prepare_v2(db, range_sql.c_str(), -1, &range, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, one_sql.c_str(), -1, &one, nullptr) != SQLITE_OK) {
        sqlite3_finalize(range);
        sqlite3_finalize(one);
        if (!is_corrupt(sqlite3_extended_errcode(db))) fail(db);
        out.ranges.emplace_back(std::numeric_limits<int64_t>::min(),
                                std::numeric_limits<int64_t>::max());
        return out;
    }
    const auto [low, high] = rowid_bounds(db, from_schema, table);
    std::vector<std::pair<int64_t, int64_t>> todo;
    if (low <= high) todo.emplace_back(low, high);
    uint64_t probes = 0;
    while (!todo.empty()) {
        const auto [lo, hi] = todo.back();
        todo.pop_back();
        sqlite3_stmt* st = lo == hi ? one : range;
        sqlite3_bind_int64(st, 1, lo);
        sqlite3_bind_int64(st, 2, hi);
        const int rc = run_once(st);
        ++probes;
        if (rc == SQLITE_DONE) {
            out.rows_copied += static_cast<uint64_t>(sqlite3_changes(db));
            continue;
        }
        if (!is_corrupt(rc)) {
            const SqliteError error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
            sqlite3_finalize(range);
            sqlite3_finalize(one);
            throw error;
        }
        if (lo == hi || probes >= kProbeBudget) {
            out.ranges.emplace_back(lo, hi);
            continue;
        }
        const int64_t mid = static_cast<int64_t>(
            static_cast<uint64_t>(lo) + (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / 2);
        todo.emplace_back(mid + 1, hi);  // the lower half first
        todo.emplace_back(lo, mid);
    }
    sqlite3_finalize(range);
    sqlite3_finalize(one);
    // Adjacent rowids as one range.
    std::sort(out.ranges.begin(), out.ranges.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& r : out.ranges) {
        if (!merged.empty() && merged.back().second != std::numeric_limits<int64_t>::max() &&
            merged.back().second + 1 >= r.first) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    out.ranges = std::move(merged);
    return out;
}

namespace {

std::string ranges_text(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
    std::string out;
    constexpr size_t kShown = 8;
    for (size_t i = 0; i < ranges.size() && i < kShown; ++i) {
        out += (i ? ", " : "") + std::to_string(ranges[i].first);
        if (ranges[i].second != ranges[i].first) out += "-" + std::to_string(ranges[i].second);
    }
    if (ranges.size() > kShown) out += ", ...";
    return out;
}

bool exec_ok(sqlite3* db, const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The result code of reading every row and column of the table from its own pages.
int read_whole_table(sqlite3* db, const std::string& table) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT * FROM main." + quoted_name(table) + " NOT INDEXED";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        return sqlite3_extended_errcode(db);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(st); ++i) sqlite3_column_bytes(st, i);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Whether the table's indexes (or the table) fail SQLite's check of their pages.
bool indexes_damaged(sqlite3* db, const std::string& table) {
    sqlite3_stmt* st = nullptr;
    const std::string sql = "PRAGMA main.quick_check(" + quoted_name(table) + ")";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return true;
    bool damaged = false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        if (!p || std::string_view(p) != "ok") damaged = true;
    }
    sqlite3_finalize(st);
    return damaged || rc != SQLITE_DONE;
}

std::vector<std::pair<std::string, std::string>> schema_entries(sqlite3* db, const char* type,
                                                                const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name, sql FROM main.sqlite_schema WHERE type = ?1 AND "
                           "tbl_name = ?2 AND sql IS NOT NULL",
                           -1, &st, nullptr) != SQLITE_OK)
        fail(db);
    sqlite3_bind_text(st, 1, type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
    sqlite3_finalize(st);
    return out;
}

// Replaces the leading words `from` of a schema statement by `to`.
std::string retyped(const std::string& sql, std::string_view from, std::string_view to) {
    if (sql.size() < from.size() || !std::equal(from.begin(), from.end(), sql.begin(),
                                                [](char a, char b) {
                                                    return std::toupper(a) == std::toupper(b);
                                                }))
        throw NorvexError::storage("unexpected schema statement: " + sql);
    return std::string(to) + sql.substr(from.size());
}

// Builds each index of `table` again from the table's rows. REINDEX frees an index's pages
// first, which fails on a page that does not read: such an index's entry is taken out of the
// schema and the index made anew, its old pages left unused until the file is vacuumed. An
// index that has no statement of its own (the table's key) can only go that way with the
// table. True when the table and its indexes then pass the check.
bool rebuild_indexes(Connection& c, const std::string& table) {
    bool left_pages = false;
    try {
        for (const auto& [name, sql] : schema_entries(c.db, "index", table)) {
            {
                WriteTransaction txn(c.db);
                if (exec_ok(c.db, "REINDEX main." + quoted_name(name))) {
                    txn.commit();
                    continue;
                }
                if (!is_corrupt(sqlite3_extended_errcode(c.db))) return false;
            }
            std::string literal = "'";
            for (char ch : name) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
            literal += "'";
            unlink_from_schema(c, "type = 'index' AND name = " + literal);
            WriteTransaction txn(c.db);
            if (!exec_ok(c.db, sql)) return false;
            txn.commit();
            left_pages = true;
        }
    } catch (const NorvexError& e) {
        log::warn("damaged index not rebuilt", {{"path", c.path}, {"table", table},
                                                {"error", e.message()}});
        return false;
    }
    if (indexes_damaged(c.db, table)) return false;
    log::warn(left_pages ? "damaged index rebuilt; its old pages stay unused in the file until "
                           "it is vacuumed"
                         : "damaged index rebuilt",
              {{"path", c.path}, {"table", table}});
    return true;
}

// The table's row count read through any of its indexes (each holds an entry per row; a
// partial one is refused by the planner), or nothing when none reads: the rows a damaged
// table held, for the count of those lost.
std::optional<uint64_t> rows_by_index(sqlite3* db, const std::string& table) {
    std::vector<std::string> indexes;
    {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT name FROM main.sqlite_schema WHERE type = 'index' AND "
                               "tbl_name = ?1",
                               -1, &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW)
                indexes.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
    }
    for (const std::string& name : indexes) {
        const std::string count = "SELECT count(*) FROM main." + quoted_name(table) +
                                  " INDEXED BY " + quoted_name(name);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, count.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            const int64_t n = sqlite3_column_int64(st, 0);
            sqlite3_finalize(st);
            return static_cast<uint64_t>(n);
        }
        sqlite3_finalize(st);
    }
    return std::nullopt;
}

// Every schema statement of `table` other than its own (indexes, triggers), in file order.
std::vector<std::string> dependent_statements(sqlite3* db, const std::string& table) {
    std::vector<std::string> out;
    for (const char* type : {"index", "trigger"})
        for (auto& entry : schema_entries(db, type, table)) out.push_back(std::move(entry.second));
    return out;
}

// Makes a damaged table of a writable file again in place from the rows that read: they are
// copied first into a copy in the temporary schema (a statement meeting a damaged page ends
// the transaction it runs in), then ONE write transaction takes the table's schema entries
// out, creates it again from its own schema statement under its own name (so views and
// statements naming it read the new one), copies the rows back with their rowids, and
// recreates its indexes and triggers; a crash leaves either the old file or the repaired
// one. The old pages are then given back by a vacuum (a crash before it leaves them unused,
// nothing else wrong).
// Foreign keys are off meanwhile: the rows that read go back as they were, a child row whose
// parent was on a damaged page too. Throws when the file refuses the rebuild (nothing of it
// is then committed).
SkippedRows rebuild_table(Connection& c, const std::string& table, std::string& lost_text) {
    sqlite3* db = c.db;
    const auto entries = schema_entries(db, "table", table);
    const std::string create = entries.front().second;
    const bool without_rowid = create.find("WITHOUT ROWID") != std::string::npos;
    const std::vector<std::string> columns = table_columns(db, "main", table);
    const std::vector<std::string> dependents = dependent_statements(db, table);
    const std::optional<uint64_t> rows_before = rows_by_index(db, table);

    if (!exec_ok(db, "PRAGMA foreign_keys=OFF")) fail(db);
    struct KeysBack {
        sqlite3* db;
        ~KeysBack() { sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr); }
    } keys_back{db};
    struct DropCopy {
        sqlite3* db;
        std::string sql;
        ~DropCopy() { sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    } drop_copy{db, "DROP TABLE IF EXISTS temp." + quoted_name(table)};

    // The rows are copied outside the write transaction; a commit by another connection
    // meanwhile (PRAGMA data_version moves) may have written to the table, so they are then
    // copied again, a few times at most, rather than the table rebuilt without its write.
    constexpr int kCopyAttempts = 3;
    SkippedRows skipped;
    for (int attempt = 1;; ++attempt) {
        const int64_t version = pragma_int(db, "PRAGMA data_version");
        if (!exec_ok(db, drop_copy.sql) ||
            !exec_ok(db, retyped(create, "CREATE TABLE", "CREATE TEMP TABLE")))
            fail(db);
        skipped = copy_readable_rows(db, "main", "temp", table, columns, without_rowid);

        WriteTransaction txn(db);
        if (pragma_int(db, "PRAGMA data_version") != version) {
            if (attempt == kCopyAttempts)
                throw NorvexError::storage("other writers changed " + c.path + " while its table " +
                                           table + " was copied, " +
                                           std::to_string(kCopyAttempts) + " times");
            continue;
        }
        // Dropping the table would free its pages, reading each; a damaged one fails the drop
        // and leaves the transaction unable to commit. Its entries go instead.
        std::string literal = "'";
        for (char ch : table) literal += ch == '\'' ? std::string("''") : std::string(1, ch);
        literal += "'";
        unlink_from_schema(c, "tbl_name = " + literal);
        const std::string cols = column_list(columns);
        const std::string key = without_rowid ? "" : "rowid, ";
        const std::string copy_back = "INSERT INTO main." + quoted_name(table) + " (" + key +
                                      cols + ") SELECT " + key + cols + " FROM temp." +
                                      quoted_name(table);
        if (!exec_ok(db, create) || !exec_ok(db, copy_back) || !exec_ok(db, drop_copy.sql))
            fail(db);
        // Unqualified names now find the file's table alone.
        for (const std::string& sql : dependents)
            if (!exec_ok(db, sql)) fail(db);
        txn.commit();
        break;
    }
    // The old table's pages go back to the file's free space. (Every table of a memory file
    // has an integer key or an index, so the vacuum keeps every rowid.)
    if (!exec_ok(db, "VACUUM"))
        log::warn("the damaged table's old pages stay unused in the file until it is vacuumed",
                  {{"path", c.path}, {"table", table}, {"error", sqlite3_errmsg(db)}});
    if (rows_before) {
        lost_text = std::to_string(*rows_before > skipped.rows_copied
                                       ? *rows_before - skipped.rows_copied
                                       : 0);
    } else if (skipped.scan_stopped) {
        lost_text = "those between the rows read in key order and the rows read backwards";
    } else {
        lost_text = "at most " + std::to_string(skipped.rowids()) + " (rowids " +
                    ranges_text(skipped.ranges) + ")";
    }
    return skipped;
}

}  // namespace

bool Connection::mend_damage(int code) {
    if (!is_corrupt(code) || mending) return false;
    if (found_nothing_at && *found_nothing_at == pragma_int(db, "PRAGMA data_version"))
        return false;
    mending = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{mending};

    std::vector<std::string> damaged, index_damaged;
    for (const std::string& table : salvaged_tables()) {
        if (std::find(set_aside.begin(), set_aside.end(), table) != set_aside.end()) continue;
        if (schema_entries(db, "table", table).empty()) continue;
        if (is_corrupt(read_whole_table(db, table))) {
            damaged.push_back(table);
        } else if (indexes_damaged(db, table)) {
            index_damaged.push_back(table);
        }
    }
    if (damaged.empty() && index_damaged.empty()) {
        // The damage lies elsewhere (a cache table mends itself): the tables are not read
        // again for it until another connection changes the file.
        found_nothing_at = pragma_int(db, "PRAGMA data_version");
        return false;
    }

    // A damaged index of a table that reads: built again from the table, when the file can
    // be written. Otherwise the table is read from a copy with indexes of its own.
    for (const std::string& table : index_damaged) {
        if (!read_only_reason && rebuild_indexes(*this, table)) continue;
        damaged.push_back(table);
    }

    // A damaged table of a writable file other than the memories is made again in place from
    // the rows that read: the file stays writable and costs only that table's lost rows.
    // The memories are never given up that way (a message lost unnoticed is worse than a
    // file read-only until `norvex recover` is run), nor is any table the rebuild fails on.
    std::vector<std::string> rebuilt;
    if (!read_only_reason) {
        for (const std::string& table : damaged) {
            if (table == "memories") continue;
            try {
                std::string lost;
                const SkippedRows kept = rebuild_table(*this, table, lost);
                if (is_corrupt(read_whole_table(db, table)) || indexes_damaged(db, table)) continue;
                rebuilt.push_back(table);
                log::warn("damaged table rebuilt from the rows that read; the others are lost",
                          {{"path", path},
                           {"table", table},
                           {"rows_kept", std::to_string(kept.rows_copied)},
                           {"rows_lost", lost}});
            } catch (const NorvexError& e) {
                log::warn("damaged table not rebuilt", {{"path", path}, {"table", table},
                                                        {"error", e.message()}});
            }
        }
        std::erase_if(damaged, [&](const std::string& t) {
            return std::find(rebuilt.begin(), rebuilt.end(), t) != rebuilt.end();
        });
        if (std::find(damaged.begin(), damaged.end(), "memories") != damaged.end())
            log::warn("the memories table is damaged: it is read, never rebuilt in place (that "
                      "would drop the messages on its damaged pages unseen); `norvex recover` "
                      "copies what reads into a new file",
                      {{"path", path}});
    }

    // The copies are stand-ins to read: a foreign key of theirs would look for its parent
    // table in the temporary schema, where there is none.
    struct KeysBack {
        sqlite3* db;
        ~KeysBack() { sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr); }
    } keys_back{db};
    if (!damaged.empty() && !exec_ok(db, "PRAGMA foreign_keys=OFF")) fail(db);
    for (const std::string& table : damaged) {
        const auto entries = schema_entries(db, "table", table);
        if (!exec_ok(db, retyped(entries.front().second, "CREATE TABLE", "CREATE TEMP TABLE")))
            fail(db);
        const bool without_rowid = entries.front().second.find("WITHOUT ROWID") != std::string::npos;
        const SkippedRows skipped = copy_readable_rows(
            db, "main", "temp", table, table_columns(db, "main", table), without_rowid);
        for (const auto& [name, sql] : schema_entries(db, "index", table))
            if (!exec_ok(db, retyped(sql, "CREATE INDEX ", "CREATE INDEX temp.")))
                fail(db);
        set_aside.push_back(table);
        log::warn("damaged pages: the rows of a table that read are used, the others skipped",
                  {{"path", path},
                   {"table", table},
                   {"rows_read", std::to_string(skipped.rows_copied)},
                   {"unreadable_rowids", skipped.scan_stopped
                                             ? "between the rows read in key order and backwards"
                                             : ranges_text(skipped.ranges)}});
    }
    // The view of live memories reads whichever copy of its two tables holds the rows.
    // (A file made before pins and expiries has none: its read-only stand-in is temporary.)
    std::string live = kCreateLiveMemories;
    for (std::string_view t : {std::string_view("memories"), std::string_view("memory_retention")}) {
        if (std::find(set_aside.begin(), set_aside.end(), t) == set_aside.end() &&
            !schema_entries(db, "table", std::string(t)).empty())
            continue;
        const std::string from = "main." + std::string(t);
        live.replace(live.find(from), from.size(), "temp." + std::string(t));
    }
    if (!exec_ok(db, "DROP VIEW IF EXISTS temp.live_memories") || !exec_ok(db, live)) fail(db);

    if (!set_aside.empty()) {
        if (!read_only_reason) {
            read_only_reason = "its table " + set_aside.front() +
                               " is damaged: `norvex recover` copies what reads into a new file";
            log::warn("memory file opened read-only", {{"path", path}, {"reason", *read_only_reason}});
        }
        // The keyword index searched is built in memory from the rows that read.
        keyword_file_has_index = false;
        keyword_build_pending = false;
    }
    keyword_synced = false;
    forget_uncommitted();
    return true;
}

}  // namespace norvex_core::sqlite_detail

namespace norvex_core {

using namespace sqlite_detail;

std::vector<RecoveredTable> SqliteStorage::recover(std::string_view source, std::string_view out,
                                                   bool overwrite) {
    namespace fs = std::filesystem;
    const std::string src(source), dst(out);
    std::error_code ec;
    if (!fs::is_regular_file(src, ec))
        throw NorvexError::storage("cannot recover " + src + ": no such file");
    const fs::path src_abs = fs::absolute(src);
    if (fs::exists(dst, ec)) {
        if (fs::equivalent(src, dst, ec))
            throw NorvexError::invalid_input("out_path names the file being recovered: " + dst);
        if (!overwrite)
            throw NorvexError::invalid_input(dst + " exists: pass overwrite to replace it");
        if (fs::is_symlink(dst, ec) || !fs::is_regular_file(dst, ec))
            throw NorvexError::invalid_input(dst + " is not a regular file");
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(dst + suffix, ec);
    const auto remove_out = [&] {
        std::error_code ignored;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"})
            fs::remove(dst + suffix, ignored);
    };
    // Reading a WAL file makes its journal files when they are missing: removed again after,
    // as a read-only open removes them, so that the source is left as it was.
    const bool had_journal = fs::exists(src_abs.string() + "-wal", ec);
    std::vector<RecoveredTable> report;
    try {
        { SqliteStorage fresh(dst); }  // this build's schema, every table empty
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(dst.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                                       nullptr);
        struct Close {
            sqlite3* db;
            ~Close() { sqlite3_close_v2(db); }
        } close{db};
        if (rc != SQLITE_OK) fail(db);
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "ATTACH ?1 AS src", -1, &st, nullptr) != SQLITE_OK) fail(db);
            // Read-only, by a URI naming exactly that file.
            std::string uri = "file:";
            for (char ch : src_abs.string()) {
                const auto b = static_cast<unsigned char>(ch);
                if (std::isalnum(b) || ch == '/' || ch == '-' || ch == '.' || ch == '_') {
                    uri += ch;
                } else {
                    constexpr char kHex[] = "0123456789ABCDEF";
                    uri += '%';
                    uri += kHex[b >> 4];
                    uri += kHex[b & 15];
                }
            }
            uri += "?mode=ro";
            sqlite3_bind_text(st, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
            const int arc = sqlite3_step(st);
            sqlite3_finalize(st);
            if (arc != SQLITE_DONE) fail(db);
        }
        std::vector<std::string> src_tables;
        {
            sqlite3_stmt* st = nullptr;
            int trc = sqlite3_prepare_v2(
                db, "SELECT name FROM src.sqlite_schema WHERE type = 'table'", -1, &st, nullptr);
            if (trc == SQLITE_OK) {
                while ((trc = sqlite3_step(st)) == SQLITE_ROW)
                    src_tables.emplace_back(
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                if (trc == SQLITE_DONE) trc = SQLITE_OK;
            }
            sqlite3_finalize(st);
            if (trc != SQLITE_OK) {
                const std::string why = sqlite3_errmsg(db);
                throw NorvexError::storage("cannot recover " + src +
                                           ": its list of tables does not read (" + why + ")");
            }
        }
        // Each range is copied in a transaction of its own: a statement that meets a damaged
        // page of the attached file ends the whole transaction it runs in. The new file is
        // made durable once, at the end; a failure before removes it.
        if (!exec_ok(db, "PRAGMA synchronous=OFF")) fail(db);
        for (const std::string& table : salvaged_tables()) {
            RecoveredTable r;
            r.table = table;
            if (std::find(src_tables.begin(), src_tables.end(), table) == src_tables.end()) {
                r.unreadable = "the file has no such table";
                report.push_back(std::move(r));
                continue;
            }
            std::vector<std::string> columns;
            try {
                const std::vector<std::string> theirs = table_columns(db, "src", table);
                for (const std::string& c : table_columns(db, "main", table))
                    if (std::find(theirs.begin(), theirs.end(), c) != theirs.end())
                        columns.push_back(c);
            } catch (const SqliteError& e) {
                if (!is_corrupt(e.code())) throw;
                r.unreadable = e.message();
                report.push_back(std::move(r));
                continue;
            }
            const bool without_rowid = table == "memory_retention";
            const SkippedRows skipped =
                copy_readable_rows(db, "src", "main", table, columns, without_rowid);
            r.rows_copied = skipped.rows_copied;
            r.unreadable_ranges = skipped.ranges;
            r.unreadable_rowids = skipped.rowids();
            r.stopped_early = skipped.scan_stopped;
            report.push_back(std::move(r));
        }
        if (!exec_ok(db, "DETACH src") || !exec_ok(db, "PRAGMA synchronous=FULL") ||
            !exec_ok(db, "PRAGMA wal_checkpoint(TRUNCATE)"))
            fail(db);
    } catch (const SqliteError& e) {
        remove_out();
        if (!had_journal) remove_journal_files(src_abs.string());
        // Damage is the source's (the new file is this call's own): the message names it.
        if (!is_corrupt(e.code())) throw;
        std::string message = e.message();
        if (message.ends_with(": " + dst)) message.resize(message.size() - dst.size() - 2);
        throw NorvexError::storage("cannot recover " + src + ": " + message);
    } catch (...) {
        remove_out();
        if (!had_journal) remove_journal_files(src_abs.string());
        throw;
    }
    if (!had_journal) remove_journal_files(src_abs.string());
    for (const RecoveredTable& r : report)
        if (!r.unreadable_ranges.empty() || r.stopped_early || r.unreadable)
            log::warn("recover skipped rows that do not read",
                      {{"path", src},
                       {"table", r.table},
                       {"rows_copied", std::to_string(r.rows_copied)},
                       {"unreadable_rowids", ranges_text(r.unreadable_ranges)}});
    return report;
}

}  // namespace norvex_core
