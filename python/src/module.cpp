// The extension module norvex_python._native: its only attribute is the class PyNorvex, which
// the package norvex_python re-exports (the class keeps "norvex_python" as its module).
#include "binding.h"
#include "py_norvex.h"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "norvex_python._native",  // m_name
    "",               // m_doc: empty
    -1,               // m_size: no per-module state
    nullptr,          // m_methods
    nullptr,          // m_slots
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__native() {
    PyTypeObject* type = norvex_python::pynorvex_type();
    if (type == nullptr) return nullptr;
    if (!norvex_python::install_log_sink()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (PyModule_AddType(module, type) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
