// A small logging facade: events with a level, a target, a message and named fields.
// No consumer is installed by default, so an event costs one relaxed atomic load.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace norvex_core::log {

enum class Level { Info, Warn };

struct Field {
    std::string_view name;
    std::string_view value;
};

using Sink = std::function<void(Level, std::string_view target, std::string_view message,
                                std::initializer_list<Field> fields)>;

// Installs (or, with an empty function, removes) the process-wide consumer.
void set_sink(Sink sink);
bool enabled();
void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});

inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled()) emit(Level::Info, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled()) emit(Level::Warn, message, fields);
}

constexpr std::string_view kTarget = "norvex_core";

}  // namespace norvex_core::log
