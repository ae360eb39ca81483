// The exception classes of norvex_python (defined in norvex_python._errors, all RuntimeError
// subclasses) and which one each failure raises. The texts are the engine's own.
#pragma once

#include <nanobind/nanobind.h>

#include <stdexcept>

#include "records/error.h"

namespace norvex_python {

enum class ErrorClass { Base, InvalidInput, NotFound, Storage, ReadOnly, Closed };

// Reads the classes from norvex_python._errors; run once when the module is made. Until then
// (or should the import fail) every class is RuntimeError.
void load_error_classes();
PyObject* error_class(ErrorClass which);
// The class an engine error raises: by its kind, a read-only refusal as ReadOnly.
PyObject* error_class_of(const norvex_core::NorvexError& e);

// A call on an engine that is closed or closing ("the engine is closed").
struct EngineClosed : std::runtime_error {
    EngineClosed() : std::runtime_error("the engine is closed") {}
};

}  // namespace norvex_python
