// The fact lexicons, English and Chinese, each beside the rule that reads it.
#include "rules/fact_phrases.h"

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

void rule_my_name_is(sv lower, Facts& out) {
    if (sv p = match_prefix(lower, kMyNameIs); !p.empty()) {
        sv v = value_after(lower, p);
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

void rule_zh_i_live_in(sv text, Facts& out) {
    for (const ZhPatternRow& r : kZhILiveIn) {
        if (r.start == kZhMovedTo) {
            // The row 我搬到了 already read this occurrence; reading it again would keep the
            // particle and store a second, wrong place ("了上海").
            size_t p = find_literal(text, r.start);
            if (p != npos && text.substr(p + r.start.size()).starts_with(kZhCompleted)) continue;
        }
        if (auto v = zh_pattern_view(text, r.start, r.end))
            add(out, r.predicate, *v, kDirectConfidence);
    }
}

constexpr std::array<ZhPatternRow, 3> kZhIWorkAt = {
    {{"我在", "工作", "works_at"}, {"我在", "上班", "works_at"}, {"我在", "做", "works_on"}}};

void rule_zh_i_work_at(sv text, Facts& out) {
    for (const ZhPatternRow& r : kZhIWorkAt)
        if (auto v = zh_pattern_view(text, r.start, r.end))
            add(out, r.predicate, *v, kDirectConfidence);
}

constexpr std::array<sv, 4> kZhIAm = {"我是一名", "我是一个", "我是个", "我是"};
constexpr sv kZhAt = "在";

void rule_zh_i_am(sv text, Facts& out) {
    for (sv m : kZhIAm) {
        auto v = zh_prefix_view(text, m);
        if (v && within(*v, 1, kMaxPlaceBytes) && !v->starts_with(kZhAt)) {
            add(out, "is_a", *v, kLooseConfidence);
            return;
        }
    }
}

constexpr std::array<sv, 4> kZhMyNameIs = {"我叫", "我的名字是", "叫我", "我名字叫"};

void rule_zh_my_name_is(sv text, Facts& out) {
    for (sv m : kZhMyNameIs) {
        auto v = zh_prefix_view(text, m);
        if (!v) continue;
        size_t n = text::char_count(*v);
        if (n >= 1 && n <= kMaxZhNameChars) {
            add(out, "name", *v, kExplicitConfidence);
            return;
        }
    }
}

void rule_zh_measure(sv text, const ZhMeasureRule& rule, Facts& out) {
    if (auto v = zh_pattern_view(text, rule.start, rule.end)) {
        std::string o(*v);
        o += rule.unit;
        add(out, rule.predicate, std::move(o), rule.confidence);
    }
}

}  // namespace norvex_core::rules
