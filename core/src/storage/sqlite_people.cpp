// SqliteStorage: people and their channel identities.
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

constexpr std::string_view kPersonInsert =
    "INSERT INTO people (" PERSON_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kPersonUpdate =
    "UPDATE people SET display_name=?2, relationship=?3, first_seen=?4, last_seen=?5, "
    "interaction_count=?6, tags_json=?7, notes_json=?8, communication_style_json=?9 WHERE id=?1";

constexpr std::string_view kPersonById = "SELECT " PERSON_COLUMNS " FROM people WHERE id = ?1";

constexpr std::string_view kAllPeople =
    "SELECT " PERSON_COLUMNS " FROM people ORDER BY last_seen DESC";

constexpr std::string_view kPersonByIdentity =
    "SELECT p.id, p.display_name, p.relationship, p.first_seen, p.last_seen, "
    "p.interaction_count, p.tags_json, p.notes_json, p.communication_style_json"
    " FROM people p"
    " INNER JOIN channel_identities ci ON ci.person_id = p.id"
    " WHERE ci.channel = ?1 AND ci.channel_user_id = ?2";

constexpr std::string_view kIdentityUpsert =
    "INSERT OR REPLACE INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kIdentityInsert =
    "INSERT INTO channel_identities (person_id, channel, channel_user_id, username, "
    "display_name) VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kIdentitiesDelete =
    "DELETE FROM channel_identities WHERE person_id = ?1";

constexpr std::string_view kPersonIdByIdentity =
    "SELECT person_id FROM channel_identities WHERE channel = ?1 AND channel_user_id = ?2";

// One more interaction, counted inside the statement so that concurrent writers never lose
// one. A stored count outside the 32-bit range (a damaged row) is clamped first, as the
// person reader clamps it.
constexpr std::string_view kRecordInteraction =
    "UPDATE people SET interaction_count = MAX(0, MIN(CAST(interaction_count AS INTEGER), "
    "4294967294)) + 1, last_seen = ?2 WHERE id = ?1";

// Inserts the person row and its identity rows; the caller holds a write transaction.
void insert_person(Connection& c, const Person& person, std::string_view identity_sql) {
    const PersonTexts texts(person);
    {
        CachedStmt st(c, kPersonInsert);
        texts.bind(c.db, st.get(), person);
        run_write(c.db, st.get());
    }
    write_identities(c, identity_sql, texts.id, person.identities);
}

// The person row with its identities; the caller holds the lock (and a snapshot when the two
// reads must agree).
std::optional<Person> read_person(Connection& c, const IdText& id) {
    Person p;
    {
        CachedStmt st(c, kPersonById);
        bind_text(c.db, st.get(), 1, id.view());
        if (!step(c.db, st.get())) return std::nullopt;
        p = parse_person_row(st.get());
    }
    p.identities = load_identities(c, p.id);
    return p;
}

}  // namespace

void SqliteStorage::store_person(const Person& person) {
    Connection& c = *conn_;
    c.locked([&] {
        WriteTransaction tx(c);
        insert_person(c, person, kIdentityUpsert);
        tx.commit();
    });
}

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

void SqliteStorage::record_interaction(const Uuid& person_id, Instant at) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id(person_id);
        const std::string at_text = timestamp(at);
        CachedStmt st(c, kRecordInteraction);
        bind_text(c.db, st.get(), 1, id.view());
        bind_text(c.db, st.get(), 2, at_text);
        run_write(c.db, st.get());
    });
}

std::optional<Person> SqliteStorage::get_person(const Uuid& id) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<Person> {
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
            if (!step(c.db, st.get())) return std::nullopt;
            p = parse_person_row(st.get());
        }
        p.identities = load_identities(c, p.id);
        return p;
    });
}

void SqliteStorage::update_person(const Person& person) {
    Connection& c = *conn_;
    c.locked([&] {
        // The identities are rewritten as delete-then-insert: one transaction, so a failure
        // in between can never leave the person without them (and its user split in two).
        WriteTransaction tx(c);
        const PersonTexts texts(person);
        {
            CachedStmt st(c, kPersonUpdate);
            texts.bind(c.db, st.get(), person);
            run_write(c.db, st.get());
        }
        {
            CachedStmt st(c, kIdentitiesDelete);
            bind_text(c.db, st.get(), 1, texts.id.view());
            run_write(c.db, st.get());
        }
        write_identities(c, kIdentityInsert, texts.id, person.identities);
        tx.commit();
    });
}

void SqliteStorage::delete_person(const Uuid& id) {
    Connection& c = *conn_;
    c.locked([&] {
        const IdText id_text(id);
        CachedStmt st(c, kPersonDelete);
        bind_text(c.db, st.get(), 1, id_text.view());
        run_write(c.db, st.get());
    });
}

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
