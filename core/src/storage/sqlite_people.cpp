// SqliteStorage: people and their channel identities.
#include "storage/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/error.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_people_rows.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

namespace sqlite_detail {

// Columns 0 to 3 in the order load_identities reads them; with no ORDER BY, the order of one
// person's identities is whatever SQLite's plan gives.
constexpr std::string_view kIdentitiesOfPerson =
    "SELECT channel, channel_user_id, username, display_name FROM channel_identities WHERE "
    "person_id = ?1";

// Every column is read as text first, then the id and instants are parsed with fallbacks. Each
// JSON field is parsed in its own try, so one damaged text leaves only that field at its default.
// For example, a tags_json of "[1" throws JsonError and p.tags stays empty, while the notes and
// style still read. Positions 0 to 8 match PERSON_COLUMNS and the p.-prefixed list of
// kPersonByIdentity, so both statements can use this reader.
Person parse_person_row(sqlite3_stmt* s) {
    const std::string id = col_lossy_text(s, 0);
    std::string display_name = col_lossy_text(s, 1);
    std::string relationship = col_lossy_text(s, 2);
    const std::string first_seen = col_lossy_text(s, 3);
    const std::string last_seen = col_lossy_text(s, 4);
    const uint32_t interaction_count = col_count(s, 5);
    const std::string tags = col_lossy_text(s, 6);
    const std::string notes = col_lossy_text(s, 7);
    const std::string style = col_lossy_text(s, 8);

    Person p;
    // A damaged id becomes a fresh id. Identities are later loaded by this parsed id, so such a
    // person comes back with no identities.
    p.id = parse_uuid_or_new(id);
    p.display_name = std::move(display_name);
    p.relationship = std::move(relationship);
    p.first_seen = parse_instant_or_now(first_seen);
    p.last_seen = parse_instant_or_now(last_seen);
    p.interaction_count = interaction_count;
    // A JsonError is swallowed, which leaves the field as the default Person holds.
    try {
        p.tags = json::strings_from_json(tags);
    } catch (const JsonError&) {
    }
    try {
        p.notes = json::strings_from_json(notes);
    } catch (const JsonError&) {
    }
    try {
        p.communication_style = json::style_from_json(style);
    } catch (const JsonError&) {
    }
    return p;
}

// Binds the person id as text and collects every matching identity row. It runs inside whatever
// snapshot or transaction the caller has open, so it agrees with the person row read just before
// it.
std::vector<ChannelIdentity> load_identities(Connection& c, const Uuid& person_id) {
    const IdText id(person_id);
    CachedStmt st(c, kIdentitiesOfPerson);
    bind_text(c.db, st.get(), 1, id.view());
    std::vector<ChannelIdentity> out;
    while (step(c.db, st.get())) {
        ChannelIdentity ci;
        // Repaired like the person row: an identity is what ties messages to the person.
        ci.channel = col_lossy_text(st.get(), 0);
        ci.channel_user_id = col_lossy_text(st.get(), 1);
        // The two optional columns use the optional reader, which pairs with bind_opt_text in
        // write_identities.
        ci.username = col_opt_lossy_text(st.get(), 2);
        ci.display_name = col_opt_lossy_text(st.get(), 3);
        out.push_back(std::move(ci));
    }
    return out;
}

// The derived texts live as members, so the pointers bound in bind stay valid through the step.
// display_name and relationship are bound straight from the Person, so bind must be given the same
// Person these texts were built from.
PersonTexts::PersonTexts(const Person& p)
        : id(p.id),
          first_seen(timestamp(p.first_seen)),
          last_seen(timestamp(p.last_seen)),
          tags(json::strings_to_json(p.tags)),
          notes(json::strings_to_json(p.notes)),
          style(json::style_to_json(p.communication_style)) {}

void PersonTexts::bind(sqlite3* db, sqlite3_stmt* s, const Person& p) const {
        bind_text(db, s, 1, id.view());
        bind_text(db, s, 2, p.display_name);
        bind_text(db, s, 3, p.relationship);
        bind_text(db, s, 4, first_seen);
        bind_text(db, s, 5, last_seen);
        // interaction_count is 32-bit unsigned, so it always fits the 64-bit bind.
        bind_i64(db, s, 6, p.interaction_count);
        bind_text(db, s, 7, tags);
        bind_text(db, s, 8, notes);
        bind_text(db, s, 9, style);
}

// An empty list returns before any statement is prepared. Otherwise the one cached statement is
// rebound and run once per identity, in list order.
void write_identities(Connection& c, std::string_view sql, const IdText& person_id,
                      const std::vector<ChannelIdentity>& identities) {
    if (identities.empty()) return;
    CachedStmt st(c, sql);
    for (const ChannelIdentity& ci : identities) {
        // Reset before rebinding, because the statement was stepped for the previous identity.
        sqlite3_reset(st.get());
        bind_text(c.db, st.get(), 1, person_id.view());
        bind_text(c.db, st.get(), 2, ci.channel);
        bind_text(c.db, st.get(), 3, ci.channel_user_id);
        bind_opt_text(c.db, st.get(), 4, ci.username);
        bind_opt_text(c.db, st.get(), 5, ci.display_name);
        run_write(c.db, st.get());
    }
}

}  // namespace sqlite_detail

using namespace sqlite_detail;

namespace {

// Placeholders ?1 to ?9 follow PERSON_COLUMNS, which is the order PersonTexts::bind fills.
constexpr std::string_view kPersonInsert =
    "INSERT INTO people (" PERSON_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Same parameter positions as the insert, with the id at ?1 in the WHERE, so PersonTexts::bind
// serves both statements.
constexpr std::string_view kPersonUpdate =
    "UPDATE people SET display_name=?2, relationship=?3, first_seen=?4, last_seen=?5, "
    "interaction_count=?6, tags_json=?7, notes_json=?8, communication_style_json=?9 WHERE id=?1";

constexpr std::string_view kPersonById = "SELECT " PERSON_COLUMNS " FROM people WHERE id = ?1";

// The timestamps are compared as text; as noted for kRecordInteraction, the stored texts order as
// the instants do, so the most recently seen person comes first.
constexpr std::string_view kAllPeople =
    "SELECT " PERSON_COLUMNS " FROM people ORDER BY last_seen DESC";

// The p. columns repeat PERSON_COLUMNS in order, so parse_person_row reads this join as it reads a
// plain person select. Only the first row is used.
constexpr std::string_view kPersonByIdentity =
    "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, "
    "p.interaction_count, p.tags_json, p.notes_json, p.communication_style_json"
    " FROM people p"
    " INNER JOIN channel_identities ci ON ci.person_id = p.id"
    " WHERE ci.channel = ?1 AND ci.channel_user_id = ?2";

constexpr std::string_view kIdentityInsert =
    "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";

// Only the first row is read. link_identity keeps the result as raw text, and find_or_store_person
// parses it as a UUID.
constexpr std::string_view kPersonIdByIdentity =
    "SELECT person_id FROM channel_identities WHERE channel = ?1 AND channel_user_id = ?2";

// One more interaction, counted inside the statement so that concurrent writers never lose
// one. A stored count outside the 32-bit range (a damaged row) is clamped first, as the
// person reader clamps it. The times only widen: a message dated before the person was first
// seen (an import of old messages) moves first_seen back, and last_seen never moves back
// (the stored timestamp texts order as the instants do).
constexpr std::string_view kRecordInteraction =
    "UPDATE people SET interaction_count = MIN(MAX(0, MIN(CAST(interaction_count AS INTEGER), "
    "4294967295)) + ?3, 4294967295), last_seen = MAX(last_seen, ?2), "
    "first_seen = MIN(first_seen, ?2) WHERE id = ?1";

// Only the display name changes. sqlite3_changes64 counts the matched row even when the name is
// unchanged, so rename_person sees 0 only for a missing person.
constexpr std::string_view kRenamePerson = "UPDATE people SET display_name = ?2 WHERE id = ?1";

constexpr std::string_view kMoveIdentities =
    "UPDATE channel_identities SET person_id = ?1 WHERE person_id = ?2";

// Every memory whose source is person ?2 gets person ?1 as its source. The id is replaced in
// the stored text as written, so the rest of the row keeps its bytes; a text written with
// other spacing is rewritten through the JSON functions instead.
constexpr std::string_view kMoveMemorySources =
    "UPDATE memories SET source_json = CASE WHEN instr(source_json, '\"identity_id\":\"' || ?2 "
    "|| '\"') > 0 THEN replace(source_json, '\"identity_id\":\"' || ?2 || '\"', "
    "'\"identity_id\":\"' || ?1 || '\"') ELSE json_set(source_json, '$.identity_id', ?1) END "
    "WHERE (instr(source_json, ?2) > 0 OR instr(source_json, '\\') > 0) AND "
    "json_extract(CASE WHEN json_valid(source_json) THEN source_json END, '$.identity_id') = ?2";

// Inserts the person row and its identity rows; the caller holds a write transaction.
void insert_person(Connection& c, const Person& person, std::string_view identity_sql) {
    // texts.id is reused for the identity rows, so they carry exactly the id text written into the
    // person row.
    const PersonTexts texts(person);
    {
        // The block ends the person insert before the identity statements run.
        CachedStmt st(c, kPersonInsert);
        texts.bind(c.db, st.get(), person);
        run_write(c.db, st.get());
    }
    write_identities(c, identity_sql, texts.id, person.identities);
}

// The person row with its identities; the caller holds the lock (and a snapshot when the two
// reads must agree).
std::optional<Person> read_person(Connection& c, const IdText& id) {
    // Two reads, the person row and then its identities; the caller's snapshot or transaction
    // keeps them consistent.
    Person p;
    {
        CachedStmt st(c, kPersonById);
        bind_text(c.db, st.get(), 1, id.view());
        // A missing person returns before any identity query runs.
        if (!step(c.db, st.get())) return std::nullopt;
        p = parse_person_row(st.get());
    }
    p.identities = load_identities(c, p.id);
    return p;
}

// The person row alone (no identities) by id; the caller holds the lock.
std::optional<Person> read_person_row(Connection& c, const IdText& id) {
    // Used by merge and link, where identities are moved by SQL rather than rewritten from the
    // record.
    CachedStmt st(c, kPersonById);
    bind_text(c.db, st.get(), 1, id.view());
    if (!step(c.db, st.get())) return std::nullopt;
    return parse_person_row(st.get());
}

// The channel:user form used in error messages; for example, ("chat", "42") gives "chat:42".
std::string identity_text(std::string_view channel, std::string_view channel_user_id) {
    return std::string(channel) + ":" + std::string(channel_user_id);
}

// Moves everything of `other` to `keep` and deletes `other`; both rows exist and differ. The
// caller holds a write transaction. Returns the number of memories whose source moved.
uint64_t merge_into(Connection& c, Person keep, const Person& other) {
    // Order of the steps: identities, then memory sources, then keep's rewritten row, then the
    // deletion of other. By the time other's row is deleted, no identity still names it.
    const IdText keep_id(keep.id), other_id(other.id);
    {
        CachedStmt st(c, kMoveIdentities);
        bind_text(c.db, st.get(), 1, keep_id.view());
        bind_text(c.db, st.get(), 2, other_id.view());
        run_write(c.db, st.get());
    }
    uint64_t moved = 0;
    {
        CachedStmt st(c, kMoveMemorySources);
        bind_text(c.db, st.get(), 1, keep_id.view());
        bind_text(c.db, st.get(), 2, other_id.view());
        run_write(c.db, st.get());
        // Read immediately after the memory-source update, before another statement replaces the
        // change count; it is the number of memories whose source moved.
        moved = static_cast<uint64_t>(sqlite3_changes64(c.db));
    }
    // One person: interactions add up (saturating as counting does), the first and last
    // sightings span both, and what `keep` lacks it takes from `other`.
    const uint64_t count = uint64_t{keep.interaction_count} + other.interaction_count;
    // The sum is taken in 64 bits and then clamped. For example, 4294967000 + 500 = 4294967500
    // becomes 4294967295.
    keep.interaction_count = static_cast<uint32_t>(
        std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
    keep.first_seen = std::min(keep.first_seen, other.first_seen);
    keep.last_seen = std::max(keep.last_seen, other.last_seen);
    // keep's display name always wins; its relationship is replaced only when empty.
    if (keep.relationship.empty()) keep.relationship = other.relationship;
    // Tags are added only when keep lacks them, which also drops repeats within other's own list.
    for (const std::string& tag : other.tags)
        if (std::find(keep.tags.begin(), keep.tags.end(), tag) == keep.tags.end())
            keep.tags.push_back(tag);
    // Notes are appended without checks, so a note both people hold appears twice.
    for (const std::string& note : other.notes) keep.notes.push_back(note);
    // Style entries are matched by key; on a shared key keep's value stays, and only keys new to
    // keep are appended.
    for (const auto& entry : other.communication_style) {
        const bool known = std::any_of(
            keep.communication_style.begin(), keep.communication_style.end(),
            [&entry](const auto& mine) { return mine.first == entry.first; });
        if (!known) keep.communication_style.push_back(entry);
    }
    {
        // keep is the merged by-value copy. The update writes its row fields; its identities were
        // already moved by kMoveIdentities.
        const PersonTexts texts(keep);
        CachedStmt st(c, kPersonUpdate);
        texts.bind(c.db, st.get(), keep);
        run_write(c.db, st.get());
    }
    CachedStmt st(c, kPersonDelete);
    bind_text(c.db, st.get(), 1, other_id.view());
    run_write(c.db, st.get());
    return moved;
}

}  // namespace

// A self-merge is refused before any locking. Inside the transaction, both rows must read, or
// not_found is thrown before commit.
PeopleMerge SqliteStorage::merge_people(const Uuid& keep, const Uuid& other) {
    if (keep == other)
        throw NorvexError::invalid_input("cannot merge person " + keep.to_string() +
                                         " with itself");
    Connection& c = *conn_;
    return c.locked([&] {
        WriteTransaction tx(c);
        std::optional<Person> kept = read_person_row(c, IdText(keep));
        if (!kept) throw NorvexError::not_found("Person " + keep.to_string());
        std::optional<Person> gone = read_person_row(c, IdText(other));
        if (!gone) throw NorvexError::not_found("Person " + other.to_string());
        PeopleMerge out;
        out.memories_moved = merge_into(c, std::move(*kept), *gone);
        // value() holds because keep's row was just rewritten in this same transaction.
        out.person = read_person(c, IdText(keep)).value();
        tx.commit();
        return out;
    });
}

// Three outcomes. An unowned identity is inserted for the person. One the person already owns
// writes nothing. One owned by someone else either merges that owner into this person, when merge
// is set, or throws.
PeopleMerge SqliteStorage::link_identity(const Uuid& person_id, const ChannelIdentity& identity,
                                         bool merge) {
    Connection& c = *conn_;
    return c.locked([&] {
        WriteTransaction tx(c);
        const IdText id(person_id);
        std::optional<Person> person = read_person_row(c, id);
        if (!person) throw NorvexError::not_found("Person " + person_id.to_string());
        std::optional<std::string> owner;
        {
            CachedStmt st(c, kPersonIdByIdentity);
            bind_text(c.db, st.get(), 1, identity.channel);
            bind_text(c.db, st.get(), 2, identity.channel_user_id);
            // The owner is kept as raw text, so an id that does not parse can still be quoted in
            // the error.
            if (step(c.db, st.get())) owner = std::string(col_text(st.get(), 0));
        }
        PeopleMerge out;
        if (!owner) {
            write_identities(c, kIdentityInsert, id, {identity});
        } else if (*owner != id.view()) {
            // An owner text that is not a UUID leaves other empty, which leads to the storage
            // error below.
            const std::optional<Uuid> owner_id = Uuid::try_parse(*owner);
            std::optional<Person> other;
            if (owner_id) other = read_person_row(c, IdText(*owner_id));
            if (!other)
                throw NorvexError::storage("the identity " +
                                           identity_text(identity.channel,
                                                         identity.channel_user_id) +
                                           " belongs to a person that cannot be read (" +
                                           *owner + ")");
            if (!merge)
                throw NorvexError::invalid_input(
                    "the identity " +
                    identity_text(identity.channel, identity.channel_user_id) +
                    " belongs to another person (" + *owner +
                    "); merge the two people to join them");
            // The other owner is merged into person_id, so the disputed identity arrives along
            // with all of that owner's identities.
            out.memories_moved = merge_into(c, std::move(*person), *other);
        }
        out.person = read_person(c, id).value();
        tx.commit();
        return out;
    });
}

// The change count after the update tells whether the person exists; on 0 it throws before commit.
Person SqliteStorage::rename_person(const Uuid& person_id, std::string_view name) {
    Connection& c = *conn_;
    return c.locked([&] {
        WriteTransaction tx(c);
        const IdText id(person_id);
        {
            CachedStmt st(c, kRenamePerson);
            bind_text(c.db, st.get(), 1, id.view());
            bind_text(c.db, st.get(), 2, name);
            run_write(c.db, st.get());
        }
        if (sqlite3_changes64(c.db) == 0)
            throw NorvexError::not_found("Person " + person_id.to_string());
        Person p = read_person(c, id).value();
        tx.commit();
        return p;
    });
}

// Only the first identity is looked up. When it has a readable owner, that stored person is
// returned and the candidate's other fields are ignored. Otherwise the candidate is inserted with
// all its identities and returned as given, not reread.
Person SqliteStorage::find_or_store_person(const Person& candidate) {
    Connection& c = *conn_;
    return c.locked([&]() -> Person {
        WriteTransaction tx(c);
        if (!candidate.identities.empty()) {
            const ChannelIdentity& identity = candidate.identities.front();
            std::optional<Uuid> owner;
            {
                CachedStmt st(c, kPersonIdByIdentity);
                bind_text(c.db, st.get(), 1, identity.channel);
                bind_text(c.db, st.get(), 2, identity.channel_user_id);
                if (step(c.db, st.get())) owner = Uuid::try_parse(col_text(st.get(), 0));
            }
            if (owner) {
                if (std::optional<Person> found = read_person(c, IdText(*owner))) {
                    tx.commit();
                    return std::move(*found);
                }
            }
        }
        // A plain insert: an identity row left behind by a damaged file fails loudly here
        // instead of being taken over silently.
        insert_person(c, candidate, kIdentityInsert);
        tx.commit();
        return candidate;
    });
}

// One statement, with no explicit transaction. For an unknown person_id the update matches no row
// and nothing is reported. The clamp lives in the SQL: a stored 4294967290 plus a count of 10
// gives MIN(4294967300, 4294967295) = 4294967295.
void SqliteStorage::record_interactions(const Uuid& person_id, uint32_t count, Instant at) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id(person_id);
        const std::string at_text = timestamp(at);
        CachedStmt st(c, kRecordInteraction);
        bind_text(c.db, st.get(), 1, id.view());
        bind_text(c.db, st.get(), 2, at_text);
        bind_i64(c.db, st.get(), 3, count);
        run_write(c.db, st.get());
    });
}

bool SqliteStorage::hold_person(const Uuid& person_id) {
    // One write transaction at a time: inside the caller's, the row read stays as read.
    Connection& c = *conn_;
    return c.locked([&] {
        const IdText id(person_id);
        // Opens no transaction of its own and only reports whether the row exists.
        CachedStmt st(c, "SELECT 1 FROM people WHERE id = ?1");
        bind_text(c.db, st.get(), 1, id.view());
        return step(c.db, st.get());
    });
}

std::optional<Person> SqliteStorage::get_person(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Person> {
        // The snapshot keeps the person row and its identities from the same state of the file.
        ReadSnapshot snapshot(c);
        return read_person(c, IdText(id));
    });
}

std::optional<Person> SqliteStorage::find_person_by_channel_identity(
    std::string_view channel, std::string_view channel_user_id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Person> {
        ReadSnapshot snapshot(c);
        Person p;
        {
            CachedStmt st(c, kPersonByIdentity);
            bind_text(c.db, st.get(), 1, channel);
            bind_text(c.db, st.get(), 2, channel_user_id);
            // Only the first matching row is taken.
            if (!step(c.db, st.get())) return std::nullopt;
            p = parse_person_row(st.get());
        }
        p.identities = load_identities(c, p.id);
        return p;
    });
}

// One identity query per person, all inside one snapshot, so the list and its identities agree.
std::vector<Person> SqliteStorage::list_people() const {
    Connection& c = *conn_;
    return c.locked([&] {
        ReadSnapshot snapshot(c);
        CachedStmt st(c, kAllPeople);
        std::vector<Person> out;
        while (step(c.db, st.get())) {
            Person p = parse_person_row(st.get());
            p.identities = load_identities(c, p.id);
            out.push_back(std::move(p));
        }
        return out;
    });
}

}  // namespace norvex_core
