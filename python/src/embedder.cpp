// Calling the host's embedder and reading its vectors.
#include "embedder.h"

#include <optional>

#include "checked.h"

namespace norvex_python {

namespace {

// A str attribute of obj, or nothing (an absent or non-str attribute is not an error).
std::optional<std::string> str_attribute(nb::handle obj, const char* name) {
    // PyObject_GetAttrString returns a new reference, or null with an exception set; clearing that
    // exception makes a missing attribute a plain "nothing" for the caller.
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Owning the reference here releases it on every return below, including the non-str case.
    nb::object owned = nb::steal(value);
    if (!PyUnicode_Check(value)) return std::nullopt;
    // The UTF-8 buffer belongs to the str object, so it is copied into a std::string before
    // `owned` drops that object.
    const char* utf8 = PyUnicode_AsUTF8(value);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(utf8);
}

}  // namespace

std::string embedder_name(nb::handle embedder) {
    // An empty `name` counts as absent, so the lookup falls through to the qualified name.
    if (auto name = str_attribute(embedder, "name"); name && !name->empty()) return *name;
    nb::handle named = embedder;
    auto qualname = str_attribute(named, "__qualname__");
    // When the callable itself has no str __qualname__, both names are read from its type instead,
    // so module and qualname always come from the same object.
    if (!qualname) {
        named = embedder.type();
        qualname = str_attribute(named, "__qualname__");
    }
    const std::string module = str_attribute(named, "__module__").value_or("");
    const std::string local = qualname.value_or("embedder");
    // Example: a function `embed` defined in module `app` gives "app.embed"; with no readable
    // `__module__` the result is just "embed", and with no qualname either it is "embedder".
    return module.empty() ? local : module + "." + local;
}

std::vector<std::vector<float>> embed_texts(nb::handle embedder,
                                            const std::vector<std::string_view>& texts) {
    nb::list batch;
    for (std::string_view text : texts)
        batch.append(nb::str(text.data(), text.size()));
    // The call passes the whole batch at once; an exception the embedder raises leaves this call
    // unchanged as nb::python_error.
    nb::object result = embedder(batch);
    // A str is itself a sequence, so it is rejected here by name; otherwise it would be read as a
    // sequence of one-character items.
    if (PyUnicode_Check(result.ptr()) || !PySequence_Check(result.ptr())) {
        PyErr_Format(PyExc_TypeError, "embedder: expected a list of vectors, got '%s'",
                     Py_TYPE(result.ptr())->tp_name);
        throw nb::python_error();
    }
    // PySequence_Fast gives a list or tuple, converting any other sequence once, so items can then
    // be indexed directly by GET_ITEM.
    nb::object items =
        nb::steal(PySequence_Fast(result.ptr(), "embedder: expected a list of vectors"));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    // Example: two texts and three vectors back raises "returned 3 vectors for 2 texts", before
    // any vector is read.
    if (n != static_cast<Py_ssize_t>(texts.size())) {
        PyErr_Format(PyExc_ValueError, "embedder: returned %zd vectors for %zu texts", n,
                     texts.size());
        throw nb::python_error();
    }
    std::vector<std::vector<float>> vectors(texts.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        try {
            // Each item is read with the same checks as an `embedding` argument.
            vectors[i] = Embedding::read(PySequence_Fast_GET_ITEM(items.ptr(), i)).value;
        } catch (const Refused&) {
            // A TypeError names the embedder, as an argument's names the argument.
            if (PyErr_ExceptionMatches(PyExc_TypeError))
                set_named_error(PyExc_TypeError, fetch_error(), "embedder");
            throw nb::python_error();
        }
    }
    return vectors;
}

}  // namespace norvex_python
