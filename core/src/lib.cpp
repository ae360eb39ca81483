// Opening an engine: storage first, then the vector index filled from stored embeddings.
#include "lib.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "consolidation.h"
#include "inference.h"
#include "manage.h"
#include "relationship.h"
#include "retrieval.h"
#include "search.h"
#include "semantic.h"
#include "support/log.h"

namespace norvex_core {

namespace {
// The newest memories of each searchable tier that are loaded into the index at open.
constexpr uint64_t kIndexLoadLimit = 100000;
}  // namespace

Norvex::Norvex(std::string_view db_path) : working_memory_(100), storage_(db_path) {
    // What the file holds now, read before the fill: whatever another connection commits from
    // here on is picked up by the first catch-up.
    seen_data_version_ = storage_.data_version();
    const SqliteStorage::MemoryRowsAfter state = storage_.memory_rows_after(INT64_MAX);
    seen_max_rowid_ = state.max_rowid;
    seen_row_count_ = state.row_count;
    for (MemoryTier tier : {MemoryTier::Episodic, MemoryTier::Semantic, MemoryTier::Procedural}) {
        for (MemObject& m : storage_.list_by_tier(tier, kIndexLoadLimit)) {
            if (m.embedding) index_.insert(m.id, std::move(*m.embedding));
        }
    }
    // The graph saved by an earlier engine saves building it again in the first search. One
    // that does not fit (another layout, damaged bytes) is left for the next build to replace.
    if (std::optional<std::string> saved = storage_.load_vector_graph()) {
        if (std::string why = index_.import_graph(*saved); !why.empty())
            log::warn("saved vector graph not used: it will be built again", {{"reason", why}});
    }
    saved_graph_generation_ = index_.graph_generation();
}

void Norvex::save_graph_if_rebuilt() const {
    std::lock_guard<std::mutex> guard(catch_up_mutex_);
    const uint64_t generation = index_.graph_generation();
    if (generation == saved_graph_generation_) return;
    try {
        storage_.save_vector_graph(index_.export_graph());
    } catch (const NorvexError& e) {
        log::warn("could not save the vector graph: " + e.display());
    }
    saved_graph_generation_ = generation;
}

void Norvex::catch_up_with_file() const {
    std::lock_guard<std::mutex> guard(catch_up_mutex_);
    const int64_t version = storage_.data_version();
    if (version == seen_data_version_) return;

    // Rows stored since the last catch-up, by anyone: this engine's own are indexed already.
    SqliteStorage::MemoryRowsAfter after = storage_.memory_rows_after(seen_max_rowid_);
    for (auto& [id, embedding] : after.embeddings)
        if (!index_.contains(id)) index_.insert(id, std::move(embedding));

    // The count adds up unless rows were deleted (by anyone) since: then drop from the index
    // every id the file no longer holds.
    if (after.row_count != seen_row_count_ + after.rows) {
        std::vector<Uuid> stored = storage_.list_memory_ids();
        const std::unordered_set<Uuid, UuidHash> present(stored.begin(), stored.end());
        for (const Uuid& id : index_.ids())
            if (!present.contains(id)) index_.remove(id);
    }
    seen_data_version_ = version;
    seen_max_rowid_ = std::max(seen_max_rowid_, after.max_rowid);
    seen_row_count_ = after.row_count;
}

}  // namespace norvex_core

namespace norvex_core {

namespace {
constexpr uint64_t kConsolidationEvery = 100;
constexpr float kDefaultSalience = 0.5f;
}  // namespace

MemObject Norvex::ingest(std::string_view text, std::string_view channel,
                         std::optional<std::string_view> user_id, std::optional<float> salience,
                         std::optional<std::vector<float>> embedding) const {
    require_utf8("text", text);
    require_utf8("channel", channel);
    if (user_id) require_utf8("user_id", *user_id);
    if (salience) require_finite("salience", *salience);
    MemSource source;
    source.channel = std::string(channel);

    // The sender: resolved and counted only when the host names one.
    if (user_id) {
        PeopleGraph people{storage_};
        Person sender = people.resolve_identity(channel, *user_id, std::nullopt, std::nullopt);
        people.record_interaction(sender.id);
        source.identity_id = sender.id;
    }

    InferredKnowledge knowledge = extract(text);

    MemObjectBuilder builder;
    builder.content = MemContent{MemContent::Text{std::string(text)}};
    builder.tier = MemoryTier::Episodic;
    builder.source = std::move(source);
    builder.embedding = embedding;  // the memory keeps its own copy
    builder.salience = Salience::with_base(salience.value_or(kDefaultSalience));
    builder.durability = knowledge.durability;
    MemObject memory = std::move(builder).build();

    storage_.store_memory(memory);
    if (embedding) index_.insert(memory.id, std::move(*embedding));

    // Facts: a fact that contradicts stored ones supersedes them; failures there are the
    // caller's, while a plain fact that cannot be stored is skipped.
    SemanticStore store{storage_, index_};
    auto fact_source = [&channel] {
        MemSource s;
        s.channel = std::string(channel);
        return s;
    };
    for (const InferredFact& fact : knowledge.facts) {
        auto contradictions = store.find_contradictions(fact.subject, fact.predicate, fact.object);
        if (!contradictions.empty()) {
            MemObject added = store.add_fact(fact.subject, fact.predicate, fact.object,
                                             fact_source(), fact.confidence, std::nullopt);
            std::vector<Uuid> old_ids;
            old_ids.reserve(contradictions.size());
            for (const auto& [old, score] : contradictions) old_ids.push_back(old.id);
            // All merges of one fact are written together; each done merge gets its event,
            // also when a later one fails.
            size_t merged = 0;
            auto report_merged = [&] {
                for (size_t i = 0; i < merged; ++i)
                    log::info("Contradiction resolved: superseded old fact",
                              {{"subject", fact.subject},
                               {"predicate", fact.predicate},
                               {"new", fact.object}});
            };
            try {
                store.merge_facts_into(old_ids, added.id, merged);
            } catch (const NorvexError&) {
                report_merged();
                throw;
            }
            report_merged();
        } else {
            try {
                store.add_fact(fact.subject, fact.predicate, fact.object, fact_source(),
                               fact.confidence, std::nullopt);
            } catch (const NorvexError&) {
                // A fact with nothing to supersede is best effort: the message is stored.
            }
        }
    }

    for (const InferredPreference& pref : knowledge.preferences) {
        try {
            store.add_preference(pref.key, pref.value, pref.confidence);
        } catch (const NorvexError&) {
            // Preferences are best effort.
        }
    }

    for (const InferredRelationship& rel : with_inverses(extract_relationships(text))) {
        try {
            store.add_fact(rel.person_a, rel.relation, rel.person_b, fact_source(), rel.confidence,
                           std::nullopt);
        } catch (const NorvexError&) {
            // Relationships are best effort; the event is emitted either way.
        }
        log::info("Auto-extracted relationship",
                  {{"a", rel.person_a}, {"relation", rel.relation}, {"b", rel.person_b}});
    }

    // Every value of the counter is drawn by exactly one ingest, so each multiple of 100
    // runs exactly one cycle.
    const uint64_t n = ingest_count_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % kConsolidationEvery == 0) {
        std::string event = "Auto-consolidation triggered at ingest #";
        json::append_u64(event, n);
        log::info(event);
        try {
            ConsolidationEngine{storage_, index_}.run_consolidation_cycle();
        } catch (const NorvexError& e) {
            log::warn("Auto-consolidation failed: " + e.display());
        }
    }
    return memory;
}

}  // namespace norvex_core

// ---- Retrieval and search ------------------------------------------------------------------

namespace norvex_core {

std::vector<RetrievalResult> Norvex::retrieve(std::string_view query, uint64_t limit,
                                              std::optional<std::string_view> channel,
                                              std::optional<Uuid> person_id,
                                              std::optional<std::vector<float>> embedding) const {
    require_utf8("query", query);
    if (channel) require_utf8("channel", *channel);
    if (embedding) catch_up_with_file();
    RetrievalQuery q;
    q.text = std::string(query);
    q.limit = limit;
    q.now = Instant::now();
    if (channel) q = std::move(q).with_channel(*channel);
    if (person_id) q.person_id = person_id;
    if (embedding) q.embedding = std::move(embedding);
    std::vector<RetrievalResult> results = RetrievalEngine{storage_, index_}.retrieve(q);
    if (q.embedding) save_graph_if_rebuilt();
    return results;
}

std::vector<SearchResult> Norvex::search(std::string_view query, uint64_t limit,
                                         std::optional<std::vector<float>> embedding,
                                         SearchFilters filters) const {
    require_utf8("query", query);
    if (filters.channel) require_utf8("channel", *filters.channel);
    // Both indexes see what other connections committed: the vector index when it is
    // searched, the keyword index always (its first run also builds it for older files).
    if (embedding) catch_up_with_file();
    storage_.sync_keyword_index();
    SearchQuery q;
    q.text = std::string(query);
    q.embedding = std::move(embedding);
    q.filters = std::move(filters);
    q.limit = limit;
    std::vector<SearchResult> results = SearchEngine{storage_, index_}.search(q);
    if (q.embedding) save_graph_if_rebuilt();
    return results;
}

// ---- Beliefs -------------------------------------------------------------------------------

Belief Norvex::observe_belief(std::string_view key, bool supports, float strength) const {
    require_utf8("key", key);
    require_finite("strength", strength);
    Evidence e{supports ? Evidence::Kind::Supports : Evidence::Kind::Contradicts, strength};
    return BeliefEngine{storage_}.observe(key, e);
}

std::vector<Belief> Norvex::get_beliefs(float threshold) const {
    return BeliefEngine{storage_}.get_confident_beliefs(threshold);
}

// ---- Managing memories ---------------------------------------------------------------------

std::optional<StoredMemory> Norvex::get_memory(const Uuid& id) const {
    return storage_.get_stored_memory(id);
}

std::vector<StoredMemory> Norvex::list_memories(std::optional<std::string_view> tier,
                                                std::optional<std::string_view> channel,
                                                std::optional<Uuid> person_id,
                                                uint64_t limit) const {
    return MemoryManager{storage_, index_}.list(tier, channel, person_id, limit);
}

bool Norvex::delete_memory(const Uuid& id) const {
    return MemoryManager{storage_, index_}.remove(id);
}

uint64_t Norvex::forget_person(const Uuid& person_id) const {
    return MemoryManager{storage_, index_}.forget_person(person_id);
}

uint64_t Norvex::export_jsonl(std::string_view path) const {
    return MemoryManager{storage_, index_}.export_jsonl(path);
}

}  // namespace norvex_core
