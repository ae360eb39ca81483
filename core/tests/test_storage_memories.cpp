// Storage: opening, schema, the lock, and the memory rows (writes, lists, batch, row reader).
#include <cmath>
#include <cstdio>
#include <limits>

#include "storage_fixture.h"

namespace norvex_test {
namespace {

// Maps each memory to its text, or "?" when its content is not the Text variant, so that orderings
// compare as short string lists and a wrong content kind shows up in the list rather than failing
// the call.
std::vector<std::string> texts_of(const std::vector<MemObject>& ms) {
    std::vector<std::string> out;
    for (const auto& m : ms) {
        const auto* t = m.content.get_if<MemContent::Text>();
        out.push_back(t ? t->text : "?");
    }
    return out;
}

// ---- Opening and schema ------------------------------------------------------------------------

TEST_F(StorageTest, OpenCreatesExactlyTheSchema) {
    // Table names are sorted and joined, so any extra, missing or renamed table changes the whole
    // string; the memories_fts_* names are listed alongside the FTS5 table itself because
    // sqlite_master shows them as tables too.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                       "type='table' ORDER BY name)"),
              "beliefs,channel_identities,links,memories,memories_fts,memories_fts_checkpoint,"
              "memories_fts_config,"
              "memories_fts_content,memories_fts_data,memories_fts_docsize,memories_fts_idx,"
              "memory_retention,patterns,people,settings,vector_graph");
    // The keyword index is a plain FTS5 table (any SQLite with FTS5 reads and writes it),
    // and a new file records format version 1.
    EXPECT_EQ(raw.text("SELECT sql FROM sqlite_master WHERE name = 'memories_fts'"),
              "CREATE VIRTUAL TABLE memories_fts USING fts5(body, memory_id UNINDEXED, "
              "content_json UNINDEXED, tokenize = 'porter unicode61')");
    // The new file's format version is read back from user_version, which SQLite keeps in the file
    // header.
    EXPECT_EQ(raw.integer("PRAGMA user_version"), 1);
    // Indexes that SQLite makes by itself for key and UNIQUE constraints are named
    // sqlite_autoindex_* and are filtered out, so only the explicitly created indexes are pinned
    // here.
    EXPECT_EQ(raw.text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE "
                       "type='index' AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name)"),
              "idx_beliefs_key,idx_channel_identities_person,idx_links_target,"
              "idx_memories_created,idx_memories_effective,idx_memories_person,"
              "idx_memories_tier,idx_memory_retention_expires,idx_patterns_trigger");
    // The schema must hold no views or triggers at all, so any write path has to go through the
    // storage code.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type IN ('view','trigger')"),
              0);
    // WAL mode is recorded in the file itself, so a separate raw connection reads it back after
    // the store has opened the file.
    EXPECT_EQ(raw.text("PRAGMA journal_mode"), "wal");
    // Column defaults as the file format fixes them.
    EXPECT_EQ(raw.text("SELECT dflt_value FROM pragma_table_info('memories') WHERE "
                       "name='privacy_json'"),
              "'\"Private\"'");
    EXPECT_EQ(raw.text("SELECT dflt_value FROM pragma_table_info('patterns') WHERE "
                       "name='frequency'"),
              "1");
}

// The second open runs against a file that already has the schema, so reopening must neither drop
// rows nor add tables.
TEST_F(StorageTest, ReopenKeepsRowsAndInitIsIdempotent) {
    const MemObject m = make_memory("kept");
    storage->store_memory(m);
    { SqliteStorage second_open(db_path); }  // the schema step runs again, changing nothing
    // Closes the fixture's connection so that the last open is the only one left on the file.
    storage.reset();
    SqliteStorage again(db_path);
    EXPECT_EQ(again.count_by_tier(MemoryTier::Episodic), 1u);
    // Sixteen, the same count as the names listed by the schema test, so a repeated open created
    // no duplicates.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM sqlite_master WHERE type='table'"), 16);
}

// The links pointing at a memory (who superseded it, what to delete with it) are found through
// an index, not a scan of every link: a fact restated hundreds of times leaves links by the
// hundred thousand. A file made before the index gets it at open.
TEST_F(StorageTest, LinksAreFoundByTheirTarget) {
    // The store is closed before the index is dropped, so the reconstruction on the next lines
    // runs the open step against a file that lacks idx_links_target.
    storage.reset();
    raw.exec("DROP INDEX idx_links_target");
    storage = std::make_unique<SqliteStorage>(db_path);
    RawDb reader(db_path);  // `raw` still has the schema it dropped the index from
    for (const char* sql :
         {"SELECT source_id FROM links WHERE relation = 'supersedes' AND target_id = ?1",
          "SELECT target_id, source_id FROM links WHERE relation = 'supersedes' AND "
          "target_id IN (?1, ?2)",
          "DELETE FROM links WHERE source_id = ?1 OR target_id = ?1"}) {
        // The plan text for each of the three link queries must name the target index; in SQLite's
        // plan output, "SCAN" marks a walk over a whole table, while use of an index shows as
        // "SEARCH".
        const std::string details = reader.query_plan(sql);
        EXPECT_CONTAINS(details, "idx_links_target");
        EXPECT_EQ(details.find("SCAN"), std::string::npos) << sql << ": " << details;
    }
}

// Three paths that cannot be opened, and each must surface as a storage error that carries
// SQLite's own message.
TEST(StorageOpen, FailuresAreStorageErrors) {
    TempDir dir;
    // SQLite does not create parent directories, so a path under directories that do not exist
    // cannot be opened.
    const std::string missing_dir = (dir.path() / "no" / "such" / "dir" / "x.db").string();
    EXPECT_CONTAINS(storage_error_of([&] { SqliteStorage s(missing_dir); }),
                    "unable to open database file");

    const std::string junk = (dir.path() / "junk.db").string();
    {
        // A 4096-byte file of 'x' has no SQLite header, so the open is refused with "not a
        // database" and not treated as an empty file.
        FILE* f = fopen(junk.c_str(), "wb");
        std::string bytes(4096, 'x');
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
    EXPECT_CONTAINS(storage_error_of([&] { SqliteStorage s(junk); }), "not a database");

    // The path has an embedded NUL; a C string API would stop at it and silently open "a", so the
    // constructor must reject it, and the check below confirms that no file "a" was created.
    std::string with_nul = (dir.path() / "a").string();
    with_nul += '\0';
    with_nul += "b.db";
    EXPECT_CONTAINS(storage_error_of([&] { SqliteStorage s(with_nul); }), "NUL");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
}

// A "file:" URI with query parameters must be handed to SQLite as a URI, so the database lands at
// the path part, not at a file whose name starts with "file:".
TEST(StorageOpen, UriFileNamesAreAccepted) {
    TempDir dir;
    const std::string uri = "file:" + (dir.path() / "uri.db").string() + "?cache=private";
    SqliteStorage s(uri);
    s.store_memory(make_memory("x"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "uri.db"));
}

// ---- The lock ----------------------------------------------------------------------------------

TEST_F(StorageTest, PoisonedLockFailsEveryOperationButTheEmptyBatch) {
    const MemObject m = make_memory("before");
    storage->store_memory(m);
    // From here on, every call that takes the lock must see it as poisoned.
    storage->poison_lock_for_testing();

    // Covers every kind of row (memories, links, people, beliefs, patterns) through both reads and
    // writes; each call must throw the exact poisoned-lock message and nothing else.
    const std::vector<std::function<void()>> ops = {
        [&] { storage->store_memory(make_memory("after")); },
        [&] { storage->get_memory(m.id); },
        [&] { update_memory(*storage, m); },
        [&] { storage->delete_memory(m.id); },
        [&] { list_by_tier(*storage, MemoryTier::Episodic, 10); },
        [&] { list_by_channel(*storage, "chat", 10); },
        [&] { list_by_salience_below(*storage, MemoryTier::Episodic, 1.0f); },
        [&] { list_in_time_range(*storage, MemoryTier::Episodic, Instant{}, Instant::now()); },
        [&] { storage->get_memories_batch({m.id}); },
        [&] { storage->count_by_tier(MemoryTier::Episodic); },
        [&] { list_memories_by_source_identity(*storage, m.id); },
        [&] { store_link(*storage, m.id, m.id, LinkRelation::Supports, 1.0f); },
        [&] { get_links(*storage, m.id); },
        [&] { storage->list_people(); },
        [&] { storage->get_person(m.id); },
        [&] { storage->find_person_by_channel_identity("chat", "u"); },
        [&] { delete_person(*storage, m.id); },
        [&] { storage->list_beliefs_above(0.0f); },
        [&] { get_belief(*storage, "k"); },
        [&] { storage->list_patterns(0); },
        [&] { get_pattern(*storage, "t"); },
    };
    for (size_t i = 0; i < ops.size(); ++i) {
        // The index in the trace identifies which entry in ops failed.
        SCOPED_TRACE(i);
        EXPECT_EQ(storage_error_of(ops[i]), "poisoned lock: another task failed inside");
    }
    // A batch with no ids still returns empty without throwing, so it gives its answer without
    // reaching the poisoned lock.
    EXPECT_TRUE(storage->get_memories_batch({}).empty());
    // Nothing was written while poisoned.
    EXPECT_EQ(raw.integer("SELECT count(*) FROM memories"), 1);
}

// ---- Writes ------------------------------------------------------------------------------------

TEST_F(StorageTest, StoreAndGetRoundTripEveryField) {
    // Every field gets a value different from its default, so the equality check below covers each
    // column's encoding and decoding.
    MemObjectBuilder b;
    // Embedded double quotes and non-ASCII bytes inside the fact exercise the escaping in
    // content_json.
    b.content.value = MemContent::Fact{"alice", "likes", "tea \"green\" \xE7\xB6\xA0"};
    b.tier = MemoryTier::Semantic;
    b.source = MemSource{"slack", Uuid::new_v4(), "c1", std::nullopt, "m9"};
    // A negative value and a tiny one with many significant bits must come back bit-exact through
    // the binary blob.
    b.embedding = std::vector<float>{1.0f, -0.5f, 3.25e-7f};
    b.salience = Salience{0.9f, 1.1f, 1.2f, 0.8f, 0.1f};
    b.privacy = PrivacyLevel{PrivacyLevel::Kind::Shared, "team"};
    b.tags = {"a", "b"};
    b.metadata = {{"flag", JsonValue{true}}, {"note", JsonValue{std::string("x")}}};
    // The nanosecond part 250000001 checks that all nine fraction digits survive in the stored
    // text shown below.
    b.event_time = Instant::from_unix_seconds(1714566600, 250'000'001);
    b.durability = MemoryDurability::Permanent;
    MemObject m = std::move(b).build();
    m.links = {MemLink{Uuid::new_v4(), LinkRelation::Supersedes, 0.75f}};
    m.temporal.access_count = 7;
    m.temporal.relevance_schedule = "weekly";

    storage->store_memory(m);
    EXPECT_EQ(storage->get_memory(m.id), m);
    // An unknown id gives nullopt, not an error.
    EXPECT_EQ(storage->get_memory(Uuid::new_v4()), std::nullopt);

    // A memory with an event time is placed in time by it; updated_at is the insert's clock.
    EXPECT_EQ(raw.text("SELECT created_at FROM memories"), "2024-05-01T12:30:00.250000001+00:00");
    // updated_at comes from the clock at insert, not from the event time, so only its UTC suffix
    // and a lexicographic lower bound on the year prefix are checked.
    const auto updated = raw.text("SELECT updated_at FROM memories");
    ASSERT_TRUE(updated);
    EXPECT_TRUE(updated->ends_with("+00:00")) << *updated;
    EXPECT_GT(*updated, "2025");
    // The tier is stored as its lowercase name; the damaged-row tests show that any other spelling
    // reads back as Episodic.
    EXPECT_EQ(raw.text("SELECT tier FROM memories"), "semantic");
    EXPECT_EQ(raw.text("SELECT id FROM memories"), m.id.to_string());
}

// store_memory inserts and does not upsert: the constraint error passes through and the row
// already stored is left untouched.
TEST_F(StorageTest, DuplicateIdFailsAndKeepsTheFirstRow) {
    MemObject m = make_memory("first");
    storage->store_memory(m);
    MemObject copy = m;
    copy.content.value = MemContent::Text{"second"};
    EXPECT_CONTAINS(storage_error_of([&] { storage->store_memory(copy); }),
                    "UNIQUE constraint failed: memories.id");
    EXPECT_EQ(storage->get_memory(m.id), m);
}

TEST_F(StorageTest, UpdateRewritesAllButIdAndCreatedAt) {
    MemObject m = make_memory("old", MemoryTier::Episodic, "chat", std::vector<float>{1, 2});
    storage->store_memory(m);
    // Both timestamps are backdated through the raw connection, so the update's effect on each one
    // can be seen.
    raw.exec(
        "UPDATE memories SET created_at='2020-01-01T00:00:00+00:00', "
        "updated_at='2020-01-01T00:00:00+00:00'");
    m.content.value = MemContent::Text{"new"};
    m.tier = MemoryTier::Semantic;
    // Clearing the embedding must turn the blob column into SQL NULL, as checked below, and not an
    // empty blob.
    m.embedding.reset();
    m.tags = {"t"};
    update_memory(*storage, m);
    EXPECT_EQ(storage->get_memory(m.id), m);
    EXPECT_EQ(raw.text("SELECT created_at FROM memories"), "2020-01-01T00:00:00+00:00");
    EXPECT_NE(raw.text("SELECT updated_at FROM memories"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(raw.text("SELECT typeof(embedding_blob) FROM memories"), "null");

    // Missing rows: update and delete succeed and change nothing.
    update_memory(*storage, make_memory("ghost"));
    storage->delete_memory(Uuid::new_v4());
    EXPECT_EQ(raw.integer("SELECT count(*) FROM memories"), 1);
    storage->delete_memory(m.id);
    EXPECT_EQ(storage->get_memory(m.id), std::nullopt);
}

// Deleting a memory does not cascade to its links: the link row whose source is the deleted memory
// is still returned.
TEST_F(StorageTest, DeletingAMemoryLeavesItsLinks) {
    const MemObject a = make_memory("a");
    const MemObject b = make_memory("b");
    storage->store_memory(a);
    storage->store_memory(b);
    store_link(*storage, a.id, b.id, LinkRelation::Supports, 0.5f);
    storage->delete_memory(a.id);
    EXPECT_EQ(get_links(*storage, a.id).size(), 1u);
}

// ---- Embedding blobs ---------------------------------------------------------------------------

TEST_F(StorageTest, EmbeddingBlobEncoding) {
    // Four shapes: one float, no embedding, an empty vector and 384 floats. Absent and empty must
    // stay distinct in both directions.
    const MemObject one =
        make_memory("one", MemoryTier::Episodic, "chat", std::vector<float>{1.0f});
    const MemObject none = make_memory("none");
    const MemObject empty =
        make_memory("empty", MemoryTier::Episodic, "chat", std::vector<float>{});
    const MemObject many =
        make_memory("many", MemoryTier::Episodic, "chat", std::vector<float>(384, 0.25f));
    for (const auto* m : {&one, &none, &empty, &many}) storage->store_memory(*m);

    // The id is spliced into the SQL text directly; UUID strings contain no quote characters.
    auto hex_of = [&](const MemObject& m) {
        return raw.text("SELECT hex(embedding_blob) FROM memories WHERE id='" + m.id.to_string() +
                        "'");
    };
    auto type_of = [&](const MemObject& m) {
        return raw.text("SELECT typeof(embedding_blob) FROM memories WHERE id='" +
                        m.id.to_string() + "'");
    };
    EXPECT_EQ(hex_of(one), "0000803F");
    EXPECT_EQ(type_of(none), "null");
    // An empty vector is stored as a zero-length blob, not as NULL, and reads back as an empty
    // vector, not nullopt.
    EXPECT_EQ(type_of(empty), "blob");
    // Four bytes per float: 384 floats make 1536 bytes.
    EXPECT_EQ(raw.integer("SELECT length(embedding_blob) FROM memories WHERE id='" +
                          many.id.to_string() + "'"),
              384 * 4);

    EXPECT_EQ(storage->get_memory(none.id)->embedding, std::nullopt);
    EXPECT_EQ(storage->get_memory(empty.id)->embedding, std::vector<float>{});
    EXPECT_EQ(storage->get_memory(many.id)->embedding, many.embedding);

    // A trailing partial group is dropped: 10 bytes read as 2 values.
    raw.exec("UPDATE memories SET embedding_blob=x'0000803F00000040AABB' WHERE id='" +
             one.id.to_string() + "'");
    // Ten bytes hold two full four-byte groups; the last two bytes are ignored.
    EXPECT_EQ(storage->get_memory(one.id)->embedding, (std::vector<float>{1.0f, 2.0f}));
}

TEST(EmbeddingBytes, EncodeDecode) {
    // Each float becomes four bytes in little-endian IEEE order, so two floats give eight bytes.
    const std::vector<uint8_t> bytes = f32_vec_to_bytes({1.0f, -2.0f});
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
    // With a length of 7, only one whole group fits; the three bytes left over are dropped,
    // matching what the storage read does.
    EXPECT_EQ(f32_vec_from_bytes(bytes.data(), 7), std::vector<float>{1.0f});
    // A null pointer with length zero yields an empty vector without reading anything.
    EXPECT_TRUE(f32_vec_from_bytes(nullptr, 0).empty());
    EXPECT_TRUE(f32_vec_to_bytes({}).empty());
}

// ---- Lists -------------------------------------------------------------------------------------

class MemoryListTest : public StorageTest {
  protected:
    // Stores a memory and pins its insertion time, so the orderings are deterministic.
    MemObject put(std::string text, std::string created, MemoryTier tier = MemoryTier::Episodic,
                  std::string channel = "chat") {
        // Stores the memory first and then overwrites created_at through the raw connection,
        // because the insert sets that column itself.
        MemObject m = make_memory(std::move(text), tier, std::move(channel));
        storage->store_memory(m);
        raw.exec("UPDATE memories SET created_at=" + sql_quote(created) + " WHERE id='" +
                 m.id.to_string() + "'");
        return m;
    }
};

TEST_F(MemoryListTest, TierListsNewestFirstWithinTheLimit) {
    put("a", "2024-05-01T10:00:00+00:00");
    put("c", "2024-05-01T12:00:00+00:00");
    // The ".5" fraction sorts this row between the 11:00 and 12:00 rows, so fractional seconds
    // take part in the ordering.
    put("b", "2024-05-01T11:00:00.5+00:00");
    put("s", "2024-05-01T13:00:00+00:00", MemoryTier::Semantic);

    EXPECT_EQ(texts_of(list_by_tier(*storage, MemoryTier::Episodic, 100)),
              (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(texts_of(list_by_tier(*storage, MemoryTier::Episodic, 2)),
              (std::vector<std::string>{"c", "b"}));
    // A limit of zero returns no rows.
    EXPECT_TRUE(list_by_tier(*storage, MemoryTier::Episodic, 0).empty());
    // Both limits are at or above 2^63 and so do not fit SQLite's signed 64-bit integer; each must
    // still return every matching row, not an error or nothing.
    for (uint64_t huge : {uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
        EXPECT_EQ(list_by_tier(*storage, MemoryTier::Episodic, huge).size(), 3u) << huge;
        // Four, because the channel list is not filtered by tier and the Semantic row is also in
        // "chat".
        EXPECT_EQ(list_by_channel(*storage, "chat", huge).size(), 4u) << huge;
    }
    EXPECT_TRUE(list_by_tier(*storage, MemoryTier::Working, 10).empty());
    EXPECT_EQ(storage->count_by_tier(MemoryTier::Episodic), 3u);
    EXPECT_EQ(storage->count_by_tier(MemoryTier::Semantic), 1u);
    // A tier with no rows counts zero.
    EXPECT_EQ(storage->count_by_tier(MemoryTier::Procedural), 0u);
}

// The channel must match byte for byte: the capitalised name and the one with a trailing space are
// left out, and the Semantic row x2 is listed, since tier does not filter here.
TEST_F(MemoryListTest, ChannelMatchesExactly) {
    put("x1", "2024-05-01T10:00:00+00:00", MemoryTier::Episodic, "Discord");
    put("x2", "2024-05-01T11:00:00+00:00", MemoryTier::Semantic, "discord");
    put("x3", "2024-05-01T12:00:00+00:00", MemoryTier::Episodic, "discord");
    put("x4", "2024-05-01T13:00:00+00:00", MemoryTier::Episodic, "discord ");
    EXPECT_EQ(texts_of(list_by_channel(*storage, "discord", 10)),
              (std::vector<std::string>{"x3", "x2"}));
    EXPECT_EQ(texts_of(list_by_channel(*storage, "discord", 1)), (std::vector<std::string>{"x3"}));
    // An empty channel name matches no row.
    EXPECT_TRUE(list_by_channel(*storage, "", 10).empty());
}

TEST_F(MemoryListTest, TimeRangeIncludesBothEnds) {
    // One millisecond before the start and one after the end; both must be excluded, while the
    // rows exactly at the bounds are kept.
    put("before", "2024-05-01T11:59:59.999+00:00");
    put("start", "2024-05-01T12:00:00+00:00");
    put("mid", "2024-05-01T12:30:00.250+00:00");
    put("end", "2024-05-01T13:00:00+00:00");
    put("after", "2024-05-01T13:00:00.001+00:00");
    put("other tier", "2024-05-01T12:30:00+00:00", MemoryTier::Semantic);
    // The bounds are parsed from "Z" text, while the rows store "+00:00", so the match must not
    // depend on how the offset is spelled.
    const Instant start = *parse_rfc3339("2024-05-01T12:00:00Z");
    const Instant end = *parse_rfc3339("2024-05-01T13:00:00Z");
    EXPECT_EQ(texts_of(list_in_time_range(*storage, MemoryTier::Episodic, start, end)),
              (std::vector<std::string>{"end", "mid", "start"}));
    // A reversed range returns nothing rather than failing.
    EXPECT_TRUE(list_in_time_range(*storage, MemoryTier::Episodic, end, start).empty());
}

TEST_F(StorageTest, SalienceBelowComparesTheStoredDouble) {
    auto with_score = [&](std::string text, float score) {
        MemObject m = make_memory(std::move(text));
        m.salience.effective_score = score;
        storage->store_memory(m);
    };
    with_score("tenth", 0.1f);  // "0.1" reads as a double just below the widened 0.1f
    with_score("low", 0.05f);
    with_score("high", 0.2f);
    with_score("nan", std::numeric_limits<float>::quiet_NaN());  // written as null
    MemObject semantic = make_memory("semantic", MemoryTier::Semantic);
    semantic.salience.effective_score = 0.0f;
    storage->store_memory(semantic);

    // Rows are kept when the stored double is strictly below the float threshold widened to
    // double; 0.1f widens to about 0.1000000015, so the stored 0.1 falls below it, while high, the
    // null NaN row and the other tier are excluded.
    auto listed = texts_of(list_by_salience_below(*storage, MemoryTier::Episodic, 0.1f));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"low", "tenth"}));
    // The same widening at 0.05f lets the stored 0.05 through, and 0.1 no longer qualifies.
    EXPECT_EQ(texts_of(list_by_salience_below(*storage, MemoryTier::Episodic, 0.05f)),
              std::vector<std::string>{"low"});
    EXPECT_TRUE(list_by_salience_below(*storage, MemoryTier::Episodic, 0.04f).empty());
    // A huge threshold lists the three Episodic rows with numeric scores; the NaN row, stored as
    // null, never compares as below anything.
    EXPECT_EQ(list_by_salience_below(*storage, MemoryTier::Episodic, 1e30f).size(), 3u);
}

TEST_F(MemoryListTest, SourceIdentityList) {
    const Uuid person = Uuid::new_v4();
    auto with_identity = [&](std::string text, std::optional<Uuid> id, std::string created) {
        // put makes memories with no source identity, so the identity is set afterwards through an
        // update.
        MemObject m = put(std::move(text), std::move(created));
        m.source.identity_id = id;
        update_memory(*storage, m);
    };
    with_identity("mine 1", person, "2024-05-01T10:00:00+00:00");
    with_identity("mine 2", person, "2024-05-01T11:00:00+00:00");
    with_identity("other", Uuid::new_v4(), "2024-05-01T12:00:00+00:00");
    with_identity("nobody", std::nullopt, "2024-05-01T13:00:00+00:00");
    // Only rows with exactly this identity are listed, newest first; a row whose identity is null
    // is never matched.
    EXPECT_EQ(texts_of(list_memories_by_source_identity(*storage, person)),
              (std::vector<std::string>{"mine 2", "mine 1"}));
}

TEST_F(StorageTest, BatchReadsFoundIdsOnce) {
    const MemObject a = make_memory("a");
    const MemObject b = make_memory("b");
    storage->store_memory(a);
    storage->store_memory(b);
    // Unknown ids are skipped, and a repeated id returns its row once; the order is not fixed,
    // hence the sort.
    auto got = texts_of(storage->get_memories_batch({b.id, Uuid::new_v4(), a.id, b.id}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(storage->get_memories_batch({Uuid::new_v4()}).empty());
    EXPECT_TRUE(storage->get_memories_batch({}).empty());

    // Beyond SQLite's parameter limit the prepare fails, as a Storage error.
    std::vector<Uuid> many(static_cast<size_t>(raw.variable_limit()) + 1, a.id);
    EXPECT_CONTAINS(storage_error_of([&] { storage->get_memories_batch(many); }),
                    "too many SQL variables");
    // After that failure the store still serves batches.
    EXPECT_EQ(storage->get_memories_batch({a.id}).size(), 1u);
}

// ---- Damaged rows ------------------------------------------------------------------------------

// Rows no writer produces, planted through the raw connection.
class DamagedRowTest : public MemoryListTest {};

TEST_F(DamagedRowTest, BadIdAndBadTierAreRepaired) {
    const MemObject m = put("bad id", "2024-05-01T10:00:00+00:00");
    // An id that does not parse is not skipped: the row is listed with a random id generated on
    // each read.
    raw.exec("UPDATE memories SET id='not-a-uuid'");
    const auto first = list_by_tier(*storage, MemoryTier::Episodic, 10);
    const auto second = list_by_tier(*storage, MemoryTier::Episodic, 10);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].id, m.id);
    EXPECT_NE(first[0].id, second[0].id);  // a fresh random id on every read

    const MemObject t = put("bad tier", "2024-05-01T11:00:00+00:00", MemoryTier::Semantic);
    // A tier text with a capital letter is not a stored tier name; the read falls back to Episodic
    // instead of failing.
    raw.exec("UPDATE memories SET tier='Semantic' WHERE id='" + t.id.to_string() + "'");
    const auto got = storage->get_memory(t.id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->tier, MemoryTier::Episodic);
    // Both repaired rows still appear in the channel listing, newest first.
    EXPECT_EQ(texts_of(list_by_channel(*storage, "chat", 10)),
              (std::vector<std::string>{"bad tier", "bad id"}));
}

TEST_F(DamagedRowTest, UnreadableJsonIsSkippedInListsAndFailsGetMemory) {
    const Uuid person = Uuid::new_v4();
    // Each lister is paired with a column that its WHERE clause does not read, so the damaged row
    // is still selected and then has to be skipped while it is decoded.
    struct Case {
        const char* name;
        const char* column;  // damaged column, one the statement's WHERE does not inspect
        std::function<std::vector<MemObject>()> list;
    };
    const std::vector<Case> cases = {
        {"list_by_tier", "content_json",
         [&] { return list_by_tier(*storage, MemoryTier::Episodic, 10); }},
        {"list_oldest_by_tier", "temporal_json",
         [&] { return list_oldest_by_tier(*storage, MemoryTier::Episodic, 10); }},
        {"list_by_channel", "salience_json", [&] { return list_by_channel(*storage, "chat", 10); }},
        {"list_by_salience_below", "privacy_json",
         [&] { return list_by_salience_below(*storage, MemoryTier::Episodic, 1.0f); }},
        {"list_in_time_range", "tags_json",
         [&] {
             return list_in_time_range(*storage, MemoryTier::Episodic, Instant{}, Instant::now());
         }},
        {"list_memories_by_source_identity", "metadata_json",
         [&] { return list_memories_by_source_identity(*storage, person); }},
        {"get_memories_batch", "links_json", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so exactly one good row and one bad row exist.
        raw.exec("DELETE FROM memories");
        MemObject good = put("good", "2024-05-01T10:00:00+00:00");
        MemObject bad = put("bad", "2024-05-01T11:00:00+00:00");
        // Both rows get the same identity so that the source-identity lister selects both of them.
        for (MemObject* m : {&good, &bad}) {
            m->source.identity_id = person;
            update_memory(*storage, *m);
        }
        raw.exec(std::string("UPDATE memories SET ") + c.column + "='{not json' WHERE id='" +
                 bad.id.to_string() + "'");

        // Collects the warnings logged while this scope is open.
        WarningCapture warnings;
        const auto listed = c.list ? c.list() : storage->get_memories_batch({bad.id, good.id});
        EXPECT_EQ(texts_of(listed), std::vector<std::string>{"good"});
        // Exactly one warning is logged, for the skipped row, and it names that row's id and the
        // damaged column.
        ASSERT_EQ(warnings.events.size(), 1u);
        EXPECT_EQ(warnings.events[0].field("id"), bad.id.to_string());
        EXPECT_EQ(warnings.events[0].field("column"), c.column);

        // A single-row read does not skip: it fails with a message naming the column and the id,
        // while the good row stays readable.
        const std::string msg = storage_error_of([&] { storage->get_memory(bad.id); });
        EXPECT_CONTAINS(msg, c.column);
        EXPECT_CONTAINS(msg, bad.id.to_string());
        EXPECT_EQ(storage->get_memory(good.id), good);  // still usable
    }
}

TEST_F(DamagedRowTest, WrongColumnTypesAreSkippedLikeBadJson) {
    const MemObject good = put("good", "2024-05-01T10:00:00+00:00");
    const struct {
        const char* assignment;
        const char* column;
        const char* expect;
    } cases[] = {
        {"content_json=x'7B7D'", "content_json",
         "column 2 (content_json): expected TEXT, found BLOB"},
        {"embedding_blob='text'", "embedding_blob", "column 3 (embedding_blob)"},
        {"source_json=CAST(x'7b226368616e6e656c223a22ff227d' AS TEXT)", "source_json", "UTF-8"},
        {"links_json=42", "links_json", "links_json"},  // TEXT affinity stores '42': bad JSON
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assignment);
        const MemObject bad = put("bad", "2024-05-01T11:00:00+00:00");
        raw.exec(std::string("UPDATE memories SET ") + c.assignment + " WHERE id='" +
                 bad.id.to_string() + "'");
        WarningCapture warnings;
        EXPECT_EQ(texts_of(list_by_tier(*storage, MemoryTier::Episodic, 10)),
                  std::vector<std::string>{"good"});
        ASSERT_EQ(warnings.events.size(), 1u);
        // The warning also names the table the row came from.
        EXPECT_EQ(warnings.events[0].field("table"), "memories");
        EXPECT_EQ(warnings.events[0].field("id"), bad.id.to_string());
        EXPECT_EQ(warnings.events[0].field("column"), c.column);
        const std::string msg = storage_error_of([&] { storage->get_memory(bad.id); });
        EXPECT_CONTAINS(msg, c.expect);
        EXPECT_CONTAINS(msg, bad.id.to_string());
        // Removes the bad row so that the next case starts again with only the good one.
        raw.exec("DELETE FROM memories WHERE id='" + bad.id.to_string() + "'");
        // The cached statement went back to the cache in a usable state.
        EXPECT_EQ(texts_of(list_by_tier(*storage, MemoryTier::Episodic, 10)),
                  std::vector<std::string>{"good"});
    }
    EXPECT_EQ(storage->get_memory(good.id), good);
}

// The digest listing (decay and grouping read it instead of the full rows) must hold exactly
// the rows the full listing holds, in the same order, with the same warnings for the rest,
// whatever column is damaged and however the damaged rows are interleaved with good ones
// (it remembers the last source and salience texts that read).
TEST_F(DamagedRowTest, DigestListingHoldsTheRowsOfTheFullListing) {
    // Sixteen kinds of damage; the last three rows still read (a fresh id, differently spelled
    // tags, a copied salience text), so thirteen rows are skipped with a warning.
    const char* damage[] = {
        "content_json='{not json'",
        "content_json=x'7B7D'",
        "temporal_json=x'7B7D'",
        "embedding_blob='text'",
        "embedding_blob=42",
        "source_json='{\"channel\":3}'",
        "source_json=''",
        "salience_json='{not json'",
        "salience_json=''",
        "privacy_json='\"Nobody\"'",
        "tags_json='{'",
        "metadata_json='[1]'",
        "links_json=42",
        "id='not-a-uuid'",                      // read with a fresh id, not skipped
        "tags_json='[\"kept\"]'",             // not the default text, but it reads
        "salience_json=(SELECT salience_json FROM memories LIMIT 1)",  // equal text: reads
    };
    // Each call takes the next minute, so the 33 rows get distinct, increasing created_at values
    // with good and bad rows alternating.
    int minute = 0;
    auto at = [&minute] {
        char buf[40];
        std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:00+00:00", minute++);
        return std::string(buf);
    };
    for (const char* assignment : damage) {
        put("good", at());
        // The damaged row's text is the assignment string itself, which is how it is recognised
        // further down.
        const MemObject bad = put(assignment, at());
        raw.exec(std::string("UPDATE memories SET ") + assignment + " WHERE id='" +
                 bad.id.to_string() + "'");
    }
    put("good", at());

    // Flattens each warning's message and fields into one string, so that equal lists mean the
    // same warnings in the same order.
    auto warning_texts = [](const WarningCapture& w) {
        std::vector<std::string> out;
        for (const auto& e : w.events) {
            std::string t = e.message;
            for (const auto& [name, value] : e.fields) t += " " + name + "=" + value;
            out.push_back(t);
        }
        return out;
    };
    std::vector<MemObject> full;
    std::vector<std::string> full_warnings;
    {
        WarningCapture w;
        full = list_by_tier(*storage, MemoryTier::Episodic, 1000);
        full_warnings = warning_texts(w);
    }
    std::vector<MemDigest> digests;
    std::vector<std::string> digest_warnings;
    {
        WarningCapture w;
        digests = list_digests_by_tier(*storage, MemoryTier::Episodic, 1000);
        digest_warnings = warning_texts(w);
    }
    EXPECT_EQ(digest_warnings, full_warnings);
    // Of the 33 rows, 13 are skipped, leaving 20 in each listing.
    EXPECT_EQ(full_warnings.size(), 13u);
    ASSERT_EQ(digests.size(), full.size());
    for (size_t i = 0; i < full.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(digests[i].content == full[i].content);
        EXPECT_EQ(digests[i].temporal, full[i].temporal);
        EXPECT_EQ(digests[i].salience, full[i].salience);
        // The row with the unparsable id gets a fresh random id on every read, so its id cannot
        // match between the two listings.
        if (texts_of({full[i]})[0] != "id='not-a-uuid'") {
            EXPECT_EQ(digests[i].id, full[i].id);
        }
    }
    // A limit cuts both at the same row.
    EXPECT_EQ(list_digests_by_tier(*storage, MemoryTier::Episodic, 3).size(), 3u);
}

// Salience writes change the salience and updated_at of the rows named, nothing else.
TEST_F(DamagedRowTest, SalienceWritesLeaveEveryOtherColumnAsStored) {
    const MemObject a = put("a", "2024-05-01T10:00:00+00:00");
    const MemObject b = put("b", "2024-05-01T11:00:00+00:00");
    // A text another writer spelled differently: a rewrite of the whole row would respell it.
    raw.exec("UPDATE memories SET tags_json='[ ]', updated_at='then' WHERE id='" +
             a.id.to_string() + "'");
    // A snapshot of every column except salience_json and updated_at, joined into one string.
    const std::string row_a_before = *raw.text(
        "SELECT id||tier||content_json||temporal_json||source_json||privacy_json||tags_json||"
        "metadata_json||links_json||created_at||hex(embedding_blob) FROM memories WHERE id='" +
        a.id.to_string() + "'");
    Salience lowered = a.salience;
    lowered.decay_factor = 0.25f;
    lowered.effective_score = 0.125f;
    // The second entry names no stored row and is ignored without error.
    storage->update_saliences({{a.id, lowered}, {Uuid::new_v4(), lowered}});
    EXPECT_EQ(*raw.text("SELECT id||tier||content_json||temporal_json||source_json||"
                        "privacy_json||tags_json||metadata_json||links_json||created_at||"
                        "hex(embedding_blob) FROM memories WHERE id='" +
                        a.id.to_string() + "'"),
              row_a_before);
    EXPECT_EQ(storage->get_memory(a.id)->salience, lowered);
    // updated_at is refreshed by the salience write.
    EXPECT_NE(raw.text("SELECT updated_at FROM memories WHERE id='" + a.id.to_string() + "'"),
              "then");
    // Row b was not named in the write, so it is unchanged.
    EXPECT_EQ(storage->get_memory(b.id), b);
}

}  // namespace
}  // namespace norvex_test
