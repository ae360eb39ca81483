// The content summary of a retrieval result as Python sees it: texts plainly, facts and
// preferences by template, the other variants in a structural rendering.
#pragma once

#include <string>

#include "subsystems/search.h"
#include "records/memory.h"

namespace norvex_python {

// Text: the text whole. Fact: "{subject} {predicate} {object}". Preference: "{key} = {value}".
// Relationship, Pattern, Event: "Variant { field: value, ... }" with texts quoted and
// backslash-escaped, identifiers hyphenated and bare, lists as "[a, b]", numbers plainly,
// instants in RFC 3339 with "Z", and an absent end as `None` (a present one as `Some(...)`).
std::string content_summary(const norvex_core::MemContent& content);

// A search result's summary: content_summary, except that a fact or preference belonging to
// a person with a name is written under that name ("Omar lives_in Ottawa",
// "Omar: food = shawarma").
std::string search_summary(const norvex_core::SearchResult& result);

}  // namespace norvex_python
