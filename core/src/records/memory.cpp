// Text forms of tiers and link relations, and the memory builder. The JSON texts of the
// memory columns live in memory_json.cpp.
#include "records/memory.h"

namespace norvex_core {

namespace {
// as_str indexes these arrays by the enum's numeric value, so their order must follow memory.h:
// Working 0 through Procedural 3, and RelatedTo 0 through LeadsTo 6.
constexpr std::string_view kTierNames[] = {"working", "episodic", "semantic", "procedural"};
constexpr std::string_view kRelationNames[] = {
    "related_to", "supports", "contradicts", "supersedes", "part_of", "caused_by", "leads_to"};
// The variant spellings that the JSON columns use, in the same enum order.
constexpr std::string_view kRelationVariants[] = {
    "RelatedTo", "Supports", "Contradicts", "Supersedes", "PartOf", "CausedBy", "LeadsTo"};
}  // namespace

std::string_view as_str(MemoryTier tier) {
    return kTierNames[static_cast<size_t>(tier)];
}

std::optional<MemoryTier> memory_tier_from_str(std::string_view text) {
    // The bound 4 is the tier count; the found index is cast straight back to the enum.
    for (size_t i = 0; i < 4; ++i)
        if (kTierNames[i] == text) return static_cast<MemoryTier>(i);
    return std::nullopt;
}

std::string_view as_str(LinkRelation relation) {
    return kRelationNames[static_cast<size_t>(relation)];
}

std::optional<LinkRelation> link_relation_from_str(std::string_view text) {
    // The bound 7 is the relation count; the match is exact and case-sensitive, as for tiers.
    for (size_t i = 0; i < 7; ++i)
        if (kRelationNames[i] == text) return static_cast<LinkRelation>(i);
    return std::nullopt;
}

std::string_view variant_name(LinkRelation relation) {
    return kRelationVariants[static_cast<size_t>(relation)];
}

// Called on an rvalue: content, embedding, source, privacy, tags and metadata are moved out, so
// the builder must not be read afterwards.
MemObject MemObjectBuilder::build() && {
    // One reading of the clock serves as both the ingestion and the last-accessed time, so the two
    // are equal on a new memory.
    const Instant now = Instant::now();
    MemObject m;
    m.id = Uuid::new_v4();
    m.tier = tier;
    m.content = std::move(content);
    m.embedding = std::move(embedding);
    m.temporal = TemporalInfo{event_time, now, now, 0, std::nullopt, durability};
    m.source = std::move(source);
    // Salience is copied as the caller set it, without recompute(); Salience::with_base gives a
    // consistent starting value.
    m.salience = salience;
    m.privacy = std::move(privacy);
    m.tags = std::move(tags);
    m.metadata = std::move(metadata);
    return m;
}

}  // namespace norvex_core
