// What every storage backend shares beside the seam itself: the filters' tests on a memory,
// the knowledge window built from listed memories, and supersessions among knowledge rows.
#include "storage/backend.h"

#include <algorithm>
#include <unordered_map>

#include "support/text.h"

namespace norvex_core {

unsigned SearchFilters::tier_mask() const {
    if (tiers.empty()) return 0b1110;
    unsigned mask = 0;
    for (MemoryTier t : tiers)
        if (t != MemoryTier::Working) mask |= 1u << static_cast<unsigned>(t);
    return mask;
}

bool SearchFilters::passes(const MemObject& m) const {
    if (((tier_mask() >> static_cast<unsigned>(m.tier)) & 1u) == 0) return false;
    if (channel && m.source.channel != *channel) return false;
    if (!channels.empty() &&
        std::find(channels.begin(), channels.end(), m.source.channel) == channels.end())
        return false;
    if (person_id && m.source.identity_id != person_id) return false;
    const Instant when = m.temporal.event_time.value_or(m.temporal.ingestion_time);
    if (since && when < *since) return false;
    if (until && *until < when) return false;
    return true;
}

namespace {

bool ascii_icase_contains(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return true;
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && lower(static_cast<unsigned char>(hay[i + k])) ==
                                        lower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

// True for text made of printable ASCII other than the quote and backslash: such a text is
// written into JSON byte for byte.
bool is_plain_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
    return true;
}

FactKey FactKey::of(std::string_view subject, std::string_view predicate) {
    return {text::to_lower(subject), text::to_lower(predicate)};
}

std::string FactKey::joined() const { return subject + '\x1f' + predicate; }

std::optional<FactKey> fact_key(const MemContent& content) {
    if (const auto* f = content.get_if<MemContent::Fact>()) return FactKey::of(f->subject, f->predicate);
    return std::nullopt;
}

// A stored text whose part lower-cases to a plain ASCII text is plain ASCII itself up to case,
// except for the Kelvin sign, and appears verbatim in the JSON unless the JSON uses escapes:
// texts with either are let through.
bool may_hold_fact(std::string_view content_json, const FactKey& key) {
    if (!is_plain_ascii(key.subject) || !is_plain_ascii(key.predicate)) return true;
    if (content_json.find('\\') != std::string_view::npos ||
        content_json.find("\xE2\x84\xAA") != std::string_view::npos)
        return true;
    return ascii_icase_contains(content_json, key.predicate) &&
           ascii_icase_contains(content_json, key.subject);
}

bool is_knowledge(const MemContent& content) {
    return content.get_if<MemContent::Fact>() || content.get_if<MemContent::Preference>();
}

KnowledgeWindow KnowledgeWindow::of(const std::vector<MemObject>& memories) {
    KnowledgeWindow w;
    for (const MemObject& m : memories) {
        if (const auto* f = m.content.get_if<MemContent::Fact>()) {
            w.facts.push_back(Fact{f->subject, f->predicate, f->object,
                                   text::to_lower(f->subject), text::to_lower(f->object)});
        } else if (const auto* p = m.content.get_if<MemContent::Preference>()) {
            w.preferences.push_back(
                Preference{p->key, p->value, text::to_lower(p->key), text::to_lower(p->value)});
        }
    }
    return w;
}

std::vector<KnowledgeRow> with_supersessions(const StorageBackend& storage,
                                              std::vector<KnowledgeRow> rows) {
    std::vector<Uuid> fact_ids;
    for (const KnowledgeRow& r : rows)
        if (r.content.get_if<MemContent::Fact>()) fact_ids.push_back(r.id);
    std::unordered_map<Uuid, std::vector<Uuid>, UuidHash> newer_of;
    for (const auto& [newer, older] : storage.supersessions_among(fact_ids))
        newer_of[older].push_back(newer);
    if (newer_of.empty()) return rows;
    for (KnowledgeRow& r : rows)
        if (auto it = newer_of.find(r.id); it != newer_of.end()) r.superseded_by = it->second;
    return rows;
}

}  // namespace norvex_core
