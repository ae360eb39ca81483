// Fact phrases: where the user lives and works, what the user is, the user's name, experience,
// age and time zone, read from the start of an English message ("i live in paris") or anywhere
// in a Chinese one (我住在北京). Every fact has the subject "User". Each rule appends what it
// reads; pure functions of the text.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rules/phrase_reading.h"

namespace norvex_core {

struct InferredFact {
    std::string subject;  // always "User"
    std::string predicate;
    std::string object;
    float confidence = 0;
    friend bool operator==(const InferredFact&, const InferredFact&) = default;
};

namespace rules {

using Facts = std::vector<InferredFact>;

// English rules: each tests the start of the lower-cased message.

// Where the user lives and works: "i live in paris", "i work at acme". Every row of the table
// is tried; the object's first letter is raised ("New york").
void rule_place_or_work(std::string_view lower, std::span<const PrefixRow> rows, Facts& out);
inline constexpr std::array<PrefixRow, 6> kILiveIn = {{{"i live in ", "lives_in"},
                                                       {"i'm based in ", "based_in"},
                                                       {"i am based in ", "based_in"},
                                                       {"i'm from ", "from"},
                                                       {"i am from ", "from"},
                                                       {"i moved to ", "lives_in"}}};
inline constexpr std::array<PrefixRow, 3> kIWorkAt = {{{"i work at ", "works_at"},
                                                       {"i work for ", "works_at"},
                                                       {"i work on ", "works_on"}}};
// "i am an engineer". The value comes from the lower-cased copy, so it is already lower case.
void rule_i_am_a(std::string_view lower, Facts& out);
// "my name is john smith": a name of at most three words.
void rule_my_name_is(std::string_view lower, Facts& out);
// "i have 5 years of experience in go": the whole clause is the object; no length limit, and
// an empty object still counts.
void rule_i_have_years_experience(std::string_view lower, Facts& out);
// "my timezone is utc+2".
void rule_my_timezone_is(std::string_view lower, Facts& out);

// Chinese rules: markers found in the text as written, read only where they state something
// (rules/zh_reading.h): on word boundaries, in a clause that neither asks, negates before the
// marker, supposes nor reports someone else's words; values end at their clause, lose trailing
// time and hedge words, and are never a pronoun, demonstrative or filler.

// Where the user lives or comes from: 我住在北京, 我在上海住. Every row is tried; no length
// limit. 我在…住 reads no action in progress (我在想…) and no time clause (…时).
void rule_zh_i_live_in(std::string_view text, Facts& out);
// Where the user works and on what: 我在北京工作, 我在字节做推荐.
void rule_zh_i_work_at(std::string_view text, Facts& out);
// What the user is: 我是一名工程师. The first marker whose value fits, does not start with 在
// (我是在北京出生的 says where, not what) and is no judgement (白痴) gives the fact; after 我是
// alone only a noun of identity counts (护士, 北京人; not 我是说, 我是认真的).
void rule_zh_i_am(std::string_view text, Facts& out);
// The user's name: 我叫李明. The first marker with a name of 1 to 10 characters.
void rule_zh_my_name_is(std::string_view text, Facts& out);

// A value between two markers, stored with a unit word after it: 我今年25岁 gives "25岁",
// 我有5年经验 gives "5年".
struct ZhMeasureRule {
    std::string_view start, end, unit, predicate;
    float confidence;
};
void rule_zh_measure(std::string_view text, const ZhMeasureRule& rule, Facts& out);
inline constexpr ZhMeasureRule kZhIAmAge = {"我今年", "岁", "岁", "age", kDirectConfidence};
inline constexpr ZhMeasureRule kZhIHaveYearsExperience = {"我有", "年经", "年", "experience",
                                                          kLooseConfidence};

}  // namespace rules

}  // namespace norvex_core
