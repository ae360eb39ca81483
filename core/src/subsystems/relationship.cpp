// The order the relationship rules read a message in (English possessives, verbs and groups,
// then the Chinese possessives and groups), and the inverse pass. The rules and their
// lexicons are in rules/.
#include "subsystems/relationship.h"

#include "rules/clause_reading.h"
#include "support/lowered.h"

namespace norvex_core {

std::vector<InferredRelationship> with_inverses(const std::vector<InferredRelationship>& rels) {
    std::vector<InferredRelationship> out;
    out.reserve(rels.size() * 2);
    for (const InferredRelationship& r : rels) {
        out.push_back(r);
        if (auto inv = inverse_relation(r.relation))
            out.push_back({r.person_b, r.person_a, std::move(*inv), r.confidence});
    }
    return out;
}

std::vector<InferredRelationship> extract_relationships(std::string_view text) {
    std::vector<InferredRelationship> out;
    const text::LoweredText lt(text);
    rules::rule_possessive_role(lt, text, out);
    rules::rule_name_verb_name(lt, text, out);
    rules::rule_and_are_group(lt, text, out);
    if (!lt.ascii) {  // Chinese patterns cannot occur in ASCII text
        rules::rule_zh_possessive_role(text, out);
        rules::rule_zh_and_are_group(text, out);
    }
    // A pronoun, demonstrative or interjection names nobody ("This is John's sister", "Joey
    // and I are roommates" in someone's voice, "And I'm dating Mona").
    std::erase_if(out, [](const InferredRelationship& r) {
        return !rules::plausible_name(r.person_a) || !rules::plausible_name(r.person_b);
    });
    return out;
}

}  // namespace norvex_core
