// Engine events to Python's logging. The engine emits events on whatever thread runs it, with
// its own locks held and without the interpreter lock; so the sink only appends a copy to a
// queue, and flush_log_events, run by every method once it holds the interpreter lock again,
// hands them to logging.getLogger("norvex_core").
#include "log_sink.h"

#include <nanobind/nanobind.h>

#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/log.h"

namespace nb = nanobind;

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
    nb::object enabled = nb::steal(PyObject_CallMethod(g_logger, "isEnabledFor", "i", level));
    if (!enabled.is_valid()) return false;
    const int yes = PyObject_IsTrue(enabled.ptr());
    if (yes < 0) return false;
    if (yes == 0) return true;
    nb::object fields = nb::steal(PyDict_New());
    if (!fields.is_valid()) return false;
    for (const auto& [name, value] : e.fields) {
        nb::object v = nb::steal(
            PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace"));
        if (!v.is_valid() || PyDict_SetItemString(fields.ptr(), name.c_str(), v.ptr()) < 0)
            return false;
    }
    nb::object extra = nb::steal(Py_BuildValue("{s:O}", "norvex_fields", fields.ptr()));
    nb::object method = nb::steal(PyObject_GetAttrString(g_logger, "log"));
    nb::object text = nb::steal(
        PyUnicode_DecodeUTF8(e.text.data(), static_cast<Py_ssize_t>(e.text.size()), "replace"));
    if (!extra.is_valid() || !method.is_valid() || !text.is_valid()) return false;
    nb::object args = nb::steal(Py_BuildValue("(isO)", level, "%s", text.ptr()));
    nb::object kwargs = nb::steal(Py_BuildValue("{s:O}", "extra", extra.ptr()));
    if (!args.is_valid() || !kwargs.is_valid()) return false;
    nb::object done = nb::steal(PyObject_Call(method.ptr(), args.ptr(), kwargs.ptr()));
    return done.is_valid();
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

void install_log_sink() {
    if (g_logger == nullptr) {
        nb::module_ logging = nb::module_::import_("logging");
        nb::object logger = logging.attr("getLogger")("norvex_core");
        // A library adds a NullHandler so that, with logging unconfigured, its warnings do
        // not reach stderr through logging's last-resort handler.
        logger.attr("addHandler")(logging.attr("NullHandler")());
        g_logger = logger.release().ptr();
    }
    log::set_sink(&sink);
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
