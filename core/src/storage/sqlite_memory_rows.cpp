// The memories table's shared pieces (storage/sqlite_memory_rows.h): column texts, the one
// row reader, listing statements, salience writes and row deletion.
#include "storage/sqlite_memory_rows.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "records/error.h"
#include "storage/sqlite.h"

namespace norvex_core::sqlite_detail {

namespace {

// Deletes one memory by the id text bound as ?1; erase_memory_row runs it through a cached
// statement.
constexpr std::string_view kMemoryDelete = "DELETE FROM memories WHERE id = ?1";

// Clears the retention rows of one memory; erase_memory_row runs it after the memory delete, keyed
// by the same id text.
constexpr std::string_view kRetentionDelete = "DELETE FROM memory_retention WHERE memory_id = ?1";

// The texts the writers give the columns of a memory that nobody has tagged, annotated or
// linked: the readers accept them, so a row holding them needs no second look.
struct DefaultColumnTexts {
    // Each member is the serialized form of an empty or default value, so a checked column holding
    // exactly this text can skip parsing.
    std::string privacy = json::privacy_to_json(PrivacyLevel{});
    std::string tags = json::tags_to_json({});
    std::string metadata = json::metadata_to_json(Metadata{});
    std::string links = json::links_to_json({});
};

}  // namespace

// Serializes every field once into owned strings, so bind can hand the texts to a statement
// without converting anything again.
MemoryTexts::MemoryTexts(const MemObject& m)
    : id(m.id),
      tier(as_str(m.tier)),
      content(json::content_to_json(m.content)),
      temporal(json::temporal_to_json(m.temporal)),
      source(json::source_to_json(m.source)),
      salience(json::salience_to_json(m.salience)),
      privacy(json::privacy_to_json(m.privacy)),
      tags(json::tags_to_json(m.tags)),
      metadata(json::metadata_to_json(m.metadata)),
      links(json::links_to_json(m.links)) {
    // Without an embedding, the embedding member keeps its default value.
    if (m.embedding) embedding = f32_vec_to_bytes(*m.embedding);
}

// Parameter numbers run 1 to 11 in the same order as the columns the row reader indexes 0 to 10,
// so parameter N fills column N-1.
void MemoryTexts::bind(sqlite3* db, sqlite3_stmt* s) const {
    bind_text(db, s, 1, id.view());
    bind_text(db, s, 2, tier);
    bind_text(db, s, 3, content);
    bind_blob(db, s, 4, embedding);
    bind_text(db, s, 5, temporal);
    bind_text(db, s, 6, source);
    bind_text(db, s, 7, salience);
    bind_text(db, s, 8, privacy);
    bind_text(db, s, 9, tags);
    bind_text(db, s, 10, metadata);
    bind_text(db, s, 11, links);
}

// ---- The memory row reader ---------------------------------------------------------------------

MemoryRowReader::MemoryRowReader(unsigned selected, unsigned kept)
    : selected_(selected), kept_(kept & selected) {}

// Selects every column but keeps only id, content, temporal and salience; the other columns are
// parsed only to validate them. Column 3 is read as a type name instead of a blob, and memoizing
// is switched on for repeated source and salience texts.
MemoryRowReader MemoryRowReader::digest() {
    MemoryRowReader r(kAllMemoryColumns, kColId | kColContent | kColTemporal | kColSalience);
    r.embedding_type_only_ = true;
    r.memo_ = true;
    return r;
}

// Both a bad row and a refusal by keep return nullopt; refused_ is reset first, so after each call
// it is true only for a refusal, and bad is written only for a fault.
std::optional<MemObject> MemoryRowReader::read(sqlite3_stmt* s, BadRow& bad,
                                               const ContentFilter* keep) {
    refused_ = false;
    try {
        return read_checked(s, bad, keep);
    } catch (const RowFault& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), e.column, e.message()};
        return std::nullopt;
    }
}

std::optional<MemObject> MemoryRowReader::read_checked(sqlite3_stmt* s, BadRow& bad,
                                                       const ContentFilter* keep) {
    // The defaults are built once, on the first call, and shared by every reader afterwards.
    static const DefaultColumnTexts defaults;
    // Storage classes first, every selected column in order.
    std::string_view text[11];
    // First pass: fetch or type-check every selected column, in order. Text slots of unselected
    // columns stay empty.
    for (int i = 0; i < 11; ++i) {
        if (!(selected_ & (1u << i))) continue;
        if (i != 3) {
            text[i] = col_text(s, i);
        } else if (embedding_type_only_) {
            const std::string_view type = col_text(s, 3);
            if (type != "null" && type != "blob") {
                std::string found(type);
                // ASCII uppercasing for the message, so "text" is reported as "found TEXT".
                for (char& ch : found) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
                throw RowFault(column_name(s, 3),
                               column_label(s, 3) + ": expected BLOB or NULL, found " + found);
            }
        } else {
            const int type = sqlite3_column_type(s, 3);
            // Any storage class other than NULL or BLOB is reported through column_error.
            if (type != SQLITE_NULL && type != SQLITE_BLOB) column_error(s, 3, "BLOB or NULL");
        }
    }

    MemObject m;
    m.id = parse_uuid_or_new(text[0]);
    // An unknown tier text falls back to Episodic; an unkept tier keeps the default value.
    if (kept_ & kColTier) m.tier = memory_tier_from_str(text[1]).value_or(MemoryTier::Episodic);

    // Then the JSON texts in column order; a column only checked need not be kept.
    auto wanted = [&](MemoryColumn c) { return (kept_ & c) != 0; };
    // A checked column is selected but not kept: it is parsed so damage is caught, and the result
    // is discarded.
    auto checked = [&](MemoryColumn c) { return (selected_ & c) != 0 && !(kept_ & c); };
    // Names the column being parsed so the catch blocks can report it; it must be updated before
    // each parse.
    const char* column = "content_json";
    try {
        // Content is parsed whenever it is selected, kept or not, because the keep filter judges
        // the parsed content. A refusal returns early and leaves bad untouched.
        if (selected_ & kColContent) {
            m.content = json::content_from_json(text[2]);
            if (keep && !(*keep)(m.content)) {
                refused_ = true;
                return std::nullopt;
            }
        }
        column = "temporal_json";
        if (wanted(kColTemporal)) m.temporal = json::temporal_from_json(text[4]);
        if (checked(kColTemporal)) json::temporal_from_json(text[4]);
        column = "source_json";
        if (wanted(kColSource)) {
            m.source = json::source_from_json(text[5]);
        } else if (checked(kColSource)) {
            const std::string_view source = text[5];
            // With memo on, a source text that has already validated is not parsed again. The set
            // stops growing at kMaxSources, and texts beyond that are parsed every time.
            if (!memo_ || !memo_texts_.sources.contains(source)) {
                json::source_from_json(source);
                if (memo_ && memo_texts_.sources.size() < Memo::kMaxSources)
                    memo_texts_.sources.emplace(source);
            }
        }
        column = "salience_json";
        // Consecutive rows with identical salience text share one parse. Only a changed text is
        // parsed again and becomes the new reference.
        if (wanted(kColSalience) && memo_) {
            const std::string_view salience = text[6];
            if (!memo_texts_.salience_text || salience != *memo_texts_.salience_text) {
                memo_texts_.salience = json::salience_from_json(salience);
                memo_texts_.salience_text = std::string(salience);
            }
            m.salience = memo_texts_.salience;
        } else if (wanted(kColSalience)) {
            m.salience = json::salience_from_json(text[6]);
        } else if (checked(kColSalience)) {
            json::salience_from_json(text[6]);
        }
        column = "privacy_json";
        if (wanted(kColPrivacy)) m.privacy = json::privacy_from_json(text[7]);
        // A text equal to the default form is known to parse, so only other texts are validated.
        if (checked(kColPrivacy) && text[7] != defaults.privacy) json::privacy_from_json(text[7]);
        column = "tags_json";
        if (wanted(kColTags)) m.tags = json::tags_from_json(text[8]);
        if (checked(kColTags) && text[8] != defaults.tags) json::tags_from_json(text[8]);
        column = "metadata_json";
        if (wanted(kColMetadata)) m.metadata = json::metadata_from_json(text[9]);
        if (checked(kColMetadata) && text[9] != defaults.metadata)
            json::metadata_from_json(text[9]);
        column = "links_json";
        if (wanted(kColLinks)) m.links = json::links_from_json(text[10]);
        if (checked(kColLinks) && text[10] != defaults.links) json::links_from_json(text[10]);
    } catch (const JsonError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    } catch (const UuidParseError& e) {
        bad = BadRow{"memories", row_name(s, 0, 11), column, e.what()};
        return std::nullopt;
    }

    // The embedding is decoded only when it is kept and stored as a BLOB; a NULL leaves it unset.
    if (wanted(kColEmbedding) && sqlite3_column_type(s, 3) == SQLITE_BLOB) {
        const void* p = sqlite3_column_blob(s, 3);
        const int n = sqlite3_column_bytes(s, 3);
        m.embedding = f32_vec_from_bytes(p, static_cast<size_t>(n));
    }
    return m;
}

// Uses a fresh full reader for one row, with no memo and no filter.
std::optional<MemObject> read_memory_row(sqlite3_stmt* s, BadRow& bad) {
    return MemoryRowReader(kAllMemoryColumns, kAllMemoryColumns).read(s, bad);
}

std::optional<MemDigest> read_digest_row(MemoryRowReader& reader, sqlite3_stmt* s, BadRow& bad) {
    std::optional<MemObject> m = reader.read(s, bad);
    if (!m) return std::nullopt;
    // Content is moved out of the temporary record, not copied.
    return MemDigest{m->id, std::move(m->content), m->temporal, m->salience};
}

std::vector<MemObject> collect_memories(sqlite3* db, sqlite3_stmt* s, uint64_t expected) {
    std::vector<MemObject> out;
    // Room for the expected rows up front: growing a vector of records moves every record.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(expected, 16384)));
    MemoryRowReader reader(kAllMemoryColumns, kAllMemoryColumns);
    BadRow bad;
    // With no filter, a nullopt always means a bad row; it is warned about and the loop goes on to
    // the next row.
    while (step(db, s)) {
        if (auto m = reader.read(s, bad)) {
            out.push_back(std::move(*m));
        } else {
            bad.warn_skipped();
        }
    }
    return out;
}

// ---- Listing statements ------------------------------------------------------------------------

std::string_view memory_list_sql(const MemoryQuery& q, ListColumns columns) {
    // One bit for each optional condition; the mask later decides which WHERE clauses and bindings
    // appear.
    constexpr unsigned kTier = 1, kChannel = 2, kPerson = 4, kSince = 8, kUntil = 16, kBelow = 32;
    const unsigned conditions = (q.tier ? kTier : 0u) | (q.channel ? kChannel : 0u) |
                                (q.person_id ? kPerson : 0u) | (q.since ? kSince : 0u) |
                                (q.until ? kUntil : 0u) | (q.salience_below ? kBelow : 0u);
    // The cache key packs the condition bits into bits 0–5, the order from bit 6 and the column
    // set from bit 8, so each distinct shape is built only once.
    const unsigned shape = conditions | static_cast<unsigned>(q.order) << 6 |
                           static_cast<unsigned>(columns) << 8;
    static std::mutex mutex;
    static std::unordered_map<unsigned, std::string> texts;  // nodes never move
    std::lock_guard<std::mutex> guard(mutex);
    // An empty entry means the shape is not built yet. Entries are never erased, and map nodes
    // survive rehashing, so the returned view stays valid after the lock is released.
    std::string& sql = texts[shape];
    if (!sql.empty()) return sql;
    switch (columns) {
        case ListColumns::Full: sql = MEMORY_SELECT; break;
        case ListColumns::Digest: sql = "SELECT " DIGEST_COLUMNS " FROM " LIVE_MEMORIES; break;
        case ListColumns::Knowledge:
            // NULL placeholders keep each column at the position the row reader expects, with
            // rowid after them at position 11.
            sql = "SELECT id, NULL, content_json, NULL, NULL, source_json, salience_json, NULL, "
                  "tags_json, NULL, NULL, rowid FROM " LIVE_MEMORIES;
            break;
        case ListColumns::Stored:
            sql = "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, "
                  "salience_json, privacy_json, tags_json, metadata_json, links_json, rowid, "
                  "created_at FROM " LIVE_MEMORIES;
            break;
        case ListColumns::Content:
            sql = "SELECT rowid, content_json, created_at FROM " LIVE_MEMORIES;
            break;
    }
    // The first condition gets " WHERE " and every later one " AND ".
    const char* joiner = " WHERE ";
    auto add = [&](const char* condition) {
        sql += joiner;
        sql += condition;
        joiner = " AND ";
    };
    if (conditions & kTier) add("tier = ?1");
    // JSON fields are looked up inside SQL on texts that are known to parse: a damaged text
    // matches nothing instead of failing the whole statement, so one bad row cannot break a
    // list for every caller (the row readers skip such rows anyway). A string field can only
    // equal the value if the text holds it verbatim or uses escapes, so the cheap instr()
    // test runs first and most rows are never parsed. The person and salience conditions
    // repeat the expressions of idx_memories_person and idx_memories_effective verbatim, so
    // those indexes serve them.
    if (conditions & kChannel)
        add("(instr(source_json, ?2) > 0 OR instr(source_json, '\\') > 0) AND "
            "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.channel') "
            "= ?2");
    if (conditions & kPerson)
        add("(instr(source_json, ?3) > 0 OR instr(source_json, '\\') > 0) AND "
            "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, "
            "'$.identity_id') = ?3");
    // created_at is compared with the timestamp texts bound by MemoryQueryTexts.
    if (conditions & kSince) add("created_at >= ?4");
    if (conditions & kUntil) add("created_at <= ?5");
    if (conditions & kBelow)
        add("json_extract(CASE WHEN json_valid(salience_json) THEN salience_json END, "
            "'$.effective_score') < ?6");
    // Any adds no ORDER BY clause.
    switch (q.order) {
        case MemoryOrder::NewestFirst: sql += NEWEST_FIRST; break;
        case MemoryOrder::OldestFirst: sql += " ORDER BY created_at ASC, rowid ASC"; break;
        case MemoryOrder::Any: break;
    }
    // The limit parameter is always present, so bind always fills ?7.
    sql += " LIMIT ?7";
    return sql;
}

// The person id and the time bounds are converted to text once, here, instead of on every bind.
MemoryQueryTexts::MemoryQueryTexts(const MemoryQuery& q) : query(q) {
    if (q.person_id) person.emplace(*q.person_id);
    if (q.since) since = timestamp(*q.since);
    if (q.until) until = timestamp(*q.until);
}

// Binds only the parameters whose conditions memory_list_sql added for the same query, using the
// same numbers.
void MemoryQueryTexts::bind(sqlite3* db, sqlite3_stmt* s) const {
    if (query.tier) bind_text(db, s, 1, as_str(*query.tier));
    if (query.channel) bind_text(db, s, 2, *query.channel);
    if (person) bind_text(db, s, 3, person->view());
    if (query.since) bind_text(db, s, 4, since);
    if (query.until) bind_text(db, s, 5, until);
    if (query.salience_below) bind_f64(db, s, 6, static_cast<double>(*query.salience_below));
    bind_i64(db, s, 7, limit_param(query.limit));
}

// ---- Writes ------------------------------------------------------------------------------------

void write_salience(Connection& c, sqlite3_stmt* st, const IdText& id, const Salience& salience) {
    const std::string json = json::salience_to_json(salience);
    const std::string now = timestamp(Instant::now());
    // The statement is reused across calls, so it is reset before new values are bound.
    sqlite3_reset(st);
    bind_text(c.db, st, 1, id.view());
    bind_text(c.db, st, 2, json);
    bind_text(c.db, st, 3, now);
    run_write(c.db, st);
}

// Returns whether a memory row was deleted; the retention rows are deleted in either case.
bool erase_memory_row(Connection& c, std::string_view id_text) {
    // Cached: forgetting a person runs it once per memory.
    bool existed;
    {
        CachedStmt st(c, kMemoryDelete);
        bind_text(c.db, st.get(), 1, id_text);
        run_write(c.db, st.get());
        // The change count must be read before the retention delete runs, because that delete
        // would overwrite it.
        existed = sqlite3_changes(c.db) > 0;
    }
    // Runs even when no memory row existed, so leftover retention rows for that id are cleared
    // too.
    CachedStmt st(c, kRetentionDelete);
    bind_text(c.db, st.get(), 1, id_text);
    run_write(c.db, st.get());
    return existed;
}

}  // namespace norvex_core::sqlite_detail
