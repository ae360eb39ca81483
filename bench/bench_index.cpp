// MemoryIndex figures beside hnswlib's own inner-product space on the same L2-normalised
// data with the same parameters (M 16, efC 40, ef 100, same parallel build on 2 threads):
// exact search at 999 points, graph build and graph search (latency, recall@10).
// Usage: bench_index [graph sizes...]   (default 10000 100000); sizes up to 20000 are
// built three times each side and the medians printed.
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <random>
#include <unordered_set>
#include <vector>

#include "storage/memory_index.h"

namespace {

using norvex_core::MemoryIndex;
using norvex_core::Uuid;
using Clock = std::chrono::steady_clock;

// Compares MemoryIndex with hnswlib on L2-normalised vectors, first on exact search over 999
// points against BruteforceSearch and a naive scan. It then measures graph build time, search
// latency and recall@10 against the naive scan's answers, for iid Gaussian data and for
// 32-dimensional latent data at each requested size. kDims, kTop and kQueries fix the dimension, k
// and the number of queries for every run. main caps TBB at two threads, and that cap applies to
// both libraries' parallel work.
constexpr size_t kDims = 384;
constexpr size_t kTop = 10;
constexpr size_t kQueries = 500;

// Packs n into the first four bytes in host order, leaves the middle bytes zero and sets byte 15;
// index_of reads the first four bytes back, so the round trip recovers n.
Uuid id_of(uint32_t n) {
    Uuid id;
    std::memcpy(id.bytes.data(), &n, sizeof n);
    id.bytes[15] = 0xAB;
    return id;
}
uint32_t index_of(const Uuid& id) {
    uint32_t n;
    std::memcpy(&n, id.bytes.data(), sizeof n);
    return n;
}

// n unit vectors of kDims components, row after row. With latent == 0 the components are
// independent Gaussians (the hardest case for a graph: every point nearly equidistant);
// otherwise each row is a fixed random projection of a `latent`-dimensional Gaussian plus
// a little noise, closer to how real embeddings fill their space.
std::vector<float> unit_vectors(size_t n, uint32_t seed, size_t latent = 0) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // Because the basis generator has its own fixed seed, data and queries built with the same
    // latent share one projection.
    std::mt19937 basis_rng(4242);  // the same projection for data and queries
    std::vector<float> basis(latent * kDims);
    for (float& x : basis) x = dist(basis_rng);
    std::vector<float> data(n * kDims), z(latent);
    for (size_t i = 0; i < n; ++i) {
        float* row = &data[i * kDims];
        for (float& x : z) x = dist(rng);
        for (size_t j = 0; j < kDims; ++j) {
            // With latent data, each component is the projected latent value plus Gaussian noise
            // scaled by 0.1.
            float v = latent == 0 ? dist(rng) : 0.1f * dist(rng);
            for (size_t l = 0; l < latent; ++l) v += basis[l * kDims + j] * z[l];
            row[j] = v;
        }
        // The squared norm is summed in double before each row is scaled to unit length, which
        // makes the dot product equal the cosine.
        double sum = 0;
        for (size_t j = 0; j < kDims; ++j) sum += double(row[j]) * row[j];
        const float inv = float(1.0 / std::sqrt(sum));
        for (size_t j = 0; j < kDims; ++j) row[j] *= inv;
    }
    return data;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

// Plain single-accumulator scan with partial selection: the naive exact baseline and the
// ground truth for recall.
std::vector<uint32_t> naive_top(const std::vector<float>& data, size_t n, const float* q,
                                size_t k) {
    // Every point is scored, then only the top k are partially sorted in descending order of dot
    // product; k is clamped to n first so the sort range stays valid.
    std::vector<std::pair<float, uint32_t>> scored(n);
    for (size_t i = 0; i < n; ++i) {
        const float* row = &data[i * kDims];
        float dot = 0.0f;
        for (size_t j = 0; j < kDims; ++j) dot += row[j] * q[j];
        scored[i] = {dot, uint32_t(i)};
    }
    k = std::min(k, n);
    std::partial_sort(scored.begin(), scored.begin() + k, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint32_t> out;
    for (size_t i = 0; i < k; ++i) out.push_back(scored[i].second);
    return out;
}

// Pools hits over all queries and divides by the total size of the true sets. For example, 500
// queries of 10 with 4,900 hits give 0.98.
double recall(const std::vector<std::vector<uint32_t>>& truth,
              const std::vector<std::vector<uint32_t>>& got) {
    size_t hit = 0, total = 0;
    for (size_t q = 0; q < truth.size(); ++q) {
        std::unordered_set<uint32_t> want(truth[q].begin(), truth[q].end());
        for (uint32_t id : got[q]) hit += want.count(id);
        total += truth[q].size();
    }
    return double(hit) / double(total);
}

// hnswlib returns a max-heap on distance, so the farthest result is on top; filling from the back
// leaves the nearest label first.
std::vector<uint32_t> labels_of(std::priority_queue<std::pair<float, hnswlib::labeltype>> pq) {
    std::vector<uint32_t> out(pq.size());
    for (size_t n = pq.size(); n > 0; pq.pop()) out[--n] = uint32_t(pq.top().second);
    return out;
}

void bench_exact(const std::vector<float>& queries) {
    // 999 points, as both the label and the printout say, for the exact-search comparison.
    constexpr size_t n = 999;
    const auto data = unit_vectors(n, 11);
    MemoryIndex index;
    for (uint32_t i = 0; i < n; ++i) {
        index.insert(id_of(i), std::vector<float>(&data[i * kDims], &data[(i + 1) * kDims]));
    }
    hnswlib::InnerProductSpace space(kDims);
    hnswlib::BruteforceSearch<float> brute(&space, n);
    for (size_t i = 0; i < n; ++i) brute.addPoint(&data[i * kDims], i);

    constexpr int kReps = 5;
    std::vector<double> ours, theirs, naive;
    for (int rep = 0; rep < kReps; ++rep) {
        for (size_t q = 0; q < kQueries; ++q) {
            // The query is copied into a vector before the timer starts, so the copy is not
            // charged to MemoryIndex.
            const float* qp = &queries[q * kDims];
            const std::vector<float> query(qp, qp + kDims);
            auto t = Clock::now();
            auto r1 = index.search(query, kTop);
            ours.push_back(seconds_since(t));
            t = Clock::now();
            auto r2 = brute.searchKnn(qp, kTop);
            theirs.push_back(seconds_since(t));
            t = Clock::now();
            auto r3 = naive_top(data, n, qp, kTop);
            naive.push_back(seconds_since(t));
            // Aborts if any side returns fewer than kTop results, so every timing is for a
            // complete answer.
            if (r1.size() != kTop || r2.size() != kTop || r3.size() != kTop) std::abort();
        }
    }
    // Bytes scanned per query: 999 × 384 × 4 = 1,534,464. Dividing by the median seconds and by
    // 1e9 gives the GB/s column.
    const double bytes = double(n) * kDims * sizeof(float);
    std::printf("exact search, %zu points x %zu dims, k=%zu (median of %zu)\n", n, kDims, kTop,
                ours.size());
    std::printf("  %-28s %9.1f us  %6.2f GB/s\n", "MemoryIndex (exact scan)", median(ours) * 1e6,
                bytes / median(ours) / 1e9);
    std::printf("  %-28s %9.1f us  %6.2f GB/s  ratio ours/theirs %.2f\n",
                "hnswlib BruteforceSearch IP", median(theirs) * 1e6, bytes / median(theirs) / 1e9,
                median(ours) / median(theirs));
    std::printf("  %-28s %9.1f us  %6.2f GB/s  ratio ours/naive %.2f\n", "naive scalar scan",
                median(naive) * 1e6, bytes / median(naive) / 1e9, median(ours) / median(naive));
}

struct GraphRun {
    double build = 0;
    std::vector<double> latency;
    std::vector<std::vector<uint32_t>> found;
};

// One build of each side, then the queries interleaved (ours, theirs, ours, ...) so that
// load from other processes falls on both alike. Ours builds inside its first search at
// 1000+ points; hnswlib's own space gets the same data, parameters and parallel build.
std::pair<GraphRun, GraphRun> run_pair(const std::vector<float>& data, size_t n,
                                       const std::vector<float>& queries) {
    GraphRun ours, theirs;
    MemoryIndex index;
    for (uint32_t i = 0; i < n; ++i) {
        index.insert(id_of(i), std::vector<float>(&data[i * kDims], &data[(i + 1) * kDims]));
    }
    const std::vector<float> first(&queries[0], &queries[kDims]);
    auto t = Clock::now();
    index.search(first, kTop);
    ours.build = seconds_since(t);
    // Aborting here confirms that the timed first search did build the graph.
    if (!index.has_graph()) std::abort();

    hnswlib::InnerProductSpace space(kDims);
    t = Clock::now();
    // M is 16 and efConstruction is taken from MemoryIndex; the random_device seed gives each
    // repetition a different graph.
    hnswlib::HierarchicalNSW<float> hnsw(&space, n, 16, MemoryIndex::kEfConstruction,
                                         std::random_device{}());
    // Point 0 is added alone, then points 1 to n - 1 are split across TBB ranges.
    hnsw.addPoint(&data[0], 0);
    tbb::parallel_for(tbb::blocked_range<size_t>(1, n), [&](const auto& range) {
        for (size_t i = range.begin(); i != range.end(); ++i) hnsw.addPoint(&data[i * kDims], i);
    });
    theirs.build = seconds_since(t);
    // The search ef is set only after the build, using the MemoryIndex value.
    hnsw.setEf(MemoryIndex::kEfSearch);

    for (size_t q = 0; q < kQueries; ++q) {
        const std::vector<float> query(&queries[q * kDims], &queries[(q + 1) * kDims]);
        t = Clock::now();
        const auto hits = index.search(query, kTop);
        ours.latency.push_back(seconds_since(t));
        std::vector<uint32_t> ids;
        for (const auto& [id, sim] : hits) ids.push_back(index_of(id));
        ours.found.push_back(std::move(ids));

        t = Clock::now();
        auto pq = hnsw.searchKnn(&queries[q * kDims], kTop);
        theirs.latency.push_back(seconds_since(t));
        theirs.found.push_back(labels_of(std::move(pq)));
    }
    return {std::move(ours), std::move(theirs)};
}

void bench_graph(size_t n, size_t latent, int reps) {
    const auto data = unit_vectors(n, 22, latent);
    // Queries use seed 99, as bench_exact does, so the exact-search queries are the same as the
    // iid graph queries.
    const auto queries = unit_vectors(kQueries, 99, latent);
    std::vector<std::vector<uint32_t>> truth;
    std::vector<double> naive_lat;
    // The naive scan gives the ground truth for recall, and its timing fills the naive latency
    // line.
    for (size_t q = 0; q < kQueries; ++q) {
        const auto t = Clock::now();
        truth.push_back(naive_top(data, n, &queries[q * kDims], kTop));
        naive_lat.push_back(seconds_since(t));
    }

    std::vector<double> our_build, their_build, our_lat, their_lat, our_recall, their_recall;
    for (int rep = 0; rep < reps; ++rep) {
        const auto [ours, theirs] = run_pair(data, n, queries);
        our_build.push_back(ours.build);
        their_build.push_back(theirs.build);
        // Each repetition contributes its median latency, and the printed figure is the median of
        // those medians.
        our_lat.push_back(median(ours.latency));
        their_lat.push_back(median(theirs.latency));
        our_recall.push_back(recall(truth, ours.found));
        their_recall.push_back(recall(truth, theirs.found));
    }

    std::printf(
        "graph, %zu points x %zu dims, data %s, M 16, efC 40, ef 100, k=%zu, 2 threads, "
        "median of %d builds\n",
        n, kDims, latent == 0 ? "iid Gaussian" : "32-d latent + noise", kTop, reps);
    std::printf("  %-22s build %7.2f s  search %7.1f us  recall@10 %.3f\n", "MemoryIndex",
                median(our_build), median(our_lat) * 1e6, median(our_recall));
    std::printf("  %-22s build %7.2f s  search %7.1f us  recall@10 %.3f\n", "hnswlib InnerProduct",
                median(their_build), median(their_lat) * 1e6, median(their_recall));
    std::printf("  %-22s                  search %7.1f us  recall@10 1.000\n", "naive scalar scan",
                median(naive_lat) * 1e6);
    std::printf("  ratio ours/hnswlib: build %.2f  search %.2f\n",
                median(our_build) / median(their_build), median(our_lat) / median(their_lat));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Caps TBB parallelism at two for as long as this object lives, which is the whole of main.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 2);
    std::vector<size_t> sizes;
    // strtoull returns 0 for a non-numeric argument.
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    if (sizes.empty()) sizes = {10000, 100000};

    bench_exact(unit_vectors(kQueries, 99));
    for (size_t latent : {size_t{0}, size_t{32}}) {
        // Sizes up to 20,000 are built three times and larger sizes once.
        for (size_t n : sizes) bench_graph(n, latent, n <= 20000 ? 3 : 1);
    }
    return 0;
}
