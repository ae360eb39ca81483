// Tier scans: the widened tier index (also on files made before it) and filtered scans
// that must give exactly what filtering the plain list gives.
#include "subsystems/consolidation.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Reuses the EngineTest fixture, which supplies storage(), exec and the engine.
class ScanTest : public EngineTest {};

TEST_F(ScanTest, FilteredScanEqualsFilteringTheList) {
    for (int i = 0; i < 30; ++i) {
        MemObjectBuilder b;
        b.tier = MemoryTier::Semantic;
        // Every third memory is a preference. The rest are facts whose predicate cycles through p0
        // to p4, so keep selects the facts with i % 5 == 2 that are not multiples of 3.
        b.content = i % 3 == 0 ? MemContent{MemContent::Preference{"k" + std::to_string(i), "v", 0.5f}}
                               : MemContent{MemContent::Fact{"User", "p" + std::to_string(i % 5), "o"}};
        storage().store_memory(std::move(b).build());
    }
    // A damaged row is skipped by both.
    exec("UPDATE memories SET temporal_json = '{' WHERE rowid = 7");
    auto keep = [](const MemContent& c) {
        const auto* f = c.get_if<MemContent::Fact>();
        return f && f->predicate == "p2";
    };
    // The expected list filters the tier list after its limit is applied. The limit therefore
    // bounds the rows scanned, not the matches: with limit 5, only the matches among the first
    // five listed count.
    for (uint64_t limit : {uint64_t{0}, uint64_t{5}, uint64_t{25}, UINT64_MAX}) {
        std::vector<MemObject> expected;
        for (MemObject& m : list_by_tier(storage(), MemoryTier::Semantic, limit))
            if (keep(m.content)) expected.push_back(std::move(m));
        std::vector<MemObject> got = list_by_tier_filtered(storage(), MemoryTier::Semantic, limit, keep);
        ASSERT_EQ(got.size(), expected.size()) << limit;
        // Beyond the count, the filtered scan must keep the same order as the plain list.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].id, expected[i].id);
    }
}

// Every listing is one MemoryQuery: each shape of conditions, order and limit gives exactly
// the memories that filtering and ordering every memory gives, and each projection lists the
// same memories in the same order.
TEST_F(ScanTest, EveryQueryShapeListsWhatFilteringEveryMemoryGives) {
    const Uuid ann = Uuid::new_v4(), bob = Uuid::new_v4();
    const Instant t0 = Instant::from_unix_seconds(1'700'000'000);
    // Adds whole hours to t0 at 3'600'000'000'000 ns each.
    auto at = [&](int hours) { return Instant{t0.nanos + int64_t{hours} * 3'600'000'000'000}; };
    for (int i = 0; i < 24; ++i) {
        MemObjectBuilder b;
        // Every third memory is semantic. Channels alternate between tg and discord. Ann owns i %
        // 4 == 0 and bob owns i % 4 == 1, and the rest have no identity. Base salience steps
        // through 0, 0.2, 0.4, 0.6, 0.8.
        b.tier = i % 3 == 0 ? MemoryTier::Semantic : MemoryTier::Episodic;
        b.content = MemContent{MemContent::Text{"m" + std::to_string(i)}};
        b.source.channel = i % 2 ? "tg" : "discord";
        b.source.identity_id = i % 4 == 0 ? std::optional<Uuid>(ann)
                               : i % 4 == 1 ? std::optional<Uuid>(bob)
                                            : std::nullopt;
        b.salience = Salience::with_base(static_cast<float>(i % 5) / 5.0f);
        MemObject m = std::move(b).build();
        // Indexes 0, 7, 14 and 21 all land on hour 3, which creates ties in event time.
        m.temporal.event_time = at(i % 7 == 0 ? 3 : i);  // a few share one time
        storage().store_memory(m);
    }
    const std::vector<MemObject> all = storage().list({.order = MemoryOrder::OldestFirst});
    ASSERT_EQ(all.size(), 24u);
    auto time_of = [](const MemObject& m) { return *m.temporal.event_time; };
    // Restates each condition by hand. An absent field imposes nothing. since and until are
    // inclusive, so an event exactly on a bound passes, while salience_below is strict on the
    // effective score.
    auto passes = [&](const MemoryQuery& q, const MemObject& m) {
        return (!q.tier || m.tier == *q.tier) && (!q.channel || m.source.channel == *q.channel) &&
               (!q.person_id || m.source.identity_id == q.person_id) &&
               (!q.since || !(time_of(m) < *q.since)) && (!q.until || !(*q.until < time_of(m))) &&
               (!q.salience_below || m.salience.effective_score < *q.salience_below);
    };
    const std::vector<MemoryQuery> queries = {
        {},
        {.tier = MemoryTier::Episodic, .limit = 5},
        {.channel = "tg", .order = MemoryOrder::OldestFirst, .limit = 4},
        {.person_id = ann},
        {.tier = MemoryTier::Episodic, .channel = "discord", .person_id = bob},
        {.since = at(3), .until = at(10)},
        {.tier = MemoryTier::Semantic, .since = at(3), .order = MemoryOrder::OldestFirst,
         .limit = 3},
        {.channel = "tg", .person_id = bob, .until = at(20), .limit = 2},
        {.tier = MemoryTier::Episodic, .salience_below = 0.5f, .order = MemoryOrder::Any},
    };
    for (size_t n = 0; n < queries.size(); ++n) {
        const MemoryQuery& q = queries[n];
        // `all` is oldest first, ties oldest insert first: the expected order is it or its reverse.
        std::vector<Uuid> expected;
        for (const MemObject& m : all)
            if (passes(q, m)) expected.push_back(m.id);
        if (q.order == MemoryOrder::NewestFirst) std::reverse(expected.begin(), expected.end());
        // Truncation happens after ordering, so the limit keeps the first matches in the requested
        // order.
        if (expected.size() > q.limit) expected.resize(static_cast<size_t>(q.limit));

        std::vector<Uuid> listed, digests, knowledge, stored;
        for (const MemObject& m : storage().list(q)) listed.push_back(m.id);
        for (const MemDigest& d : storage().list_digests(q)) digests.push_back(d.id);
        for (const KnowledgeRow& r : storage().list_knowledge(q)) knowledge.push_back(r.id);
        for (const StoredMemory& s : storage().list_stored(q)) stored.push_back(s.memory.id);
        // For MemoryOrder::Any only the set of ids is compared, so every side is sorted first.
        if (q.order == MemoryOrder::Any) {
            for (auto* ids : {&expected, &listed, &digests, &knowledge, &stored})
                std::sort(ids->begin(), ids->end());
        }
        EXPECT_EQ(listed, expected) << "query " << n;
        EXPECT_EQ(digests, expected) << "query " << n;
        EXPECT_EQ(knowledge, expected) << "query " << n;
        EXPECT_EQ(stored, expected) << "query " << n;
    }
}

// Replaces the tier index with a single-column one in an existing file, then reopens it. Opening
// must widen the index to tier and created_at while keeping the stored row.
TEST(TierIndex, OlderFilesGetTheWidenedIndexAndKeepTheirRows) {
    TempDir dir;
    const std::string path = dir.file("old.db");
    {
        SqliteStorage fresh(path);
        fresh.store_memory(text_memory("kept"));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP INDEX idx_memories_tier; CREATE INDEX idx_memories_tier ON memories(tier);",
                           nullptr, nullptr, nullptr), SQLITE_OK);
    // The raw connection is closed before SqliteStorage reopens the same file.
    sqlite3_close(db);

    SqliteStorage reopened(path);
    EXPECT_EQ(list_by_tier(reopened, MemoryTier::Episodic, 10).size(), 1u);
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT group_concat(name) FROM pragma_index_info('idx_memories_tier')",
                       -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "tier,created_at");
    sqlite3_finalize(st);
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'",
                       -1, &st, nullptr);
    sqlite3_step(st);
    // The total number of idx_ indexes is checked again after reopening.
    EXPECT_EQ(sqlite3_column_int(st, 0), 9);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
}  // namespace norvex_test

namespace norvex_test {
namespace {

TEST_F(ScanTest, DamagedJsonInOneRowDoesNotBreakTheJsonFilteredLists) {
    Uuid person = Uuid::new_v4();
    MemObject good = text_memory("good", 0.01f, MemoryDurability::Normal, 0, "tg");
    good.source.identity_id = person;
    storage().store_memory(good);
    MemObject bad = text_memory("bad", 0.01f, MemoryDurability::Normal, 0, "tg");
    storage().store_memory(bad);
    // The bad row gets truncated source JSON and non-JSON salience, which the channel, salience
    // and identity filters all read.
    exec("UPDATE memories SET source_json = '{\"channel\":', salience_json = 'nope' WHERE id = '" +
         bad.id.to_string() + "'");
    // The second round shows that the failed parse of the bad row leaves the storage usable.
    for (int round = 0; round < 2; ++round) {  // and the storage stays usable
        auto by_channel = list_by_channel(storage(), "tg", 10);
        ASSERT_EQ(by_channel.size(), 1u);
        EXPECT_EQ(by_channel[0].id, good.id);
        EXPECT_EQ(list_by_salience_below(storage(), MemoryTier::Episodic, 0.05f).size(), 1u);
        EXPECT_EQ(list_memories_by_source_identity(storage(), person).size(), 1u);
    }
    // Consolidation still runs over the table and reports one swept memory.
    EXPECT_EQ(engine->run_consolidation().swept, 1u);
}

}  // namespace
}  // namespace norvex_test

namespace norvex_test {
namespace {

TEST(TextEncoding, AFileInUtf16IsRefusedNotMisread) {
    TempDir dir;
    const std::string path = dir.file("utf16.db");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Creating a table writes the UTF-16le encoding into the file, since SQLite fixes a database's
    // encoding once it is first written.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA encoding='UTF-16le'; CREATE TABLE t(x);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    try {
        SqliteStorage storage(path);
        // Reached only if the constructor accepts the file, which fails the test.
        FAIL() << "opened a UTF-16 file";
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.kind(), NorvexError::Kind::Storage);
        // The error must be a storage error whose message names the file's encoding.
        EXPECT_NE(std::string(e.what()).find("encoding UTF-16le"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace norvex_test

namespace norvex_test {
namespace {

TEST_F(ScanTest, ChannelsThatJsonEscapesAreStillMatchedExactly) {
    // The channel holds a quote, a backslash and a tab, all of which JSON escapes. Matching must
    // compare the decoded text, not the raw JSON.
    const std::string odd = "we\"ird\\chan\tx";
    storage().store_memory(text_memory("odd", 0.5f, MemoryDurability::Normal, 0, odd));
    storage().store_memory(text_memory("plain", 0.5f, MemoryDurability::Normal, 0, "chan"));
    ASSERT_EQ(list_by_channel(storage(), odd, 10).size(), 1u);
    EXPECT_EQ(list_by_channel(storage(), odd, 10)[0].source.channel, odd);
    EXPECT_EQ(list_by_channel(storage(), "chan", 10).size(), 1u);
    // Channel matching is case-sensitive.
    EXPECT_EQ(list_by_channel(storage(), "Chan", 10).size(), 0u);
    // A text stored with an escaped letter matches what it reads as.
    exec("UPDATE memories SET source_json = replace(source_json, '\"chan\"', '\"ch\\u0061n\"') "
         "WHERE content_json LIKE '%plain%'");
    EXPECT_EQ(list_by_channel(storage(), "chan", 10).size(), 1u);
}

}  // namespace
}  // namespace norvex_test

namespace norvex_test {
namespace {

TEST_F(ScanTest, NewestBySourceIdentityIsThePrefixOfTheFullList) {
    Uuid person = Uuid::new_v4();
    for (int i = 0; i < 7; ++i) {
        MemObject m = text_memory("m" + std::to_string(i));
        // Memories 0, 2, 4 and 6 belong to person, which gives four in all.
        if (i % 2 == 0) m.source.identity_id = person;
        storage().store_memory(m);
    }
    std::vector<MemObject> all = list_memories_by_source_identity(storage(), person);
    ASSERT_EQ(all.size(), 4u);
    for (uint64_t limit : {uint64_t{0}, uint64_t{3}, uint64_t{4}, UINT64_MAX}) {
        std::vector<MemObject> newest = list_newest_by_source_identity(storage(), person, limit);
        ASSERT_EQ(newest.size(), std::min<uint64_t>(limit, all.size()));
        // Each limited result must equal the first entries of the full list, so the full list is
        // already newest first. Limit 0 gives nothing, and UINT64_MAX gives all four.
        for (size_t i = 0; i < newest.size(); ++i) EXPECT_EQ(newest[i].id, all[i].id);
    }
}

}  // namespace
}  // namespace norvex_test
