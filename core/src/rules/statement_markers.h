// How a statement is said rather than what it says: the negations that keep a message from
// being read for facts and preferences, and the markers of something passing or lasting that
// give a message's durability. Pure functions of the text.
#pragma once

#include <string_view>

#include "records/memory.h"
#include "support/lowered.h"

namespace norvex_core::rules {

// Whether the message begins with a negation: the lower-cased text with an English one ("i
// don't "), or the text as written with a Chinese one (我不).
bool negated(std::string_view lower, std::string_view text);

// Temporary when more passing markers ("currently", 正在) than lasting ones ("always", 一直)
// occur, Permanent when more lasting ones do, otherwise Normal. Each marker counts once,
// wherever it occurs.
MemoryDurability classify_durability(const text::LoweredText& lt, std::string_view text);

}  // namespace norvex_core::rules
