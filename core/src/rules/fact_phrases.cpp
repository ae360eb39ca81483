// The fact lexicons, English and Chinese, each beside the rule that reads it.
#include "rules/fact_phrases.h"

#include "rules/zh_reading.h"
#include "support/find.h"
#include "support/text.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
using text::find_literal;
constexpr size_t npos = sv::npos;

void add(Facts& out, sv predicate, sv object, float confidence) {
    out.push_back({"User", std::string(predicate), std::string(object), confidence});
}
void add(Facts& out, sv predicate, std::string object, float confidence) {
    out.push_back({"User", std::string(predicate), std::move(object), confidence});
}

}  // namespace

// ---- English rules: each tests the start of the lower-cased message ----

void rule_place_or_work(sv lower, std::span<const PrefixRow> rows, Facts& out) {
    for (const PrefixRow& r : rows) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = value_after(lower, r.prefix);
        if (within(v, 1, kMaxPlaceBytes)) add(out, r.name, capitalize_first(v), kDirectConfidence);
    }
}

constexpr std::array<sv, 4> kIAmA = {"i am a ", "i'm a ", "i am an ", "i'm an "};

void rule_i_am_a(sv lower, Facts& out) {
    if (sv p = match_prefix(lower, kIAmA); !p.empty()) {
        sv v = value_after(lower, p);
        if (within(v, 1, kMaxPlaceBytes)) add(out, "is_a", v, kLooseConfidence);
    }
}

constexpr std::array<sv, 2> kMyNameIs = {"my name is ", "call me "};
// What follows "call me" when it asks for a call, not a name ("call me at 555 0199", "call me
// back"): never filed as a name, which would also keep a phone number outside the private
// contact record.
constexpr std::array<sv, 9> kCallMeNotName = {"at ",    "on ",     "back",     "when", "if ",
                                              "later", "tomorrow", "anytime", "whenever"};

void rule_my_name_is(sv lower, Facts& out) {
    if (sv p = match_prefix(lower, kMyNameIs); !p.empty()) {
        sv v = value_after(lower, p);
        if (v.find_first_of("0123456789@") != sv::npos) return;
        if (p == "call me ")
            for (sv not_name : kCallMeNotName)
                if (v.starts_with(not_name)) return;
        if (within(v, 1, kMaxNameBytes) && text::split_whitespace(v).size() <= kMaxNameWords)
            add(out, "name", capitalize_first(v), kExplicitConfidence);
    }
}

constexpr sv kIHave = "i have ";
constexpr std::array<sv, 2> kYearsExperience = {"years of experience", "years experience"};

void rule_i_have_years_experience(sv lower, Facts& out) {
    if (!lower.starts_with(kIHave)) return;
    const sv rest = lower.substr(kIHave.size());
    for (sv marker : kYearsExperience) {
        if (find_literal(rest, marker) != npos) {
            add(out, "experience", clean(first_clause(rest)), kLooseConfidence);
            return;
        }
    }
}

constexpr std::array<sv, 2> kMyTimezoneIs = {"my timezone is ", "my time zone is "};

void rule_my_timezone_is(sv lower, Facts& out) {
    if (sv p = match_prefix(lower, kMyTimezoneIs); !p.empty()) {
        sv v = value_after(lower, p);
        if (!v.empty()) add(out, "timezone", v, kExplicitConfidence);
    }
}

// ---- Chinese rules: markers found anywhere in the text as written ----
//
// Every marker is read through zh::value_after / zh::value_between: it counts only on word
// boundaries, in a clause that states (no question, negation before it, supposition or someone
// else's words), and its value ends at the clause, without trailing time and hedge words, and
// is never a pronoun, demonstrative or filler.

struct ZhPatternRow {
    sv start, end, predicate;
};

constexpr std::array<ZhPatternRow, 9> kZhILiveIn = {{{"我住在", "", "lives_in"},
                                                     {"我居住在", "", "lives_in"},
                                                     {"我来自", "", "from"},
                                                     {"我老家是", "", "from"},
                                                     {"我老家在", "", "from"},
                                                     {"我搬到了", "", "lives_in"},
                                                     {"我搬到", "", "lives_in"},
                                                     {"我在", "住", "lives_in"},
                                                     {"我在", "生活", "lives_in"}}};
constexpr sv kZhMovedTo = "我搬到";
constexpr sv kZhCompleted = "了";

bool any_value(sv) { return true; }
// After 我在, a verb says what the user is doing, not where (我在想办法做饭).
bool place_value(sv v) {
    return !zh::action_in_progress(v) && !zh::time_clause(v) && !zh::runs_on(v);
}

void rule_zh_i_live_in(sv text, Facts& out) {
    for (const ZhPatternRow& r : kZhILiveIn) {
        std::optional<sv> v;
        if (r.end.empty())
            // The row 我搬到了 reads 我搬到了上海; read again by 我搬到 it would keep the
            // particle and give a second, wrong place ("了上海").
            v = zh::value_after(text, r.start, [&](sv value) {
                return (r.start != kZhMovedTo || !value.starts_with(kZhCompleted)) &&
                       !zh::time_clause(value) && !zh::runs_on(value);
            });
        else
            v = zh::value_between(text, r.start, r.end, place_value);
        if (v) add(out, r.predicate, *v, kDirectConfidence);
    }
}

constexpr std::array<ZhPatternRow, 3> kZhIWorkAt = {
    {{"我在", "工作", "works_at"}, {"我在", "上班", "works_at"}, {"我在", "做", "works_on"}}};

void rule_zh_i_work_at(sv text, Facts& out) {
    for (const ZhPatternRow& r : kZhIWorkAt)
        if (auto v = zh::value_between(text, r.start, r.end, place_value))
            add(out, r.predicate, *v, kDirectConfidence);
}

constexpr std::array<sv, 4> kZhIAm = {"我是一名", "我是一个", "我是个", "我是"};
constexpr sv kZhIAmBare = "我是";
constexpr sv kZhAt = "在";
// What 我是 alone says someone is: a noun of identity, by its last word (护士, 工程师, 北京人).
constexpr std::array<sv, 24> kZhIdentityEnds = {
    "师", "员", "生", "家", "者", "手", "官", "士", "警", "匠", "工", "长",
    "人", "模特", "会计", "秘书", "助理", "老板", "经理", "总监", "司机", "主播", "卫", "导"};
constexpr std::array<sv, 6> kZhNotIdentities = {"大家", "人家", "回家", "在家", "老家", "先生"};

bool zh_identity(sv v) {
    for (sv n : kZhNotIdentities)
        if (v.ends_with(n)) return false;
    for (sv e : kZhIdentityEnds)
        if (v.ends_with(e)) return true;
    return false;
}

void rule_zh_i_am(sv text, Facts& out) {
    for (sv m : kZhIAm) {
        // After a classifier (我是一名) any noun phrase is what the user is; after 我是 alone
        // only a noun of identity is (我是说, 我是认真的 say nothing of the kind).
        auto v = zh::value_after(text, m, [&](sv value) {
            return within(value, 1, kMaxPlaceBytes) && !value.starts_with(kZhAt) &&
                   !zh::judgement(value) && (m != kZhIAmBare || zh_identity(value));
        });
        if (v) {
            add(out, "is_a", *v, kLooseConfidence);
            return;
        }
    }
}

constexpr std::array<sv, 4> kZhMyNameIs = {"我叫", "我的名字是", "叫我", "我名字叫"};

void rule_zh_my_name_is(sv text, Facts& out) {
    for (sv m : kZhMyNameIs) {
        auto v = zh::value_after(text, m, [](sv value) {
            return zh::name_like(value, kMaxZhNameChars);
        });
        if (v) {
            add(out, "name", *v, kExplicitConfidence);
            return;
        }
    }
}

void rule_zh_measure(sv text, const ZhMeasureRule& rule, Facts& out) {
    if (auto v = zh::value_between(text, rule.start, rule.end, any_value)) {
        std::string o(*v);
        o += rule.unit;
        add(out, rule.predicate, std::move(o), rule.confidence);
    }
}

}  // namespace norvex_core::rules
