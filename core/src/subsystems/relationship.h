// Relationship extraction: English and Chinese phrase rules that find how two named people
// relate ("Alice works with Bob", "张三是李四的老板"), and the inverse of each relationship.
// Pure functions of the text: no state, no storage, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core {

// Reads person_a, relation, person_b ("Mike manages John").
struct InferredRelationship {
    std::string person_a;
    std::string person_b;
    std::string relation;
    float confidence = 0;
    friend bool operator==(const InferredRelationship&, const InferredRelationship&) = default;
};

// Relationships stated in text, in the order found; empty when nothing matches.
std::vector<InferredRelationship> extract_relationships(std::string_view text);

// Each relationship followed by its inverse (sides swapped, inverse relation, same confidence)
// when the relation has one.
std::vector<InferredRelationship> with_inverses(const std::vector<InferredRelationship>& rels);

// Inverse word of a relation of the vocabulary ("manages" -> "reports_to"); nothing otherwise.
std::optional<std::string> inverse_relation(std::string_view relation);

// The longest run of capitalised words at the end of the trimmed text, as it stands there
// (the words must be separated by single spaces); nothing when the last word is not
// capitalised.
std::optional<std::string> extract_name_end(std::string_view text);
// The same from the front of the trimmed text.
std::optional<std::string> extract_name_start(std::string_view text);
// The longest run at the end of the trimmed text free of white space, quotation marks,
// Chinese punctuation, 是 and 的; may be empty.
std::string extract_zh_name_end(std::string_view text);

}  // namespace norvex_core
