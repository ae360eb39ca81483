// The module function recover (recover.cpp).
#pragma once

#include <nanobind/nanobind.h>

namespace norvex_python {

// Defines norvex_python._native.recover, which the package re-exports.
void bind_recover(nanobind::module_& m);

}  // namespace norvex_python
