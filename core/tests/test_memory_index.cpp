// MemoryIndex: the distance kernel, exact search below 1000 points, and the graph's size
// cap, rebuild threshold, snapshot semantics and recall from 1000 points on, and the graph
// saved as bytes and taken over again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <unordered_set>

#include "storage/memory_index.h"

namespace norvex_core {
namespace {

// Writes n big-endian into the last four bytes, so distinct n up to 2^32-1 give distinct ids; for
// example n = 258 sets byte 14 to 1 and byte 15 to 2.
Uuid id_of(uint32_t n) {
    Uuid id;
    id.bytes[12] = static_cast<uint8_t>(n >> 24);
    id.bytes[13] = static_cast<uint8_t>(n >> 16);
    id.bytes[14] = static_cast<uint8_t>(n >> 8);
    id.bytes[15] = static_cast<uint8_t>(n);
    id.bytes[0] = 0xAB;  // never the nil id
    return id;
}

// Components are drawn from a standard normal, so the vector depends only on the generator's state
// and two generators seeded alike yield the same vectors.
std::vector<float> random_vector(std::mt19937& rng, size_t dims) {
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(dims);
    for (float& x : v) x = dist(rng);
    return v;
}

// Fills `index` with ids 0..n-1 of random vectors and returns the vectors.
std::vector<std::vector<float>> fill(MemoryIndex& index, size_t n, size_t dims, uint32_t seed) {
    // Seeded here rather than by the caller, so two fills with the same n, dims and seed insert
    // identical ids and vectors; the SavedGraph tests rely on this to rebuild a matching index.
    std::mt19937 rng(seed);
    std::vector<std::vector<float>> vectors;
    for (size_t i = 0; i < n; ++i) {
        vectors.push_back(random_vector(rng, dims));
        index.insert(id_of(static_cast<uint32_t>(i)), vectors.back());
    }
    return vectors;
}

// Works in double with the dot product over the common prefix but each norm over its full length;
// a = {1,0,5} and b = {1,0} give 1 - 1/sqrt(26). A zero norm on either side returns 1.0.
double reference_distance(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, na = 0, nb = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) dot += double(a[i]) * b[i];
    for (float x : a) na += double(x) * x;
    for (float x : b) nb += double(x) * x;
    if (na == 0 || nb == 0) return 1.0;
    return 1.0 - dot / std::sqrt(na * nb);
}

TEST(Point, NormIsSumOfSquaresInIndexOrder) {
    EXPECT_FLOAT_EQ(Point({3.0f, 4.0f}).norm, 5.0f);
    EXPECT_EQ(Point(std::vector<float>{}).norm, 0.0f);
    // Summed in index order each 1 is absorbed by 1e8 (float spacing 8 there); any order
    // that adds the sixteen ones first reaches 1e8 + 16 and a larger root.
    std::vector<float> v = {1e4f};
    // The vector is 1e4 followed by sixteen ones, so its squared norm is exactly 1e8 only if the
    // ones are added after 1e4.
    v.resize(17, 1.0f);
    EXPECT_EQ(Point(v).norm, 1e4f);
}

// Each pair is checked against the double-precision reference within 1e-5, and swapping the
// arguments must give a bit-identical float.
TEST(CosineDistance, MatchesReferenceAcrossLengthsAndTails) {
    std::mt19937 rng(7);
    // Lengths around the kernel's lane width and mismatched pairs exercise the tail and
    // the common-prefix rule.
    const std::vector<std::pair<size_t, size_t>> lengths = {
        {1, 1}, {3, 3}, {15, 15}, {16, 16}, {17, 17}, {31, 33}, {384, 384}, {384, 100}, {0, 5}};
    for (const auto& [la, lb] : lengths) {
        const auto a = random_vector(rng, la);
        const auto b = random_vector(rng, lb);
        const float got = cosine_distance(Point(a), Point(b));
        EXPECT_NEAR(got, reference_distance(a, b), 1e-5) << la << " vs " << lb;
        EXPECT_EQ(got, cosine_distance(Point(b), Point(a))) << la << " vs " << lb;
    }
    // A zero-norm side yields distance exactly 1, matching the reference's rule.
    EXPECT_EQ(cosine_distance(Point({0.0f, 0.0f}), Point({1.0f, 2.0f})), 1.0f);
    // Opposite directions: dot -2, norms 1 and 2, so 1 - (-2 / 2) = 2, the top of the range.
    EXPECT_FLOAT_EQ(cosine_distance(Point({1.0f, 0.0f}), Point({-2.0f, 0.0f})), 2.0f);
}

TEST(ExactSearch, EmptyIndexAndZeroKReturnNothing) {
    MemoryIndex index;
    EXPECT_TRUE(index.search({1.0f, 0.0f}, 10).empty());
    // An empty query with k = 0 must not fail before the k check.
    EXPECT_TRUE(index.search({}, 0).empty());
    index.insert(id_of(1), {1.0f, 0.0f});
    EXPECT_TRUE(index.search({1.0f, 0.0f}, 0).empty());
}

TEST(ExactSearch, DifferentLengthsCompareOverCommonPrefixWithFullNorms) {
    MemoryIndex index;
    index.insert(id_of(1), {1.0f, 0.0f, 5.0f});
    const auto hits = index.search({1.0f, 0.0f}, 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, id_of(1));
    // Similarity is 1 minus distance: dot over the two shared components is 1, stored norm
    // sqrt(26), query norm 1.
    EXPECT_FLOAT_EQ(hits[0].second, 1.0f / std::sqrt(26.0f));

    // A longer query is cut to the stored vector's length the same way.
    const auto longer = index.search({1.0f, 0.0f, 5.0f, 7.0f}, 5);
    ASSERT_EQ(longer.size(), 1u);
    // Here the query's norm is sqrt(1 + 25 + 49) = sqrt(75) while the dot over the three shared
    // components is 26.
    EXPECT_FLOAT_EQ(longer[0].second, 26.0f / (std::sqrt(26.0f) * std::sqrt(75.0f)));
}

TEST(ExactSearch, ZeroNormsAndNonFiniteSimilaritiesAreLeftOut) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    MemoryIndex index;
    index.insert(id_of(1), {1.0f, 1.0f});
    index.insert(id_of(2), {0.0f, 0.0f});  // norm 0: never a result
    // A NaN component makes the norm and the dot NaN, so the similarity is not finite.
    index.insert(id_of(3), {nan, 1.0f});
    // An infinite component gives an infinite norm and dot, and their quotient is not finite.
    index.insert(id_of(4), {inf, 1.0f});
    index.insert(id_of(5), {});

    const auto hits = index.search({1.0f, 0.5f}, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].first, id_of(1));

    // With a zero-norm query every similarity is left out, so nothing is returned.
    EXPECT_TRUE(index.search({0.0f, 0.0f}, 10).empty());
    EXPECT_TRUE(index.search({}, 10).empty());
    EXPECT_TRUE(index.search({nan, 1.0f}, 10).empty());
}

TEST(ExactSearch, OrdersBySimilarityAndKeepsTheBestK) {
    MemoryIndex index;
    const std::vector<std::vector<float>> vectors = {{1.0f, 0.0f}, {0.0f, 1.0f}, {-1.0f, 0.0f},
                                                     {1.0f, 1.0f}, {1.0f, 0.2f}, {0.3f, -1.0f}};
    for (uint32_t i = 0; i < vectors.size(); ++i) index.insert(id_of(i), vectors[i]);

    // Similarities for this query: id 4 about 0.9952, id 0 about 0.9950, id 3 0.774, id 5 0.19, id
    // 1 0.0995, id 2 -0.995, which fixes the expected first and last.
    const std::vector<float> query = {1.0f, 0.1f};
    const auto all = index.search(query, 100);
    ASSERT_EQ(all.size(), vectors.size());
    for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_GE(all[i].second, all[i + 1].second);
    for (const auto& [id, sim] : all) {
        EXPECT_GE(sim, -1.0f - 1e-6f);
        EXPECT_LE(sim, 1.0f + 1e-6f);
    }
    EXPECT_EQ(all.front().first, id_of(4));
    EXPECT_EQ(all.back().first, id_of(2));

    const auto top3 = index.search(query, 3);
    ASSERT_EQ(top3.size(), 3u);
    // A smaller k truncates the same ordering rather than ranking afresh.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(top3[i], all[i]);
}

TEST(ExactSearch, ReinsertReplacesThePointAndCountsAsAnInsert) {
    MemoryIndex index;
    index.insert(id_of(1), {1.0f, 0.0f});
    index.insert(id_of(2), {0.0f, 1.0f});
    // Replacing id 1 keeps the size at two but still adds to the insert counter.
    index.insert(id_of(1), {0.0f, -1.0f});
    EXPECT_EQ(index.size(), 2u);
    EXPECT_EQ(index.inserts_since_build(), 3u);

    const auto hits = index.search({1.0f, 0.0f}, 10);
    ASSERT_EQ(hits.size(), 2u);
    // After replacement both stored vectors are orthogonal to the query, so both similarities are
    // 0.
    for (const auto& [id, sim] : hits) EXPECT_NEAR(sim, 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(index.search({0.0f, -1.0f}, 1)[0].second, 1.0f);
    EXPECT_EQ(index.search({0.0f, -1.0f}, 1)[0].first, id_of(1));
    EXPECT_FALSE(index.has_graph());
}

TEST(GraphSearch, NoGraphBelowThresholdAndBuiltByTheFirstSearchAtIt) {
    MemoryIndex index;
    // 999 points with eight components; the one-component query below compares over the common
    // prefix.
    fill(index, 999, 8, 1);
    index.search({1.0f}, 5);
    EXPECT_FALSE(index.has_graph());
    // The thousandth point brings the index to the threshold, so the next search builds the graph.
    index.insert(id_of(999), {1.0f});
    index.search({1.0f}, 5);
    EXPECT_TRUE(index.has_graph());
    EXPECT_EQ(index.built_len(), 1000u);
    // A build records the point count it saw and resets the insert counter.
    EXPECT_EQ(index.inserts_since_build(), 0u);
}

TEST(GraphSearch, YieldsAtMostOneHundredResults) {
    MemoryIndex index;
    const auto vectors = fill(index, 1200, 8, 2);
    const auto hits = index.search(vectors[0], 500);
    EXPECT_EQ(hits.size(), 100u);
    for (size_t i = 0; i + 1 < hits.size(); ++i) EXPECT_GE(hits[i].second, hits[i + 1].second);
    // vectors[0] is stored under id 0, so its own point comes first with similarity 1.
    EXPECT_EQ(hits[0].first, id_of(0));
    EXPECT_EQ(index.search(vectors[0], 7).size(), 7u);
    EXPECT_TRUE(index.search(vectors[0], 0).empty());

    // A zero query is at distance 1 from everything: similarity 0, still capped.
    const auto zero = index.search(std::vector<float>(8, 0.0f), 500);
    EXPECT_EQ(zero.size(), 100u);
    for (const auto& [id, sim] : zero) EXPECT_EQ(sim, 0.0f);
    EXPECT_EQ(index.search({}, 30).size(), 30u);
}

TEST(GraphSearch, RebuildsOnlyAfterMoreThanTenPercentGrowth) {
    MemoryIndex index;
    fill(index, 2000, 4, 3);
    index.search({1.0f, 0.0f, 0.0f, 0.0f}, 1);
    ASSERT_TRUE(index.has_graph());
    ASSERT_EQ(index.built_len(), 2000u);

    std::mt19937 rng(33);
    // New ids, so the index grows to 2200 points while the graph still covers 2000.
    for (uint32_t i = 0; i < 200; ++i) index.insert(id_of(5000 + i), random_vector(rng, 4));
    index.search({1.0f, 0.0f, 0.0f, 0.0f}, 1);
    EXPECT_EQ(index.inserts_since_build(), 200u);  // 200 is not more than 2000 * 0.1
    EXPECT_EQ(index.built_len(), 2000u);

    // The 201st insert exceeds 200, so the next search rebuilds; built_len becomes 2000 + 201.
    index.insert(id_of(7000), random_vector(rng, 4));
    index.search({1.0f, 0.0f, 0.0f, 0.0f}, 1);
    EXPECT_EQ(index.inserts_since_build(), 0u);
    EXPECT_EQ(index.built_len(), 2201u);
}

TEST(GraphSearch, SearchesTheSnapshotOfTheLastBuild) {
    MemoryIndex index;
    const auto vectors = fill(index, 2000, 8, 4);
    index.search(vectors[0], 1);
    ASSERT_TRUE(index.has_graph());

    // A new point exactly at the query, and point 0 moved away from its old place.
    std::vector<float> fresh(8, 0.0f);
    fresh[0] = 100.0f;
    fresh[1] = -100.0f;
    // Inserted after the build, so the graph search below cannot reach it.
    index.insert(id_of(9000), fresh);
    std::vector<float> moved = vectors[0];
    for (float& x : moved) x = -x;
    // Reinserting id 0 with the negated vector changes the current point but not the built
    // snapshot.
    index.insert(id_of(0), moved);

    const auto contains = [](const auto& hits, const Uuid& id) {
        return std::any_of(hits.begin(), hits.end(), [&](const auto& h) { return h.first == id; });
    };
    EXPECT_FALSE(contains(index.search(fresh, 100), id_of(9000)));
    // The snapshot still holds id 0 at its old place, so a search there finds it with similarity
    // near 1.
    const auto old_place = index.search(vectors[0], 1);
    ASSERT_EQ(old_place.size(), 1u);
    EXPECT_EQ(old_place[0].first, id_of(0));
    EXPECT_NEAR(old_place[0].second, 1.0f, 1e-5f);

    // Growth past 10 % rebuilds from the current points.
    std::mt19937 rng(44);
    // Two earlier inserts plus these 199 make 201, over 10% of 2000; the size is 2000 + 1 + 199 =
    // 2200 because id 0 was replaced.
    for (uint32_t i = 0; i < 199; ++i) index.insert(id_of(10000 + i), random_vector(rng, 8));
    const auto after = index.search(fresh, 1);
    EXPECT_EQ(index.built_len(), 2200u);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].first, id_of(9000));
    EXPECT_NEAR(after[0].second, 1.0f, 1e-5f);
    const auto moved_hit = index.search(moved, 1);
    ASSERT_EQ(moved_hit.size(), 1u);
    EXPECT_EQ(moved_hit[0].first, id_of(0));
}

TEST(GraphSearch, MixedLengthsMatchTheExactScan) {
    // Lengths 6 and 8 keep components inline beside the graph links (padded to 8); one very
    // long vector among short ones moves the components out to a separate arena. Either way
    // a graph hit must carry the exact scan's similarity.
    const std::vector<std::vector<size_t>> length_cycles = {{6, 8}, {4, 4, 4, 4, 4, 4, 4, 4}};
    for (const auto& cycle : length_cycles) {
        MemoryIndex index;
        std::unordered_map<Uuid, Point, UuidHash> exact;
        std::mt19937 rng(77);
        for (uint32_t i = 0; i < 1500; ++i) {
            // One 20000-component vector at i = 700 among short ones in both cycles.
            auto v = random_vector(rng, i == 700 ? 20000 : cycle[i % cycle.size()]);
            exact.emplace(id_of(i), Point(v));
            index.insert(id_of(i), std::move(v));
        }
        for (size_t q = 0; q < 10; ++q) {
            // Queries of 7 and 3 components never match a stored length exactly, so the
            // common-prefix rule applies on every comparison.
            const auto query = random_vector(rng, q % 2 == 0 ? 7 : 3);
            const auto got = index.search(query, 5);
            ASSERT_EQ(got.size(), 5u);
            for (const auto& [id, sim] : got) {
                EXPECT_NEAR(sim, 1.0f - cosine_distance(Point(query), exact.at(id)), 1e-5f);
            }
            // The graph's best similarity must equal the exact scan's best, not only be a true
            // similarity.
            EXPECT_NEAR(got[0].second, brute_force_search(exact, query, 1)[0].second, 1e-5f);
        }
    }
}

TEST(GraphSearch, NonFiniteSimilaritiesAreLeftOut) {
    MemoryIndex index;
    const auto vectors = fill(index, 1100, 8, 5);
    std::vector<float> poisoned = vectors[1];
    poisoned[3] = std::numeric_limits<float>::quiet_NaN();
    // Replaces id 1 with a NaN component; no search has run yet, so the first search builds the
    // graph from 1300 points including this one.
    index.insert(id_of(1), poisoned);
    for (uint32_t i = 0; i < 200; ++i) index.insert(id_of(20000 + i), vectors[i + 2]);

    for (size_t q = 0; q < 20; ++q) {
        // Any NaN similarity, from the poisoned point, must be dropped rather than sorted in.
        for (const auto& [id, sim] : index.search(vectors[q], 100)) {
            EXPECT_TRUE(std::isfinite(sim));
            EXPECT_NE(id, id_of(1));
        }
    }
}

TEST(GraphSearch, RecallAtTenAgainstExactScan) {
    constexpr size_t kPoints = 5000, kDims = 64, kQueries = 100, kTop = 10;
    MemoryIndex index;
    std::unordered_map<Uuid, Point, UuidHash> exact_points;
    std::mt19937 rng(12345);
    for (uint32_t i = 0; i < kPoints; ++i) {
        auto v = random_vector(rng, kDims);
        exact_points.emplace(id_of(i), Point(v));
        index.insert(id_of(i), std::move(v));
    }

    size_t found = 0;
    for (size_t q = 0; q < kQueries; ++q) {
        const auto query = random_vector(rng, kDims);
        const auto truth = brute_force_search(exact_points, query, kTop);
        const auto approx = index.search(query, kTop);
        ASSERT_EQ(approx.size(), kTop);
        std::set<Uuid> want;
        for (const auto& [id, sim] : truth) want.insert(id);
        for (const auto& [id, sim] : approx) found += want.count(id);
        // Reported similarities are the true ones.
        EXPECT_NEAR(approx[0].second,
                    1.0f - cosine_distance(Point(query), exact_points.at(approx[0].first)), 1e-5f);
    }
    // found counts ids shared with the exact top ten over all queries; 0.9 means at least 900 of
    // 1000.
    const double recall = double(found) / double(kQueries * kTop);
    EXPECT_GE(recall, 0.9) << "recall@10 " << recall;
}

TEST(GraphSearch, RemovedPointsDoNotShortenTheResults) {
    MemoryIndex index;
    const auto vectors = fill(index, 1200, 8, 11);
    index.search(vectors[0], 5);  // builds the graph
    // The five nearest to vectors[0] (itself first) leave the index.
    for (const auto& [id, sim] : index.search(vectors[0], 5)) index.remove(id);
    const auto hits = index.search(vectors[0], 5);
    EXPECT_EQ(hits.size(), 5u);
    EXPECT_EQ(index.built_len(), 1200u);  // no rebuild: five removals are under 10 %
}

// ---- The graph as bytes ------------------------------------------------------------------------

TEST(SavedGraph, ImportedGraphAnswersLikeTheOriginal) {
    MemoryIndex built;
    const auto vectors = fill(built, 1500, 16, 5);
    built.search(vectors[0], 10);  // builds the graph
    const std::string bytes = built.export_graph();
    ASSERT_FALSE(bytes.empty());
    // Bounds the export at 300000 bytes for 1500 points.
    EXPECT_LT(bytes.size(), 1500u * 200);  // per element an id, a level and neighbour lists

    MemoryIndex reopened;
    // Same seed and sizes as above, so this index holds the same ids and vectors the exported
    // graph describes.
    fill(reopened, 1500, 16, 5);
    const uint64_t before = reopened.graph_generation();
    EXPECT_EQ(reopened.import_graph(bytes), "");
    EXPECT_TRUE(reopened.has_graph());
    EXPECT_EQ(reopened.built_len(), 1500u);
    EXPECT_EQ(reopened.inserts_since_build(), 0u);
    // Import counts as one new graph generation, like a build.
    EXPECT_EQ(reopened.graph_generation(), before + 1);
    std::mt19937 rng(9);
    for (int q = 0; q < 20; ++q) {
        const auto query = random_vector(rng, 16);
        // Results must be identical, ids and similarities, to the index that built the graph.
        EXPECT_EQ(reopened.search(query, 10), built.search(query, 10));
    }
    EXPECT_EQ(reopened.graph_generation(), before + 1);  // no rebuild was needed
}

TEST(SavedGraph, PointsChangedSinceTheSaveCountTowardTheNextRebuild) {
    MemoryIndex built;
    const auto vectors = fill(built, 1200, 8, 6);
    built.search(vectors[0], 5);
    const std::string bytes = built.export_graph();

    MemoryIndex changed;
    fill(changed, 1200, 8, 6);
    changed.remove(id_of(3));                        // deleted since: never a result
    changed.insert(id_of(5000), vectors[3]);         // added since: not in the graph yet
    ASSERT_EQ(changed.import_graph(bytes), "");
    // One removal and one insert since the save both count toward the rebuild threshold.
    EXPECT_EQ(changed.inserts_since_build(), 2u);
    // The removed id is excluded although the imported graph still links it.
    for (const auto& [id, sim] : changed.search(vectors[3], 50)) EXPECT_NE(id, id_of(3));
}

TEST(SavedGraph, DamagedBytesAreRefusedAndTheIndexStaysAsItWas) {
    MemoryIndex built;
    const auto vectors = fill(built, 1100, 8, 7);
    built.search(vectors[0], 5);
    const std::string bytes = built.export_graph();

    std::string bad_link = bytes;
    // The first element's first level-0 neighbour, after the header, the ids and its label
    // and level: point it far outside the graph.
    const size_t header = 4 + 4 + 8 * 7;
    // 72 header bytes, plus 1100 sixteen-byte ids (17600), plus 16 more bytes, puts the first link
    // at offset 17688.
    const size_t first_link = header + 1100 * 16 + 8 + 4 + 4;
    bad_link[first_link + 3] = '\x7f';
    // Each damaged input must produce exactly its own reason string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "not a saved graph"},
        {"garbage", "not a saved graph"},
        {bytes.substr(0, bytes.size() - 1), "truncated"},
        {bytes + "x", "trailing bytes"},
        {bad_link, "damaged links"},
    };
    for (const auto& [damaged, why] : cases) {
        MemoryIndex index;
        fill(index, 1100, 8, 7);
        EXPECT_EQ(index.import_graph(damaged), why);
        // A refused import leaves the index without a graph, so this search builds one from its
        // own 1100 points and still finds id 1 first.
        EXPECT_FALSE(index.has_graph());
        EXPECT_EQ(index.search(vectors[1], 1)[0].first, id_of(1));  // builds its own
    }
}

}  // namespace
}  // namespace norvex_core
