// Calling the host's embedder and reading its vectors.
#include "embedder.h"

namespace norvex_python {

namespace {

// A str attribute of obj, or nothing (an absent or non-str attribute is not an error).
std::optional<std::string> str_attribute(PyObject* obj, const char* name) {
    Ref value(PyObject_GetAttrString(obj, name));
    if (!value) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (!PyUnicode_Check(value.get())) return std::nullopt;
    std::string_view text;
    if (!to_text(value.get(), text)) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(text);
}

}  // namespace

std::string embedder_name(PyObject* embedder) {
    if (auto name = str_attribute(embedder, "name"); name && !name->empty()) return *name;
    PyObject* named = embedder;
    auto qualname = str_attribute(named, "__qualname__");
    if (!qualname) {
        named = reinterpret_cast<PyObject*>(Py_TYPE(embedder));
        qualname = str_attribute(named, "__qualname__");
    }
    const std::string module = str_attribute(named, "__module__").value_or("");
    const std::string local = qualname.value_or("embedder");
    return module.empty() ? local : module + "." + local;
}

std::vector<std::vector<float>> embed_texts(PyObject* embedder,
                                            const std::vector<std::string_view>& texts) {
    Ref batch = py_list(static_cast<Py_ssize_t>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i)
        list_set(batch, static_cast<Py_ssize_t>(i), py_str(texts[i]));
    Ref result = Ref::checked(PyObject_CallOneArg(embedder, batch.get()));
    if (PyUnicode_Check(result.get()) || !PySequence_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "embedder: expected a list of vectors, got '%s'",
                     Py_TYPE(result.get())->tp_name);
        throw PythonError{};
    }
    Ref items = Ref::checked(PySequence_Fast(result.get(), "embedder: expected a list of vectors"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    if (n != static_cast<Py_ssize_t>(texts.size())) {
        PyErr_Format(PyExc_ValueError, "embedder: returned %zd vectors for %zu texts", n,
                     texts.size());
        throw PythonError{};
    }
    std::vector<std::vector<float>> vectors(texts.size());
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!to_embedding(PySequence_Fast_GET_ITEM(items.get(), i), vectors[i])) {
            rewrite_type_error("embedder");
            throw PythonError{};
        }
    }
    return vectors;
}

}  // namespace norvex_python
