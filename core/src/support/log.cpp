/*
 * Keeps the installed consumer behind a mutex and mirrors whether one is present in an atomic flag
 * for the cheap enabled() check. emit copies the shared pointer under the lock and calls the
 * consumer outside it, so one call may finish on a consumer that set_sink has just replaced.
 */
#include "support/log.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace norvex_core::log {

namespace {
std::atomic<bool> g_enabled{false};
std::mutex g_mutex;
std::shared_ptr<const Sink> g_sink;  // the only global of the library
}  // namespace

void set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sink = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
    g_enabled.store(g_sink != nullptr, std::memory_order_relaxed);
}

bool enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
    std::shared_ptr<const Sink> sink;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        sink = g_sink;
    }
    if (sink) (*sink)(level, kTarget, message, fields);
}

}  // namespace norvex_core::log
