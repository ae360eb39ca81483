// The people and channel_identities tables as more than one unit reads and writes them: the
// person row reader (which repairs rather than skips), the identity loader and writer, and the
// column texts of a person. Bodies in sqlite_people.cpp.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "records/person.h"
#include "storage/sqlite_connection.h"

namespace norvex_core::sqlite_detail {

#define PERSON_COLUMNS                                                                      \
    "id, display_name, relationship, first_seen, last_seen, interaction_count, tags_json, " \
    "notes_json, communication_style_json"

inline constexpr std::string_view kPersonDelete = "DELETE FROM people WHERE id = ?1";

// Reads one row of the person columns. A person is never skipped, since skipping would cut
// a user off from their history and the next message would create a second person: what does
// not read is repaired (new id, current instant, empty lists and map, text with U+FFFD for
// bytes that do not decode, a saturated count). Identities are left empty for the loader.
Person parse_person_row(sqlite3_stmt* s);

// The identity loader: runs under the lock the caller already holds.
std::vector<ChannelIdentity> load_identities(Connection& c, const Uuid& person_id);

// Binds ?1 to ?9 of the person insert and update from texts that outlive the step.
struct PersonTexts {
    IdText id;
    std::string first_seen, last_seen, tags, notes, style;
    explicit PersonTexts(const Person& p);
    void bind(sqlite3* db, sqlite3_stmt* s, const Person& p) const;
};

// Runs an identity statement (upsert or insert) once per identity, in order.
void write_identities(Connection& c, std::string_view sql, const IdText& person_id,
                      const std::vector<ChannelIdentity>& identities);

}  // namespace norvex_core::sqlite_detail
