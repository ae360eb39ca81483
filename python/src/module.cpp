// The extension module norvex_python._native: the class PyNorvex and the function recover,
// which the package norvex_python re-exports. Engine errors reach Python as the classes of
// norvex_python._errors (RuntimeError subclasses: InvalidInput, NotFound, StorageError,
// ReadOnly, Closed) carrying their display text ("Storage error: ..."); engine events go to the
// logger "norvex_core".
#include <nanobind/nanobind.h>

#include "engine_class.h"
#include "errors.h"
#include "log_sink.h"
#include "recover.h"
#include "records/error.h"

namespace nb = nanobind;

NB_MODULE(_native, m) {
    m.doc() = "";
    // Any C++ error that escapes an operation is reported the same way rather than crossing
    // into C; allocation failure stays MemoryError.
    norvex_python::load_error_classes();
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const norvex_core::NorvexError& e) {
            PyErr_SetString(norvex_python::error_class_of(e), e.display().c_str());
        } catch (const norvex_python::EngineClosed& e) {
            PyErr_SetString(norvex_python::error_class(norvex_python::ErrorClass::Closed),
                            e.what());
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& e) {
            PyErr_SetString(norvex_python::error_class(norvex_python::ErrorClass::Base),
                            e.what());
        }
    });
    norvex_python::install_log_sink();
    norvex_python::bind_engine_class(m);
    norvex_python::bind_recover(m);
}
