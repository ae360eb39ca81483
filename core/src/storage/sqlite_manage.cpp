// SqliteStorage: managing memories on the host's behalf (reading with supersession, listing
// with filters, deleting, forgetting a person) and exporting every record as JSON Lines.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/export_record.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_people_rows.h"
#include "storage/sqlite_rows.h"
#include "support/json.h"
#include "support/text.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

// Column order matters: parse_stored_row hands the row to read_memory_row and then reads
// created_at at index 12, after rowid at 11.
#define STORED_MEMORY_SELECT                                                                 \
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, " \
    "privacy_json, tags_json, metadata_json, links_json, rowid, created_at FROM " LIVE_MEMORIES

constexpr std::string_view kStoredMemoryById = STORED_MEMORY_SELECT " WHERE id = ?1";

// A memory can be the target of more than one "supersedes" link; each source comes back as its own
// row.
constexpr std::string_view kSupersederOf =
    "SELECT source_id FROM links WHERE relation = 'supersedes' AND target_id = ?1";

// The instr test is a cheap text check before json_extract runs. A row whose source_json holds a
// backslash is kept for the full check, since an escaped identity text need not appear literally.
// The CASE turns source_json that is not valid JSON into NULL, so such a row is simply not matched
// and raises no error. The query reads the memories table itself.
constexpr std::string_view kMemoryIdsBySourceIdentity =
    "SELECT id FROM memories WHERE (instr(source_json, ?1) > 0 OR instr(source_json, '\\') > 0) "
    "AND json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') "
    "= ?1";

// Reads a row of kStoredMemorySelect (the memory select, then created_at as column 12);
// nothing when the row is damaged (see `bad`).
std::optional<StoredMemory> parse_stored_row(sqlite3_stmt* s, BadRow& bad) {
    // On a damaged row, read_memory_row records why in `bad` and returns nothing; that is passed
    // straight on.
    std::optional<MemObject> m = read_memory_row(s, bad);
    if (!m) return std::nullopt;
    StoredMemory out;
    std::optional<Instant> created;
    // Only a text column is parsed; a NULL or a number, like unreadable text, leaves `created`
    // empty.
    if (sqlite3_column_type(s, 12) == SQLITE_TEXT) created = parse_rfc3339(col_text(s, 12));
    // A created_at that does not read is repaired with the memory's own ingestion time.
    out.created_at = created.value_or(m->temporal.ingestion_time);
    out.memory = std::move(*m);
    return out;
}

// Fills superseded_by from the links table: the source of a "supersedes" link to the memory.
void find_superseders(Connection& c, std::vector<StoredMemory>& memories) {
    if (memories.size() == 1) {
        // One memory (get_memory): a cached statement instead of one built for the list.
        const IdText id(memories.front().memory.id);
        CachedStmt st(c, kSupersederOf);
        bind_text(c.db, st.get(), 1, id.view());
        // With several links to the memory, the source read last is the one kept.
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) continue;
            if (auto source = Uuid::try_parse(col_text(st.get(), 0))) {
                memories.front().superseded_by = *source;
            }
        }
        return;
    }
    constexpr size_t kChunk = 500;  // well under SQLite's limit on parameters
    // Maps each id to its index in `memories`. For an id listed twice, emplace keeps the first
    // index, so only that entry gets superseded_by.
    std::unordered_map<Uuid, size_t, UuidHash> position;
    for (size_t i = 0; i < memories.size(); ++i) position.emplace(memories[i].memory.id, i);
    // For example, 1200 memories run as three statements over 500, 500 and 200 ids.
    for (size_t start = 0; start < memories.size(); start += kChunk) {
        const size_t n = std::min(kChunk, memories.size() - start);
        std::string sql =
            "SELECT target_id, source_id FROM links WHERE relation = 'supersedes' AND "
            "target_id IN (";
        // Unnumbered "?" placeholders take the indexes 1 to n, which the bind loop below fills in
        // order.
        for (size_t i = 0; i < n; ++i) sql += i == 0 ? "?" : ", ?";
        sql += ")";
        std::vector<IdText> ids;
        ids.reserve(n);
        for (size_t i = 0; i < n; ++i) ids.emplace_back(memories[start + i].memory.id);
        // The SQL text changes with n, so a statement is built for this text rather than taken
        // from the cache.
        FreshStmt st(c, sql);
        for (size_t i = 0; i < n; ++i) bind_text(c.db, st.get(), static_cast<int>(i + 1), ids[i].view());
        while (step(c.db, st.get())) {
            if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT ||
                sqlite3_column_type(st.get(), 1) != SQLITE_TEXT) {
                continue;  // a damaged link says nothing about supersession
            }
            auto target = Uuid::try_parse(col_text(st.get(), 0));
            auto source = Uuid::try_parse(col_text(st.get(), 1));
            if (!target || !source) continue;
            // Each stepped target is one of this chunk's ids, and the lookup finds its entry in
            // the list.
            if (auto it = position.find(*target); it != position.end()) {
                memories[it->second].superseded_by = *source;
            }
        }
    }
}

// Text as a JSON string. Bytes that are not UTF-8 become U+FFFD, so that every line is
// valid UTF-8 JSON whatever a damaged row holds.
void append_clean_string(std::string& out, std::string_view s) {
    std::string clean;
    clean.reserve(s.size());
    // decode_utf8 moves i past what it read, so the loop ends at the end of the text.
    for (size_t i = 0; i < s.size();) text::append_utf8(clean, text::decode_utf8(s, i));
    json::append_string(out, clean);
}

// Checks the text by round trip: decoding and re-encoding gives back the same bytes only when they
// were already valid UTF-8.
bool is_utf8(std::string_view s) {
    std::string copy;
    copy.reserve(s.size());
    for (size_t i = 0; i < s.size();) text::append_utf8(copy, text::decode_utf8(s, i));
    return copy == s;
}

// Appends `"key":` then the column as what it holds: text as a string, numbers as numbers,
// NULL and blobs as null.
void append_column(std::string& out, std::string_view key, sqlite3_stmt* s, int i) {
    // Every field starts with a comma. Each line opens with its "kind" key, so this never leaves a
    // dangling comma.
    out += ',';
    json::append_string(out, key);
    out += ':';
    switch (sqlite3_column_type(s, i)) {
        case SQLITE_TEXT:
            append_clean_string(out, col_text(s, i));
            break;
        case SQLITE_INTEGER:
            json::append_i64(out, sqlite3_column_int64(s, i));
            break;
        case SQLITE_FLOAT:
            json::append_f64(out, sqlite3_column_double(s, i));
            break;
        // Covers NULL and BLOB. Blob bytes are never written out as text.
        default:
            out += "null";
    }
}

// A JSON column: its stored text as it is when it is valid JSON (column `valid` of the row
// holds json_valid of it), else the text as a string, so a reader still sees what was there.
void append_json_column(std::string& out, std::string_view key, sqlite3_stmt* s, int i,
                        int valid) {
    // The stored text goes into the line unquoted only when all three hold: it is text, SQLite's
    // json_valid returned 1, and it is UTF-8. That keeps the line itself valid JSON and valid
    // UTF-8.
    if (sqlite3_column_type(s, i) == SQLITE_TEXT && sqlite3_column_int(s, valid) == 1 &&
        is_utf8(col_text(s, i))) {
        out += ',';
        json::append_string(out, key);
        out += ':';
        out += col_text(s, i);
        return;
    }
    // Otherwise the column is written by type: text as a cleaned string, numbers as numbers,
    // anything else as null.
    append_column(out, key, s, i);
}

void append_embedding(std::string& out, sqlite3_stmt* s, int i) {
    out += ",\"embedding\":";
    if (sqlite3_column_type(s, i) != SQLITE_BLOB) {
        out += "null";
        return;
    }
    // f32_vec_from_bytes reads size / 4 floats and ignores any remainder. For example, a 10-byte
    // blob gives 2 floats.
    const std::vector<float> v = f32_vec_from_bytes(sqlite3_column_blob(s, i),
                                                    static_cast<size_t>(sqlite3_column_bytes(s, i)));
    out += '[';
    for (size_t k = 0; k < v.size(); ++k) {
        if (k > 0) out += ',';
        json::append_f32(out, v[k]);
    }
    out += ']';
}

// Columns 0 to 12 are the record itself. Columns 13 to 20 hold json_valid of the JSON columns 2
// and 4 to 10, in that order, which the indexes passed to append_json_column depend on.
constexpr std::string_view kExportMemories =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json, created_at, updated_at, "
    "json_valid(content_json), json_valid(temporal_json), json_valid(source_json), "
    "json_valid(salience_json), json_valid(privacy_json), json_valid(tags_json), "
    "json_valid(metadata_json), json_valid(links_json) FROM " LIVE_MEMORIES
    " ORDER BY created_at, rowid";

constexpr std::string_view kExportSettings = "SELECT key, value FROM settings ORDER BY key";

// Only retention rows of live memories are exported.
constexpr std::string_view kExportRetention =
    "SELECT r.memory_id, r.pinned_score, r.expires_at FROM memory_retention r WHERE "
    "r.memory_id IN (SELECT id FROM " LIVE_MEMORIES ") ORDER BY r.memory_id";

// Columns 9 to 11 hold json_valid of tags, notes and communication style (columns 6 to 8).
constexpr std::string_view kExportPeople =
    "SELECT id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, "
    "notes_json, communication_style_json, json_valid(tags_json), json_valid(notes_json), "
    "json_valid(communication_style_json) FROM people ORDER BY first_seen, rowid";

// Bound to one person row's id at a time while the people are stepped.
constexpr std::string_view kExportIdentities =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";

constexpr std::string_view kExportBeliefs =
    "SELECT id, key, probability, observations_json, last_updated, json_valid(observations_json) "
    "FROM beliefs ORDER BY rowid";

constexpr std::string_view kExportPatterns =
    "SELECT id, trigger, actions_json, frequency, last_seen, json_valid(actions_json) FROM "
    "patterns ORDER BY rowid";

constexpr std::string_view kExportLinks =
    "SELECT source_id, target_id, relation, strength FROM links ORDER BY rowid";

}  // namespace

// Unlike the lists, a damaged row here throws rather than being skipped.
std::optional<StoredMemory> SqliteStorage::get_stored_memory(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<StoredMemory> {
        const IdText id_text(id);
        std::vector<StoredMemory> found;
        {
            CachedStmt st(c, kStoredMemoryById);
            bind_text(c.db, st.get(), 1, id_text.view());
            // No row with this id gives nothing.
            if (!step(c.db, st.get())) return std::nullopt;
            BadRow bad;
            auto m = parse_stored_row(st.get(), bad);
            if (!m) throw bad.to_error();
            found.push_back(std::move(*m));
        }
        // With exactly one entry, find_superseders takes its cached single-statement path.
        find_superseders(c, found);
        return std::move(found.front());
    });
}

std::vector<StoredMemory> SqliteStorage::list_stored(const MemoryQuery& query) const {
    Connection& c = *conn_;
    return c.locked([&] {
        // The list and the supersession lookup after it read the same snapshot.
        ReadSnapshot snapshot(c.db);
        std::vector<StoredMemory> out;
        {
            const MemoryQueryTexts texts(query);
            CachedStmt st(c, memory_list_sql(query, ListColumns::Stored));
            texts.bind(c.db, st.get());
            BadRow bad;
            while (step(c.db, st.get())) {
                std::optional<StoredMemory> m = parse_stored_row(st.get(), bad);
                // A row the keep filter refuses is dropped silently; only a damaged row is warned
                // of.
                if (m && (!query.keep || query.keep(m->memory.content))) {
                    out.push_back(std::move(*m));
                } else if (!m) {
                    bad.warn_skipped();
                }
            }
        }
        find_superseders(c, out);
        return out;
    });
}

// Deletes the row and every link touching it in one transaction. The links are deleted even when
// no row existed. The result says only whether the row was there.
bool SqliteStorage::remove_memory(const Uuid& id) {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id_text(id);
        WriteTransaction txn(c.db);
        // existed is false when the id had no row.
        const bool existed = erase_memory_row(c, id_text.view());
        {
            CachedStmt st(c, kLinksOfMemoryDelete);
            bind_text(c.db, st.get(), 1, id_text.view());
            run_write(c.db, st.get());
        }
        txn.commit();
        return existed;
    });
}

std::vector<Uuid> SqliteStorage::forget_person(const Uuid& person_id) {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText person_text(person_id);
        WriteTransaction txn(c.db);
        // The ids as stored: a row whose id text is damaged is deleted all the same.
        std::vector<std::string> ids;
        {
            // Collects every id before deleting any, so no delete runs while this statement is
            // stepping.
            FreshStmt st(c, kMemoryIdsBySourceIdentity);
            bind_text(c.db, st.get(), 1, person_text.view());
            while (step(c.db, st.get())) {
                // Ids held in something other than text cannot be bound back for deletion and are
                // passed over.
                if (sqlite3_column_type(st.get(), 0) == SQLITE_TEXT)
                    ids.emplace_back(col_text(st.get(), 0));
            }
        }
        std::vector<Uuid> removed;
        removed.reserve(ids.size());
        {
            CachedStmt links(c, kLinksOfMemoryDelete);
            for (const std::string& id : ids) {
                // A row already gone is skipped along with its links. An id that does not parse is
                // still deleted but is missing from the returned list.
                if (!erase_memory_row(c, id)) continue;
                if (auto parsed = Uuid::try_parse(id)) removed.push_back(*parsed);
                // The cached statement is reused for each id, so it is reset before each new bind.
                sqlite3_reset(links.get());
                bind_text(c.db, links.get(), 1, id);
                run_write(c.db, links.get());
            }
        }
        {
            // Foreign keys are on: the person's channel identities go with it.
            CachedStmt st(c, kPersonDelete);
            // The person row goes last, after its memories, inside the same transaction.
            bind_text(c.db, st.get(), 1, person_text.view());
            run_write(c.db, st.get());
        }
        // Nothing is committed until the memories, links and person are all deleted; a throw
        // before this commits none of them.
        txn.commit();
        return removed;
    });
}

namespace {

// The lines of an export handed on once each. An export that meets a damaged page part-way
// runs again over the rows that read (Connection::locked): the lines given before the failure
// come again, and are passed over (each record's line names its id, so two records never
// share one). The first run hands on every line.
class LinesOnce {
  public:
    // once_ captures `this`, so a LinesOnce must stay where it was built. write_ is a reference,
    // so the caller's function must outlive it.
    explicit LinesOnce(const std::function<void(std::string_view line)>& write)
        : write_(write), once_([this](std::string_view line) {
              const size_t h = std::hash<std::string_view>{}(line);
              // The first run records the hash of every line it writes. Later runs skip any line
              // whose hash the first run recorded, and write the rest.
              if (runs_ == 1) {
                  given_.push_back(h);
              } else if (std::binary_search(given_.begin(), given_.end(), h)) {
                  return;
              }
              write_(line);
              ++count_;
          }) {}
    // Called as each run starts; the writer for that run.
    const std::function<void(std::string_view line)>& start_run() {
        // Sorted once, as the second run starts, when the first run's hashes are all in;
        // binary_search needs the order.
        if (++runs_ == 2) std::sort(given_.begin(), given_.end());
        return once_;
    }
    // Lines passed on across all runs, skipped repeats not counted.
    uint64_t count() const { return count_; }

  private:
    const std::function<void(std::string_view line)>& write_;
    int runs_ = 0;
    uint64_t count_ = 0;
    std::vector<size_t> given_;  // the hashes of the first run's lines
    std::function<void(std::string_view line)> once_;
};

}  // namespace

uint64_t SqliteStorage::export_records(
    const std::function<void(std::string_view line)>& write_line) const {
    Connection& c = *conn_;
    // Built outside locked, so its record of lines lasts across every run that locked makes.
    LinesOnce lines(write_line);
    c.locked([&] {
        // One snapshot: the export is a consistent picture even while other processes write.
        ReadSnapshot snapshot(c.db);
        // Each run asks for the writer again; that call is what counts the runs.
        ExportLines out{lines.start_run()};
        std::string& line = out.line;
        auto emit = [&] { out.emit(); };
        {
            // Records go out in a fixed order: people, memories, links, beliefs, patterns.
            FreshStmt st(c, kExportPeople);
            FreshStmt idents(c, kExportIdentities);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"person\"";
                append_column(line, "id", r, 0);
                append_column(line, "display_name", r, 1);
                append_column(line, "relationship", r, 2);
                append_column(line, "first_seen", r, 3);
                append_column(line, "last_seen", r, 4);
                append_column(line, "interaction_count", r, 5);
                append_json_column(line, "tags", r, 6, 9);
                append_json_column(line, "notes", r, 7, 10);
                append_json_column(line, "communication_style", r, 8, 11);
                line += ",\"identities\":[";
                // The person's id value is bound as stored, so a non-text id is still matched
                // against channel_identities by value.
                sqlite3_reset(idents.get());
                sqlite3_bind_value(idents.get(), 1, sqlite3_column_value(r, 0));
                bool first = true;
                while (step(c.db, idents.get())) {
                    line += first ? "{" : ",{";
                    first = false;
                    // append_column writes a leading comma; the first key goes in by hand.
                    std::string item;
                    append_column(item, "channel", idents.get(), 0);
                    append_column(item, "channel_user_id", idents.get(), 1);
                    append_column(item, "username", idents.get(), 2);
                    append_column(item, "display_name", idents.get(), 3);
                    // Drops the item's leading comma. For example, `,"channel":"x"` becomes
                    // `"channel":"x"`.
                    line.append(item, 1);
                    line += '}';
                }
                // A person with no identities gets an empty array.
                line += ']';
                emit();
            }
        }
        {
            FreshStmt st(c, kExportMemories);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"memory\"";
                append_column(line, "id", r, 0);
                append_column(line, "tier", r, 1);
                // Content at column 2 uses the json_valid result in column 13; each JSON column
                // below pairs with its own check column the same way.
                append_json_column(line, "content", r, 2, 13);
                append_embedding(line, r, 3);
                append_json_column(line, "temporal", r, 4, 14);
                append_json_column(line, "source", r, 5, 15);
                append_json_column(line, "salience", r, 6, 16);
                append_json_column(line, "privacy", r, 7, 17);
                append_json_column(line, "tags", r, 8, 18);
                append_json_column(line, "metadata", r, 9, 19);
                append_json_column(line, "links", r, 10, 20);
                // The two timestamps are written as stored, with no parsing or repair.
                append_column(line, "created_at", r, 11);
                append_column(line, "updated_at", r, 12);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportLinks);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"link\"";
                append_column(line, "source_id", r, 0);
                append_column(line, "target_id", r, 1);
                append_column(line, "relation", r, 2);
                append_column(line, "strength", r, 3);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportBeliefs);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"belief\"";
                append_column(line, "id", r, 0);
                append_column(line, "key", r, 1);
                append_column(line, "probability", r, 2);
                append_json_column(line, "observations", r, 3, 5);
                append_column(line, "last_updated", r, 4);
                emit();
            }
        }
        {
            FreshStmt st(c, kExportPatterns);
            while (step(c.db, st.get())) {
                sqlite3_stmt* r = st.get();
                line = "{\"kind\":\"pattern\"";
                append_column(line, "id", r, 0);
                append_column(line, "trigger", r, 1);
                append_json_column(line, "actions", r, 2, 5);
                append_column(line, "frequency", r, 3);
                append_column(line, "last_seen", r, 4);
                emit();
            }
        }
    });
    // Counts the lines handed on, including those from a repeated run, but never a repeat.
    return lines.count();
}

// Exports settings and retention rows with the same once-only and snapshot handling as
// export_records.
uint64_t SqliteStorage::export_state(
    const std::function<void(std::string_view line)>& write_line) const {
    Connection& c = *conn_;
    LinesOnce lines(write_line);
    c.locked([&] {
        ReadSnapshot snapshot(c.db);
        ExportLines out{lines.start_run()};
        std::string& line = out.line;
        {
            FreshStmt st(c, kExportSettings);
            while (step(c.db, st.get())) {
                line = "{\"kind\":\"setting\"";
                append_column(line, "key", st.get(), 0);
                append_column(line, "value", st.get(), 1);
                out.emit();
            }
        }
        // (A file made before pins and expiries reads its empty stand-in table.)
        FreshStmt st(c, kExportRetention);
        // Retention rows come after every setting, ordered by memory id.
        while (step(c.db, st.get())) {
            line = "{\"kind\":\"retention\"";
            append_column(line, "memory_id", st.get(), 0);
            append_column(line, "pinned_score", st.get(), 1);
            append_column(line, "expires_at", st.get(), 2);
            out.emit();
        }
    });
    // The count is 0 when both tables are empty.
    return lines.count();
}

}  // namespace norvex_core
