// PyNorvex and its methods. Each method converts its arguments in parameter order, calls one
// engine operation without the interpreter lock and renders the result; the binding layer does
// the rest. close() and the context-manager methods manage the engine's lifetime.
#include "py_norvex.h"

#include <datetime.h>

#include <chrono>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "subsystems/consolidation.h"
#include "embedder.h"
#include "engine/engine.h"
#include "memory_dict.h"
#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "summary.h"
#include "support/clock.h"

namespace norvex_python {

namespace {

using norvex_core::Norvex;

// The engine with what the host lent it: the embedder that computes the vectors a call was
// not given (nullptr when none was). The embedder is a Python object, touched only with the
// interpreter lock held; the owner releases it before the engine is destroyed.
struct HostedEngine : Norvex {
    using Norvex::Norvex;
    // A strong reference, set only after the engine has adopted the embedder's name. It is
    // released with Py_CLEAR in close or dealloc, while the interpreter lock is held and before
    // the engine is destroyed.
    PyObject* embedder = nullptr;  // a strong reference

    // The vector the embedder computes for `text` when the call gave none and there is an
    // embedder; otherwise `given` as it is.
    std::optional<std::vector<float>> vector_for(std::string_view text,
                                                 std::optional<std::vector<float>> given) {
        // A vector the caller gave always wins. With no embedder the optional passes through
        // unchanged, so the engine may get no vector at all. Callers run this with the interpreter
        // lock held, outside without_gil, because the embedder is Python code.
        if (given || embedder == nullptr) return given;
        // embed_texts is given a single text here, and its first vector is taken.
        return std::move(embed_texts(embedder, {text}).front());
    }
};
using Engine = Cell<HostedEngine>;

// The engine is built in place inside the object's memory, which tp_alloc obtains, so a stricter
// alignment could not be met there.
static_assert(alignof(Norvex) <= alignof(std::max_align_t),
              "the interpreter's allocator only guarantees max_align_t");

// The part before "\n--\n\n" is the signature: CPython shows it as __text_signature__, and
// parse_signature reads the parameter names and defaults from it to match arguments.
constexpr char kClassDoc[] =
    "PyNorvex(db_path, read_only=False, embedder=None, schema=None)\n--\n\nMain Norvex Python binding.";

// The parameters are listed in the order the method reads them from Args, and the first
// original_params of them keep the fixed error wording.
constexpr char k_ingest_doc[] =
    "ingest($self, text, channel, user_id=None, salience=None, embedding=None, timestamp=None, "
    "expires_at=None)\n--\n\n"
    "Ingest a new memory from any channel.";
// progress is keyword-only (after "*"), so a second positional argument to ingest_many is refused
// as surplus.
constexpr char k_ingest_many_doc[] =
    "ingest_many($self, messages, *, progress=None)\n--\n\n"
    "Ingest many messages in one transaction: all of them or, when one fails, none. Each\n"
    "message is a dict with ingest's arguments as keys (text, channel, user_id, salience,\n"
    "embedding, timestamp, expires_at). `progress`, if given, is called with (done, total)\n"
    "as messages are stored, and once with (total, total) when they are committed; it runs\n"
    "while the batch holds the database, so it must not wait for another thread that uses\n"
    "this engine, and an exception it raises undoes the batch. Returns the ids of the stored\n"
    "messages, in order.";
constexpr char k_get_retention_doc[] =
    "get_retention($self)\n--\n\n"
    "The retention settings recorded in the file, as a dict with the arguments of\n"
    "set_retention: sweep, threshold, max_age_days.";
constexpr char k_set_retention_doc[] =
    "set_retention($self, sweep=True, threshold=None, max_age_days=None)\n--\n\n"
    "Record what consolidation forgets, in the file (every process on it applies it at its\n"
    "next cycle). sweep=False keeps every episodic memory (decay still ranks them);\n"
    "threshold replaces the sweep threshold 0.05; max_age_days deletes episodic memories\n"
    "said longer ago than that. The defaults restore the standard forgetting.";
constexpr char k_pin_doc[] =
    "pin($self, memory_id)\n--\n\n"
    "Pin a memory: it is never decayed below its score now and never swept. Returns True if\n"
    "the memory exists.";
constexpr char k_unpin_doc[] =
    "unpin($self, memory_id)\n--\n\n"
    "Unpin a memory: its decay applies again. Returns True if the memory exists.";
constexpr char k_set_expiry_doc[] =
    "set_expiry($self, memory_id, when)\n--\n\n"
    "From `when` (datetime, naive meaning UTC, or RFC 3339 text) the memory is left out of\n"
    "every result, and the next consolidation deletes it with its links and index entries.\n"
    "None clears the expiry. Returns True if the memory exists.";
constexpr char k_retrieve_doc[] =
    "retrieve($self, query, limit, channel=None, person_id=None, embedding=None)\n--\n\n"
    "Multi-signal retrieval. Returns list of (memory_id, score, content_summary).";
constexpr char k_search_doc[] =
    "search($self, query, limit, embedding=None, channel=None, person_id=None, tiers=None, "
    "since=None, until=None, channels=None)\n--\n\n"
    "Keyword and vector search with exact filters. Returns list of (memory_id, score, "
    "content_summary).";
constexpr char k_get_context_doc[] =
    "get_context($self, max_tokens, channel=None, person_id=None, channels=None, query=None, "
    "embedding=None)\n--\n\n"
    "Generate LLM-ready context from memory state.";
constexpr char k_add_person_doc[] =
    "add_person($self, name, channel, channel_user_id)\n--\n\n"
    "Add or resolve a person by channel identity.";
constexpr char k_run_consolidation_doc[] =
    "run_consolidation($self)\n--\n\n"
    "Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns).";
constexpr char k_get_beliefs_doc[] =
    "get_beliefs($self, threshold)\n--\n\nGet beliefs above a confidence threshold.";
constexpr char k_observe_belief_doc[] =
    "observe_belief($self, key, supports, strength)\n--\n\nObserve evidence for a belief key.";
constexpr char k_add_fact_doc[] =
    "add_fact($self, subject, predicate, object, confidence, channel, person_id=None)\n--\n\n"
    "Add a semantic fact.";
constexpr char k_add_preference_doc[] =
    "add_preference($self, key, value, confidence, person_id=None)\n--\n\nAdd a user preference.";


// The parameters the original methods were specified with, which keep the errors fixed for
// them (binding.h, Args); parameters added to them since, and the methods added beside them,
// name their argument in every error.
constexpr size_t original_params(const char* doc) {
    // The count is how many leading parameters keep the fixed error wording. Example: "ingest" 5
    // covers text, channel, user_id, salience and embedding, while timestamp and expires_at name
    // themselves in every error.
    constexpr std::pair<std::string_view, size_t> kOriginal[] = {
        {"PyNorvex", 1},       {"ingest", 5},      {"retrieve", 5},
        {"get_context", 3},    {"add_person", 3},  {"run_consolidation", 0},
        {"get_beliefs", 1},    {"observe_belief", 3}, {"add_fact", 5},
        {"add_preference", 3},
    };
    // The name is the one the signature declares, e.g. "PyNorvex" for kClassDoc. It is compared
    // with the table's method names.
    const std::string_view name = parse_signature(doc).name;
    for (const auto& [method, count] : kOriginal)
        if (method == name) return count;
    // A method absent from the table gets 0, so all of its parameters name themselves in their
    // errors.
    return 0;
}

// ---- search arguments -------------------------------------------------------------------

[[noreturn]] void raise_named(PyObject* type, std::string_view name, const std::string& message) {
    // Example: name "tiers" and message "unknown tier 'x' ..." give "argument 'tiers': unknown
    // tier 'x' ...".
    const std::string text = "argument '" + std::string(name) + "': " + message;
    PyErr_SetString(type, text.c_str());
    // The Python error is already set when PythonError unwinds the C++ stack, so the binding layer
    // only has to report it.
    throw PythonError{};
}

std::string type_name_of(PyObject* obj) {
    return Py_TYPE(obj)->tp_name;
}

// The texts of a list (or other sequence, not a str) of `what` names, e.g. "tier"; None or
// absent gives none. `name` is set to the parameter's name for the caller's own errors.
std::vector<std::string> names_arg(Args& args, std::string_view what, std::string_view& name) {
    // next_raw gives nullptr for an argument that was not passed and fills name for later errors.
    PyObject* obj = args.next_raw(name);
    std::vector<std::string> names;
    if (obj == nullptr || obj == Py_None) return names;
    const std::string list_of = "expected a list of " + std::string(what) + " names";
    // A str is itself a sequence, so it is refused explicitly; otherwise "abc" would be read as
    // three one-letter names.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj))
        raise_named(PyExc_TypeError, name, list_of + ", got '" + type_name_of(obj) + "'");
    // PySequence_Fast yields a list or tuple whose items can be read by index as borrowed
    // references; other sequences are copied into a list first.
    Ref seq = Ref::checked(PySequence_Fast(obj, list_of.c_str()));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
        std::string_view text;
        // Each item must itself be a str. The error names the item's type, not the container's.
        if (!PyUnicode_Check(item))
            raise_named(PyExc_TypeError, name,
                        "expected a " + std::string(what) + " name (str), got '" +
                            type_name_of(item) + "'");
        // A str that to_text cannot read is reported under the parameter's name by
        // raise_conversion_error.
        if (!to_text(item, text)) raise_conversion_error(name);
        // text only views the str. emplace_back copies it into a std::string, so the returned
        // names outlive seq.
        names.emplace_back(text);
    }
    return names;
}

// Tier names; none means every tier.
std::vector<norvex_core::MemoryTier> tiers_arg(Args& args) {
    std::string_view name;
    std::vector<norvex_core::MemoryTier> tiers;
    for (const std::string& text : names_arg(args, "tier", name)) {
        // "working" parses as a tier but is refused here with the other unknown names. Example:
        // ["semantic", "working"] raises a RuntimeError naming the argument and quoting 'working'.
        auto tier = norvex_core::memory_tier_from_str(text);
        if (!tier || *tier == norvex_core::MemoryTier::Working)
            raise_named(PyExc_RuntimeError, name,
                        "unknown tier '" + text +
                            "' (expected 'episodic', 'semantic' or 'procedural')");
        tiers.push_back(*tier);
    }
    // An empty vector comes from None, absence or an empty list, and all three mean every tier.
    return tiers;
}

// Channel names; none means no scope.
std::vector<std::string> channels_arg(Args& args) {
    std::string_view name;
    return names_arg(args, "channel", name);
}

// Declared ahead so that instant_arg can use it; it is defined after raise_out_of_range.
std::optional<norvex_core::Instant> to_instant(
    PyObject* obj, std::string_view name,
    norvex_core::OutOfRange out_of_range = norvex_core::OutOfRange::Clamp);

// A datetime (naive means UTC; an aware one is converted) or RFC 3339 text, any year from 1 to
// 9999. A bound (the default) outside the range the engine stores instants in is held to its
// nearest end, which every stored instant compares with as it does with the time given; a
// time to be stored (OutOfRange::Refuse) outside it is a ValueError naming the argument.
std::optional<norvex_core::Instant> instant_arg(
    Args& args, norvex_core::OutOfRange out_of_range = norvex_core::OutOfRange::Clamp) {
    std::string_view name;
    PyObject* obj = args.next_raw(name);
    // The default Clamp suits bounds such as since, until and expires_at; ingest passes Refuse for
    // its stored timestamp.
    return to_instant(obj, name, out_of_range);
}

[[noreturn]] void raise_out_of_range(PyObject* obj, std::string_view name) {
    // str(obj) shows the value as the caller gave it, datetime or text, in the ValueError message.
    Ref text = Ref::checked(PyObject_Str(obj));
    const char* utf8 = PyUnicode_AsUTF8(text.get());
    if (utf8 == nullptr) throw PythonError{};
    raise_named(PyExc_ValueError, name,
                std::string(utf8) +
                    " lies outside the times the engine stores (1677-09-21 to 2262-04-11)");
}

// The same for a value given under `name`; absent or None gives nothing.
std::optional<norvex_core::Instant> to_instant(PyObject* obj, std::string_view name,
                                               norvex_core::OutOfRange out_of_range) {
    using norvex_core::Instant;
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    if (PyUnicode_Check(obj)) {
        std::string_view text;
        if (!to_text(obj, text)) raise_conversion_error(name);
        // The value is always parsed with Clamp, so an empty result means text that is not RFC
        // 3339 at all. Under Refuse a second parse only checks the range, so an in-range text
        // gives the same instant in both modes.
        auto t = norvex_core::parse_rfc3339(text, norvex_core::OutOfRange::Clamp);
        if (!t)
            raise_named(PyExc_RuntimeError, name,
                        "invalid RFC 3339 date-time '" + std::string(text) + "'");
        if (out_of_range == norvex_core::OutOfRange::Refuse &&
            !norvex_core::parse_rfc3339(text, norvex_core::OutOfRange::Refuse))
            raise_out_of_range(obj, name);
        return t;
    }
    // The datetime C API is imported lazily, as in memory_dict, before PyDateTime_Check can be
    // used.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw PythonError{};
    }
    if (!PyDateTime_Check(obj))
        raise_named(PyExc_TypeError, name,
                    "expected datetime or str, got '" + type_name_of(obj) + "'");
    using namespace std::chrono;
    // A datetime's fields are always a valid civil date in years 1 to 9999, so sys_days below is
    // well-defined and is negative before the epoch.
    const year_month_day date{year{PyDateTime_GET_YEAR(obj)},
                              month{static_cast<unsigned>(PyDateTime_GET_MONTH(obj))},
                              day{static_cast<unsigned>(PyDateTime_GET_DAY(obj))}};
    // Microseconds since the epoch: years 1 to 9999 stay within about 2.6e17, far inside the
    // 64-bit range, offset included; only the step to nanoseconds needs the clamp.
    int64_t micros = static_cast<int64_t>(sys_days{date}.time_since_epoch().count()) * 86400;
    micros += PyDateTime_DATE_GET_HOUR(obj) * 3600 + PyDateTime_DATE_GET_MINUTE(obj) * 60 +
              PyDateTime_DATE_GET_SECOND(obj);
    micros = micros * 1000000 + PyDateTime_DATE_GET_MICROSECOND(obj);
    // utcoffset() is None for a naive datetime, which is then taken as UTC. For an aware one it is
    // a timedelta, which is subtracted to reach UTC.
    Ref offset = Ref::checked(PyObject_CallMethod(obj, "utcoffset", nullptr));
    if (offset.get() != Py_None) {
        if (!PyDelta_Check(offset.get())) throw PythonError{};
        // timedelta keeps days signed, seconds in [0, 86400) and microseconds in [0, 1000000), so
        // the sum is the signed offset. Example: UTC-05:00 is days -1 and seconds 68400, i.e.
        // -18000 s, so 18'000'000'000 µs are added.
        micros -= (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(offset.get())) * 86400 +
                   PyDateTime_DELTA_GET_SECONDS(offset.get())) *
                      1000000 +
                  PyDateTime_DELTA_GET_MICROSECONDS(offset.get());
    }
    // The check is made in microseconds against the range's ends divided down from nanoseconds,
    // before the conversion could clamp the value.
    if (out_of_range == norvex_core::OutOfRange::Refuse &&
        (micros < Instant::earliest().nanos / 1000 || micros > Instant::latest().nanos / 1000))
        raise_out_of_range(obj, name);
    // Under Clamp, a value outside the stored range becomes the nearest end of that range.
    return Instant::from_unix_micros_clamped(micros);
}
constexpr char k_get_memory_doc[] =
    "get_memory($self, memory_id)\n--\n\n"
    "Get one memory as a dict (id, tier, summary, content, channel, person_id, created_at,\n"
    "salience, superseded_by, tags), or None when no memory has that id.";
constexpr char k_list_memories_doc[] =
    "list_memories($self, tier=None, channel=None, person_id=None, limit=100)\n--\n\n"
    "List memories as dicts like get_memory's, newest first, at most `limit`. Each given\n"
    "filter must match: tier (\"episodic\", \"semantic\", \"procedural\" or \"working\"),\n"
    "the source channel, the source person.";
constexpr char k_delete_memory_doc[] =
    "delete_memory($self, memory_id)\n--\n\n"
    "Delete a memory with its links and its index entries. Returns True if it existed.";
constexpr char k_forget_person_doc[] =
    "forget_person($self, person_id)\n--\n\n"
    "Forget a person: delete the person, their channel identities and every memory whose\n"
    "source is that person (their messages and the facts, preferences and relationships\n"
    "filed from them), with their links and index entries. Returns the number of memories\n"
    "deleted.";
constexpr char k_get_person_doc[] =
    "get_person($self, person_id)\n--\n\n"
    "Get one person as a dict (id, name, relationship, interactions, first_seen, last_seen,\n"
    "tags, identities), or None when no person has that id.";
constexpr char k_list_people_doc[] =
    "list_people($self)\n--\n\n"
    "List every person as a dict like get_person's, most recently seen first.";
constexpr char k_link_identity_doc[] =
    "link_identity($self, person_id, channel, channel_user_id, merge=False)\n--\n\n"
    "Attach another channel identity to a person, so messages from it count as theirs.\n"
    "An identity that belongs to someone else is refused (RuntimeError) unless merge=True,\n"
    "which merges that person into this one. Returns the person's id.";
constexpr char k_merge_people_doc[] =
    "merge_people($self, keep, other)\n--\n\n"
    "Merge person `other` into person `keep` in one transaction: its identities, memories\n"
    "and knowledge move to `keep` and `other` is deleted. Returns the number of memories\n"
    "moved.";
constexpr char k_rename_person_doc[] =
    "rename_person($self, person_id, name)\n--\n\nSet a person's display name.";
constexpr char k_export_doc[] =
    "export($self, path, overwrite=False)\n--\n\n"
    "Write every memory, person, belief, pattern and link to the file at `path` as JSON\n"
    "Lines (one object per line with a \"kind\" field). Returns the number of records\n"
    "written. The file is written beside the target and takes its place only when complete,\n"
    "so a crash leaves an older file whole; it is readable by its owner only. Refused: the\n"
    "open database or its journal files, a symbolic link, and an existing file unless\n"
    "`overwrite` is true.";
constexpr char k_restore_doc[] =
    "restore($self, lines)\n--\n\n"
    "Write records in the layout of export's lines (a list of str, one JSON object each) into\n"
    "this store in one transaction, ids, times and texts kept; a record whose id is stored\n"
    "already is replaced. Returns the number of records written. `norvex migrate` copies a\n"
    "store between a file and a PostgreSQL server with it.";
// close is registered directly as METH_NOARGS rather than through the face templates, so it runs
// even on an engine that is already closed.
constexpr char k_close_doc[] =
    "close($self)\n--\n\n"
    "Close the engine and its database file, after calls in progress on other threads end.\n"
    "Closing again does nothing; any other method then raises RuntimeError.";
constexpr char k_enter_doc[] = "__enter__($self)\n--\n\nReturn the engine, for a with block.";
constexpr char k_exit_doc[] =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\nClose the engine.";

// ---- methods ----------------------------------------------------------------------------

Ref ingest(HostedEngine& engine, Args& args) {
    // Each Args call takes the next parameter of the signature, so these reads must stay in the
    // signature's order.
    std::string_view text = args.text();
    std::string_view channel = args.text();
    auto user_id = args.optional_text();
    auto salience = args.optional_real();
    auto embedding = args.optional_embedding();
    // When a message was said is stored: refused outside the stored range. An expiry is a
    // bound: one past that range is as good as never, one before it has passed.
    auto timestamp = instant_arg(args, norvex_core::OutOfRange::Refuse);
    auto expires_at = instant_arg(args);
    // After every argument is checked: a bad one costs no embedding.
    embedding = engine.vector_for(text, std::move(embedding));
    // The engine call runs with the interpreter lock released. text and channel are views into the
    // caller's argument objects, which the call holds meanwhile.
    norvex_core::MemObject stored = without_gil([&] {
        return engine.ingest(text, channel, user_id, salience, std::move(embedding), timestamp,
                             expires_at);
    });
    return py_uuid(stored.id);
}

// ---- ingest_many --------------------------------------------------------------------------

// One message of ingest_many: its dict's values, converted as ingest converts its arguments.
// Errors name the message and the key ("argument 'messages[3].salience': ..."). The texts are
// views into str objects kept alive in `keep`.
norvex_core::IngestMessage message_arg(PyObject* item, size_t i, std::vector<Ref>& keep) {
    // The prefix used in this message's errors, e.g. "messages[3]", extended with a key as in
    // "messages[3].salience".
    const std::string where = "messages[" + std::to_string(i) + "]";
    // A non-dict item is reported under the parameter "messages", giving its index and type.
    if (!PyDict_Check(item))
        raise_named(PyExc_TypeError, "messages",
                    "item " + std::to_string(i) + " must be a dict, not '" + type_name_of(item) +
                        "'");
    norvex_core::IngestMessage m;
    // text_of stores a view in the message and keeps the str alive in keep. On a conversion
    // failure the error is rewritten to name, e.g., "messages[0].text".
    auto text_of = [&](PyObject* value, std::string_view key) {
        std::string_view out;
        if (!to_text(value, out)) {
            rewrite_type_error(where + "." + std::string(key));
            throw PythonError{};
        }
        // A reference of its own is taken, because later Python code (the embedder, the progress
        // callable) could make the dict drop the value while the message still views its text.
        Py_INCREF(value);
        keep.emplace_back(value);
        return out;
    };
    bool has_text = false, has_channel = false;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next yields borrowed keys and values in insertion order, so the first bad key in that
    // order is the one reported.
    while (PyDict_Next(item, &pos, &key, &value)) {
        std::string_view k;
        // A non-str or unreadable key clears whatever to_text left pending and is reported as a
        // TypeError at the message's position.
        if (!PyUnicode_Check(key) || !to_text(key, k)) {
            PyErr_Clear();
            raise_named(PyExc_TypeError, where, "keys must be str");
        }
        // The full name for this key's errors, e.g. "messages[2].embedding".
        const std::string name = where + "." + std::string(k);
        if (k == "text") {
            m.text = text_of(value, k);
            has_text = true;
        } else if (k == "channel") {
            m.channel = text_of(value, k);
            has_channel = true;
        } else if (k == "user_id") {
            // A None user_id is treated like an absent one and leaves the field empty.
            if (value != Py_None) m.user_id = text_of(value, k);
        } else if (k == "salience") {
            // None for salience or embedding skips the key, the same as leaving it out.
            if (value == Py_None) continue;
            float v = 0;
            if (!to_real(value, v)) {
                rewrite_type_error(name);
                throw PythonError{};
            }
            m.salience = v;
        } else if (k == "embedding") {
            if (value == Py_None) continue;
            std::vector<float> v;
            if (!to_embedding(value, v)) {
                rewrite_type_error(name);
                throw PythonError{};
            }
            m.embedding = std::move(v);
        } else if (k == "timestamp") {
            // to_instant already maps None to no time. The stored timestamp refuses out-of-range
            // values, and expires_at below clamps them.
            m.said_at = to_instant(value, name, norvex_core::OutOfRange::Refuse);
        } else if (k == "expires_at") {
            m.expires_at = to_instant(value, name);
        } else {
            // Any key outside ingest's parameters is refused and quoted, so a misspelled key is
            // not silently ignored.
            raise_named(PyExc_TypeError, where, "unexpected key '" + std::string(k) + "'");
        }
    }
    // Both keys are required. When both are missing, "text" is the one named. Example: {"channel":
    // "x"} and {} both report the missing key 'text'.
    if (!has_text || !has_channel)
        raise_named(PyExc_TypeError, where,
                    std::string("missing the key '") + (has_text ? "channel" : "text") + "'");
    return m;
}

// The progress callable, called from inside the engine call: it takes the interpreter lock
// for the call, and an exception it raises is kept here to be raised again once the engine
// call has undone the batch.
struct ProgressCallback {
    // The callable stays alive through the engine call because the call's arguments hold it.
    PyObject* callable;  // borrowed from the call's arguments
    // The exception the callable raised is held here from the fetch until restore hands it back.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;

    // Raised carries no Python state, so throwing it through the engine needs no interpreter lock.
    struct Raised {};  // unwinds the engine call; carries nothing

    // The engine calls this without the interpreter lock, so the lock is taken for the Python
    // call. "KK" passes both counts as unsigned long long.
    void operator()(uint64_t done, uint64_t total) {
        PyGILState_STATE state = PyGILState_Ensure();
        PyObject* result = PyObject_CallFunction(callable, "KK", static_cast<unsigned long long>(done),
                                                 static_cast<unsigned long long>(total));
        if (result == nullptr) {
            // The error is fetched before the lock is released, so it is not left pending on the
            // thread while the engine unwinds. Raised then makes the engine abandon the batch.
            PyErr_Fetch(&type, &value, &traceback);
            PyGILState_Release(state);
            throw Raised{};
        }
        Py_DECREF(result);
        PyGILState_Release(state);
    }
    // With the interpreter lock held: makes the kept exception the pending one.
    void restore() {
        // PyErr_Restore takes over the three references. Clearing the fields keeps the exception
        // from being handed over twice.
        PyErr_Restore(type, value, traceback);
        type = value = traceback = nullptr;
    }
};

Ref ingest_many(HostedEngine& engine, Args& args) {
    std::string_view name;
    PyObject* messages = args.next_raw(name);
    // A str is refused because it is a sequence. A dict is refused explicitly as well, so the only
    // accepted inputs are sequences of dicts.
    if (PyUnicode_Check(messages) || PyDict_Check(messages) || !PySequence_Check(messages))
        raise_named(PyExc_TypeError, name,
                    "expected a list of dicts, got '" + type_name_of(messages) + "'");
    Ref seq = Ref::checked(PySequence_Fast(messages, "expected a list of dicts"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<Ref> keep;  // the str objects the messages' texts view
    std::vector<norvex_core::IngestMessage> batch;
    batch.reserve(static_cast<size_t>(n));
    // Every message is converted before any embedding or engine work, so a bad message anywhere is
    // reported before anything is stored.
    for (Py_ssize_t i = 0; i < n; ++i)
        batch.push_back(message_arg(PySequence_Fast_GET_ITEM(seq.get(), i), static_cast<size_t>(i), keep));

    // progress is the keyword-only parameter. next_raw gives nullptr when it is absent, and None
    // is treated the same.
    PyObject* progress = args.next_raw(name);
    if (progress == Py_None) progress = nullptr;
    if (progress != nullptr && !PyCallable_Check(progress))
        raise_named(PyExc_TypeError, name,
                    "expected a callable or None, got '" + type_name_of(progress) + "'");
    // The vectors the messages were not given, from the embedder in one call: a batch costs
    // the model far less per text than one call per message.
    if (engine.embedder != nullptr) {
        // missing holds the indices of messages without a vector, and texts holds their texts in
        // the same order, so vectors[j] belongs to batch[missing[j]]. Example: three messages with
        // only index 1 carrying a vector give missing {0, 2}.
        std::vector<size_t> missing;
        std::vector<std::string_view> texts;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].embedding) continue;
            missing.push_back(i);
            texts.push_back(batch[i].text);
        }
        if (!missing.empty()) {
            // The loop below relies on one vector for each text, in the order of texts.
            std::vector<std::vector<float>> vectors = embed_texts(engine.embedder, texts);
            for (size_t j = 0; j < missing.size(); ++j)
                batch[missing[j]].embedding = std::move(vectors[j]);
        }
    }
    // callback lives on this frame for the whole engine call, and report captures it by reference.
    ProgressCallback callback{progress};
    norvex_core::IngestProgress report;
    // With no callable, report stays an empty IngestProgress and nothing is called back.
    if (progress != nullptr) report = [&callback](uint64_t done, uint64_t total) { callback(done, total); };

    std::vector<norvex_core::Uuid> ids;
    try {
        // batch is moved into the engine, so it cannot be used again after this call.
        ids = without_gil([&] { return engine.ingest_many(std::move(batch), report); });
    } catch (const ProgressCallback::Raised&) {
        callback.restore();
        throw PythonError{};
    }
    Ref list = py_list(static_cast<Py_ssize_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) list_set(list, static_cast<Py_ssize_t>(i), py_uuid(ids[i]));
    return list;
}

// ---- retention ----------------------------------------------------------------------------

// max_age_days: a real number of days (kept as a double), or None.
std::optional<double> days_arg(Args& args) {
    std::string_view name;
    PyObject* obj = args.next_raw(name);
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    // PyFloat_AsDouble accepts a float or anything it can convert, such as 30. Because -1.0 is
    // also a valid value, failure is recognised only when an error is set too.
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) {
        // The conversion error is rewritten under the parameter's name, as the other argument
        // conversions do.
        rewrite_type_error(name);
        throw PythonError{};
    }
    return value;
}

Ref get_retention(Norvex& engine) {
    // get_retention takes no arguments, so it is bound with NORVEX_NOARGS and receives only the
    // engine.
    norvex_core::RetentionPolicy policy = without_gil([&] { return engine.get_retention(); });
    Ref dict = Ref::checked(PyDict_New());
    auto put = [&](const char* key, Ref value) {
        if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw PythonError{};
    };
    // The dict's keys match set_retention's parameters, so its contents can be passed back as
    // keyword arguments.
    put("sweep", Ref::checked(PyBool_FromLong(policy.sweep ? 1 : 0)));
    if (policy.threshold) {
        put("threshold", py_float(*policy.threshold));
    } else {
        // None for threshold and max_age_days means the standard setting is in force.
        Py_INCREF(Py_None);
        put("threshold", Ref(Py_None));
    }
    if (policy.max_age_days) {
        put("max_age_days", Ref::checked(PyFloat_FromDouble(*policy.max_age_days)));
    } else {
        Py_INCREF(Py_None);
        put("max_age_days", Ref(Py_None));
    }
    return dict;
}

Ref set_retention(Norvex& engine, Args& args) {
    norvex_core::RetentionPolicy policy;
    // An absent sweep means True, so calling set_retention() with no arguments records the
    // standard policy.
    policy.sweep = args.optional_flag().value_or(true);
    policy.threshold = args.optional_real();
    policy.max_age_days = days_arg(args);
    without_gil([&] { engine.set_retention(policy); });
    // The method returns None, and the reference is the one the returned Ref holds.
    Py_INCREF(Py_None);
    return Ref(Py_None);
}

Ref pin(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    // False when no memory has that id, rather than raising NotFound.
    const bool existed = without_gil([&] { return engine.pin(id); });
    return Ref::checked(PyBool_FromLong(existed ? 1 : 0));
}

Ref unpin(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    const bool existed = without_gil([&] { return engine.unpin(id); });
    return Ref::checked(PyBool_FromLong(existed ? 1 : 0));
}

Ref set_expiry(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    // None clears the expiry. A time past the stored range is clamped to its latest end, and one
    // before it to its earliest, which has already passed.
    auto when = instant_arg(args);
    const bool existed = without_gil([&] { return engine.set_expiry(id, when); });
    return Ref::checked(PyBool_FromLong(existed ? 1 : 0));
}

// [(memory_id, score, summary)], in the given order: what retrieve and search return.
template <class Ranked>
Ref ranked_list(const std::vector<Ranked>& results) {
    Ref list = py_list(static_cast<Py_ssize_t>(results.size()));
    for (size_t i = 0; i < results.size(); ++i) {
        const Ranked& r = results[i];
        list_set(list, static_cast<Py_ssize_t>(i),
                 py_tuple(py_uuid(r.memory.id), py_float(r.score),
                          py_str(content_summary(r.memory.content))));
    }
    return list;
}

Ref retrieve(HostedEngine& engine, Args& args) {
    std::string_view query = args.text();
    uint64_t limit = args.count();
    auto channel = args.optional_text();
    auto person_id = args.optional_person_id();
    // The embedder runs only after every argument has been read and only when no vector was given.
    auto embedding = engine.vector_for(query, args.optional_embedding());
    std::vector<norvex_core::RetrievalResult> results = without_gil(
        [&] { return engine.retrieve(query, limit, channel, person_id, std::move(embedding)); });
    return ranked_list(results);
}

Ref search(HostedEngine& engine, Args& args) {
    std::string_view query = args.text();
    uint64_t limit = args.count();
    auto embedding = args.optional_embedding();
    norvex_core::SearchFilters filters;
    // The channel is copied into an owned string because the filters are moved into the engine
    // call.
    if (auto channel = args.optional_text()) filters.channel = std::string(*channel);
    filters.person_id = args.optional_person_id();
    // The filters are read in signature order: person_id, tiers, since, until, channels. since and
    // until are bounds, so out-of-range values clamp.
    filters.tiers = tiers_arg(args);
    filters.since = instant_arg(args);
    filters.until = instant_arg(args);
    filters.channels = channels_arg(args);
    // After every argument is checked: a bad filter costs no embedding.
    embedding = engine.vector_for(query, std::move(embedding));
    std::vector<norvex_core::SearchResult> results = without_gil([&] {
        return engine.search(query, limit, std::move(embedding), std::move(filters));
    });
    // Each summary comes from search_summary, which takes the whole result, rather than from
    // content_summary, which takes only the content.
    Ref list = py_list(static_cast<Py_ssize_t>(results.size()));
    for (size_t i = 0; i < results.size(); ++i) {
        const norvex_core::SearchResult& r = results[i];
        list_set(list, static_cast<Py_ssize_t>(i),
                 py_tuple(py_uuid(r.memory.id), py_float(r.score), py_str(search_summary(r))));
    }
    return list;
}

Ref get_context(HostedEngine& engine, Args& args) {
    uint64_t max_tokens = args.count();
    auto channel = args.optional_text();
    auto person_id = args.optional_person_id();
    std::vector<std::string> channels = channels_arg(args);
    auto query = args.optional_text();
    auto embedding = args.optional_embedding();
    // A question's vector comes from the embedder when the host gave none.
    if (query) embedding = engine.vector_for(*query, std::move(embedding));
    // A question is asked by its text, its embedding or both; neither gives the plain document.
    const bool asked = query || embedding;
    std::string context = without_gil([&] {
        return asked ? engine.get_context(max_tokens, channel, person_id, channels,
                                          query.value_or(""), std::move(embedding))
                     : engine.get_context(max_tokens, channel, person_id, channels);
    });
    return py_str(context);
}

Ref add_person(Norvex& engine, Args& args) {
    std::string_view name = args.text();
    std::string_view channel = args.text();
    std::string_view channel_user_id = args.text();
    norvex_core::Person person =
        without_gil([&] { return engine.add_person(name, channel, channel_user_id); });
    return py_uuid(person.id);
}

Ref run_consolidation(Norvex& engine) {
    norvex_core::ConsolidationReport report = without_gil([&] { return engine.run_consolidation(); });
    // The tuple's order is fixed: episodes_scanned, promoted, swept, patterns.
    return py_tuple(py_count(report.episodes_scanned), py_count(report.promoted),
                    py_count(report.swept), py_count(report.patterns));
}

Ref get_beliefs(Norvex& engine, Args& args) {
    // The threshold is a required real. Each belief above it is returned as a (key, probability)
    // tuple.
    float threshold = args.real();
    std::vector<norvex_core::Belief> beliefs =
        without_gil([&] { return engine.get_beliefs(threshold); });
    Ref list = py_list(static_cast<Py_ssize_t>(beliefs.size()));
    for (size_t i = 0; i < beliefs.size(); ++i) {
        list_set(list, static_cast<Py_ssize_t>(i),
                 py_tuple(py_str(beliefs[i].key), py_float(beliefs[i].probability)));
    }
    return list;
}

Ref observe_belief(Norvex& engine, Args& args) {
    std::string_view key = args.text();
    bool supports = args.flag();
    float strength = args.real();
    norvex_core::Belief belief =
        without_gil([&] { return engine.observe_belief(key, supports, strength); });
    // Returns the belief's probability after this observation.
    return py_float(belief.probability);
}

Ref add_fact(Norvex& engine, Args& args) {
    std::string_view subject = args.text();
    std::string_view predicate = args.text();
    std::string_view object = args.text();
    float confidence = args.real();
    std::string_view channel = args.text();
    auto person_id = args.optional_person_id();
    norvex_core::MemObject fact = without_gil([&] {
        // std::nullopt fills the engine parameter between channel and person_id, which the Python
        // signature does not expose.
        return engine.add_fact(subject, predicate, object, confidence, channel, std::nullopt,
                               person_id);
    });
    return py_uuid(fact.id);
}

Ref add_preference(Norvex& engine, Args& args) {
    std::string_view key = args.text();
    std::string_view value = args.text();
    float confidence = args.real();
    auto person_id = args.optional_person_id();
    norvex_core::MemObject preference =
        without_gil([&] { return engine.add_preference(key, value, confidence, person_id); });
    return py_uuid(preference.id);
}

// ---- people -----------------------------------------------------------------------------

Ref get_person(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    std::optional<norvex_core::Person> found = without_gil([&] { return engine.get_person(id); });
    // An unknown id gives None rather than an error.
    if (!found) {
        Py_INCREF(Py_None);
        return Ref(Py_None);
    }
    return person_dict(*found);
}

Ref list_people(Norvex& engine) {
    std::vector<norvex_core::Person> people = without_gil([&] { return engine.list_people(); });
    Ref list = py_list(static_cast<Py_ssize_t>(people.size()));
    for (size_t i = 0; i < people.size(); ++i)
        list_set(list, static_cast<Py_ssize_t>(i), person_dict(people[i]));
    return list;
}

Ref link_identity(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    std::string_view channel = args.text();
    std::string_view channel_user_id = args.text();
    // merge is False by default, so an identity that belongs to someone else is refused.
    bool merge = args.optional_flag().value_or(false);
    norvex_core::PeopleMerge done = without_gil(
        [&] { return engine.link_identity(id, channel, channel_user_id, merge); });
    // The id returned is the one the engine reports in the merge result's person.
    return py_uuid(done.person.id);
}

Ref merge_people(Norvex& engine, Args& args) {
    norvex_core::Uuid keep = args.uuid();
    norvex_core::Uuid other = args.uuid();
    norvex_core::PeopleMerge done = without_gil([&] { return engine.merge_people(keep, other); });
    // Returns how many memories moved from other to keep.
    return py_count(done.memories_moved);
}

Ref rename_person(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    std::string_view name = args.text();
    // The engine's result, if any, is discarded, and the method returns None.
    without_gil([&] { return engine.rename_person(id, name); });
    Py_INCREF(Py_None);
    return Ref(Py_None);
}

// ---- managing memories ------------------------------------------------------------------

Ref get_memory(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    std::optional<norvex_core::StoredMemory> found =
        without_gil([&] { return engine.get_memory(id); });
    if (!found) {
        Py_INCREF(Py_None);
        return Ref(Py_None);
    }
    return memory_dict(*found);
}

Ref list_memories(Norvex& engine, Args& args) {
    // The tier stays text here, and the engine interprets it, "working" included.
    auto tier = args.optional_text();
    auto channel = args.optional_text();
    auto person_id = args.optional_person_id();
    // The limit is 100 when absent.
    uint64_t limit = args.optional_count().value_or(100);
    std::vector<norvex_core::StoredMemory> found =
        without_gil([&] { return engine.list_memories(tier, channel, person_id, limit); });
    Ref list = py_list(static_cast<Py_ssize_t>(found.size()));
    for (size_t i = 0; i < found.size(); ++i) {
        list_set(list, static_cast<Py_ssize_t>(i), memory_dict(found[i]));
    }
    return list;
}

Ref delete_memory(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    const bool existed = without_gil([&] { return engine.delete_memory(id); });
    return Ref::checked(PyBool_FromLong(existed ? 1 : 0));
}

Ref forget_person(Norvex& engine, Args& args) {
    norvex_core::Uuid id = args.uuid();
    return py_count(without_gil([&] { return engine.forget_person(id); }));
}

Ref restore(Norvex& engine, Args& args) {
    std::string_view name;
    // The lines are read as names_arg reads names: a list or sequence of str, never a lone str.
    // None or absence gives an empty list, which is passed on as it is.
    std::vector<std::string> lines = names_arg(args, "record", name);
    return py_count(without_gil([&] { return engine.restore(lines); }));
}

Ref export_(Norvex& engine, Args& args) {
    std::string path = args.path();
    // An existing file at path is refused unless overwrite is true.
    const bool overwrite = args.optional_flag().value_or(false);
    return py_count(without_gil([&] { return engine.export_jsonl(path, overwrite); }));
}

// ---- the type ---------------------------------------------------------------------------

extern PyTypeObject type_object;

// Opens the engine inside the new object. Everything happens here rather than in __init__,
// so an instance either holds an open engine or does not exist.
PyObject* pynorvex_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The class signature is parsed at compile time, once, and is shared by every construction.
    static constexpr Signature sig = parse_signature(kClassDoc);
    Slots slots{};
    // The arguments are matched by position and keyword before any allocation. There is no
    // instance yet, hence the null self.
    if (!match_tuple_dict(sig, nullptr, args, kwargs, slots)) return nullptr;
    // The body returns a Ref holding the new object, and guarded gives the PyObject* result or
    // nullptr.
    PyObject* result = guarded([&] {
        // original_params gives 1 here, so only db_path keeps the fixed error wording.
        Args reader(sig, slots, original_params(kClassDoc));
        std::string_view db_path = reader.text();
        norvex_core::OpenOptions options;
        options.read_only = reader.optional_flag().value_or(false);
        std::string_view embedder_param;
        PyObject* embedder = reader.next_raw(embedder_param);
        // A None embedder is the same as none given.
        if (embedder == Py_None) embedder = nullptr;
        if (embedder != nullptr && !PyCallable_Check(embedder)) {
            PyErr_Format(PyExc_TypeError, "argument 'embedder': expected a callable, got '%s'",
                         Py_TYPE(embedder)->tp_name);
            throw PythonError{};
        }
        // A PostgreSQL URL's schema ("norvex" when not given); refused with a file path.
        if (std::optional<std::string_view> schema = reader.optional_text())
            options.schema = std::string(*schema);
        // The embedder's name is read with the lock held, before the engine opens, because
        // adopt_embedder later runs without the lock.
        const std::string name = embedder ? embedder_name(embedder) : std::string();
        // Everything that can refuse an argument has run before allocation, so a refused call
        // never creates an instance.
        Ref self = Ref::checked(type->tp_alloc(type, 0));
        auto* cell = reinterpret_cast<Engine*>(self.get());
        // The cell's fields are set explicitly before anything can fail, so dealloc on a failed
        // construction finds live false.
        cell->borrow_flag = 0;
        cell->live = false;
        cell->closed = false;
        // On failure `self` is released with `live` false: no engine to destroy.
        // Opening reads every stored embedding: the host's other threads run meanwhile.
        without_gil([&] { new (cell->storage) HostedEngine(db_path, options); });
        // live becomes true only once construction has succeeded. From here on, dealloc destroys
        // the engine.
        cell->live = true;
        if (embedder != nullptr) {
            // If adopt_embedder throws, the engine's embedder is still nullptr, so dealloc's
            // Py_CLEAR has nothing to release.
            without_gil([&] { cell->value().adopt_embedder(name); });
            // The reference is taken only after adopt_embedder succeeded, so a failure leaves no
            // reference behind.
            Py_INCREF(embedder);
            cell->value().embedder = embedder;
        }
        return self;
    });
    // The flush runs whether opening succeeded or failed, and it keeps a pending error as it is.
    flush_log_events();  // what opening reported (rows skipped while filling the index)
    return result;
}

// close(): refuses new calls at once, waits (without the interpreter lock) for the calls
// already inside the engine, then destroys it. Calls count themselves in the borrow flag
// under the interpreter lock, so reading it under the lock is exact.
PyObject* pynorvex_close(PyObject* self, PyObject* /*unused*/) {
    // close can be called unbound with any object, so the type is checked before the cast.
    if (!PyObject_TypeCheck(self, &type_object)) {
        PyErr_SetString(PyExc_TypeError, "PyNorvex.close() requires a 'PyNorvex' object");
        return nullptr;
    }
    auto* cell = reinterpret_cast<Engine*>(self);
    // A call from inside one of this engine's calls (the embedder or a progress callback) would
    // count itself in borrow_flag and wait for itself forever.
    if (borrowed_by_this_thread(cell)) {
        // Waiting here would wait for this very thread.
        PyErr_SetString(PyExc_RuntimeError,
                        "cannot close the engine from inside one of its own calls");
        return nullptr;
    }
    // Only the first close destroys the engine. Setting closed at once makes every new call refuse
    // while earlier calls finish.
    const bool first = !cell->closed;
    cell->closed = true;
    // A second close() racing with the first waits as well: when either returns, it is closed.
    while (cell->live && (cell->borrow_flag > 0 || !first)) {
        // Each turn sleeps 1 ms without the interpreter lock so running calls can finish, then
        // rereads the flag under the lock. A second close loops until the first has cleared live.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        Py_END_ALLOW_THREADS
    }
    // A later close has waited for live to turn false, so it skips this step.
    if (first && cell->live) {
        // The embedder is released while the lock is held, because dropping a Python reference may
        // run Python code.
        Py_CLEAR(cell->value().embedder);
        // Closing may checkpoint the journal: the host's other threads run meanwhile. No call
        // can start (closed is set) and the object cannot go (the caller holds it).
        Py_BEGIN_ALLOW_THREADS
        cell->value().~HostedEngine();
        Py_END_ALLOW_THREADS
        cell->live = false;
    }
    // Events from closing, and from calls that ended meanwhile, reach logging before close
    // returns.
    flush_log_events();
    Py_RETURN_NONE;
}

PyObject* pynorvex_enter(PyObject* self, PyObject* /*unused*/) {
    return guarded([&] {
        // receiver refuses a closed engine, so entering a with block on a closed engine raises.
        receiver<HostedEngine>(self, &type_object, "__enter__");  // a closed engine is refused
        // The with target is the engine itself, returned as a new reference.
        Py_INCREF(self);
        return Ref(self);
    });
}

PyObject* pynorvex_exit(PyObject* self, PyObject* const* /*args*/, Py_ssize_t nargs) {
    // __exit__ is METH_FASTCALL without keywords, so it takes exactly the three positional
    // arguments the with statement passes.
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "PyNorvex.__exit__() takes 3 arguments but %zd were given",
                     nargs);
        return nullptr;
    }
    // The Ref owns the None that close returns. A null result means close failed, and its error
    // propagates.
    Ref closed(pynorvex_close(self, nullptr));
    if (!closed) return nullptr;
    // False tells the with statement not to suppress the block's exception.
    Py_RETURN_FALSE;  // exceptions raised in the block propagate
}

void pynorvex_dealloc(PyObject* self) {
    // dealloc does not wait on borrow_flag. It destroys the engine only if close never did, as
    // live shows.
    auto* cell = reinterpret_cast<Engine*>(self);
    if (cell->live) {
        // The embedder is released before the engine is destroyed, the same order close uses.
        Py_CLEAR(cell->value().embedder);
        cell->value().~HostedEngine();  // closes the database connection
        cell->live = false;
    }
    // tp_free returns the memory tp_alloc gave in pynorvex_new.
    Py_TYPE(self)->tp_free(self);
}

// read_only: whether the file is open read-only (asked for, or because it cannot be written
// or its format is newer than this build's; opening logged why).
PyObject* pynorvex_get_read_only(PyObject* self, void* /*closure*/) {
    return guarded([&] {
        // The borrow holds the engine for the read. A closed engine is refused by receiver.
        SharedBorrow<Norvex> borrow(receiver<Norvex>(self, &type_object, "read_only"));
        // A present reason, whichever it is, gives True.
        return Ref::checked(PyBool_FromLong(borrow.get().read_only_reason() ? 1 : 0));
    });
}

constexpr char k_read_only_doc[] =
    "True when the file is open read-only: asked for with read_only=True, or because the file\n"
    "or its directory cannot be written or its format is newer than this build's (a warning\n"
    "on the 'norvex_core' logger says why). Every method that writes then raises RuntimeError.";

// read_only has a getter and no setter, so assigning to it raises AttributeError.
PyGetSetDef getset[] = {
    {"read_only", &pynorvex_get_read_only, nullptr, k_read_only_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The template instance is cast through void(*)(void) to PyCFunction, as METH_FASTCALL |
// METH_KEYWORDS needs. The row's name, doc and original_params all come from the one method name.
#define NORVEX_FASTCALL(name)                                                              \
    {                                                                                      \
#name,                                                                             \
            reinterpret_cast < PyCFunction>                                                \
                (reinterpret_cast <void (*)(void)>(                                        \
                    &fastcall_method <HostedEngine, &type_object, k_##name##_doc, &name,         \
                                      original_params(k_##name##_doc)>)),                 \
            METH_FASTCALL | METH_KEYWORDS, k_##name##_doc                                  \
    }
// NORVEX_NOARGS is for methods that take only the engine, such as run_consolidation and
// list_people.
#define NORVEX_NOARGS(name)                                                                \
    {                                                                                      \
#name, &noargs_method < HostedEngine, &type_object, k_##name##_doc, &name>, METH_NOARGS, \
            k_##name##_doc                                                                 \
    }

// export is written out by hand because its C++ function is export_, which the macros cannot
// derive from the name. No count of original parameters is passed for it.
PyMethodDef methods[] = {
    NORVEX_FASTCALL(ingest),          NORVEX_FASTCALL(retrieve),
    NORVEX_FASTCALL(get_context),     NORVEX_FASTCALL(add_person),
    NORVEX_NOARGS(run_consolidation), NORVEX_FASTCALL(get_beliefs),
    NORVEX_FASTCALL(observe_belief),  NORVEX_FASTCALL(add_fact),
    NORVEX_FASTCALL(add_preference),  NORVEX_FASTCALL(search),
    NORVEX_FASTCALL(get_memory),
    NORVEX_FASTCALL(list_memories),
    NORVEX_FASTCALL(delete_memory),
    NORVEX_FASTCALL(forget_person),
    NORVEX_FASTCALL(get_person),
    NORVEX_NOARGS(list_people),
    NORVEX_FASTCALL(link_identity),
    NORVEX_FASTCALL(merge_people),
    NORVEX_FASTCALL(rename_person),

    NORVEX_FASTCALL(ingest_many),
    NORVEX_NOARGS(get_retention),
    NORVEX_FASTCALL(set_retention),
    NORVEX_FASTCALL(pin),
    NORVEX_FASTCALL(unpin),
    NORVEX_FASTCALL(set_expiry),
    {"export",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
         &fastcall_method<HostedEngine, &type_object, k_export_doc, &export_>)),
     METH_FASTCALL | METH_KEYWORDS, k_export_doc},
    NORVEX_FASTCALL(restore),
    {"close", &pynorvex_close, METH_NOARGS, k_close_doc},
    {"__enter__", &pynorvex_enter, METH_NOARGS, k_enter_doc},
    {"__exit__",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&pynorvex_exit)),
     METH_FASTCALL, k_exit_doc},
    {nullptr, nullptr, 0, nullptr},
};

#undef NORVEX_FASTCALL
#undef NORVEX_NOARGS

// Each row's name is the name its text signature declares.
constexpr bool declares(const char* doc, std::string_view name) {
    // A row whose signature declares another name would show the wrong name to Python, so the
    // static_asserts below reject it at compile time.
    return parse_signature(doc).name == name;
}
static_assert(declares(kClassDoc, "PyNorvex"));
static_assert(declares(k_ingest_doc, "ingest") && declares(k_retrieve_doc, "retrieve") &&
              declares(k_get_context_doc, "get_context") &&
              declares(k_add_person_doc, "add_person") &&
              declares(k_run_consolidation_doc, "run_consolidation") &&
              declares(k_get_beliefs_doc, "get_beliefs") &&
              declares(k_observe_belief_doc, "observe_belief") &&
              declares(k_add_fact_doc, "add_fact") &&
              declares(k_add_preference_doc, "add_preference") &&
              declares(k_search_doc, "search"));
static_assert(declares(k_get_memory_doc, "get_memory") &&
              declares(k_list_memories_doc, "list_memories") &&
              declares(k_delete_memory_doc, "delete_memory") &&
              declares(k_forget_person_doc, "forget_person") && declares(k_export_doc, "export") &&
              declares(k_restore_doc, "restore") && declares(k_close_doc, "close"));
static_assert(declares(k_get_person_doc, "get_person") &&
              declares(k_list_people_doc, "list_people") &&
              declares(k_link_identity_doc, "link_identity") &&
              declares(k_merge_people_doc, "merge_people") &&
              declares(k_rename_person_doc, "rename_person"));

static_assert(declares(k_ingest_many_doc, "ingest_many") &&
              declares(k_get_retention_doc, "get_retention") &&
              declares(k_set_retention_doc, "set_retention") && declares(k_pin_doc, "pin") &&
              declares(k_unpin_doc, "unpin") && declares(k_set_expiry_doc, "set_expiry"));

// The slots not named stay empty; PyType_Ready fills them from object.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = "norvex_python.PyNorvex",
    .tp_basicsize = sizeof(Engine),
    .tp_itemsize = 0,
    .tp_dealloc = &pynorvex_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,  // final: no Py_TPFLAGS_BASETYPE
    .tp_doc = kClassDoc,
    .tp_methods = methods,
    .tp_getset = getset,
    .tp_new = &pynorvex_new,
};
#pragma GCC diagnostic pop

}  // namespace

// PyType_Ready returns at once for a type that is already ready, so calling this again is
// harmless. On failure it returns nullptr with the Python error set.
PyTypeObject* pynorvex_type() {
    if (PyType_Ready(&type_object) < 0) return nullptr;
    return &type_object;
}

}  // namespace norvex_python
