// SqliteStorage: memory rows (store, read, update, delete, the tier and source lists), what
// other connections wrote since, and the saved vector graph.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_rows.h"
#include "support/log.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

constexpr std::string_view kMemorySelect = MEMORY_SELECT;

constexpr std::string_view kMemoryInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

// The tier window of the tier list, narrow, with what a kept window needs to sort.
constexpr std::string_view kContentByTier =
    "SELECT rowid, content_json, created_at FROM " LIVE_MEMORIES " WHERE tier = ?1" NEWEST_FIRST
    " LIMIT ?2";

constexpr std::string_view kContentAtRowid =
    "SELECT rowid, content_json, created_at, tier FROM " LIVE_MEMORIES " WHERE rowid = ?1";

constexpr std::string_view kDigestsByTierTimed = "SELECT " DIGEST_COLUMNS ", created_at FROM "
    LIVE_MEMORIES " WHERE tier = ?1" NEWEST_FIRST " LIMIT ?2";

constexpr std::string_view kDigestAtRowid =
    "SELECT " DIGEST_COLUMNS ", created_at FROM " LIVE_MEMORIES " WHERE rowid = ?1";

// Windows are kept only while no memory expires: an expiry passing changes what the lists
// show without any row being written.
constexpr std::string_view kAnyExpiry =
    "SELECT EXISTS (SELECT 1 FROM memory_retention WHERE expires_at IS NOT NULL)";

constexpr std::string_view kMemoryByRowid = MEMORY_SELECT " WHERE rowid = ?1";

// The row a conversation's neighbours are looked up around: its tier, insert time, rowid and
// channel.
constexpr std::string_view kAdjacentAnchor =
    "SELECT tier, created_at, rowid, "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.channel') "
    "FROM " LIVE_MEMORIES " WHERE id = ?1";
// Rows of tier ?1 and channel ?5 inserted after (created_at ?2, rowid ?3), up to time ?4,
// nearest first; and before it, down to time ?4. Both walk idx_memories_tier over the window.
#define NORVEX_SAME_CHANNEL                                              \
    "(instr(source_json, ?5) > 0 OR instr(source_json, '\\') > 0) AND " \
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.channel') = ?5 "
constexpr std::string_view kAdjacentAfter = MEMORY_SELECT
    " WHERE tier = ?1 AND created_at >= ?2 AND created_at <= ?4 AND "
    "(created_at > ?2 OR rowid > ?3) AND " NORVEX_SAME_CHANNEL
    "ORDER BY created_at ASC, rowid ASC LIMIT ?6";
constexpr std::string_view kAdjacentBefore = MEMORY_SELECT
    " WHERE tier = ?1 AND created_at <= ?2 AND created_at >= ?4 AND "
    "(created_at < ?2 OR rowid < ?3) AND " NORVEX_SAME_CHANNEL
    "ORDER BY created_at DESC, rowid DESC LIMIT ?6";
#undef NORVEX_SAME_CHANNEL

// The rows of the tier less its expired ones: counting the table walks an index only.
constexpr std::string_view kCountByTier =
    "SELECT (SELECT COUNT(*) FROM memories WHERE tier = ?1) - (SELECT COUNT(*) FROM "
    "memory_retention r CROSS JOIN memories m ON m.id = r.memory_id WHERE r.expires_at <= "
    "strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now') AND m.tier = ?1)";

constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kMemoryRowsAfter =
    "SELECT rowid, id, embedding_blob, tier FROM memories WHERE rowid > ?1 ORDER BY rowid";

constexpr std::string_view kAllMemoryIds = "SELECT id FROM memories";

constexpr std::string_view kSaveVectorGraph =
    "INSERT OR REPLACE INTO vector_graph (id, graph, saved_at) VALUES (1, ?1, ?2)";

constexpr std::string_view kLoadVectorGraph = "SELECT graph FROM vector_graph WHERE id = 1";

// Whether this call may keep or use a tier window (see TierWindow); drops the windows another
// connection's commit has made stale. `version` is the data_version now.
bool windows_apply(Connection& c, int64_t& version) {
    {
        CachedStmt st(c, kDataVersion);
        if (!step(c.db, st.get())) fail(c.db);
        version = sqlite3_column_int64(st.get(), 0);
    }
    if (c.digest_window && c.digest_window->data_version != version) c.digest_window.reset();
    if (c.content_window && c.content_window->data_version != version) c.content_window.reset();
    CachedStmt st(c, kAnyExpiry);
    if (!step(c.db, st.get())) fail(c.db);
    if (sqlite3_column_int64(st.get(), 0) == 0) return true;
    c.drop_windows();
    return false;
}

// Brings a kept window up to date with the rows written since it was read, by reading those
// rows again (`read_row`: the row as an entry when it is now a readable row of the tier).
// False when the window cannot be made exact that way and must be read afresh.
template <class Payload, class ReadRow>
bool catch_up(TierWindow<Payload>& w, ReadRow&& read_row) {
    using Entry = typename TierWindow<Payload>::Entry;
    std::vector<int64_t>& changed = w.changed;
    if (changed.empty()) return true;
    if (changed.size() > w.limit / 2 + 16 || w.entries.empty()) return false;
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    auto newer = [](const Entry& a, const Entry& b) {
        return a.created_at != b.created_at ? a.created_at > b.created_at : a.rowid > b.rowid;
    };
    // Rows beyond an incomplete window all sort after its oldest entry.
    const Entry oldest{w.entries.back().created_at, w.entries.back().rowid, Payload{}};
    std::erase_if(w.entries, [&](const Entry& e) {
        return std::binary_search(changed.begin(), changed.end(), e.rowid);
    });
    std::vector<Entry> fresh;
    for (int64_t rowid : changed)
        if (std::optional<Entry> e = read_row(rowid)) fresh.push_back(std::move(*e));
    changed.clear();
    std::sort(fresh.begin(), fresh.end(), newer);
    std::vector<Entry> merged;
    merged.reserve(w.entries.size() + fresh.size());
    std::merge(std::make_move_iterator(w.entries.begin()), std::make_move_iterator(w.entries.end()),
               std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()),
               std::back_inserter(merged), newer);
    w.entries = std::move(merged);
    if (!w.complete) {
        // Exact only while the window still fills up with rows no older than its old end.
        size_t in_reach = 0;
        while (in_reach < w.entries.size() && !newer(oldest, w.entries[in_reach])) ++in_reach;
        if (in_reach < w.limit) return false;
    }
    if (w.entries.size() > w.limit) {
        w.entries.resize(static_cast<size_t>(w.limit));
        w.complete = false;
    }
    return true;
}

// The created_at text of a row (a damaged value sorts as what it holds).
std::string created_text(sqlite3_stmt* s, int i) {
    return col_lossy_text(s, i);
}

// The digest window of (tier, limit), kept up to date or read afresh.
TierWindow<MemDigest>& digest_window(Connection& c, MemoryTier tier, uint64_t limit,
                                     int64_t version) {
    using Entry = TierWindow<MemDigest>::Entry;
    std::optional<TierWindow<MemDigest>>& w = c.digest_window;
    auto read_row = [&](int64_t rowid) -> std::optional<Entry> {
        CachedStmt st(c, kDigestAtRowid);
        bind_i64(c.db, st.get(), 1, rowid);
        if (!step(c.db, st.get()) || col_lossy_text(st.get(), 1) != as_str(tier)) return std::nullopt;
        BadRow bad;
        MemoryRowReader reader = MemoryRowReader::digest();
        std::optional<MemDigest> m = read_digest_row(reader, st.get(), bad);
        if (!m) return std::nullopt;  // warned of when the window was read
        return Entry{created_text(st.get(), 12), rowid, std::move(*m)};
    };
    if (w && w->tier == tier && w->limit == limit && catch_up(*w, read_row)) return *w;
    w.emplace();
    w->tier = tier;
    w->limit = limit;
    w->data_version = version;
    CachedStmt st(c, kDigestsByTierTimed);
    bind_text(c.db, st.get(), 1, as_str(tier));
    bind_i64(c.db, st.get(), 2, limit_param(limit));
    BadRow bad;
    MemoryRowReader reader = MemoryRowReader::digest();
    uint64_t rows = 0;
    while (step(c.db, st.get())) {
        ++rows;
        if (auto m = read_digest_row(reader, st.get(), bad)) {
            w->entries.push_back(Entry{created_text(st.get(), 12), sqlite3_column_int64(st.get(), 11),
                                       std::move(*m)});
        } else {
            bad.warn_skipped();
        }
    }
    w->complete = rows < limit;
    return *w;
}

// The content window of (tier, limit): each row's content text, or nothing when the column
// holds no text.
TierWindow<std::optional<std::string>>& content_window(Connection& c, MemoryTier tier,
                                                      uint64_t limit, int64_t version) {
    using Entry = TierWindow<std::optional<std::string>>::Entry;
    std::optional<TierWindow<std::optional<std::string>>>& w = c.content_window;
    auto content_of = [](sqlite3_stmt* s) -> std::optional<std::string> {
        if (sqlite3_column_type(s, 1) != SQLITE_TEXT) return std::nullopt;
        return std::string(col_text(s, 1));
    };
    auto read_row = [&](int64_t rowid) -> std::optional<Entry> {
        CachedStmt st(c, kContentAtRowid);
        bind_i64(c.db, st.get(), 1, rowid);
        if (!step(c.db, st.get()) || col_lossy_text(st.get(), 3) != as_str(tier)) return std::nullopt;
        return Entry{created_text(st.get(), 2), rowid, content_of(st.get())};
    };
    if (w && w->tier == tier && w->limit == limit && catch_up(*w, read_row)) return *w;
    w.emplace();
    w->tier = tier;
    w->limit = limit;
    w->data_version = version;
    CachedStmt st(c, kContentByTier);
    bind_text(c.db, st.get(), 1, as_str(tier));
    bind_i64(c.db, st.get(), 2, limit_param(limit));
    while (step(c.db, st.get()))
        w->entries.push_back(
            Entry{created_text(st.get(), 2), sqlite3_column_int64(st.get(), 0), content_of(st.get())});
    w->complete = w->entries.size() < limit;
    return *w;
}

}  // namespace

void SqliteStorage::store_memory(const MemObject& memory) {
    Connection& c = *conn_;
    c.locked([&] {
        // A memory of something said earlier takes its place in time by when it was said:
        // created_at orders and filters every list.
        const Instant now = Instant::now();
        const std::string inserted = timestamp(now);
        const std::string created =
            memory.temporal.event_time ? timestamp(*memory.temporal.event_time) : inserted;
        const MemoryTexts texts(memory);
        CachedStmt st(c, kMemoryInsert);
        texts.bind(c.db, st.get());
        bind_text(c.db, st.get(), 12, created);
        bind_text(c.db, st.get(), 13, inserted);
        run_write(c.db, st.get());
    });
}

std::optional<MemObject> SqliteStorage::get_memory(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<MemObject> {
        const IdText id_text(id);
        CachedStmt st(c, kMemoryById);
        bind_text(c.db, st.get(), 1, id_text.view());
        if (!step(c.db, st.get())) return std::nullopt;
        BadRow bad;
        auto m = read_memory_row(st.get(), bad);
        if (!m) throw bad.to_error();
        return m;
    });
}

void SqliteStorage::delete_memory(const Uuid& id) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id_text(id);
        erase_memory_row(c, id_text.view());
    });
}

// ---- Listings -----------------------------------------------------------------------------

namespace {

// A query of the tier lists' shape (a tier, newest first, a limit, nothing else): the shape
// the kept tier windows serve.
bool is_tier_window(const MemoryQuery& q) {
    return q.tier && !q.channel && !q.person_id && !q.since && !q.until && !q.salience_below &&
           q.order == MemoryOrder::NewestFirst;
}

}  // namespace

std::vector<MemObject> SqliteStorage::list(const MemoryQuery& query) const {
    if (query.keep) return list_kept(query);
    Connection& c = *conn_;
    return c.locked([&] {
        const MemoryQueryTexts texts(query);
        CachedStmt st(c, memory_list_sql(query, ListColumns::Full));
        texts.bind(c.db, st.get());
        return collect_memories(c.db, st.get(), query.limit);
    });
}

std::vector<MemDigest> SqliteStorage::list_digests(const MemoryQuery& query) const {
    Connection& c = *conn_;
    std::vector<MemDigest> out = c.locked([&] {
        std::vector<MemDigest> out;
        int64_t version = 0;
        if (is_tier_window(query) && windows_apply(c, version)) {
            const TierWindow<MemDigest>& w = digest_window(c, *query.tier, query.limit, version);
            out.reserve(w.entries.size());
            for (const auto& e : w.entries) out.push_back(e.payload);
            return out;
        }
        const MemoryQueryTexts texts(query);
        CachedStmt st(c, memory_list_sql(query, ListColumns::Digest));
        texts.bind(c.db, st.get());
        out.reserve(static_cast<size_t>(std::min<uint64_t>(query.limit, 16384)));
        BadRow bad;
        MemoryRowReader reader = MemoryRowReader::digest();
        while (step(c.db, st.get())) {
            if (auto m = read_digest_row(reader, st.get(), bad)) {
                out.push_back(std::move(*m));
            } else {
                bad.warn_skipped();
            }
        }
        return out;
    });
    if (query.keep) std::erase_if(out, [&](const MemDigest& d) { return !query.keep(d.content); });
    return out;
}

void SqliteStorage::update_saliences(
    const std::vector<std::pair<Uuid, Salience>>& changes) {
    if (changes.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        // One transaction for the whole pass (one commit instead of one per row); a failure
        // commits the rows before it, as separate writes would have left them.
        WriteTransaction tx(c);
        try {
            CachedStmt st(c, kSalienceUpdate);
            for (const auto& [id, salience] : changes)
                write_salience(c, st.get(), IdText(id), salience);
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

std::vector<MemObject> SqliteStorage::list_kept(const MemoryQuery& query) const {
    const ContentFilter& keep = query.keep;
    const ContentTextFilter& may_keep = query.may_keep;
    const uint64_t limit = query.limit;
    Connection& c = *conn_;
    return c.locked([&] {
        // Both passes read one snapshot, as the single list statement would: another
        // process committing in between cannot shift the window.
        ReadSnapshot snapshot(c);
        // First pass: the same window, stepping only rowid and content (a narrow row is much
        // cheaper to step than the full one). Rows are kept in window order.
        std::vector<int64_t> kept;
        uint64_t scanned = 0;
        // A content text that does not read (or no text at all) is left to the full reader,
        // which skips it with a warning.
        auto look_at = [&](int64_t rowid, std::optional<std::string_view> content) {
            ++scanned;
            if (content && may_keep && !may_keep(*content)) return;
            if (content && query.fact && !may_hold_fact(*content, *query.fact)) return;
            bool wanted = true;
            if (content) {
                try {
                    wanted = keep(json::content_from_json(*content));
                } catch (const JsonError&) {
                } catch (const UuidParseError&) {
                }
            }
            if (wanted) kept.push_back(rowid);
        };
        const MemoryQueryTexts texts(query);
        if (int64_t version = 0; is_tier_window(query) && windows_apply(c, version)) {
            for (const auto& e : content_window(c, *query.tier, limit, version).entries)
                look_at(e.rowid, e.payload ? std::optional<std::string_view>(*e.payload)
                                           : std::nullopt);
        } else {
            CachedStmt st(c, memory_list_sql(query, ListColumns::Content));
            texts.bind(c.db, st.get());
            while (step(c.db, st.get())) {
                const int64_t rowid = sqlite3_column_int64(st.get(), 0);
                if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
                    look_at(rowid, std::nullopt);
                } else {
                    look_at(rowid, col_text(st.get(), 1));
                }
            }
        }
        std::vector<MemObject> out;
        out.reserve(kept.size());
        BadRow bad;
        auto take = [&](sqlite3_stmt* row) {
            if (auto m = read_memory_row(row, bad)) {
                out.push_back(std::move(*m));
            } else {
                bad.warn_skipped();
            }
        };
        if (kept.size() * 8 <= scanned) {
            // Few kept: read each by rowid.
            CachedStmt st(c, kMemoryByRowid);
            for (int64_t rowid : kept) {
                sqlite3_reset(st.get());
                bind_i64(c.db, st.get(), 1, rowid);
                if (step(c.db, st.get())) take(st.get());
            }
        } else {
            // Many kept: one more pass over the window, reading only the kept rows in full.
            CachedStmt st(c, memory_list_sql(query, ListColumns::Full));
            texts.bind(c.db, st.get());
            size_t next = 0;
            while (next < kept.size() && step(c.db, st.get())) {
                if (sqlite3_column_int64(st.get(), 11) != kept[next]) continue;
                ++next;
                take(st.get());
            }
        }
        return out;
    });
}

std::vector<KnowledgeRow> SqliteStorage::list_knowledge(const MemoryQuery& query) const {
    const ContentFilter& keep = query.keep;
    Connection& c = *conn_;
    return c.locked([&] {
        const MemoryQueryTexts texts(query);
        CachedStmt st(c, memory_list_sql(query, ListColumns::Knowledge));
        texts.bind(c.db, st.get());
        std::vector<KnowledgeRow> out;
        constexpr unsigned kKnowledgeColumns =
            kColId | kColContent | kColSource | kColSalience | kColTags;
        MemoryRowReader reader(kKnowledgeColumns, kKnowledgeColumns);
        BadRow bad;
        while (step(c.db, st.get())) {
            std::optional<MemObject> m = reader.read(st.get(), bad, keep ? &keep : nullptr);
            if (m) {
                out.push_back(KnowledgeRow{m->id, std::move(m->content), m->salience,
                                           std::move(m->source), {}, std::move(m->tags)});
            } else if (!reader.refused()) {
                bad.warn_skipped();
            }
        }
        return out;
    });
}

namespace {

// A read of the semantic window, kept in `slot` and read again only after this connection
// changed a semantic row or another connection committed. The stamp is taken before the
// read: a write landing in between makes the next call read again.
template <class T, class Read>
std::shared_ptr<const T> cached_semantic_read(Connection& c, Connection::SemanticCache<T>& slot,
                                              uint64_t limit, const Read& read) {
    struct Stamp {
        uint64_t changes;
        int64_t data_version;
    };
    std::shared_ptr<const T> cached;
    const Stamp before = c.locked([&] {
        CachedStmt st(c, kDataVersion);
        if (!step(c.db, st.get())) fail(c.db);
        const Stamp now{c.semantic_changes, sqlite3_column_int64(st.get(), 0)};
        if (slot.value && slot.changes == now.changes && slot.data_version == now.data_version &&
            slot.limit == limit)
            cached = slot.value;
        return now;
    });
    if (cached) return cached;
    auto value = std::make_shared<const T>(read());
    c.locked([&] {
        slot.value = value;
        slot.changes = before.changes;
        slot.data_version = before.data_version;
        slot.limit = limit;
    });
    return value;
}

}  // namespace

std::shared_ptr<const KnowledgeWindow> SqliteStorage::knowledge_window(uint64_t limit) const {
    return cached_semantic_read(*conn_, conn_->knowledge, limit, [&] {
        MemoryQuery q;
        q.tier = MemoryTier::Semantic;
        q.limit = limit;
        q.keep = is_knowledge;
        q.may_keep = [](std::string_view raw) { return raw.substr(0, 9) != R"({"Text":")"; };
        return KnowledgeWindow::of(list(q));
    });
}

std::shared_ptr<const std::vector<KnowledgeRow>> SqliteStorage::knowledge_rows(
    uint64_t limit) const {
    return cached_semantic_read(*conn_, conn_->knowledge_rows, limit, [&] {
        MemoryQuery q;
        q.tier = MemoryTier::Semantic;
        q.limit = limit;
        q.keep = is_knowledge;
        return with_supersessions(*this, list_knowledge(q));
    });
}

std::vector<MemObject> SqliteStorage::get_memories_batch(const std::vector<Uuid>& ids) const {
    if (ids.empty()) return {};
    Connection& c = *conn_;
    return c.locked([&] {
        std::vector<IdText> texts;
        texts.reserve(ids.size());
        for (const Uuid& id : ids) texts.emplace_back(id);
        std::string sql;
        sql.reserve(kMemorySelect.size() + 16 + ids.size() * 3);
        sql += kMemorySelect;
        sql += " WHERE id IN (";
        for (size_t i = 0; i < ids.size(); ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        FreshStmt st(c, sql);
        for (size_t i = 0; i < texts.size(); ++i) {
            bind_text(c.db, st.get(), static_cast<int>(i + 1), texts[i].view());
        }
        return collect_memories(c.db, st.get());
    });
}

uint64_t SqliteStorage::count_by_tier(MemoryTier tier) const {
    Connection& c = *conn_;
    return c.locked([&]() -> uint64_t {
        CachedStmt st(c, kCountByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        if (!step(c.db, st.get())) return 0;
        return static_cast<uint64_t>(col_i64(st.get(), 0));
    });
}

SqliteStorage::Adjacent SqliteStorage::list_adjacent_in_channel(const Uuid& id, uint64_t before,
                                                                uint64_t after,
                                                                int64_t window_nanos) const {
    Connection& c = *conn_;
    return c.locked([&] {
        Adjacent out;
        const IdText id_text(id);
        std::string tier, created, channel;
        int64_t rowid = 0;
        {
            CachedStmt st(c, kAdjacentAnchor);
            bind_text(c.db, st.get(), 1, id_text.view());
            // A row without a channel, or whose insert time does not read, has no neighbours.
            if (!step(c.db, st.get()) || sqlite3_column_type(st.get(), 3) != SQLITE_TEXT)
                return out;
            tier = std::string(col_text(st.get(), 0));
            created = std::string(col_text(st.get(), 1));
            rowid = col_i64(st.get(), 2);
            channel = std::string(col_text(st.get(), 3));
        }
        const std::optional<Instant> at = parse_rfc3339(created);
        if (!at) return out;
        auto side = [&](std::string_view sql, uint64_t count, Instant bound) {
            if (count == 0) return std::vector<MemObject>{};
            const std::string bound_text = timestamp(bound);
            CachedStmt st(c, sql);
            bind_text(c.db, st.get(), 1, tier);
            bind_text(c.db, st.get(), 2, created);
            bind_i64(c.db, st.get(), 3, rowid);
            bind_text(c.db, st.get(), 4, bound_text);
            bind_text(c.db, st.get(), 5, channel);
            bind_i64(c.db, st.get(), 6, limit_param(count));
            return collect_memories(c.db, st.get(), count);
        };
        // Insert times lie far inside the instant range; a window of hours stays inside it.
        out.before = side(kAdjacentBefore, before, Instant{at->nanos - window_nanos});
        out.after = side(kAdjacentAfter, after, Instant{at->nanos + window_nanos});
        return out;
    });
}

int64_t SqliteStorage::data_version() const {
    Connection& c = *conn_;
    return c.locked([&]() -> int64_t {
        CachedStmt st(c, kDataVersion);
        if (!step(c.db, st.get())) fail(c.db);
        return sqlite3_column_int64(st.get(), 0);
    });
}

SqliteStorage::MemoryRowsAfter SqliteStorage::memory_rows_after(int64_t rowid) const {
    Connection& c = *conn_;
    return c.locked([&] {
        ReadSnapshot snapshot(c.db);
        MemoryRowsAfter out;
        {
            CachedStmt st(c, kMemoryRowsAfter);
            bind_i64(c.db, st.get(), 1, rowid);
            while (step(c.db, st.get())) {
                ++out.rows;
                if (sqlite3_column_type(st.get(), 2) != SQLITE_BLOB) continue;
                std::optional<Uuid> id;
                if (sqlite3_column_type(st.get(), 1) == SQLITE_TEXT)
                    id = Uuid::try_parse(col_text(st.get(), 1));
                if (!id) continue;  // the full readers skip this row with a warning
                std::optional<MemoryTier> tier;
                if (sqlite3_column_type(st.get(), 3) == SQLITE_TEXT)
                    tier = memory_tier_from_str(col_text(st.get(), 3));
                const void* p = sqlite3_column_blob(st.get(), 2);
                const int n = sqlite3_column_bytes(st.get(), 2);
                out.embeddings.push_back(RowEmbedding{
                    *id, tier, f32_vec_from_bytes(p, static_cast<size_t>(n))});
            }
        }
        CachedStmt st(c, kMemoryRowStats);
        if (!step(c.db, st.get())) fail(c.db);
        out.max_rowid = sqlite3_column_int64(st.get(), 0);
        out.row_count = static_cast<uint64_t>(sqlite3_column_int64(st.get(), 1));
        return out;
    });
}

std::vector<Uuid> SqliteStorage::list_memory_ids() const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kAllMemoryIds);
        std::vector<Uuid> out;
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) continue;
            if (std::optional<Uuid> id = Uuid::try_parse(col_text(st.get(), 0))) out.push_back(*id);
        }
        return out;
    });
}

namespace {

const std::vector<std::string_view> kVectorGraphTables = {"vector_graph"};

void write_vector_graph(Connection& c, std::string_view bytes) {
    const std::string now = timestamp(Instant::now());
    FreshStmt st(c, kSaveVectorGraph);
    static const char kEmpty = 0;
    if (sqlite3_bind_blob64(st.get(), 1, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                            SQLITE_STATIC) != SQLITE_OK)
        fail(c.db);
    bind_text(c.db, st.get(), 2, now);
    run_write(c.db, st.get());
}

}  // namespace

void SqliteStorage::save_vector_graph(std::string_view bytes) {
    Connection& c = *conn_;
    c.locked([&] {
        try {
            write_vector_graph(c, bytes);
        } catch (const SqliteError& e) {
            // Replacing the row frees the old graph's pages, which fails on a damaged page.
            if (!is_damage(e.code())) throw;
            log::warn("saved vector graph damaged: dropped", {{"error", e.message()}});
            remake_derived_tables(c, kVectorGraphTables, kCreateVectorGraph);
            write_vector_graph(c, bytes);
        }
    });
}

std::optional<std::string> SqliteStorage::load_vector_graph() {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<std::string> {
        // A read-only file made before the saved graph has no table for it.
        if (c.read_only_reason &&
            pragma_int(c.db, "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'vector_graph'") == 0)
            return std::nullopt;
        try {
            FreshStmt st(c, kLoadVectorGraph);
            if (!step(c.db, st.get())) return std::nullopt;
            if (sqlite3_column_type(st.get(), 0) != SQLITE_BLOB) return std::string();
            const auto* p = static_cast<const char*>(sqlite3_column_blob(st.get(), 0));
            return std::string(p ? p : "",
                               static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
        } catch (const SqliteError& e) {
            if (!is_damage(e.code())) throw;
            log::warn("saved vector graph unreadable: it will be built again",
                      {{"error", e.message()}});
        }
        // Dropped now, so that a save need not free the damaged pages; a read-only file
        // keeps it.
        if (!c.read_only_reason) {
            try {
                remake_derived_tables(c, kVectorGraphTables, kCreateVectorGraph);
            } catch (const NorvexError& e) {
                log::warn("could not drop the saved vector graph", {{"error", e.message()}});
            }
        }
        return std::nullopt;
    });
}

std::vector<uint8_t> f32_vec_to_bytes(const std::vector<float>& values) {
    std::vector<uint8_t> out(values.size() * 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    } else {
        for (size_t i = 0; i < values.size(); ++i) {
            const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
            for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    return out;
}

std::vector<float> f32_vec_from_bytes(const void* data, size_t size) {
    std::vector<float> out(size / 4);
    if (out.empty()) return out;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), data, out.size() * 4);
    } else {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < out.size(); ++i) {
            uint32_t bits = 0;
            for (int b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(p[i * 4 + b]) << (8 * b);
            out[i] = std::bit_cast<float>(bits);
        }
    }
    return out;
}

}  // namespace norvex_core
