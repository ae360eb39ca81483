// The broader reading of a message: after the phrase rules (inference, relationship), the
// statement readers of rules/ read every clause of the text, and what they find that the rules
// did not already file from the message is kept. Pure functions of the text: no state, no
// storage, no failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/memory.h"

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

// The memory tag of a record kept private to its owner: contact details (phone, e-mail) and
// the message that stated them. Such a record reaches a search or a context document only
// where the caller scopes to its owner or to its channel; listing, reading and export show it
// as they show every record (the host asked for the records themselves).
inline constexpr std::string_view kSensitiveTag = "sensitive";

// Whether facts of this predicate are contact details, filed with kSensitiveTag.
bool sensitive_predicate(std::string_view predicate);
// Whether the tags hold kSensitiveTag.
bool is_sensitive(const std::vector<std::string>& tags);
// Whether a sensitive record said from `source` may be shown to a caller scoped by `person`
// (its owner), `channel` or `channels` (its channel among them). An unscoped caller sees none.
bool shown_in_scope(const MemSource& source, const std::optional<Uuid>& person,
                    const std::optional<std::string>& channel,
                    const std::vector<std::string>& channels);

}  // namespace norvex_core
