// Relationship extraction in English and Chinese, inverses, and the name helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subsystems/relationship.h"

namespace norvex_core {

// Because this overload sits in the same namespace as InferredRelationship, gtest finds it through
// argument-dependent lookup. A failed EXPECT_EQ then prints each relationship as (person_a,
// person_b, relation, confidence) instead of raw bytes.
void PrintTo(const InferredRelationship& r, std::ostream* os) {
    *os << "(" << r.person_a << ", " << r.person_b << ", " << r.relation << ", " << r.confidence
        << ")";
}

namespace {

using Rels = std::vector<InferredRelationship>;

// One input sentence with two expected outputs. The vectors are compared element by element, so
// both the order and the confidence values must match exactly.
struct Case {
    std::string text;
    Rels found;          // extract_relationships
    Rels with_inverses;  // with_inverses of it
};

TEST(Relationship, ExtractionAndInverses) {
    // The rows show the confidences the patterns give: 0.8 for the verb pattern and 0.85 for the
    // group and possessive patterns. They also show a capitalised leading word being kept in the
    // name, as in "Yesterday Alice". The matching is case-sensitive: "alice ... bob" and "Tom And
    // Lena" yield nothing. In "Mike is my brother's friend" the lower-case possessor "brother" is
    // still taken, because it directly precedes "'s".
    const std::vector<Case> cases = {
        // kNameVerbName
        {"Alice works with Bob on the API",
         {{"Alice", "Bob", "colleague_of", 0.8f}},
         {{"Alice", "Bob", "colleague_of", 0.8f}, {"Bob", "Alice", "colleague_of", 0.8f}}},
        {"alice works with bob", {}, {}},
        {"Yesterday Alice works for Bob",
         {{"Yesterday Alice", "Bob", "reports_to", 0.8f}},
         {{"Yesterday Alice", "Bob", "reports_to", 0.8f},
          {"Bob", "Yesterday Alice", "manages", 0.8f}}},
        {"Dr Ann Lee mentors Tom Hardy now",
         {{"Dr Ann Lee", "Tom Hardy", "mentors", 0.8f}},
         {{"Dr Ann Lee", "Tom Hardy", "mentors", 0.8f},
          {"Tom Hardy", "Dr Ann Lee", "mentored_by", 0.8f}}},
        // kAndAreGroup
        {"Tom and Lena are friends",
         {{"Tom", "Lena", "friend_of", 0.85f}},
         {{"Tom", "Lena", "friend_of", 0.85f}, {"Lena", "Tom", "friend_of", 0.85f}}},
        {"Tom And Lena are friends", {}, {}},
        // A pronoun names nobody: the sender's own ties are read with the sender's name.
        {"Bob and I are friends", {}, {}},
        {"This is John's sister", {}, {}},
        // A name never runs across a sentence end.
        {"I was in Paris. Mike is John's boss.",
         {{"Mike", "John", "manages", 0.85f}},
         {{"Mike", "John", "manages", 0.85f}, {"John", "Mike", "reports_to", 0.85f}}},
        {"Alice works with Bob. Then we left",
         {{"Alice", "Bob", "colleague_of", 0.8f}},
         {{"Alice", "Bob", "colleague_of", 0.8f}, {"Bob", "Alice", "colleague_of", 0.8f}}},
        // kPossessiveRole. Role keywords store the role holder's side; the inverse gives the
        // possessor's.
        {"Mike is John's boss",
         {{"Mike", "John", "manages", 0.85f}},
         {{"Mike", "John", "manages", 0.85f}, {"John", "Mike", "reports_to", 0.85f}}},
        {"Mike is Sarah's mentor",
         {{"Mike", "Sarah", "mentors", 0.85f}},
         {{"Mike", "Sarah", "mentors", 0.85f}, {"Sarah", "Mike", "mentored_by", 0.85f}}},
        // The whole possessor name, never a fragment of it.
        {"Anna is Sarah Connor's professor.",
         {{"Anna", "Sarah Connor", "teaches", 0.85f}},
         {{"Anna", "Sarah Connor", "teaches", 0.85f},
          {"Sarah Connor", "Anna", "taught_by", 0.85f}}},
        {"Lisa is Tom's sister",
         {{"Lisa", "Tom", "sibling_of", 0.85f}},
         {{"Lisa", "Tom", "sibling_of", 0.85f}, {"Tom", "Lisa", "sibling_of", 0.85f}}},
        {"Paul is Alexandra's father",
         {{"Paul", "Alexandra", "parent_of", 0.85f}},
         {{"Paul", "Alexandra", "parent_of", 0.85f}, {"Alexandra", "Paul", "child_of", 0.85f}}},
        {"Mike is my brother's friend",
         {{"Mike", "brother", "friend_of", 0.85f}},
         {{"Mike", "brother", "friend_of", 0.85f}, {"brother", "Mike", "friend_of", 0.85f}}},
        {"is John's boss", {}, {}},
        {"'s boss", {}, {}},
        // kZhPossessiveRole
        {"张三是李四的老板",
         {{"张三", "李四", "manages", 0.85f}},
         {{"张三", "李四", "manages", 0.85f}, {"李四", "张三", "reports_to", 0.85f}}},
        {"王五是赵六的老师",
         {{"王五", "赵六", "teaches", 0.85f}},
         {{"王五", "赵六", "teaches", 0.85f}, {"赵六", "王五", "taught_by", 0.85f}}},
        {"我觉得，小红是小明的导师",
         {{"小红", "小明", "mentors", 0.85f}},
         {{"小红", "小明", "mentors", 0.85f}, {"小明", "小红", "mentored_by", 0.85f}}},
        {"张三是李四的妈妈",
         {{"张三", "李四", "parent_of", 0.85f}},
         {{"张三", "李四", "parent_of", 0.85f}, {"李四", "张三", "child_of", 0.85f}}},
        // kZhAndAreGroup
        {"张三和李四是同事",
         {{"张三", "李四", "colleague_of", 0.85f}},
         {{"张三", "李四", "colleague_of", 0.85f}, {"李四", "张三", "colleague_of", 0.85f}}},
        // One relationship per connector that occurs before the pattern.
        {"张三和李四跟王五是朋友",
         {{"张三", "李四跟王五", "friend_of", 0.85f}, {"张三和李四", "王五", "friend_of", 0.85f}},
         {{"张三", "李四跟王五", "friend_of", 0.85f},
          {"李四跟王五", "张三", "friend_of", 0.85f},
          {"张三和李四", "王五", "friend_of", 0.85f},
          {"王五", "张三和李四", "friend_of", 0.85f}}},
        {"是李四的老板", {}, {}},
        // Only two named people in a stated clause: no pronoun or demonstrative as a person,
        // no negation, question or supposition.
        {"他们不是我的朋友", {}, {}},
        {"张三不是李四的老板", {}, {}},
        {"张三是李四的老板吗？", {}, {}},
        {"如果张三是李四的老板，那就好了", {}, {}},
        {"这是李四的老板", {}, {}},
        {"张三是我们的老师", {}, {}},
        {"他和李四是同事", {}, {}},
        {"张三和李四是同事吗", {}, {}},
        {"", {}, {}},
        {"   ", {}, {}},
    };
    // Every case in the table goes through both extraction and inversion, including the negative
    // and blank ones.
    for (const Case& c : cases) {
        // Adds the input sentence to every failure raised inside this iteration, so a failing row
        // can be found without a row index.
        SCOPED_TRACE("text: \"" + c.text + "\"");
        Rels got = extract_relationships(c.text);
        EXPECT_EQ(got, c.found);
        // The inverses are built from what was actually extracted, not from c.found. In the
        // 张三和李四跟王五 row, each inverse follows its own original directly: 4 entries from 2.
        EXPECT_EQ(with_inverses(got), c.with_inverses);
    }
}

// Lower-casing changes byte lengths here; names must still be cut whole from the text.
TEST(Relationship, NamesAcrossLengthChangingLowerCase) {
    // Only extraction is checked here, so the with_inverses column is left empty. U+212A KELVIN
    // SIGN is 3 bytes in UTF-8 but lower-cases to the 1-byte "k". An offset found in the
    // lower-cased copy would therefore land 2 bytes off in the original for each such character
    // before it.
    const std::vector<Case> cases = {
        {"İpek İnce works with Bob", {{"İpek İnce", "Bob", "colleague_of", 0.8f}}, {}},
        {"\u212Aate works with \u212Aim", {{"\u212Aate", "\u212Aim", "colleague_of", 0.8f}}, {}},
        {"İpek is Ömer's friend", {{"İpek", "Ömer", "friend_of", 0.85f}}, {}},
        {"İİİ Ada and İlker are roommates", {{"İİİ Ada", "İlker", "roommate_of", 0.85f}}, {}},
        {"ΟΔΥΣΣΕΥΣ works with ΑΘΗΝΑ", {{"ΟΔΥΣΣΕΥΣ", "ΑΘΗΝΑ", "colleague_of", 0.8f}}, {}},
        // Mixed scripts in one message: both languages' rules run.
        {"Tom and Lena are friends，张三和李四是同事",
         {{"Tom", "Lena", "friend_of", 0.85f}, {"张三", "李四", "colleague_of", 0.85f}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(extract_relationships(c.text), c.found);
    }
}

// The rows cover both directions of an asymmetric pair (manages→reports_to, taught_by→teaches), a
// symmetric relation that maps to itself, an unknown relation giving nullopt, and case-sensitive
// lookup ("Manages" is not found).
TEST(Relationship, InverseTable) {
    EXPECT_EQ(inverse_relation("manages"), "reports_to");
    EXPECT_EQ(inverse_relation("taught_by"), "teaches");
    EXPECT_EQ(inverse_relation("neighbor_of"), "neighbor_of");
    EXPECT_EQ(inverse_relation("likes"), std::nullopt);
    EXPECT_EQ(inverse_relation("Manages"), std::nullopt);
    // A relation without an inverse passes through alone.
    Rels in = {{"A", "B", "knows", 0.5f}, {"C", "D", "dating", 0.7f}};
    // "knows" has no inverse, so it appears once. "dating" is its own inverse, so the reversed
    // pair D→C is appended right after the original.
    Rels want = {{"A", "B", "knows", 0.5f}, {"C", "D", "dating", 0.7f}, {"D", "C", "dating", 0.7f}};
    EXPECT_EQ(with_inverses(in), want);
    // Empty input gives empty output, with no error.
    EXPECT_TRUE(with_inverses({}).empty());
}

// Covers the English helpers, which take the capitalised name at the end or the start of a
// fragment, and the Chinese helper, which takes the trailing name.
TEST(Relationship, NameHelpers) {
    using O = std::optional<std::string>;
    // One input with the expected results of extract_name_end and extract_name_start. nullopt
    // means no capitalised name at that end.
    struct Row {
        std::string in;
        O end, start;
    };
    // The rows show that surrounding whitespace is trimmed first and that a non-ASCII capital such
    // as É counts as a capital letter. Han characters are not capitals: "北京 Anna" has a name only
    // at its end. A lower-case word such as "anna", an empty string or whitespace alone gives no
    // name from either side.
    const std::vector<Row> rows = {
        {"  Hello World  ", "Hello World", "Hello World"},
        {"we met Anna", "Anna", std::nullopt},
        {"Anna met us", std::nullopt, "Anna"},
        {"Élodie", "Élodie", "Élodie"},
        {"anna", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {" \t ", std::nullopt, std::nullopt},
        // Words not separated by one space do not join unless the joined name occurs.
        {"x Anna  Berg", std::nullopt, std::nullopt},
        {"Anna Berg met Anna\tBerg", "Anna Berg", "Anna Berg"},
        {"北京 Anna", "Anna", std::nullopt},
    };
    // The message after << prints the input, because this loop has no SCOPED_TRACE.
    for (const Row& r : rows) {
        EXPECT_EQ(extract_name_end(r.in), r.end) << r.in;
        EXPECT_EQ(extract_name_start(r.in), r.start) << r.in;
    }

    // The Chinese helper returns a string, not an optional. An empty string means no name, as in
    // "你好，" ending in punctuation and "李四是" ending in the copula.
    struct ZhRow {
        std::string in, out;
    };
    // The rows show the name starting after 的 ("我的朋友张三" gives "朋友张三"). A quotation mark, a
    // trailing space and the full-width space between "Bob" and "王五" also separate it.
    for (const ZhRow& r : std::vector<ZhRow>{{"我的朋友张三", "朋友张三"},
                                             {"他说：“小明", "小明"},
                                             {"张三 ", "张三"},
                                             {"你好，", ""},
                                             {"李四是", ""},
                                             {"Bob　王五", "王五"},
                                             {"", ""}})
        EXPECT_EQ(extract_zh_name_end(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace norvex_core
