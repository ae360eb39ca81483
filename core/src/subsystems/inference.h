// Fact and preference inference: the phrase rules of rules/ read what a message says about
// the user, in a fixed order, plus a durability hint for the message's own memory. Pure
// functions of the text: no state, no storage, no failure.
#pragma once

#include <string_view>
#include <vector>

#include "records/memory.h"
#include "rules/fact_phrases.h"
#include "rules/phrase_reading.h"
#include "rules/preference_phrases.h"

namespace norvex_core {

struct InferredKnowledge {
    std::vector<InferredFact> facts;              // in the order found
    std::vector<InferredPreference> preferences;  // in the order found
    MemoryDurability durability = MemoryDurability::Normal;
};

// The whole extraction for one message. A text that matches nothing gives empty sequences
// and durability Normal.
InferredKnowledge extract(std::string_view text);

}  // namespace norvex_core
