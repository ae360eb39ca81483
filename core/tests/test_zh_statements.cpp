// The broader Chinese reader: each row a message, its sender and exactly what it files. At
// least a third of the rows state nothing: questions, negations, suppositions, someone else's
// words, pronouns and fillers, and markers inside other words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/zh_statement_phrases.h"
#include "support/segment.h"

namespace norvex_core {

void PrintTo(const InferredFact& f, std::ostream* os) {
    *os << "(" << f.subject << ", " << f.predicate << ", " << f.object << ")";
}
void PrintTo(const InferredPreference& p, std::ostream* os) {
    *os << "(" << p.key << ", " << p.value << ")";
}
void PrintTo(const InferredRelationship& r, std::ostream* os) {
    *os << "(" << r.person_a << ", " << r.relation << ", " << r.person_b << ")";
}

namespace {

// What one message files, without confidences: predicate/object, key/value, a/relation/b.
struct Row {
    std::string text;
    std::string sender;
    std::vector<std::pair<std::string, std::string>> facts;
    std::vector<std::pair<std::string, std::string>> prefs;
    std::vector<std::vector<std::string>> rels;
};

void check(const Row& row) {
    SCOPED_TRACE("text: \"" + row.text + "\" sender: \"" + row.sender + "\"");
    std::vector<InferredFact> facts;
    std::vector<InferredPreference> prefs;
    std::vector<InferredRelationship> rels;
    rules::read_zh_statements(row.text, row.sender, facts, prefs, rels);
    std::vector<std::pair<std::string, std::string>> got_facts, got_prefs;
    std::vector<std::vector<std::string>> got_rels;
    for (const InferredFact& f : facts) {
        EXPECT_EQ(f.subject, "User");
        EXPECT_GT(f.confidence, 0.f);
        got_facts.emplace_back(f.predicate, f.object);
    }
    for (const InferredPreference& p : prefs) got_prefs.emplace_back(p.key, p.value);
    for (const InferredRelationship& r : rels)
        got_rels.push_back({r.person_a, r.relation, r.person_b});
    EXPECT_EQ(got_facts, row.facts);
    EXPECT_EQ(got_prefs, row.prefs);
    EXPECT_EQ(got_rels, row.rels);
}

// The boundaries the markers are checked against: ICU's words, as byte offsets from 0 to the
// end; text that is not valid UTF-8 falls back to one boundary per character.
TEST(WordBoundaries, Offsets) {
    using V = std::vector<size_t>;
    EXPECT_EQ(text::word_boundaries(""), V({0}));
    EXPECT_EQ(text::word_boundaries("I said"), V({0, 1, 2, 6}));
    // 我是 is one word: the marker 我是 ends on a boundary, and 说 after it stands alone.
    EXPECT_EQ(text::word_boundaries("我是说"), V({0, 6, 9}));
    EXPECT_EQ(text::word_boundaries("a\xff\xe6" "b"), V({0, 1, 2, 3, 4}));
}

TEST(ZhStatements, WhatTheSenderStatesAboutThemselves) {
    const std::vector<Row> rows = {
        {"大家好，我叫李明。", "u", {{"name", "李明"}}, {}, {}},
        {"嗨！我是瑞秋！", "u", {{"name", "瑞秋"}}, {}, {}},
        {"我现在住在上海，老家在成都", "u", {{"lives_in", "上海"}}, {}, {}},
        {"我搬到了杭州", "u", {{"lives_in", "杭州"}}, {}, {}},
        {"我是四川人", "u", {{"from", "四川"}}, {}, {}},
        {"我在腾讯上班，我是一名程序员", "u",
         {{"works_at", "腾讯"}, {"is_a", "程序员"}}, {}, {}},
        {"我是医院的护士", "u", {{"is_a", "护士"}}, {}, {}},
        {"我现在在一家医院当护士", "u", {{"works_at", "医院"}, {"is_a", "护士"}}, {}, {}},
        {"顺便说一下，我对青霉素过敏，而且我是素食者", "u",
         {{"allergic_to", "青霉素"}, {"diet", "素食"}}, {}, {}},
        {"你好，我是科特·拉什曼，这里的古生物学系的教授。", "u",
         {{"name", "科特·拉什曼"}, {"is_a", "教授"}}, {}, {}},
        {"我在北京大学读书，我的专业是化学", "u",
         {{"studies_at", "北京大学"}, {"studies", "化学"}}, {}, {}},
        {"我才26岁", "u", {{"age", "26岁"}}, {}, {}},
        {"我的生日是五月三日", "u", {{"birthday", "五月三日"}}, {}, {}},
        {"我对花生过敏，而且我吃素", "u",
         {{"allergic_to", "花生"}, {"diet", "素食"}}, {}, {}},
        {"我养了一只猫叫咪咪", "u", {{"has_pet", "咪咪"}}, {}, {}},
        {"我有一只兔子。", "u", {{"has_pet", "兔子"}}, {}, {}},
        {"我的电话是138-0013-8000，邮箱是", "u", {{"phone", "138-0013-8000"}}, {}, {}},
        {"我的邮箱是li.ming@example.com", "u", {{"email", "li.ming@example.com"}}, {}, {}},
        {"我的手机号13800138000", "u", {{"phone", "13800138000"}}, {}, {}},
        {"我的邮箱li@example.cn，有事发邮件", "u", {{"email", "li@example.cn"}}, {}, {}},
        {"我的手机号是多少？", "u", {}, {}, {}},
        {"我很喜欢猫和狗", "u", {}, {{"likes", "猫"}, {"likes", "狗"}}, {}},
        {"我最讨厌香菜", "u", {}, {{"dislikes", "香菜"}}, {}},
        {"我不喜欢下雨天", "u", {}, {{"dislikes", "下雨天"}}, {}},
        {"我会说中文、英语", "u", {}, {{"language", "中文"}, {"language", "英语"}}, {}},
        {"对了，我最喜欢的颜色是蓝色", "u", {}, {{"颜色", "蓝色"}}, {}},
    };
    for (const Row& r : rows) check(r);
}

TEST(ZhStatements, PeopleTheSenderNames) {
    const std::vector<Row> rows = {
        {"我妹妹叫小红", "王芳", {}, {}, {{"王芳", "sibling_of", "小红"}}},
        {"这是我的丈夫钱德勒。", "莫妮卡", {}, {}, {{"莫妮卡", "spouse_of", "钱德勒"}}},
        {"提米是我男朋友", "u", {}, {}, {{"u", "dating", "提米"}}},
        {"我妈妈叫张丽", "u", {}, {}, {{"u", "child_of", "张丽"}}},
        {"我的老板是周杰", "u", {}, {}, {{"u", "reports_to", "周杰"}}},
        {"我哥哥，罗斯。", "u", {}, {}, {{"u", "sibling_of", "罗斯"}}},
        {"我们的表弟纳森要来", "u", {}, {}, {{"u", "relative_of", "纳森"}}},
        {"我妹妹小红来了", "u", {}, {}, {{"u", "sibling_of", "小红"}}},
        {"我是莫妮卡和钱德勒的朋友", "u", {},
         {},
         {{"u", "friend_of", "钱德勒"}, {"u", "friend_of", "莫妮卡"}}},
        {"菲比的朋友是瑞秋", "u", {}, {}, {{"瑞秋", "friend_of", "菲比"}}},
        {"莫妮卡是罗斯的妹妹", "u", {}, {}, {{"莫妮卡", "sibling_of", "罗斯"}}},
        {"我和钱德勒结婚了", "u", {}, {}, {{"u", "spouse_of", "钱德勒"}}},
        {"罗斯和艾米莉已经订婚了", "u", {}, {}, {{"罗斯", "partner_of", "艾米莉"}}},
        // No sender: the sender's ties are not read; others' still are.
        {"我妹妹叫小红", "", {}, {}, {}},
        {"莫妮卡是罗斯的妹妹", "", {}, {}, {{"莫妮卡", "sibling_of", "罗斯"}}},
    };
    for (const Row& r : rows) check(r);
}

TEST(ZhStatements, NothingStated) {
    const std::vector<Row> rows = {
        // Questions.
        {"你住在哪里？", "u", {}, {}, {}},
        {"我住在北京吗", "u", {}, {}, {}},
        {"小红是你妹妹吗？", "u", {}, {}, {}},
        {"所以你是说，我妹妹叫小红？", "u", {}, {}, {}},
        // Negations before the verb.
        {"他们不是我的朋友", "u", {}, {}, {}},
        {"小红不是我妹妹", "u", {}, {}, {}},
        {"我没在北京工作", "u", {}, {}, {}},
        // Suppositions and wishes.
        {"如果我住在北京，我会很开心", "u", {}, {}, {}},
        {"要是我是医生就好了", "u", {}, {}, {}},
        {"如果罗斯和艾米莉订婚了，我就走", "u", {}, {}, {}},
        // Someone else's words, quoted or reported.
        {"他说我叫李明", "u", {}, {}, {}},
        {"她写着：“我喜欢盖勒博士的课”", "u", {}, {}, {}},
        // A time clause tells of then, not now.
        {"你买房子时，我才23岁", "u", {}, {}, {}},
        {"我4岁的时候，我在秋千上", "u", {}, {}, {}},
        {"我和巴瑞订婚时，他变了", "u", {}, {}, {}},
        {"我住在北京的时候很开心", "u", {}, {}, {}},
        // Pronouns, demonstratives, fillers and words for a person.
        {"我爱你", "u", {}, {}, {}},
        {"我喜欢这个", "u", {}, {}, {}},
        {"这是我妹妹", "u", {}, {}, {}},
        {"他是我哥哥", "u", {}, {}, {}},
        {"新娘是我的妹妹", "u", {}, {}, {}},
        {"我的老板生气了", "u", {}, {}, {}},
        {"我哥哥有一点点晕针", "u", {}, {}, {}},
        {"这是我同父异母的弟弟弗兰克", "u", {}, {}, {}},
        // Where a name ends is unclear: 钱德|指出 or 阿尔|伯特.
        {"但是我的朋友钱德指出你错了", "u", {}, {}, {}},
        {"我需要你来我的表弟阿尔伯特的派对", "u", {}, {}, {}},
        {"我叫你别来", "u", {}, {}, {}},
        // Markers inside other words, or not followed by what they read.
        {"我说你不懂", "u", {}, {}, {}},
        {"我是说你应该来", "u", {}, {}, {}},
        {"我觉得他很好", "u", {}, {}, {}},
        {"我爱上他了", "u", {}, {}, {}},
        {"我在想办法", "u", {}, {}, {}},
        {"我叫了外卖", "u", {}, {}, {}},
        {"我是认真的", "u", {}, {}, {}},
        {"我是个白痴", "u", {}, {}, {}},
        {"我是好人", "u", {}, {}, {}},
        // A former tie is no current one.
        {"我前妻叫卡萝", "u", {}, {}, {}},
    };
    for (const Row& r : rows) check(r);
}

}  // namespace

}  // namespace norvex_core
