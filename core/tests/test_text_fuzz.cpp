// Randomized robustness of the text rules: random UTF-8 built from rule markers, mixed
// scripts and case-changing characters must never crash any function, and every string that
// comes back must be valid UTF-8. The lowered copy's position map is checked alongside.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "subsystems/inference.h"
#include "subsystems/relationship.h"
#include "subsystems/retrieval.h"
#include "subsystems/understanding.h"
#include "support/find.h"
#include "support/lowered.h"
#include "support/text.h"

namespace norvex_core {
namespace {

// A real U+FFFD takes three bytes, so a U+FFFD reached after any other advance marks invalid
// input.
bool valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        size_t before = i;
        char32_t c = text::decode_utf8(s, i);
        // decode_utf8 yields U+FFFD on bad input after one byte; a real U+FFFD takes three.
        if (c == 0xFFFD && i - before != 3) return false;
    }
    return true;
}

// The end position counts as a boundary. Inside the string, a position is a boundary when its byte
// is not a continuation byte (10xxxxxx). Positions past the end are not boundaries.
bool is_boundary(std::string_view s, size_t pos) {
    return pos == s.size() ||
           (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80);
}

const std::vector<std::string_view> kFragments = {
    // English words and rule prefixes.
    "I", "i", "live", "in", "Paris", "and", " and ", "And", "works", "with", "Bob", "Alice",
    "Sarah", "'s", "'s boss", "'s son", " is ", "is", "are friends", "are", "over", " over ", "for",
    // Statement reader markers and cuts.
    "my sister ", "my new boyfriend, ", "I'm ", "I’m ", "allergic to ", "my cat ", "Mochi",
    " and I are ", "roommates", "I love ", "\u2014", "\u201c", "\"", "? ", ", ", "30 years old",
    "my birthday is ", "March 3rd", "I'm one of ", "not ", "if ", "said ",
    " for ", "about ", "About", "I prefer ", "I like ", "My favorite ", " is ", "I use ", "I'm a ",
    "I am an ", "My name is ", "Call me ", "I have ", "years of experience", "my timezone is ",
    "I live in ", "I don't ", "I never ", "works with", " manages ", "yesterday", "latest",
    "first time", "then", "timeline",
    // Chinese markers and text.
    "我住在", "我搬到了", "我搬到", "我在", "工作", "住", "生活", "做", "我是", "我是一名", "在",
    "我叫", "我今年", "岁", "我有", "年经", "我喜欢用", "我喜欢", "我最喜欢的", "是", "的", "我用",
    "写代码", "我会说", "老板", "的老师", "和", "跟", "与", "是同事", "是朋友", "我不", "关于",
    "了", "北京", "张三", "李四", "之前", "最近", "先",
    // Case-changing and combining characters, other scripts.
    "İ", "İpek", "Σ", "ΟΔΥΣΣΕΥΣ", "ς", "\u0301", "\u0307", "\u212A", "ß", "ẞ", "ǅ", "Ⱥ", "é",
    "\U0001F600", "한국", "\uFFFD",
    // Punctuation and white space, ASCII and full-width.
    "！", "，", "；", "？", "、", "。", "：", "“", "”", "‘", "’", ".", ",", "!", "?", ";", "\n",
    " ", " ", " ", "\t", "\u3000", "\u00A0"};

// Besides the LoweredText checks, every string that comes back from the extractors and helpers
// must decode as valid UTF-8, and relationship names must not be empty.
void check_all(const std::string& s, std::mt19937& rng) {
    SCOPED_TRACE("input: \"" + s + "\"");
    auto ok = [](std::string_view v) { EXPECT_TRUE(valid_utf8(v)) << "output: " << v; };

    text::LoweredText lt(s);
    EXPECT_EQ(lt.lower, text::to_lower(s));
    size_t prev = 0;
    // p runs up to and including lower.size(), so the end position is mapped too. Mapped positions
    // must never decrease or pass the original length. A character start in the lowered copy must
    // map to a character start in the original. For example, if a 2-byte character lowers to 3
    // bytes, a boundary inside those 3 bytes can map only to 0 or 2.
    for (size_t p = 0; p <= lt.lower.size(); ++p) {
        size_t o = lt.to_original(p);
        EXPECT_LE(o, s.size());
        EXPECT_GE(o, prev);  // monotonic
        prev = o;
        if (is_boundary(lt.lower, p)) {
            EXPECT_TRUE(is_boundary(s, o)) << p;
        }
    }
    // Mapping an original boundary into the lowered copy and back must return exactly where it
    // started.
    for (size_t q = 0; q <= s.size(); ++q) {
        if (is_boundary(s, q)) {
            EXPECT_EQ(lt.to_original(lt.to_lowered(q)), q) << q;
        }
    }

    InferredKnowledge k = extract(s);
    for (const auto& f : k.facts) {
        ok(f.predicate);
        ok(f.object);
    }
    for (const auto& p : k.preferences) {
        ok(p.key);
        ok(p.value);
    }
    // Inverses are added first, so the names in the derived reverse relationships are checked too.
    for (const auto& r : with_inverses(extract_relationships(s))) {
        ok(r.person_a);
        ok(r.person_b);
        EXPECT_FALSE(r.person_a.empty());
        EXPECT_FALSE(r.person_b.empty());
    }
    (void)detect_temporal_intent(s);
    for (const auto& t : extract_query_terms(s)) ok(t);
    // understand receives the knowledge extracted just above, the name Maya and an empty last
    // argument.
    Understood u = understand(s, "Maya", k, {});
    for (const auto& f : u.facts) {
        ok(f.object);
        EXPECT_FALSE(f.object.empty());
    }
    for (const auto& p : u.preferences) ok(p.value);
    for (const auto& r : with_inverses(u.relationships)) {
        ok(r.person_a);
        ok(r.person_b);
        EXPECT_FALSE(r.person_b.empty());
    }

    ok(first_clause(s));
    ok(first_zh_clause(s));
    ok(capitalize_first(s));
    // Markers are drawn at random, so the pattern helpers see both markers present in the input
    // and markers absent from it.
    std::string_view m1 = kFragments[rng() % kFragments.size()];
    std::string_view m2 = kFragments[rng() % kFragments.size()];
    if (auto v = extract_zh_prefix(s, m1)) ok(*v);
    if (auto v = extract_zh_pattern(s, m1, m2)) ok(*v);
    // An empty second marker exercises the pattern form that has no closing text.
    if (auto v = extract_zh_pattern(s, m1, "")) ok(*v);
    if (auto v = extract_name_end(s)) ok(*v);
    if (auto v = extract_name_start(s)) ok(*v);
    ok(extract_zh_name_end(s));
}

TEST(TextFuzz, RandomUtf8NeverBreaksTheRules) {
    std::mt19937 rng(20240611);
    for (int n = 0; n < 4000; ++n) {
        std::string s;
        int parts = static_cast<int>(rng() % 24);
        for (int i = 0; i < parts; ++i) {
            s += kFragments[rng() % kFragments.size()];
            if (rng() % 3 == 0) s += ' ';
        }
        check_all(s, rng);
        // The loop stops after the first failing input, so one fault does not repeat across
        // thousands of inputs.
        if (::testing::Test::HasFailure()) break;
    }
}

// The rarest-byte search must agree with std::string_view::find everywhere.
TEST(TextFuzz, FindLiteralAgreesWithFind) {
    std::mt19937 rng(99);
    for (int n = 0; n < 3000; ++n) {
        std::string hay;
        for (int i = static_cast<int>(rng() % 12); i > 0; --i)
            hay += kFragments[rng() % kFragments.size()];
        std::string needle;
        // Either a slice of up to 7 bytes from the haystack, which may be empty or cut a
        // multi-byte character, or a whole fragment that may not occur at all.
        if (rng() % 2 && !hay.empty()) {
            size_t a = rng() % hay.size();
            needle = hay.substr(a, rng() % 8);
        } else {
            needle = kFragments[rng() % kFragments.size()];
        }
        // from goes one past the end, so the empty-needle edge is compared as well. At from ==
        // size, std::string_view::find returns size; at size + 1 it returns npos.
        for (size_t from = 0; from <= hay.size() + 1; ++from)
            ASSERT_EQ(text::find_literal(hay, needle, from),
                      std::string_view(hay).find(needle, from))
                << "hay: " << hay << " needle: " << needle << " from: " << from;
    }
}

// Not valid UTF-8 at all: nothing may crash or read out of bounds.
TEST(TextFuzz, ArbitraryBytesDoNotCrash) {
    // Single random bytes mixed with fragments put invalid UTF-8 between valid text, including
    // inside what would be multi-byte characters.
    std::mt19937 rng(7);
    for (int n = 0; n < 2000; ++n) {
        std::string s;
        size_t len = rng() % 40;
        for (size_t i = 0; i < len; ++i) {
            if (rng() % 2) {
                s += static_cast<char>(rng() % 256);
            } else {
                s += kFragments[rng() % kFragments.size()];
            }
        }
        (void)understand(s, "Maya", extract(s), {});
        (void)with_inverses(extract_relationships(s));
        (void)detect_temporal_intent(s);
        (void)extract_query_terms(s);
        (void)capitalize_first(s);
        (void)extract_name_end(s);
        (void)extract_name_start(s);
        (void)extract_zh_name_end(s);
        text::LoweredText lt(s);
        // Even on invalid input, every mapped position must stay within the original string.
        for (size_t p = 0; p <= lt.lower.size(); ++p) EXPECT_LE(lt.to_original(p), s.size());
    }
}

}  // namespace
}  // namespace norvex_core
