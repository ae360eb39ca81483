// The broader Chinese reader: what a Chinese message states about its sender and the people
// around them, read clause by clause after the rules of fact_phrases, preference_phrases and
// relationship_phrases. Pure functions of the text.
#pragma once

#include <string_view>
#include <vector>

#include "rules/fact_phrases.h"
#include "rules/preference_phrases.h"
#include "rules/relationship_phrases.h"

namespace norvex_core::rules {

// The broader Chinese reader: facts and preferences the sender states about themselves
// (subject "User") and relationships between named people (the sender's name as person_a
// where the sender is meant), read clause by clause with the precision guards.
void read_zh_statements(std::string_view text, std::string_view sender_name,
                        std::vector<InferredFact>& facts,
                        std::vector<InferredPreference>& preferences,
                        std::vector<InferredRelationship>& relationships);

}  // namespace norvex_core::rules
