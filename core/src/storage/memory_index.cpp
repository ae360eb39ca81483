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

// What a graph element (or a graph query) holds: a header with the vector's length and
// norm, then either the vector itself (inline layout, the usual case: the components sit
// next to the neighbour lists hnswlib already touches) or nothing, the header's pointer
// then naming the vector in the graph's arena (used when lengths differ so much that
// padding every element to the longest would waste more than the vectors take).
struct PointRef {
    const float* data;  // pointer layout only
    uint32_t len;
    float norm;
};
static_assert(sizeof(PointRef) == 16);

PointRef header_of(const void* p) {
    PointRef r;
    std::memcpy(&r, p, sizeof r);  // graph element storage carries no alignment promise
    return r;
}

const float* inline_data(const void* p) {
    return reinterpret_cast<const float*>(static_cast<const char*>(p) + sizeof(PointRef));
}

float cosine_of(float dot, float norm_a, float norm_b) {
    const float denom = norm_a * norm_b;
    return denom == 0.0f ? 1.0f : 1.0f - dot / denom;
}

float ref_distance(const void* a_ptr, const void* b_ptr, const void*) {
    const PointRef a = header_of(a_ptr), b = header_of(b_ptr);
    return cosine_of(dot_prefix(a.data, b.data, std::min(a.len, b.len)), a.norm, b.norm);
}

float inline_distance(const void* a_ptr, const void* b_ptr, const void*) {
    const PointRef a = header_of(a_ptr), b = header_of(b_ptr);
    return cosine_of(dot_prefix(inline_data(a_ptr), inline_data(b_ptr), std::min(a.len, b.len)),
                     a.norm, b.norm);
}

class CosineSpace final : public hnswlib::SpaceInterface<float> {
  public:
    // capacity: components stored inline per element; 0 selects the pointer layout.
    explicit CosineSpace(size_t capacity) : capacity_(capacity) {}
    size_t get_data_size() override { return sizeof(PointRef) + capacity_ * sizeof(float); }
    hnswlib::DISTFUNC<float> get_dist_func() override {
        return capacity_ > 0 ? &inline_distance : &ref_distance;
    }
    void* get_dist_func_param() override { return nullptr; }

  private:
    size_t capacity_;
};

uint32_t clamp_len(size_t n) {
    // Vectors of 2^32 components or more are outside the design, like graphs of 2^32 points.
    return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

}  // namespace

Point::Point(std::vector<float> v) : vector(std::move(v)) {
    norm = norm_of(vector.data(), vector.size());
}

// The clones' resolver runs while the program is being loaded, before ThreadSanitizer's
// runtime is up, and crashes when instrumented: that build keeps the portable clone only.
#if defined(__SANITIZE_THREAD__)
#define NORVEX_DOT_CLONES
#else
#define NORVEX_DOT_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Sixteen independent lanes let the compiler keep two AVX2 (or four SSE) accumulators busy
// without reassociating a single sum; the clones pick AVX2 at load time where it exists.
NORVEX_DOT_CLONES float dot_prefix(const float* a, const float* b, size_t n) noexcept {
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

// The graph of the last build with its own copy of the points (inside the graph's
// elements, or in `arena` for the pointer layout); element i carries label i and ids[i].
struct MemoryIndex::Graph {
    explicit Graph(size_t capacity) : space(capacity) {}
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

void MemoryIndex::remove(const Uuid& id) {
    std::unique_lock lock(mutex_);
    if (points_.erase(id) > 0) ++inserts_since_build_;
}

bool MemoryIndex::contains(const Uuid& id) const {
    std::shared_lock lock(mutex_);
    return points_.contains(id);
}

std::vector<Uuid> MemoryIndex::ids() const {
    std::shared_lock lock(mutex_);
    std::vector<Uuid> out;
    out.reserve(points_.size());
    for (const auto& [id, point] : points_) out.push_back(id);
    return out;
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
    // The query goes in both layouts at once: header pointer and inline copy.
    std::vector<float> buffer(sizeof(PointRef) / sizeof(float) + query.size());
    std::copy(query.begin(), query.end(), buffer.begin() + sizeof(PointRef) / sizeof(float));
    const PointRef header{inline_data(buffer.data()), clamp_len(query.size()),
                          norm_of(query.data(), query.size())};
    std::memcpy(buffer.data(), &header, sizeof header);
    auto found = graph_->hnsw->searchKnn(buffer.data(), want);  // farthest on top

    std::vector<std::pair<Uuid, float>> out(found.size());
    size_t n = found.size();
    while (!found.empty()) {
        const auto& [distance, label] = found.top();
        out[--n] = {graph_->ids[label], 1.0f - distance};
        found.pop();
    }
    // Vectors holding NaN or infinities give no meaningful similarity; like the exact scan,
    // leave them out rather than hand callers a score that poisons their ranking. Points
    // removed since the build are left out too.
    std::erase_if(out, [this](const auto& pair) {
        return !std::isfinite(pair.second) || !points_.contains(pair.first);
    });
    return out;
}

void MemoryIndex::rebuild_hnsw() {
    const size_t n = points_.size();
    size_t total = 0, longest = 0;
    for (const auto& [id, point] : points_) {
        total += point.vector.size();
        longest = std::max(longest, point.vector.size());
    }
    // Inline unless padding to the longest vector would more than double the stored floats.
    const bool inline_layout = longest > 0 && longest * n <= 2 * total;
    auto graph = std::make_unique<Graph>(inline_layout ? longest : 0);
    const size_t data_size = graph->space.get_data_size();

    // The snapshot: ids, and for the pointer layout the vectors, in map order; each norm is
    // recomputed from the copy.
    graph->ids.reserve(n);
    std::vector<const Point*> sources;
    sources.reserve(n);
    for (const auto& [id, point] : points_) {
        graph->ids.push_back(id);
        sources.push_back(&point);
    }
    std::vector<const float*> arena_rows(n, nullptr);
    if (!inline_layout) {
        graph->arena.resize(total);
        float* cursor = graph->arena.data();
        for (size_t i = 0; i < n; ++i) {
            cursor = std::copy(sources[i]->vector.begin(), sources[i]->vector.end(), cursor);
            arena_rows[i] = cursor - sources[i]->vector.size();
        }
    }
    // Element i as hnswlib copies it in: header, then the components when inline.
    const auto element = [&](size_t i, std::vector<float>& buffer) {
        const std::vector<float>& v = sources[i]->vector;
        const float* row = inline_layout ? v.data() : arena_rows[i];
        const PointRef header{inline_layout ? nullptr : row, clamp_len(v.size()),
                              norm_of(row, v.size())};
        buffer.assign(data_size / sizeof(float), 0.0f);
        std::memcpy(buffer.data(), &header, sizeof header);
        if (inline_layout) std::copy(v.begin(), v.end(), buffer.begin() + sizeof header / 4);
        return buffer.data();
    };

    const size_t seed = std::random_device{}();
    graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &graph->space, std::max<size_t>(n, 1), 16, kEfConstruction, seed);
    graph->hnsw->setEf(kEfSearch);
    if (n > 0) {
        // The first point becomes the entry point on its own; the rest go in parallel.
        std::vector<float> buffer;
        graph->hnsw->addPoint(element(0, buffer), 0);
        tbb::parallel_for(tbb::blocked_range<size_t>(1, n), [&](const auto& range) {
            std::vector<float> local;
            for (size_t i = range.begin(); i != range.end(); ++i) {
                graph->hnsw->addPoint(element(i, local), i);
            }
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
