// The order the rules read a message in: the negation gate, the English rules (each tests the
// start of the lower-cased message), the Chinese rules (markers anywhere in the text as
// written), then the durability markers. The rules and their lexicons are in rules/.
#include "subsystems/inference.h"

#include "rules/statement_markers.h"
#include "support/find.h"
#include "support/lowered.h"

namespace norvex_core {

namespace {

using sv = std::string_view;
using namespace rules;
using text::contains_literal;

// Every English rule runs, in this order, whatever the earlier ones found.
void english_rules(const text::LoweredText& lt, sv text, InferredKnowledge& out) {
    const sv lower = lt.lower;
    rule_i_prefer(lt, text, out.preferences);
    rule_i_like(lower, out.preferences);
    rule_my_favorite(lower, out.preferences);
    rule_i_use_for(lower, out.preferences);
    rule_i_speak(lower, out.preferences);
    rule_place_or_work(lower, kILiveIn, out.facts);
    rule_place_or_work(lower, kIWorkAt, out.facts);
    rule_i_am_a(lower, out.facts);
    rule_my_name_is(lower, out.facts);
    rule_i_have_years_experience(lower, out.facts);
    rule_my_timezone_is(lower, out.facts);
}

// Every Chinese rule runs, in this order, whatever the earlier ones found.
void chinese_rules(sv text, InferredKnowledge& out) {
    rule_zh_i_live_in(text, out.facts);
    rule_zh_i_work_at(text, out.facts);
    rule_zh_i_am(text, out.facts);
    rule_zh_my_name_is(text, out.facts);
    rule_zh_measure(text, kZhIAmAge, out.facts);
    rule_zh_measure(text, kZhIHaveYearsExperience, out.facts);
    rule_zh_i_like(text, out.preferences);
    rule_zh_my_favorite(text, out.preferences);
    rule_zh_i_use_to_code(text, out.preferences);
    rule_zh_i_speak(text, out.preferences);
}

}  // namespace

InferredKnowledge extract(std::string_view text) {
    InferredKnowledge out;
    const text::LoweredText lt(text);
    if (!rules::negated(lt.lower, text)) {
        english_rules(lt, text, out);
        // Every Chinese marker contains 我, so text without it (ASCII text included) can
        // match none of them.
        if (!lt.ascii && contains_literal(text, "我")) chinese_rules(text, out);
    }
    out.durability = rules::classify_durability(lt, text);
    return out;
}

}  // namespace norvex_core
