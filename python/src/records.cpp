// Stored memories, people and the retention settings as plain Python values.
#include "records.h"

#include <datetime.h>

#include <chrono>
#include <type_traits>

#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include "summary.h"

namespace norvex_python {

namespace {

using norvex_core::Instant;
using norvex_core::MemContent;

// Converts an instant, held as nanoseconds since 1970-01-01 UTC, into a timezone-aware UTC
// datetime. It raises the pending Python error if the datetime C API cannot be loaded or the
// datetime cannot be built.
nb::object datetime_of(Instant t) {
    // The datetime C API is imported on first use only. If PyDateTimeAPI is still null after the
    // import, the import failed and left a Python exception set.
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw nb::python_error();
    }
    // Instants cover the years 1678 to 2262, all inside datetime's range.
    constexpr int64_t kNanosPerDay = 86'400'000'000'000;
    // C++ division and remainder truncate toward zero, so a negative instant leaves a negative
    // remainder that has to be folded back.
    int64_t days = t.nanos / kNanosPerDay;
    int64_t rest = t.nanos % kNanosPerDay;
    // Floors toward the earlier day. For -1 ns, days 0 and rest -1 become days -1 and rest
    // 86,399,999,999,999, which gives 1969-12-31 23:59:59.999999.
    if (rest < 0) {
        rest += kNanosPerDay;
        --days;
    }
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    // Nanoseconds below a microsecond are dropped, because datetime holds only microseconds.
    const int64_t micros = rest / 1000;
    // Splits the microseconds of the day. For example, 47,107,250,000 gives hour 13, minute 785 %
    // 60 = 5, second 47,107 % 60 = 7 and microsecond 250,000.
    PyObject* dt = PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
        static_cast<int>(static_cast<unsigned>(ymd.day())),
        static_cast<int>(micros / 3'600'000'000), static_cast<int>(micros / 60'000'000 % 60),
        static_cast<int>(micros / 1'000'000 % 60), static_cast<int>(micros % 1'000'000),
        PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
    if (dt == nullptr) throw nb::python_error();
    // Takes ownership of the new reference so it is released once.
    return nb::steal(dt);
}

// An absent optional becomes None; a present one is cast to its Python equivalent.
template <class T>
nb::object or_none(const std::optional<T>& value) {
    return value ? nb::cast(*value) : nb::none();
}

// Builds one dict per content variant, with a "type" tag and that variant's fields. The final
// branch treats every remaining alternative as an event.
nb::object content_dict(const MemContent& content) {
    nb::dict d;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, MemContent::Text>) {
                d["type"] = "text";
                d["text"] = v.text;
            } else if constexpr (std::is_same_v<V, MemContent::Fact>) {
                d["type"] = "fact";
                d["subject"] = v.subject;
                d["predicate"] = v.predicate;
                d["object"] = v.object;
            } else if constexpr (std::is_same_v<V, MemContent::Preference>) {
                d["type"] = "preference";
                d["key"] = v.key;
                d["value"] = v.value;
                // Cast to double so Python always receives a float.
                d["confidence"] = static_cast<double>(v.confidence);
            } else if constexpr (std::is_same_v<V, MemContent::Relationship>) {
                d["type"] = "relationship";
                d["person_a"] = v.person_a;
                d["person_b"] = v.person_b;
                d["relation"] = v.relation;
            } else if constexpr (std::is_same_v<V, MemContent::Pattern>) {
                d["type"] = "pattern";
                d["trigger"] = v.trigger;
                d["actions"] = v.actions;
                d["frequency"] = v.frequency;
            } else {
                d["type"] = "event";
                d["title"] = v.title;
                d["start"] = datetime_of(v.start);
                // An event without an end reports None instead of a datetime.
                d["end"] = v.end ? datetime_of(*v.end) : nb::none();
            }
        },
        content.value);
    return d;
}

}  // namespace

nb::object memory_dict(const norvex_core::StoredMemory& stored) {
    const norvex_core::MemObject& m = stored.memory;
    nb::dict d;
    d["id"] = m.id;
    d["tier"] = norvex_core::as_str(m.tier);
    // Uses content_summary, not search_summary, so facts and preferences here are never written
    // under an owner's name.
    d["summary"] = content_summary(m.content);
    d["content"] = content_dict(m.content);
    d["channel"] = m.source.channel;
    d["person_id"] = or_none(m.source.identity_id);
    d["created_at"] = datetime_of(stored.created_at);
    d["salience"] = static_cast<double>(m.salience.effective_score);
    // None while the memory has no successor.
    d["superseded_by"] = or_none(stored.superseded_by);
    // What was true when: from when it was said until its successor was said.
    d["valid_from"] = datetime_of(m.temporal.event_time.value_or(m.temporal.ingestion_time));
    // A memory that has not been superseded stays valid with no end, reported as None.
    if (stored.superseded_at)
        d["valid_until"] = datetime_of(*stored.superseded_at);
    else
        d["valid_until"] = nb::none();
    d["tags"] = m.tags;
    return d;
}

nb::object person_dict(const norvex_core::Person& person) {
    nb::dict d;
    d["id"] = person.id;
    d["name"] = person.display_name;
    d["relationship"] = person.relationship;
    d["interactions"] = person.interaction_count;
    d["first_seen"] = datetime_of(person.first_seen);
    d["last_seen"] = datetime_of(person.last_seen);
    d["tags"] = person.tags;
    nb::list identities;
    // Identities keep the person's order, each as a dict whose optional names may be None.
    for (const norvex_core::ChannelIdentity& ci : person.identities) {
        nb::dict item;
        item["channel"] = ci.channel;
        item["user_id"] = ci.channel_user_id;
        item["username"] = or_none(ci.username);
        item["display_name"] = or_none(ci.display_name);
        identities.append(item);
    }
    d["identities"] = identities;
    return d;
}

nb::object retention_dict(const norvex_core::RetentionPolicy& policy) {
    nb::dict d;
    d["sweep"] = policy.sweep;
    // Written out instead of using or_none, so the threshold is widened to double before the cast.
    d["threshold"] =
        policy.threshold ? nb::cast(static_cast<double>(*policy.threshold)) : nb::none();
    d["max_age_days"] = or_none(policy.max_age_days);
    return d;
}

}  // namespace norvex_python
