// The context document: section lines, near-duplicates, budget shares and truncation.
#include <limits>
#include <tuple>

#include "subsystems/context.h"
#include "subsystems/people.h"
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
        {{"green tea", "black tea"}, 1},  // 5 of 6 is above it
        // 21 of 26 shared (0.808): just above
        {{"a b c d e f g h i j k l m n o p q r s t u v",
          "a b c d e f g h i j k l m n o p q w x y z zz"}, 1},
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

// Lines written on demand render exactly as the same lines listed whole: same order (stable,
// NaN last), same near-duplicates skipped, same stop at the first line that does not fit.
TEST(ContextRender, DeferredLinesRenderAsListedLines) {
    const std::vector<std::pair<float, std::string>> lines = {
        {0.5f, "- aa bb cc dd\n"},
        {std::numeric_limits<float>::quiet_NaN(), "- nan line\n"},
        {0.9f, "- first line\n"},
        {0.5f, "- aa bb cc dd!\n"}, {0.7f, "- a much longer line than the others\n"},
        {0.5f, "- tie after\n"}};
    for (const bool preserve_order : {false, true}) {
        for (const uint64_t budget : {0u, 15u, 30u, 60u, 90u, 200u}) {
            ContextSection listed{"T\n", lines, 10, preserve_order};
            ContextSection deferred{"T\n", {}, 10, preserve_order};
            for (uint32_t i = 0; i < lines.size(); ++i)
                deferred.deferred.emplace_back(lines[i].first, i);
            deferred.line_of = [&lines](uint32_t i) { return lines[i].second; };
            EXPECT_EQ(deferred.render(budget), listed.render(budget))
                << "budget " << budget << ", preserve_order " << preserve_order;
        }
    }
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
        auto narrow = list_knowledge_by_tier(storage(), MemoryTier::Semantic, limit, keep);
        std::vector<KnowledgeRow> full;
        for (MemObject& m : list_by_tier(storage(), MemoryTier::Semantic, limit))
            if (keep(m.content)) full.push_back(KnowledgeRow{m.id, m.content, m.salience, m.source, {}, m.tags});
        EXPECT_EQ(narrow, full) << limit;
    }
    EXPECT_EQ(list_knowledge_by_tier(storage(), MemoryTier::Semantic, 10, keep).size(), 3u);
}

TEST_F(ContextTest, RecentContextKeepsListOrderAndDatesByEventTime) {
    // Stored first but said now; stored second but said in 2024: listed by when said.
    MemObject old_important = text_memory("said now, important", 0.99f, MemoryDurability::Normal, 0, "tg");
    storage().store_memory(old_important);
    MemObject newer = text_memory("newer", 0.1f, MemoryDurability::Normal, 0, "tg");
    newer.temporal.event_time = parse_rfc3339("2024-05-01T09:30:00Z");
    storage().store_memory(newer);
    MemObject other = text_memory("elsewhere", 0.5f, MemoryDurability::Normal, 0, "discord");
    storage().store_memory(other);

    std::string d = doc(1000, "tg");
    size_t a = d.find("- [2024-05-01 09:30] newer\n");
    size_t b = d.find("] said now, important\n");
    ASSERT_NE(a, std::string::npos) << d;
    ASSERT_NE(b, std::string::npos);
    EXPECT_GT(a, b);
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
    update_person(storage(), stored);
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
        store_pattern(storage(), p);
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

// A file holding every section, dated by fixed event times, and the documents today's
// get_context gives for it: the document without a question must stay byte for byte this.
class ContextFixture : public ContextTest {
protected:
    void SetUp() override {
        ContextTest::SetUp();
        engine->add_preference("drink", "green tea", 0.9f);
        engine->add_preference("editor", "vim", 0.6f);
        engine->add_fact("User", "lives_in", "Lisbon", 0.85f, "kb");
        engine->add_fact("User", "works_at", "Harbor Labs", 0.7f, "kb");
        partner = engine->add_person("Anna", "dm", "7").id;
        auto stage = [&](const char* text, const char* when, const char* channel,
                         std::optional<Uuid> who) {
            MemObject m = text_memory(text, 0.5f, MemoryDurability::Normal, 0, channel);
            m.temporal.event_time = parse_rfc3339(when);
            m.source.identity_id = who;
            storage().store_memory(m);
        };
        stage("Anna asked about the harbor trip", "2024-05-01T08:00:00Z", "dm", partner);
        stage("we sailed past the lighthouse at dawn", "2024-05-01T09:30:00Z", "tg", std::nullopt);
        stage("the ferry leaves at nine on Sundays", "2024-05-02T10:15:00Z", "tg", std::nullopt);
        stage("remember to pack the blue umbrella", "2024-05-03T18:45:00Z", "tg", std::nullopt);
        for (uint32_t f : {3u, 4u}) {
            Pattern p;
            p.id = Uuid::new_v4();
            p.trigger = "good morning " + std::to_string(f);
            p.actions = {"greet", "ask plans"};
            p.frequency = f;
            p.last_seen = Instant::now();
            store_pattern(storage(), p);
        }
        engine->observe_belief("likes_short_answers", true, 0.9f);
    }
    Uuid partner;
};

TEST_F(ContextFixture, DocumentsWithoutAQuestion) {
    const std::string plain_2000 =
        "[Norvex Memory Context]"
        "\n## User Profile\n"
        "- drink = green tea (confidence: 90%)\n"
        "- editor = vim (confidence: 60%)\n"
        "\n## Known Facts\n"
        "- User lives_in Lisbon (confidence: 85%)\n"
        "- User works_at Harbor Labs (confidence: 70%)\n"
        "\n## Recent Context\n"
        "- [2024-05-03 18:45] remember to pack the blue umbrella\n"
        "- [2024-05-02 10:15] the ferry leaves at nine on Sundays\n"
        "- [2024-05-01 09:30] we sailed past the lighthouse at dawn\n"
        "- [2024-05-01 08:00] Anna: Anna asked about the harbor trip\n"
        "\n## Active Patterns\n"
        "- When \"good morning 4\": greet, ask plans (seen 4x)\n"
        "- When \"good morning 3\": greet, ask plans (seen 3x)\n"
        "\n## Beliefs\n"
        "- likes_short_answers (likely, 95%)\n";
    EXPECT_EQ(doc(2000), plain_2000);
    EXPECT_EQ(doc(2000, "tg", partner),
              "[Norvex Memory Context]"
              "\n## User Profile\n"
              "- drink = green tea (confidence: 90%)\n"
              "- editor = vim (confidence: 60%)\n"
              "\n## Known Facts\n"
              "- User lives_in Lisbon (confidence: 85%)\n"
              "- User works_at Harbor Labs (confidence: 70%)\n"
              "\n## Current Conversation Partner\n"
              "- Name: Anna\n"
              "- Interactions: 0\n"
              "  - Anna asked about the harbor trip\n"
              "\n## Recent Context\n"
              "- [2024-05-03 18:45] remember to pack the blue umbrella\n"
              "- [2024-05-02 10:15] the ferry leaves at nine on Sundays\n"
              "- [2024-05-01 09:30] we sailed past the lighthouse at dawn\n"
              "\n## Active Patterns\n"
              "- When \"good morning 4\": greet, ask plans (seen 4x)\n"
              "- When \"good morning 3\": greet, ask plans (seen 3x)\n"
              "\n## Beliefs\n"
              "- likes_short_answers (likely, 95%)\n");
    EXPECT_EQ(doc(120, "tg", partner),
              "[Norvex Memory Context]"
              "\n## User Profile\n"
              "- drink = green tea (confidence: 90%)\n"
              "- editor = vim (confidence: 60%)\n"
              "\n## Known Facts\n"
              "- User lives_in Lisbon (confidence: 85%)\n"
              "- User works_at Harbor Labs (confidence: 70%)\n"
              "\n## Current Conversation Partner\n"
              "- Name: Anna\n"
              "- Interactions: 0\n"
              "\n## Recent Context\n"
              "- [2024-05-03 18:45] remember to pack the blue umbrella\n"
              "\n## Active Patterns\n"
              "- When \"good morning 4\": greet, ask plans (seen 4x)\n"
              "\n## Beliefs\n"
              "- likes_short_answers (likely, 95%)\n");
    EXPECT_EQ(doc(60),
              "[Norvex Memory Context]"
              "\n## User Profile\n"
              "- drink = green tea (confidence: 90%)\n"
              "\n## Known Facts\n"
              "- User lives_in Lisbon (confidence: 85%)\n");
    EXPECT_EQ(doc(30), "[Norvex Memory Context]");
}

// ---- with a question ----

class RelevantTest : public ContextTest {
protected:
    // A stored message said at `when` (RFC 3339) by `who`, or by no one known.
    MemObject said(const std::string& text, const char* when,
                   std::optional<Uuid> who = std::nullopt) {
        MemObject m = text_memory(text, 0.5f, MemoryDurability::Normal, 0, "chat");
        m.temporal.event_time = parse_rfc3339(when);
        m.source.identity_id = who;
        storage().store_memory(m);
        return m;
    }
    // The document for `relevant`, the recent section left out unless asked for.
    std::string with(std::vector<MemObject> relevant, uint64_t tokens, uint64_t recent = 0) const {
        ContextRequest r;
        r.max_tokens = tokens;
        r.recent_limit = recent;
        r.relevant = std::move(relevant);
        return generate_context(r, storage());
    }
    static std::string section(const std::string& doc) {
        const size_t at = doc.find("\n## Relevant Memories\n");
        return at == std::string::npos ? "" : doc.substr(at);
    }
};

TEST_F(RelevantTest, LinesCarryTheirTimeAndSpeaker) {
    const Uuid caroline = engine->add_person("Caroline", "chat", "c").id;
    const Uuid omar = engine->add_person("Omar", "chat", "o").id;
    std::vector<MemObject> relevant = {
        said("I went to the support group yesterday", "2023-05-08T13:56:00Z", caroline),
        said("that sounds\nwonderful", "2023-05-08T14:02:00Z"),  // no speaker; one line
        said("the group went hiking", "2023-06-01T09:00:00Z", caroline),  // alone on its day
    };
    MemObject fact = engine->add_fact("User", "lives_in", "Ottawa", 0.9f, "chat");
    fact.source.identity_id = omar;
    fact.temporal.event_time = parse_rfc3339("2023-06-02T10:00:00Z");
    MemObject pref = engine->add_preference("food", "shawarma", 0.8f);
    pref.source.identity_id = omar;
    pref.temporal.event_time = parse_rfc3339("2023-06-03T10:00:00Z");
    MemObject plain = engine->add_fact("Anna", "works_at", "Acme", 0.9f, "chat");
    plain.temporal.event_time = parse_rfc3339("2023-06-04T10:00:00Z");
    relevant.insert(relevant.end(), {fact, pref, plain});
    ContextRequest r;
    r.max_tokens = 2000;
    r.recent_limit = 0;
    r.include_knowledge = false;
    r.relevant = relevant;
    EXPECT_EQ(generate_context(r, storage()),
              "[Norvex Memory Context]"
              "\n## Relevant Memories\n"
              "- [2023-05-08 13:56] Caroline: I went to the support group yesterday\n"
              "- [2023-05-08 14:02] that sounds wonderful\n"
              "- [2023-06-01] Caroline: the group went hiking\n"
              "- [2023-06-02] Omar lives_in Ottawa\n"
              "- [2023-06-03] Omar: food = shawarma\n"
              "- [2023-06-04] Anna works_at Acme\n");
}

TEST_F(RelevantTest, BudgetsAreNeverExceeded) {
    // Every section, knowledge that overflows its shares, and relevant turns long and short.
    for (int i = 0; i < 30; ++i) {
        const std::string n = std::to_string(i);
        engine->add_fact("User", "k" + n, "value number " + n, 0.5f, "c");
        engine->add_preference("p" + n, std::string(40, 'v'), 0.5f);
    }
    engine->observe_belief("rain", false, 0.8f);
    std::vector<MemObject> relevant;
    for (int i = 0; i < 40; ++i)
        relevant.push_back(said("turn " + std::to_string(i) + " " + std::string(i * 7 % 90, 'w') +
                                    " words after words",
                                i % 2 ? "2024-01-01T10:00:00Z" : "2024-01-02T10:00:00Z"));
    for (uint64_t tokens : {6u, 50u, 2000u}) {
        const std::string d = with(relevant, tokens, 10);
        EXPECT_LE(d.size(), tokens * 4) << tokens;
    }
    // From 4 tokens (16 bytes) on the mark fits the budget and the document stays within it;
    // below, the document is cut as the one without a question is, and says so alike.
    for (uint64_t tokens = 4; tokens <= 700; ++tokens)
        ASSERT_LE(with(relevant, tokens, 10).size(), tokens * 4) << tokens;
    for (uint64_t tokens = 0; tokens < 4; ++tokens)
        EXPECT_EQ(with(relevant, tokens, 10), doc(tokens)) << tokens;
    EXPECT_EQ(with(relevant, 0), "...[truncated]\n");
    EXPECT_EQ(with(relevant, 5), "[Norv...[truncated]\n");  // the mark within 20 bytes
    EXPECT_EQ(with(relevant, 6), "[Norvex Memory Context]");
    // The relevant memories take most of a budget they overflow; when they all fit, the
    // other sections have the rest.
    const std::string tight = with(relevant, 500, 10);
    EXPECT_GT(section(tight).size(), tight.size() * 2 / 3) << tight;
    const std::string roomy = with(relevant, 2000, 10);
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(roomy.find("turn " + std::to_string(i) + " "), std::string::npos) << i;
}

TEST_F(RelevantTest, ALongTurnIsCutAtAWord) {
    const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda";
    MemObject long_turn = said(words + " " + words + " " + words, "2024-01-01T10:00:00Z");
    // B 200: 23 header, 22 title, 15 the date: the statement keeps at most 136 bytes, cut
    // before the word that crosses them.
    EXPECT_EQ(with({long_turn}, 50),
              "[Norvex Memory Context]\n## Relevant Memories\n- [2024-01-01] " + words + " " +
                  words + " alpha\u2026\n");
    // Chinese has no spaces to cut at: the cut falls between characters.
    const std::string zh = "我们周末去了海边，看日出，吃海鲜，还在沙滩上散步了很久，一直到天黑才回家";
    MemObject zh_turn = text_memory(zh + zh, 0.5f, MemoryDurability::Normal, 0, "zh");
    zh_turn.temporal.event_time = parse_rfc3339("2024-01-02T10:00:00Z");
    storage().store_memory(zh_turn);
    const std::string cut = section(with({zh_turn}, 30));
    // B 120: 23 header, 22 title, 15 date, 3 mark, 1 line break leave 56 bytes: 18 characters.
    EXPECT_EQ(cut, "\n## Relevant Memories\n- [2024-01-02] " + zh.substr(0, 54) + "\u2026\n");
    // A turn whose cut would keep too little is passed over for a shorter one after it, which
    // then carries only its date: it is alone on its day in the section.
    MemObject short_turn = said("a short turn", "2024-01-01T11:00:00Z");
    EXPECT_EQ(with({long_turn, short_turn}, 18), "[Norvex Memory Context]");  // 27 bytes left
    EXPECT_EQ(with({long_turn, short_turn}, 19),                           // 31 bytes left
              "[Norvex Memory Context]\n## Relevant Memories\n- [2024-01-01] a short turn\n");
}

TEST_F(RelevantTest, LinesShownElsewhereAreNotRepeated) {
    MemObject fact = engine->add_fact("User", "lives_in", "Lisbon", 0.9f, "c");
    MemObject recent = said("we sailed past the lighthouse", "2024-01-01T10:00:00Z");
    MemObject other = said("the ferry leaves at nine", "2024-01-01T11:00:00Z");
    MemObject again = said("The ferry leaves at nine!", "2024-01-01T12:00:00Z");
    const std::string d = with({fact, recent, other, again}, 2000, 1);  // recent: `again`
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t p = d.find(what); p != std::string::npos; p = d.find(what, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("lives_in Lisbon"), 1u) << d;  // in Known Facts only
    EXPECT_EQ(count("erry leaves at nine"), 1u) << d;  // in Recent Context only
    EXPECT_EQ(count("lighthouse"), 1u) << d;
    EXPECT_NE(section(d).find("] we sailed past the lighthouse\n"), std::string::npos) << d;
}

TEST_F(RelevantTest, TheTurnsAroundTheBestHitJoinIt) {
    // One conversation in "chat" with another channel's message between its turns; the last
    // turn was stored seven hours after the others, outside the window around a hit.
    auto stored = [&](const char* text, const char* channel, const char* inserted) {
        MemObject m = text_memory(text, 0.5f, MemoryDurability::Normal, 0, channel);
        m.temporal.event_time = parse_rfc3339("2024-01-01T10:00:00Z");
        storage().store_memory(m);
        exec("UPDATE memories SET created_at = '" + std::string(inserted) + "' WHERE id = '" +
             m.id.to_string() + "'");
        return m;
    };
    stored("t1 morning", "chat", "2024-01-01T10:00:01+00:00");
    stored("t2 did you go to the group?", "chat", "2024-01-01T10:00:02+00:00");
    MemObject dm = stored("a direct message", "dm", "2024-01-01T10:00:02.500+00:00");
    MemObject hit = stored("t3 yes, yesterday", "chat", "2024-01-01T10:00:03+00:00");
    stored("t4 it was lovely", "chat", "2024-01-01T10:00:04+00:00");
    stored("t5 much later", "chat", "2024-01-01T17:00:05+00:00");
    // The best hit brings the turn before it and the turn after (the second is too late), in
    // the order said; the direct message comes in only as a hit of its own.
    EXPECT_EQ(section(with({hit, dm}, 1000)),
              "\n## Relevant Memories\n"
              "- [2024-01-01 10:00] t2 did you go to the group?\n"
              "- [2024-01-01 10:00] t3 yes, yesterday\n"
              "- [2024-01-01 10:00] t4 it was lovely\n"
              "- [2024-01-01 10:00] a direct message\n");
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
