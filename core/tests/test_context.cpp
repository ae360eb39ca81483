// The context document: section lines, near-duplicates, budget shares and truncation.
#include <tuple>

#include "context.h"
#include "people.h"
#include "test_util.h"

namespace norvex_test {
namespace {

class ContextTest : public EngineTest {
protected:
    std::string doc(uint64_t tokens, std::optional<std::string_view> channel = std::nullopt,
                    std::optional<Uuid> person = std::nullopt) const {
        return engine->get_context(tokens, channel, person);
    }
};

TEST_F(ContextTest, EmptyDatabaseDocuments) {
    EXPECT_EQ(doc(0), "...[truncated]\n");
    EXPECT_EQ(doc(5), "[Norvex Memory Conte...[truncated]\n");
    EXPECT_EQ(doc(6), "[Norvex Memory Context]");
    EXPECT_EQ(doc(1000000), "[Norvex Memory Context]");
    EXPECT_EQ(doc(UINT64_MAX), "[Norvex Memory Context]");  // the budget saturates
}

TEST_F(ContextTest, KnowledgeLinesAndTheirOrder) {
    engine->add_preference("drink", "tea", 0.9f);
    engine->add_preference("editor", "vim", 0.5f);
    engine->add_fact("User", "lives_in", "Paris", 0.85f, "c");
    EXPECT_EQ(doc(1000),
              "[Norvex Memory Context]"
              "\n## User Profile\n"
              "- drink = tea (confidence: 90%)\n"
              "- editor = vim (confidence: 50%)\n"
              "\n## Known Facts\n"
              "- User lives_in Paris (confidence: 85%)\n");
}

TEST_F(ContextTest, NearDuplicatesAreSkipped) {
    struct Case {
        std::vector<std::string> objects;
        size_t lines;
    };
    const Case cases[] = {
        {{"Tea", "tea!"}, 1},           // case and punctuation only
        {{"tea", "black tea"}, 1},      // the shorter shares all its words
        {{"tea", "coffee"}, 2},         // 4 of 5 shared is not above 0.8
    };
    for (const Case& c : cases) {
        TempDir d;
        Norvex e(d.file("x.db"));
        for (const auto& o : c.objects) e.add_fact("User", "likes", o, 0.8f, "c");
        std::string text = e.get_context(1000, std::nullopt, std::nullopt);
        size_t count = 0;
        for (size_t p = text.find("- User likes"); p != std::string::npos; p = text.find("- User likes", p + 1)) ++count;
        EXPECT_EQ(count, c.lines) << c.objects[0] << " / " << c.objects[1];
    }
}

TEST_F(ContextTest, SharesAtOneHundredTokens) {
    // B 400, A 377: two sections of weight 25 get 188 bytes each in the first pass. A
    // profile line of 171 bytes fits its share exactly (17-byte title); with both sections
    // small, nothing needs the second pass and the document holds both whole.
    const std::string value(146, 'v');  // "- k = " + 146 + " (confidence: 50%)\n" = 171
    ContextSection fits{"\n## User Profile\n", {{0.5f, "- k = " + value + " (confidence: 50%)\n"}}, 25, false};
    ASSERT_EQ(fits.items[0].second.size(), 171u);
    EXPECT_TRUE(fits.render(188));
    ContextSection too_long{"\n## User Profile\n", {{0.5f, "- k = " + value + "v (confidence: 50%)\n"}}, 25, false};
    EXPECT_FALSE(too_long.render(188));  // whole share left over

    engine->add_preference("k", value, 0.5f);
    engine->add_fact("User", "is", "x", 0.5f, "c");
    std::string d = doc(100);
    EXPECT_EQ(d, "[Norvex Memory Context]\n## User Profile\n- k = " + value +
                     " (confidence: 50%)\n\n## Known Facts\n- User is x (confidence: 50%)\n");
}

TEST(ContextRender, StopsAtTheFirstLineThatDoesNotFit) {
    ContextSection s{"T\n", {{0.9f, "- long line here\n"}, {0.5f, "- a\n"}}, 10, false};
    EXPECT_FALSE(s.render(10));  // the shorter later line is not considered
    ContextSection kept{"T\n", {{0.1f, "- second\n"}, {0.9f, "- first\n"}}, 10, true};
    EXPECT_EQ(*kept.render(100), "T\n- second\n- first\n");
}

// Short lines (their normal form fits in a string's inline buffer) are compared by their own
// words: three distinct three-word lines all stay, however they are stored.
TEST(ContextRender, ShortDistinctLinesAreNotDuplicates) {
    ContextSection s{"T\n", {{0.9f, "- aa bb cc\n"}, {0.5f, "- dd ee ff\n"}, {0.4f, "- gg hh ii\n"},
                            {0.3f, "- aa bb cc!\n"}}, 10, false};
    EXPECT_EQ(*s.render(100), "T\n- aa bb cc\n- dd ee ff\n- gg hh ii\n");
}

TEST_F(ContextTest, SecondPassDocuments) {
    // B 400, A 377: profile and facts get 188 bytes each in the first pass; the left-over
    // bytes of both (over 100) are split evenly and every section renders again.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, float>> prefs;                 // value, confidence
        std::vector<std::tuple<std::string, std::string, float>> facts;  // predicate, object
        std::string expected;
    };
    const std::string v150(150, 'v'), v258(258, 'v'), f120(120, 'f'), f200(200, 'f');
    const Case cases[] = {
        {"a section that rendered nothing takes its second text",
         {{"b", 0.5f}},
         {{"x", f200, 0.5f}},  // 16 + 228 > 188; left over 145 + 188, bonus 166
         "[Norvex Memory Context]\n## User Profile\n- k = b (confidence: 50%)\n"
         "\n## Known Facts\n- User x " + f200 + " (confidence: 50%)\n"},
        {"a section that rendered keeps the longer second text",
         {{"b", 0.9f}, {v150, 0.5f}},  // 43 + 175 > 188; left over 145 + 142, bonus 143
         {{"is", "x", 0.5f}},
         "[Norvex Memory Context]\n## User Profile\n- k = b (confidence: 90%)\n"
         "- k = " + v150 + " (confidence: 50%)\n"
         "\n## Known Facts\n- User is x (confidence: 50%)\n"},
        {"the bonus can overshoot B: the document is cut at its last whole line",
         {{v258, 0.5f}},  // 300 > 188: nothing; facts 46 of 188, then 196 of 353
         {{"is", "x", 0.9f}, {"has", f120, 0.5f}},
         "[Norvex Memory Context]\n## User Profile\n- k = " + v258 + " (confidence: 50%)\n"
         "\n## Known Facts\n- User is x (confidence: 90%)\n...[truncated]\n"},
    };
    for (const Case& c : cases) {
        TempDir d;
        Norvex e(d.file("x.db"));
        for (const auto& [value, conf] : c.prefs) e.add_preference("k", value, conf);
        for (const auto& [pred, obj, conf] : c.facts) e.add_fact("User", pred, obj, conf, "c");
        EXPECT_EQ(e.get_context(100, std::nullopt, std::nullopt), c.expected) << c.what;
    }
}

TEST_F(ContextTest, SmallBudgets) {
    // B 120, A 97: facts alone get all 97 bytes; two 36-byte lines fit after the 16-byte
    // title, the left-over 9 bytes give no second pass and the document stays within B.
    for (int i = 0; i < 3; ++i) engine->add_fact("User", "k" + std::to_string(i), "value " + std::to_string(i), 0.5f, "c");
    EXPECT_EQ(doc(30),
              "[Norvex Memory Context]\n## Known Facts\n- User k2 value 2 (confidence: 50%)\n"
              "- User k1 value 1 (confidence: 50%)\n");
    // Below 24 bytes nothing renders and the header itself is cut to B bytes; at 24 the
    // single byte of share fits no section.
    EXPECT_EQ(doc(3), "[Norvex Memo...[truncated]\n");
    EXPECT_EQ(doc(6), "[Norvex Memory Context]");
}

TEST_F(ContextTest, NarrowSemanticReadMatchesTheFullList) {
    // The knowledge sections read only content and salience; that read must give the pairs
    // of the full filtered list: same window, same order, same rows skipped.
    engine->add_fact("User", "lives_in", "Paris", 0.9f, "c");
    engine->add_preference("drink", "tea", 0.7f);
    MemObjectBuilder b;
    b.content = MemContent{MemContent::Text{"promoted"}};
    b.tier = MemoryTier::Semantic;
    storage().store_memory(std::move(b).build());
    MemObject broken = engine->add_fact("User", "likes", "tea", 0.6f, "c");
    exec("UPDATE memories SET salience_json = '{' WHERE id = '" + broken.id.to_string() + "'");
    engine->add_fact("User", "works_at", "Acme", 0.8f, "c");
    auto keep = [](const MemContent& c) { return !c.get_if<MemContent::Text>(); };
    for (uint64_t limit : {2u, 4u, 10u}) {
        auto narrow = storage().list_knowledge_by_tier(MemoryTier::Semantic, limit, keep);
        std::vector<KnowledgeRow> full;
        for (MemObject& m : storage().list_by_tier(MemoryTier::Semantic, limit))
            if (keep(m.content)) full.push_back(KnowledgeRow{m.id, m.content, m.salience, m.source, {}});
        EXPECT_EQ(narrow, full) << limit;
    }
    EXPECT_EQ(storage().list_knowledge_by_tier(MemoryTier::Semantic, 10, keep).size(), 3u);
}

TEST_F(ContextTest, RecentContextKeepsListOrderAndDatesByEventTime) {
    MemObject old_important = text_memory("older but important", 0.99f, MemoryDurability::Normal, 0, "tg");
    storage().store_memory(old_important);
    MemObject newer = text_memory("newer", 0.1f, MemoryDurability::Normal, 0, "tg");
    newer.temporal.event_time = parse_rfc3339("2024-05-01T09:30:00Z");
    storage().store_memory(newer);
    MemObject other = text_memory("elsewhere", 0.5f, MemoryDurability::Normal, 0, "discord");
    storage().store_memory(other);

    std::string d = doc(1000, "tg");
    size_t a = d.find("- [2024-05-01 09:30] newer\n");
    size_t b = d.find("] older but important\n");
    ASSERT_NE(a, std::string::npos) << d;
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_EQ(d.find("elsewhere"), std::string::npos);
    EXPECT_NE(doc(1000).find("elsewhere"), std::string::npos);  // no channel: all episodic

    // With a channel the newest memories of any tier from it; without, episodic only.
    engine->add_fact("User", "likes", "tea", 0.5f, "tg");
    const std::string recent_fact = "] User likes tea\n";
    d = doc(1000, "tg");
    size_t recent = d.find("\n## Recent Context\n");
    ASSERT_NE(recent, std::string::npos);
    EXPECT_NE(d.find(recent_fact, recent), std::string::npos) << d;
    d = doc(1000);
    EXPECT_EQ(d.find(recent_fact, d.find("\n## Recent Context\n")), std::string::npos) << d;
}

TEST_F(ContextTest, PartnerSectionOrderAndUnknownPerson) {
    Person p = engine->add_person("Anna", "tg", "7");
    Person stored = *storage().get_person(p.id);
    stored.relationship = "sister";
    stored.tags = {"family", "close"};
    storage().update_person(stored);
    for (auto [text, base] : std::vector<std::pair<const char*, float>>{
             {"m-low", 0.3f}, {"m-top", 0.95f}, {"m-mid", 0.5f}, {"m-fourth", 0.6f}}) {
        MemObject m = text_memory(text, base, MemoryDurability::Normal, 0, "tg");
        m.source.identity_id = p.id;
        storage().store_memory(m);
    }
    std::string d = doc(2000, std::nullopt, p.id);
    size_t start = d.find("\n## Current Conversation Partner\n");
    ASSERT_NE(start, std::string::npos);
    std::string section = d.substr(start, d.find("\n## Recent Context\n") - start);
    // Only the three newest memories; a memory above 0.9 comes before the relationship line.
    EXPECT_EQ(section,
              "\n## Current Conversation Partner\n"
              "- Name: Anna\n"
              "  - m-top\n"
              "- Relationship: sister\n"
              "  - m-fourth\n"
              "- Interactions: 0\n"
              "  - m-mid\n"
              "- Tags: family, close\n");
    EXPECT_EQ(d.find("m-low"), d.rfind("m-low"));  // only in the recent section
    EXPECT_EQ(doc(2000, std::nullopt, Uuid::new_v4()), doc(2000));
}

TEST_F(ContextTest, PatternsAndBeliefs) {
    for (uint32_t f = 1; f <= 7; ++f) {
        Pattern p;
        p.id = Uuid::new_v4();
        p.trigger = "t" + std::to_string(f);
        p.actions = {"a", "b"};
        p.frequency = f;
        p.last_seen = Instant::now();
        storage().store_pattern(p);
    }
    engine->observe_belief("rain", false, 0.8f);  // 0.1
    engine->observe_belief("sun", true, 0.8f);    // 0.9
    engine->observe_belief("maybe", true, 0.1f);  // 0.55: not confident
    std::string d = doc(2000);
    EXPECT_NE(d.find("\n## Active Patterns\n- When \"t7\": a, b (seen 7x)\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("\"t2\""), std::string::npos);  // five patterns at most: t7..t3
    EXPECT_NE(d.find("\"t3\""), std::string::npos);
    EXPECT_NE(d.find("\n## Beliefs\n"), std::string::npos);
    EXPECT_NE(d.find("- sun (likely, 90%)\n"), std::string::npos);
    EXPECT_NE(d.find("- rain (unlikely, 10%)\n"), std::string::npos);
    EXPECT_EQ(d.find("maybe"), std::string::npos);
}

TEST(ContextSummary, ContentVariantsAndLongText) {
    std::string long_text = std::string(299, 'a') + "\xC3\xA9" + "tail";  // é spans bytes 299-300
    EXPECT_EQ(summarize_content(MemContent{MemContent::Text{long_text}}), std::string(299, 'a') + "...");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Text{std::string(300, 'b')}}), std::string(300, 'b'));
    EXPECT_EQ(summarize_content(MemContent{MemContent::Fact{"A", "b", "C"}}), "A b C");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Preference{"k", "v", 0.855f}}), "k = v (86%)");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Relationship{Uuid::new_v4(), Uuid::new_v4(), "friend_of"}}),
              "Relationship: friend_of");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Pattern{"t", {"x", "y"}, 4}}), "Pattern: t -> x, y (4x)");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Event{"launch", *parse_rfc3339("2024-05-01T09:30:59Z"), std::nullopt}}),
              "Event: launch at 2024-05-01 09:30");
    // Half to even on the 32-bit product.
    EXPECT_EQ(format_percent(0.125f), "12");
    EXPECT_EQ(format_percent(0.135f), "14");
    EXPECT_EQ(format_percent(0.5f), "50");
    // Whole values beyond the 64-bit integer range are written exactly, not wrapped.
    EXPECT_EQ(format_percent(1e30f), "100000003318135351409612647563264");
    EXPECT_EQ(format_percent(-0.001f), "0");
    EXPECT_EQ(summarize_content(MemContent{MemContent::Preference{"k", "v", 1e30f}}),
              "k = v (100000003318135351409612647563264%)");
}

}  // namespace
}  // namespace norvex_test
