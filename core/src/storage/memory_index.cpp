// Placeholder until the index lands: holds nothing, finds nothing.
#include "storage/memory_index.h"

namespace norvex_core {
MemoryIndex::MemoryIndex() = default;
MemoryIndex::~MemoryIndex() = default;
void MemoryIndex::insert(const Uuid&, std::vector<float>) {}
std::vector<std::pair<Uuid, float>> MemoryIndex::search(const std::vector<float>&, size_t) {
    return {};
}
}  // namespace norvex_core
