// The checked-argument layer: the kinds of argument the methods take, each with the
// conversion and the errors fixed for it. nanobind converts a method's arguments through
// these casters in parameter order; a caster that refuses keeps its Python error in the
// current call's frame (with the argument's position), and the method face (face.h), which
// knows the parameter names, raises it named "argument '{}': {}".
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "support/uuid.h"

namespace nb = nanobind;

namespace norvex_python {

// How a refused argument's error names the argument (face.cpp applies it).
enum class Naming {
    ByPolicy,  // TypeError always; OverflowError and UnicodeError (as ValueError) only for
               // parameters added after the original methods, which name every error
    Always,    // every error: the message was written for this argument
    Uuid,      // "Invalid UUID: {}", the name inserted after the colon for added parameters
    AsIs,      // already complete (it names what it is about itself)
};

// Thrown by a conversion with the Python error set; the caster records it.
struct Refused {
    Naming naming = Naming::ByPolicy;
};

// One call's argument bookkeeping, on the face's stack: casters take the next position and
// record the first refusal. Calls nest (argument conversion may run Python code that calls
// another method), so each call has its own frame and the previous one is restored.
class ArgFrame {
  public:
    ArgFrame();
    ~ArgFrame();
    ArgFrame(const ArgFrame&) = delete;
    ArgFrame& operator=(const ArgFrame&) = delete;

    static ArgFrame* current();
    int next_position() { return next_++; }
    // Takes the pending Python error as the refusal of the argument at `position`.
    void refuse(int position, Naming naming);
    bool refused() const { return error_.is_valid(); }
    int position() const { return position_; }
    Naming naming() const { return naming_; }
    nb::object take_error() { return std::move(error_); }

  private:
    ArgFrame* previous_;
    int next_ = 0;
    int position_ = -1;
    Naming naming_ = Naming::ByPolicy;
    nb::object error_;
};

// The pending Python exception, normalised, taken out of the indicator (3.11 as 3.12+).
nb::object fetch_error();
// Makes `error` the pending exception again.
void restore_error(nb::object error);
// Sets a new pending exception of class `type`: "argument '{name}': " and the message of
// `error`, whose cause it takes over.
void set_named_error(PyObject* type, const nb::object& error, std::string_view name);

// None given for a required parameter: nanobind refuses None there before any caster runs,
// so the face passes this stand-in instead, which the casters read as None (and refuse as
// their kind refuses None, naming the argument).
PyObject* none_stand_in();
inline nb::handle given(nb::handle src) {
    return src.ptr() == none_stand_in() ? nb::none() : src;
}

// Raises the Python error `type` with `message` and throws Refused{naming}.
[[noreturn]] void refuse(PyObject* type, const std::string& message,
                         Naming naming = Naming::ByPolicy);

// ---- the kinds ----------------------------------------------------------------------------
// Each has `value`, a stub type `name` and `read(handle)`, which converts or throws Refused.

using nb::detail::const_name;

// A str, as a view of its UTF-8 (alive as long as the argument is).
struct Text {
    std::string_view value;
    static constexpr auto name = const_name("str");
    static Text read(nb::handle h);
};
// A tier name (list_memories): a str the engine checks.
struct TierName : Text {
    static constexpr auto name = const_name("_Tier");
    static TierName read(nb::handle h) { return {Text::read(h)}; }
};
// float(obj), narrowed to 32 bits.
struct Real {
    float value = 0;
    static constexpr auto name = const_name("_Real");
    static Real read(nb::handle h);
};
// float(obj) kept as a double (a number of days).
struct Days {
    double value = 0;
    static constexpr auto name = const_name("_Real");
    static Days read(nb::handle h);
};
// An int or an object with __index__, 0 to 2**64-1; out of range is the interpreter's
// OverflowError.
struct Count {
    uint64_t value = 0;
    static constexpr auto name = const_name("_Count");
    static Count read(nb::handle h);
};
// A bool, or NumPy's bool scalar.
struct Flag {
    bool value = false;
    static constexpr auto name = const_name("bool");
    static Flag read(nb::handle h);
};
// A sequence of reals, not a str.
struct Embedding {
    std::vector<float> value;
    static constexpr auto name = const_name("collections.abc.Sequence[_Real]");
    static Embedding read(nb::handle h);
};
// A text parsed as a UUID before the engine is called.
struct Id {
    norvex_core::Uuid value;
    static constexpr auto name = const_name("str");
    static Id read(nb::handle h);
};
// A point in time to look for: a datetime (naive means UTC) or RFC 3339 text. Outside the
// range the engine stores it is held to the nearest end, which every stored instant compares
// with as it does with the time given.
struct Bound {
    std::optional<norvex_core::Instant> value;  // none for None
    static constexpr auto name = const_name("datetime.datetime | str");
    static Bound read(nb::handle h);
};
// A point in time to be stored: as Bound, but outside the stored range is a ValueError.
struct Moment : Bound {
    static Moment read(nb::handle h);
};
// A list (or other sequence, not a str) of channel names.
struct Channels {
    std::vector<std::string> value;
    static constexpr auto name = const_name("collections.abc.Sequence[str]");
    static Channels read(nb::handle h);
};
// A list (or other sequence, not a str) of export lines (restore).
struct Records {
    std::vector<std::string> value;
    static constexpr auto name = const_name("collections.abc.Sequence[str]");
    static Records read(nb::handle h);
};
// A list of tier names: "episodic", "semantic" or "procedural".
struct Tiers {
    std::vector<norvex_core::MemoryTier> value;
    static constexpr auto name = const_name("collections.abc.Sequence[str]");
    static Tiers read(nb::handle h);
};
// A file-system path: str, bytes or os.PathLike, in the file system's encoding.
struct Path {
    std::string value;
    static constexpr auto name = const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]");
    static Path read(nb::handle h);
};
// The host's embedder: any callable from a list of texts to a list of vectors.
struct Embedder {
    nb::object value;
    static constexpr auto name = const_name("_Embedder");  // None: no embedder
    static Embedder read(nb::handle h);
};
// A host's own reader of messages (PyNorvex's extractor): called as fn(text, speaker, channel).
struct Extractor {
    nb::object value;
    static constexpr auto name =
        const_name("collections.abc.Callable[[str, str | None, str], object]");
    static Extractor read(nb::handle h);
};
// Records given with a message (ingest's facts), in the forms norvex_python._extractor reads.
struct Stated {
    nb::object value;
    static constexpr auto name = const_name("collections.abc.Iterable[tuple | dict]");
    static Stated read(nb::handle h);
};
// ingest_many's progress callable.
struct Progress {
    nb::object value;
    static constexpr auto name = const_name("collections.abc.Callable[[int, int], object]");
    static Progress read(nb::handle h);
};
// ingest_many's messages: dicts with ingest's arguments as keys, converted as ingest converts
// them; errors name the message and the key ("argument 'messages[3].salience': ...").
struct Messages {
    std::vector<norvex_core::IngestMessage> value;
    std::vector<nb::object> texts;  // the str objects the messages' texts view
    static constexpr auto name = const_name("collections.abc.Sequence[_Message]");
    static Messages read(nb::handle h);
};

// An optional argument: absent or None gives nothing, anything else converts as Kind.
template <class Kind>
struct Maybe {
    std::optional<decltype(Kind::value)> value;
};

// Runs `read` as the conversion of the frame's next argument; a refusal is recorded there.
template <class Read>
bool read_argument(Read&& read) noexcept {
    ArgFrame* frame = ArgFrame::current();
    const int position = frame ? frame->next_position() : -1;
    Naming naming = Naming::AsIs;
    try {
        read();
        return true;
    } catch (const Refused& r) {
        naming = r.naming;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    if (frame) {
        frame->refuse(position, naming);
    } else {
        PyErr_Clear();  // outside a face nanobind reports the call as not matching
    }
    return false;
}

}  // namespace norvex_python

namespace nanobind::detail {

template <class Kind>
struct type_caster<Kind, enable_if_t<std::is_same_v<decltype(Kind::read(handle())), Kind>>> {
    NB_TYPE_CASTER(Kind, Kind::name)
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        return norvex_python::read_argument([&] { value = Kind::read(norvex_python::given(src)); });
    }
};

template <class Kind>
struct type_caster<norvex_python::Maybe<Kind>> {
    NB_TYPE_CASTER(norvex_python::Maybe<Kind>, Kind::name)  // nanobind adds " | None"
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        return norvex_python::read_argument([&] {
            if (!src.is_none()) value.value = Kind::read(norvex_python::given(src)).value;
        });
    }
};

}  // namespace nanobind::detail
