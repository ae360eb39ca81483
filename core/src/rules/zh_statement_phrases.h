// The broader Chinese reader: what a speaker states about themselves and the people around
// them, read from every clause of a message, after the message's other rules. Pure functions
// of the text.
#pragma once

#include <string_view>
#include <vector>

#include "rules/fact_phrases.h"
#include "rules/preference_phrases.h"
#include "rules/relationship_phrases.h"

namespace norvex_core::rules {

// Reads every clause of text for what its sender (我) states: facts about the sender (subject
// "User": name, lives_in, from, works_at, is_a, studies_at, studies, age, birthday,
// allergic_to, diet, has_pet, phone, email), likes, dislikes, favourites and languages
// (lists give one preference each), and relationships of the sender (person_a sender_name,
// "我妹妹叫小红") or between two named people ("小红是小明的表姐"). A clause that asks,
// negates before its verb, supposes or reports someone else's words gives nothing, and no
// pronoun, demonstrative or filler is ever an argument or value. With an empty sender_name no
// relationship of the sender is read. Appends to the three lists; no record twice.
void read_zh_statements(std::string_view text, std::string_view sender_name,
                        std::vector<InferredFact>& facts,
                        std::vector<InferredPreference>& preferences,
                        std::vector<InferredRelationship>& relationships);

}  // namespace norvex_core::rules
