// The order the rules read a message in: the negation gate, the English rules (each tests the
// start of the lower-cased message), the Chinese rules (markers anywhere in the text as
// written), then the durability markers. The rules and their lexicons are in rules/.
#include "subsystems/inference.h"

#include <optional>

#include "rules/clause_reading.h"
#include "rules/statement_markers.h"
#include "support/find.h"
#include "support/lowered.h"
#include "support/text.h"

namespace norvex_core {

namespace {

using sv = std::string_view;
using namespace rules;
using text::contains_literal;
using text::find_literal;

// A value an English rule cut from the lower-cased copy, as the writer wrote it: the same
// stretch of the original text ("Maya Chen", not "maya chen"), its first letter still raised
// where the rule raised it, without trailing time and hedge words ("Porto last month" is
// "Porto"). Nothing when nothing of it is left, or it is or opens with a pronoun or filler
// ("I like it", "I like it when it rains").
std::optional<std::string> as_written(const text::LoweredText& lt, sv text,
                                      const std::string& value) {
    if (value.empty()) return value;  // an empty value counts where a rule keeps one
    std::string v = value;
    const std::string lowered = text::to_lower(value);
    if (size_t p = find_literal(lt.lower, lowered); p != sv::npos) {
        const size_t begin = lt.to_original(p), end = lt.to_original(p + lowered.size());
        v = std::string(text.substr(begin, end - begin));
        if (!value.empty() && !v.empty() && value[0] != v[0] && value[0] >= 'A' && value[0] <= 'Z')
            v = capitalize_first(v);
    }
    // A dash between spaces ends the clause ("a big fan of pottery - the creativity").
    if (size_t dash = v.find(" - "); dash != std::string::npos) v.resize(dash);
    sv kept = drop_trailing_hedges(v);
    if (kept.empty() || is_pronoun_or_filler(kept) || opens_with_pronoun(kept)) return std::nullopt;
    return std::string(kept);
}

// The English rules' values from `facts_from` and `prefs_from` on, as written; a value with
// nothing left is dropped.
void keep_as_written(const text::LoweredText& lt, sv text, InferredKnowledge& out,
                     size_t facts_from, size_t prefs_from) {
    std::vector<InferredFact> facts(out.facts.begin(), out.facts.begin() + static_cast<std::ptrdiff_t>(facts_from));
    for (size_t i = facts_from; i < out.facts.size(); ++i)
        if (auto v = as_written(lt, text, out.facts[i].object)) {
            facts.push_back(std::move(out.facts[i]));
            facts.back().object = std::move(*v);
        }
    out.facts = std::move(facts);
    std::vector<InferredPreference> prefs(
        out.preferences.begin(), out.preferences.begin() + static_cast<std::ptrdiff_t>(prefs_from));
    for (size_t i = prefs_from; i < out.preferences.size(); ++i)
        if (auto v = as_written(lt, text, out.preferences[i].value)) {
            prefs.push_back(std::move(out.preferences[i]));
            prefs.back().value = std::move(*v);
        }
    out.preferences = std::move(prefs);
}

// Every English rule runs, in this order, whatever the earlier ones found.
void english_rules(const text::LoweredText& lt, sv text, InferredKnowledge& out) {
    const sv lower = lt.lower;
    const size_t facts_from = out.facts.size(), prefs_from = out.preferences.size();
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
    keep_as_written(lt, text, out, facts_from, prefs_from);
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
