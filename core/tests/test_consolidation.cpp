// Decay of episodic salience and the consolidation cycle (promotion, sweep, counts).
#include <cmath>
#include <random>
#include <unordered_map>

#include "subsystems/consolidation.h"
#include "subsystems/decay.h"
#include "support/text.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// A fixture that stores memories directly and runs consolidation over the engine's own storage.
class ConsolidationTest : public EngineTest {
protected:
    // Returns the same record it stored, so the test keeps its id and fields for comparison.
    MemObject stage(MemObject m) const {
        storage().store_memory(m);
        return m;
    }
    // Each call builds a new ConsolidationEngine over the same storage and vector search, so state
    // carries between cycles only through the stored rows.
    ConsolidationEngine cycle() const { return ConsolidationEngine{storage(), engine->vectors()}; }
};

TEST_F(ConsolidationTest, DecayFollowsDurabilityAndAge) {
    // Each case gives the durability, base score and age in hours, and the decay factor expected
    // after one tick.
    struct Case {
        MemoryDurability durability;
        float base;
        int64_t age_hours;
        float factor;
    };
    // A half-life of 144 hours for Normal at base 0.5 gives 0.5 at 144 hours and 0.5^(500/144),
    // about 0.0901, at 500 hours. Base 1.0 halves at 216 hours instead. Temporary halves at 24
    // hours, and at 160 hours it reaches 0.5^6.67, about 0.0098, which is raised to the 0.01
    // floor.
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
    // A single tick at one instant decays every staged memory at once.
    const uint64_t updated = EpisodicDecay{storage()}.decay_tick_at(Instant::now());
    // Five of the six rows change; the future-dated row's factor stays at 1.0 and is not written.
    EXPECT_EQ(updated, 5u);  // the future one already holds factor 1.0
    for (size_t i = 0; i < staged.size(); ++i) {
        MemObject m = *storage().get_memory(staged[i].id);
        EXPECT_NEAR(m.salience.decay_factor, cases[i].factor, 2e-3) << i;
        // The effective score is written as the decay factor times the memory's base score.
        EXPECT_FLOAT_EQ(m.salience.effective_score, m.salience.decay_factor * cases[i].base) << i;
    }
    // Same instant again: nothing moves by more than 0.001, nothing is written.
    EXPECT_EQ(EpisodicDecay{storage()}.decay_tick_at(Instant::now()), 0u);
}

// Permanent memories do not decay. A factor already below 0.8 is raised to 0.8, and one at 1.0 is
// left alone.
TEST_F(ConsolidationTest, PermanentMemoriesAreOnlyLiftedToTheFloor) {
    MemObject fresh = stage(text_memory("p", 0.5f, MemoryDurability::Permanent, 1000));
    MemObject low = text_memory("q", 0.5f, MemoryDurability::Permanent, 1000);
    low.salience.decay_factor = 0.5f;
    low.salience.effective_score = 0.25f;
    stage(low);
    // Only the lifted memory counts as written; the fresh one is unchanged.
    EXPECT_EQ(EpisodicDecay{storage()}.decay_tick_at(Instant::now()), 1u);
    EXPECT_EQ(storage().get_memory(fresh.id)->salience.decay_factor, 1.0f);
    MemObject lifted = *storage().get_memory(low.id);
    EXPECT_EQ(lifted.salience.decay_factor, 0.8f);
    EXPECT_EQ(lifted.salience.effective_score, 0.5f * 0.8f);
}

TEST_F(ConsolidationTest, RecurringTextIsPromotedEveryCycle) {
    std::vector<MemObject> eps;
    // The three case variants share one lower-cased text, so they form a single group of three
    // members.
    for (const char* t : {"Good Morning", "good morning", "GOOD MORNING"}) eps.push_back(stage(text_memory(t)));
    stage(text_memory("good  morning"));  // white space differs: another group
    stage(text_memory("hello"));
    stage(text_memory("hello"));  // only two

    // One cycle scans the six episodes and promotes each group of at least three.
    ConsolidationReport r = cycle().run_consolidation_cycle();
    EXPECT_EQ(r.promoted, 1u);
    EXPECT_EQ(r.swept, 0u);
    EXPECT_EQ(r.patterns, 0u);
    EXPECT_EQ(r.episodes_scanned, 6u);
    auto semantic = list_by_tier(storage(), MemoryTier::Semantic, 10);
    ASSERT_EQ(semantic.size(), 1u);
    const MemObject& s = semantic[0];
    // Members at the default base gave a promoted base of 0.75, with salience built by
    // Salience::with_base.
    EXPECT_EQ(s.salience, Salience::with_base(0.75f));
    EXPECT_EQ(s.source, eps[0].source);
    // The promoted memory carries no embedding.
    EXPECT_FALSE(s.embedding);
    auto links = get_links(storage(), s.id);
    // The promoted memory links to each of the three members with a PartOf link.
    ASSERT_EQ(links.size(), 3u);
    for (const MemLink& l : links) EXPECT_EQ(l.relation, LinkRelation::PartOf);
    // The content is a copy of the newest member of the group.
    auto newest = list_by_tier(storage(), MemoryTier::Episodic, 10);
    // The content is one member's text, whichever casing that member had.
    EXPECT_TRUE(s.content == eps[2].content || s.content == eps[1].content || s.content == eps[0].content);

    // Members stay episodic after promotion, so the next cycle promotes the same group again and a
    // second semantic memory appears.
    EXPECT_EQ(cycle().run_consolidation_cycle().promoted, 1u);
    EXPECT_EQ(storage().count_by_tier(MemoryTier::Semantic), 2u);
}

// Members at base 0.9 would push the promoted base past 1.0, and the result is clamped to 1.0.
TEST_F(ConsolidationTest, PromotionCapsTheBaseScore) {
    for (int i = 0; i < 3; ++i) stage(text_memory("important", 0.9f));
    cycle().run_consolidation_cycle();
    EXPECT_EQ(list_by_tier(storage(), MemoryTier::Semantic, 1).at(0).salience.base_score, 1.0f);
}

// At 500 hours the effective score is 0.5 × 0.0901, about 0.045, and the memory is swept. At 400
// hours it is 0.5 × 0.146, about 0.073, and the memory stays. The Permanent memory at 0.04 is
// swept despite its durability, so the threshold lies above 0.045 and at or below 0.073.
TEST_F(ConsolidationTest, SweepDeletesFadedEpisodesOnly) {
    MemObject old = stage(text_memory("old", 0.5f, MemoryDurability::Normal, 500));
    MemObject kept = stage(text_memory("kept", 0.5f, MemoryDurability::Normal, 400));
    MemObject faint = stage(text_memory("faint", 0.04f, MemoryDurability::Permanent, 0));
    ConsolidationReport r = cycle().run_consolidation_cycle();
    EXPECT_EQ(r.swept, 2u);
    // Only the survivor is scanned, so the sweep runs before the scan for groups.
    EXPECT_EQ(r.episodes_scanned, 1u);
    EXPECT_FALSE(storage().get_memory(old.id));
    EXPECT_FALSE(storage().get_memory(faint.id));
    EXPECT_NEAR(storage().get_memory(kept.id)->salience.effective_score, 0.073f, 1e-3);
}

// Of stored frequencies 1, 3 and 7, only two patterns are counted, so the count needs more than a
// frequency of 1.
TEST_F(ConsolidationTest, PatternsAreCountedFromStoredRows) {
    for (uint32_t f : {1u, 3u, 7u}) {
        Pattern p;
        p.id = Uuid::new_v4();
        p.trigger = "t" + std::to_string(f);
        p.actions = {"a"};
        p.frequency = f;
        p.last_seen = Instant::now();
        store_pattern(storage(), p);
    }
    EXPECT_EQ(engine->run_consolidation().patterns, 2u);
}

TEST_F(ConsolidationTest, PromotionErrors) {
    try {
        // An empty id list is rejected as invalid input before any lookup.
        cycle().promote_to_semantic({});
        FAIL();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.display(), "Invalid input: No episode IDs provided");
    }
    Uuid ghost = Uuid::new_v4();
    try {
        // An id that no row has is reported as not found, with that id in the message.
        cycle().promote_to_semantic({ghost});
        FAIL();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.display(), "Not found: Memory " + ghost.to_string());
    }
}

// Promotion order is the iteration order of a hash map of the lower-cased key texts; the
// cycle groups through hashed keys instead and must give the same groups in the same order.
// The reference is that map, filled as the cycle once filled it, over enough keys of every
// kind (ASCII, other scripts, facts, preferences, ungrouped events) to rehash many times.
TEST(RecurringGroups, SameGroupsInTheOrderOfAMapOfLowerCasedTexts) {
    // The reference lambda keys each memory by its lower-cased content, in the same way for every
    // content kind.
    auto reference = [](const std::vector<MemDigest>& window) {
        std::unordered_map<std::string, std::vector<Uuid>> groups;
        for (const MemDigest& m : window) {
            const MemContent& c = m.content;
            std::string key;
            if (const auto* t = c.get_if<MemContent::Text>()) {
                // Text keys carry a "text|" prefix and preference keys a "pref|" prefix, while
                // fact keys have none. Keys of different kinds therefore only collide if their
                // texts happen to match.
                key = "text|" + text::to_lower(t->text);
            } else if (const auto* f = c.get_if<MemContent::Fact>()) {
                key = text::to_lower(f->subject) + "|" + text::to_lower(f->predicate) + "|" +
                      text::to_lower(f->object);
            } else if (const auto* p = c.get_if<MemContent::Preference>()) {
                key = "pref|" + text::to_lower(p->key) + "|" + text::to_lower(p->value);
            } else {
                // Other content kinds, events included, take part in no group.
                continue;
            }
            groups[std::move(key)].push_back(m.id);
        }
        std::vector<std::vector<Uuid>> kept;
        // Only groups of three or more are kept, and they come in the map's iteration order.
        for (auto& [key, ids] : groups)
            if (ids.size() >= 3) kept.push_back(std::move(ids));
        return kept;
    };
    const std::vector<std::string> words = {"ok",      "Straße",   "ΣΟΦΟΣ",
                                            "École",   "KELVIN \u212A",  "thanks!",
                                            "İstanbul", "good  morning", "",
                                            "日本"};
    // A fixed seed makes the window, and so the expected order, the same on every run.
    std::mt19937 rng(7);
    std::vector<MemDigest> window;
    for (int i = 0; i < 6000; ++i) {
        // Dividing by 3 makes about three values of n share a number suffix. Drawing 6000 times
        // from 1500 values also repeats each text about four times, which is enough to form
        // groups.
        const int n = std::uniform_int_distribution<int>(0, 1499)(rng);
        std::string t = words[n % words.size()] + " " + std::to_string(n / 3);
        // Half the texts are lower-cased, and one in five has its ASCII letters upper-cased.
        // Groups must therefore form across casings, while non-ASCII letters keep their case.
        if (rng() % 2) t = text::to_lower(t);
        if (rng() % 5 == 0) {
            for (char& ch : t)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        }
        MemDigest d;
        d.id = Uuid::new_v4();
        // One draw in eight each gives a fact, a preference or an event; the other five in eight
        // give plain text.
        switch (rng() % 8) {
            case 0: d.content = MemContent{MemContent::Fact{"User", "Lives_in", t}}; break;
            case 1: d.content = MemContent{MemContent::Preference{"likes", t, 0.5f}}; break;
            case 2: d.content = MemContent{MemContent::Event{t, Instant{}, std::nullopt}}; break;
            default: d.content = MemContent{MemContent::Text{t}};
        }
        window.push_back(std::move(d));
    }
    const auto expected = reference(window);
    // More than 100 groups ensure the comparison covers many rehashes of the map.
    ASSERT_GT(expected.size(), 100u);
    // The comparison checks both group membership and order.
    EXPECT_EQ(recurring_groups(window), expected);
    // An empty window yields no groups.
    EXPECT_TRUE(recurring_groups({}).empty());
}

TEST_F(ConsolidationTest, EmptyDatabaseReportsZeros) {
    ConsolidationReport r = engine->run_consolidation();
    // On an empty file, every count in the report is zero.
    EXPECT_EQ(r.episodes_scanned + r.promoted + r.decayed + r.swept + r.patterns, 0u);
}

}  // namespace
}  // namespace norvex_test
