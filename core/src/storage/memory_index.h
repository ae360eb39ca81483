// MemoryIndex: cosine search over memory embeddings, exact below 1000 points and through
// an HNSW graph (built lazily inside a search) from 1000 points on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/uuid.h"

namespace norvex_core {

// One indexed embedding with its Euclidean norm (squares summed in index order, 32-bit).
struct Point {
    std::vector<float> vector;
    float norm = 0.0f;

    Point() = default;
    explicit Point(std::vector<float> v);
};

// Sum of the products of corresponding components over the first n of a and b.
float dot_prefix(const float* a, const float* b, size_t n) noexcept;

// The engine's cosine distance: 1 - dot / (norm_a * norm_b), the dot taken over the common
// prefix of the two vectors and the norms those of the full vectors; 1 when a norm is 0.
float cosine_distance(const Point& a, const Point& b) noexcept;

class MemoryIndex {
  public:
    // Below this many points every search is an exact scan.
    static constexpr size_t kGraphThreshold = 1000;
    static constexpr size_t kEfConstruction = 40;
    // Neighbours per element on the upper levels (twice as many on the lowest).
    static constexpr size_t kGraphLinks = 16;
    // Search breadth of the graph; also the most results one graph search yields.
    static constexpr size_t kEfSearch = 100;

    MemoryIndex();
    ~MemoryIndex();
    MemoryIndex(const MemoryIndex&) = delete;
    MemoryIndex& operator=(const MemoryIndex&) = delete;

    // Stores (or replaces) the point of `id`. Never fails. The graph is left as it is: a new
    // or replaced point reaches graph search only at the next rebuild.
    void insert(const Uuid& id, std::vector<float> vector);
    // Drops the point of `id`, if any. Never fails. Search stops returning it at once; the
    // graph keeps the element until the next rebuild, and a removal counts toward that rebuild
    // like an insert.
    void remove(const Uuid& id);
    bool contains(const Uuid& id) const;
    // Every indexed id, in no particular order.
    std::vector<Uuid> ids() const;
    // Up to k (id, similarity) pairs, most similar first. Never fails. From 1000 points on it
    // builds the graph when there is none or when more than 10 % of the last build's size has
    // been inserted since, and then yields at most 100 pairs.
    std::vector<std::pair<Uuid, float>> search(const std::vector<float>& query, size_t k);

    // ---- The graph as bytes, so that it outlives the process ----

    // Counts the graphs this index has built or imported; changes when a search rebuilds.
    uint64_t graph_generation() const;
    // The current graph's neighbour lists and ids (no vectors); empty when there is none.
    std::string export_graph() const;
    // Takes over a graph exported earlier, with the vectors of the points the index holds
    // now. Ids it no longer holds stay in the graph as elements no search returns; points it
    // holds beyond the graph's count toward the next rebuild like inserts. Returns why the
    // bytes were refused (and the index is left as it was), or an empty text.
    std::string import_graph(std::string_view bytes);

    // State for tests; each takes the lock.
    size_t size() const;
    size_t inserts_since_build() const;
    size_t built_len() const;
    bool has_graph() const;

  private:
    struct Graph;
    struct CosineSpaceHolder;

    void rebuild_hnsw();
    static std::function<const float*(size_t, std::vector<float>&)> lay_out(
        Graph& graph, const std::vector<const Point*>& sources);

    mutable std::shared_mutex mutex_;
    std::unordered_map<Uuid, Point, UuidHash> points_;
    std::unique_ptr<Graph> graph_;
    size_t inserts_since_build_ = 0;  // inserts and removals: the rebuild threshold counts both
    size_t removed_since_build_ = 0;  // graph elements no search may return
    size_t built_len_ = 0;
    uint64_t graph_generation_ = 0;
};

// The exact scan: every point of nonzero norm whose similarity to `query` is finite, the k
// most similar, highest first. Empty when the query is empty or of norm 0.
std::vector<std::pair<Uuid, float>> brute_force_search(
    const std::unordered_map<Uuid, Point, UuidHash>& points, const std::vector<float>& query,
    size_t k);

}  // namespace norvex_core
