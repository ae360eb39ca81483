// Relationship phrases: how two named people relate, in English ("Alice works with Bob",
// "Mike is John's boss", "Tom and Lena are friends") and Chinese ("张三是李四的老板",
// "张三和李四是同事"); the relation vocabulary and its inverses; the name cuts the phrases
// use. Each rule appends what it reads; pure functions of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/lowered.h"

namespace norvex_core {

// Reads person_a, relation, person_b ("Mike manages John").
struct InferredRelationship {
    std::string person_a;
    std::string person_b;
    std::string relation;
    float confidence = 0;
    friend bool operator==(const InferredRelationship&, const InferredRelationship&) = default;
};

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

namespace rules {

using Relationships = std::vector<InferredRelationship>;

// English patterns are found in the lower-cased copy; names are cut from the text as written.

// "Mike is John's boss": B is the possessor before "'s", A the name before the " is " that
// precedes B. Role rows store what is true of the role holder A (Mike manages John).
void rule_possessive_role(const text::LoweredText& lt, std::string_view text,
                          Relationships& out);
// "Alice works with Bob": the capitalised names right before and right after the verb.
void rule_name_verb_name(const text::LoweredText& lt, std::string_view text, Relationships& out);
// "Tom and Lena are friends": the names on either side of the last " and " (as written, so a
// capital And does not count) before the pattern.
void rule_and_are_group(const text::LoweredText& lt, std::string_view text, Relationships& out);

// Chinese patterns are found in the text as written, and read only between two named people
// (no pronoun or demonstrative) in a clause that states the tie: no negation, question,
// supposition or someone else's words (他们不是我的朋友 gives nothing).

// "张三是李四的老板": A is the name before the last 是 before the row, B what stands between
// that 是 and 的.
void rule_zh_possessive_role(std::string_view text, Relationships& out);
// "张三和李四是同事": for every connector before the pattern, A is the name before it and B
// what stands between it and the pattern.
void rule_zh_and_are_group(std::string_view text, Relationships& out);

}  // namespace rules

}  // namespace norvex_core
