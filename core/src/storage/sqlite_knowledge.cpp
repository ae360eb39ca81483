// SqliteStorage: links between memories, beliefs and patterns.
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

#include "records/error.h"
#include "support/log.h"
#include "support/text.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

constexpr std::string_view kBeliefInsert =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5)";

constexpr std::string_view kBeliefByKey =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE key = ?1";

constexpr std::string_view kBeliefUpdate =
    "UPDATE beliefs SET probability=?2, observations_json=?3, last_updated=?4 WHERE id=?1";

// Keyed on the belief's key, so a stored belief keeps its id whatever the changed one carries.
constexpr std::string_view kBeliefUpsert =
    "INSERT INTO beliefs (id, key, probability, observations_json, last_updated) VALUES (?1, ?2, "
    "?3, ?4, ?5) ON CONFLICT(key) DO UPDATE SET probability=excluded.probability, "
    "observations_json=excluded.observations_json, last_updated=excluded.last_updated";

constexpr std::string_view kBeliefsAbove =
    "SELECT id, key, probability, observations_json, last_updated FROM beliefs WHERE "
    "probability >= ?1 ORDER BY probability DESC";

constexpr std::string_view kPatternInsert =
    "INSERT INTO patterns (id, trigger, actions_json, frequency, last_seen) VALUES (?1, ?2, ?3, "
    "?4, ?5)";

constexpr std::string_view kPatternByTrigger =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE trigger = ?1";

constexpr std::string_view kPatternUpdate =
    "UPDATE patterns SET trigger=?2, actions_json=?3, frequency=?4, last_seen=?5 WHERE id=?1";

constexpr std::string_view kPatternsFrom =
    "SELECT id, trigger, actions_json, frequency, last_seen FROM patterns WHERE frequency >= ?1 "
    "ORDER BY frequency DESC";

constexpr std::string_view kLinkUpsert =
    "INSERT OR REPLACE INTO links (source_id, target_id, relation, strength) VALUES (?1, ?2, ?3, "
    "?4)";

constexpr std::string_view kLinksOfSource =
    "SELECT target_id, relation, strength FROM links WHERE source_id = ?1";

}  // namespace

void SqliteStorage::store_link(const Uuid& source, const Uuid& target, LinkRelation relation,
                               float strength) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText source_text(source);
        const IdText target_text(target);
        CachedStmt st(c, kLinkUpsert);
        write_link(c, st.get(), source_text, target_text, relation, strength);
    });
}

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
                sqlite3_reset(read.get());
                bind_text(c.db, read.get(), 1, target_text.view());
                if (step(c.db, read.get())) {
                    BadRow bad;
                    std::optional<MemObject> m = parse_mem_row(read.get(), bad);
                    if (!m) throw bad.to_error();
                    stored = m->salience;
                }
                sqlite3_reset(read.get());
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

std::vector<MemLink> SqliteStorage::get_links(const Uuid& source) const {
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText source_text(source);
        CachedStmt st(c, kLinksOfSource);
        bind_text(c.db, st.get(), 1, source_text.view());
        // A link whose target does not read is skipped, not repaired: a link to an unknown
        // target would be a wrong link.
        return collect_rows(c.db, st.get(), "links", [](sqlite3_stmt* row) {
            const std::string_view target = col_text(row, 0);
            const std::string_view relation = col_text(row, 1);
            const float strength = static_cast<float>(col_f64(row, 2));
            MemLink link;
            std::optional<Uuid> target_id = Uuid::try_parse(target);
            if (!target_id) throw RowFault("target_id", "not a UUID: " + col_lossy_text(row, 0));
            link.target_id = *target_id;
            link.relation = link_relation_from_str(relation).value_or(LinkRelation::RelatedTo);
            link.strength = strength;
            return link;
        });
    });
}

void SqliteStorage::store_belief(const Belief& belief) {
    Connection& c = *conn_;
    c.locked([&] {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefInsert);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_text(c.db, st.get(), 2, belief.key);
        bind_f64(c.db, st.get(), 3, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 4, texts.observations);
        bind_text(c.db, st.get(), 5, texts.last_updated);
        run_write(c.db, st.get());
    });
}

std::optional<Belief> SqliteStorage::get_belief(std::string_view key) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Belief> {
        CachedStmt st(c, kBeliefByKey);
        bind_text(c.db, st.get(), 1, key);
        if (!step(c.db, st.get())) return std::nullopt;
        return read_one_row(st.get(), "beliefs", parse_belief_row);
    });
}

void SqliteStorage::update_belief(const Belief& belief) {
    Connection& c = *conn_;
    c.locked([&] {
        const BeliefTexts texts(belief);
        CachedStmt st(c, kBeliefUpdate);
        bind_text(c.db, st.get(), 1, texts.id.view());
        bind_f64(c.db, st.get(), 2, static_cast<double>(belief.probability));
        bind_text(c.db, st.get(), 3, texts.observations);
        bind_text(c.db, st.get(), 4, texts.last_updated);
        run_write(c.db, st.get());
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
        Belief changed = change(std::move(stored));
        {
            const BeliefTexts texts(changed);
            CachedStmt st(c, kBeliefUpsert);
            bind_text(c.db, st.get(), 1, texts.id.view());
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

void SqliteStorage::store_pattern(const Pattern& pattern) {
    Connection& c = *conn_;
    c.locked([&] {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternInsert);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

std::optional<Pattern> SqliteStorage::get_pattern(std::string_view trigger) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Pattern> {
        CachedStmt st(c, kPatternByTrigger);
        bind_text(c.db, st.get(), 1, trigger);
        if (!step(c.db, st.get())) return std::nullopt;
        return read_one_row(st.get(), "patterns", parse_pattern_row);
    });
}

void SqliteStorage::update_pattern(const Pattern& pattern) {
    Connection& c = *conn_;
    c.locked([&] {
        const PatternTexts texts(pattern);
        CachedStmt st(c, kPatternUpdate);
        texts.bind(c.db, st.get(), pattern);
        run_write(c.db, st.get());
    });
}

std::vector<Pattern> SqliteStorage::list_patterns(uint32_t min_frequency) const {
    Connection& c = *conn_;
    return c.locked([&] {
        CachedStmt st(c, kPatternsFrom);
        bind_i64(c.db, st.get(), 1, min_frequency);
        return collect_rows(c.db, st.get(), "patterns", parse_pattern_row);
    });
}

}  // namespace norvex_core
