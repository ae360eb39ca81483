// MemoryIndex: exact cosine scan below 1000 points, an HNSW graph over a snapshot of the
// points from 1000 on. The graph stores a small descriptor per element (pointer, length,
// norm) so that vectors of different lengths can meet in the engine's own distance.
#include "storage/memory_index.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <limits>
#include <mutex>
#include <random>

// Only our own space is used here; keeping hnswlib's SIMD spaces out of this unit also
// keeps its non-inline CPU-probe helpers out of the library.
#define NO_MANUAL_VECTORIZATION
#include <hnswlib/hnswlib.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <thread>

namespace norvex_core {

namespace {

// Runs body(first, last) over pieces of [begin, end) on several threads and returns when all
// are done. oneTBB's work stealing in the usual build; in the thread-sanitizer build plain
// threads, whose start and join the sanitizer sees (TBB hands work over inside its own
// uninstrumented library, so every access after its join would look like a race).
template <class Body>
void parallel_over(size_t begin, size_t end, Body&& body) {
#if defined(__SANITIZE_THREAD__)
    const size_t workers = std::max<size_t>(2, std::thread::hardware_concurrency());
    const size_t step = (end - begin + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (size_t first = begin; first < end; first += step)
        threads.emplace_back([&body, first, last = std::min(end, first + step)] { body(first, last); });
    for (std::thread& t : threads) t.join();
#else
    tbb::parallel_for(tbb::blocked_range<size_t>(begin, end),
                      [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
#endif
}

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

// The space of one graph, made once its layout is known.
struct MemoryIndex::CosineSpaceHolder {
    explicit CosineSpaceHolder(size_t capacity) : space(capacity) {}
    CosineSpace space;
};

// The graph of the last build with its own copy of the points (inside the graph's
// elements, or in `arena` for the pointer layout); label i is ids[i].
struct MemoryIndex::Graph {
    std::vector<float> arena;
    std::vector<Uuid> ids;
    std::unique_ptr<CosineSpaceHolder> space;
    std::unique_ptr<hnswlib::HierarchicalNSW<float>> hnsw;  // destroyed before the space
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
    if (points_.erase(id) > 0) {
        ++inserts_since_build_;
        ++removed_since_build_;
    }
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
    // Elements removed since the build still take places among the nearest: ask for that
    // many more (up to the search breadth again), so that `want` remain once they are left out.
    auto found =
        graph_->hnsw->searchKnn(buffer.data(), want + std::min(removed_since_build_, kEfSearch));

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
    if (out.size() > want) out.resize(want);
    return out;
}

// Lays out the graph's copy of the points (`sources[label]`, nullptr for a point the index no
// longer holds, which gets an empty vector) and returns a function that writes element
// `label` as hnswlib copies it in: header, then the components when inline.
std::function<const float*(size_t, std::vector<float>&)> MemoryIndex::lay_out(
    Graph& graph, const std::vector<const Point*>& sources) {
    static const Point kEmpty;
    const size_t n = sources.size();
    size_t total = 0, longest = 0;
    for (const Point* point : sources) {
        const size_t len = point ? point->vector.size() : 0;
        total += len;
        longest = std::max(longest, len);
    }
    // Inline unless padding to the longest vector would more than double the stored floats.
    const bool inline_layout = longest > 0 && longest * n <= 2 * total;
    graph.space = std::make_unique<CosineSpaceHolder>(inline_layout ? longest : 0);
    const size_t data_size = graph.space->space.get_data_size();

    std::vector<const float*> arena_rows(n, nullptr);
    if (!inline_layout) {
        graph.arena.resize(total);
        float* cursor = graph.arena.data();
        for (size_t i = 0; i < n; ++i) {
            const std::vector<float>& v = (sources[i] ? sources[i] : &kEmpty)->vector;
            arena_rows[i] = cursor;
            cursor = std::copy(v.begin(), v.end(), cursor);
        }
    }
    // Each norm is recomputed from the copy.
    return [sources, arena_rows = std::move(arena_rows), inline_layout, data_size](
               size_t i, std::vector<float>& buffer) -> const float* {
        const std::vector<float>& v = (sources[i] ? sources[i] : &kEmpty)->vector;
        const float* row = inline_layout ? v.data() : arena_rows[i];
        const PointRef header{inline_layout ? nullptr : row, clamp_len(v.size()),
                              norm_of(row, v.size())};
        buffer.assign(data_size / sizeof(float), 0.0f);
        std::memcpy(buffer.data(), &header, sizeof header);
        if (inline_layout) std::copy(v.begin(), v.end(), buffer.begin() + sizeof header / 4);
        return buffer.data();
    };
}

void MemoryIndex::rebuild_hnsw() {
    const size_t n = points_.size();
    auto graph = std::make_unique<Graph>();
    // The snapshot: ids and points in map order; label i is ids[i].
    graph->ids.reserve(n);
    std::vector<const Point*> sources;
    sources.reserve(n);
    for (const auto& [id, point] : points_) {
        graph->ids.push_back(id);
        sources.push_back(&point);
    }
    const auto element = lay_out(*graph, sources);

    const size_t seed = std::random_device{}();
    graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &graph->space->space, std::max<size_t>(n, 1), kGraphLinks, kEfConstruction, seed);
    graph->hnsw->setEf(kEfSearch);
    if (n > 0) {
        // The first point becomes the entry point on its own; the rest go in parallel.
        std::vector<float> buffer;
        graph->hnsw->addPoint(element(0, buffer), 0);
        parallel_over(1, n, [&](size_t first, size_t last) {
            std::vector<float> local;
            for (size_t i = first; i != last; ++i) graph->hnsw->addPoint(element(i, local), i);
        });
    }

    graph_ = std::move(graph);
    inserts_since_build_ = 0;
    removed_since_build_ = 0;
    built_len_ = n;
    ++graph_generation_;
}

// ---- The graph as bytes -----------------------------------------------------------------------
//
// What a saved graph holds: a header naming this format and hnswlib's element layout (a file
// saved by a build with another layout is refused), the memory ids by label, and per element
// (by hnswlib's internal id) its label, level and neighbour lists. No vectors: those come
// from the index's points, which the engine reads from the memory rows anyway.

namespace {

constexpr uint32_t kGraphMagic = 0x4e564731;  // "NVG1"
constexpr uint32_t kGraphFormat = 1;
constexpr int kMaxGraphLevel = 64;  // hnswlib's levels are around log(n)/log(16)

class ByteWriter {
  public:
    template <class T>
    void put(const T& v) {
        append(&v, sizeof v);
    }
    void append(const void* p, size_t n) {
        out_.append(static_cast<const char*>(p), n);
    }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;
};

class ByteReader {
  public:
    explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& v) {
        return read(&v, sizeof v);
    }
    bool read(void* p, size_t n) {
        if (bytes_.size() - at_ < n) return false;
        std::memcpy(p, bytes_.data() + at_, n);
        at_ += n;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

  private:
    std::string_view bytes_;
    size_t at_ = 0;
};

struct GraphHeader {
    uint32_t magic = kGraphMagic;
    uint32_t format = kGraphFormat;
    uint64_t links = 0, links0 = 0, level0_bytes = 0, upper_bytes = 0;
    uint64_t count = 0;
    uint64_t entry = 0;
    int64_t max_level = 0;
    friend bool operator==(const GraphHeader&, const GraphHeader&) = default;
};

GraphHeader layout_of(const hnswlib::HierarchicalNSW<float>& h) {
    GraphHeader g;
    g.links = h.maxM_;
    g.links0 = h.maxM0_;
    g.level0_bytes = h.size_links_level0_;
    g.upper_bytes = h.size_links_per_element_;
    return g;
}

// True when every neighbour named in a list of `bytes` is below n and the list's count fits.
bool links_valid(const char* list, size_t max_links, size_t n) {
    hnswlib::linklistsizeint header;
    std::memcpy(&header, list, sizeof header);
    const size_t count = header & 0xFFFF;  // the low bytes; hnswlib keeps a flag above
    if (count > max_links) return false;
    for (size_t j = 0; j < count; ++j) {
        hnswlib::tableint neighbour;
        std::memcpy(&neighbour, list + sizeof header + j * sizeof neighbour, sizeof neighbour);
        if (neighbour >= n) return false;
    }
    return true;
}

}  // namespace

uint64_t MemoryIndex::graph_generation() const {
    std::shared_lock lock(mutex_);
    return graph_generation_;
}

std::string MemoryIndex::export_graph() const {
    std::shared_lock lock(mutex_);
    if (!graph_) return {};
    const hnswlib::HierarchicalNSW<float>& h = *graph_->hnsw;
    GraphHeader header = layout_of(h);
    header.count = h.cur_element_count;
    header.entry = h.enterpoint_node_;
    header.max_level = h.maxlevel_;
    ByteWriter out;
    out.put(header);
    for (const Uuid& id : graph_->ids) out.append(id.bytes.data(), id.bytes.size());
    for (size_t i = 0; i < header.count; ++i) {
        const char* element = h.data_level0_memory_ + i * h.size_data_per_element_;
        const uint64_t label = h.getExternalLabel(static_cast<hnswlib::tableint>(i));
        const int32_t level = h.element_levels_[i];
        out.put(label);
        out.put(level);
        out.append(element + h.offsetLevel0_, h.size_links_level0_);
        if (level > 0) out.append(h.linkLists_[i], h.size_links_per_element_ * level);
    }
    return out.take();
}

std::string MemoryIndex::import_graph(std::string_view bytes) {
    ByteReader in(bytes);
    GraphHeader header;
    if (!in.get(header) || header.magic != kGraphMagic) return "not a saved graph";
    if (header.format != kGraphFormat) return "saved by another format";
    const size_t n = header.count;
    constexpr size_t kLeastElementBytes = 16 + sizeof(uint64_t) + sizeof(int32_t);
    if (n == 0 || n > bytes.size() / kLeastElementBytes || header.entry >= n || header.max_level < 0 ||
        header.max_level > kMaxGraphLevel)
        return "damaged header";

    std::unique_lock lock(mutex_);
    auto graph = std::make_unique<Graph>();
    graph->ids.resize(n);
    for (Uuid& id : graph->ids)
        if (!in.read(id.bytes.data(), id.bytes.size())) return "truncated";
    // Points the index no longer holds keep their place in the graph with an empty vector
    // (never a result: search leaves out ids it does not hold) and count as changes.
    std::vector<const Point*> sources(n, nullptr);
    size_t missing = 0;
    for (size_t i = 0; i < n; ++i) {
        auto it = points_.find(graph->ids[i]);
        if (it == points_.end()) {
            ++missing;
        } else {
            sources[i] = &it->second;
        }
    }
    const auto element = lay_out(*graph, sources);
    graph->hnsw = std::make_unique<hnswlib::HierarchicalNSW<float>>(
        &graph->space->space, n, kGraphLinks, kEfConstruction, std::random_device{}());
    hnswlib::HierarchicalNSW<float>& h = *graph->hnsw;
    h.setEf(kEfSearch);
    GraphHeader expected = layout_of(h);
    expected.count = header.count;
    expected.entry = header.entry;
    expected.max_level = header.max_level;
    if (!(header == expected)) return "saved by a build with another graph layout";

    std::vector<bool> labelled(n, false);
    std::vector<float> buffer;
    for (size_t i = 0; i < n; ++i) {
        uint64_t label;
        int32_t level;
        if (!in.get(label) || !in.get(level)) return "truncated";
        if (label >= n || labelled[label] || level < 0 || level > header.max_level)
            return "damaged element";
        labelled[label] = true;
        char* slot = h.data_level0_memory_ + i * h.size_data_per_element_;
        if (!in.read(slot + h.offsetLevel0_, h.size_links_level0_)) return "truncated";
        if (!links_valid(slot + h.offsetLevel0_, h.maxM0_, n)) return "damaged links";
        std::memcpy(slot + h.offsetData_, element(label, buffer), h.data_size_);
        const hnswlib::labeltype external = label;
        std::memcpy(slot + h.label_offset_, &external, sizeof external);
        h.label_lookup_[external] = static_cast<hnswlib::tableint>(i);
        h.element_levels_[i] = level;
        // Counted as present before the upper lists are read, so that the destructor frees
        // what was allocated even when a later element is refused.
        h.cur_element_count = i + 1;
        if (level > 0) {
            const size_t upper = h.size_links_per_element_ * level;
            h.linkLists_[i] = static_cast<char*>(malloc(upper + 1));
            if (!h.linkLists_[i]) throw std::bad_alloc();
            std::memset(h.linkLists_[i], 0, upper + 1);
            if (!in.read(h.linkLists_[i], upper)) return "truncated";
            for (int32_t l = 0; l < level; ++l)
                if (!links_valid(h.linkLists_[i] + l * h.size_links_per_element_, h.maxM_, n))
                    return "damaged links";
        }
    }
    if (!in.done()) return "trailing bytes";
    if (h.element_levels_[header.entry] != header.max_level) return "damaged entry point";
    h.enterpoint_node_ = static_cast<hnswlib::tableint>(header.entry);
    h.maxlevel_ = static_cast<int>(header.max_level);

    // Points added since the save count toward the next rebuild, like inserts.
    const size_t added = points_.size() - (n - missing);
    graph_ = std::move(graph);
    built_len_ = n;
    inserts_since_build_ = missing + added;
    removed_since_build_ = missing;
    ++graph_generation_;
    return {};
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
