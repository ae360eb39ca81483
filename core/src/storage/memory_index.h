// MemoryIndex: cosine search over memory embeddings, exact below 1000 points and through
// an HNSW graph (built lazily inside a search) from 1000 points on.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "support/uuid.h"

namespace norvex_core {

class MemoryIndex {
public:
    MemoryIndex();
    ~MemoryIndex();
    MemoryIndex(const MemoryIndex&) = delete;
    MemoryIndex& operator=(const MemoryIndex&) = delete;

    // Stores (or replaces) the point of `id`. Never fails.
    void insert(const Uuid& id, std::vector<float> vector);
    // Up to k (id, similarity) pairs, most similar first. Never fails.
    std::vector<std::pair<Uuid, float>> search(const std::vector<float>& query, size_t k);
};

}  // namespace norvex_core
