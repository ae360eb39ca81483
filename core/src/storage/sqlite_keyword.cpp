// SqliteStorage: the keyword index (storage/keyword_index.h): keeping it in step, searching
// it, and the supersession links among its hits.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/keyword_index.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_rows.h"
#include "support/json.h"
#include "support/log.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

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

// Writes the keyword entry of the memory row at `rowid`.
void index_row(Connection& c, int64_t rowid, std::string_view id, const MemContent& content,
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
void reindex_row(Connection& c, int64_t rowid, const std::string& id, std::string_view content_json) {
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

void unindex_row(Connection& c, int64_t rowid) {
    CachedStmt del(c, keyword_index::kDeleteByRowid);
    bind_i64(c.db, del.get(), 1, rowid);
    run_write(c.db, del.get());
}


constexpr std::string_view kMemoryAtRowid =
    "SELECT id, content_json FROM memories WHERE rowid = ?1";

// Keyword search. ?1 the FTS5 query, ?2 how many, ?3 the tier mask (bit n: tier number n).
// Without filters the index's best ?2 entries are taken first and then read; with filters
// every match is tested before the best ?2 are kept, so a filter never empties the result
// that a longer list would have filled. ?4 channel, ?5 identity, ?6 and ?7 the time window
// as Julian days, widened a little: the exact test runs on the parsed memory afterwards.
// ?8 the lowest rowid scored (see keyword_index::kScoreBudget). ?9 the channels, any of them,
// as a JSON array of texts.
constexpr std::string_view kKeywordTop =
    "SELECT " MEMORY_COLUMNS_OF_M ", f.r FROM (SELECT rowid, memory_id, bm25(memories_fts) AS r "
    "FROM memories_fts WHERE memories_fts MATCH ?1 AND rowid >= ?8 ORDER BY r LIMIT ?2) f "
    "JOIN " LIVE_MEMORIES " m ON m.rowid = f.rowid WHERE m.id = f.memory_id AND " TIER_BIT_OF_M
    " ORDER BY f.r";

// Supersession links with both ends among ?1 (a JSON array of ids). Each source's links are
// found through the primary key and their targets tested against the list (the unary + keeps
// the planner from looking up every source and target pair: n x n probes for n ids).
constexpr std::string_view kSupersessionsAmong =
    "SELECT source_id, target_id FROM links WHERE relation = 'supersedes' AND source_id IN "
    "(SELECT value FROM json_each(?1)) AND +target_id IN (SELECT value FROM json_each(?1))";

// Supersession links to any of ?1 (a JSON array of ids), from any memory; the links' target
// index finds them.
constexpr std::string_view kSuperseders =
    "SELECT source_id, target_id FROM links WHERE relation = 'supersedes' AND target_id IN "
    "(SELECT value FROM json_each(?1))";

constexpr std::string_view kKeywordFiltered =
    "SELECT " MEMORY_COLUMNS_OF_M ", bm25(memories_fts) AS r FROM memories_fts "
    "JOIN " LIVE_MEMORIES " m ON m.rowid = memories_fts.rowid "
    "WHERE memories_fts MATCH ?1 AND memories_fts.rowid >= ?8 AND "
    "m.id = memories_fts.memory_id AND " TIER_BIT_OF_M
    " AND (?4 IS NULL OR json_extract(CASE WHEN json_valid(m.source_json) THEN m.source_json "
    "END, '$.channel') = ?4)"
    " AND (?5 IS NULL OR json_extract(CASE WHEN json_valid(m.source_json) THEN m.source_json "
    "END, '$.identity_id') = ?5)"
    " AND (?6 IS NULL OR " MEMORY_TIME_OF_M " >= ?6)"
    " AND (?7 IS NULL OR " MEMORY_TIME_OF_M " <= ?7)"
    " AND (?9 IS NULL OR json_extract(CASE WHEN json_valid(m.source_json) THEN m.source_json "
    "END, '$.channel') IN (SELECT value FROM json_each(?9)))"
    " ORDER BY r LIMIT ?2";

// The memory rows as they are now (inside the caller's transaction).
keyword_index::Checkpoint memory_rows_now(Connection& c) {
    keyword_index::Checkpoint now;
    {
        CachedStmt st(c, kMemoryRowStats);
        if (!step(c.db, st.get())) fail(c.db);
        now.max_rowid = sqlite3_column_int64(st.get(), 0);
        now.row_count = sqlite3_column_int64(st.get(), 1);
    }
    CachedStmt st(c, keyword_index::kIdAtRowid);
    bind_i64(c.db, st.get(), 1, now.max_rowid);
    if (step(c.db, st.get())) now.id_at_max = std::string(col_lossy_text(st.get(), 0));
    return now;
}

std::optional<keyword_index::Checkpoint> load_checkpoint(Connection& c) {
    CachedStmt st(c, keyword_index::kLoadCheckpoint);
    if (!step(c.db, st.get())) return std::nullopt;
    const int t0 = sqlite3_column_type(st.get(), 0), t2 = sqlite3_column_type(st.get(), 2);
    if (t0 != SQLITE_INTEGER || t2 != SQLITE_INTEGER) return std::nullopt;
    return keyword_index::Checkpoint{sqlite3_column_int64(st.get(), 0),
                                     col_lossy_text(st.get(), 1),
                                     sqlite3_column_int64(st.get(), 2)};
}

// Whether the rows differ from `seen` only by rows stored after it (by anyone) and by this
// connection's own writes, `pending`: then indexing those two sets brings the index up to
// date. Deletions by others show as a count that does not add up, a row replaced at the
// highest rowid as another id there; both need the full check. (A content rewritten in
// place by another writer is not seen until the next full check, at the next open with
// other changes; the engine itself never rewrites a content.)
bool only_additions_since(Connection& c, const keyword_index::Checkpoint& seen,
                          const keyword_index::Checkpoint& now,
                          const std::vector<int64_t>& pending, std::vector<int64_t>& added) {
    int64_t own_deleted = 0;  // this connection's deletions of rows the checkpoint counted
    bool own_at_max = false;
    for (int64_t rowid : pending) {
        if (rowid == seen.max_rowid) own_at_max = true;
        if (rowid > seen.max_rowid) continue;
        CachedStmt st(c, kMemoryAtRowid);
        bind_i64(c.db, st.get(), 1, rowid);
        if (!step(c.db, st.get())) ++own_deleted;
    }
    {
        CachedStmt st(c, keyword_index::kRowidsAfter);
        bind_i64(c.db, st.get(), 1, seen.max_rowid);
        while (step(c.db, st.get())) added.push_back(sqlite3_column_int64(st.get(), 0));
    }
    if (now.row_count != seen.row_count + static_cast<int64_t>(added.size()) - own_deleted)
        return false;
    if (seen.max_rowid == 0 || own_at_max) return true;
    CachedStmt st(c, keyword_index::kIdAtRowid);
    bind_i64(c.db, st.get(), 1, seen.max_rowid);
    return step(c.db, st.get()) && col_lossy_text(st.get(), 0) == seen.id_at_max;
}

// Brings the index searched (the file's, or the one in memory) up to date with the memory
// rows; see SqliteStorage::sync_keyword_index.
uint64_t sync_rows(Connection& c) {
    const int64_t data_version = pragma_int(c.db, "PRAGMA data_version");
    // Other writers may have changed the rows since this connection last looked: at the
    // first sync after open, and whenever another connection committed.
    const bool others_may_have_written =
        !c.keyword_synced || data_version != c.keyword_data_version;
    std::vector<int64_t> pending;
    {
        CachedStmt st(c, keyword_index::kQueued);
        while (step(c.db, st.get())) pending.push_back(col_i64(st.get(), 0));
    }
    if (!others_may_have_written && pending.empty()) return 0;
    const auto started = std::chrono::steady_clock::now();
    uint64_t indexed = 0;
    // The file's index is written in a write transaction, one in memory in one that takes
    // no lock on the file.
    std::optional<WriteTransaction> txn;
    if (c.keyword_in_memory) {
        txn.emplace(c, WriteTransaction::InMemory{});
    } else {
        txn.emplace(c.db);
    }
    const keyword_index::Checkpoint now = memory_rows_now(c);
    bool full = false;
    if (others_may_have_written) {
        // The rows as of the last sync: this connection's own, or the one saved in the
        // file by whichever connection synced last.
        std::optional<keyword_index::Checkpoint> seen;
        if (c.keyword_synced) {
            seen = c.keyword_seen;
        } else if (!c.keyword_build_pending && !c.keyword_in_memory) {
            seen = load_checkpoint(c);
        }
        std::vector<int64_t> added;
        full = !seen || !only_additions_since(c, *seen, now, pending, added);
        if (!full) {
            pending.insert(pending.end(), added.begin(), added.end());
            std::sort(pending.begin(), pending.end());
            pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
        }
    }
    if (full) {
        // Every row checked: entries whose row is gone, rows without a current entry.
        std::vector<int64_t> orphans;
        {
            FreshStmt st(c, keyword_index::kOrphans);
            while (step(c.db, st.get())) orphans.push_back(col_i64(st.get(), 0));
        }
        for (int64_t rowid : orphans) unindex_row(c, rowid);
        FreshStmt st(c, keyword_index::kMissing);
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT ||
                sqlite3_column_type(st.get(), 2) != SQLITE_TEXT)
                continue;
            // Writing into the FTS table while reading the join is safe: the join walks
            // the memories table in rowid order and each write touches only this rowid.
            reindex_row(c, col_i64(st.get(), 0), std::string(col_text(st.get(), 1)),
                        col_text(st.get(), 2));
            ++indexed;
        }
    } else {
        for (int64_t rowid : pending) {
            std::optional<std::pair<std::string, std::string>> row;
            {
                CachedStmt st(c, kMemoryAtRowid);
                bind_i64(c.db, st.get(), 1, rowid);
                if (step(c.db, st.get()) && sqlite3_column_type(st.get(), 0) == SQLITE_TEXT &&
                    sqlite3_column_type(st.get(), 1) == SQLITE_TEXT)
                    row.emplace(col_text(st.get(), 0), col_text(st.get(), 1));
            }
            if (row) {
                reindex_row(c, rowid, row->first, row->second);
            } else {
                unindex_row(c, rowid);
            }
            ++indexed;
        }
    }
    if (c.keyword_build_pending && !c.keyword_in_memory &&
        pragma_int(c.db, "PRAGMA user_version") < keyword_index::kFormatVersion) {
        const std::string set =
            "PRAGMA user_version = " + std::to_string(keyword_index::kFormatVersion);
        if (sqlite3_exec(c.db, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            fail(c.db);
    }
    if (sqlite3_exec(c.db, keyword_index::kClearQueue, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(c.db);
    if (!c.keyword_in_memory) {
        CachedStmt st(c, keyword_index::kSaveCheckpoint);
        bind_i64(c.db, st.get(), 1, now.max_rowid);
        bind_text(c.db, st.get(), 2, now.id_at_max);
        bind_i64(c.db, st.get(), 3, now.row_count);
        run_write(c.db, st.get());
    }
    txn->commit();
    if (c.keyword_build_pending || (c.keyword_in_memory && full)) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
        log::info(c.keyword_in_memory ? "Keyword index built in memory" : "Keyword index built",
                  {{"count", std::to_string(indexed)}, {"ms", std::to_string(ms)}});
        c.keyword_build_pending = false;
    }
    c.keyword_synced = true;
    c.keyword_data_version = data_version;
    c.keyword_seen = now;
    return indexed;
}

// Read-only connections: whether the file's keyword index covers the memory rows as they
// are now (its checkpoint matches them), so that it can be searched as it stands. Checked
// again whenever another connection commits. An index that lags (rows stored since a writer
// last searched) or fails to read is not searched: its rows would be missed.
bool file_index_current(Connection& c) {
    const int64_t data_version = pragma_int(c.db, "PRAGMA data_version");
    if (c.keyword_synced && data_version == c.keyword_data_version) return true;
    if (!c.keyword_file_has_index) return false;
    try {
        ReadSnapshot snapshot(c);
        const std::optional<keyword_index::Checkpoint> seen = load_checkpoint(c);
        const keyword_index::Checkpoint now = memory_rows_now(c);
        if (!seen || seen->max_rowid != now.max_rowid || seen->id_at_max != now.id_at_max ||
            seen->row_count != now.row_count)
            return false;
    } catch (const SqliteError& e) {
        if (!is_damage(e.code())) throw;
        log::warn("keyword index unreadable: it is built again in memory",
                  {{"error", e.message()}});
        return false;
    }
    c.keyword_synced = true;
    c.keyword_data_version = data_version;
    return true;
}

// Replaces the keyword index searched with one in memory, filled from every row by the next
// sync_rows.
void keyword_index_to_memory(Connection& c) {
    if (sqlite3_exec(c.db, keyword_index::kCreateInMemory, nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        fail(c.db);
    c.keyword_in_memory = true;
    c.keyword_synced = false;
}

// Mends a keyword index that failed to read with `error`: a writable file's is dropped and
// made again, empty, for the next sync_rows to fill; a read-only file's, or one the file
// does not let go, is replaced by one in memory.
void heal_keyword_index(Connection& c, const SqliteError& error) {
    log::warn("keyword index unreadable: it is built again", {{"error", error.message()}});
    if (!c.read_only_reason) {
        try {
            remake_derived_tables(
                c, {keyword_index::kTables.begin(), keyword_index::kTables.end()},
                std::string(keyword_index::kCreate) + ";" + keyword_index::kCreateCheckpoint);
            c.keyword_build_pending = true;
            c.keyword_synced = false;
            return;
        } catch (const NorvexError& e) {
            log::warn("could not rebuild the keyword index in the file: it is kept in memory",
                      {{"error", e.message()}});
        }
    }
    keyword_index_to_memory(c);
}

}  // namespace

uint64_t SqliteStorage::sync_keyword_index() {
    Connection& c = *conn_;
    return c.locked([&]() -> uint64_t {
        if (c.read_only_reason && !c.keyword_in_memory) {
            if (file_index_current(c)) return uint64_t{0};  // searched as the file holds it
            keyword_index_to_memory(c);
        }
        try {
            return sync_rows(c);
        } catch (const SqliteError& e) {
            if (!c.keyword_in_memory && is_write_refused(e.code())) {
                // The file's index cannot take the rows stored since (a full disk, a file
                // busy past the timeout): searching it as it stands would answer as if those
                // rows did not exist. This connection searches an index in memory instead,
                // built from every row, for as long as it stays open; the file's own catches
                // up at a later open that can write it.
                log::warn("keyword index cannot be written: searching one built in memory",
                          {{"path", c.path}, {"error", e.message()}});
                keyword_index_to_memory(c);
                return sync_rows(c);
            }
            if (c.keyword_in_memory || !is_damage(e.code())) throw;
            heal_keyword_index(c, e);
            return sync_rows(c);
        }
    });
}

namespace {

std::vector<KeywordHit> search_index(Connection& c,
                                                    const std::vector<std::string>& words,
                                                    const SearchFilters& filters, uint64_t k) {
    using keyword_index::kScoreBudget;
    // Words by the number of rows they match (counted up to just past the budget),
    // rarest first; words that match nothing are dropped.
    std::vector<std::pair<int64_t, const std::string*>> counted;
    for (const std::string& w : words) {
        const std::string one = keyword_index::match_any(std::vector<std::string>{w});
        CachedStmt count(c, keyword_index::kCountCapped);
        bind_text(c.db, count.get(), 1, one);
        bind_i64(c.db, count.get(), 2, kScoreBudget + 1);
        const int64_t n = step(c.db, count.get()) ? col_i64(count.get(), 0) : 0;
        if (n > 0) counted.emplace_back(n, &w);
    }
    if (counted.empty()) return std::vector<KeywordHit>{};
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> chosen;
    int64_t scored = 0;
    for (const auto& [n, w] : counted) {
        if (!chosen.empty() && scored + n > kScoreBudget) break;
        chosen.push_back(*w);
        scored += n;
    }
    const std::string match = keyword_index::match_any(chosen);
    int64_t floor = 0;
    if (scored > kScoreBudget) {
        CachedStmt nth(c, keyword_index::kNthNewest);
        bind_text(c.db, nth.get(), 1, match);
        bind_i64(c.db, nth.get(), 2, kScoreBudget - 1);
        if (step(c.db, nth.get())) floor = col_i64(nth.get(), 0);
    }
    const bool filtered = filters.channel || !filters.channels.empty() ||
                          filters.person_id || filters.since || filters.until;
    CachedStmt st(c, filtered ? kKeywordFiltered : kKeywordTop);
    bind_text(c.db, st.get(), 1, match);
    bind_i64(c.db, st.get(), 2, limit_param(k));
    bind_i64(c.db, st.get(), 3, static_cast<int64_t>(filters.tier_mask()));
    bind_i64(c.db, st.get(), 8, floor);
    std::optional<IdText> person;
    std::string channels_json;  // bound as static text: lives until the statement is reset
    if (filtered) {
        if (filters.channel) bind_text(c.db, st.get(), 4, *filters.channel);
        if (filters.person_id) {
            person.emplace(*filters.person_id);
            bind_text(c.db, st.get(), 5, person->view());
        }
        // Widened by about 86 ms either way; the exact test follows.
        constexpr double kSlackDays = 1e-6;
        if (filters.since) bind_f64(c.db, st.get(), 6, julian_day(*filters.since) - kSlackDays);
        if (filters.until) bind_f64(c.db, st.get(), 7, julian_day(*filters.until) + kSlackDays);
        if (!filters.channels.empty()) {
            channels_json = "[";
            for (size_t i = 0; i < filters.channels.size(); ++i) {
                if (i) channels_json += ',';
                json::append_string(channels_json, filters.channels[i]);
            }
            channels_json += ']';
            bind_text(c.db, st.get(), 9, channels_json);
        }
    }
    std::vector<KeywordHit> out;
    BadRow bad;
    while (step(c.db, st.get())) {
        auto m = read_memory_row(st.get(), bad);
        if (!m) {
            bad.warn_skipped();
            continue;
        }
        if (!filters.passes(*m)) continue;
        out.push_back(KeywordHit{std::move(*m), -col_f64(st.get(), 11)});
    }
    return out;
}

}  // namespace

std::vector<KeywordHit> SqliteStorage::keyword_search(
    const std::vector<std::string>& words, const SearchFilters& filters, uint64_t k) {
    if (words.empty() || k == 0) return {};
    Connection& c = *conn_;
    return c.locked([&] {
        try {
            return search_index(c, words, filters, k);
        } catch (const SqliteError& e) {
            if (c.keyword_in_memory || !is_damage(e.code())) throw;
            heal_keyword_index(c, e);
            sync_rows(c);
            return search_index(c, words, filters, k);
        }
    });
}

namespace {

// The ids as one JSON array: one statement text whatever their number.
std::string json_id_list(const std::vector<Uuid>& ids) {
    std::string list = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) list += ',';
        list += '"';
        list += ids[i].to_string();
        list += '"';
    }
    list += ']';
    return list;
}

// The (source, target) pairs of the supersession links `sql` selects for the ids in ?1.
std::vector<std::pair<Uuid, Uuid>> supersession_pairs(Connection& c, std::string_view sql,
                                                      const std::vector<Uuid>& ids) {
    const std::string list = json_id_list(ids);
    return c.locked([&] {
        CachedStmt st(c, sql);
        bind_text(c.db, st.get(), 1, list);
        std::vector<std::pair<Uuid, Uuid>> out;
        while (step(c.db, st.get())) {
            auto newer = Uuid::try_parse(col_text(st.get(), 0));
            auto older = Uuid::try_parse(col_text(st.get(), 1));
            if (newer && older) out.emplace_back(*newer, *older);
        }
        return out;
    });
}

}  // namespace

std::vector<std::pair<Uuid, Uuid>> SqliteStorage::supersessions_among(
    const std::vector<Uuid>& ids) const {
    if (ids.size() < 2) return {};
    // The links' primary key (source first) finds each source's rows.
    return supersession_pairs(*conn_, kSupersessionsAmong, ids);
}

std::vector<std::pair<Uuid, Uuid>> SqliteStorage::superseders_of(
    const std::vector<Uuid>& ids) const {
    if (ids.empty()) return {};
    return supersession_pairs(*conn_, kSuperseders, ids);
}

}  // namespace norvex_core
