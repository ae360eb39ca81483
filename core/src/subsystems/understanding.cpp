// The statement readers after the phrase rules, and the filter that keeps only what the rules
// did not file. The readers and their tables are in rules/.
#include "subsystems/understanding.h"

#include <algorithm>
#include <array>

#include "rules/clause_reading.h"
#include "rules/statement_phrases.h"
#include "rules/zh_statement_phrases.h"
#include "support/text.h"

namespace norvex_core {

namespace {

using sv = std::string_view;

// Strings of different byte length count as unequal without lower-casing either side; otherwise
// both are lower-cased and compared, so "Maya" matches "maya".
bool same(sv a, sv b) {
    return a.size() == b.size() && text::to_lower(a) == text::to_lower(b);
}

// Whether text holds a character of the CJK blocks (lead bytes E3 to E9 cover U+3000 to
// U+9FFF).
bool holds_cjk(sv text) {
    // Scans byte by byte: any single lead byte in the range is enough, and the bytes that follow
    // it are not checked.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0xE3 && u <= 0xE9) return true;
    }
    return false;
}

}  // namespace

bool names_a_person(std::string_view name) {
    return rules::plausible_name(name);
}

bool many_valued(std::string_view predicate) {
    static constexpr std::array<sv, 9> kMany = {"allergic_to", "has_pet",       "member_of",
                                                "takes",       "plays",         "attended",
                                                "volunteers_at", "runs",        "has_family"};
    // Exact, case-sensitive match against the nine predicate names; any other predicate is
    // single-valued.
    return std::find(kMany.begin(), kMany.end(), predicate) != kMany.end();
}

bool sensitive_predicate(std::string_view predicate) {
    return predicate == "phone" || predicate == "email";
}

// Exact match on the tag; a tag that differs only in case does not count.
bool is_sensitive(const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), kSensitiveTag) != tags.end();
}

bool shown_in_scope(const MemSource& source, const std::optional<Uuid>& person,
                    const std::optional<std::string>& channel,
                    const std::vector<std::string>& channels) {
    // The owner test needs a person scope, so a source with no identity never matches an unset
    // person; after it, the single channel and then the channel list are tried, and with all three
    // empty the result is false.
    if (person && source.identity_id == person) return true;
    if (channel && *channel == source.channel) return true;
    return std::find(channels.begin(), channels.end(), source.channel) != channels.end();
}

Understood understand(std::string_view text, std::string_view sender_name,
                      const InferredKnowledge& rules,
                      const std::vector<InferredRelationship>& rule_ties) {
    Understood read;
    // The English reader runs on every text; the Chinese one only adds to the same lists when a
    // CJK lead byte is present.
    rules::read_en_statements(text, sender_name, read.facts, read.preferences,
                              read.relationships);
    if (holds_cjk(text))
        rules::read_zh_statements(text, sender_name, read.facts, read.preferences,
                                  read.relationships);

    Understood out;
    for (InferredFact& f : read.facts) {
        // For a single-valued predicate the predicate alone counts as filed; for a many-valued one
        // the object must match too, so a read "has_pet" cat is kept beside the rules' "has_pet"
        // dog.
        bool filed = std::any_of(rules.facts.begin(), rules.facts.end(), [&](const auto& r) {
            return r.predicate == f.predicate && (!many_valued(f.predicate) || same(r.object, f.object));
        });
        // One value of a single-valued predicate per message: a second would supersede the
        // first in the same breath.
        bool twice = !many_valued(f.predicate) &&
                     std::any_of(out.facts.begin(), out.facts.end(),
                                 [&](const auto& o) { return o.predicate == f.predicate; });
        // The first value read for a single-valued predicate wins, even when the rules filed
        // nothing for it.
        if (!filed && !twice) out.facts.push_back(std::move(f));
    }
    for (InferredPreference& p : read.preferences) {
        // Key and value must both match, so the same key with another value is kept.
        bool filed = std::any_of(rules.preferences.begin(), rules.preferences.end(),
                                 [&](const auto& r) { return same(r.key, p.key) && same(r.value, p.value); });
        if (!filed) out.preferences.push_back(std::move(p));
    }
    for (InferredRelationship& r : read.relationships) {
        // The relation must match exactly and the names in the same order; a pair with person_a
        // and person_b swapped counts as another relationship.
        bool filed = std::any_of(rule_ties.begin(), rule_ties.end(), [&](const auto& t) {
            return t.relation == r.relation && same(t.person_a, r.person_a) &&
                   same(t.person_b, r.person_b);
        });
        if (!filed) out.relationships.push_back(std::move(r));
    }
    return out;
}

}  // namespace norvex_core
