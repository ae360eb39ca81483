// Search: candidates from the keyword and vector indexes, fused scores, supersession order.
#include "subsystems/search.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "records/error.h"
#include "subsystems/history.h"
#include "subsystems/understanding.h"
#include "storage/memory_index.h"
#include "support/run_beside.h"
#include "support/saturating.h"
#include "support/segment.h"
#include "support/text.h"

namespace norvex_core {

namespace {

// Candidates asked of each index: a few times the limit, so that fusion has room to
// reorder, and never fewer than these floors. Each candidate is a row read in full (a
// third of the cost of a search at 100,000 memories); wider pools measured no better.
constexpr uint64_t kMinKeywordCandidates = 30;
constexpr uint64_t kKeywordCandidatesPerResult = 3;
constexpr uint64_t kMinVectorCandidates = 20;
constexpr uint64_t kVectorCandidatesPerResult = 2;

float norm_of(const std::vector<float>& v) {
    return std::sqrt(dot_prefix(v.data(), v.data(), v.size()));
}

// The index's cosine: over the common prefix, each vector's own full norm; 0 where it is not
// defined.
float cosine(const std::vector<float>& q, float q_norm, const std::vector<float>& v) {
    const float v_norm = norm_of(v);
    if (q_norm == 0 || v_norm == 0) return 0;
    const float c = dot_prefix(q.data(), v.data(), std::min(q.size(), v.size())) / (q_norm * v_norm);
    return std::isfinite(c) ? c : 0;
}

bool is_word_char(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

// True when `name` occurs in `text` as a whole word (both already lower-cased).
bool names(std::string_view text, std::string_view name) {
    if (name.empty()) return false;
    for (size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const size_t end = at + name.size();
        const bool starts = at == 0 || !is_word_char(static_cast<unsigned char>(text[at - 1]));
        const bool ends = end == text.size() || !is_word_char(static_cast<unsigned char>(text[end]));
        if (starts && ends) return true;
    }
    return false;
}

// Moves every superseded fact to just below the fact that superseded it, repeatedly, so
// that chains settle too; its score is lowered to its successor's.
void order_supersessions(std::vector<SearchResult>& results,
                         const std::vector<std::pair<Uuid, Uuid>>& pairs) {
    if (pairs.empty()) return;
    auto position = [&](const Uuid& id) -> size_t {
        for (size_t i = 0; i < results.size(); ++i)
            if (results[i].memory.id == id) return i;
        return results.size();
    };
    for (size_t round = 0; round <= pairs.size(); ++round) {
        bool moved = false;
        for (const auto& [newer, older] : pairs) {
            const size_t n = position(newer), o = position(older);
            if (n == results.size() || o == results.size() || o > n) continue;
            SearchResult r = std::move(results[o]);
            r.score = std::min(r.score, results[n].score);
            results.erase(results.begin() + static_cast<std::ptrdiff_t>(o));
            results.insert(results.begin() + static_cast<std::ptrdiff_t>(n), std::move(r));
            moved = true;
        }
        if (!moved) break;
    }
}

}  // namespace

std::vector<SearchResult> SearchEngine::search(const SearchQuery& query) const {
    if (query.limit == 0) return {};
    const uint64_t k_keyword = std::max(kMinKeywordCandidates,
                                        saturating_mul(query.limit, kKeywordCandidatesPerResult));
    const uint64_t k_vector = std::max(kMinVectorCandidates,
                                       saturating_mul(query.limit, kVectorCandidatesPerResult));

    // The two routes are independent (the keyword index is read under the storage lock,
    // the vector index under its own), so the vector route runs beside the keyword one.
    const bool with_vector = query.embedding && !query.embedding->empty();
    std::vector<KeywordHit> keyword_hits;
    std::vector<std::pair<Uuid, float>> nearest;
    auto keyword_route = [&] {
        keyword_hits = storage.keyword_search(text::query_words(query.text), query.filters, k_keyword);
    };
    if (with_vector) {
        run_beside([&] { nearest = index.nearest(*query.embedding, k_vector, query.filters); }, keyword_route);
    } else {
        keyword_route();
    }

    // Contact details reach only a caller scoped to their owner or their channel.
    const auto hidden = [&](const MemObject& m) {
        return is_sensitive(m.tags) && !shown_in_scope(m.source, query.filters.person_id,
                                                       query.filters.channel,
                                                       query.filters.channels);
    };
    std::erase_if(keyword_hits, [&](const KeywordHit& h) { return hidden(h.memory); });
    std::vector<SearchResult> results;
    std::unordered_map<Uuid, size_t, UuidHash> at;
    for (auto& hit : keyword_hits) {
        at.emplace(hit.memory.id, results.size());
        results.push_back(SearchResult{std::move(hit.memory), 0, static_cast<float>(hit.score), 0, {}, {}});
    }
    // BM25 scaled by the best candidate's, so that it meets cosine on one scale.
    float best_bm25 = 0;
    for (const SearchResult& r : results) best_bm25 = std::max(best_bm25, r.keyword);
    for (SearchResult& r : results) r.keyword = best_bm25 > 0 ? r.keyword / best_bm25 : 0;

    if (with_vector) {
        std::vector<Uuid> missing;
        for (const auto& [id, similarity] : nearest)
            if (!at.count(id)) missing.push_back(id);
        for (MemObject& m : storage.get_memories_batch(missing)) {
            if (!query.filters.passes(m) || at.count(m.id) || hidden(m)) continue;
            at.emplace(m.id, results.size());
            results.push_back(SearchResult{std::move(m), 0, 0, 0, {}, {}});
        }
        const float q_norm = norm_of(*query.embedding);
        float lo = 1, hi = -1;
        for (SearchResult& r : results) {
            if (!r.memory.embedding) continue;
            r.cosine = cosine(*query.embedding, q_norm, *r.memory.embedding);
            lo = std::min(lo, r.cosine);
            hi = std::max(hi, r.cosine);
        }
        for (SearchResult& r : results) {
            const float scaled = hi > lo && r.memory.embedding ? (r.cosine - lo) / (hi - lo) : 0;
            r.score = kKeywordWeight * r.keyword + kCosineWeight * scaled;
        }
    } else {
        for (SearchResult& r : results) r.score = r.keyword;
    }
    if (results.empty()) return results;

    // People the query names: their own words are preferred.
    std::vector<Uuid> named;
    const std::string lower = text::to_lower(query.text);
    for (const Person& p : storage.list_people())
        if (names(lower, text::to_lower(p.display_name))) named.push_back(p.id);
    if (!named.empty()) {
        for (SearchResult& r : results) {
            const auto& who = r.memory.source.identity_id;
            if (who && std::find(named.begin(), named.end(), *who) != named.end())
                r.score += kNamedPersonBonus;
        }
    }

    std::stable_sort(results.begin(), results.end(),
                     [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; });

    std::vector<Uuid> facts;
    for (const SearchResult& r : results)
        if (r.memory.content.get_if<MemContent::Fact>()) facts.push_back(r.memory.id);
    const std::vector<std::pair<Uuid, Uuid>> superseded =
        supersessions_by(storage, facts, query.as_of);
    if (!superseded.empty()) {
        std::unordered_map<Uuid, Uuid, UuidHash> successor;  // older -> its first superseder
        for (const auto& [newer, older] : superseded) successor.try_emplace(older, newer);
        if (query.include_superseded) {
            for (SearchResult& r : results)
                if (auto it = successor.find(r.memory.id); it != successor.end())
                    r.superseded_by = it->second;
            order_supersessions(results, superseded);
        } else {
            std::erase_if(results, [&](const SearchResult& r) {
                return successor.contains(r.memory.id);
            });
        }
    }

    if (results.size() > query.limit) results.resize(static_cast<size_t>(query.limit));
    return results;
}

}  // namespace norvex_core
