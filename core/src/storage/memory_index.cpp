// MemoryIndex: exact cosine scan below 1000 points, an HNSW graph over a snapshot of the
// points from 1000 on. The graph stores a small descriptor per element (pointer, length,
// norm) so that vectors of different lengths can meet in the engine's own distance.
#include "storage/memory_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>

// Only our own space is used here; keeping hnswlib's SIMD spaces out of this unit also
// keeps its non-inline CPU-probe helpers out of the library.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace norvex_core {

namespace {

float norm_of(const float* v, size_t n) noexcept {
    float sum = 0.0f;
    for (size_t i = 0; i < n; ++i) sum += v[i] * v[i];  // index order, as promised
    return std::sqrt(sum);
}

// What a graph element (or a graph query) holds: a view of its vector in the graph's own
// snapshot, with the norm computed when the snapshot was taken.
struct PointRef {
    const float* data;
    uint32_t len;
    float norm;
};
static_assert(sizeof(PointRef) == 16);

float ref_distance(const void* a_ptr, const void* b_ptr, const void*) {
    PointRef a, b;
    std::memcpy(&a, a_ptr, sizeof a);  // graph element storage carries no alignment promise
    std::memcpy(&b, b_ptr, sizeof b);
    const float dot = dot_prefix(a.data, b.data, std::min(a.len, b.len));
    const float denom = a.norm * b.norm;
    return denom == 0.0f ? 1.0f : 1.0f - dot / denom;
}

class CosineSpace final : public hnswlib::SpaceInterface<float> {
  public:
    size_t get_data_size() override { return sizeof(PointRef); }
    hnswlib::DISTFUNC<float> get_dist_func() override { return &ref_distance; }
    void* get_dist_func_param() override { return nullptr; }
};

uint32_t clamp_len(size_t n) {
    // Vectors of 2^32 components or more are outside the design, like graphs of 2^32 points.
    return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Point::Point(std::vector<float> v) : vector(std::move(v)) {
    norm = norm_of(vector.data(), vector.size());
}

// Sixteen independent lanes let the compiler keep two AVX2 (or four SSE) accumulators busy
// without reassociating a single sum; the clones pick AVX2 at load time where it exists.
__attribute__((target_clones("avx2", "default"))) float dot_prefix(const float* a, const float* b,
                                                                   size_t n) noexcept {
    constexpr size_t kLanes = 16;
    float acc[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (size_t j = 0; j < kLanes; ++j) acc[j] += a[i + j] * b[i + j];
    }
    float tail = 0.0f;
    for (; i < n; ++i) tail += a[i] * b[i];
    for (size_t width = kLanes / 2; width > 0; width /= 2) {
        for (size_t j = 0; j < width; ++j) acc[j] += acc[j + width];
    }
    return acc[0] + tail;
}

float cosine_distance(const Point& a, const Point& b) noexcept {
    const PointRef ra{a.vector.data(), clamp_len(a.vector.size()), a.norm};
    const PointRef rb{b.vector.data(), clamp_len(b.vector.size()), b.norm};
    return ref_distance(&ra, &rb, nullptr);
}

// The graph of the last build with its own copy of the points: every vector of the build
// in one contiguous arena, element i of the graph carrying label i and ids[i].
struct MemoryIndex::Graph {
    std::vector<float> arena;
    std::vector<Uuid> ids;
    CosineSpace space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;
};

MemoryIndex::MemoryIndex() = default;
MemoryIndex::~MemoryIndex() = default;

void MemoryIndex::insert(const Uuid& id, std::vector<float> vector) {
    Point point(std::move(vector));  // norm computed before the lock is taken
    std::unique_lock lock(mutex_);
    points_.insert_or_assign(id, std::move(point));
    ++inserts_since_build_;
}

std::vector<std::pair<Uuid, float>> MemoryIndex::search(const std::vector<float>& query, size_t k) {
    std::unique_lock lock(mutex_);
    if (points_.empty()) return {};
    if (points_.size() < kGraphThreshold) return brute_force_search(points_, query, k);

    if (!graph_ ||
        static_cast<float>(inserts_since_build_) > static_cast<float>(built_len_) * 0.1f) {
        rebuild_hnsw();
    }
    if (!graph_) return brute_force_search(points_, query, k);

    const size_t want = std::min(k, kEfSearch);
    if (want == 0) return {};
    const PointRef q{query.data(), clamp_len(query.size()), norm_of(query.data(), query.size())};
    auto found = graph_->hnsw->searchKnn(&q, want);  // farthest on top

    std::vector<std::pair<Uuid, float>> out(found.size());
    size_t n = found.size();
    while (!found.empty()) {
        const auto& [distance, label] = found.top();
        out[--n] = {graph_->ids[label], 1.0f - distance};
        found.pop();
    }
    // Vectors holding NaN or infinities give no meaningful similarity; like the exact scan,
    // leave them out rather than hand callers a score that poisons their ranking.
    std::erase_if(out, [](const auto& pair) { return !std::isfinite(pair.second); });
    return out;
}

void MemoryIndex::rebuild_hnsw() {
    auto graph = std::make_unique<Graph>();
    const size_t n = points_.size();
    size_t total = 0;
    graph->ids.reserve(n);
    for (const auto& [id, point] : points_) {
        graph->ids.push_back(id);
        total += point.vector.size();
    }
    graph->arena.resize(total);

    std::vector<PointRef> refs;
    refs.reserve(n);
    float* cursor = graph->arena.data();
    for (const auto& [id, point] : points_) {
        const size_t len = point.vector.size();
        std::copy_n(point.vector.data(), len, cursor);
        refs.push_back({cursor, clamp_len(len), norm_of(cursor, len)});
        cursor += len;
    }

    const size_t seed = std::random_device{}();
    graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &graph->space, std::max<size_t>(n, 1), 16, kEfConstruction, seed);
    graph->hnsw->setEf(kEfSearch);
    if (n > 0) {
        // The first point becomes the entry point on its own; the rest go in parallel.
        graph->hnsw->addPoint(&refs[0], 0);
        tbb::parallel_for(tbb::blocked_range<size_t>(1, n), [&](const auto& range) {
            for (size_t i = range.begin(); i != range.end(); ++i)
                graph->hnsw->addPoint(&refs[i], i);
        });
    }

    graph_ = std::move(graph);
    inserts_since_build_ = 0;
    built_len_ = n;
}

size_t MemoryIndex::size() const {
    std::shared_lock lock(mutex_);
    return points_.size();
}

size_t MemoryIndex::inserts_since_build() const {
    std::shared_lock lock(mutex_);
    return inserts_since_build_;
}

size_t MemoryIndex::built_len() const {
    std::shared_lock lock(mutex_);
    return built_len_;
}

bool MemoryIndex::has_graph() const {
    std::shared_lock lock(mutex_);
    return graph_ != nullptr;
}

std::vector<std::pair<Uuid, float>> brute_force_search(
    const std::unordered_map<Uuid, Point, UuidHash>& points, const std::vector<float>& query,
    size_t k) {
    const float query_norm = norm_of(query.data(), query.size());
    if (query.empty() || query_norm == 0.0f) return {};

    std::vector<std::pair<Uuid, float>> scored;
    scored.reserve(points.size());
    for (const auto& [id, point] : points) {
        if (point.norm == 0.0f) continue;
        const size_t n = std::min(point.vector.size(), query.size());
        const float similarity =
            dot_prefix(query.data(), point.vector.data(), n) / (point.norm * query_norm);
        if (std::isfinite(similarity)) scored.emplace_back(id, similarity);
    }

    const auto higher = [](const auto& x, const auto& y) { return x.second > y.second; };
    if (scored.size() > k) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<ptrdiff_t>(k), scored.end(),
                         higher);
        scored.resize(k);
    }
    std::sort(scored.begin(), scored.end(), higher);
    return scored;
}

}  // namespace norvex_core
