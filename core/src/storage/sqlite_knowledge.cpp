// SqliteStorage: links between memories, beliefs and patterns.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_knowledge_rows.h"
#include "storage/sqlite_memory_rows.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

namespace sqlite_detail {

// Reads and writes the beliefs, patterns and links tables. The row parsers turn a selected row
// into a Belief or Pattern, keeping the row even when its JSON column does not parse; BeliefTexts
// and PatternTexts hold the text forms a statement binds, and write_link binds and runs one link
// upsert on a statement it resets first. Every storage method runs under the connection's lock,
// and each writer works inside one WriteTransaction; the two link writers commit the links already
// written when a later one fails, then rethrow.
Belief parse_belief_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    const std::string_view key = col_utf8(s, 1);
    const float probability = static_cast<float>(col_f64(s, 2));
    const std::string observations = col_lossy_text(s, 3);
    const std::string last_updated = col_lossy_text(s, 4);

    Belief b;
    b.id = parse_uuid_or_new(id);
    b.key = key;
    b.probability = probability;
    // Observations that fail to parse leave the belief's default-constructed list, so one bad
    // column does not drop the whole belief.
    try {
        b.observations = json::observations_from_json(observations);
    } catch (const JsonError&) {
    }
    b.last_updated = parse_instant_or_now(last_updated);
    return b;
}

Pattern parse_pattern_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    const std::string_view trigger = col_utf8(s, 1);
    const std::string actions = col_lossy_text(s, 2);
    const uint32_t frequency = col_count(s, 3);
    const std::string last_seen = col_lossy_text(s, 4);

    Pattern p;
    p.id = parse_uuid_or_new(id);
    p.trigger = trigger;
    // As with observations, unreadable actions leave the default list rather than losing the
    // pattern.
    try {
        p.actions = json::strings_from_json(actions);
    } catch (const JsonError&) {
    }
    p.frequency = frequency;
    p.last_seen = parse_instant_or_now(last_seen);
    return p;
}

// The belief's id, observations and time as the texts the upsert binds, built once before binding.
BeliefTexts::BeliefTexts(const Belief& b)
        : id(b.id),
          observations(json::observations_to_json(b.observations)),
          last_updated(timestamp(b.last_updated)) {}

PatternTexts::PatternTexts(const Pattern& p)
    : id(p.id), actions(json::strings_to_json(p.actions)), last_seen(timestamp(p.last_seen)) {}

// Parameters ?1 to ?5 in the order id, trigger, actions, frequency, last seen: id, actions and
// time come from this object, trigger and frequency straight from `p`.
void PatternTexts::bind(sqlite3* db, sqlite3_stmt* s, const Pattern& p) const {
        bind_text(db, s, 1, id.view());
        bind_text(db, s, 2, p.trigger);
        bind_text(db, s, 3, actions);
        bind_i64(db, s, 4, p.frequency);
        bind_text(db, s, 5, last_seen);
}

// The reset lets one cached statement serve every link of a loop; callers pass the same `st` for
// each target.
void write_link(Connection& c, sqlite3_stmt* st, const IdText& source, const IdText& target,
                LinkRelation relation, float strength) {
    sqlite3_reset(st);
    bind_text(c.db, st, 1, source.view());
    bind_text(c.db, st, 2, target.view());
    bind_text(c.db, st, 3, as_str(relation));
    bind_f64(c.db, st, 4, static_cast<double>(strength));
    run_write(c.db, st);
}

}  // namespace sqlite_detail

using namespace sqlite_detail;

namespace {

// At most one row, since kBeliefUpsert treats key as unique.
constexpr std::string_view kBeliefByKey =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE key = ?1";

// Keyed on the belief's key, so a stored belief keeps its id whatever the changed one carries.
constexpr std::string_view kBeliefUpsert =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5) ON CONFLICT(key) DO UPDATE SET probability=excluded.probability, "
    "observations_json=excluded.observations_json, last_updated=excluded.last_updated";

// Beliefs at or above ?1, most probable first.
constexpr std::string_view kBeliefsAbove =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE "
    "probability >= ?1 ORDER BY probability DESC";

// Patterns seen at least ?1 times, most frequent first.
constexpr std::string_view kPatternsFrom =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE frequency >= ?1 "
    "ORDER BY frequency DESC";

// INSERT OR REPLACE: a link that collides with a stored one replaces it, so storing the same link
// again updates its strength rather than failing.
constexpr std::string_view kLinkUpsert =
    "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES (?1, ?2, ?3, "
    "?4)";

}  // namespace

void SqliteStorage::store_links(const Uuid& source, const std::vector<Uuid>& targets,
                                LinkRelation relation, float strength) {
    if (targets.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        // One transaction for all (one commit instead of one per link); a failure commits
        // the links before it, as separate writes would have left them.
        WriteTransaction tx(c);
        try {
            const IdText source_text(source);
            CachedStmt st(c, kLinkUpsert);
            for (const Uuid& target : targets)
                write_link(c, st.get(), source_text, IdText(target), relation, strength);
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

void SqliteStorage::link_and_rescore(const Uuid& source, const std::vector<Uuid>& targets,
                                     LinkRelation relation, float strength,
                                     const SalienceChange& change, size_t& done) {
    // Set before the early return so an empty target list reports 0; afterwards it counts the
    // targets fully handled, which on a throw tells the caller how many the partial commit kept.
    done = 0;
    if (targets.empty()) return;
    Connection& c = *conn_;
    c.locked([&] {
        WriteTransaction tx(c);
        try {
            const IdText source_text(source);
            CachedStmt link(c, kLinkUpsert);
            CachedStmt read(c, kMemoryById);
            CachedStmt write(c, kSalienceUpdate);
            for (const Uuid& target : targets) {
                const IdText target_text(target);
                write_link(c, link.get(), source_text, target_text, relation, strength);
                // The whole row is read, as get_memory reads it: a row that does not read
                // fails here as it fails there.
                std::optional<Salience> stored;
                // Reset before binding, as the statement is cached and may still hold the previous
                // target's step.
                sqlite3_reset(read.get());
                bind_text(c.db, read.get(), 1, target_text.view());
                // A target with no memory row is still linked and counted in `done`, just not
                // rescored.
                if (step(c.db, read.get())) {
                    BadRow bad;
                    std::optional<MemObject> m = read_memory_row(read.get(), bad);
                    if (!m) throw bad.to_error();
                    stored = m->salience;
                }
                // Reset again so the read is finished before the salience write for this target
                // runs.
                sqlite3_reset(read.get());
                // `change` maps the stored salience to the new one; only targets that read get a
                // write.
                if (stored) write_salience(c, write.get(), target_text, change(*stored));
                ++done;
            }
        } catch (const NorvexError&) {
            tx.commit_done_part();
            throw;
        }
        tx.commit();
    });
}

Belief SqliteStorage::change_belief(std::string_view key, const BeliefChange& change) {
    Connection& c = *conn_;
    return c.locked([&] {
        // The file's write lock from the read on: another connection's change waits for the
        // commit and then reads this one's result.
        WriteTransaction tx(c);
        std::optional<Belief> stored;
        {
            CachedStmt st(c, kBeliefByKey);
            bind_text(c.db, st.get(), 1, key);
            if (step(c.db, st.get())) stored = read_one_row(st.get(), "beliefs", parse_belief_row);
        }
        // `change` receives std::nullopt when no belief has `key`; whatever it returns is written
        // back and returned.
        Belief changed = change(std::move(stored));
        {
            const BeliefTexts texts(changed);
            CachedStmt st(c, kBeliefUpsert);
            bind_text(c.db, st.get(), 1, texts.id.view());
            // The key is bound from the argument, not from the changed belief, so the row written
            // is always the one that was read.
            bind_text(c.db, st.get(), 2, key);
            bind_f64(c.db, st.get(), 3, static_cast<double>(changed.probability));
            bind_text(c.db, st.get(), 4, texts.observations);
            bind_text(c.db, st.get(), 5, texts.last_updated);
            run_write(c.db, st.get());
        }
        tx.commit();
        return changed;
    });
}

std::vector<Belief> SqliteStorage::list_beliefs_above(float threshold) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kBeliefsAbove);
        bind_f64(c.db, st.get(), 1, static_cast<double>(threshold));
        return collect_rows(c.db, st.get(), "beliefs", parse_belief_row);
    });
}

std::vector<Pattern> SqliteStorage::list_patterns(uint32_t min_frequency) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kPatternsFrom);
        // A uint32_t always fits the 64-bit parameter, so the bound threshold is exact.
        bind_i64(c.db, st.get(), 1, min_frequency);
        return collect_rows(c.db, st.get(), "patterns", parse_pattern_row);
    });
}

}  // namespace norvex_core
