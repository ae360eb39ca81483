// The broader reading of a message: after the phrase rules (inference, relationship), the
// statement readers of rules/ read every clause of the text, and what they find that the rules
// did not already file from the message is kept. Pure functions of the text: no state, no
// storage, no failure.
#pragma once

#include <string_view>
#include <vector>

#include "subsystems/inference.h"
#include "subsystems/relationship.h"

namespace norvex_core {

struct Understood {
    std::vector<InferredFact> facts;                  // subject "User"
    std::vector<InferredPreference> preferences;
    std::vector<InferredRelationship> relationships;  // without inverses
};

// What the statement readers find in `text` beyond `rules` (the rules' facts and
// preferences) and `rule_ties` (their relationships, with or without inverses): a fact whose
// predicate the rules filed is left to them (a second value would supersede theirs), a
// preference or relationship equal (ignoring case) to one of theirs is dropped.
// `sender_name` names the sender in relationships; empty when the message has no sender,
// which leaves out every relationship that needs one. Chinese text goes to the Chinese
// reader, the rest to the English one.
Understood understand(std::string_view text, std::string_view sender_name,
                      const InferredKnowledge& rules,
                      const std::vector<InferredRelationship>& rule_ties);

// Whether a stated name can rename its sender: capitalised words of letters, no pronoun or
// interjection first ("Maya Chen", 李明; not "When you're free" of "call me when you're
// free").
bool names_a_person(std::string_view name);

// Whether a fact of this predicate can hold several values at once (allergies, pets): a new
// one is filed beside the stored ones instead of superseding them.
bool many_valued(std::string_view predicate);

}  // namespace norvex_core
