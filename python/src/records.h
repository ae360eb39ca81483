// Engine records as the plain Python values the methods return: identifiers as hyphenated
// text, stored memories, people and the retention settings as dicts. Each is a nanobind
// caster, so a method returns the engine's value and its stub type names the dict's shape.
#pragma once

#include <nanobind/nanobind.h>

#include "records/person.h"
#include "records/stored_memory.h"
#include "subsystems/retention.h"
#include "support/uuid.h"

namespace nb = nanobind;

namespace norvex_python {

// A stored memory: {"id", "tier", "summary", "content", "channel", "person_id", "created_at",
// "salience", "superseded_by", "tags"}: content as a dict with a "type" key and the variant's
// fields, instants as timezone-aware UTC datetimes, identifiers as hyphenated text, absent as
// None.
struct MemoryRecord {
    norvex_core::StoredMemory value;
};
// A person: {"id", "name", "relationship", "interactions", "first_seen", "last_seen", "tags",
// "identities": [{"channel", "user_id", "username", "display_name"}]}.
struct PersonRecord {
    norvex_core::Person value;
};
// The retention settings: {"sweep", "threshold", "max_age_days"}.
struct RetentionRecord {
    norvex_core::RetentionPolicy value;
};

nb::object memory_dict(const norvex_core::StoredMemory& stored);
nb::object person_dict(const norvex_core::Person& person);
nb::object retention_dict(const norvex_core::RetentionPolicy& policy);

}  // namespace norvex_python

namespace nanobind::detail {

// Identifiers: the 36-character lowercase hyphenated text.
template <>
struct type_caster<norvex_core::Uuid> {
    NB_TYPE_CASTER(norvex_core::Uuid, const_name("str"))
    static handle from_cpp(const norvex_core::Uuid& id, rv_policy, cleanup_list*) noexcept {
        char text[36];
        id.write_hyphenated(text);
        return PyUnicode_FromStringAndSize(text, sizeof text);
    }
};

// A record as its dict; the stub names the dict's TypedDict.
#define NORVEX_RECORD_CASTER(Record, build, stub)                                           \
    template <>                                                                             \
    struct type_caster<Record> {                                                            \
        NB_TYPE_CASTER(Record, const_name(stub))                                            \
        static handle from_cpp(const Record& r, rv_policy, cleanup_list*) noexcept {        \
            try {                                                                           \
                return build(r.value).release();                                            \
            } catch (python_error & e) {                                                    \
                e.restore();                                                                \
            } catch (const std::bad_alloc&) {                                               \
                PyErr_NoMemory();                                                           \
            } catch (const std::exception& e) {                                             \
                PyErr_SetString(PyExc_RuntimeError, e.what());                              \
            }                                                                               \
            return handle();                                                                \
        }                                                                                   \
    };

NORVEX_RECORD_CASTER(norvex_python::MemoryRecord, norvex_python::memory_dict, "_Memory")
NORVEX_RECORD_CASTER(norvex_python::PersonRecord, norvex_python::person_dict, "_Person")
NORVEX_RECORD_CASTER(norvex_python::RetentionRecord, norvex_python::retention_dict, "_Retention")
#undef NORVEX_RECORD_CASTER

}  // namespace nanobind::detail
