// Fact, preference and durability extraction: English and Chinese rules, the negation gate,
// clause cuts, length limits and Unicode input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subsystems/inference.h"

namespace norvex_core {

// Readable failure output (found by argument-dependent lookup).
void PrintTo(const InferredFact& f, std::ostream* os) {
    *os << "(" << f.subject << ", " << f.predicate << ", " << f.object << ", " << f.confidence
        << ")";
}
void PrintTo(const InferredPreference& p, std::ostream* os) {
    *os << "(" << p.key << ", " << p.value << ", " << p.confidence << ")";
}

namespace {

using D = MemoryDurability;

struct Fact {
    std::string predicate, object;
    float confidence;
};
struct Pref {
    std::string key, value;
    float confidence;
};
struct Case {
    std::string text;
    std::vector<Fact> facts;
    std::vector<Pref> prefs;
    D durability;
};

void check(const Case& c) {
    SCOPED_TRACE("text: \"" + c.text + "\"");
    InferredKnowledge k = extract(c.text);
    std::vector<InferredFact> want_facts;
    for (const Fact& f : c.facts)
        want_facts.push_back({"User", f.predicate, f.object, f.confidence});
    std::vector<InferredPreference> want_prefs;
    for (const Pref& p : c.prefs) want_prefs.push_back({p.key, p.value, p.confidence});
    EXPECT_EQ(k.facts, want_facts);
    EXPECT_EQ(k.preferences, want_prefs);
    EXPECT_EQ(k.durability, c.durability);
}

TEST(Inference, EnglishRules) {
    const std::vector<Case> cases = {
        // kILiveIn
        {"I live in Paris.", {{"lives_in", "Paris", 0.85f}}, {}, D::Permanent},
        // Only the start of the message is read.
        {"I live in Paris and I work at Acme", {{"lives_in", "Paris", 0.85f}}, {}, D::Permanent},
        {"Hello, I live in Paris", {}, {}, D::Permanent},
        // kIPrefer
        {"I prefer Tea over coffee", {}, {{"preference", "Tea", 0.85f}}, D::Permanent},
        {"I prefer Earl Grey.", {}, {{"preference", "Earl Grey", 0.8f}}, D::Permanent},
        // " over " value has no limit and may be empty.
        {"I prefer  over tea", {}, {{"preference", "", 0.85f}}, D::Permanent},
        // Without " over " the value is cut from the text as written: a capital And does not
        // end the clause.
        {"I prefer Tea And Cake", {}, {{"preference", "Tea And Cake", 0.8f}}, D::Permanent},
        {"I prefer tea and cake", {}, {{"preference", "tea", 0.8f}}, D::Permanent},
        {"I always use Vim, mostly", {}, {{"preference", "Vim", 0.8f}}, D::Permanent},
        {"I usually use   ...", {}, {}, D::Normal},
        // kILike
        {"I love Rust!", {}, {{"likes", "Rust", 0.75f}}, D::Permanent},
        {"I enjoy long walks; rain too", {}, {{"likes", "long walks", 0.75f}}, D::Normal},
        // kMyFavorite
        {"My favorite color is blue", {}, {{"color", "blue", 0.9f}}, D::Permanent},
        {"My preferred editor is  .", {}, {}, D::Normal},
        {"My favorite color, blue", {}, {}, D::Permanent},
        // kIUseFor
        {"I use vim for editing code", {}, {{"tool_for_editing code", "vim", 0.8f}}, D::Normal},
        {"I use vim for", {}, {}, D::Normal},  // no " for " with its final space
        {"I use vim for .", {}, {{"tool_for_", "vim", 0.8f}}, D::Normal},
        {"I use Emacs", {}, {}, D::Normal},
        // kISpeak
        {"I speak French and German", {}, {{"language", "French", 0.85f}}, D::Permanent},
        {"I write Python; also Go", {}, {{"programming_language", "Python", 0.85f}}, D::Normal},
        {"I code in C++?", {}, {{"programming_language", "C++", 0.85f}}, D::Normal},
        // kILiveIn and kIWorkAt: only the first letter is raised.
        {"I moved to new york", {{"lives_in", "New york", 0.85f}}, {}, D::Normal},
        {"I'm from São Paulo", {{"from", "São Paulo", 0.85f}}, {}, D::Normal},
        {"I am based in Berlin", {{"based_in", "Berlin", 0.85f}}, {}, D::Normal},
        {"I work for Acme Corp.", {{"works_at", "Acme Corp", 0.85f}}, {}, D::Normal},
        {"I work on the search team", {{"works_on", "The search team", 0.85f}}, {}, D::Normal},
        // kIAmA
        {"I am an engineer", {{"is_a", "engineer", 0.8f}}, {}, D::Permanent},
        {"I'm a ", {}, {}, D::Permanent},
        {"I'm A Data Scientist", {{"is_a", "Data Scientist", 0.8f}}, {}, D::Permanent},
        // kMyNameIs: at most three words.
        {"My name is John Smith", {{"name", "John Smith", 0.9f}}, {}, D::Permanent},
        {"My name is Anna Maria Lena Berg", {}, {}, D::Permanent},
        {"Call me ishmael.", {{"name", "Ishmael", 0.9f}}, {}, D::Normal},
        // A call asked for, a number or an address: no name.
        {"Call me at 555 0199", {}, {}, D::Normal},
        {"call me back later", {}, {}, D::Normal},
        {"my name is maya@example.com", {}, {}, D::Permanent},
        // kIHaveYearsExperience
        {"I have 5 years of experience in Go",
         {{"experience", "5 years of experience in Go", 0.8f}},
         {},
         D::Normal},
        // Experience has no length limit: even an empty object counts.
        {"I have . 10 years experience", {{"experience", "", 0.8f}}, {}, D::Normal},
        {"I have a cat", {}, {}, D::Normal},
        // kMyTimezoneIs
        {"My timezone is UTC+2.", {{"timezone", "UTC+2", 0.9f}}, {}, D::Normal},
        {"My time zone is  !", {}, {}, D::Normal},
        // Durability only.
        {"I'm currently debugging a crash", {}, {}, D::Temporary},
        {"", {}, {}, D::Normal},
        {" \t\n ", {}, {}, D::Normal},
    };
    for (const Case& c : cases) check(c);
}

TEST(Inference, NegationGateSkipsRulesButNotDurability) {
    const std::vector<Case> cases = {
        {"I don't live in Paris", {}, {}, D::Normal},
        {"I'm not from Paris", {}, {}, D::Normal},
        {"I never eat meat", {}, {}, D::Permanent},
        {"I would not use vim for code", {}, {}, D::Normal},
        {"I DON'T LIKE tea", {}, {}, D::Normal},
        {"我不住在北京", {}, {}, D::Normal},
        {"我没有住在北京", {}, {}, D::Normal},
        {"我不喜欢猫", {}, {}, D::Normal},
        {"我从不用Vim写代码", {}, {}, D::Normal},
        // The English negation gates the Chinese rules too, and the reverse.
        {"I don't know. 我住在北京", {}, {}, D::Permanent},
        {"我不知道 I live in Paris", {}, {}, D::Permanent},
        // A negation only counts at the very start, with its final space.
        {"I never", {}, {}, D::Permanent},
        {"Well, I don't live in Paris", {}, {}, D::Normal},
    };
    for (const Case& c : cases) check(c);
}

TEST(Inference, ChineseRules) {
    const std::vector<Case> cases = {
        // kZhILiveIn
        {"我住在北京。", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        {"我住在北京了", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        // Tie between 现在 (temporal) and 我来自 (stable).
        {"我来自上海，现在住在北京", {{"from", "上海", 0.85f}}, {}, D::Normal},
        // kZhIWorkAt (我在…住 is kZhILiveIn)
        {"我在北京工作", {{"works_at", "北京", 0.85f}}, {}, D::Permanent},
        {"我在上海住", {{"lives_in", "上海", 0.85f}}, {}, D::Permanent},
        {"我在字节做推荐", {{"works_on", "字节", 0.85f}}, {}, D::Permanent},
        // kZhIAm
        {"我是一名工程师", {{"is_a", "工程师", 0.8f}}, {}, D::Permanent},
        {"我是在北京出生的", {}, {}, D::Permanent},
        // kZhMyNameIs
        {"我叫李明", {{"name", "李明", 0.9f}}, {}, D::Permanent},
        {"我叫李明！你呢", {{"name", "李明", 0.9f}}, {}, D::Permanent},
        // kZhIAmAge, kZhIHaveYearsExperience
        {"我今年25岁", {{"age", "25岁", 0.85f}}, {}, D::Normal},
        {"我有5年经验", {{"experience", "5年", 0.8f}}, {}, D::Normal},
        {"我有5年工作经验", {}, {}, D::Permanent},
        // kZhILike
        {"我喜欢用Vim写代码", {}, {{"preference", "Vim写代码", 0.85f}}, D::Permanent},
        {"我爱猫", {}, {{"likes", "猫", 0.75f}}, D::Normal},
        // kZhMyFavorite
        {"我最喜欢的颜色是蓝色", {}, {{"颜色", "蓝色", 0.9f}}, D::Normal},
        // The favourite value ends at its clause.
        {"我最喜欢的城市是巴黎，还有罗马。", {}, {{"城市", "巴黎", 0.9f}}, D::Normal},
        // kZhIUseToCode, kZhISpeak
        {"我用Vim写代码", {}, {{"programming_tool", "Vim", 0.8f}}, D::Normal},
        {"我会说中文和英文", {}, {{"language", "中文和英文", 0.85f}}, D::Permanent},
        // The second place row must not re-read 我搬到了 as "了上海".
        {"我搬到了上海", {{"lives_in", "上海", 0.85f}}, {}, D::Normal},
        {"我搬到北京，后来我搬到了上海",
         {{"lives_in", "上海", 0.85f}, {"lives_in", "北京", 0.85f}},
         {},
         D::Normal},
        // ASCII ';' ends a clause as the full-width one does.
        {"我住在北京;上海", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        {"我住在北京；上海", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        {"我住在北京、上海", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        // Markers are found anywhere, not only at the start.
        {"你好，我叫小王。", {{"name", "小王", 0.9f}}, {}, D::Permanent},
        // Mixed scripts: English and Chinese rules both run.
        {"I'm a developer. 我住在北京",
         {{"is_a", "developer", 0.8f}, {"lives_in", "北京", 0.85f}},
         {},
         D::Permanent},
        {"我正在调试，暂时先这样", {}, {}, D::Temporary},
    };
    for (const Case& c : cases) check(c);
}

// What the Chinese rules must not read: markers inside other words, questions, negations,
// suppositions, reported speech, pronouns and fillers as values; and where values end.
TEST(Inference, ChineseStatementsOnly) {
    const std::vector<Case> cases = {
        // Look-alikes: the marker is part of another word, or not followed by what it reads.
        {"我说你不懂", {}, {}, D::Normal},
        {"我说中文", {}, {{"language", "中文", 0.85f}}, D::Normal},
        {"我是说你应该来", {}, {}, D::Permanent},
        {"我是认真的", {}, {}, D::Permanent},
        {"我是护士", {{"is_a", "护士", 0.8f}}, {}, D::Permanent},
        {"我爱上他了", {}, {}, D::Normal},
        {"我叫了外卖", {}, {}, D::Permanent},
        {"我在想办法做饭", {}, {}, D::Permanent},
        {"我在家住", {}, {}, D::Permanent},
        // Questions, negations before the verb, suppositions, someone else's words.
        {"我住在哪里？", {}, {}, D::Permanent},
        {"我住在北京吗", {}, {}, D::Permanent},
        {"我叫李明？", {}, {}, D::Permanent},
        {"我在北京没工作", {}, {}, D::Permanent},
        {"如果我住在北京，我会很开心", {}, {}, D::Permanent},
        {"他说我叫李明", {}, {}, D::Permanent},
        {"我叫李明，你呢？", {{"name", "李明", 0.9f}}, {}, D::Permanent},
        // Pronouns, demonstratives and fillers are no value.
        {"我住在这里", {}, {}, D::Permanent},
        {"我爱你", {}, {}, D::Normal},
        {"我喜欢他们", {}, {}, D::Permanent},
        {"我喜欢的人很多", {}, {}, D::Permanent},
        // Values end at the clause and lose trailing time and hedge words.
        {"我住在上海啦", {{"lives_in", "上海", 0.85f}}, {}, D::Permanent},
        {"我住在纽约现在", {{"lives_in", "纽约", 0.85f}}, {}, D::Normal},
        {"我今年很忙，明年30岁", {}, {}, D::Normal},
        {"我在家。我在上海住", {{"lives_in", "上海", 0.85f}}, {}, D::Permanent},
        {"我住在北京的时候很开心", {}, {}, D::Permanent},
    };
    for (const Case& c : cases) check(c);
}

TEST(Inference, LengthLimitsAtBoundaries) {
    const std::string a49(49, 'a'), a79(79, 'a'), a99(99, 'a'), a39(39, 'a');
    std::string cap79 = a79, cap39 = a39, cat33;
    cap79[0] = cap39[0] = 'A';
    for (int i = 0; i < 33; ++i) cat33 += "猫";
    const std::vector<Case> cases = {
        {"I like " + a99, {}, {{"likes", a99, 0.75f}}, D::Normal},
        {"I like " + a99 + "a", {}, {}, D::Normal},
        {"I prefer " + a99, {}, {{"preference", a99, 0.8f}}, D::Permanent},
        {"I prefer " + a99 + "a", {}, {}, D::Permanent},
        {"I use " + a49 + " for x", {}, {{"tool_for_x", a49, 0.8f}}, D::Normal},
        {"I use " + a49 + "a for x", {}, {}, D::Normal},
        {"I speak " + a49, {}, {{"language", a49, 0.85f}}, D::Permanent},
        {"I speak " + a49 + "a", {}, {}, D::Permanent},
        {"I live in " + a79, {{"lives_in", cap79, 0.85f}}, {}, D::Permanent},
        {"I live in " + a79 + "a", {}, {}, D::Permanent},
        {"I am a " + a79, {{"is_a", a79, 0.8f}}, {}, D::Permanent},
        {"I am a " + a79 + "a", {}, {}, D::Permanent},
        {"My name is " + a39, {{"name", cap39, 0.9f}}, {}, D::Permanent},
        {"My name is " + a39 + "a", {}, {}, D::Permanent},
        {"My name is Jo  Ann   Lee", {{"name", "Jo  Ann   Lee", 0.9f}}, {}, D::Permanent},
        // Chinese names count characters: 10 pass (30 bytes), 11 do not.
        {"我叫一二三四五六七八九十", {{"name", "一二三四五六七八九十", 0.9f}}, {}, D::Permanent},
        {"我叫一二三四五六七八九十甲", {}, {}, D::Permanent},
        // 33 CJK characters are 99 bytes; 34 are too long, and no later marker matches.
        {"我喜欢" + cat33, {}, {{"likes", cat33, 0.75f}}, D::Permanent},
        {"我喜欢" + cat33 + "猫", {}, {}, D::Permanent},
    };
    for (const Case& c : cases) check(c);
}

TEST(Inference, UnicodeInput) {
    const std::vector<Case> cases = {
        // U+0130 grows when lower-cased; the prefix no longer matches.
        {"İ live in Paris", {}, {}, D::Normal},
        {"I prefer İstanbul.", {}, {{"preference", "İstanbul", 0.8f}}, D::Permanent},
        // Text after a length-changing character keeps its place in the original.
        {"I prefer ǅ over İİ", {}, {{"preference", "ǅ", 0.85f}}, D::Permanent},
        // Final sigma lower-cases by context.
        {"I live in ΑΘΗΝΑΣ", {{"lives_in", "ΑΘΗΝΑΣ", 0.85f}}, {}, D::Permanent},
        {"My name is ßarah", {{"name", "SSarah", 0.9f}}, {}, D::Permanent},
        {"I like café\u0301s, tea", {}, {{"likes", "café\u0301s", 0.75f}}, D::Normal},
        {"我住在　北京　", {{"lives_in", "北京", 0.85f}}, {}, D::Permanent},
        {"。，！", {}, {}, D::Normal},
    };
    for (const Case& c : cases) check(c);
}

TEST(Inference, ClauseFunctions) {
    struct Row {
        std::string in, out;
    };
    for (const Row& r : std::vector<Row>{{"tea and cake", "tea"},
                                         {"tea And cake", "tea And cake"},
                                         {"tea andcake", "tea andcake"},
                                         {"a,b and c", "a"},
                                         {"x and y. z", "x"},
                                         {"line\nnext", "line"},
                                         {"", ""},
                                         {"no stop", "no stop"}})
        EXPECT_EQ(first_clause(r.in), r.out) << r.in;

    for (const Row& r : std::vector<Row>{{"北京;上海", "北京;上海"},
                                         {"北京；上海", "北京"},
                                         {"北京！", "北京"},
                                         {"北京，上海", "北京"},
                                         {"北京？", "北京"},
                                         {"北京、上海", "北京"},
                                         {"北京。", "北京"},
                                         {"北京!x", "北京"},
                                         {"北京\n", "北京"},
                                         {"a and b", "a and b"}})
        EXPECT_EQ(first_zh_clause(r.in), r.out) << r.in;

    for (const Row& r : std::vector<Row>{{"  new york ", "New york"},
                                         {"ßtraße", "SStraße"},
                                         {"ǆemal", "Ǆemal"},
                                         {"   ", ""},
                                         {"", ""},
                                         {"北京", "北京"}})
        EXPECT_EQ(capitalize_first(r.in), r.out) << r.in;
}

TEST(Inference, ChineseHelpers) {
    EXPECT_EQ(extract_zh_prefix("你好我叫李明。", "我叫"), "李明");
    EXPECT_EQ(extract_zh_prefix("我叫。", "我叫"), std::nullopt);
    EXPECT_EQ(extract_zh_prefix("没有", "我叫"), std::nullopt);
    EXPECT_EQ(extract_zh_prefix("我叫 小王了吧 ", "我叫"), "小王");
    EXPECT_EQ(extract_zh_pattern("我今年25岁了", "我今年", "岁"), "25");
    EXPECT_EQ(extract_zh_pattern("我今年25", "我今年", "岁"), std::nullopt);
    EXPECT_EQ(extract_zh_pattern("我住在北京，上海", "我住在", ""), "北京");
    // Only the first occurrence of the start marker is tried.
    EXPECT_EQ(extract_zh_pattern("我在家。我在上海住", "我在", "住"), "家。我在上海");
}

}  // namespace
}  // namespace norvex_core
