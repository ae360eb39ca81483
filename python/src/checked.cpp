// The conversions of the checked-argument layer and the frame that records a refusal.
#include "checked.h"

#include <datetime.h>

#include <chrono>
#include <cstring>

#include "errors.h"
#include "support/clock.h"

namespace norvex_python {

namespace {

// The innermost ArgFrame of this thread. Each ArgFrame constructor pushes itself here and its
// destructor restores the frame it saved, so nested calls on one thread each see their own frame,
// and other threads see theirs.
thread_local ArgFrame* t_frame = nullptr;

// Throws while a Python error is already set by the failing API call. read_argument catches the
// Refused and hands that pending error to the frame, so every caller must have an error set first.
[[noreturn]] void pending(Naming naming = Naming::ByPolicy) {
    throw Refused{naming};
}

std::string type_name_of(nb::handle h) {
    return Py_TYPE(h.ptr())->tp_name;
}

// Sets a TypeError such as "'int' object cannot be converted to 'str'" and throws with the default
// ByPolicy naming.
[[noreturn]] void cannot_convert(nb::handle h, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                 Py_TYPE(h.ptr())->tp_name, target);
    pending();
}

// PyFloat_AsDouble accepts floats, ints and objects with __float__. Because -1.0 is also a legal
// value, only -1.0 with an error pending counts as failure.
float read_float(nb::handle h) {
    const double value = PyFloat_AsDouble(h.ptr());
    if (value == -1.0 && PyErr_Occurred()) pending();
    return static_cast<float>(value);
}

// Compares the exact tp_name, so scalar types with any other name are refused by Flag::read.
bool is_numpy_bool(nb::handle h) {
    // NumPy 2 names its scalar type numpy.bool, NumPy 1 numpy.bool_; matched by name so that
    // NumPy need not be importable.
    const char* name = Py_TYPE(h.ptr())->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// The texts of a list (or other sequence, not a str) of `what` names, e.g. "tier".
std::vector<std::string> read_names(nb::handle h, const std::string& what) {
    std::vector<std::string> names;
    // None gives an empty list rather than a refusal.
    if (h.is_none()) return names;
    const std::string list_of = "expected a list of " + what + " names";
    // A str is itself a sequence, so it is refused first; otherwise "ab" would read as the two
    // names "a" and "b".
    if (PyUnicode_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        refuse(PyExc_TypeError, list_of + ", got '" + type_name_of(h) + "'");
    // PySequence_Fast gives a list or tuple for indexed access. The items are borrowed from seq,
    // which stays alive through the loop.
    nb::object seq = nb::steal(PySequence_Fast(h.ptr(), list_of.c_str()));
    if (!seq.is_valid()) pending();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle item = PySequence_Fast_GET_ITEM(seq.ptr(), i);
        if (!PyUnicode_Check(item.ptr()))
            refuse(PyExc_TypeError,
                   "expected a " + what + " name (str), got '" + type_name_of(item) + "'");
        // Text::read gives a view into the item's UTF-8; building the std::string copies it, so
        // the names outlive the sequence.
        names.emplace_back(Text::read(item).value);
    }
    return names;
}

// The ValueError text starts with str() of the given value and is marked Always, so the argument's
// name is prefixed whatever the parameter's policy.
[[noreturn]] void out_of_range(nb::handle h) {
    nb::str text = nb::str(h);
    refuse(PyExc_ValueError, std::string(text.c_str()) +
                                 " lies outside the times the engine stores (1677-09-21 to "
                                 "2262-04-11)",
           Naming::Always);
}

// A datetime or RFC 3339 text as an instant; outside the stored range it is held to the
// nearest end, or refused when `out_of_range` says so.
std::optional<norvex_core::Instant> read_instant(nb::handle h, norvex_core::OutOfRange range) {
    using norvex_core::Instant;
    using norvex_core::OutOfRange;
    // None gives an empty optional, which Bound reads as no time given.
    if (h.is_none()) return std::nullopt;
    if (PyUnicode_Check(h.ptr())) {
        std::string_view text = Text::read(h).value;
        // Parsing with Clamp gives a value for any well-formed text, so a nullopt here can only
        // mean bad syntax.
        auto t = norvex_core::parse_rfc3339(text, OutOfRange::Clamp);
        if (!t)
            refuse(error_class(ErrorClass::InvalidInput), "invalid RFC 3339 date-time '" + std::string(text) + "'",
                   Naming::Always);
        // Under Refuse the text is parsed a second time. Since the first parse proved the syntax
        // valid, a nullopt now can only mean the time is out of range.
        if (range == OutOfRange::Refuse && !norvex_core::parse_rfc3339(text, OutOfRange::Refuse))
            out_of_range(h);
        return t;
    }
    // The datetime C API is loaded on the first non-str argument. If the import fails,
    // PyDateTimeAPI stays null with the error set, and that error is passed on AsIs.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) pending(Naming::AsIs);
    }
    PyObject* obj = h.ptr();
    // A plain date is not a datetime and is refused here, as is any other non-str object.
    if (!PyDateTime_Check(obj))
        refuse(PyExc_TypeError, "expected datetime or str, got '" + type_name_of(h) + "'");
    using namespace std::chrono;
    // Days since 1970-01-01 on the civil calendar; e.g. 1970-01-02 gives 1 day, which becomes
    // 86400 seconds.
    const year_month_day date{year{PyDateTime_GET_YEAR(obj)},
                              month{static_cast<unsigned>(PyDateTime_GET_MONTH(obj))},
                              day{static_cast<unsigned>(PyDateTime_GET_DAY(obj))}};
    // Microseconds since the epoch: years 1 to 9999 stay within about 2.6e17, far inside the
    // 64-bit range, offset included; only the step to nanoseconds needs the clamp.
    int64_t micros = static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400;
    // The time of day is added in seconds before scaling; e.g. 00:01:00.5 on 1970-01-01 gives 60
    // s, then 60,500,000 µs.
    micros += PyDateTime_DATE_GET_HOUR(obj) * 3600 + PyDateTime_DATE_GET_MINUTE(obj) * 60 +
              PyDateTime_DATE_GET_SECOND(obj);
    micros = micros * 1000000 + PyDateTime_DATE_GET_MICROSECOND(obj);
    // utcoffset() is called as a method so that tzinfo classes written in Python take part. A
    // result of None means a naive datetime, kept as UTC.
    nb::object offset = nb::steal(PyObject_CallMethod(obj, "utcoffset", nullptr));
    if (!offset.is_valid()) pending(Naming::AsIs);
    if (!offset.is_none()) {
        if (!PyDelta_Check(offset.ptr())) pending(Naming::AsIs);
        // Subtracting the offset turns local time into UTC, so 12:00 at +02:00 becomes 10:00. For
        // -01:00 a timedelta holds -1 day and 82800 s, which sums to -3600 s, giving +1 hour.
        micros -= (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.ptr())) * 86400 +
                   PyDateTime_DELTA_GET_SECONDS(offset.ptr())) *
                      1000000 +
                  PyDateTime_DELTA_GET_MICROSECONDS(offset.ptr());
    }
    // The limits are the engine's nanosecond ends divided down to microseconds, so the test never
    // scales an out-of-range value up to nanoseconds.
    if (range == OutOfRange::Refuse &&
        (micros < Instant::earliest().nanos / 1000 || micros > Instant::latest().nanos / 1000))
        out_of_range(h);
    // Under Clamp, a value past either end is held to that end here.
    return Instant::from_unix_micros_clamped(micros);
}

// A message's text or channel: errors name the message and the key.
std::string_view message_text(nb::handle value, const std::string& where, Messages& out) {
    // The names given here already read "messages[i].key", so the errors are thrown AsIs and the
    // face adds no second name.
    if (!PyUnicode_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'str'",
                     where.c_str(), Py_TYPE(value.ptr())->tp_name);
        pending(Naming::AsIs);
    }
    Py_ssize_t len = 0;
    // The returned view points into UTF-8 that the str object caches, so it stays valid while that
    // object lives.
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &len);
    if (utf8 == nullptr) {
        // A lone surrogate: named by the message and its key, as a value error.
        if (PyErr_ExceptionMatches(PyExc_UnicodeError))
            set_named_error(PyExc_ValueError, fetch_error(), where);
        pending(Naming::AsIs);
    }
    // Holds each viewed str, so the views in the IngestMessage stay valid for as long as the
    // Messages value does, even if the caller drops the list.
    out.texts.push_back(nb::borrow(value));
    return {utf8, static_cast<size_t>(len)};
}

// Re-raises the pending TypeError (or OverflowError: a number too large for a float) of a
// message's value as "argument '{where}': {}", of the same type.
[[noreturn]] void message_type_error(const std::string& where) {
    // Only TypeError and OverflowError are renamed with the key; any other pending error passes on
    // unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError))
        set_named_error(PyExc_TypeError, fetch_error(), where);
    else if (PyErr_ExceptionMatches(PyExc_OverflowError))
        set_named_error(PyExc_OverflowError, fetch_error(), where);
    pending(Naming::AsIs);
}

norvex_core::IngestMessage read_message(nb::handle item, size_t i, Messages& out) {
    // E.g. i = 3 gives "messages[3]", and its salience key is then named "messages[3].salience".
    const std::string where = "messages[" + std::to_string(i) + "]";
    if (!PyDict_Check(item.ptr()))
        refuse(PyExc_TypeError,
               "item " + std::to_string(i) + " must be a dict, not '" + type_name_of(item) + "'",
               Naming::Always);
    norvex_core::IngestMessage m;
    bool has_text = false, has_channel = false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // Keys are visited in the dict's order, so when two keys are bad, the one inserted first is
    // reported.
    while (PyDict_Next(item.ptr(), &pos, &key, &value)) {
        // Both a non-str key and a str key that fails UTF-8 encoding leave k null. Clearing the
        // error lets the fixed message replace any encoding error.
        const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (k == nullptr) {
            PyErr_Clear();
            refuse(PyExc_TypeError, "argument '" + where + "': keys must be str", Naming::AsIs);
        }
        const std::string name = where + "." + k;
        const std::string_view key_view(k);
        nb::handle v(value);
        // text and channel are required and may not be None; user_id and name may be None, which
        // leaves them unset.
        if (key_view == "text") {
            m.text = message_text(v, name, out);
            has_text = true;
        } else if (key_view == "channel") {
            m.channel = message_text(v, name, out);
            has_channel = true;
        } else if (key_view == "user_id") {
            if (!v.is_none()) m.user_id = message_text(v, name, out);
        } else if (key_view == "name") {
            if (!v.is_none()) m.sender_name = message_text(v, name, out);
        } else if (key_view == "salience") {
            if (v.is_none()) continue;
            // Uses the same -1.0 test as read_float, and narrows to float only after success.
            const double d = PyFloat_AsDouble(value);
            if (d == -1.0 && PyErr_Occurred()) message_type_error(name);
            m.salience = static_cast<float>(d);
        } else if (key_view == "embedding") {
            if (v.is_none()) continue;
            // Embedding::read throws with its error pending; message_type_error then renames that
            // error with this key.
            try {
                m.embedding = Embedding::read(v).value;
            } catch (const Refused&) {
                message_type_error(name);
            }
        } else if (key_view == "timestamp" || key_view == "expires_at") {
            try {
                // timestamp is stored, so a time outside the range is refused; expires_at is held
                // to the nearest end instead.
                auto t = read_instant(v, key_view == "timestamp" ? norvex_core::OutOfRange::Refuse
                                                                 : norvex_core::OutOfRange::Clamp);
                (key_view == "timestamp" ? m.said_at : m.expires_at) = t;
            } catch (const Refused& r) {
                // Named by the message's key, as an argument is by its name.
                if (r.naming == Naming::AsIs) throw;
                // The remaining errors, Always ones such as the RFC 3339 refusal included, get
                // this key's prefix. A UnicodeError from a lone surrogate becomes a ValueError.
                nb::object error = fetch_error();
                PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
                if (PyErr_GivenExceptionMatches(type, PyExc_UnicodeError)) type = PyExc_ValueError;
                set_named_error(type, error, name);
                pending(Naming::AsIs);
            }
        } else {
            // An unknown key is refused rather than ignored, so a misspelt key is an error.
            refuse(PyExc_TypeError, "argument '" + where + "': unexpected key '" + k + "'",
                   Naming::AsIs);
        }
    }
    // Checked after the loop because key order is free. If both keys are missing, "text" is the
    // one reported.
    if (!has_text || !has_channel)
        refuse(PyExc_TypeError,
               "argument '" + where + "': missing the key '" + (has_text ? "channel" : "text") +
                   "'",
               Naming::AsIs);
    return m;
}

}  // namespace

// Saves the current frame before installing this one. Frames must end in reverse order of
// creation, which their placement on the stack gives.
ArgFrame::ArgFrame() : previous_(t_frame) {
    t_frame = this;
}

ArgFrame::~ArgFrame() {
    t_frame = previous_;
}

// Null outside any face; read_argument then clears refusals instead of recording them.
ArgFrame* ArgFrame::current() {
    return t_frame;
}

// From Python 3.12 the raised exception object is returned directly. Before that, the fetched
// triple is normalised and the traceback attached to the value, so one object carries everything.
// With no error pending, the result is an invalid object.
nb::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return nb::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    // The value keeps its traceback, so the separate references to type and traceback are
    // released.
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
#endif
}

// Takes ownership of error. PyErr_Restore consumes the new type reference and the new traceback
// reference returned by PyException_GetTraceback.
void restore_error(nb::object error) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release().ptr());
#else
    PyObject* value = error.release().ptr();
    PyErr_Restore(reinterpret_cast<PyObject*>(Py_NewRef(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

// If any step fails, it returns with that failure pending instead, so the caller still leaves an
// error set. E.g. name "limit" and TypeError "x" give TypeError("argument 'limit': x").
void set_named_error(PyObject* type, const nb::object& error, std::string_view name) {
    PyObject* text = PyObject_Str(error.ptr());
    if (text == nullptr) return;  // the failure of str() is now the pending exception
    const std::string prefix = "argument '" + std::string(name) + "': ";
    nb::object message = nb::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text));
    Py_DECREF(text);
    if (!message.is_valid()) return;
    nb::object replacement = nb::steal(PyObject_CallOneArg(type, message.ptr()));
    if (!replacement.is_valid()) return;
    // The new error takes over the original's cause (a new reference, or none).
    PyException_SetCause(replacement.ptr(), PyException_GetCause(error.ptr()));
    PyErr_SetObject(type, replacement.ptr());
}

// The error is fetched even when a refusal is already recorded. A later argument's pending error
// is thus cleared, while only the first position and naming are kept.
void ArgFrame::refuse(int position, Naming naming) {
    nb::object error = fetch_error();
    if (error_.is_valid()) return;  // the first refusal decides
    error_ = std::move(error);
    position_ = position;
    naming_ = naming;
}

// Created once, on the first call, as a bare object(). given() compares argument pointers against
// it and reads a match as None.
PyObject* none_stand_in() {
    // A plain object of the module's own, alive for the process.
    static PyObject* stand_in =
        PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return stand_in;
}

// Never returns, so callers may put code after it that assumes success.
void refuse(PyObject* type, const std::string& message, Naming naming) {
    PyErr_SetString(type, message.c_str());
    throw Refused{naming};
}

// Only str and its subclasses are accepted; other objects are not passed through str().
Text Text::read(nb::handle h) {
    if (!PyUnicode_Check(h.ptr())) cannot_convert(h, "str");
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(h.ptr(), &len);  // lives as long as h
    if (utf8 == nullptr) pending();                               // e.g. a lone surrogate
    return {std::string_view(utf8, static_cast<size_t>(len))};
}

Real Real::read(nb::handle h) {
    return {read_float(h)};
}

// Reads as Real does but without narrowing, so a value such as 0.5 days keeps double precision.
Days Days::read(nb::handle h) {
    const double value = PyFloat_AsDouble(h.ptr());
    if (value == -1.0 && PyErr_Occurred()) pending();
    return {value};
}

Count Count::read(nb::handle h) {
    // __index__ refuses floats with a TypeError; a negative or too large value raises the
    // interpreter's own OverflowError.
    nb::object index = nb::steal(PyNumber_Index(h.ptr()));
    // PyNumber_Index turns the argument into an int. Reading that int as unsigned makes a negative
    // value raise OverflowError rather than wrap around.
    if (!index.is_valid()) pending();
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.ptr());
    // 2**64-1 is a valid result equal to the error sentinel, so failure also needs an error
    // pending.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) pending();
    return {value};
}

Flag Flag::read(nb::handle h) {
    // True and False are singletons, so the pointer comparison decides the value. The ints 0 and 1
    // are not bools and are refused below.
    if (PyBool_Check(h.ptr())) return {h.ptr() == Py_True};
    if (!is_numpy_bool(h)) cannot_convert(h, "bool");
    const int truth = PyObject_IsTrue(h.ptr());
    // PyObject_IsTrue returns -1 when the scalar's truth test raises.
    if (truth < 0) pending();
    return {truth == 1};
}

Embedding Embedding::read(nb::handle h) {
    // A str is refused with its own message before the sequence check, since a str is a sequence
    // of characters.
    if (PyUnicode_Check(h.ptr())) refuse(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(h.ptr())) cannot_convert(h, "Sequence");
    Embedding out;
    // The size only reserves capacity. Items are read through the iterator until it ends, so a
    // wrong or failing length does no harm.
    Py_ssize_t hint = PySequence_Size(h.ptr());
    if (hint < 0) {
        PyErr_Clear();  // only a capacity hint
        hint = 0;
    }
    out.value.reserve(static_cast<size_t>(hint));
    nb::object iter = nb::steal(PyObject_GetIter(h.ptr()));
    if (!iter.is_valid()) pending();
    // PyIter_Next returns null both at the end and on error; the check after the loop tells the
    // two apart. A bad item makes read_float throw at once.
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        nb::object item = nb::steal(raw);
        out.value.push_back(read_float(item));
    }
    if (PyErr_Occurred()) pending();
    return out;
}

Id Id::read(nb::handle h) {
    const std::string_view text = Text::read(h).value;
    try {
        return {norvex_core::Uuid::parse(text)};
    } catch (const norvex_core::UuidParseError& e) {
        // The parser's message follows "Invalid UUID: ", and Naming::Uuid tells the face how to
        // insert the argument's name.
        refuse(error_class(ErrorClass::InvalidInput), std::string("Invalid UUID: ") + e.what(), Naming::Uuid);
    }
}

Bound Bound::read(nb::handle h) {
    return {read_instant(h, norvex_core::OutOfRange::Clamp)};
}

Moment Moment::read(nb::handle h) {
    // Unlike Bound, a time outside the stored range is refused here, not clamped.
    return {{read_instant(h, norvex_core::OutOfRange::Refuse)}};
}

Channels Channels::read(nb::handle h) {
    return {read_names(h, "channel")};
}

Records Records::read(nb::handle h) {
    return {read_names(h, "record")};
}

Tiers Tiers::read(nb::handle h) {
    Tiers out;
    for (const std::string& text : read_names(h, "tier")) {
        auto tier = norvex_core::memory_tier_from_str(text);
        // The working tier parses but is refused like an unknown name, so only the three listed
        // tiers can be chosen.
        if (!tier || *tier == norvex_core::MemoryTier::Working)
            refuse(error_class(ErrorClass::InvalidInput),
                   "unknown tier '" + text + "' (expected 'episodic', 'semantic' or 'procedural')",
                   Naming::Always);
        out.value.push_back(*tier);
    }
    return out;
}

Path Path::read(nb::handle h) {
    nb::object path = nb::steal(PyOS_FSPath(h.ptr()));  // TypeError but for str, bytes, PathLike
    if (!path.is_valid()) pending();
    nb::object bytes = path;
    // A str is encoded in the file-system encoding; bytes from PyOS_FSPath are used as they are.
    if (PyUnicode_Check(path.ptr())) {
        bytes = nb::steal(PyUnicode_EncodeFSDefault(path.ptr()));
        if (!bytes.is_valid()) pending();
    }
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &len) < 0) pending();
    // Copies the bytes with their length, so the value outlives the argument and keeps every byte.
    return {std::string(data, static_cast<size_t>(len))};
}

Embedder Embedder::read(nb::handle h) {
    if (h.is_none()) return {};
    // This refusal uses the default ByPolicy naming, while Extractor and Progress name the
    // argument Always.
    if (!PyCallable_Check(h.ptr()))
        refuse(PyExc_TypeError, "expected a callable, got '" + type_name_of(h) + "'");
    return {nb::borrow(h)};
}

Extractor Extractor::read(nb::handle h) {
    if (h.is_none()) return {};
    if (!PyCallable_Check(h.ptr()))
        refuse(PyExc_TypeError, "expected a callable or None, got '" + type_name_of(h) + "'",
               Naming::Always);
    return {nb::borrow(h)};
}

Stated Stated::read(nb::handle h) {
    // Accepts any object, None included.
    return {nb::borrow(h)};  // its items are checked where they are read
}

Progress Progress::read(nb::handle h) {
    if (h.is_none()) return {};
    if (!PyCallable_Check(h.ptr()))
        refuse(PyExc_TypeError, "expected a callable or None, got '" + type_name_of(h) + "'",
               Naming::Always);
    return {nb::borrow(h)};
}

Messages Messages::read(nb::handle h) {
    // A str, a dict or any non-sequence is refused as a whole, before any message is read.
    if (PyUnicode_Check(h.ptr()) || PyDict_Check(h.ptr()) || !PySequence_Check(h.ptr()))
        refuse(PyExc_TypeError, "expected a list of dicts, got '" + type_name_of(h) + "'",
               Naming::Always);
    nb::object seq = nb::steal(PySequence_Fast(h.ptr(), "expected a list of dicts"));
    if (!seq.is_valid()) pending();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    Messages out;
    out.value.reserve(static_cast<size_t>(n));
    // Each index becomes part of its message's error names. The viewed str objects are gathered in
    // out.texts, so they move together with out.value.
    for (Py_ssize_t i = 0; i < n; ++i)
        out.value.push_back(
            read_message(PySequence_Fast_GET_ITEM(seq.ptr(), i), static_cast<size_t>(i), out));
    return out;
}

}  // namespace norvex_python
