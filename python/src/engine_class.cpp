// The class PyNorvex: one engine per instance, and its methods. Each method takes its
// arguments as the checked-argument layer's kinds (converted, in parameter order, before the
// body runs), calls one engine operation without the interpreter lock and returns the
// engine's values, which nanobind and records.h render.
#include "engine_class.h"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <tuple>

#include "checked.h"
#include "embedder.h"
#include "errors.h"
#include "engine/engine.h"
#include "face.h"
#include "log_sink.h"
#include "records.h"
#include "subsystems/consolidation.h"
#include "subsystems/retrieval.h"
#include "subsystems/search.h"
#include "summary.h"

namespace norvex_python {

namespace {

using namespace nb::literals;
using norvex_core::Norvex;
using norvex_core::Uuid;

// Runs `call` without the interpreter lock and returns its result; whatever it throws reaches
// the caller with the lock held again. `call` must touch no Python object.
template <class Call>
decltype(auto) unlocked(Call&& call) {
    // The release lasts until `released` is destroyed at return or during unwinding, so the result
    // or exception reaches the caller with the lock held again.
    nb::gil_scoped_release released;
    return call();
}

// The engines this thread is inside a call of (innermost last): close() refuses to wait for a
// call of its own thread, which would never end, and the log sink keeps such a thread's
// events for the end of its call.
thread_local std::vector<const void*> t_calls;

// Built from pointer and length, so a view need not be NUL-terminated and may contain NUL
// characters.
nb::str as_str(std::string_view text) {
    return nb::str(text.data(), text.size());
}

// The engine with what the host lent it, and the calls in flight on it. The call count
// changes with the interpreter lock held; close() waits for it on a condition without the
// lock.
class HostedEngine {
  public:
    HostedEngine(std::string_view db_path, norvex_core::OpenOptions options,
                 nb::object embedder, nb::object extractor = nb::object()) {
        extractor_ = std::move(extractor);
        // The name is read here, while the lock is still held, because embedder_name reads Python
        // attributes; without an embedder the name stays empty and nothing is adopted below.
        const std::string name = embedder.is_valid() ? embedder_name(embedder) : std::string();
        // Opening reads every stored embedding: the host's other threads run meanwhile.
        unlocked([&] {
            // Both the open and the adopt run inside one release; if either throws, the
            // constructor fails and no instance is made.
            engine_ = std::make_unique<Norvex>(db_path, options);
            if (!name.empty()) engine_->adopt_embedder(name);
        });
        // Stored only after the engine opened, with the lock held again.
        embedder_ = std::move(embedder);
    }

    // The open engine; RuntimeError once closed.
    Norvex& get() {
        // Checking `state_` as well as the pointer makes get() refuse calls while close() is
        // waiting, not only after the engine is destroyed.
        if (!engine_ || state_ != State::Open) throw EngineClosed();
        return *engine_;
    }

    // The vector the embedder computes for `text` when the call gave none and there is an
    // embedder; otherwise `given` as it is.
    std::optional<std::vector<float>> vector_for(std::string_view text,
                                                 std::optional<std::vector<float>> given) {
        // A given vector wins even when there is an embedder. Example: no vector and an embedder
        // present sends one text to embed_texts, which has already checked that one vector came
        // back, so front() is that vector.
        if (given || !embedder_.is_valid()) return given;
        return std::move(embed_texts(embedder_, {text}).front());
    }
    nb::handle embedder() const { return embedder_; }

    // What the host's reader (if any) and the records given with the message (`given`, if
    // any) say the message states, into `message`'s host knowledge. Raises (a Python error)
    // when either is malformed or the reader fails: the message is then not stored.
    void read_host_knowledge(norvex_core::IngestMessage& message, nb::handle given) {
        // The Python module is imported only when there is a reader or records to read.
        if (!extractor_.is_valid() && !given.is_valid()) return;
        // The message's text, user and channel are passed as Python values; the returned records
        // are read with the lock held.
        nb::object found = nb::module_::import_("norvex_python._extractor")
                               .attr("extract")(extractor_.is_valid() ? extractor_ : nb::none(),
                                                given.is_valid() ? given : nb::none(),
                                                as_str(message.text),
                                                message.user_id ? nb::object(as_str(*message.user_id))
                                                                : nb::none(),
                                                as_str(message.channel));
        // A record whose first item is "fact" carries three strings and a confidence; any other
        // record is read as a preference with two strings and a confidence. A record of another
        // shape fails in indexing or nb::cast, so the message never reaches the engine.
        for (nb::handle record : found) {
            nb::tuple r = nb::borrow<nb::tuple>(record);
            if (nb::cast<std::string>(r[0]) == "fact")
                message.host_facts.push_back({nb::cast<std::string>(r[1]),
                                              nb::cast<std::string>(r[2]),
                                              nb::cast<std::string>(r[3]), nb::cast<float>(r[4])});
            else
                message.host_preferences.push_back({nb::cast<std::string>(r[1]),
                                                    nb::cast<std::string>(r[2]),
                                                    nb::cast<float>(r[3])});
        }
    }

    // A call starts: refused once close() has begun.
    void begin_call() {
        // The mutex makes the check and the increment one step against close()'s change of
        // `state_`.
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != State::Open) throw EngineClosed();
        ++calls_;
    }
    void end_call() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the last call to end wakes the waiters; a second close() waiting for Closed wakes
        // too but keeps waiting, because its predicate is still false.
        if (--calls_ == 0) changed_.notify_all();
    }

    // Refuses new calls at once, waits (without the interpreter lock) for the calls already
    // inside the engine, then destroys it. A second close() racing with the first waits for
    // it: when either returns, the engine is closed.
    void close() {
        // A thread inside one of its own calls is counted in `calls_`, so waiting for that count
        // to reach zero would never end; hence the refusal.
        if (std::find(t_calls.begin(), t_calls.end(), this) != t_calls.end())
            throw std::runtime_error("cannot close the engine from inside one of its own calls");
        bool first;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Only the close() that finds the engine Open does the work; any later one sees
            // Closing or Closed and only waits.
            first = state_ == State::Open;
            if (first) state_ = State::Closing;
        }
        if (first) {
            // These references are dropped with the interpreter lock still held, since the lock is
            // released on the next line and Python objects may be touched only with it.
            embedder_.reset();
            extractor_.reset();
        }
        // Without the interpreter lock, other threads can finish their calls and reach end_call
        // while this one waits.
        nb::gil_scoped_release released;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!first) {
            // A second close() returns only once the first has destroyed the engine, and at once
            // when that is already done.
            changed_.wait(lock, [&] { return state_ == State::Closed; });
            return;
        }
        // New calls have been refused since `state_` became Closing, so this count can only fall.
        changed_.wait(lock, [&] { return calls_ == 0; });
        // Moved out under the mutex so get() finds no engine; then destroyed with the mutex
        // released, so threads entering begin_call are not held up for the whole destruction.
        std::unique_ptr<Norvex> engine = std::move(engine_);
        lock.unlock();
        engine.reset();  // may checkpoint the journal
        lock.lock();
        // Closed is set only after destruction, which is what lets a racing close() return knowing
        // the engine is gone.
        state_ = State::Closed;
        changed_.notify_all();
    }

  private:
    // Open accepts calls; Closing refuses new ones while close() waits; Closed follows the
    // engine's destruction.
    enum class State { Open, Closing, Closed };
    std::unique_ptr<Norvex> engine_;
    nb::object embedder_;  // touched only with the interpreter lock held
    nb::object extractor_;  // the host's reader of messages; the same
    std::mutex mutex_;
    std::condition_variable changed_;
    // Calls between begin_call and end_call, read and changed only under `mutex_`.
    size_t calls_ = 0;
    State state_ = State::Open;
};

// ---- the call hooks the faces run around every method ---------------------------------------

bool open_call(PyObject* self) {
    auto* engine = nb::inst_ptr<HostedEngine>(self);
    // An instance whose __init__ did not complete has no HostedEngine, so no method may run on it.
    if (!nb::inst_ready(self)) {
        PyErr_SetString(PyExc_RuntimeError, "the object was not initialised");
        return false;
    }
    try {
        // Pushed before begin_call so that both catch blocks can pop it; close_call removes it on
        // success.
        t_calls.push_back(engine);
        engine->begin_call();
        return true;
    } catch (const EngineClosed& e) {
        t_calls.pop_back();
        PyErr_SetString(error_class(ErrorClass::Closed), e.what());
        return false;
    } catch (const std::exception& e) {
        t_calls.pop_back();
        PyErr_SetString(error_class(ErrorClass::Base), e.what());
        return false;
    }
}

void close_call(PyObject* self) {
    auto* engine = nb::inst_ptr<HostedEngine>(self);
    // The innermost entry for this engine is removed, so nested calls on the same engine unwind in
    // order; std::next(it).base() is the forward iterator to that same element.
    auto it = std::find(t_calls.rbegin(), t_calls.rend(), engine);
    if (it != t_calls.rend()) t_calls.erase(std::next(it).base());
    // This runs after the entry is removed, so a close() this thread makes after the call is not
    // refused.
    engine->end_call();
}

// ---- methods ----------------------------------------------------------------------------

Uuid ingest(HostedEngine& self, Text text, Text channel, Maybe<Text> user_id,
            Maybe<Real> salience, Maybe<Embedding> embedding, Moment timestamp,
            Bound expires_at, Maybe<Stated> facts) {
    Norvex& engine = self.get();
    // The embedding is left empty here and filled below, once the host's records have been read.
    norvex_core::IngestMessage message{text.value,      channel.value,  user_id.value,
                                       salience.value,  std::nullopt,   timestamp.value,
                                       expires_at.value};
    // Host knowledge is read before embedding, so a failing reader or malformed record costs no
    // embedder call.
    self.read_host_knowledge(message, facts.value ? nb::handle(*facts.value) : nb::handle());
    // After every argument is checked: a bad one costs no embedding.
    message.embedding = self.vector_for(text.value, std::move(embedding.value));
    // Only the stored memory's id is returned to Python.
    return unlocked([&] { return engine.ingest(std::move(message)); }).id;
}

// The progress callable, called from inside the engine call: it takes the interpreter lock
// for the call, and an exception it raises is kept here to be raised again once the engine
// call has undone the batch.
struct ProgressCallback {
    // Empty when no progress callable was given; the operator is then never installed.
    nb::handle callable;
    // The exception the callable raised, owned here until PyErr_Restore hands it back.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;

    struct Raised {};  // unwinds the engine call; carries nothing

    // This runs on the engine's thread without the interpreter lock, so it takes the lock for the
    // Python call alone.
    void operator()(uint64_t done, uint64_t total) {
        nb::gil_scoped_acquire acquired;
        // "KK" passes both counts as Python ints from unsigned long long.
        PyObject* result =
            PyObject_CallFunction(callable.ptr(), "KK", static_cast<unsigned long long>(done),
                                  static_cast<unsigned long long>(total));
        if (result == nullptr) {
            // Fetching clears the error indicator, so no Python error stays set while the engine
            // unwinds; the throw then makes the engine undo the batch.
            PyErr_Fetch(&type, &value, &traceback);
            throw Raised{};
        }
        // The callable's return value is ignored.
        Py_DECREF(result);
    }
};

std::vector<Uuid> ingest_many(HostedEngine& self, Messages messages, Maybe<Progress> progress) {
    Norvex& engine = self.get();
    std::vector<norvex_core::IngestMessage>& batch = messages.value;
    // The host's reader reads every message before any is stored: one that fails stores none.
    for (norvex_core::IngestMessage& message : batch) self.read_host_knowledge(message, nb::handle());
    // The vectors the messages were not given, from the embedder in one call: a batch costs
    // the model far less per text than one call per message.
    if (self.embedder().is_valid()) {
        // `missing[j]` is the message the j-th text and vector belong to. Example: three messages
        // where only the second has a vector gives missing {0, 2}, two texts, and vectors[0] goes
        // to message 0, vectors[1] to message 2.
        std::vector<size_t> missing;
        std::vector<std::string_view> texts;
        for (size_t i = 0; i < batch.size(); ++i) {
            if (batch[i].embedding) continue;
            missing.push_back(i);
            // These views point into the batch's own texts, which stay in place until the batch is
            // moved into the engine below.
            texts.push_back(batch[i].text);
        }
        // When every message has a vector, the embedder is not called at all.
        if (!missing.empty()) {
            // embed_texts has checked that it returns one vector per text, so `vectors` matches
            // `missing` one to one.
            std::vector<std::vector<float>> vectors = embed_texts(self.embedder(), texts);
            for (size_t j = 0; j < missing.size(); ++j)
                batch[missing[j]].embedding = std::move(vectors[j]);
        }
    }
    ProgressCallback callback{progress.value ? nb::handle(*progress.value) : nb::handle()};
    norvex_core::IngestProgress report;
    // Left empty without a progress callable, so the engine is given no callback.
    if (progress.value)
        report = [&callback](uint64_t done, uint64_t total) { callback(done, total); };
    try {
        return unlocked([&] { return engine.ingest_many(std::move(batch), report); });
    } catch (const ProgressCallback::Raised&) {
        // The callable's own exception is restored as it was raised and reaches the caller in
        // place of Raised.
        PyErr_Restore(callback.type, callback.value, callback.traceback);
        throw nb::python_error();
    }
}

RetentionRecord get_retention(HostedEngine& self) {
    Norvex& engine = self.get();
    // The engine's settings are wrapped so that records.h renders them as a dict.
    return {unlocked([&] { return engine.get_retention(); })};
}

void set_retention(HostedEngine& self, Maybe<Flag> sweep, Maybe<Real> threshold,
                   Maybe<Days> max_age_days) {
    Norvex& engine = self.get();
    norvex_core::RetentionPolicy policy;
    // None keeps sweeping on; a None threshold or age stays unset in the policy.
    policy.sweep = sweep.value.value_or(true);
    policy.threshold = threshold.value;
    policy.max_age_days = max_age_days.value;
    unlocked([&] { engine.set_retention(policy); });
}

bool pin(HostedEngine& self, Id memory_id) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.pin(memory_id.value); });
}

bool unpin(HostedEngine& self, Id memory_id) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.unpin(memory_id.value); });
}

bool set_expiry(HostedEngine& self, Id memory_id, Bound when) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.set_expiry(memory_id.value, when.value); });
}

using Ranked = std::vector<std::tuple<Uuid, float, std::string>>;

Ranked retrieve(HostedEngine& self, Text query, Count limit, Maybe<Text> channel,
                Maybe<Id> person_id, Maybe<Embedding> embedding) {
    Norvex& engine = self.get();
    // The vector is computed with the lock held, before the release, because the embedder is a
    // Python callable.
    auto vector = self.vector_for(query.value, std::move(embedding.value));
    return unlocked([&] {
        Ranked out;
        for (const norvex_core::RetrievalResult& r :
             engine.retrieve(query.value, limit.value, channel.value, person_id.value,
                             std::move(vector)))
            out.emplace_back(r.memory.id, r.score, content_summary(r.memory.content));
        return out;
    });
}

Ranked search(HostedEngine& self, Text query, Count limit, Maybe<Embedding> embedding,
              Maybe<Text> channel, Maybe<Id> person_id, Maybe<Tiers> tiers, Bound since,
              Bound until, Maybe<Channels> channels, Maybe<Flag> include_superseded,
              Bound as_of) {
    Norvex& engine = self.get();
    norvex_core::SearchFilters filters;
    // Copied into an owned string for the filter.
    if (channel.value) filters.channel = std::string(*channel.value);
    filters.person_id = person_id.value;
    // A None tiers or channels argument becomes an empty list in the filters.
    filters.tiers = std::move(tiers.value).value_or(std::vector<norvex_core::MemoryTier>{});
    filters.since = since.value;
    filters.until = until.value;
    filters.channels = std::move(channels.value).value_or(std::vector<std::string>{});
    // After every argument is checked: a bad filter costs no embedding.
    auto vector = self.vector_for(query.value, std::move(embedding.value));
    return unlocked([&] {
        Ranked out;
        for (const norvex_core::SearchResult& r :
             engine.search(query.value, limit.value, std::move(vector), std::move(filters),
                           include_superseded.value.value_or(false), as_of.value))
            out.emplace_back(r.memory.id, r.score, search_summary(r));
        return out;
    });
}

std::string get_context(HostedEngine& self, Count max_tokens, Maybe<Text> channel,
                        Maybe<Id> person_id, Maybe<Channels> channels, Maybe<Text> query,
                        Maybe<Embedding> embedding, Bound as_of) {
    Norvex& engine = self.get();
    std::vector<std::string> scope =
        std::move(channels.value).value_or(std::vector<std::string>{});
    std::optional<std::vector<float>> vector = std::move(embedding.value);
    // A question's vector comes from the embedder when the host gave none.
    if (query.value) vector = self.vector_for(*query.value, std::move(vector));
    // A question is asked by its text, its embedding or both; neither gives the plain document.
    const bool asked = query.value || vector;
    return unlocked([&] {
        return asked ? engine.get_context(max_tokens.value, channel.value, person_id.value, scope,
                                          query.value.value_or(""), std::move(vector),
                                          as_of.value)
                     : engine.get_context(max_tokens.value, channel.value, person_id.value, scope,
                                          as_of.value);
    });
}

Uuid add_person(HostedEngine& self, Text name, Text channel, Text channel_user_id) {
    Norvex& engine = self.get();
    return unlocked([&] {
        return engine.add_person(name.value, channel.value, channel_user_id.value);
    }).id;
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> run_consolidation(HostedEngine& self) {
    Norvex& engine = self.get();
    const norvex_core::ConsolidationReport report =
        unlocked([&] { return engine.run_consolidation(); });
    // The tuple's order is the one the method's docstring promises to Python.
    return {report.episodes_scanned, report.promoted, report.swept, report.patterns};
}

std::vector<std::tuple<std::string, float>> get_beliefs(HostedEngine& self, Real threshold) {
    Norvex& engine = self.get();
    return unlocked([&] {
        std::vector<std::tuple<std::string, float>> out;
        for (norvex_core::Belief& b : engine.get_beliefs(threshold.value))
            out.emplace_back(std::move(b.key), b.probability);
        return out;
    });
}

float observe_belief(HostedEngine& self, Text key, Flag supports, Real strength) {
    Norvex& engine = self.get();
    return unlocked([&] {
        // Only the belief's probability after the observation is returned.
        return engine.observe_belief(key.value, supports.value, strength.value);
    }).probability;
}

Uuid add_fact(HostedEngine& self, Text subject, Text predicate, Text object, Real confidence,
              Text channel, Maybe<Id> person_id) {
    Norvex& engine = self.get();
    return unlocked([&] {
        return engine.add_fact(subject.value, predicate.value, object.value, confidence.value,
                               channel.value, std::nullopt, person_id.value);
    }).id;
}

Uuid add_preference(HostedEngine& self, Text key, Text value, Real confidence,
                    Maybe<Id> person_id) {
    Norvex& engine = self.get();
    return unlocked([&] {
        return engine.add_preference(key.value, value.value, confidence.value, person_id.value);
    }).id;
}

std::optional<PersonRecord> get_person(HostedEngine& self, Id person_id) {
    Norvex& engine = self.get();
    // The engine's result is converted to a record after the unlocked call, with the lock held
    // again.
    auto found = unlocked([&] { return engine.get_person(person_id.value); });
    if (!found) return std::nullopt;
    return PersonRecord{std::move(*found)};
}

std::vector<PersonRecord> list_people(HostedEngine& self) {
    Norvex& engine = self.get();
    std::vector<PersonRecord> out;
    // The engine's vector is a temporary kept alive for the whole loop, so each person can be
    // moved out of it.
    for (norvex_core::Person& p : unlocked([&] { return engine.list_people(); }))
        out.push_back({std::move(p)});
    return out;
}

std::optional<PersonRecord> find_person(HostedEngine& self, Text channel, Text channel_user_id) {
    Norvex& engine = self.get();
    auto found =
        unlocked([&] { return engine.find_person(channel.value, channel_user_id.value); });
    if (!found) return std::nullopt;
    return PersonRecord{std::move(*found)};
}

Uuid link_identity(HostedEngine& self, Id person_id, Text channel, Text channel_user_id,
                   Maybe<Flag> merge) {
    Norvex& engine = self.get();
    return unlocked([&] {
        return engine.link_identity(person_id.value, channel.value, channel_user_id.value,
                                    merge.value.value_or(false));
    }).person.id;
}

uint64_t merge_people(HostedEngine& self, Id keep, Id other) {
    Norvex& engine = self.get();
    // Of the merge's result, only the number of memories moved is returned.
    return unlocked([&] { return engine.merge_people(keep.value, other.value); }).memories_moved;
}

void rename_person(HostedEngine& self, Id person_id, Text name) {
    Norvex& engine = self.get();
    unlocked([&] { engine.rename_person(person_id.value, name.value); });
}

std::optional<MemoryRecord> get_memory(HostedEngine& self, Id memory_id) {
    Norvex& engine = self.get();
    auto found = unlocked([&] { return engine.get_memory(memory_id.value); });
    if (!found) return std::nullopt;
    return MemoryRecord{std::move(*found)};
}

std::vector<MemoryRecord> list_memories(HostedEngine& self, Maybe<TierName> tier,
                                        Maybe<Text> channel, Maybe<Id> person_id,
                                        Maybe<Count> limit, Bound as_of) {
    Norvex& engine = self.get();
    std::vector<MemoryRecord> out;
    for (norvex_core::StoredMemory& m : unlocked([&] {
             // 100 matches the default the binding declares for `limit`.
             return engine.list_memories(tier.value, channel.value, person_id.value,
                                         limit.value.value_or(100), as_of.value);
         }))
        out.push_back({std::move(m)});
    return out;
}

std::vector<MemoryRecord> history(HostedEngine& self, Maybe<Id> person_id, Maybe<Text> subject,
                                  Maybe<Text> predicate, Bound since, Bound until) {
    Norvex& engine = self.get();
    norvex_core::HistoryQuery q;
    q.person_id = person_id.value;
    // Subject and predicate are copied into owned strings for the query.
    if (subject.value) q.subject = std::string(*subject.value);
    if (predicate.value) q.predicate = std::string(*predicate.value);
    q.since = since.value;
    q.until = until.value;
    std::vector<MemoryRecord> out;
    for (norvex_core::StoredMemory& m : unlocked([&] { return engine.history(q); }))
        out.push_back({std::move(m)});
    return out;
}

bool delete_memory(HostedEngine& self, Id memory_id) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.delete_memory(memory_id.value); });
}

uint64_t forget_person(HostedEngine& self, Id person_id) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.forget_person(person_id.value); });
}

uint64_t restore(HostedEngine& self, Records lines) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.restore(lines.value); });
}

std::vector<std::string> export_state(HostedEngine& self) {
    Norvex& engine = self.get();
    return unlocked([&] { return engine.export_state(); });
}

uint64_t export_(HostedEngine& self, Path path, Maybe<Flag> overwrite) {
    Norvex& engine = self.get();
    // Named with an underscore because `export` is a C++ keyword; it is bound to Python as
    // "export". A None overwrite means false.
    return unlocked(
        [&] { return engine.export_jsonl(path.value, overwrite.value.value_or(false)); });
}

// ---- the class ----------------------------------------------------------------------------

constexpr const char* kClassDoc =
    "PyNorvex(db_path, read_only=False, embedder=None, schema=None, durability=None, "
    "statement_timeout=None, extraction=None, extractor=None)\n--\n\nMain Norvex Python "
    "binding.";

// The parameters the original methods were specified with, which keep the errors fixed for
// them (face.h); parameters added to them since, and the methods added beside them, name
// their argument in every error.
const std::vector<std::pair<std::string_view, size_t>> kOriginalParams = {
    {"PyNorvex", 1},    {"ingest", 5},         {"retrieve", 5},       {"get_context", 3},
    {"add_person", 3},  {"run_consolidation", 0}, {"get_beliefs", 1}, {"observe_belief", 3},
    {"add_fact", 5},    {"add_preference", 3},
};

// An optional parameter: None (or absent) gives its default.
auto none(const char* name) {
    // Absent and None are the same: the argument defaults to None, and the checked kinds read None
    // as not given.
    return nb::arg(name) = nb::none();
}
template <class T>
auto none_or(const char* name, T fallback) {
    // Passing None is allowed and arrives as not given, where value_or supplies the same
    // `fallback`. Example: read_only=None opens writable, like omitting it.
    return nb::arg(name).none() = fallback;
}

}  // namespace

bool inside_a_call() {
    // True while this thread is inside a call of any engine.
    return !t_calls.empty();
}

void bind_engine_class(nb::module_& m) {
    // is_final keeps the class from being subclassed in Python.
    nb::class_<HostedEngine> cls(m, "PyNorvex", kClassDoc, nb::is_final());
    cls.def(
           "__init__",
           [](HostedEngine* self, Text db_path, Maybe<Flag> read_only,
              Maybe<Embedder> embedder, Maybe<Text> schema, Maybe<Text> durability,
              Maybe<Days> statement_timeout, Maybe<Text> extraction,
              Maybe<Extractor> extractor) {
               norvex_core::OpenOptions options;
               // A None read_only opens writable.
               options.read_only = read_only.value.value_or(false);
               // A PostgreSQL URL's schema ("norvex" when not given); refused with a file.
               if (schema.value) options.schema = std::string(*schema.value);
               // A PostgreSQL URL's commits and waits (see OpenOptions); refused with a file.
               if (durability.value) {
                   // Only "full" and "fast" are accepted; any other text raises the engine's
                   // invalid-input error before anything is opened.
                   if (*durability.value == "full")
                       options.durability = norvex_core::OpenOptions::Durability::Full;
                   else if (*durability.value == "fast")
                       options.durability = norvex_core::OpenOptions::Durability::Fast;
                   else
                       throw norvex_core::NorvexError::invalid_input(
                           "durability must be \"full\" or \"fast\"");
               }
               // Left at OpenOptions' own value unless given.
               if (statement_timeout.value) options.statement_timeout = *statement_timeout.value;
               // What ingest reads: "full" (the default) or only the phrase rules.
               if (extraction.value) {
                   // "full" leaves the default in place and "specified" selects the phrase rules;
                   // any other text raises ValueError quoting it, e.g. extraction="fast".
                   if (*extraction.value == "specified")
                       options.extraction = norvex_core::Extraction::Specified;
                   else if (*extraction.value != "full")
                       throw nb::value_error(
                           ("extraction must be \"full\" or \"specified\", got \"" +
                            std::string(*extraction.value) + "\"")
                               .c_str());
               }
               // nanobind hands __init__ uninitialised storage, so the engine is built there in
               // place; if the constructor throws, the instance stays unready and open_call
               // refuses its methods.
               new (self) HostedEngine(db_path.value, options,
                                       embedder.value ? *embedder.value : nb::object(),
                                       extractor.value ? *extractor.value : nb::object());
           },
           "db_path"_a, none_or("read_only", false), none("embedder"), none("schema"),
           none("durability"), none("statement_timeout"), none("extraction"),
           none("extractor"))
        .def_prop_ro(
            "read_only",
            [](HostedEngine& self) { return self.get().read_only_reason().has_value(); },
            "True when the file is open read-only: asked for with read_only=True, or because "
            "the file\nor its directory cannot be written or its format is newer than this "
            "build's (a warning\non the 'norvex_core' logger says why). Every method that "
            "writes then raises RuntimeError.")
        .def("ingest", &ingest, "text"_a, "channel"_a, none("user_id"), none("salience"),
             none("embedding"), none("timestamp"), none("expires_at"), none("facts"),
             "Ingest a new memory from any channel.")
        .def("retrieve", &retrieve, "query"_a, "limit"_a, none("channel"), none("person_id"),
             none("embedding"),
             "Multi-signal retrieval. Returns list of (memory_id, score, content_summary).")
        .def("get_context", &get_context, "max_tokens"_a, none("channel"), none("person_id"),
             none("channels"), none("query"), none("embedding"), none("as_of"),
             "Generate LLM-ready context from memory state.")
        .def("add_person", &add_person, "name"_a, "channel"_a, "channel_user_id"_a,
             "Add or resolve a person by channel identity.")
        .def("run_consolidation", &run_consolidation,
             "Run a consolidation cycle. Returns (episodes_scanned, promoted, swept, patterns).")
        .def("get_beliefs", &get_beliefs, "threshold"_a,
             "Get beliefs above a confidence threshold.")
        .def("observe_belief", &observe_belief, "key"_a, "supports"_a, "strength"_a,
             "Observe evidence for a belief key.")
        .def("add_fact", &add_fact, "subject"_a, "predicate"_a, "object"_a, "confidence"_a,
             "channel"_a, none("person_id"), "Add a semantic fact.")
        .def("add_preference", &add_preference, "key"_a, "value"_a, "confidence"_a,
             none("person_id"), "Add a user preference.")
        .def("search", &search, "query"_a, "limit"_a, none("embedding"), none("channel"),
             none("person_id"), none("tiers"), none("since"), none("until"), none("channels"),
             none("include_superseded"), none("as_of"),
             "Keyword and vector search with exact filters. Returns list of (memory_id, score, "
             "content_summary).")
        .def("get_memory", &get_memory, "memory_id"_a,
             "Get one memory as a dict (id, tier, summary, content, channel, person_id, "
             "created_at,\nsalience, superseded_by, tags, valid_from, valid_until), or None "
             "when no memory has that id.\nvalid_from is when it was said; valid_until when "
             "the fact that superseded it was said\n(None while it is current).")
        .def("list_memories", &list_memories, none("tier"), none("channel"), none("person_id"),
             none_or("limit", 100), none("as_of"),
             "List memories as dicts like get_memory's, newest first, at most `limit`. Each "
             "given\nfilter must match: tier (\"episodic\", \"semantic\", \"procedural\" or "
             "\"working\"),\nthe source channel, the source person. With as_of, the memories "
             "as they stood then:\nthose said by then, less the facts replaced by then.")
        .def("history", &history, none("person_id"), none("subject"), none("predicate"),
             none("since"), none("until"),
             "The facts and preferences of a person, subject or predicate (a preference's key) "
             "with\ntheir validity, oldest first: dicts like get_memory's, whose valid_from is "
             "when each was\nsaid and valid_until when a newer value replaced it (None while "
             "current). since/until\nkeep those valid at some time in that window.")
        .def("delete_memory", &delete_memory, "memory_id"_a,
             "Delete a memory with its links and its index entries. Returns True if it existed.")
        .def("forget_person", &forget_person, "person_id"_a,
             "Forget a person: delete the person, their channel identities and every memory "
             "whose\nsource is that person (their messages and the facts, preferences and "
             "relationships\nfiled from them), with their links and index entries. Returns the "
             "number of memories\ndeleted.")
        .def("get_person", &get_person, "person_id"_a,
             "Get one person as a dict (id, name, relationship, interactions, first_seen, "
             "last_seen,\ntags, identities), or None when no person has that id.")
        .def("list_people", &list_people,
             "List every person as a dict like get_person's, most recently seen first.")
        .def("find_person", &find_person, "channel"_a, "channel_user_id"_a,
             "Find the person owning the identity (channel, channel_user_id): a dict like "
             "get_person's,\nor None when no one has it. Nothing is created (add_person "
             "creates).")
        .def("link_identity", &link_identity, "person_id"_a, "channel"_a, "channel_user_id"_a,
             none_or("merge", false),
             "Attach another channel identity to a person, so messages from it count as "
             "theirs.\nAn identity that belongs to someone else is refused (RuntimeError) unless "
             "merge=True,\nwhich merges that person into this one. Returns the person's id.")
        .def("merge_people", &merge_people, "keep"_a, "other"_a,
             "Merge person `other` into person `keep` in one transaction: its identities, "
             "memories\nand knowledge move to `keep` and `other` is deleted. Returns the number "
             "of memories\nmoved.")
        .def("rename_person", &rename_person, "person_id"_a, "name"_a,
             "Set a person's display name.")
        .def("ingest_many", &ingest_many, "messages"_a, nb::kw_only(), none("progress"),
             "Ingest many messages in one transaction: all of them or, when one fails, none. "
             "Each\nmessage is a dict with ingest's arguments as keys (text, channel, user_id, "
             "salience,\nembedding, timestamp, expires_at). `progress`, if given, is called with "
             "(done, total)\nas messages are stored, and for every batch once more with (total, "
             "total) just before\nthe commit (an empty batch: once with (0, 0)); it runs while "
             "the batch holds the\ndatabase, so it must not wait for another thread that uses "
             "this engine, and an\nexception it raises undoes the batch and reaches the caller: "
             "nothing is stored. Returns\nthe ids of the stored messages, in order.")
        .def("get_retention", &get_retention,
             "The retention settings recorded in the file, as a dict with the arguments of\n"
             "set_retention: sweep, threshold, max_age_days.")
        .def("set_retention", &set_retention, none_or("sweep", true), none("threshold"),
             none("max_age_days"),
             "Record what consolidation forgets, in the file (every process on it applies it at "
             "its\nnext cycle). sweep=False keeps every episodic memory (decay still ranks "
             "them);\nthreshold replaces the sweep threshold 0.05; max_age_days deletes "
             "episodic memories\nsaid longer ago than that. The defaults restore the standard "
             "forgetting.")
        .def("pin", &pin, "memory_id"_a,
             "Pin a memory: it is never decayed below its score now and never swept. Returns "
             "True if\nthe memory exists.")
        .def("unpin", &unpin, "memory_id"_a,
             "Unpin a memory: its decay applies again. Returns True if the memory exists.")
        .def("set_expiry", &set_expiry, "memory_id"_a, nb::arg("when").none(),
             "From `when` (datetime, naive meaning UTC, or RFC 3339 text) the memory is left "
             "out of\nevery result, and the next consolidation deletes it with its links and "
             "index entries.\nNone clears the expiry. Returns True if the memory exists.")
        .def("export", &export_, "path"_a, none_or("overwrite", false),
             "Write every memory, person, belief, pattern and link to the file at `path` as "
             "JSON\nLines (one object per line with a \"kind\" field). Returns the number of "
             "records\nwritten. The file is written beside the target and takes its place only "
             "when complete,\nso a crash leaves an older file whole; it is readable by its owner "
             "only. Refused: the\nopen database or its journal files, a symbolic link, and an "
             "existing file unless\n`overwrite` is true.")
        .def("restore", &restore, "lines"_a,
             "Write records in the layout of export's or export_state's lines (a list of str, "
             "one JSON\nobject each) into this store in one transaction, ids, times and texts "
             "kept; a record "
             "whose id is stored\nalready is replaced. Returns the number of records written. "
             "`norvex migrate` copies a\nstore between a file and a PostgreSQL server with it.")
        .def("export_state", &export_state,
             "The state export leaves out, as lines restore takes (a list of str, one JSON "
             "object\neach): every setting the store records (retention, embedder, embedding "
             "length) and\nthe pin and expiry of every memory with either. `norvex migrate` "
             "restores them after\nthe records.")
        .def("close", [](HostedEngine& self) { self.close(); },
             "Close the engine and its database file, after calls in progress on other threads "
             "end.\nClosing again does nothing; any other method then raises RuntimeError.")
        .def("__enter__", [](HostedEngine& self) -> HostedEngine& { self.get(); return self; },
             nb::rv_policy::reference, "Return the engine, for a with block.")
        .def(
            "__exit__",
            [](HostedEngine& self, nb::handle, nb::handle, nb::handle) {
                // With this, leaving a with block closes the engine even when the block raised.
                self.close();
                return false;  // exceptions raised in the block propagate
            },
            nb::arg("exc_type").none(), nb::arg("exc_value").none(), nb::arg("traceback").none(),
            nb::sig("def __exit__(self, exc_type: type[BaseException] | None, exc_value: "
                    "BaseException | None, traceback: types.TracebackType | None) -> "
                    "typing.Literal[False]"),
            "Close the engine.");
    // The package re-exports the class: it is norvex_python.PyNorvex.
    cls.attr("__module__") = "norvex_python";
    // The open and close hooks run around every method except the unhooked ones. __init__ has no
    // engine yet, and a hooked close or __exit__ would count itself in `calls_` and in `t_calls`:
    // close() would refuse to run, and a second close would be refused by open_call instead of
    // doing nothing.
    install_faces(cls, {.hooks = {.open = &open_call,
                                  .close = &close_call,
                                  .after = &flush_log_events},
                        .original = kOriginalParams,
                        .unhooked = {"__init__", "close", "__exit__"}});
}

}  // namespace norvex_python
