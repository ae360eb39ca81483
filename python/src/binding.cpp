// Argument matching, converters, error rewriting and result builders of the binding layer.
#include "binding.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "records/error.h"

namespace norvex_python {

namespace {

// Builds the name used in every argument error, "{owner}.{name}()" or "{name}()"; for owner
// "PyNorvex" and a signature named "retrieve" it gives "PyNorvex.retrieve()".
std::string callable_name(const Signature& sig, const char* owner) {
    std::string out;
    if (owner != nullptr) {
        out += owner;
        out += '.';
    }
    out.append(sig.name);
    out += "()";
    return out;
}

// Always returns false, so a failing check can end with `return type_error(...)` and leave the
// TypeError pending.
bool type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

// Rejects only surplus positional arguments; missing ones are found later by check_missing, once
// keywords have filled their slots. With required 1, positional 3 and nargs 4 the message reads
// "takes from 1 to 3 positional arguments but 4 were given"; with required and positional both 2
// it reads "takes 2 positional arguments".
bool check_positional(const Signature& sig, const char* owner, Py_ssize_t nargs) {
    if (static_cast<size_t>(nargs) <= sig.positional) return true;
    std::string msg = callable_name(sig, owner) + " takes ";
    if (sig.required >= sig.positional) {
        msg += std::to_string(sig.positional);
    } else {
        msg += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.positional);
    }
    msg += sig.positional == 1 && sig.required == 1 ? " positional argument"
                                                    : " positional arguments";
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    return type_error(msg);
}

// Puts one keyword argument into its slot.
bool bind_keyword(const Signature& sig, const char* owner, PyObject* key, PyObject* value,
                  Slots& slots) {
    if (!PyUnicode_Check(key)) {
        return type_error(callable_name(sig, owner) + " keywords must be strings");
    }
    Py_ssize_t len = 0;
    // Fails with an exception already set when the key cannot be encoded as UTF-8, for example a
    // lone surrogate; returning false passes that exception on.
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &len);
    if (utf8 == nullptr) return false;
    std::string_view name(utf8, static_cast<size_t>(len));
    // Scans every parameter, keyword-only ones included, so any parameter may be given by keyword.
    // A slot already filled means the same parameter arrived by position and by keyword, or twice
    // by keyword.
    for (size_t i = 0; i < sig.count; ++i) {
        if (sig.params[i] != name) continue;
        if (slots[i] != nullptr) {
            return type_error(callable_name(sig, owner) + " got multiple values for argument '" +
                              std::string(name) + "'");
        }
        slots[i] = value;
        return true;
    }
    return type_error(callable_name(sig, owner) + " got an unexpected keyword argument '" +
                      std::string(name) + "'");
}

// Only the leading `required` slots are checked, because parse_signature puts every parameter
// without a default first. With a, b and c missing the message ends "missing 3 required positional
// arguments: 'a', 'b' and 'c'".
bool check_missing(const Signature& sig, const char* owner, const Slots& slots) {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < sig.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(sig.params[i]);
    }
    if (missing.empty()) return true;
    std::string msg = callable_name(sig, owner) + " missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) msg += i + 1 == missing.size() ? " and " : ", ";
        msg += '\'';
        msg.append(missing[i]);
        msg += '\'';
    }
    return type_error(msg);
}

// The pending exception, normalised, as an owned reference (the indicator is cleared).
Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    // From 3.12 the interpreter hands over the normalised exception in one call and clears the
    // indicator; with nothing pending the Ref is empty.
    return Ref(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // The older API yields type, value and traceback separately. After normalisation the value
    // carries the traceback, so the type and traceback references can be dropped.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref(value);
#endif
}

bool is_numpy_bool(PyObject* obj) {
    // NumPy 2 names its scalar type numpy.bool, NumPy 1 numpy.bool_; matched by name so that
    // NumPy need not be importable.
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

bool cannot_convert(PyObject* obj, const char* target) {
    // For example "'int' object cannot be converted to 'str'", using the full type name of the
    // object given.
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", Py_TYPE(obj)->tp_name,
                 target);
    return false;
}

}  // namespace

// In a vectorcall, args holds nargs positional values followed by one value per name in kwnames,
// in the same order. The caller must pass slots all NULL, because the duplicate and missing checks
// read NULL as "not given".
bool match_fastcall(const Signature& sig, const char* owner, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Slots& slots) {
    if (!check_positional(sig, owner, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            if (!bind_keyword(sig, owner, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots)) {
                return false;
            }
        }
    }
    return check_missing(sig, owner, slots);
}

// Items from the tuple and from PyDict_Next are borrowed, so the slots stay valid only while args
// and kwargs live, which is the length of the call.
bool match_tuple_dict(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs,
                      Slots& slots) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (!check_positional(sig, owner, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!bind_keyword(sig, owner, key, value, slots)) return false;
        }
    }
    return check_missing(sig, owner, slots);
}

const char* short_type_name(PyTypeObject* type) {
    const char* dot = std::strrchr(type->tp_name, '.');
    return dot != nullptr ? dot + 1 : type->tp_name;
}

bool to_text(PyObject* obj, std::string_view& out) {
    // Anything but str or a str subclass is refused; bytes are not decoded.
    if (!PyUnicode_Check(obj)) return cannot_convert(obj, "str");
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);  // lives as long as obj
    if (utf8 == nullptr) return false;                      // e.g. a lone surrogate
    out = std::string_view(utf8, static_cast<size_t>(len));
    return true;
}

bool to_real(PyObject* obj, float& out) {
    // Accepts any object that float() would convert. Because -1.0 is also a valid result,
    // PyErr_Occurred decides whether the conversion failed.
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = static_cast<float>(value);
    return true;
}

bool to_count(PyObject* obj, uint64_t& out) {
    // __index__ refuses floats with a TypeError; a negative or too large value raises the
    // interpreter's own OverflowError, which callers pass on unchanged.
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // 2**64-1 comes back as the same bit pattern as the error value, so the pending exception is
    // what tells them apart.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_flag(PyObject* obj, bool& out) {
    // Accepts only True and False; an int such as 1 falls through to the TypeError.
    if (PyBool_Check(obj)) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth == 1;
        return true;
    }
    return cannot_convert(obj, "bool");
}

bool to_embedding(PyObject* obj, std::vector<float>& out) {
    // Refused before the sequence check, because a str is itself a sequence and would otherwise be
    // read character by character.
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
        return false;
    }
    if (!PySequence_Check(obj)) return cannot_convert(obj, "Sequence");
    Py_ssize_t hint = PySequence_Size(obj);
    if (hint < 0) {
        PyErr_Clear();  // only a capacity hint
        hint = 0;
    }
    out.clear();
    out.reserve(static_cast<size_t>(hint));
    Ref iter(PyObject_GetIter(obj));
    if (!iter) return false;
    // PyIter_Next returns NULL both at the end and on error, which is why the final result checks
    // PyErr_Occurred. A failed conversion leaves out holding the values read so far.
    while (PyObject* raw = PyIter_Next(iter.get())) {
        Ref item(raw);
        float value = 0;
        if (!to_real(item.get(), value)) return false;
        out.push_back(value);
    }
    return !PyErr_Occurred();
}

// With name "person_id" the message is "Invalid UUID: argument 'person_id': " followed by the
// parse error; an empty name leaves out the argument part.
bool to_uuid(std::string_view text, norvex_core::Uuid& out, std::string_view name) {
    try {
        out = norvex_core::Uuid::parse(text);
        return true;
    } catch (const norvex_core::UuidParseError& e) {
        std::string message = "Invalid UUID: ";
        if (!name.empty()) message += "argument '" + std::string(name) + "': ";
        message += e.what();
        PyErr_SetString(PyExc_RuntimeError, message.c_str());
        return false;
    }
}

namespace {
// Replaces the pending exception with one of class `type` whose message is "argument '{name}': "
// and the original's, taking over the original's cause.
void prefix_pending_error(PyObject* type, std::string_view name) {
    // From here on the original is owned only by this Ref. If str(), formatting or construction
    // fails, the original is dropped and the new failure is the pending exception. The original's
    // traceback is not carried over.
    Ref original = take_exception();
    Ref text(PyObject_Str(original.get()));
    if (!text) return;  // the failure of str() is now the pending exception
    std::string prefix = "argument '" + std::string(name) + "': ";
    Ref message(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
    if (!message) return;
    Ref replacement(PyObject_CallOneArg(type, message.get()));
    if (!replacement) return;
    // The new error takes over the original's cause (a new reference, or none).
    PyException_SetCause(replacement.get(), PyException_GetCause(original.get()));
    PyErr_SetObject(type, replacement.get());
}
}  // namespace

void rewrite_type_error(std::string_view name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) prefix_pending_error(PyExc_TypeError, name);
}

void name_conversion_error(std::string_view name) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        prefix_pending_error(PyExc_TypeError, name);
    } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        prefix_pending_error(PyExc_OverflowError, name);
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeError)) {
        // An encoding failure is re-raised as ValueError rather than UnicodeError, still naming
        // the argument.
        prefix_pending_error(PyExc_ValueError, name);
    }
}

void raise_conversion_error(std::string_view name) {
    name_conversion_error(name);
    throw PythonError{};
}

std::optional<norvex_core::Uuid> Args::optional_person_id() {
    // Absent or None returns before any parsing. uuid_error_name then looks at the parameter
    // optional_text has just moved past.
    std::optional<std::string_view> text = optional_text();
    if (!text) return std::nullopt;
    norvex_core::Uuid id;
    if (!to_uuid(*text, id, uuid_error_name())) throw PythonError{};
    return id;
}

Ref py_str(std::string_view utf8) {
    // The length is passed, so embedded NUL bytes are kept; bytes that are not valid UTF-8 make
    // the call fail and throw PythonError.
    return Ref::checked(
        PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

Ref py_uuid(const norvex_core::Uuid& id) {
    // Exactly 36 characters with no terminator, so the view is built from the buffer size and not
    // by searching for a NUL.
    char text[36];
    id.write_hyphenated(text);
    return py_str(std::string_view(text, sizeof text));
}

Ref py_float(float value) {
    // Widening float to double is exact.
    return Ref::checked(PyFloat_FromDouble(static_cast<double>(value)));
}

Ref py_count(uint64_t value) {
    return Ref::checked(PyLong_FromUnsignedLongLong(value));
}

Ref py_list(Py_ssize_t size) {
    // The new list's items start out NULL; each index must be filled through list_set before the
    // list reaches Python code.
    return Ref::checked(PyList_New(size));
}

void list_set(const Ref& list, Py_ssize_t i, Ref item) {
    // PyList_SET_ITEM steals the reference without a bounds check and without releasing what was
    // in the slot, so it is meant for the empty slots of a fresh list.
    PyList_SET_ITEM(list.get(), i, item.release());
}

void to_py_err(const std::exception& error) {
    // Engine errors carry their display text ("Storage error: ..."); any other C++ error
    // that escapes an operation is reported the same way rather than crossing into C.
    if (auto* engine_error = dynamic_cast<const norvex_core::NorvexError*>(&error)) {
        PyErr_SetString(PyExc_RuntimeError, engine_error->display().c_str());
    } else {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

}  // namespace norvex_python

namespace norvex_python {

namespace {
// The cells this thread is inside a call of; a handful at most (calls can nest only through
// Python code run during argument conversion).
thread_local std::vector<const void*> t_borrowed;
}  // namespace

bool borrowed_by_this_thread(const void* cell) {
    // A linear search, which is enough for the handful of entries nesting can produce.
    return std::find(t_borrowed.begin(), t_borrowed.end(), cell) != t_borrowed.end();
}

bool inside_a_call() {
    return !t_borrowed.empty();
}

void note_borrow(const void* cell) {
    // May throw bad_alloc; SharedBorrow calls this before raising the count, so a failure leaves
    // the count untouched.
    t_borrowed.push_back(cell);
}

void note_release(const void* cell) {
    // Searches from the innermost end, so that when one cell is borrowed by nested calls, the most
    // recent entry is removed first. std::next(it).base() is the forward iterator to the same
    // element. A cell that is not listed is ignored.
    auto it = std::find(t_borrowed.rbegin(), t_borrowed.rend(), cell);
    if (it != t_borrowed.rend()) t_borrowed.erase(std::next(it).base());
}

bool to_path(PyObject* obj, std::string& out) {
    // A str result is encoded with the file-system encoding; a bytes result is used as it is.
    Ref path(PyOS_FSPath(obj));  // TypeError for anything but str, bytes and os.PathLike
    if (!path) return false;
    Ref bytes;
    if (PyUnicode_Check(path.get())) {
        bytes = Ref(PyUnicode_EncodeFSDefault(path.get()));
        if (!bytes) return false;
    } else {
        bytes = std::move(path);
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) < 0) return false;
    // Copied, because the bytes object is released when this function returns.
    out.assign(data, static_cast<size_t>(len));
    return true;
}

norvex_core::Uuid Args::uuid() {
    // text() throws first for anything that is not a str; only then is the text parsed, and the
    // error names the parameter unless it is an original one.
    std::string_view text_value = text();
    norvex_core::Uuid id;
    if (!to_uuid(text_value, id, uuid_error_name())) throw PythonError{};
    return id;
}

}  // namespace norvex_python
