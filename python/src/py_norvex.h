// The Python class PyNorvex: one engine per instance, held by value.
#pragma once

#include "binding.h"

namespace norvex_python {

// Readies the class; returns NULL with an exception set on failure. The type is static and
// final (no Py_TPFLAGS_BASETYPE).
PyTypeObject* pynorvex_type();

}  // namespace norvex_python
