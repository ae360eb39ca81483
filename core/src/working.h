// WorkingMemory: the engine's bounded in-process queue of memories. Nothing in the engine
// fills it yet; it exists so the engine object has its documented shape.
#pragma once

#include <cstddef>
#include <deque>

#include "types.h"

namespace norvex_core {

struct WorkingMemory {
    std::deque<MemObject> items;
    size_t capacity = 100;

    explicit WorkingMemory(size_t capacity_ = 100) : capacity(capacity_) {}
};

}  // namespace norvex_core
