// The beliefs, patterns and links tables as more than one unit reads and writes them: the row
// readers (the key or trigger must read; the rest is repaired), the column texts of a belief
// and a pattern, and a link write. Bodies in sqlite_knowledge.cpp.
#pragma once

#include <sqlite3.h>

#include <string>

#include "records/belief.h"
#include "records/memory.h"
#include "records/pattern.h"
#include "storage/sqlite_connection.h"

namespace norvex_core::sqlite_detail {

// Reads one belief row. The key and the probability are the belief: a key that is no UTF-8
// text or a probability that is no number throws RowFault. The rest is repaired.
Belief parse_belief_row(sqlite3_stmt* s);

// Reads one pattern row. The trigger is the pattern: one that is no UTF-8 text throws
// RowFault. The rest is repaired (the frequency saturated like a count).
Pattern parse_pattern_row(sqlite3_stmt* s);

struct BeliefTexts {
    IdText id;
    std::string observations, last_updated;
    explicit BeliefTexts(const Belief& b);
};

struct PatternTexts {
    IdText id;
    std::string actions, last_seen;
    explicit PatternTexts(const Pattern& p);
    // Binds ?1 to ?5 of the pattern insert and update.
    void bind(sqlite3* db, sqlite3_stmt* s, const Pattern& p) const;
};

// Writes one link with a link upsert statement (reset first, so one statement serves a batch).
void write_link(Connection& c, sqlite3_stmt* st, const IdText& source, const IdText& target,
                LinkRelation relation, float strength);

}  // namespace norvex_core::sqlite_detail
