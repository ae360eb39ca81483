// The binding layer between CPython and C++ classes: owned references, argument matching
// for fast calls with keywords, argument converters with the "argument '{}': {}" error form,
// result builders, engine errors as RuntimeError, and the per-object cell with its borrow
// flag. A method is a docstring holding its text signature plus one small function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/uuid.h"

namespace norvex_python {

// Thrown after a Python exception has been set; the method wrapper turns it into a NULL
// return so the pending exception reaches the caller.
struct PythonError {};

// An owned (strong) reference, released on scope exit.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* owned) : p_(owned) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(p_);
            p_ = other.release();
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

    // Wraps a new reference from the C API; NULL means an exception is set.
    static Ref checked(PyObject* owned) {
        if (!owned) throw PythonError{};
        return Ref(owned);
    }

  private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Text signatures. A docstring is "name(params)\n--\n\ntext", the form CPython reads as
// __text_signature__. The parameter list is parsed from it at compile time, so the names the
// matcher accepts are exactly the ones help() shows.

inline constexpr size_t kMaxParams = 12;

struct Signature {
    std::string_view name;  // "retrieve"
    std::array<std::string_view, kMaxParams> params{};
    size_t count = 0;       // parameters after $self
    size_t required = 0;    // leading parameters without a default
    size_t positional = 0;  // leading parameters that may be given by position (before "*")
};

constexpr std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Accepts "name($self, a, b=None)", "name($self, a, *, b=None)" and "Name(a)" lines; defaults
// come after the required parameters, and parameters after "*" are keyword-only. A default is only shown: an absent argument reaches the method as absent, and
// the method applies the default the signature shows. Ill-formed input fails constant
// evaluation.
constexpr Signature parse_signature(std::string_view doc) {
    Signature sig;
    size_t open = doc.find('(');
    size_t close = doc.find(")\n--\n\n");
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        throw "docstring must start with a text signature";
    }
    sig.name = doc.substr(0, open);
    std::string_view rest = doc.substr(open + 1, close - open - 1);
    bool seen_default = false;
    bool keyword_only = false;
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view item = trim_spaces(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item == "$self") continue;
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            if (item.size() == eq + 1) throw "a default needs a value";
            item = item.substr(0, eq);
            seen_default = true;
        } else {
            if (seen_default) throw "required parameter after a default";
            ++sig.required;
        }
        if (sig.count == kMaxParams) throw "too many parameters";
        sig.params[sig.count++] = item;
        if (!keyword_only) sig.positional = sig.count;
    }
    return sig;
}

// The slots of one call: a borrowed object per parameter, NULL where nothing was given.
using Slots = std::array<PyObject*, kMaxParams>;

// Fills slots from a fast call. On a missing, repeated, unknown or surplus argument raises
// TypeError and returns false. The messages name the callable as "{owner}.{name}()", or
// "{name}()" when owner is NULL.
bool match_fastcall(const Signature& sig, const char* owner, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, Slots& slots);
// The same for a classic call (a positional tuple and an optional keyword dict).
bool match_tuple_dict(const Signature& sig, const char* owner, PyObject* args, PyObject* kwargs,
                      Slots& slots);

// The class name without its module ("PyNorvex" for "norvex_python.PyNorvex").
const char* short_type_name(PyTypeObject* type);

// ---------------------------------------------------------------------------------------
// Converters. Each raises a Python exception and returns false on failure; the caller then
// passes the exception through rewrite_type_error with the parameter's name.

bool to_text(PyObject* obj, std::string_view& out);         // str only; a view into obj's UTF-8
bool to_real(PyObject* obj, float& out);                    // float(obj), narrowed to 32 bits
bool to_count(PyObject* obj, uint64_t& out);                // int or __index__, 0 .. 2**64-1
bool to_flag(PyObject* obj, bool& out);                     // bool or NumPy's bool scalar
bool to_embedding(PyObject* obj, std::vector<float>& out);  // a sequence of reals, not str
bool to_path(PyObject* obj, std::string& out);              // os.fspath(obj), encoded
// Parses the text as a UUID; a failure raises RuntimeError "Invalid UUID: {}", or with a
// parameter name "Invalid UUID: argument '{name}': {}".
bool to_uuid(std::string_view text, norvex_core::Uuid& out, std::string_view name = {});

// If the pending exception is a TypeError, replaces it with a TypeError "argument '{name}':
// {message}" whose __cause__ is the original's __cause__. Any other exception is kept.
void rewrite_type_error(std::string_view name);
// Names the parameter in every error a converter raises: a TypeError as rewrite_type_error
// does, an OverflowError (a negative or too large count) as an OverflowError, and a
// UnicodeError (text holding a lone surrogate, which UTF-8 cannot encode) as a ValueError,
// each "argument '{name}': {message}". Any other exception (raised by the caller's own
// conversion methods) is kept.
void name_conversion_error(std::string_view name);
// name_conversion_error, then throws PythonError: for converters of a method's own.
[[noreturn]] void raise_conversion_error(std::string_view name);

// Which errors of a method's parameters name the parameter. The parameters of the original
// methods keep the errors fixed for them: only a TypeError is rewritten to name its argument,
// and a person identifier fails as "Invalid UUID: {}". Every parameter added since, and every
// parameter of a method added since, names itself in every error. A method gives the number
// of its leading parameters that keep the original errors.

// Reads a call's arguments in parameter order, one converter per parameter. Every
// conversion failure throws PythonError with the Python exception set.
class Args {
  public:
    // The first `original_params` parameters keep the original errors (above); the others
    // name themselves in every error.
    Args(const Signature& sig, const Slots& slots, size_t original_params = 0)
        : sig_(sig), slots_(slots), original_params_(original_params) {}

    std::string_view text() { return required(&to_text); }
    float real() { return required(&to_real); }
    uint64_t count() { return required(&to_count); }
    bool flag() { return required(&to_flag); }

    // Absent or None gives nothing; anything else is converted like a required argument.
    std::optional<std::string_view> optional_text() { return optional(&to_text); }
    std::optional<float> optional_real() { return optional(&to_real); }
    std::optional<bool> optional_flag() { return optional(&to_flag); }
    std::optional<std::vector<float>> optional_embedding() { return optional(&to_embedding); }
    std::optional<uint64_t> optional_count() { return optional(&to_count); }
    // A required text parsed as a UUID before the engine is called.
    norvex_core::Uuid uuid();
    // A file-system path: str, bytes or os.PathLike, in the file system's encoding.
    std::string path() { return required(&to_path); }
    // A text parsed as a UUID before the engine is called.
    std::optional<norvex_core::Uuid> optional_person_id();
    // The next argument as given (nullptr when absent) and its parameter name, for a
    // converter of the method's own.
    PyObject* next_raw(std::string_view& name) {
        name = sig_.params[next_];
        return slots_[next_++];
    }

  private:
    template <class T>
    T required(bool (*conv)(PyObject*, T&)) {
        PyObject* obj = slots_[next_];
        T out{};
        convert(obj, conv, out);
        return out;
    }
    template <class T>
    std::optional<T> optional(bool (*conv)(PyObject*, T&)) {
        PyObject* obj = slots_[next_];
        if (obj == nullptr || obj == Py_None) {
            ++next_;
            return std::nullopt;
        }
        T out{};
        convert(obj, conv, out);
        return out;
    }
    template <class T>
    void convert(PyObject* obj, bool (*conv)(PyObject*, T&), T& out) {
        const bool original = next_ < original_params_;
        std::string_view name = sig_.params[next_++];
        if (!conv(obj, out)) {
            if (original) {
                rewrite_type_error(name);
            } else {
                name_conversion_error(name);
            }
            throw PythonError{};
        }
    }
    // The name a UUID error gives for the parameter just read: none for an original one.
    std::string_view uuid_error_name() const {
        return next_ - 1 < original_params_ ? std::string_view{} : sig_.params[next_ - 1];
    }

    const Signature& sig_;
    const Slots& slots_;
    size_t original_params_;
    size_t next_ = 0;
};

// ---------------------------------------------------------------------------------------
// Results. Each throws PythonError when the interpreter cannot build the object.

Ref py_str(std::string_view utf8);
Ref py_uuid(const norvex_core::Uuid& id);  // 36-character lowercase hyphenated str
Ref py_float(float value);
Ref py_count(uint64_t value);
Ref py_list(Py_ssize_t size);
// Stores item at i of a new list, taking it over.
void list_set(const Ref& list, Py_ssize_t i, Ref item);
// A tuple taking over the items (which are built before the call, so none leaks on failure).
template <class... Items>
Ref py_tuple(Items... items) {
    Ref tuple = Ref::checked(PyTuple_New(sizeof...(Items)));
    Py_ssize_t i = 0;
    (PyTuple_SET_ITEM(tuple.get(), i++, items.release()), ...);
    return tuple;
}

// ---------------------------------------------------------------------------------------
// Errors crossing into Python.

// Raises RuntimeError whose single argument is the engine error's display text.
void to_py_err(const std::exception& error);
// Runs body and maps whatever escapes: PythonError to the pending exception, engine and
// other C++ errors to RuntimeError, allocation failure to MemoryError. Returns NULL then.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const PythonError&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        to_py_err(e);
        return nullptr;
    }
}

// ---------------------------------------------------------------------------------------
// The interpreter lock. An engine call runs without it so that the host's other threads keep
// running; the engine's own locks keep it sound when several threads call one engine at once.

// Releases the interpreter lock for its lifetime and takes it back when it goes, also when an
// exception leaves the scope.
class GilReleased {
  public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased&) = delete;
    GilReleased& operator=(const GilReleased&) = delete;

  private:
    PyThreadState* state_;
};

// Runs `call` without the interpreter lock and returns its C++ result; whatever it throws
// reaches the caller with the lock held again. `call` must touch no Python object: convert the
// arguments before and build the Python result after.
template <class Call>
decltype(auto) without_gil(Call&& call) {
    GilReleased released;
    return call();
}

// ---------------------------------------------------------------------------------------
// Engine events. The engine may emit them on any thread, with its own locks held and without
// the interpreter lock, so the sink only queues them (per thread); every method hands its
// thread's events (and those of threads that never return to Python) to the logger
// "norvex_core" once it holds the interpreter lock again.

// Installs the sink and gives the logger a NullHandler, so nothing reaches stderr unless the
// host configures logging. Returns false with an exception set on failure.
bool install_log_sink();
// Passes the queued events to Python's logging. Keeps a pending exception as it is; a failure
// inside logging is dropped rather than turned into the method's error.
void flush_log_events() noexcept;

// ---------------------------------------------------------------------------------------
// The Python object holding a C++ value by value, with the borrow flag. The value is built
// in place by the type's tp_new and destroyed by tp_dealloc; `live` says whether it exists.

template <class T>
struct Cell {
    PyObject_HEAD
        // Number of shared borrows in progress; -1 would mark an exclusive one, which this
        // layer never takes, so a shared borrow always succeeds.
        Py_ssize_t borrow_flag;
    bool live;
    // Set by close(): the value is (or is about to be) destroyed and every call is refused.
    bool closed;
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The cells the current thread is inside a call of (innermost last), so that close() can
// refuse to wait for a call of its own thread, which would never end.
bool borrowed_by_this_thread(const void* cell);
void note_borrow(const void* cell);
void note_release(const void* cell);
// True while this thread is inside a call of any engine object.
bool inside_a_call();

// A shared borrow for the length of one call. The borrow count is changed only with the
// interpreter lock held, so close() can read it under the lock to know whether calls are
// in flight.
template <class T>
class SharedBorrow {
  public:
    explicit SharedBorrow(Cell<T>* cell) : cell_(cell) {
        if (cell_->borrow_flag < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            throw PythonError{};
        }
        note_borrow(cell_);  // first: it may fail (allocation), the count cannot
        ++cell_->borrow_flag;
    }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;
    ~SharedBorrow() {
        note_release(cell_);
        --cell_->borrow_flag;
    }

    // The value synchronises itself, so calls that write may run under a shared borrow.
    T& get() const { return cell_->value(); }

  private:
    Cell<T>* cell_;
};

// Receiver of a method: raises TypeError unless self is an instance of type holding a value.
template <class T>
Cell<T>* receiver(PyObject* self, PyTypeObject* type, std::string_view method) {
    if (self == nullptr || !PyObject_TypeCheck(self, type)) {
        PyErr_Format(PyExc_TypeError, "%s.%.*s() requires a '%s' object but received '%s'",
                     short_type_name(type), static_cast<int>(method.size()), method.data(),
                     short_type_name(type), self ? Py_TYPE(self)->tp_name : "NULL");
        throw PythonError{};
    }
    auto* cell = reinterpret_cast<Cell<T>*>(self);
    if (cell->closed) {
        PyErr_SetString(PyExc_RuntimeError, "the engine is closed");
        throw PythonError{};
    }
    if (!cell->live) {
        PyErr_SetString(PyExc_RuntimeError, "the object was not initialised");
        throw PythonError{};
    }
    return cell;
}

// A method taking keyword arguments: `Doc` holds its text signature, `Impl` converts the
// arguments (through Args, in order), calls the value and builds the result. `Impl` takes
// the value as T& or as a base of T: Ref (*)(T&, Args&).
template <class T, PyTypeObject* Type, const char* Doc, auto Impl, size_t OriginalParams = 0>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    static constexpr Signature sig = parse_signature(Doc);
    Slots slots{};
    if (!match_fastcall(sig, short_type_name(Type), args, nargs, kwnames, slots)) return nullptr;
    PyObject* result = guarded([&] {
        SharedBorrow<T> borrow(receiver<T>(self, Type, sig.name));
        Args reader(sig, slots, OriginalParams);
        return Impl(borrow.get(), reader);
    });
    // After the borrow is gone: a logging handler may call back into this object.
    flush_log_events();
    return result;
}

// A method registered as taking no arguments: Ref (*)(T&), or a base of T.
template <class T, PyTypeObject* Type, const char* Doc, auto Impl>
PyObject* noargs_method(PyObject* self, PyObject* /*unused*/) {
    static constexpr Signature sig = parse_signature(Doc);
    static_assert(sig.count == 0, "a no-argument method has no parameters");
    PyObject* result = guarded([&] {
        SharedBorrow<T> borrow(receiver<T>(self, Type, sig.name));
        return Impl(borrow.get());
    });
    flush_log_events();
    return result;
}

}  // namespace norvex_python
