/*
 * Maps engine failures to the Python exception classes defined in norvex_python._errors.
 * load_error_classes fills a six-slot table once, error_class reads one slot by ErrorClass value,
 * and error_class_of picks the slot for an engine error. Any slot still empty gives RuntimeError.
 */
#include "errors.h"

namespace nb = nanobind;

namespace norvex_python {

namespace {
// Owned for the life of the process: the translator may run while the interpreter ends.
PyObject* g_classes[6] = {};
}  // namespace

void load_error_classes() {
    // Listed in ErrorClass order, so slot i of g_classes receives the class named names[i].
    static const char* const names[6] = {"NorvexError",  "InvalidInput", "NotFound",
                                         "StorageError", "ReadOnly",     "Closed"};
    nb::object module = nb::steal(PyImport_ImportModule("norvex_python._errors"));
    if (!module.is_valid()) {
        // A failed import leaves every slot empty, so every error raises RuntimeError.
        PyErr_Clear();
        return;
    }
    for (int i = 0; i < 6; ++i) {
        PyObject* cls = PyObject_GetAttrString(module.ptr(), names[i]);
        if (cls == nullptr) {
            PyErr_Clear();
            continue;
        }
        g_classes[i] = cls;
    }
}

PyObject* error_class(ErrorClass which) {
    PyObject* cls = g_classes[static_cast<int>(which)];
    return cls ? cls : PyExc_RuntimeError;
}

PyObject* error_class_of(const norvex_core::NorvexError& e) {
    // Read-only is tested before the kind, so a read-only refusal raises ReadOnly whatever its
    // kind.
    if (e.read_only()) return error_class(ErrorClass::ReadOnly);
    switch (e.kind()) {
        case norvex_core::NorvexError::Kind::InvalidInput:
            return error_class(ErrorClass::InvalidInput);
        case norvex_core::NorvexError::Kind::NotFound:
            return error_class(ErrorClass::NotFound);
        case norvex_core::NorvexError::Kind::Storage:
            return error_class(ErrorClass::Storage);
    }
    return error_class(ErrorClass::Base);
}

}  // namespace norvex_python
