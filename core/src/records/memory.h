// The memory record (MemObject) and its parts, the builder that gives a new memory its
// identity and timestamps, the text forms of tiers and link relations, and the JSON texts
// of the eight JSON columns of a memory row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/clock.h"
#include "support/json.h"
#include "support/uuid.h"

namespace norvex_core {

enum class MemoryTier : uint8_t { Working = 0, Episodic = 1, Semantic = 2, Procedural = 3 };

std::string_view as_str(MemoryTier tier);
// Exact, case-sensitive match of the whole text; anything else gives nothing.
std::optional<MemoryTier> memory_tier_from_str(std::string_view text);

enum class LinkRelation : uint8_t {
    RelatedTo = 0,
    Supports = 1,
    Contradicts = 2,
    Supersedes = 3,
    PartOf = 4,
    CausedBy = 5,
    LeadsTo = 6,
};

// Column text forms ("related_to", ...). The JSON form uses the variant names instead.
std::string_view as_str(LinkRelation relation);
std::optional<LinkRelation> link_relation_from_str(std::string_view text);
std::string_view variant_name(LinkRelation relation);  // "RelatedTo", ...

// What is remembered: one of six variants.
struct MemContent {
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Fact {
        std::string subject, predicate, object;
        friend bool operator==(const Fact&, const Fact&) = default;
    };
    struct Preference {
        std::string key, value;
        float confidence = 0;
        friend bool operator==(const Preference&, const Preference&) = default;
    };
    struct Relationship {
        Uuid person_a, person_b;
        std::string relation;
        friend bool operator==(const Relationship&, const Relationship&) = default;
    };
    struct Pattern {
        std::string trigger;
        std::vector<std::string> actions;
        uint32_t frequency = 0;
        friend bool operator==(const Pattern&, const Pattern&) = default;
    };
    struct Event {
        std::string title;
        Instant start;
        std::optional<Instant> end;
        friend bool operator==(const Event&, const Event&) = default;
    };

    std::variant<Text, Fact, Preference, Relationship, Pattern, Event> value;

    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }
    template <class T>
    T* get_if() { return std::get_if<T>(&value); }

    friend bool operator==(const MemContent&, const MemContent&) = default;
};

struct Salience {
    float base_score = 0.5f;
    float emotional_weight = 1.0f;
    float access_boost = 1.0f;
    float decay_factor = 1.0f;
    float effective_score = 0.5f;

    // Salience of a new memory: the three factors 1.0 and effective score = base score.
    static Salience with_base(float base) { return Salience{base, 1.0f, 1.0f, 1.0f, base}; }
    // Sets effective_score to what the factors give, decay_factor x ((base_score x
    // emotional_weight) x access_boost) in 32-bit arithmetic, and returns it. Every change of a
    // factor (decay, the demotion of a superseded fact, an unpin) recomputes here, so a score
    // written by one equals the score another would write.
    float recompute() {
        effective_score = decay_factor * ((base_score * emotional_weight) * access_boost);
        return effective_score;
    }
    friend bool operator==(const Salience&, const Salience&) = default;
};

struct MemSource {
    std::string channel;
    std::optional<Uuid> identity_id;
    std::optional<std::string> chat_id;
    std::optional<std::string> thread_id;
    std::optional<std::string> message_id;
    friend bool operator==(const MemSource&, const MemSource&) = default;
};

enum class MemoryDurability : uint8_t { Normal = 0, Temporary = 1, Permanent = 2 };

struct TemporalInfo {
    std::optional<Instant> event_time;
    Instant ingestion_time;
    Instant last_accessed;
    uint32_t access_count = 0;
    std::optional<std::string> relevance_schedule;
    MemoryDurability durability = MemoryDurability::Normal;
    friend bool operator==(const TemporalInfo&, const TemporalInfo&) = default;
};

struct PrivacyLevel {
    enum class Kind : uint8_t { Private = 0, Shared = 1, Public = 2 };
    Kind kind = Kind::Private;
    std::string scope;  // only meaningful for Shared
    friend bool operator==(const PrivacyLevel&, const PrivacyLevel&) = default;
};

struct MemLink {
    Uuid target_id;
    LinkRelation relation = LinkRelation::RelatedTo;
    float strength = 0;
    friend bool operator==(const MemLink&, const MemLink&) = default;
};

using Metadata = JsonValue::Object;  // key order is not significant

struct MemObject {
    Uuid id;
    MemoryTier tier = MemoryTier::Episodic;
    MemContent content;
    std::optional<std::vector<float>> embedding;
    TemporalInfo temporal;
    MemSource source;
    Salience salience;
    PrivacyLevel privacy;
    std::vector<MemLink> links;
    std::vector<std::string> tags;
    Metadata metadata;
    friend bool operator==(const MemObject&, const MemObject&) = default;
};

// Everything a caller chooses for a new memory; build() adds the identity and timestamps.
struct MemObjectBuilder {
    MemContent content;
    MemoryTier tier = MemoryTier::Episodic;
    MemSource source;
    std::optional<std::vector<float>> embedding;
    Salience salience;
    PrivacyLevel privacy;
    std::vector<std::string> tags;
    Metadata metadata;
    std::optional<Instant> event_time;
    MemoryDurability durability = MemoryDurability::Normal;

    // New v4 id; ingestion and last-accessed time = one reading of the clock; access count
    // 0; no relevance schedule; no links. Cannot fail.
    MemObject build() &&;
};

// JSON texts of the memory columns. Writers cannot fail; readers throw JsonError.
namespace json {
std::string content_to_json(const MemContent& c);
std::string temporal_to_json(const TemporalInfo& t);
std::string source_to_json(const MemSource& s);
std::string salience_to_json(const Salience& s);
std::string privacy_to_json(const PrivacyLevel& p);
std::string tags_to_json(const std::vector<std::string>& tags);
std::string metadata_to_json(const Metadata& m);
std::string links_to_json(const std::vector<MemLink>& links);

MemContent content_from_json(std::string_view text);
TemporalInfo temporal_from_json(std::string_view text);
MemSource source_from_json(std::string_view text);
Salience salience_from_json(std::string_view text);
PrivacyLevel privacy_from_json(std::string_view text);
std::vector<std::string> tags_from_json(std::string_view text);
Metadata metadata_from_json(std::string_view text);
std::vector<MemLink> links_from_json(std::string_view text);
}  // namespace json

}  // namespace norvex_core
