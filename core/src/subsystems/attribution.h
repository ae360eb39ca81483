// Whose a piece of knowledge is, in the words a model or a person reads: a fact a person
// stated about themselves names them instead of "User", and their preference carries their
// name. The stored content keeps its own words; only the text shown changes.
#pragma once

#include <string>
#include <string_view>

#include "records/memory.h"

namespace norvex_core {

// True for the words a statement uses for its speaker: "User" (the subject the text rules
// give first-person statements, any case), "I", "me" and "我".
bool is_first_person(std::string_view word);

// "Omar lives_in Ottawa": the fact with each first-person part written as `name`.
std::string named_fact(const MemContent::Fact& fact, std::string_view name);
// "Omar: food = shawarma".
std::string named_preference(const MemContent::Preference& preference, std::string_view name);

}  // namespace norvex_core
