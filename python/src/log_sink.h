// Engine events to Python's logging. The engine may emit them on any thread, with its own
// locks held and without the interpreter lock, so the sink only queues them (per thread);
// every method hands its thread's events (and those of threads that never return to Python)
// to the logger "norvex_core" once it holds the interpreter lock again.
#pragma once

namespace norvex_python {

// Installs the sink and gives the logger a NullHandler, so nothing reaches stderr unless the
// host configures logging. Throws nb::python_error on failure.
void install_log_sink();
// Passes the queued events to Python's logging. Keeps a pending exception as it is; a failure
// inside logging is dropped rather than turned into the method's error.
void flush_log_events() noexcept;

// True while this thread is inside a call of an engine (defined by the class's calls).
bool inside_a_call();

}  // namespace norvex_python
