// The storage operations only tests use, beside the seam: writers of rows no engine operation
// writes (people as given, beliefs, patterns, single links, a memory rewritten in place) and
// their readers, run on the SQLite file's own connection (so its triggers and kept windows
// see them, as they would see an operation's writes); and short names for the listings the
// tests read, each one MemoryQuery.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "storage/file_vectors.h"
#include "storage/memory_index.h"
#include "storage/sqlite.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_knowledge_rows.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_people_rows.h"
#include "storage/sqlite_rows.h"

namespace norvex_test {

using namespace norvex_core;

namespace ops_detail {

using namespace norvex_core::sqlite_detail;

// Parameters ?1 to ?11 are filled by MemoryTexts::bind in update_memory, and ?12 is bound there
// separately with the call's own time. The placeholder numbers must stay in step with that
// binding, with ?1 the id that selects the row.
inline constexpr std::string_view kMemoryUpdate =
    "UPDATE memories SET tier=?2, content_json=?3, embedding_blob=?4, temporal_json=?5, "
    "source_json=?6, salience_json=?7, privacy_json=?8, tags_json=?9, metadata_json=?10, "
    "links_json=?11, updated_at=?12 WHERE id=?1";
// The nine placeholders are bound by PersonTexts::bind, which also serves kPersonUpdate.
// PERSON_COLUMNS must therefore list the id first and then the same eight columns, in the order
// kPersonUpdate numbers ?2 to ?9.
inline constexpr std::string_view kPersonInsert =
    "INSERT INTO people (" PERSON_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
inline constexpr std::string_view kPersonUpdate =
    "UPDATE people SET display_name=?2, relationship=?3, first_seen=?4, last_seen=?5, "
    "interaction_count=?6, tags_json=?7, notes_json=?8, communication_style_json=?9 WHERE id=?1";
// With INSERT OR REPLACE, a row that clashes on a unique key is removed and this one written in
// its place. That is how store_person takes over an identity another person already holds.
inline constexpr std::string_view kIdentityUpsert =
    "INSERT OR REPLACE INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";
// This is a plain INSERT, used by update_person only after its delete has cleared this person's
// identities. Any constraint conflict fails the write instead of replacing the other row.
inline constexpr std::string_view kIdentityInsert =
    "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";
inline constexpr std::string_view kIdentitiesDelete =
    "DELETE FROM channel_identities WHERE person_id = ?1";
// Because of OR REPLACE, storing a link whose row clashes on a unique key overwrites that row, for
// example with a new strength, instead of failing.
inline constexpr std::string_view kLinkUpsert =
    "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES (?1, ?2, ?3, "
    "?4)";
// There is no ORDER BY, so links come back in whatever order SQLite yields. The column order must
// match the indexes 0 to 2 that get_links reads.
inline constexpr std::string_view kLinksOfSource =
    "SELECT target_id, relation, strength FROM links WHERE source_id = ?1";
inline constexpr std::string_view kBeliefInsert =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5)";
// The selected columns are in the order parse_belief_row reads them.
inline constexpr std::string_view kBeliefByKey =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE key = ?1";
// The key is never rewritten and the row is found by id, so a belief whose id matches no row
// changes nothing.
inline constexpr std::string_view kBeliefUpdate =
    "UPDATE beliefs SET probability=?2, observations_json=?3, last_updated=?4 WHERE id=?1";
inline constexpr std::string_view kPatternInsert =
    "INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) VALUES (?1, ?2, ?3, "
    "?4, ?5)";
// The selected columns are in the order parse_pattern_row reads them.
inline constexpr std::string_view kPatternByTrigger =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE trigger = ?1";
// The placeholders match kPatternInsert one for one, so the same PatternTexts::bind fills both
// statements. Unlike beliefs, the trigger is rewritten too.
inline constexpr std::string_view kPatternUpdate =
    "UPDATE patterns SET trigger=?2, actions_json=?3, frequency=?4, last_seen=?5 WHERE id=?1";

// Runs `work` on the file's connection under its lock.
template <class F>
void on_connection(const StorageBackend& storage, F&& work) {
    // The cast is to a reference, so a backend that is not SqliteStorage throws std::bad_cast.
    // Every writer and reader here therefore needs a file-backed engine. The lambda adapts `work`
    // to the callback run_for_testing takes.
    dynamic_cast<const SqliteStorage&>(storage).run_for_testing(
        [&](sqlite_detail::Connection& c) { work(c); });
}

}  // namespace ops_detail

// ---- Writers and readers no engine operation has ------------------------------------------------

// Rewrites every column of the memory row with the record's id (updated_at now); an id no row
// has changes nothing.
inline void update_memory(StorageBackend& storage, const MemObject& memory) {
    using namespace ops_detail;
    // This runs under the connection's lock, so no engine operation interleaves with the single
    // UPDATE.
    on_connection(storage, [&](Connection& c) {
        const MemoryTexts texts(memory);
        // updated_at takes the time of this call, not any time carried in the record.
        const std::string now = timestamp(Instant::now());
        CachedStmt st(c, kMemoryUpdate);
        texts.bind(c.db, st.get());
        // Bound after texts.bind has filled ?1 to ?11, as the last placeholder.
        bind_text(c.db, st.get(), 12, now);
        run_write(c.db, st.get());
    });
}

// Stores the person and its identities (an identity another person has moves to this one).
inline void store_person(StorageBackend& storage, const Person& person) {
    using namespace ops_detail;
    // The row insert and the identity writes share one transaction. If either throws, commit is
    // never reached, so a person is never left half stored by this call.
    on_connection(storage, [&](Connection& c) {
        WriteTransaction tx(c);
        const PersonTexts texts(person);
        {
            // The inner block ends this statement's use before write_identities runs on the same
            // connection.
            CachedStmt st(c, kPersonInsert);
            texts.bind(c.db, st.get(), person);
            run_write(c.db, st.get());
        }
        // The id text built by PersonTexts is reused so the identities point at the row just
        // inserted.
        write_identities(c, kIdentityUpsert, texts.id, person.identities);
        tx.commit();
    });
}

// Rewrites the person row and replaces its identities, in one transaction.
inline void update_person(StorageBackend& storage, const Person& person) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        WriteTransaction tx(c);
        const PersonTexts texts(person);
        {
            CachedStmt st(c, kPersonUpdate);
            texts.bind(c.db, st.get(), person);
            run_write(c.db, st.get());
        }
        {
            // The delete must come before the inserts. Done the other way round, it would remove
            // the identities just written.
            CachedStmt st(c, kIdentitiesDelete);
            bind_text(c.db, st.get(), 1, texts.id.view());
            run_write(c.db, st.get());
        }
        // After the delete, the person's identities are exactly `person.identities`. An empty list
        // leaves none.
        write_identities(c, kIdentityInsert, texts.id, person.identities);
        tx.commit();
    });
}

// Deletes the person row (its identities go with it: foreign keys cascade).
inline void delete_person(StorageBackend& storage, const Uuid& id) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        // The text form of the id is kept in a named object so its view stays valid through bind
        // and run_write.
        const IdText id_text(id);
        CachedStmt st(c, kPersonDelete);
        bind_text(c.db, st.get(), 1, id_text.view());
        run_write(c.db, st.get());
    });
}

// Writes the single link from `source` to `target`. The two ids need not name stored memories for
// this helper to run the statement.
inline void store_link(StorageBackend& storage, const Uuid& source, const Uuid& target,
                       LinkRelation relation, float strength) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        CachedStmt st(c, kLinkUpsert);
        // The temporary IdTexts live until the end of this full expression, which covers the whole
        // write_link call.
        write_link(c, st.get(), IdText(source), IdText(target), relation, strength);
    });
}

// The links from `source`; one whose target does not read is skipped with a warning.
inline std::vector<MemLink> get_links(const StorageBackend& storage, const Uuid& source) {
    using namespace ops_detail;
    // on_connection returns nothing, so the rows are carried out through this captured vector.
    std::vector<MemLink> out;
    on_connection(storage, [&](Connection& c) {
        const IdText source_text(source);
        CachedStmt st(c, kLinksOfSource);
        bind_text(c.db, st.get(), 1, source_text.view());
        // The "links" label names the table for collect_rows, which gets one MemLink per row from
        // the lambda below.
        out = collect_rows(c.db, st.get(), "links", [](sqlite3_stmt* row) {
            const std::string_view target = col_text(row, 0);
            const std::string_view relation = col_text(row, 1);
            // The strength is read as a double and narrowed to float, the type MemLink holds.
            const float strength = static_cast<float>(col_f64(row, 2));
            MemLink link;
            std::optional<Uuid> target_id = Uuid::try_parse(target);
            // Throwing RowFault is how a row is rejected. Per the function comment, the row is
            // then skipped with a warning rather than ending the listing.
            if (!target_id) throw RowFault("target_id", "not a UUID: " + col_lossy_text(row, 0));
            link.target_id = *target_id;
            // An unknown relation text does not reject the row; it falls back to RelatedTo.
            link.relation = link_relation_from_str(relation).value_or(LinkRelation::RelatedTo);
            link.strength = strength;
            return link;
        });
    });
    return out;
}

// Inserts the belief; a key already stored fails (the key is unique).
inline void store_belief(StorageBackend& storage, const Belief& belief) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefInsert);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_text(c.db, st.get(), 2, belief.key);
        // The float probability is widened to double for binding. Reading it back narrows it
        // again.
        bind_f64(c.db, st.get(), 3, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 4, texts.observations);
        bind_text(c.db, st.get(), 5, texts.last_updated);
        run_write(c.db, st.get());
    });
}

// Returns nullopt when no row has the key. Only the first stepped row is read, which is the only
// one since the key is unique.
inline std::optional<Belief> get_belief(const StorageBackend& storage, std::string_view key) {
    using namespace ops_detail;
    std::optional<Belief> out;
    on_connection(storage, [&](Connection& c) {
        CachedStmt st(c, kBeliefByKey);
        bind_text(c.db, st.get(), 1, key);
        // step reports whether a row is available. Without one, `out` stays empty.
        if (step(c.db, st.get())) out = read_one_row(st.get(), "beliefs", parse_belief_row);
    });
    return out;
}

// Rewrites probability, observations and last_updated of the row with the belief's id. The key
// column is left as stored.
inline void update_belief(StorageBackend& storage, const Belief& belief) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefUpdate);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_f64(c.db, st.get(), 2, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 3, texts.observations);
        bind_text(c.db, st.get(), 4, texts.last_updated);
        run_write(c.db, st.get());
    });
}

// A plain insert; PatternTexts::bind fills ?1 to ?5 in the column order of kPatternInsert.
inline void store_pattern(StorageBackend& storage, const Pattern& pattern) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternInsert);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

// Returns the first row with this trigger, or nullopt when none has it. Any later rows with the
// same trigger are not read.
inline std::optional<Pattern> get_pattern(const StorageBackend& storage, std::string_view trigger) {
    using namespace ops_detail;
    std::optional<Pattern> out;
    on_connection(storage, [&](Connection& c) {
        CachedStmt st(c, kPatternByTrigger);
        bind_text(c.db, st.get(), 1, trigger);
        if (step(c.db, st.get())) out = read_one_row(st.get(), "patterns", parse_pattern_row);
    });
    return out;
}

// Rewrites every column, trigger included, of the row with the pattern's id. An unknown id writes
// nothing.
inline void update_pattern(StorageBackend& storage, const Pattern& pattern) {
    using namespace ops_detail;
    on_connection(storage, [&](Connection& c) {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternUpdate);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

// ---- Listings by their old names: each one MemoryQuery -------------------------------------------

inline std::vector<MemObject> list_by_tier(const StorageBackend& s, MemoryTier tier,
                                           uint64_t limit) {
    // Fields not named here keep MemoryQuery's defaults, so the order is the query's default
    // order.
    return s.list({.tier = tier, .limit = limit});
}
inline std::vector<MemObject> list_oldest_by_tier(const StorageBackend& s, MemoryTier tier,
                                                  uint64_t limit) {
    // Designated initializers must follow MemoryQuery's declaration order. That is why tier
    // precedes order, order precedes limit, and since precedes until below.
    return s.list({.tier = tier, .order = MemoryOrder::OldestFirst, .limit = limit});
}
inline std::vector<MemObject> list_by_channel(const StorageBackend& s, std::string_view channel,
                                              uint64_t limit) {
    return s.list({.channel = std::string(channel), .limit = limit});
}
inline std::vector<MemObject> list_by_salience_below(const StorageBackend& s, MemoryTier tier,
                                                     float threshold) {
    // No limit is given, and Any leaves the order open, so callers must not depend on the order of
    // the result.
    return s.list({.tier = tier, .salience_below = threshold, .order = MemoryOrder::Any});
}
inline std::vector<MemObject> list_in_time_range(const StorageBackend& s, MemoryTier tier,
                                                 Instant start, Instant end) {
    return s.list({.tier = tier, .since = start, .until = end});
}
inline std::vector<MemObject> list_memories_by_source_identity(const StorageBackend& s,
                                                               const Uuid& person) {
    // Without a limit, the listing is capped only by whatever MemoryQuery's default limit is.
    return s.list({.person_id = person});
}
inline std::vector<MemObject> list_newest_by_source_identity(const StorageBackend& s,
                                                             const Uuid& person, uint64_t limit) {
    return s.list({.person_id = person, .limit = limit});
}
inline std::vector<MemObject> list_by_tier_filtered(const StorageBackend& s, MemoryTier tier,
                                                    uint64_t limit, const ContentFilter& keep,
                                                    const ContentTextFilter& may_keep = {}) {
    // The default `may_keep` is an empty filter, so callers may pass only `keep`.
    return s.list({.tier = tier, .limit = limit, .keep = keep, .may_keep = may_keep});
}
inline std::vector<KnowledgeRow> list_knowledge_by_tier(const StorageBackend& s, MemoryTier tier,
                                                        uint64_t limit,
                                                        const ContentFilter& keep) {
    // This returns KnowledgeRow values rather than whole memories, using the same tier, limit and
    // keep filter.
    return s.list_knowledge({.tier = tier, .limit = limit, .keep = keep});
}
inline std::vector<MemDigest> list_digests_by_tier(const StorageBackend& s, MemoryTier tier,
                                                   uint64_t limit) {
    return s.list_digests({.tier = tier, .limit = limit});
}

// The in-process vector index of an engine on a file.
inline MemoryIndex& index_of(const Norvex& engine) {
    // The reference cast throws std::bad_cast when the engine's vector search is not
    // FileVectorSearch. The returned index belongs to the engine and is only valid while it lives.
    return dynamic_cast<FileVectorSearch&>(engine.vectors()).index();
}

}  // namespace norvex_test
