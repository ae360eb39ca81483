// Retention the host chooses: the policy recorded in the file and applied by the cycle, pins
// and expiries.
#include <cmath>
#include <optional>

#include "subsystems/consolidation.h"
#include "subsystems/retention.h"
#include "subsystems/search.h"
#include "support/log.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Built on hours_ago. A negative count gives a future instant: days_ago(-365) sets an expiry one
// year ahead.
Instant days_ago(int64_t days) { return hours_ago(days * 24); }

// Helpers that stage memories straight through storage, so their ids and timestamps can be set for
// a test. stage returns its argument so the test can check the id after the cycle.
class RetentionTest : public EngineTest {
  protected:
    MemObject stage(MemObject m) {
        storage().store_memory(m);
        return m;
    }
    // Backdates only the event time, so the memory was said long ago but stored and used now. This
    // separates ageing out by max age from fading by decay.
    MemObject said(const std::string& text, int64_t days) {
        MemObject m = text_memory(text);
        m.temporal.event_time = days_ago(days);
        return stage(m);
    }
    // Counts rows with raw SQL. Storage lookups hide an expired memory (see the expiry test), so
    // only this query shows whether the row is really gone from the file.
    bool stored(const MemObject& m) const {
        return query_int("SELECT COUNT(*) FROM memories WHERE id = '" + m.id.to_string() + "'") == 1;
    }
    // Consolidation is the pass that applies the sweep, the maximum age and the expiries.
    ConsolidationReport cycle() { return engine->run_consolidation(); }
};

TEST_F(RetentionTest, ThePolicyDecidesWhatTheCycleDeletes) {
    // Policies are written positionally as {sweep on, score threshold, max age in days}. The four
    // flags say which staged memories must still be stored after one cycle.
    struct Case {
        const char* name;
        RetentionPolicy policy;
        bool faded, low, said_long_ago, pinned_long_ago;  // still stored after the cycle
    };
    // Default: the faded memory at about 0.045 goes and the one at 0.3 stays. With threshold 0.4,
    // the 0.3 memory goes too. With max age 30 days, the one said 40 days ago goes, but the pinned
    // one and the one said 10 days ago stay.
    const Case cases[] = {
        {"default", {}, false, true, true, true},
        {"sweep off", {false, std::nullopt, std::nullopt}, true, true, true, true},
        {"threshold 0.4", {true, 0.4f, std::nullopt}, false, false, true, true},
        {"max age 30 days", {true, std::nullopt, 30.0}, false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case, so the memories of earlier cases don't enter this cycle or its
        // counts.
        db_path = dir.file(std::string(c.name) + ".db");
        engine = std::make_unique<Norvex>(db_path);
        engine->set_retention(c.policy);
        // A second engine opened on the same file reads the policy back, which shows the policy
        // was persisted and not only held in memory.
        EXPECT_EQ(Norvex(db_path).get_retention(), c.policy);  // recorded in the file
        // Last used 500 hours ago: decays to about 0.045.
        MemObject faded = stage(text_memory("faded", 0.5f, MemoryDurability::Normal, 500));
        MemObject low = stage(text_memory("low", 0.3f));
        MemObject long_ago = said("said long ago", 40);  // but stored now: not faded
        MemObject pinned = said("pinned, said long ago", 40);
        // Pinning must exempt the memory from max-age deletion: every case expects it stored.
        ASSERT_TRUE(engine->pin(pinned.id));
        said("said lately", 10);

        ConsolidationReport r = cycle();
        EXPECT_EQ(stored(faded), c.faded);
        EXPECT_EQ(stored(low), c.low);
        EXPECT_EQ(stored(long_ago), c.said_long_ago);
        EXPECT_EQ(stored(pinned), c.pinned_long_ago);
        // Exactly one memory ages out, and only in the max-age case.
        EXPECT_EQ(r.aged_out, c.said_long_ago ? 0u : 1u);
        EXPECT_EQ(r.episodes_scanned, storage().count_by_tier(MemoryTier::Episodic));
    }
}

TEST_F(RetentionTest, APinHoldsTheScoreUntilUnpinned) {
    MemObject m = stage(text_memory("keep me", 0.5f, MemoryDurability::Normal, 500));
    ASSERT_TRUE(engine->pin(m.id));
    // Pinning an id that isn't stored returns false.
    EXPECT_FALSE(engine->pin(Uuid::new_v4()));
    cycle();
    MemObject held = *storage().get_memory(m.id);
    // Decay goes on underneath the pin: a factor of 0.09 after 500 hours. On the base score of 0.5
    // that is the 0.045 the first test relies on.
    EXPECT_NEAR(held.salience.decay_factor, 0.09f, 2e-3);  // decay goes on underneath
    EXPECT_EQ(held.salience.effective_score, 0.5f);         // the score at pinning

    ASSERT_TRUE(engine->unpin(m.id));
    // Unpinning recomputes the score as decay factor × base score: 0.09 × 0.5 ≈ 0.045.
    EXPECT_FLOAT_EQ(storage().get_memory(m.id)->salience.effective_score,
                    held.salience.decay_factor * 0.5f);
    cycle();
    // Once unpinned, the decayed score is swept at the next cycle under the default policy.
    EXPECT_FALSE(stored(m));
}

TEST_F(RetentionTest, AnExpiredMemoryIsLeftOutAtOnceAndDeletedByTheCycle) {
    MemObject gone = stage(text_memory("expired"));
    MemObject later = stage(text_memory("expires next year"));
    MemObject other = stage(text_memory("stays"));
    // Gives the memory a link and an index entry, so the test can check that deletion removes both
    // as well.
    store_link(storage(), other.id, gone.id, LinkRelation::RelatedTo, 1.0f);
    index_of(*engine).insert(gone.id, {1, 0, 0});
    ASSERT_TRUE(engine->set_expiry(gone.id, hours_ago(1)));
    ASSERT_TRUE(engine->set_expiry(later.id, days_ago(-365)));
    // Setting an expiry on an unknown id returns false.
    EXPECT_FALSE(engine->set_expiry(Uuid::new_v4(), hours_ago(1)));

    // Once its expiry has passed, the memory is hidden at once from lookup, listing, tier counts
    // and search, before any cycle runs.
    EXPECT_FALSE(engine->get_memory(gone.id));
    EXPECT_FALSE(storage().get_memory(gone.id));
    EXPECT_TRUE(storage().get_memory(later.id));
    EXPECT_EQ(list_by_tier(storage(), MemoryTier::Episodic, 10).size(), 2u);
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Episodic), 2u);
    EXPECT_EQ(engine->list_memories(std::nullopt, std::nullopt, std::nullopt, 10).size(), 2u);
    for (const SearchResult& hit : engine->search("expired", 5, std::nullopt, {}))
        EXPECT_NE(hit.memory.id, gone.id);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memories"), 3);  // still in the file

    ConsolidationReport r = cycle();
    EXPECT_EQ(r.expired, 1u);
    EXPECT_FALSE(stored(gone));
    EXPECT_TRUE(stored(later));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM links"), 0);
    EXPECT_FALSE(index_of(*engine).contains(gone.id));
    // Deletion by the cycle also removes the memory's link, its vector and its retention row. Only
    // the future expiry's row is left.
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_retention"), 1);  // the later one's

    // Clearing an expiry brings the memory back while it is still stored.
    ASSERT_TRUE(engine->set_expiry(later.id, hours_ago(1)));
    EXPECT_FALSE(storage().get_memory(later.id));
    // Passing nullopt deletes the retention row, leaving the count at 0, and the memory is visible
    // again.
    ASSERT_TRUE(engine->set_expiry(later.id, std::nullopt));
    EXPECT_TRUE(storage().get_memory(later.id));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM memory_retention"), 0);
}

TEST_F(RetentionTest, ASettingThatDoesNotReadKeepsItsDefault) {
    int warnings = 0;
    // The sink counts Warn-level log lines, one for each setting that can't be read.
    log::set_sink([&](log::Level level, std::string_view, std::string_view,
                      std::initializer_list<log::Field>) { warnings += level == log::Level::Warn; });
    // Three unreadable values: a non-boolean sweep flag, a non-numeric threshold and a negative
    // age. Each falls back to the default.
    exec("INSERT INTO settings VALUES ('retention.sweep', 'maybe'), "
         "('retention.threshold', 'high'), ('retention.max_age_days', '-3')");
    EXPECT_EQ(engine->get_retention(), RetentionPolicy{});
    EXPECT_EQ(warnings, 3);
    // Restores the default sink, so later tests don't write into this test's local counter.
    log::set_sink({});
    // Writing is strict where reading is lenient. A max age of 0 or a NaN threshold is rejected
    // with NorvexError instead of being recorded.
    EXPECT_THROW(engine->set_retention({true, std::nullopt, 0.0}), NorvexError);
    EXPECT_THROW(engine->set_retention({true, NAN, std::nullopt}), NorvexError);
}

// A threshold recorded out of range (by a build that took one) is not applied: with 2, every
// episode would go at each cycle.
TEST_F(RetentionTest, AThresholdRecordedOutOfRangeIsNotApplied) {
    int warnings = 0;
    log::set_sink([&](log::Level level, std::string_view, std::string_view,
                      std::initializer_list<log::Field>) { warnings += level == log::Level::Warn; });
    // One ingested memory. It must survive every cycle below, because an out-of-range threshold
    // must never be applied.
    const MemObject kept = engine->ingest("hello", "chat", std::nullopt, std::nullopt, std::nullopt);
    for (const char* recorded : {"2.0", "-0.5", "1e30"}) {
        // INSERT OR REPLACE overwrites the previous iteration's value, so each pass reads a single
        // recorded threshold.
        exec(std::string("INSERT OR REPLACE INTO settings VALUES ('retention.threshold', '") +
             recorded + "')");
        EXPECT_EQ(engine->get_retention(), RetentionPolicy{}) << recorded;
        EXPECT_EQ(cycle().swept, 0u) << recorded;
        EXPECT_TRUE(storage().get_memory(kept.id)) << recorded;
    }
    // At least one warning is expected for each bad value, and reading the settings again during
    // the cycle may log more.
    EXPECT_GE(warnings, 3);
    log::set_sink({});
}

}  // namespace
}  // namespace norvex_test
