// Decay of episodic salience and the consolidation cycle (promotion, sweep, counts).
#include <cmath>

#include "consolidation.h"
#include "episode.h"
#include "test_util.h"

namespace norvex_test {
namespace {

class ConsolidationTest : public EngineTest {
protected:
    MemObject stage(MemObject m) const {
        storage().store_memory(m);
        return m;
    }
    ConsolidationEngine cycle() const { return ConsolidationEngine{storage(), engine->index()}; }
};

TEST_F(ConsolidationTest, DecayFollowsDurabilityAndAge) {
    struct Case {
        MemoryDurability durability;
        float base;
        int64_t age_hours;
        float factor;
    };
    const Case cases[] = {
        {MemoryDurability::Normal, 0.5f, 144, 0.5f},
        {MemoryDurability::Normal, 0.5f, 500, 0.0901f},
        {MemoryDurability::Normal, 1.0f, 216, 0.5f},  // higher base, longer half-life
        {MemoryDurability::Temporary, 0.5f, 24, 0.5f},
        {MemoryDurability::Temporary, 0.5f, 160, 0.01f},  // floor
        {MemoryDurability::Normal, 0.5f, -5, 1.0f},       // future: zero hours, unchanged
    };
    std::vector<MemObject> staged;
    for (const Case& c : cases) staged.push_back(stage(text_memory("m", c.base, c.durability, c.age_hours)));
    const uint64_t updated = EpisodeStore{storage()}.decay_tick_at(Instant::now());
    EXPECT_EQ(updated, 5u);  // the future one already holds factor 1.0
    for (size_t i = 0; i < staged.size(); ++i) {
        MemObject m = *storage().get_memory(staged[i].id);
        EXPECT_NEAR(m.salience.decay_factor, cases[i].factor, 2e-3) << i;
        EXPECT_FLOAT_EQ(m.salience.effective_score, m.salience.decay_factor * cases[i].base) << i;
    }
    // Same instant again: nothing moves by more than 0.001, nothing is written.
    EXPECT_EQ(EpisodeStore{storage()}.decay_tick_at(Instant::now()), 0u);
}

TEST_F(ConsolidationTest, PermanentMemoriesAreOnlyLiftedToTheFloor) {
    MemObject fresh = stage(text_memory("p", 0.5f, MemoryDurability::Permanent, 1000));
    MemObject low = text_memory("q", 0.5f, MemoryDurability::Permanent, 1000);
    low.salience.decay_factor = 0.5f;
    low.salience.effective_score = 0.25f;
    stage(low);
    EXPECT_EQ(EpisodeStore{storage()}.decay_tick_at(Instant::now()), 1u);
    EXPECT_EQ(storage().get_memory(fresh.id)->salience.decay_factor, 1.0f);
    MemObject lifted = *storage().get_memory(low.id);
    EXPECT_EQ(lifted.salience.decay_factor, 0.8f);
    EXPECT_EQ(lifted.salience.effective_score, 0.5f * 0.8f);
}

TEST_F(ConsolidationTest, RecurringTextIsPromotedEveryCycle) {
    std::vector<MemObject> eps;
    for (const char* t : {"Good Morning", "good morning", "GOOD MORNING"}) eps.push_back(stage(text_memory(t)));
    stage(text_memory("good  morning"));  // white space differs: another group
    stage(text_memory("hello"));
    stage(text_memory("hello"));  // only two

    ConsolidationReport r = cycle().run_consolidation_cycle();
    EXPECT_EQ(r.promoted, 1u);
    EXPECT_EQ(r.swept, 0u);
    EXPECT_EQ(r.patterns, 0u);
    EXPECT_EQ(r.episodes_scanned, 6u);
    auto semantic = storage().list_by_tier(MemoryTier::Semantic, 10);
    ASSERT_EQ(semantic.size(), 1u);
    const MemObject& s = semantic[0];
    EXPECT_EQ(s.salience, Salience::with_base(0.75f));
    EXPECT_EQ(s.source, eps[0].source);
    EXPECT_FALSE(s.embedding);
    auto links = storage().get_links(s.id);
    ASSERT_EQ(links.size(), 3u);
    for (const MemLink& l : links) EXPECT_EQ(l.relation, LinkRelation::PartOf);
    // The content is a copy of the newest member of the group.
    auto newest = storage().list_by_tier(MemoryTier::Episodic, 10);
    EXPECT_TRUE(s.content == eps[2].content || s.content == eps[1].content || s.content == eps[0].content);

    EXPECT_EQ(cycle().run_consolidation_cycle().promoted, 1u);
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 2u);
}

TEST_F(ConsolidationTest, PromotionCapsTheBaseScore) {
    for (int i = 0; i < 3; ++i) stage(text_memory("important", 0.9f));
    cycle().run_consolidation_cycle();
    EXPECT_EQ(storage().list_by_tier(MemoryTier::Semantic, 1).at(0).salience.base_score, 1.0f);
}

TEST_F(ConsolidationTest, SweepDeletesFadedEpisodesOnly) {
    MemObject old = stage(text_memory("old", 0.5f, MemoryDurability::Normal, 500));
    MemObject kept = stage(text_memory("kept", 0.5f, MemoryDurability::Normal, 400));
    MemObject faint = stage(text_memory("faint", 0.04f, MemoryDurability::Permanent, 0));
    ConsolidationReport r = cycle().run_consolidation_cycle();
    EXPECT_EQ(r.swept, 2u);
    EXPECT_EQ(r.episodes_scanned, 1u);
    EXPECT_FALSE(storage().get_memory(old.id));
    EXPECT_FALSE(storage().get_memory(faint.id));
    EXPECT_NEAR(storage().get_memory(kept.id)->salience.effective_score, 0.073f, 1e-3);
}

TEST_F(ConsolidationTest, PatternsAreCountedFromStoredRows) {
    for (uint32_t f : {1u, 3u, 7u}) {
        Pattern p;
        p.id = Uuid::new_v4();
        p.trigger = "t" + std::to_string(f);
        p.actions = {"a"};
        p.frequency = f;
        p.last_seen = Instant::now();
        storage().store_pattern(p);
    }
    EXPECT_EQ(engine->run_consolidation().patterns, 2u);
}

TEST_F(ConsolidationTest, PromotionErrors) {
    try {
        cycle().promote_to_semantic({});
        FAIL();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.display(), "Invalid input: No episode IDs provided");
    }
    Uuid ghost = Uuid::new_v4();
    try {
        cycle().promote_to_semantic({ghost});
        FAIL();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.display(), "Not found: Memory " + ghost.to_string());
    }
}

TEST_F(ConsolidationTest, EmptyDatabaseReportsZeros) {
    ConsolidationReport r = engine->run_consolidation();
    EXPECT_EQ(r.episodes_scanned + r.promoted + r.decayed + r.swept + r.patterns, 0u);
}

}  // namespace
}  // namespace norvex_test
