// SqliteStorage: memory rows (store, read, update, delete, the tier and source lists), what
// other connections wrote since, and the saved vector graph.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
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

constexpr std::string_view kMemorySelect = MEMORY_SELECT;

constexpr std::string_view kMemoryInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

constexpr std::string_view kMemoryUpdate =
    "UPDATE memories SET tier=?2, content_json=?3, embedding_blob=?4, temporal_json=?5, "
    "source_json=?6, salience_json=?7, privacy_json=?8, tags_json=?9, metadata_json=?10, "
    "links_json=?11, updated_at=?12 WHERE id=?1";

// The tier window of kMemoriesByTier, narrow.
constexpr std::string_view kContentByTier =
    "SELECT rowid, content_json FROM memories WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";

constexpr std::string_view kKnowledgeByTier =
    "SELECT id, content_json, salience_json, source_json FROM memories WHERE tier = ?1 ORDER BY "
    "created_at DESC LIMIT ?2";

constexpr std::string_view kMemoryByRowid = MEMORY_SELECT " WHERE rowid = ?1";

// JSON fields are looked up inside SQL on texts that are known to parse: a damaged text
// matches nothing instead of failing the whole statement, so one bad row cannot break a
// list for every caller (the row readers skip such rows anyway). A string field can only
// equal ?1 if the text holds ?1 verbatim or uses escapes, so the cheap instr() test runs
// first and most rows are never parsed.
constexpr std::string_view kMemoriesByChannel = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.channel') = ?1 "
    "ORDER BY created_at DESC LIMIT ?2";

// Served by idx_memories_effective, whose expression this condition repeats verbatim: the
// sweep of every consolidation cycle reads only the rows below the threshold instead of the
// salience of every row of the tier.
constexpr std::string_view kMemoriesBelowSalience = MEMORY_SELECT
    " WHERE tier = ?1 AND json_extract(CASE WHEN json_valid(salience_json) THEN salience_json END, "
    "'$.effective_score') < ?2";

constexpr std::string_view kMemoriesInTimeRange = MEMORY_SELECT
    " WHERE tier = ?1 AND created_at >= ?2 AND created_at <= ?3 ORDER BY created_at DESC";

// Served by idx_memories_person, whose expression these conditions repeat verbatim: a person's
// memories, newest first, without reading any other row.
constexpr std::string_view kMemoriesBySourceIdentity = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1 ORDER BY created_at DESC";

constexpr std::string_view kNewestBySourceIdentity = MEMORY_SELECT
    " WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1 ORDER BY created_at DESC LIMIT ?2";

constexpr std::string_view kCountByTier = "SELECT COUNT(*) FROM memories WHERE tier = ?1";

constexpr std::string_view kDataVersion = "PRAGMA data_version";

constexpr std::string_view kMemoryRowsAfter =
    "SELECT rowid, id, embedding_blob FROM memories WHERE rowid > ?1 ORDER BY rowid";

constexpr std::string_view kAllMemoryIds = "SELECT id FROM memories";

constexpr std::string_view kSaveVectorGraph =
    "INSERT OR REPLACE INTO vector_graph (id, graph, saved_at) VALUES (1, ?1, ?2)";

constexpr std::string_view kLoadVectorGraph = "SELECT graph FROM vector_graph WHERE id = 1";

constexpr std::string_view kOldestByTier =
    MEMORY_SELECT " WHERE tier = ?1 ORDER BY created_at ASC, rowid ASC LIMIT ?2";

}  // namespace

void SqliteStorage::store_memory(const MemObject& memory) {
    Connection& c = *conn_;
    c.locked([&] {
        const std::string now = timestamp(Instant::now());
        const MemoryTexts texts(memory);
        CachedStmt st(c, kMemoryInsert);
        texts.bind(c.db, st.get());
        bind_text(c.db, st.get(), 12, now);
        bind_text(c.db, st.get(), 13, now);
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
        auto m = parse_mem_row(st.get(), bad);
        if (!m) throw bad.to_error();
        return m;
    });
}

void SqliteStorage::update_memory(const MemObject& memory) {
    Connection& c = *conn_;
    c.locked([&] {
        const MemoryTexts texts(memory);
        const std::string now = timestamp(Instant::now());
        CachedStmt st(c, kMemoryUpdate);
        texts.bind(c.db, st.get());
        bind_text(c.db, st.get(), 12, now);
        run_write(c.db, st.get());
    });
}

void SqliteStorage::delete_memory(const Uuid& id) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id_text(id);
        erase_memory_row(c, id_text.view());
    });
}

std::vector<MemObject> SqliteStorage::list_by_tier(MemoryTier tier, uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemDigest> SqliteStorage::list_digests_by_tier(MemoryTier tier,
                                                          uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kDigestsByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        std::vector<MemDigest> out;
        out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 16384)));
        BadRow bad;
        DigestMemo memo;
        while (step(c.db, st.get())) {
            if (auto m = parse_digest_row(st.get(), bad, memo)) {
                out.push_back(std::move(*m));
            } else {
                bad.warn_skipped();
            }
        }
        return out;
    });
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

std::vector<MemObject> SqliteStorage::list_by_tier_filtered(
    MemoryTier tier, uint64_t limit, const ContentFilter& keep,
    const ContentTextFilter& may_keep) const {
    Connection& c = *conn_;
    return c.locked([&] {
        // Both passes read one snapshot, as the single list statement would: another
        // process committing in between cannot shift the window.
        ReadSnapshot snapshot(c);
        // First pass: the same window, stepping only rowid and content (a narrow row is much
        // cheaper to step than the full one). Rows are kept in window order.
        std::vector<int64_t> kept;
        uint64_t scanned = 0;
        {
            CachedStmt st(c, kContentByTier);
            bind_text(c.db, st.get(), 1, as_str(tier));
            bind_i64(c.db, st.get(), 2, limit_param(limit));
            while (step(c.db, st.get())) {
                ++scanned;
                // A content text that does not read is left to the full reader, which skips
                // it with a warning.
                if (sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
                    kept.push_back(sqlite3_column_int64(st.get(), 0));
                    continue;
                }
                const std::string_view content = col_text(st.get(), 1);
                if (may_keep && !may_keep(content)) continue;
                bool wanted = true;
                try {
                    wanted = keep(json::content_from_json(content));
                } catch (const JsonError&) {
                } catch (const UuidParseError&) {
                }
                if (wanted) kept.push_back(sqlite3_column_int64(st.get(), 0));
            }
        }
        std::vector<MemObject> out;
        out.reserve(kept.size());
        BadRow bad;
        auto take = [&](sqlite3_stmt* row) {
            if (auto m = parse_mem_row(row, bad)) {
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
            CachedStmt st(c, kMemoriesByTier);
            bind_text(c.db, st.get(), 1, as_str(tier));
            bind_i64(c.db, st.get(), 2, limit_param(limit));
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

std::vector<KnowledgeRow> SqliteStorage::list_knowledge_by_tier(MemoryTier tier, uint64_t limit,
                                                                const ContentFilter& keep) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kKnowledgeByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        std::vector<KnowledgeRow> out;
        while (step(c.db, st.get())) {
            // Skipped with a warning, as the full reader does, when a text does not read.
            const char* column = "content_json";
            try {
                MemContent content = json::content_from_json(col_text(st.get(), 1));
                if (!keep(content)) continue;
                column = "id";
                const std::optional<Uuid> id = Uuid::try_parse(col_text(st.get(), 0));
                if (!id) throw RowFault{"id", "not a UUID"};
                column = "salience_json";
                Salience salience = json::salience_from_json(col_text(st.get(), 2));
                column = "source_json";
                MemSource source = json::source_from_json(col_text(st.get(), 3));
                out.push_back(KnowledgeRow{*id, std::move(content), salience, std::move(source), {}});
            } catch (const RowFault& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), e.column, e.message()}
                    .warn_skipped();
            } catch (const JsonError& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), column, e.what()}.warn_skipped();
            } catch (const UuidParseError& e) {
                BadRow{"memories", col_lossy_text(st.get(), 0), column, e.what()}.warn_skipped();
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

bool is_knowledge(const MemContent& m) {
    return m.get_if<MemContent::Fact>() || m.get_if<MemContent::Preference>();
}

}  // namespace

std::shared_ptr<const KnowledgeWindow> SqliteStorage::knowledge_window(uint64_t limit) const {
    return cached_semantic_read(*conn_, conn_->knowledge, limit, [&] {
        return KnowledgeWindow::of(list_by_tier_filtered(
            MemoryTier::Semantic, limit, is_knowledge,
            [](std::string_view raw) { return raw.substr(0, 9) != R"({"Text":")"; }));
    });
}

std::shared_ptr<const std::vector<KnowledgeRow>> SqliteStorage::knowledge_rows(
    uint64_t limit) const {
    return cached_semantic_read(*conn_, conn_->knowledge_rows, limit, [&] {
        return with_supersessions(*this,
                                  list_knowledge_by_tier(MemoryTier::Semantic, limit, is_knowledge));
    });
}

std::vector<MemObject> SqliteStorage::list_by_tier_ordered_by_ingestion(MemoryTier tier,
                                                                        uint64_t limit) const {
    return list_by_tier(tier, limit);
}

std::vector<MemObject> SqliteStorage::list_by_channel(std::string_view channel,
                                                      uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesByChannel);
        bind_text(c.db, st.get(), 1, channel);
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemObject> SqliteStorage::list_by_salience_below(MemoryTier tier,
                                                             float threshold) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kMemoriesBelowSalience);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_f64(c.db, st.get(), 2, static_cast<double>(threshold));
        return collect_memories(c.db, st.get());
    });
}

std::vector<MemObject> SqliteStorage::list_in_time_range(MemoryTier tier, Instant start,
                                                         Instant end) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const std::string start_text = timestamp(start);
        const std::string end_text = timestamp(end);
        CachedStmt st(c, kMemoriesInTimeRange);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_text(c.db, st.get(), 2, start_text);
        bind_text(c.db, st.get(), 3, end_text);
        return collect_memories(c.db, st.get());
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

std::vector<MemObject> SqliteStorage::list_newest_by_source_identity(const Uuid& identity_id,
                                                                     uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(identity_id);
        CachedStmt st(c, kNewestBySourceIdentity);
        bind_text(c.db, st.get(), 1, id_text.view());
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
    });
}

std::vector<MemObject> SqliteStorage::list_memories_by_source_identity(
    const Uuid& identity_id) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(identity_id);
        CachedStmt st(c, kMemoriesBySourceIdentity);
        bind_text(c.db, st.get(), 1, id_text.view());
        return collect_memories(c.db, st.get());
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
                const void* p = sqlite3_column_blob(st.get(), 2);
                const int n = sqlite3_column_bytes(st.get(), 2);
                out.embeddings.emplace_back(*id, f32_vec_from_bytes(p, static_cast<size_t>(n)));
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

std::vector<MemObject> SqliteStorage::list_oldest_by_tier(MemoryTier tier, uint64_t limit) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kOldestByTier);
        bind_text(c.db, st.get(), 1, as_str(tier));
        bind_i64(c.db, st.get(), 2, limit_param(limit));
        return collect_memories(c.db, st.get(), limit);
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
