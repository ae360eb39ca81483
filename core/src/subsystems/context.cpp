// Builds the sections, then fits them into the budget: each gets a share by weight, the
// left-over bytes are handed out again once, and an overflowing document is cut at a line.
#include "subsystems/context.h"

#include "subsystems/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "subsystems/attribution.h"
#include "subsystems/belief.h"
#include "subsystems/history.h"
#include "records/error.h"
#include "subsystems/people.h"
#include "subsystems/semantic.h"
#include "subsystems/understanding.h"
#include "support/saturating.h"
#include "support/text.h"

namespace norvex_core {

namespace {

constexpr std::string_view kHeader = "[Norvex Memory Context]";
constexpr size_t kTextSummaryLimit = 300;
constexpr size_t kPartnerMemories = 3;
// Under a channel scope, the partner's newest memories read to find the 3 within it.
constexpr size_t kScopedPartnerWindow = 100;
constexpr size_t kPatternLines = 5;
constexpr uint32_t kActivePatternFrequency = 3;
constexpr float kBeliefThreshold = 0.8f;
constexpr uint64_t kBonusThreshold = 100;  // left-over bytes worth a second pass
// The channel of knowledge the host filed itself: visible under every scope.
constexpr std::string_view kHostChannel = "system";

// Two lines of at least this many distinct words are near-duplicates when more than this
// share of the smaller line's words occur in the other.
constexpr size_t kMinWordsForOverlap = 3;
constexpr float kDuplicateWordShare = 0.8f;

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out.append(sep);
        out.append(items[i]);
    }
    return out;
}

// Lower-cased, only alphanumerics and ASCII spaces kept, words joined by single spaces.
std::string normalize_line(std::string_view line) {
    const std::string lower = text::to_lower(line);
    std::string kept;
    kept.reserve(lower.size());
    for (size_t i = 0; i < lower.size();) {
        size_t start = i;
        char32_t c = text::decode_utf8(lower, i);
        if (c == ' ' || text::is_alphanumeric(c)) kept.append(lower, start, i - start);
    }
    std::string out;
    for (std::string_view w : text::split_whitespace(kept)) {
        if (!out.empty()) out.push_back(' ');
        out.append(w);
    }
    return out;
}

// A line's normal form and its distinct words. The words view `text`, so a NormalizedLine
// must not move once they are filled in.
struct NormalizedLine {
    std::string text;
    std::unordered_set<std::string_view> words;
};

// Highest score first, equal scores in the order added, NaN last: the order sections render in.
template <class Line>
void sort_by_score(std::vector<std::pair<float, Line>>& items) {
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        const float x = std::isnan(a.first) ? -INFINITY : a.first;
        const float y = std::isnan(b.first) ? -INFINITY : b.first;
        return x > y;
    });
}

bool is_near_duplicate(const NormalizedLine& a, const NormalizedLine& b) {
    if (a.text == b.text) return true;
    if (a.words.size() < kMinWordsForOverlap || b.words.size() < kMinWordsForOverlap) return false;
    const auto& small = a.words.size() <= b.words.size() ? a.words : b.words;
    const auto& large = a.words.size() <= b.words.size() ? b.words : a.words;
    size_t shared = 0;
    for (std::string_view w : small) shared += large.count(w);
    return static_cast<float>(shared) / static_cast<float>(small.size()) > kDuplicateWordShare;
}

}  // namespace

std::string format_percent(float value) {
    const float scaled = value * 100.0f;
    if (std::isnan(scaled)) return "NaN";
    if (std::isinf(scaled)) return scaled > 0 ? "inf" : "-inf";
    // nearbyint rounds half to even in the default rounding mode; adding 0 turns -0 into 0.
    const double rounded = std::nearbyint(static_cast<double>(scaled)) + 0.0;
    // Every whole float is written exactly, also beyond the 64-bit integer range (a
    // confidence of 1e30 is 1e32 percent, not a wrapped integer).
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, rounded, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

std::optional<std::string> ContextSection::render(uint64_t budget) {
    if (size() == 0) return std::nullopt;
    if (!preserve_order) {
        sort_by_score(items);
        sort_by_score(deferred);
    }
    std::string out = title;
    uint64_t used = title.size();
    // The candidate is built in place at the back and never moves: its words view its own
    // text, which a move would leave behind when the text is short enough to be stored inline.
    std::deque<NormalizedLine> accepted;
    std::string written;  // the deferred line being looked at
    for (size_t i = 0; i < size(); ++i) {
        if (i >= items.size()) written = line_of(deferred[i - items.size()].second);
        const std::string& line = i < items.size() ? items[i].second : written;
        if (used + line.size() > budget) break;
        NormalizedLine& norm = accepted.emplace_back();
        norm.text = normalize_line(line);
        for (std::string_view w : text::split_whitespace(norm.text)) norm.words.insert(w);
        const bool duplicate = std::any_of(
            accepted.begin(), std::prev(accepted.end()),
            [&norm](const NormalizedLine& prev) { return is_near_duplicate(norm, prev); });
        if (duplicate) {
            accepted.pop_back();
            continue;
        }
        out.append(line);
        used += line.size();
    }
    if (accepted.empty()) return std::nullopt;
    return out;
}

std::string summarize_content(const MemContent& content) {
    struct Visitor {
        std::string operator()(const MemContent::Text& t) const {
            if (t.text.size() <= kTextSummaryLimit) return t.text;
            // Never cut inside a UTF-8 sequence: back up to the character boundary.
            size_t cut = text::floor_char_boundary(t.text, kTextSummaryLimit);
            return t.text.substr(0, cut) + "...";
        }
        std::string operator()(const MemContent::Fact& f) const {
            return f.subject + " " + f.predicate + " " + f.object;
        }
        std::string operator()(const MemContent::Preference& p) const {
            return p.key + " = " + p.value + " (" + format_percent(p.confidence) + "%)";
        }
        std::string operator()(const MemContent::Relationship& r) const {
            return "Relationship: " + r.relation;
        }
        std::string operator()(const MemContent::Pattern& p) const {
            std::string out = "Pattern: " + p.trigger + " -> " + join(p.actions, ", ") + " (";
            json::append_u64(out, p.frequency);
            return out + "x)";
        }
        std::string operator()(const MemContent::Event& e) const {
            return "Event: " + e.title + " at " + format_minutes(e.start);
        }
    };
    return std::visit(Visitor{}, content.value);
}

namespace {

// ---- the sections ----

// Each section's share of the budget, relative to the others.
constexpr float kProfileWeight = 25.0f;
constexpr float kFactsWeight = 25.0f;
constexpr float kPartnerWeight = 10.0f;
constexpr float kRecentWeight = 20.0f;
constexpr float kPatternsWeight = 10.0f;
constexpr float kBeliefsWeight = 10.0f;

// Scores of the partner's lines: name first, then relationship, interactions and tags; the
// partner's memories come in by their own base scores.
constexpr float kPartnerNameScore = 1.0f;
constexpr float kPartnerRelationshipScore = 0.9f;
constexpr float kPartnerInteractionsScore = 0.5f;
constexpr float kPartnerTagsScore = 0.4f;
// A fact of the partner's that replaced another lately ranks with their details: it is what
// an answer most often gets wrong from older messages.
constexpr float kPartnerChangeScore = 0.8f;
constexpr uint64_t kChangedFactsScan = 1000;  // the partner's newest facts looked through
constexpr int64_t kNanosPerDay = 86'400'000'000'000;

// A pattern seen this many times scores 1.
constexpr float kPatternFrequencyScale = 100.0f;
// A belief above an even chance is "likely", otherwise "unlikely"; its score is its distance
// from an even chance, scaled to 0..1.
constexpr float kEvenChance = 0.5f;

// Adds the section when it has at least one line.
void add_if_any(std::vector<ContextSection>& sections, ContextSection s) {
    if (s.size() > 0) sections.push_back(std::move(s));
}

// The knowledge lines of one document, listed in the profile and facts sections by key and
// written only when rendering reaches them: each entry a row and the name it is written under
// (nullptr: as stored). The sections' line writer keeps it alive, with the rows and the names
// its entries point into.
struct KnowledgeLines {
    std::shared_ptr<const std::vector<KnowledgeRow>> window;
    std::shared_ptr<PersonNames> names;
    std::vector<std::pair<const KnowledgeRow*, const std::string*>> entries;
};

// One knowledge line: a preference's for the profile, a fact's for the facts, written under
// `name` when the knowledge belongs to a person (nullptr: as stored).
std::string knowledge_line(const KnowledgeRow& row, const std::string* name) {
    if (const auto* p = row.content.get_if<MemContent::Preference>()) {
        const std::string what = name ? named_preference(*p, *name) : p->key + " = " + p->value;
        return "- " + what + " (confidence: " + format_percent(p->confidence) + "%)\n";
    }
    const auto* f = row.content.get_if<MemContent::Fact>();
    if (!f) return {};
    // A fact's confidence lives in its salience.
    const float base = row.salience.base_score;
    const std::string what =
        name ? named_fact(*f, *name) : f->subject + " " + f->predicate + " " + f->object;
    return "- " + what + " (confidence: " + format_percent(base) + "%)\n";
}

// Lists the row in the profile (a preference) or the facts (a fact) by its base score; other
// contents are not knowledge lines.
void add_knowledge_line(KnowledgeLines& lines, const KnowledgeRow& row, const std::string* name,
                        ContextSection& profile, ContextSection& facts) {
    ContextSection* into = row.content.get_if<MemContent::Preference>() ? &profile
                           : row.content.get_if<MemContent::Fact>()     ? &facts
                                                                         : nullptr;
    if (!into) return;
    into->deferred.emplace_back(row.salience.base_score,
                                static_cast<uint32_t>(lines.entries.size()));
    lines.entries.emplace_back(&row, name);
}

// Whether knowledge filed from `channel` may be shown under the request's scope: filed from
// one of its channels, or by the host itself.
bool in_scope(const ContextRequest& request, std::string_view channel) {
    if (channel == kHostChannel) return true;
    if (request.channel && *request.channel == channel) return true;
    return std::find(request.channels.begin(), request.channels.end(), channel) !=
           request.channels.end();
}

// Whether a record kept private (contact details and the message that gave them) must stay out
// of this request's document: shown only where the request scopes to its owner or channel.
bool hidden_from(const ContextRequest& request, const std::vector<std::string>& tags,
                 const MemSource& source) {
    return is_sensitive(tags) &&
           !shown_in_scope(source, request.person_id, request.channel, request.channels);
}
void drop_hidden(const ContextRequest& request, std::vector<MemObject>& memories) {
    std::erase_if(memories,
                  [&](const MemObject& m) { return hidden_from(request, m.tags, m.source); });
}

// Leaves out every fact superseded by another fact of the list.
void drop_superseded_facts(std::vector<const KnowledgeRow*>& rows) {
    std::unordered_set<Uuid, UuidHash> listed;
    for (const KnowledgeRow* r : rows)
        if (r->content.get_if<MemContent::Fact>()) listed.insert(r->id);
    std::erase_if(rows, [&](const KnowledgeRow* r) {
        return std::any_of(r->superseded_by.begin(), r->superseded_by.end(),
                           [&](const Uuid& newer) { return listed.contains(newer); });
    });
}

// Leaves out every fact that a newer fact superseded, wherever that one is stored: the
// section shows what is current.
void drop_superseded(const StorageBackend& storage, std::vector<MemObject>& memories,
                     std::optional<Instant> as_of) {
    std::vector<Uuid> facts;
    for (const MemObject& m : memories)
        if (m.content.get_if<MemContent::Fact>()) facts.push_back(m.id);
    if (facts.empty()) return;
    std::unordered_set<Uuid, UuidHash> superseded;
    for (const auto& [newer, older] : supersessions_by(storage, facts, as_of)) superseded.insert(older);
    std::erase_if(memories, [&](const MemObject& m) { return superseded.contains(m.id); });
}

// A memory's one-line summary, knowledge written under its owner's name.
std::string summarize_attributed(const MemObject& m, PersonNames& names) {
    const std::string* name = m.source.identity_id ? names.find(*m.source.identity_id) : nullptr;
    if (name) {
        if (const auto* f = m.content.get_if<MemContent::Fact>()) return named_fact(*f, *name);
        if (const auto* p = m.content.get_if<MemContent::Preference>())
            return named_preference(*p, *name) + " (" + format_percent(p->confidence) + "%)";
        if (m.content.get_if<MemContent::Text>()) return *name + ": " + summarize_content(m.content);
    }
    return summarize_content(m.content);
}

// The user profile (one line per preference) and known facts (one per fact). Both come from
// the same window of the newest semantic memories; one read serves both sections and gives
// the lists two separate reads would. Only the content, the base score and whose the
// knowledge is take part in the lines, so only those are read.
//
// Knowledge nobody owns (a single-user file, or facts the host added without a person) reads
// as it always has. Once knowledge belongs to people, or the request names a partner or a
// scope, each line is written under its owner's name, the partner's own knowledge (and
// knowledge nobody owns) comes first and everyone else's after it, and a fact is left out
// while the fact that superseded it is listed: a replaced value is no longer known.
void add_knowledge_sections(const StorageBackend& storage, const ContextRequest& request,
                            const std::shared_ptr<PersonNames>& names,
                            std::vector<ContextSection>& out) {
    ContextSection profile{"\n## User Profile\n", {}, kProfileWeight, false};
    ContextSection facts{"\n## Known Facts\n", {}, kFactsWeight, false};
    // Kept by the storage between calls while no semantic row changed.
    auto lines = std::make_shared<KnowledgeLines>();
    if (request.as_of) {
        // What was known then: only knowledge said by then, so only successors said by then
        // supersede within it.
        MemoryQuery q{.tier = MemoryTier::Semantic, .until = request.as_of,
                      .limit = kSemanticScanLimit, .keep = is_knowledge};
        // Promoted messages share the tier: skipped by their stored text, never parsed.
        q.may_keep = [](std::string_view raw) { return raw.substr(0, 9) != R"({"Text":")"; };
        lines->window = std::make_shared<const std::vector<KnowledgeRow>>(
            with_supersessions(storage, storage.list_knowledge(q)));
    } else {
        lines->window = storage.knowledge_rows(kSemanticScanLimit);
    }
    lines->names = names;
    // Thousands of rows may be listed, of which a budget shows a few: only those are written.
    const auto line_of = [lines](uint32_t key) {
        const auto& [row, name] = lines->entries[key];
        return knowledge_line(*row, name);
    };
    profile.line_of = facts.line_of = line_of;
    const std::vector<KnowledgeRow>& all = *lines->window;
    lines->entries.reserve(all.size());
    const bool attributed =
        request.person_id || !request.channels.empty() ||
        std::any_of(all.begin(), all.end(),
                    [](const KnowledgeRow& r) { return r.source.identity_id.has_value(); });
    if (!attributed) {
        for (const KnowledgeRow& row : all)
            if (!hidden_from(request, row.tags, row.source))
                add_knowledge_line(*lines, row, nullptr, profile, facts);
        add_if_any(out, std::move(profile));
        add_if_any(out, std::move(facts));
        return;
    }
    std::vector<const KnowledgeRow*> rows;
    rows.reserve(all.size());
    for (const KnowledgeRow& r : all)
        if ((request.channels.empty() || in_scope(request, r.source.channel)) &&
            !hidden_from(request, r.tags, r.source))
            rows.push_back(&r);
    drop_superseded_facts(rows);
    // A partner nobody knows is no partner: the document reads as without one.
    std::optional<Uuid> partner = request.person_id;
    if (partner && !names->find(*partner)) partner.reset();
    ContextSection others_profile = profile, others_facts = facts;
    for (const KnowledgeRow* r : rows) {
        const KnowledgeRow& row = *r;
        const std::optional<Uuid>& owner = row.source.identity_id;
        const std::string* name = owner ? names->find(*owner) : nullptr;
        const bool someone_else = partner && owner && owner != partner;
        if (someone_else)
            add_knowledge_line(*lines, row, name, others_profile, others_facts);
        else
            add_knowledge_line(*lines, row, name, profile, facts);
    }
    // The partner's own lines rank above everyone else's, each group by score.
    for (auto [mine, theirs] : {std::pair{&profile, &others_profile}, std::pair{&facts, &others_facts}}) {
        sort_by_score(mine->deferred);
        sort_by_score(theirs->deferred);
        mine->deferred.insert(mine->deferred.end(), theirs->deferred.begin(),
                              theirs->deferred.end());
        mine->preserve_order = true;
    }
    add_if_any(out, std::move(profile));
    add_if_any(out, std::move(facts));
}

// The partner's facts that replaced another of theirs within the request's window before now
// (or its as_of), newest first, each once with the value it replaced: "- Maya lives_in Berlin
// (since 2026-11-02; before: Lisbon)", and the id of the fact the line shows.
std::vector<std::pair<std::string, Uuid>> changed_facts(const StorageBackend& storage,
                                                        const ContextRequest& request,
                                                        const Uuid& person_id,
                                                        const std::string& name) {
    const Instant now = request.as_of.value_or(Instant::now());
    const Instant from{now.nanos - request.changed_within_days * kNanosPerDay};
    MemoryQuery q{.tier = MemoryTier::Semantic, .person_id = person_id, .until = now,
                  .limit = kChangedFactsScan,
                  .keep = [](const MemContent& c) { return c.get_if<MemContent::Fact>() != nullptr; }};
    std::vector<MemObject> facts = storage.list(q);
    drop_hidden(request, facts);
    if (!request.channels.empty())
        std::erase_if(facts, [&](const MemObject& m) { return !in_scope(request, m.source.channel); });
    std::unordered_map<Uuid, const MemObject*, UuidHash> by_id;
    std::vector<Uuid> ids;
    for (const MemObject& m : facts) {
        by_id.emplace(m.id, &m);
        ids.push_back(m.id);
    }
    // Supersession links run only between one person's facts, so both ends are among them.
    std::unordered_map<Uuid, const MemObject*, UuidHash> replaced;  // newer -> latest older
    std::unordered_set<Uuid, UuidHash> superseded;
    for (const auto& [newer, older] : storage.supersessions_among(ids)) {
        superseded.insert(older);
        const MemObject* o = by_id.at(older);
        auto [it, first] = replaced.try_emplace(newer, o);
        if (!first && said_at(*it->second) < said_at(*o)) it->second = o;
    }
    std::vector<std::pair<std::string, Uuid>> out;
    for (const MemObject& m : facts) {  // newest first
        auto it = replaced.find(m.id);
        if (it == replaced.end() || superseded.contains(m.id) || said_at(m) < from) continue;
        const auto& fact = *m.content.get_if<MemContent::Fact>();
        const auto& before = *it->second->content.get_if<MemContent::Fact>();
        out.emplace_back("- " + named_fact(fact, name) + " (since " +
                             format_minutes(said_at(m)).substr(0, 10) + "; before: " +
                             before.object + ")\n",
                         m.id);
    }
    return out;
}

// The conversation partner's details and newest memories (under a scope, their newest from
// its channels, so a direct message stays out of a shared channel). An unknown person or a
// failed read only leaves the section out: the rest of the document does not depend on it.
void add_partner_section(const StorageBackend& storage, const ContextRequest& request,
                         const Uuid& person_id, PersonNames& names,
                         std::vector<ContextSection>& out) {
    std::optional<PersonContext> ctx;
    try {
        // Only the newest few memories are shown, so only those are read.
        const bool scoped = !request.channels.empty();
        ctx = recent_person_context(storage, person_id,
                                    scoped ? kScopedPartnerWindow : kPartnerMemories,
                                    request.as_of);
        if (scoped) std::erase_if(ctx->memories, [&](const MemObject& m) {
            return !in_scope(request, m.source.channel);
        });
        drop_superseded(storage, ctx->memories, request.as_of);
        drop_hidden(request, ctx->memories);
    } catch (const NorvexError&) {
        return;  // the section is left out, by design
    }
    ContextSection partner{"\n## Current Conversation Partner\n", {}, kPartnerWeight, false};
    const Person& p = ctx->person;
    partner.items.emplace_back(kPartnerNameScore, "- Name: " + p.display_name + "\n");
    if (!p.relationship.empty())
        partner.items.emplace_back(kPartnerRelationshipScore,
                                   "- Relationship: " + p.relationship + "\n");
    std::string interactions = "- Interactions: ";
    json::append_u64(interactions, p.interaction_count);
    partner.items.emplace_back(kPartnerInteractionsScore, interactions + "\n");
    if (!p.tags.empty())
        partner.items.emplace_back(kPartnerTagsScore, "- Tags: " + join(p.tags, ", ") + "\n");
    std::unordered_set<Uuid, UuidHash> shown;
    try {
        for (auto& [line, id] : changed_facts(storage, request, person_id, p.display_name)) {
            partner.items.emplace_back(kPartnerChangeScore, std::move(line));
            shown.insert(id);
        }
    } catch (const NorvexError&) {
        // Only the changes are left out: the rest of the section stands without them.
    }
    for (size_t i = 0; i < ctx->memories.size() && i < kPartnerMemories; ++i) {
        const MemObject& m = ctx->memories[i];
        if (shown.contains(m.id)) continue;  // said above, with what it replaced
        // The partner's messages need no speaker: the section is about them.
        const std::string summary = m.content.get_if<MemContent::Text>()
                                        ? summarize_content(m.content)
                                        : summarize_attributed(m, names);
        partner.items.emplace_back(m.salience.base_score, "  - " + summary + "\n");
    }
    add_if_any(out, std::move(partner));
}

// The newest `limit` memories of any of the channels (any tier), newest first.
std::vector<MemObject> newest_of_channels(const StorageBackend& storage,
                                          const std::vector<std::string>& channels,
                                          uint64_t limit, std::optional<Instant> until) {
    std::vector<MemObject> all;
    std::unordered_set<std::string_view> seen;
    for (const std::string& channel : channels) {
        if (!seen.insert(channel).second) continue;
        for (MemObject& m : storage.list({.channel = channel, .until = until, .limit = limit}))
            all.push_back(std::move(m));
    }
    std::stable_sort(all.begin(), all.end(), [](const MemObject& a, const MemObject& b) {
        return b.temporal.ingestion_time < a.temporal.ingestion_time;
    });
    if (all.size() > limit) all.resize(static_cast<size_t>(limit));
    return all;
}

// The newest memories of the channel (any tier), or of any of the scope's channels, or
// without either the newest episodic ones, newest first and kept in that order. Dated by
// event time when there is one; a memory that belongs to a person names them, so a group
// chat reads as who said what.
void add_recent_section(const StorageBackend& storage, const ContextRequest& request,
                        PersonNames& names, std::vector<ContextSection>& out) {
    ContextSection recent{"\n## Recent Context\n", {}, kRecentWeight, true};
    std::vector<MemObject> memories;
    if (request.channel) {
        memories = storage.list(
            {.channel = *request.channel, .until = request.as_of, .limit = request.recent_limit});
    } else if (!request.channels.empty()) {
        memories = newest_of_channels(storage, request.channels, request.recent_limit, request.as_of);
    } else {
        memories = storage.list({.tier = MemoryTier::Episodic, .until = request.as_of,
                                 .limit = request.recent_limit});
    }
    // A fact replaced since is no event to recall as it stood: what was said stays, the stale
    // value does not.
    drop_superseded(storage, memories, request.as_of);
    drop_hidden(request, memories);
    for (const MemObject& m : memories) {
        const Instant when = m.temporal.event_time.value_or(m.temporal.ingestion_time);
        recent.items.emplace_back(
            m.salience.base_score,
            "- [" + format_minutes(when) + "] " + summarize_attributed(m, names) + "\n");
    }
    add_if_any(out, std::move(recent));
}

// The most frequent patterns seen often enough to count as habits.
void add_patterns_section(const StorageBackend& storage, std::vector<ContextSection>& out) {
    ContextSection patterns{"\n## Active Patterns\n", {}, kPatternsWeight, false};
    std::vector<Pattern> list = storage.list_patterns(kActivePatternFrequency);
    for (size_t i = 0; i < list.size() && i < kPatternLines; ++i) {
        const Pattern& p = list[i];
        std::string line = "- When \"" + p.trigger + "\": " + join(p.actions, ", ") + " (seen ";
        json::append_u64(line, p.frequency);
        line += "x)\n";
        patterns.items.emplace_back(static_cast<float>(p.frequency) / kPatternFrequencyScale,
                                    std::move(line));
    }
    add_if_any(out, std::move(patterns));
}

// Beliefs held confidently either way, scored by their distance from an even chance.
void add_beliefs_section(const StorageBackend& storage, std::vector<ContextSection>& out) {
    ContextSection beliefs{"\n## Beliefs\n", {}, kBeliefsWeight, false};
    for (const Belief& b : confident_beliefs(storage, kBeliefThreshold)) {
        const char* label = b.probability > kEvenChance ? "likely" : "unlikely";
        beliefs.items.emplace_back(
            std::fabs(b.probability - kEvenChance) * 2.0f,
            "- " + b.key + " (" + label + ", " + format_percent(b.probability) + "%)\n");
    }
    add_if_any(out, std::move(beliefs));
}

// Every section the request allows and that has lines, in document order. A failed read
// ends the call, except for the partner section.
std::vector<ContextSection> build_sections(const ContextRequest& request,
                                           const StorageBackend& storage) {
    std::vector<ContextSection> sections;
    // Shared with the knowledge sections, whose lines are written when rendered.
    const auto shared_names = std::make_shared<PersonNames>(storage);
    PersonNames& names = *shared_names;
    if (request.include_knowledge)
        add_knowledge_sections(storage, request, shared_names, sections);
    if (request.include_people && request.person_id)
        add_partner_section(storage, request, *request.person_id, names, sections);
    if (request.recent_limit > 0) add_recent_section(storage, request, names, sections);
    if (request.include_patterns) add_patterns_section(storage, sections);
    add_beliefs_section(storage, sections);
    return sections;
}

// ---- fitting them into the budget ----

// The token estimate: four bytes of text per token.
constexpr uint64_t kBytesPerToken = 4;
constexpr std::string_view kTruncated = "...[truncated]\n";
// 2^64 as a float: a share from there up does not fit in 64 bits and saturates.
constexpr float kShareSaturatesAt = 1.8446744e19f;

struct Fitted {
    std::vector<uint64_t> shares;                     // first-pass budget of each section
    std::vector<std::optional<std::string>> texts;  // what each section rendered
    uint64_t leftover = 0;                            // bytes the sections did not use
};

// First pass: each section renders into its share of `available` bytes by weight.
Fitted render_shares(std::vector<ContextSection>& sections, float total_weight,
                     float available) {
    Fitted f;
    for (ContextSection& s : sections) {
        const float share_f = (s.weight / total_weight) * available;
        // Float-to-integer conversion saturates, as a share can never be negative.
        const uint64_t share = share_f >= kShareSaturatesAt ? std::numeric_limits<uint64_t>::max()
                                                            : static_cast<uint64_t>(share_f);
        std::optional<std::string> text = s.render(share);
        f.leftover = saturating_add(
            f.leftover, text ? (share > text->size() ? share - text->size() : 0) : share);
        f.shares.push_back(share);
        f.texts.push_back(std::move(text));
    }
    return f;
}

// Second pass: every section renders again with an equal part of the left-over bytes on top
// of its share, and keeps the longer text (the first when equal).
void hand_out_leftover(std::vector<ContextSection>& sections, Fitted& f) {
    const uint64_t bonus = f.leftover / sections.size();
    for (size_t i = 0; i < sections.size(); ++i) {
        std::optional<std::string> second = sections[i].render(saturating_add(f.shares[i], bonus));
        if (!f.texts[i]) {
            f.texts[i] = std::move(second);
        } else if (second && second->size() > f.texts[i]->size()) {
            f.texts[i] = std::move(second);
        }
    }
}

// The sections' texts fitted into what `budget` leaves after the header, in section order.
std::string fit_sections(std::vector<ContextSection>& sections, uint64_t budget) {
    float total_weight = 0.0f;
    for (const ContextSection& s : sections) total_weight += s.weight;
    std::string body;
    if (total_weight <= 0.0f) return body;
    const float available =
        budget < kHeader.size() + 1 ? 0.0f : static_cast<float>(budget - kHeader.size());
    Fitted f = render_shares(sections, total_weight, available);
    if (f.leftover > kBonusThreshold) hand_out_leftover(sections, f);
    for (const auto& t : f.texts)
        if (t) body.append(*t);
    return body;
}

// A document longer than the budget is cut after its last line break within the budget (or
// at the budget, on a character boundary, when there is none) and marked as cut.
void truncate_to_budget(std::string& doc, uint64_t budget) {
    if (doc.size() <= budget) return;
    const size_t newline = budget == 0 ? std::string::npos : doc.rfind('\n', budget - 1);
    doc.resize(newline == std::string::npos ? text::floor_char_boundary(doc, budget)
                                            : newline + 1);
    doc.append(kTruncated);
}


// ---- the memories that answer a question ----

constexpr std::string_view kRelevantTitle = "\n## Relevant Memories\n";
// The share of the space after the header that the other sections keep beside the relevant
// memories; what they leave unused goes to the relevant memories too. Measured on the dev set
// (bench_context_eval.py): 0.10 keeps three to five lines of profile, facts and recent turns
// at 500 tokens and gives the best evidence figures; 0.15 and 0.25 cost 0.005 to 0.015.
constexpr float kBackgroundShare = 0.10f;
// A relevant line takes at most this share of the section's space (and never less than
// kMinLineCap bytes): at a small budget one long turn must not take the room of several.
// On the dev set at 500 tokens: 0.791 without a limit, 0.809 with a twelfth.
constexpr uint64_t kLineShareDivisor = 12;
constexpr uint64_t kMinLineCap = 160;
// A relevant line too long for its room is cut at a word, marked with kCutMark, when at least
// this many bytes of its statement remain; otherwise it is passed over for shorter lines.
constexpr size_t kMinCutStatement = 40;
constexpr std::string_view kCutMark = "\u2026";
// The date of a line, and with the time when its day holds more than one line.
constexpr size_t kDateLength = 10;  // "2024-05-01" of "2024-05-01 09:30"
// Fitting the dates to the lines shown converges in one or two more passes.
constexpr int kDatePasses = 3;
// The turns around the best hits: the max_tokens / kTokensPerNeighbourHit best hits (at least
// one, at most kMaxNeighbourHits) bring the turn before them and the two after, said in the
// same channel within kNeighbourWindowNanos. On the dev set (no line limit either way) they
// raised the evidence figures at 500 / 1,000 / 2,000 tokens from 0.717 / 0.791 / 0.859 to
// 0.791 / 0.853 / 0.919; the next turn alone, or the neighbours of fewer hits, gained less.
constexpr uint64_t kTokensPerNeighbourHit = 250;
constexpr uint64_t kMaxNeighbourHits = 8;
constexpr uint64_t kTurnsBefore = 1;
constexpr uint64_t kTurnsAfter = 2;
constexpr int64_t kNeighbourWindowNanos = 6LL * 3600 * 1'000'000'000;  // six hours

// What a line says, without its list marker and time stamp: the part two lines are compared
// on, so that a memory shown with a time in one section and without in another is one line.
std::string_view statement_of(std::string_view line) {
    size_t at = line.find_first_not_of(" -");
    if (at == std::string_view::npos) return {};
    line.remove_prefix(at);
    if (!line.empty() && line.front() == '[') {
        const size_t close = line.find("] ");
        if (close != std::string_view::npos) line.remove_prefix(close + 2);
    }
    while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}

void fill_normalized(NormalizedLine& norm, std::string_view statement) {
    norm.text = normalize_line(statement);
    for (std::string_view w : text::split_whitespace(norm.text)) norm.words.insert(w);
}

// A relevant memory as a line is built from it.
struct RelevantLine {
    std::string when;       // "%Y-%m-%d %H:%M" of its event time, else its ingestion time
    std::string statement;  // speaker and text, or the knowledge it holds
    NormalizedLine norm;    // of the statement
};

// The text on one line: line breaks and tabs become spaces, so a message of several lines
// stays one item of the list.
std::string one_line(std::string_view text) {
    std::string out(text);
    auto breaks = [](char c) {
        return c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
    };
    std::replace_if(out.begin(), out.end(), breaks, ' ');
    return out;
}

// What a relevant memory says: "{speaker}: {text}" for a message (its text alone when the
// speaker is unknown), an attributed fact or preference under its person's name, any other
// content as the recent section summarises it.
std::string relevant_statement(const MemObject& m, PersonNames& names) {
    const std::string* name = m.source.identity_id ? names.find(*m.source.identity_id) : nullptr;
    if (const auto* t = m.content.get_if<MemContent::Text>())
        return name ? *name + ": " + one_line(t->text) : one_line(t->text);
    if (name) {
        if (const auto* f = m.content.get_if<MemContent::Fact>()) return named_fact(*f, *name);
        if (const auto* p = m.content.get_if<MemContent::Preference>())
            return named_preference(*p, *name);
    }
    return summarize_content(m.content);
}

// The relevant memories with the turns around the best hits placed beside them, in the order
// said: when a hit holds a question, the next turns often hold its answer, and the turn before
// sets the scene. The best max_tokens / kTokensPerNeighbourHit hits (at least one) bring theirs.
std::vector<MemObject> with_neighbours(const std::vector<MemObject>& ranked,
                                       const StorageBackend& storage, uint64_t max_tokens,
                                       std::optional<Instant> as_of) {
    const uint64_t hits = std::min<uint64_t>(
        kMaxNeighbourHits, std::max<uint64_t>(1, max_tokens / kTokensPerNeighbourHit));
    std::vector<MemObject> out;
    std::unordered_set<Uuid, UuidHash> placed;
    auto place = [&](const MemObject& m) {
        if (placed.insert(m.id).second) out.push_back(m);
    };
    for (size_t i = 0; i < ranked.size(); ++i) {
        const MemObject& hit = ranked[i];
        if (i >= hits || hit.tier != MemoryTier::Episodic || placed.count(hit.id)) {
            place(hit);
            continue;
        }
        StorageBackend::Adjacent around = storage.list_adjacent_in_channel(
            hit.id, kTurnsBefore, kTurnsAfter, kNeighbourWindowNanos);
        for (auto it = around.before.rbegin(); it != around.before.rend(); ++it) place(*it);
        place(hit);
        for (const MemObject& m : around.after)
            if (!as_of || !(*as_of < said_at(m))) place(m);  // nothing said after the instant
    }
    return out;
}

// The lines of the relevant memories in rank order, leaving out those whose statement is a
// near-duplicate of a line shown in another section (`shown`) or of a better-ranked one.
std::deque<RelevantLine> relevant_lines(const std::vector<MemObject>& memories,
                                        const StorageBackend& storage,
                                        const std::deque<NormalizedLine>& shown) {
    PersonNames names(storage);
    std::deque<RelevantLine> lines;
    for (const MemObject& m : memories) {
        RelevantLine& line = lines.emplace_back();
        line.when = format_minutes(m.temporal.event_time.value_or(m.temporal.ingestion_time));
        line.statement = relevant_statement(m, names);
        fill_normalized(line.norm, line.statement);
        auto same = [&line](const NormalizedLine& other) {
            return is_near_duplicate(line.norm, other);
        };
        if (std::any_of(shown.begin(), shown.end(), same) ||
            std::any_of(lines.begin(), std::prev(lines.end()),
                        [&](const RelevantLine& l) { return same(l.norm); }))
            lines.pop_back();
    }
    return lines;
}

// The longest start of `statement` within `room` bytes that ends at a word, without trailing
// spaces; at a character when no space lies within kLongestWord bytes of the room's end, as
// in Chinese, whose only space may be the one after the speaker's name.
constexpr size_t kLongestWord = 24;
std::string_view cut_at_word(std::string_view statement, size_t room) {
    if (statement.size() <= room) return statement;
    const size_t limit = text::floor_char_boundary(statement, room);
    // A cut right before a space ends a word too.
    const size_t space = statement.rfind(' ', limit);
    const bool at_word = space != std::string_view::npos && limit - space <= kLongestWord;
    return text::trim_end(statement.substr(0, at_word ? space : limit));
}

struct RelevantText {
    std::string text;           // title and lines, or empty when no line fits
    std::vector<size_t> shown;  // indexes of the lines shown, in order
};

// The section within `budget` bytes: lines in rank order while they fit, a line longer than
// `line_cap` or than the space left cut at a word when enough of it remains, else passed over.
// `timed[i]` says whether line i carries its time beside its date.
RelevantText render_relevant(const std::deque<RelevantLine>& lines,
                             const std::vector<bool>& timed, uint64_t budget, uint64_t line_cap) {
    RelevantText out;
    if (budget < kRelevantTitle.size()) return out;
    std::string text(kRelevantTitle);
    for (size_t i = 0; i < lines.size(); ++i) {
        const RelevantLine& l = lines[i];
        std::string head = "- [";
        head.append(timed[i] ? std::string_view(l.when)
                             : std::string_view(l.when).substr(0, kDateLength));
        head.append("] ");
        const uint64_t room = std::min(budget - text.size(), line_cap);
        if (head.size() + l.statement.size() + 1 <= room) {
            text.append(head).append(l.statement).push_back('\n');
        } else if (head.size() + kMinCutStatement + kCutMark.size() + 1 <= room) {
            std::string_view kept =
                cut_at_word(l.statement, room - head.size() - kCutMark.size() - 1);
            if (kept.size() < kMinCutStatement) continue;
            text.append(head).append(kept).append(kCutMark).push_back('\n');
        } else {
            continue;
        }
        out.shown.push_back(i);
    }
    if (!out.shown.empty()) out.text = std::move(text);
    return out;
}

// Whether each line carries its time: true when its day holds more than one line once the
// line is shown beside the `counted` ones.
std::vector<bool> timed_by_day(const std::deque<RelevantLine>& lines,
                               const std::vector<size_t>& counted) {
    auto day = [&](size_t i) { return std::string_view(lines[i].when).substr(0, kDateLength); };
    std::unordered_map<std::string_view, size_t> per_day;
    std::vector<bool> is_counted(lines.size());
    for (size_t i : counted) {
        ++per_day[day(i)];
        is_counted[i] = true;
    }
    std::vector<bool> timed(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        auto it = per_day.find(day(i));
        const size_t on_day = (it == per_day.end() ? 0 : it->second) + (is_counted[i] ? 0 : 1);
        timed[i] = on_day > 1;
    }
    return timed;
}

// The section with each line's time given exactly when its day holds more than one line of
// the section. Which lines fit depends on how long their dates are, so the dates are fitted
// to the lines shown until both agree; should they not within a few passes, a line keeps its
// time whenever its day holds more than one candidate, which never hides a needed time.
RelevantText fit_relevant(const std::deque<RelevantLine>& lines, uint64_t budget,
                          uint64_t line_cap) {
    std::vector<size_t> all(lines.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    const std::vector<bool> safe = timed_by_day(lines, all);
    std::vector<bool> timed = safe;
    for (int pass = 0; pass < kDatePasses; ++pass) {
        RelevantText r = render_relevant(lines, timed, budget, line_cap);
        std::vector<bool> exact = timed_by_day(lines, r.shown);
        if (exact == timed) return r;
        timed = std::move(exact);
    }
    return render_relevant(lines, safe, budget, line_cap);
}

// The normal forms of every line the other sections show.
std::deque<NormalizedLine> shown_lines(const std::vector<std::optional<std::string>>& texts) {
    std::deque<NormalizedLine> out;
    for (const auto& t : texts) {
        if (!t) continue;
        for (size_t start = 0; start < t->size();) {
            size_t end = t->find('\n', start);
            if (end == std::string::npos) end = t->size();
            const std::string_view line(t->data() + start, end - start);
            if (line.starts_with("-") || line.starts_with("  -"))
                fill_normalized(out.emplace_back(), statement_of(line));
            start = end + 1;
        }
    }
    return out;
}

uint64_t total_size(const std::vector<std::optional<std::string>>& texts) {
    uint64_t n = 0;
    for (const auto& t : texts) n += t ? t->size() : 0;
    return n;
}

// The sections fitted into `space` bytes as the document without a question fits them, but
// never beyond: when the second pass would overshoot, the first pass's texts stand.
std::vector<std::optional<std::string>> fit_within(std::vector<ContextSection>& sections,
                                                    uint64_t space) {
    float total_weight = 0.0f;
    for (const ContextSection& s : sections) total_weight += s.weight;
    if (total_weight <= 0.0f) return {};
    Fitted f = render_shares(sections, total_weight, static_cast<float>(space));
    if (f.leftover > kBonusThreshold) {
        Fitted second = f;
        hand_out_leftover(sections, second);
        if (total_size(second.texts) <= space) return std::move(second.texts);
    }
    return std::move(f.texts);
}

// A document over the budget cut so that it ends within it with the truncation mark: after
// the last line break that leaves room for the mark (or on a character boundary). A budget
// too small for the mark is cut as the document without a question is, so that both say
// they were cut in the same words (a budget of 0 gives the mark alone), never "".
void truncate_within_budget(std::string& doc, uint64_t budget) {
    if (doc.size() <= budget) return;
    if (budget < kTruncated.size()) {
        truncate_to_budget(doc, budget);
        return;
    }
    const uint64_t room = budget - kTruncated.size();
    const size_t newline = room == 0 ? std::string::npos : doc.rfind('\n', room - 1);
    doc.resize(newline == std::string::npos ? text::floor_char_boundary(doc, room)
                                            : newline + 1);
    doc.append(kTruncated);
}

// The document for a question. The other sections are fitted into their share of the space
// after the header; the relevant memories not already shown there fill what is left. When
// the relevant memories leave much unused, the other sections are fitted again into that
// space too and the relevant lines rendered again within what they had used, so the
// document never outgrows the budget.
std::string document_with_relevant(std::vector<ContextSection>& sections,
                                   const ContextRequest& request,
                                   const StorageBackend& storage, uint64_t budget) {
    std::string doc(kHeader);
    if (budget <= kHeader.size()) {
        truncate_within_budget(doc, budget);
        return doc;
    }
    const uint64_t space = budget - kHeader.size();
    const auto background_share =
        static_cast<uint64_t>(static_cast<float>(space) * kBackgroundShare);
    std::vector<std::optional<std::string>> others = fit_within(sections, background_share);
    std::vector<MemObject> around =
        with_neighbours(*request.relevant, storage, budget / 4, request.as_of);
    drop_hidden(request, around);
    std::deque<RelevantLine> lines = relevant_lines(around, storage, shown_lines(others));
    const uint64_t relevant_space = space - total_size(others);
    const uint64_t line_cap = std::max(relevant_space / kLineShareDivisor, kMinLineCap);
    RelevantText answer = fit_relevant(lines, relevant_space, line_cap);
    const uint64_t unused = space - total_size(others) - answer.text.size();
    if (unused > kBonusThreshold && !sections.empty()) {
        const uint64_t answer_used = answer.text.size();
        others = fit_within(sections, space - answer_used);
        lines = relevant_lines(around, storage, shown_lines(others));
        answer = fit_relevant(lines, answer_used, line_cap);
    }
    for (const auto& t : others)
        if (t) doc.append(*t);
    doc.append(answer.text);
    return doc;
}

}  // namespace

std::string generate_context(const ContextRequest& request, const StorageBackend& storage) {
    std::vector<ContextSection> sections = build_sections(request, storage);
    const uint64_t budget = saturating_mul(request.max_tokens, kBytesPerToken);
    if (request.relevant)
        return document_with_relevant(sections, request, storage, budget);
    std::string doc(kHeader);
    doc.append(fit_sections(sections, budget));
    truncate_to_budget(doc, budget);
    return doc;
}

}  // namespace norvex_core
