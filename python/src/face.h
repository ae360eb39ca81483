// Method faces: what Python sees of a bound class's methods. Each nanobind method of the class
// is replaced by a face that keeps the form the module promises: a docstring that is only the
// documentation text and a `__text_signature__` ("($self, a, b=None)"), so that help() and
// inspect show them; CPython's own wording for missing, repeated, unknown or surplus
// arguments; and the checked-argument layer's refusal raised with the argument's name. A
// face matches the arguments, opens the call (the owner's hooks), passes them on to the
// nanobind function and closes the call. The nanobind function stays reachable as the face's
// `__nb_func__` (not `__wrapped__`, which inspect would follow): the stub generator reads its
// types.
#pragma once

#include <nanobind/nanobind.h>

#include <string_view>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace norvex_python {

// What the owning class does around every call of one of its methods.
struct CallHooks {
    // Before the arguments are converted, with self checked to be an instance: false with a
    // Python error set refuses the call.
    bool (*open)(PyObject* self) = nullptr;
    // After the call, whatever its outcome, with the pending error (if any) set aside.
    void (*close)(PyObject* self) = nullptr;
    // Last, after close: for work that may run Python code (the log events).
    void (*after)() = nullptr;
};

struct FaceOptions {
    CallHooks hooks;
    // The methods whose leading parameters keep the errors fixed when they were first
    // specified (only a TypeError names its argument, and an invalid UUID does not), with the
    // number of such parameters; every other parameter names itself in every error.
    std::vector<std::pair<std::string_view, size_t>> original;
    // Methods that are no call on the value (closing it): the hooks do not open and close them.
    std::vector<std::string_view> unhooked;
};

// Replaces every nanobind method in the class's dict (including __init__) by its face.
// Construction goes through the __init__ face as well, so that the constructor's arguments
// are matched and named alike.
void install_faces(nb::handle cls, FaceOptions options);

}  // namespace norvex_python
