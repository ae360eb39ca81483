// Stored memories as plain Python values.
#include "memory_dict.h"

#include <datetime.h>

#include <chrono>
#include <type_traits>

#include "summary.h"

namespace norvex_python {

namespace {

using norvex_core::Instant;
using norvex_core::MemContent;

// Turns nanoseconds since the Unix epoch into a timezone-aware UTC datetime. The datetime C API is
// imported the first time this runs. Nanoseconds below a microsecond are dropped, because datetime
// holds only microseconds.
Ref py_datetime(Instant t) {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw PythonError{};
    }
    // Instants cover the years 1678 to 2262, all inside datetime's range.
    constexpr int64_t kNanosPerDay = 86'400'000'000'000;
    // C++ division truncates toward zero, so a negative instant gives a negative remainder.
    // Borrowing one day puts rest in [0, kNanosPerDay). Example: -1 ns gives days 0 and rest -1,
    // which become days -1 and rest 86'399'999'999'999: the last microsecond of the day before the
    // epoch.
    int64_t days = t.nanos / kNanosPerDay;
    int64_t rest = t.nanos % kNanosPerDay;
    if (rest < 0) {
        rest += kNanosPerDay;
        --days;
    }
    // sys_days counts whole days from the epoch, and year_month_day turns that count into the
    // proleptic Gregorian civil date that datetime also uses.
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    // rest is non-negative here, so this division truncates downward. Each field below is below
    // its limit, because micros < 86'400'000'000. Example: rest 3'661'000'000'000 gives micros
    // 3'661'000'000, which is hour 1, minute 1, second 1, micro 0.
    const int64_t micros = rest / 1000;
    const int hour = static_cast<int>(micros / 3'600'000'000);
    const int minute = static_cast<int>(micros / 60'000'000 % 60);
    const int second = static_cast<int>(micros / 1'000'000 % 60);
    const int micro = static_cast<int>(micros % 1'000'000);
    // Passing the UTC singleton as tzinfo makes the result aware, so Python compares it correctly
    // with other aware datetimes.
    return Ref::checked(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
        static_cast<int>(static_cast<unsigned>(ymd.day())), hour, minute, second, micro,
        PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType));
}

// The extra reference is the one the returned Ref holds, so None's own count stays balanced when
// that Ref lets go.
Ref none() {
    Py_INCREF(Py_None);
    return Ref(Py_None);
}

// PyDict_SetItemString takes its own reference to value, so the dict and the Ref each hold one. On
// failure the Python error is left set and PythonError is thrown.
void set(const Ref& dict, const char* key, Ref value) {
    if (PyDict_SetItemString(dict.get(), key, value.get()) < 0) throw PythonError{};
}

// The list is sized to items exactly and each slot is filled in order, so an empty vector gives an
// empty list.
Ref strings(const std::vector<std::string>& items) {
    Ref list = py_list(static_cast<Py_ssize_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) list_set(list, static_cast<Py_ssize_t>(i), py_str(items[i]));
    return list;
}

Ref content_dict(const MemContent& content) {
    Ref d = Ref::checked(PyDict_New());
    // std::visit dispatches on the content's active alternative. Each branch writes "type" first
    // and then that alternative's own fields.
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // if constexpr picks the branch for each alternative at compile time. The final else
            // takes whatever alternative remains and writes it as an event, with "end" None when
            // absent.
            if constexpr (std::is_same_v<V, MemContent::Text>) {
                set(d, "type", py_str("text"));
                set(d, "text", py_str(v.text));
            } else if constexpr (std::is_same_v<V, MemContent::Fact>) {
                set(d, "type", py_str("fact"));
                set(d, "subject", py_str(v.subject));
                set(d, "predicate", py_str(v.predicate));
                set(d, "object", py_str(v.object));
            } else if constexpr (std::is_same_v<V, MemContent::Preference>) {
                set(d, "type", py_str("preference"));
                set(d, "key", py_str(v.key));
                set(d, "value", py_str(v.value));
                set(d, "confidence", py_float(v.confidence));
            } else if constexpr (std::is_same_v<V, MemContent::Relationship>) {
                set(d, "type", py_str("relationship"));
                set(d, "person_a", py_uuid(v.person_a));
                set(d, "person_b", py_uuid(v.person_b));
                set(d, "relation", py_str(v.relation));
            } else if constexpr (std::is_same_v<V, MemContent::Pattern>) {
                set(d, "type", py_str("pattern"));
                set(d, "trigger", py_str(v.trigger));
                set(d, "actions", strings(v.actions));
                set(d, "frequency", py_count(v.frequency));
            } else {
                set(d, "type", py_str("event"));
                set(d, "title", py_str(v.title));
                set(d, "start", py_datetime(v.start));
                set(d, "end", v.end ? py_datetime(*v.end) : none());
            }
        },
        content.value);
    return d;
}

}  // namespace

// The summary comes from the same content that is rendered under "content", so the two always
// describe one value. Optional identifiers become None rather than being left out, so every key is
// always present.
Ref memory_dict(const norvex_core::StoredMemory& stored) {
    const norvex_core::MemObject& m = stored.memory;
    Ref d = Ref::checked(PyDict_New());
    set(d, "id", py_uuid(m.id));
    set(d, "tier", py_str(norvex_core::as_str(m.tier)));
    set(d, "summary", py_str(content_summary(m.content)));
    set(d, "content", content_dict(m.content));
    set(d, "channel", py_str(m.source.channel));
    set(d, "person_id", m.source.identity_id ? py_uuid(*m.source.identity_id) : none());
    set(d, "created_at", py_datetime(stored.created_at));
    set(d, "salience", py_float(m.salience.effective_score));
    set(d, "superseded_by", stored.superseded_by ? py_uuid(*stored.superseded_by) : none());
    set(d, "tags", strings(m.tags));
    return d;
}

Ref person_dict(const norvex_core::Person& person) {
    Ref d = Ref::checked(PyDict_New());
    set(d, "id", py_uuid(person.id));
    set(d, "name", py_str(person.display_name));
    set(d, "relationship", py_str(person.relationship));
    set(d, "interactions", py_count(person.interaction_count));
    set(d, "first_seen", py_datetime(person.first_seen));
    set(d, "last_seen", py_datetime(person.last_seen));
    set(d, "tags", strings(person.tags));
    // Identities become a list of dicts in the person's stored order. Their optional username and
    // display_name become None when absent.
    Ref identities = py_list(static_cast<Py_ssize_t>(person.identities.size()));
    for (size_t i = 0; i < person.identities.size(); ++i) {
        const norvex_core::ChannelIdentity& ci = person.identities[i];
        Ref item = Ref::checked(PyDict_New());
        set(item, "channel", py_str(ci.channel));
        set(item, "user_id", py_str(ci.channel_user_id));
        set(item, "username", ci.username ? py_str(*ci.username) : none());
        set(item, "display_name", ci.display_name ? py_str(*ci.display_name) : none());
        // The item is moved into its slot, so the list now owns the dict.
        list_set(identities, static_cast<Py_ssize_t>(i), std::move(item));
    }
    set(d, "identities", std::move(identities));
    return d;
}

}  // namespace norvex_python
