// The class PyNorvex: one engine per instance, held by the Python object.
#pragma once

#include <nanobind/nanobind.h>

namespace norvex_python {

// Defines the class in `m` (final; its module is the package norvex_python, which re-exports
// it) with its methods behind their faces (face.h).
void bind_engine_class(nanobind::module_& m);

}  // namespace norvex_python
