// Compact JSON writing (exact key order and float text are part of the file format), the
// value type for free metadata, and the reading helpers over simdjson used by the records.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvex_core {

// A JSON text that does not read as the expected record; what() is the reader's message.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Any JSON value, as kept in a memory's metadata. Objects keep their members in order.
struct JsonValue {
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;
    std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> value =
        nullptr;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

namespace json {

// A JSON string with the escaping rules of the file format: \" \\ \b \f \n \r \t, \u00XX for
// the other characters below 32, everything else (all non-ASCII) as itself.
void append_string(std::string& out, std::string_view s);
// The shortest decimal that reads back as the same 32-bit value; whole values keep ".0";
// exponent form below 1e-5 and from 1e16 on; "null" when not finite.
void append_f32(std::string& out, float v);
// Shortest round-trip text of a double, with the same conventions (used for metadata).
void append_f64(std::string& out, double v);
void append_u64(std::string& out, uint64_t v);
void append_i64(std::string& out, int64_t v);
void append_value(std::string& out, const JsonValue& v);

}  // namespace json
}  // namespace norvex_core
