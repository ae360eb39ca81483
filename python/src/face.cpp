// The face type: argument matching in CPython's words, the call's frame and hooks, and the
// naming of a refused argument.
#include "face.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>

#include "checked.h"

namespace norvex_python {

namespace {

// What one face knows of its method, read from the nanobind function's signature.
struct Method {
    nb::object func;         // the nanobind function
    PyTypeObject* owner;     // the class
    std::string name;        // "ingest"
    std::string qualname;    // "PyNorvex.ingest"
    nb::object doc;          // the documentation text alone
    nb::object signature;    // "($self, text, channel, user_id=None)"
    std::vector<nb::object> params;  // interned names after self
    size_t required = 0;     // leading parameters without a default
    size_t positional = 0;   // leading parameters that may be given by position
    // Positions below this count keep the error nanobind raised; raise_refusal names only later
    // positions under Uuid, and for overflow and Unicode errors under ByPolicy.
    size_t original = 0;     // leading parameters that keep the original errors
    // False for names listed in FaceOptions::unhooked; their calls skip open and close, but after
    // still runs.
    bool hooked = true;
    CallHooks hooks;
};

// Object layout of one face: vectorcall sits at the offset given to tp_vectorcall_offset, and
// method points at a Method that is never freed.
struct Face {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Method* method;
};

PyTypeObject face_type;  // filled in by install_faces

// ---- argument matching, in the words CPython uses for its own functions -------------------

bool type_error(const std::string& message) {
    PyErr_SetString(PyExc_TypeError, message.c_str());
    return false;
}

// The class name without its module ("PyNorvex" for "norvex_python.PyNorvex").
std::string short_name(PyTypeObject* type) {
    const std::string name = type->tp_name;
    // With no dot, rfind returns npos and npos + 1 wraps to 0, so the whole name is kept.
    return name.substr(name.rfind('.') + 1);
}

// "PyNorvex.ingest()", or "PyNorvex()" for the constructor.
std::string callable_name(const Method& m) {
    return m.name == "__init__" ? short_name(m.owner) + "()" : m.qualname + "()";
}

// Refuses more positional arguments than m.positional, worded as CPython words it; with required 1
// and positional 3, five arguments give "takes from 1 to 3 positional arguments but 5 were given".
bool check_positional(const Method& m, size_t nargs) {
    if (nargs <= m.positional) return true;
    if (m.params.empty()) {
        return type_error(callable_name(m) + " takes no arguments (" + std::to_string(nargs) +
                          " given)");
    }
    std::string msg = callable_name(m) + " takes ";
    // required also counts keyword-only parameters without a default, so it can exceed positional;
    // then only the positional count is shown.
    if (m.required >= m.positional) {
        msg += std::to_string(m.positional);
    } else {
        msg += "from " + std::to_string(m.required) + " to " + std::to_string(m.positional);
    }
    msg += m.positional == 1 && m.required == 1 ? " positional argument" : " positional arguments";
    msg += " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    return type_error(msg);
}

// Puts one keyword argument into its slot.
bool bind_keyword(const Method& m, PyObject* key, PyObject* value, std::vector<PyObject*>& slots) {
    // The first pass compares pointers, which matches when the caller's keyword is the same
    // interned string as the stored name.
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (m.params[i].ptr() != key) continue;
        if (slots[i] != nullptr) {
            return type_error(callable_name(m) + " got multiple values for argument '" +
                              PyUnicode_AsUTF8(key) + "'");
        }
        slots[i] = value;
        return true;
    }
    // Not interned the same way: compare the texts.
    for (size_t i = 0; i < m.params.size(); ++i) {
        if (PyUnicode_Compare(m.params[i].ptr(), key) != 0) continue;
        if (slots[i] != nullptr) {
            return type_error(callable_name(m) + " got multiple values for argument '" +
                              PyUnicode_AsUTF8(key) + "'");
        }
        slots[i] = value;
        return true;
    }
    // Reached only when no parameter matched the key by identity or by text.
    if (m.params.empty()) return type_error(callable_name(m) + " takes no keyword arguments");
    const char* text = PyUnicode_AsUTF8(key);
    // A key that cannot be encoded leaves the encoding error set and reports failure.
    if (text == nullptr) return false;
    return type_error(callable_name(m) + " got an unexpected keyword argument '" + text + "'");
}

// Collects the empty slots among the first m.required parameters; missing a, b and c give "missing
// 3 required positional arguments: 'a', 'b' and 'c'".
bool check_missing(const Method& m, const std::vector<PyObject*>& slots) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < m.required; ++i) {
        if (slots[i] == nullptr) missing.push_back(PyUnicode_AsUTF8(m.params[i].ptr()));
    }
    if (missing.empty()) return true;
    std::string msg = callable_name(m) + " missing " + std::to_string(missing.size()) +
                      " required positional argument" + (missing.size() == 1 ? "" : "s") + ": ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) msg += i + 1 == missing.size() ? " and " : ", ";
        msg += '\'';
        msg += missing[i];
        msg += '\'';
    }
    return type_error(msg);
}

// Fills slots in parameter order, positional arguments first, then each keyword into its named
// slot; a null slot means not given. Every failure leaves a TypeError or encoding error set and
// returns false.
bool match(const Method& m, PyObject* const* args, size_t nargs, PyObject* kwnames,
           std::vector<PyObject*>& slots) {
    if (!check_positional(m, nargs)) return false;
    slots.assign(m.params.size(), nullptr);
    // check_positional has already limited nargs to m.positional, which is at most params.size(),
    // so the copy stays inside slots.
    std::copy(args, args + nargs, slots.begin());
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw; ++i) {
            // Keyword values follow the nargs positional values in args, as the vectorcall
            // protocol lays them out.
            if (!bind_keyword(m, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots))
                return false;
        }
    }
    return check_missing(m, slots);
}

// ---- the refused argument, named ------------------------------------------------------------

void raise_refusal(const Method& m, ArgFrame& frame) {
    // Re-raises the error left by an argument conversion, adding the parameter's name as the
    // frame's Naming asks; an unknown or out-of-range position sends the error back unchanged.
    nb::object error = frame.take_error();
    const int position = frame.position();
    if (position < 0 || static_cast<size_t>(position) >= m.params.size()) {
        restore_error(std::move(error));
        return;
    }
    const char* name = PyUnicode_AsUTF8(m.params[position].ptr());
    // Under ByPolicy a TypeError is named at any position, while overflow and Unicode errors are
    // named only at positions from m.original on.
    const bool original = static_cast<size_t>(position) < m.original;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    switch (frame.naming()) {
        case Naming::AsIs:
            break;
        case Naming::Always:
            set_named_error(type, error, name);
            return;
        case Naming::Uuid:
            if (!original) {
                // "Invalid UUID: {reason}" becomes "Invalid UUID: argument '{name}': {reason}".
                nb::str text = nb::str(error);
                std::string message = text.c_str();
                const std::string head = "Invalid UUID: ";
                message.insert(head.size(), std::string("argument '") + name + "': ");
                PyErr_SetString(type, message.c_str());
                return;
            }
            break;
        case Naming::ByPolicy:
            if (PyErr_GivenExceptionMatches(type, PyExc_TypeError)) {
                set_named_error(PyExc_TypeError, error, name);
                return;
            }
            if (!original && PyErr_GivenExceptionMatches(type, PyExc_OverflowError)) {
                set_named_error(PyExc_OverflowError, error, name);
                return;
            }
            // A Unicode error from a named position is reported as ValueError.
            if (!original && PyErr_GivenExceptionMatches(type, PyExc_UnicodeError)) {
                set_named_error(PyExc_ValueError, error, name);
                return;
            }
            break;
    }
    restore_error(std::move(error));
}

// ---- calls ----------------------------------------------------------------------------------

// Calls the method on self (args[0]) with the rest of args and kwnames.
PyObject* face_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Entry point of every face: args[0] is self, whether the face is called through the class or
    // as a bound method.
    const Method& m = *reinterpret_cast<Face*>(callable)->method;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "descriptor '%s' of '%s' object needs an argument",
                     m.name.c_str(), m.owner->tp_name);
        return nullptr;
    }
    PyObject* self = args[0];
    // Keeps objects of other types from reaching the nanobind function; instances of subclasses
    // pass.
    if (!PyObject_TypeCheck(self, m.owner)) {
        const std::string owner = callable_name(m);
        PyErr_Format(PyExc_TypeError, "%s requires a '%s' object but received '%s'",
                     owner.c_str(), short_name(m.owner).c_str(), Py_TYPE(self)->tp_name);
        return nullptr;
    }
    std::vector<PyObject*> slots;
    if (!match(m, args + 1, nargs - 1, kwnames, slots)) return nullptr;

    // Positional parameters go by position (None where absent: every optional parameter
    // treats None as absent); keyword-only ones by keyword, when given.
    std::vector<PyObject*> call(1 + m.params.size());
    call[0] = self;
    size_t n = 1;
    for (size_t i = 0; i < m.positional; ++i) {
        PyObject* arg = slots[i] ? slots[i] : Py_None;
        // A missing or None value for a required positional parameter is replaced by the object
        // none_stand_in() returns; optional ones receive None.
        call[n++] = arg == Py_None && i < m.required ? none_stand_in() : arg;
    }
    // npos counts self plus every positional parameter, given or not, so each positional slot of
    // the nanobind call is filled.
    const size_t npos = n;
    nb::object names;
    std::vector<PyObject*> keys;
    // Keyword-only parameters that were not given are left out of the call, so the nanobind
    // function's own defaults apply.
    for (size_t i = m.positional; i < m.params.size(); ++i) {
        if (slots[i] == nullptr) continue;
        call[n++] = slots[i];
        keys.push_back(m.params[i].ptr());
    }
    if (!keys.empty()) {
        // names holds new references to the interned parameter names and serves as the kwnames
        // tuple of the call.
        names = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
        if (!names.is_valid()) return nullptr;
        for (size_t i = 0; i < keys.size(); ++i)
            PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(keys[i]));
    }

    const bool hooked = m.hooked && m.hooks.open != nullptr;
    // When open refuses, the call is abandoned with open's error set; close is skipped, but after
    // still runs.
    if (hooked && !m.hooks.open(self)) {
        if (m.hooks.after) m.hooks.after();
        return nullptr;
    }
    PyObject* result;
    {
        // The frame spans only the nanobind call; if that call fails and the frame reports a
        // refused argument, nanobind's mismatch error is cleared and the refusal is raised in its
        // place.
        ArgFrame frame;
        result = PyObject_Vectorcall(m.func.ptr(), call.data(), npos, names.ptr());
        if (result == nullptr && frame.refused()) {
            PyErr_Clear();  // nanobind's report that the arguments did not match
            raise_refusal(m, frame);
        }
    }
    if (hooked && m.hooks.close) {
        // The pending error is fetched before close and restored after it, so close runs with no
        // error set and the caller still sees the call's error.
        nb::object error = result ? nb::object() : fetch_error();
        m.hooks.close(self);
        if (error.is_valid()) restore_error(std::move(error));
    }
    // After the call is closed: a logging handler may call back into this object.
    if (m.hooks.after) m.hooks.after();
    return result;
}

// Constructs an instance: allocates it and runs the __init__ face on it.
PyObject* construct(PyObject* type, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // Installed as the class's tp_vectorcall, so calling the class lands here; the instance is
    // allocated, then the __init__ face runs with it prepended to the arguments.
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    PyObject* init = PyDict_GetItemString(cls->tp_dict, "__init__");
    if (init == nullptr || Py_TYPE(init) != &face_type) {
        PyErr_Format(PyExc_TypeError, "%s: no constructor", cls->tp_name);
        return nullptr;
    }
    nb::object self = nb::inst_alloc(type);
    if (!self.is_valid()) return nullptr;
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    std::vector<PyObject*> call(1 + nargs + nkw);
    call[0] = self.ptr();
    // Positional and keyword values are copied together; kwnames passes on unchanged because its
    // values still follow the positional ones.
    std::copy(args, args + nargs + nkw, call.begin() + 1);
    PyObject* done = face_call(init, call.data(), 1 + nargs, kwnames);
    // On failure the nb::object drops the half-built instance.
    if (done == nullptr) return nullptr;
    Py_DECREF(done);
    return self.release().ptr();
}

PyObject* face_get(PyObject* face, PyObject* obj, PyObject* /*type*/) {
    // Looked up on the class the face itself is returned; on an instance, a bound method that
    // passes the instance as args[0].
    if (obj == nullptr || obj == Py_None) return Py_NewRef(face);
    return PyMethod_New(face, obj);
}

PyObject* get_doc(PyObject* face, void*) {
    return Py_NewRef(reinterpret_cast<Face*>(face)->method->doc.ptr());
}
PyObject* get_text_signature(PyObject* face, void*) {
    return Py_NewRef(reinterpret_cast<Face*>(face)->method->signature.ptr());
}
PyObject* get_name(PyObject* face, void*) {
    return PyUnicode_FromString(reinterpret_cast<Face*>(face)->method->name.c_str());
}
PyObject* get_qualname(PyObject* face, void*) {
    return PyUnicode_FromString(reinterpret_cast<Face*>(face)->method->qualname.c_str());
}
PyObject* get_objclass(PyObject* face, void*) {
    return Py_NewRef(reinterpret_cast<PyObject*>(reinterpret_cast<Face*>(face)->method->owner));
}
PyObject* get_wrapped(PyObject* face, void*) {
    return Py_NewRef(reinterpret_cast<Face*>(face)->method->func.ptr());
}

// Read-only attributes so that inspect and help show the face like a builtin method, with
// __text_signature__ giving the text built in make_face.
PyGetSetDef face_getset[] = {
    {"__doc__", &get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", &get_text_signature, nullptr, nullptr, nullptr},
    {"__name__", &get_name, nullptr, nullptr, nullptr},
    {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
    {"__objclass__", &get_objclass, nullptr, nullptr, nullptr},
    {"__nb_func__", &get_wrapped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* face_repr(PyObject* face) {
    const Method& m = *reinterpret_cast<Face*>(face)->method;
    return PyUnicode_FromFormat("<method '%s' of '%s' objects>", m.name.c_str(), m.owner->tp_name);
}

bool ready_face_type() {
    // The type is readied once and reused by every later class.
    if (face_type.tp_flags & Py_TPFLAGS_READY) return true;
    face_type.tp_name = "norvex_python.method";
    face_type.tp_basicsize = sizeof(Face);
    // Faces live as long as the class, which lives as long as the process.
    face_type.tp_flags =
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    face_type.tp_vectorcall_offset = offsetof(Face, vectorcall);
    // PyVectorcall_Call routes calls made with a tuple and dict to face_call as well.
    face_type.tp_call = PyVectorcall_Call;
    face_type.tp_descr_get = &face_get;
    face_type.tp_getset = face_getset;
    face_type.tp_repr = &face_repr;
    return PyType_Ready(&face_type) == 0;
}

// ---- reading the nanobind signature ---------------------------------------------------------

// The parameters of "def name(self, a: T, b: U = \0, *, c: V = \1) -> R": name, whether it
// has a default (and which), "*" kept as a marker.
struct Param {
    std::string name;
    int default_index = -1;
};

// Splits the text after the first '(' at top-level commas; brackets inside annotations raise depth
// so their commas are skipped. "def f(self, a: list[int], b: int = \0)" gives self, a, and b with
// default index 0.
std::vector<Param> parse_params(const std::string& sig) {
    std::vector<Param> out;
    const size_t open = sig.find('(');
    size_t depth = 0, start = open + 1;
    for (size_t i = open + 1; i < sig.size(); ++i) {
        const char c = sig[i];
        if (c == '[' || c == '(' || c == '{') ++depth;
        const bool end = depth == 0 && (c == ',' || c == ')');
        // end is decided before this decrement, so the ')' closing the list, seen at depth 0, ends
        // it instead of closing a bracket.
        if (c == ']' || c == '}' || (c == ')' && depth > 0)) --depth;
        if (!end) continue;
        std::string item = sig.substr(start, i - start);
        start = i + 1;
        item.erase(0, item.find_first_not_of(' '));
        if (!item.empty()) {
            Param p;
            // The name runs up to the first ':', '=' or space, so a bare '*' stays an entry of its
            // own.
            p.name = item.substr(0, item.find_first_of(":= "));
            // The default index is the number after the last "= \" in the item.
            const size_t eq = item.rfind("= \\");
            if (eq != std::string::npos) p.default_index = std::stoi(item.substr(eq + 3));
            out.push_back(p);
        }
        if (c == ')') break;
    }
    return out;
}

nb::object make_face(nb::handle cls, const std::string& name, nb::handle func,
                     const FaceOptions& options) {
    // Only the first overload is read; its tuple holds the signature text, the docstring and the
    // default values that the \N markers index.
    nb::tuple overloads = nb::borrow<nb::tuple>(func.attr("__nb_signature__"));
    nb::tuple sig = nb::borrow<nb::tuple>(overloads[0]);
    const std::string text = nb::cast<std::string>(sig[0]);
    nb::handle defaults = sig[2];

    auto* m = new Method();  // kept for the life of the class, which is the process's
    m->func = nb::borrow(func);
    m->owner = reinterpret_cast<PyTypeObject*>(cls.ptr());
    m->name = name;
    m->qualname = nb::cast<std::string>(cls.attr("__name__")) + "." + name;
    m->doc = sig[1].is_none() ? nb::str("") : nb::borrow(sig[1]);
    m->hooks = options.hooks;
    m->hooked = std::find(options.unhooked.begin(), options.unhooked.end(), name) ==
                options.unhooked.end();
    // The constructor's parameters are listed under the class's name.
    const std::string key = name == "__init__" ? nb::cast<std::string>(cls.attr("__name__")) : name;
    // shown becomes the text signature: self written as $self, '*' kept, and each default shown as
    // the repr of its value.
    std::string shown = "($self";
    bool keyword_only = false;
    for (const Param& p : parse_params(text)) {
        if (p.name == "self") continue;
        shown += ", ";
        shown += p.name;
        if (p.name == "*") {
            keyword_only = true;
            continue;
        }
        if (p.default_index >= 0) {
            nb::str value = nb::repr(defaults[static_cast<size_t>(p.default_index)]);
            shown += "=";
            shown += value.c_str();
        } else {
            // Every parameter without a default is counted, keyword-only ones included.
            ++m->required;
        }
        m->params.push_back(nb::steal(PyUnicode_InternFromString(p.name.c_str())));
        // positional stops growing after '*', so it ends as the count of parameters before the
        // marker.
        if (!keyword_only) m->positional = m->params.size();
    }
    shown += ")";
    m->signature = nb::str(shown.c_str());
    // When several entries match the key, the last one wins.
    for (const auto& [method, count] : options.original)
        if (method == key) m->original = count;

    Face* face = PyObject_New(Face, &face_type);
    if (face == nullptr) throw nb::python_error();
    face->vectorcall = &face_call;
    face->method = m;
    return nb::steal(reinterpret_cast<PyObject*>(face));
}

}  // namespace

// Replaces each nanobind function or method in the class's own dictionary with a face, then routes
// construction through construct. Faces are collected first and set afterwards, so the dictionary
// is not changed while it is being iterated.
void install_faces(nb::handle cls, FaceOptions options) {
    if (!ready_face_type()) throw nb::python_error();
    nb::dict members = nb::borrow<nb::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict);
    std::vector<std::pair<std::string, nb::object>> faces;
    for (auto [key, value] : members) {
        nb::handle type = value.type();
        // Only values whose type comes from the nanobind module and is named nb_method or nb_func
        // get a face; every other member stays as it is.
        if (nb::cast<std::string>(type.attr("__module__")) != "nanobind") continue;
        const std::string kind = nb::cast<std::string>(type.attr("__name__"));
        if (kind != "nb_method" && kind != "nb_func") continue;
        const std::string name = nb::cast<std::string>(key);
        faces.emplace_back(name, make_face(cls, name, value, options));
    }
    for (auto& [name, face] : faces) nb::setattr(cls, name.c_str(), face);
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_vectorcall = &construct;
}

}  // namespace norvex_python
