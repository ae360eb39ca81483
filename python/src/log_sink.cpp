// Engine events to Python's logging. The engine emits events on whatever thread runs it, with
// its own locks held and without the interpreter lock; so the sink only appends a copy to a
// queue, and flush_log_events, run by every method once it holds the interpreter lock again,
// hands them to logging.getLogger("norvex_core").
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "support/log.h"

namespace norvex_python {

namespace {

namespace log = norvex_core::log;

struct Event {
    log::Level level;
    std::string text;                                  // message, then "(name=value, ...)"
    std::vector<std::pair<std::string, std::string>> fields;
};

// Per queue, at most this many events wait; beyond it they are counted and reported as one
// warning, so a flood (a file full of damaged rows) cannot grow memory without bound.
constexpr size_t kMaxQueued = 10000;

struct Queue {
    std::vector<Event> events;
    size_t dropped = 0;

    void push(Event e) {
        if (events.size() < kMaxQueued) {
            events.push_back(std::move(e));
        } else {
            ++dropped;
        }
    }
};

// Events of a thread inside a call wait for that same call to end.
thread_local Queue t_queue;
// Events of other threads (the constructor's, and of worker threads the engine's libraries
// start, which never return to Python) wait here for the next flush on any thread.
std::mutex g_shared_mutex;
Queue g_shared;  // guarded by g_shared_mutex

PyObject* g_logger = nullptr;  // logging.getLogger("norvex_core"), kept for the process

void sink(log::Level level, std::string_view /*target*/, std::string_view message,
          std::initializer_list<log::Field> fields) {
    Event e{level, std::string(message), {}};
    if (fields.size() > 0) {
        e.text += " (";
        bool first = true;
        for (const log::Field& f : fields) {
            if (!first) e.text += ", ";
            first = false;
            e.text.append(f.name);
            e.text += '=';
            e.text.append(f.value);
            e.fields.emplace_back(std::string(f.name), std::string(f.value));
        }
        e.text += ')';
    }
    if (inside_a_call()) {
        t_queue.push(std::move(e));
    } else {
        std::lock_guard<std::mutex> lock(g_shared_mutex);
        g_shared.push(std::move(e));
    }
}

int python_level(log::Level level) {
    return level == log::Level::Warn ? 30 /* logging.WARNING */ : 20 /* logging.INFO */;
}

// logger.log(level, "%s", text, extra={"norvex_fields": {...}}); errors are left pending.
bool log_one(const Event& e) {
    const int level = python_level(e.level);
    Ref enabled(PyObject_CallMethod(g_logger, "isEnabledFor", "i", level));
    if (!enabled) return false;
    const int yes = PyObject_IsTrue(enabled.get());
    if (yes < 0) return false;
    if (yes == 0) return true;
    Ref fields(PyDict_New());
    if (!fields) return false;
    for (const auto& [name, value] : e.fields) {
        Ref v(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
        if (!v || PyDict_SetItemString(fields.get(), name.c_str(), v.get()) < 0) return false;
    }
    Ref extra(Py_BuildValue("{s:O}", "norvex_fields", fields.get()));
    Ref method(PyObject_GetAttrString(g_logger, "log"));
    Ref text(PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "replace"));
    if (!extra || !method || !text) return false;
    Ref args(Py_BuildValue("(isO)", level, "%s", text.get()));
    Ref kwargs(Py_BuildValue("{s:O}", "extra", extra.get()));
    if (!args || !kwargs) return false;
    Ref done(PyObject_Call(method.get(), args.get(), kwargs.get()));
    return static_cast<bool>(done);
}

void deliver(Queue& q) {
    for (const Event& e : q.events) {
        if (!log_one(e)) PyErr_Clear();  // a failing handler must not fail the engine call
    }
    if (q.dropped > 0) {
        Event summary{log::Level::Warn,
                      std::to_string(q.dropped) + " further engine events were dropped",
                      {}};
        if (!log_one(summary)) PyErr_Clear();
    }
}

}  // namespace

bool install_log_sink() {
    if (g_logger == nullptr) {
        Ref logging(PyImport_ImportModule("logging"));
        if (!logging) return false;
        Ref logger(PyObject_CallMethod(logging.get(), "getLogger", "s", "norvex_core"));
        if (!logger) return false;
        // A library adds a NullHandler so that, with logging unconfigured, its warnings do
        // not reach stderr through logging's last-resort handler.
        Ref null_handler(PyObject_CallMethod(logging.get(), "NullHandler", nullptr));
        if (!null_handler) return false;
        Ref added(PyObject_CallMethod(logger.get(), "addHandler", "O", null_handler.get()));
        if (!added) return false;
        g_logger = logger.release();
    }
    log::set_sink(&sink);
    return true;
}

void flush_log_events() noexcept {
    if (g_logger == nullptr) return;
    Queue mine;
    std::swap(mine, t_queue);
    Queue shared;
    {
        std::lock_guard<std::mutex> lock(g_shared_mutex);
        std::swap(shared, g_shared);
    }
    if (mine.events.empty() && shared.events.empty() && !mine.dropped && !shared.dropped) return;
    // The method's own error, if any, is set aside and restored afterwards.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
#endif
    try {
        deliver(shared);
        deliver(mine);
    } catch (...) {
        // Out of memory while rendering: the events are lost, the call's outcome is not.
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, tb);
#endif
}

}  // namespace norvex_python
