// Relationship extraction: the phrase rules of rules/ find how two named people relate
// ("Alice works with Bob", "张三是李四的老板"), in a fixed order, and the inverse of each
// relationship is added. Pure functions of the text: no state, no storage, no failure.
#pragma once

#include <string_view>
#include <vector>

#include "rules/relationship_phrases.h"

namespace norvex_core {

// Relationships stated in text, in the order found; empty when nothing matches.
std::vector<InferredRelationship> extract_relationships(std::string_view text);

// Each relationship followed by its inverse (sides swapped, inverse relation, same confidence)
// when the relation has one.
std::vector<InferredRelationship> with_inverses(const std::vector<InferredRelationship>& rels);

}  // namespace norvex_core
