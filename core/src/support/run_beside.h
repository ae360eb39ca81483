// Two independent pieces of work at once: one on a worker thread, one on the caller's.
#pragma once

#include <exception>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#else
#include <oneapi/tbb/task_group.h>
#endif

namespace norvex_core {

// Runs `aside` on another thread while `here` runs on the calling thread, and returns once
// both have finished. An exception from either is rethrown after both finished (the one
// from `here` first). The two must not wait for each other: neither may take a lock the
// other holds while it runs.
// ThreadSanitizer builds use a plain thread, whose start and join the sanitizer sees (TBB
// hands work over inside its own uninstrumented library); other builds take a thread of
// TBB's pool, or run `aside` on the caller when none is free.
template <class Aside, class Here>
void run_beside(Aside&& aside, Here&& here) {
    std::exception_ptr aside_error;
    auto guarded = [&] {
        try {
            aside();
        } catch (...) {
            aside_error = std::current_exception();
        }
    };
#if defined(__SANITIZE_THREAD__)
    std::thread worker(guarded);
    try {
        here();
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
#else
    tbb::task_group group;
    group.run(guarded);
    try {
        here();
    } catch (...) {
        group.wait();
        throw;
    }
    group.wait();
#endif
    if (aside_error) std::rethrow_exception(aside_error);
}

}  // namespace norvex_core
