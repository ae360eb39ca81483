// JSON texts of the memory columns and of the person and belief columns. Writers append to
// one reserved string in the fixed key order; readers parse with one reused simdjson parser
// per thread and dispatch keys by comparing string views, so a row costs no allocation
// beyond the values it returns.
#include <simdjson.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "records/belief.h"
#include "records/person.h"
#include "records/memory.h"

namespace norvex_core::json {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// ---------------------------------------------------------------------------------------
// Writing

void append_key(std::string& out, std::string_view quoted_key_colon) {
    // The argument already carries the quotes, the colon and any leading comma or brace, for
    // example ",\"access_count\":", so it is appended verbatim with no escaping.
    out.append(quoted_key_colon);
}

// Instants are written as quoted RFC 3339 text with the Z suffix, the form that read_instant
// parses back through parse_rfc3339.
void append_instant(std::string& out, Instant t) {
    out.push_back('"');
    append_rfc3339(out, t, UtcSuffix::Z);
    out.push_back('"');
}

void append_uuid(std::string& out, const Uuid& id) {
    // 38 bytes: an opening quote, the 36 characters of the hyphenated form written from buf+1, and
    // a closing quote at buf[37], appended in one call.
    char buf[38];
    buf[0] = '"';
    id.write_hyphenated(buf + 1);
    buf[37] = '"';
    out.append(buf, sizeof buf);
}

void append_opt_string(std::string& out, const std::optional<std::string>& s) {
    // An absent optional is written as JSON null, which read_opt_str reads back as nullopt, so
    // absent and empty strings stay distinct.
    if (s) {
        append_string(out, *s);
    } else {
        out.append("null");
    }
}

void append_strings(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        // A comma goes before every item except the first; an empty vector gives "[]", the text
        // that the readers answer without parsing.
        if (i) out.push_back(',');
        append_string(out, items[i]);
    }
    out.push_back(']');
}

// A reservation hint only: 2 for the brackets, plus each item's length and 3 for its quotes and a
// comma. Escapes can make the real text longer, which only costs a regrow. For {"a","bc"} the hint
// is 2+4+5 = 11 against the actual 10.
size_t strings_size_hint(const std::vector<std::string>& items) {
    size_t n = 2;
    for (const auto& s : items) n += s.size() + 3;
    return n;
}

// The writers index these arrays by enum value, so their order must follow the enum declarations
// in memory.h.
constexpr std::string_view kDurabilityNames[] = {"Normal", "Temporary", "Permanent"};
constexpr std::string_view kPrivacyNames[] = {"Private", "Shared", "Public"};
constexpr std::string_view kRelationVariants[] = {
    "RelatedTo", "Supports", "Contradicts", "Supersedes", "PartOf", "CausedBy", "LeadsTo"};

// ---------------------------------------------------------------------------------------
// Reading: locations and errors

// Where a value sits in the text, for error messages: the column, then keys and indexes.
// Built on the stack as the reader descends; rendered only when something fails.
struct Where {
    // Each Where points at its parent on the caller's stack, so a location must not outlive the
    // reader call that built it; the root alone has no parent.
    const Where* parent = nullptr;
    std::string_view name;  // column name at the root, else a key
    // An array element carries an index and an empty name; a key or the root carries -1.
    int64_t index = -1;     // array index when >= 0

    Where key(std::string_view k) const { return Where{this, k, -1}; }
    Where at(size_t i) const { return Where{this, {}, static_cast<int64_t>(i)}; }

    // The root name comes first, then ".key" for each key and "[i]" for each index; for example
    // "content_json.Fact.subject", "links_json[1].relation" or "tags_json[2]".
    std::string render() const {
        std::string s = parent ? parent->render() : std::string();
        if (index >= 0) {
            s += '[';
            s += std::to_string(index);
            s += ']';
        } else if (parent) {
            s += '.';
            s.append(name);
        } else {
            s.append(name);
        }
        return s;
    }
};

// Kept cold and out of line so that message building stays off the reading path. Messages read
// like "temporal_json.access_count: expected a non-negative integer, found a string".
[[noreturn]] __attribute__((cold, noinline)) void fail(const Where& w, std::string_view what) {
    std::string msg = w.render();
    msg += ": ";
    msg.append(what);
    throw JsonError(msg);
}

// All three simdjson number types are reported alike as "a number".
std::string_view type_name(element_type t) {
    switch (t) {
        case element_type::ARRAY:
            return "an array";
        case element_type::OBJECT:
            return "an object";
        case element_type::INT64:
        case element_type::UINT64:
        case element_type::DOUBLE:
            return "a number";
        case element_type::STRING:
            return "a string";
        case element_type::BOOL:
            return "a boolean";
        case element_type::NULL_VALUE:
            return "null";
    }
    // Reached only for a type value that lies outside the switch.
    return "an unknown value";
}

[[noreturn]] __attribute__((cold, noinline)) void fail_type(const Where& w,
                                                            std::string_view expected, element e) {
    // The message is "expected {expected}, found {type}", with the type named by type_name.
    std::string what = "expected ";
    what.append(expected);
    what += ", found ";
    what.append(type_name(e.type()));
    fail(w, what);
}

[[noreturn]] __attribute__((cold, noinline)) void fail_quoted(const Where& w, std::string_view what,
                                                              std::string_view value) {
    // The offending text is wrapped in backticks, for example "unknown variant `Foo`" or
    // "duplicate key `channel`".
    std::string msg(what);
    msg += " `";
    msg.append(value);
    msg += '`';
    fail(w, msg);
}

// Parses the whole text with this thread's parser. The returned element lives until the
// next parse on this thread, so every reader converts its values before returning.
element parse_root(std::string_view text, const Where& w) {
    // The thread_local parser reuses its buffers across calls on one thread without any locking;
    // each thread gets its own.
    thread_local simdjson::dom::parser parser;
    element root;
    auto error = parser.parse(text.data(), text.size()).get(root);
    // A syntax error carries simdjson's message, placed after the column name.
    if (error) fail(w, simdjson::error_message(error));
    return root;
}

// ---------------------------------------------------------------------------------------
// Reading: values

std::string_view read_str(element e, const Where& w) {
    // The view points into the parser's buffer, so callers copy it into a std::string before the
    // next parse on this thread.
    if (e.type() != element_type::STRING) fail_type(w, "a string", e);
    return e.get_string().value_unsafe();
}

std::optional<std::string> read_opt_str(element e, const Where& w) {
    // Null gives nullopt; any other non-string value fails exactly as in read_str.
    if (e.type() == element_type::NULL_VALUE) return std::nullopt;
    return std::string(read_str(e, w));
}

float read_f32(element e, const Where& w) {
    double d;
    // Any JSON number is accepted; integers pass through double first, so integers beyond 2^53 are
    // rounded once there and again to float.
    switch (e.type()) {
        case element_type::DOUBLE:
            d = e.get_double().value_unsafe();
            break;
        case element_type::INT64:
            d = static_cast<double>(e.get_int64().value_unsafe());
            break;
        case element_type::UINT64:
            d = static_cast<double>(e.get_uint64().value_unsafe());
            break;
        default:
            // fail_type never returns, so d is always set when control goes past the switch.
            fail_type(w, "a number", e);
    }
    // Beyond the 32-bit range, round to nearest as IEEE does (up to half an ulp above the
    // largest float still gives it; from there on, infinity); spelled out because the bare
    // conversion is undefined there.
    constexpr double kMax = std::numeric_limits<float>::max();
    constexpr double kHalfUlp = 0x1p103;  // the largest float's ulp is 2^104
    // Example: 3.5e38 gives infinity, and FLT_MAX + 2^102 gives FLT_MAX. The exact midpoint
    // FLT_MAX + 2^103 fails the strict test and gives infinity, which is what ties-to-even gives,
    // since FLT_MAX has an odd mantissa.
    if (std::fabs(d) > kMax) {
        const float mag = std::fabs(d) < kMax + kHalfUlp ? std::numeric_limits<float>::max()
                                                         : std::numeric_limits<float>::infinity();
        return d > 0 ? mag : -mag;
    }
    // Within range the conversion rounds to the nearest float.
    return static_cast<float>(d);
}

uint32_t read_u32(element e, const Where& w) {
    // A number written with a fraction or an exponent is DOUBLE and is refused here even when its
    // value is whole, for example 3.0.
    switch (e.type()) {
        case element_type::INT64: {
            int64_t v = e.get_int64().value_unsafe();
            // Example: -1 fails with "found -1"; 4294967295 is the largest value accepted.
            if (v < 0 || v > static_cast<int64_t>(UINT32_MAX))
                fail(w, "expected a non-negative integer of at most 32 bits, found " +
                            std::to_string(v));
            return static_cast<uint32_t>(v);
        }
        // simdjson gives UINT64 only for values that do not fit int64, so every such value exceeds
        // 32 bits and fails.
        case element_type::UINT64:
            fail(w, "expected a non-negative integer of at most 32 bits, found " +
                        std::to_string(e.get_uint64().value_unsafe()));
        default:
            fail_type(w, "a non-negative integer", e);
    }
}

Uuid read_uuid(element e, const Where& w) {
    std::string_view s = read_str(e, w);
    // The usual path does not throw; parse is reached only after try_parse gives nothing, and its
    // UuidParseError text goes into the message, while a value that parse does accept is returned.
    if (auto id = Uuid::try_parse(s)) return *id;
    try {
        return Uuid::parse(s);
    } catch (const UuidParseError& err) {
        fail(w, std::string("invalid UUID: ") + err.what());
    }
}

std::optional<Uuid> read_opt_uuid(element e, const Where& w) {
    // Null gives nullopt; any other value must be a valid UUID string.
    if (e.type() == element_type::NULL_VALUE) return std::nullopt;
    return read_uuid(e, w);
}

Instant read_instant(element e, const Where& w) {
    std::string_view s = read_str(e, w);
    if (auto t = parse_rfc3339(s)) return *t;
    // The unparsable text is quoted in the message.
    fail_quoted(w, "invalid RFC 3339 date-time", s);
}

std::optional<Instant> read_opt_instant(element e, const Where& w) {
    if (e.type() == element_type::NULL_VALUE) return std::nullopt;
    return read_instant(e, w);
}

std::vector<std::string> read_strings(element e, const Where& w) {
    // The whole value must be an array; each item is located by its index, for example
    // tags_json[3].
    if (e.type() != element_type::ARRAY) fail_type(w, "an array of strings", e);
    std::vector<std::string> out;
    simdjson::dom::array arr = e.get_array().value_unsafe();
    out.reserve(arr.size());
    size_t i = 0;
    for (element item : arr) {
        out.emplace_back(read_str(item, w.at(i)));
        ++i;
    }
    return out;
}

// The index of name among the variant names, or fails naming the unknown variant.
template <size_t N>
size_t read_variant_name(std::string_view name, const std::array<std::string_view, N>& names,
                         const Where& w) {
    // The match is exact and case-sensitive. The returned index is cast straight to an enum, so
    // each names array must follow its enum's order.
    for (size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    fail_quoted(w, "unknown variant", name);
}

// A one-key object {"Variant": data}: gives the key and its value.
std::pair<std::string_view, element> read_tagged(element e, const Where& w) {
    // The caller must already have checked that e is an object, because value_unsafe does no
    // check. The returned key and element point into the current parse.
    simdjson::dom::object obj = e.get_object().value_unsafe();
    auto it = obj.begin();
    if (it == obj.end()) fail(w, "expected an object with exactly one key, found an empty object");
    std::pair<std::string_view, element> result{it.key(), it.value()};
    ++it;
    // Only a single key is accepted, so {"Text":"a","Fact":{}} is refused rather than read by its
    // first key.
    if (it != obj.end()) fail(w, "expected an object with exactly one key, found several keys");
    return result;
}

// ---------------------------------------------------------------------------------------
// Reading: records
//
// A record is an object (keys in any order, unknown keys skipped, repeats refused) or an
// array of its values in key order. Fields<N> holds the value found for each key.

template <size_t N>
struct Fields {
    // value[i] holds the element found for keys[i]; bit i of present records that it was found.
    std::array<element, N> value;
    uint32_t present = 0;
    bool has(size_t i) const { return (present >> i) & 1u; }
};

template <size_t N>
Fields<N> read_fields(element e, const std::array<std::string_view, N>& keys, const Where& w,
                      std::string_view expected) {
    // present is a 32-bit mask, so a record can have at most 32 keys.
    static_assert(N <= 32);
    Fields<N> f;
    if (e.type() == element_type::OBJECT) {
        simdjson::dom::object obj = e.get_object().value_unsafe();
        for (auto field : obj) {
            std::string_view k = field.key;
            size_t i = 0;
            while (i < N && keys[i] != k) ++i;
            if (i == N) continue;  // not a key of this record
            // A repeated known key fails, while a repeated unknown key is ignored like any unknown
            // key.
            if (f.has(i)) fail_quoted(w, "duplicate key", k);
            f.present |= 1u << i;
            f.value[i] = field.value;
        }
        return f;
    }
    // In the array form values are positional and there must be exactly N of them; for example
    // source_json as five values in kSourceKeys order.
    if (e.type() == element_type::ARRAY) {
        size_t n = 0;
        simdjson::dom::array arr = e.get_array().value_unsafe();
        for (element item : arr) {
            // Fails as soon as an (N+1)th value appears, without counting the rest.
            if (n == N)
                fail(w, "expected an array of " + std::to_string(N) + " values, found more values");
            f.value[n++] = item;
        }
        if (n < N)
            fail(w, "expected an array of " + std::to_string(N) + " values, found " +
                        std::to_string(n));
        // Every key is marked present; for N = 5 the mask is 0b11111. N == 32 is handled apart
        // because 1u << 32 is undefined.
        f.present = N == 32 ? ~0u : (1u << N) - 1;
        return f;
    }
    // Any value that is neither an object nor an array fails, naming the expected form.
    fail_type(w, expected, e);
}

// The value of a required key.
template <size_t N>
element required(const Fields<N>& f, size_t i, const std::array<std::string_view, N>& keys,
                 const Where& w) {
    // Only the object form can lack a key, since the array form marks every key present; the
    // message names the key, for example "missing key `ingestion_time`".
    if (!f.has(i)) fail_quoted(w, "missing key", keys[i]);
    return f.value[i];
}

// Position i in each key array is the slot that Fields uses and the value's position in the array
// form; the readers below address fields by these indexes.
constexpr std::array<std::string_view, 3> kFactKeys{"subject", "predicate", "object"};
constexpr std::array<std::string_view, 3> kPreferenceKeys{"key", "value", "confidence"};
constexpr std::array<std::string_view, 3> kRelationshipKeys{"person_a", "person_b", "relation"};
constexpr std::array<std::string_view, 3> kPatternKeys{"trigger", "actions", "frequency"};
constexpr std::array<std::string_view, 3> kEventKeys{"title", "start", "end"};
// The order matches the switch cases 0 to 5 in read_content and the alternatives of
// MemContent::value.
constexpr std::array<std::string_view, 6> kContentVariants{"Text",         "Fact",    "Preference",
                                                           "Relationship", "Pattern", "Event"};
constexpr std::array<std::string_view, 6> kTemporalKeys{"event_time",         "ingestion_time",
                                                        "last_accessed",      "access_count",
                                                        "relevance_schedule", "durability"};
constexpr std::array<std::string_view, 5> kSourceKeys{"channel", "identity_id", "chat_id",
                                                      "thread_id", "message_id"};
constexpr std::array<std::string_view, 5> kSalienceKeys{
    "base_score", "emotional_weight", "access_boost", "decay_factor", "effective_score"};
constexpr std::array<std::string_view, 1> kSharedKeys{"scope"};
constexpr std::array<std::string_view, 3> kLinkKeys{"target_id", "relation", "strength"};
constexpr std::array<std::string_view, 4> kObservationKeys{"timestamp", "evidence", "prior",
                                                           "posterior"};
// These three arrays follow their enum orders, because read_variant_name's index is cast to the
// enum.
constexpr std::array<std::string_view, 3> kDurabilityVariants{"Normal", "Temporary", "Permanent"};
constexpr std::array<std::string_view, 7> kRelationVariantArray{
    "RelatedTo", "Supports", "Contradicts", "Supersedes", "PartOf", "CausedBy", "LeadsTo"};
constexpr std::array<std::string_view, 2> kEvidenceVariants{"Supports", "Contradicts"};

MemContent read_content(element e, const Where& w) {
    // The content is externally tagged: a one-key object {"Variant": data}.
    if (e.type() != element_type::OBJECT) fail_type(w, "an object with one variant key", e);
    auto [name, data] = read_tagged(e, w);
    // The data's location is named by the variant, for example content_json.Fact; an unknown name
    // fails at the column itself.
    const Where v = w.key(name);
    switch (read_variant_name(name, kContentVariants, w)) {
        case 0:
            // Text's data is a bare string, not a record.
            return MemContent{MemContent::Text{std::string(read_str(data, v))}};
        case 1: {
            auto f = read_fields(data, kFactKeys, v, "an object");
            MemContent::Fact fact;
            fact.subject = read_str(required(f, 0, kFactKeys, v), v.key(kFactKeys[0]));
            fact.predicate = read_str(required(f, 1, kFactKeys, v), v.key(kFactKeys[1]));
            fact.object = read_str(required(f, 2, kFactKeys, v), v.key(kFactKeys[2]));
            return MemContent{std::move(fact)};
        }
        case 2: {
            auto f = read_fields(data, kPreferenceKeys, v, "an object");
            MemContent::Preference p;
            p.key = read_str(required(f, 0, kPreferenceKeys, v), v.key(kPreferenceKeys[0]));
            p.value = read_str(required(f, 1, kPreferenceKeys, v), v.key(kPreferenceKeys[1]));
            p.confidence = read_f32(required(f, 2, kPreferenceKeys, v), v.key(kPreferenceKeys[2]));
            return MemContent{std::move(p)};
        }
        case 3: {
            auto f = read_fields(data, kRelationshipKeys, v, "an object");
            MemContent::Relationship r;
            r.person_a =
                read_uuid(required(f, 0, kRelationshipKeys, v), v.key(kRelationshipKeys[0]));
            r.person_b =
                read_uuid(required(f, 1, kRelationshipKeys, v), v.key(kRelationshipKeys[1]));
            r.relation =
                read_str(required(f, 2, kRelationshipKeys, v), v.key(kRelationshipKeys[2]));
            return MemContent{std::move(r)};
        }
        case 4: {
            auto f = read_fields(data, kPatternKeys, v, "an object");
            MemContent::Pattern p;
            p.trigger = read_str(required(f, 0, kPatternKeys, v), v.key(kPatternKeys[0]));
            p.actions = read_strings(required(f, 1, kPatternKeys, v), v.key(kPatternKeys[1]));
            p.frequency = read_u32(required(f, 2, kPatternKeys, v), v.key(kPatternKeys[2]));
            return MemContent{std::move(p)};
        }
        // read_variant_name returns 0 to 5 or throws, so the default case is only ever Event
        // (index 5).
        default: {
            auto f = read_fields(data, kEventKeys, v, "an object");
            MemContent::Event ev;
            ev.title = read_str(required(f, 0, kEventKeys, v), v.key(kEventKeys[0]));
            ev.start = read_instant(required(f, 1, kEventKeys, v), v.key(kEventKeys[1]));
            // end may be missing or null, and both give no end time.
            if (f.has(2)) ev.end = read_opt_instant(f.value[2], v.key(kEventKeys[2]));
            return MemContent{std::move(ev)};
        }
    }
}

MemoryDurability read_durability(element e, const Where& w) {
    // Durability is a bare name string, for example "Temporary", never a tagged object.
    if (e.type() != element_type::STRING) fail_type(w, "a variant name string", e);
    return static_cast<MemoryDurability>(
        read_variant_name(e.get_string().value_unsafe(), kDurabilityVariants, w));
}

LinkRelation read_relation(element e, const Where& w) {
    // Relations are read by their variant names ("PartOf"), not by the column forms that
    // link_relation_from_str accepts.
    if (e.type() != element_type::STRING) fail_type(w, "a variant name string", e);
    return static_cast<LinkRelation>(
        read_variant_name(e.get_string().value_unsafe(), kRelationVariantArray, w));
}

// A JSON object read as a map: a key given twice keeps its last value, in the place of its
// first appearance, so the result never holds two entries under one key.
template <class Map, class ReadValue>
Map read_map(element e, const Where& w, std::string_view expected, ReadValue read_value) {
    // The callers pass the expected-type text that is used when the value is not an object.
    if (e.type() != element_type::OBJECT) fail_type(w, expected, e);
    simdjson::dom::object obj = e.get_object().value_unsafe();
    Map out;
    out.reserve(obj.size());
    // Large objects find repeats through an index keyed by the parsed text's own keys, which
    // outlive this call; small ones by a scan.
    constexpr size_t kLinearLimit = 16;
    // Objects of more than 16 keys use a hash index; smaller ones are scanned, which avoids
    // building a map for a few keys.
    const bool indexed = obj.size() > kLinearLimit;
    // The index's views point at keys in the parser's buffer, valid for the whole call; it stays
    // empty when the scan is used.
    std::unordered_map<std::string_view, size_t> index;
    for (auto field : obj) {
        std::string_view k = field.key;
        // Every value is read, and must be valid, before the repeat check, including a value that
        // a later repeat replaces.
        auto v = read_value(field.value, w.key(k));
        size_t found = out.size();
        if (indexed) {
            // A new key maps to out.size(), the position it is about to take.
            auto [it, inserted] = index.try_emplace(k, out.size());
            if (!inserted) found = it->second;
        } else {
            for (size_t i = 0; i < out.size(); ++i)
                if (out[i].first == k) {
                    found = i;
                    break;
                }
        }
        // Example: {"a":1,"b":2,"a":3} gives [("a",3),("b",2)].
        if (found < out.size()) {
            out[found].second = std::move(v);
        } else {
            out.emplace_back(std::string(k), std::move(v));
        }
    }
    return out;
}

JsonValue read_value(element e, const Where& w) {
    // The three number types stay distinct in JsonValue, so an integer does not come back as a
    // double.
    switch (e.type()) {
        case element_type::NULL_VALUE:
            return JsonValue{nullptr};
        case element_type::BOOL:
            return JsonValue{e.get_bool().value_unsafe()};
        case element_type::INT64:
            return JsonValue{e.get_int64().value_unsafe()};
        case element_type::UINT64:
            return JsonValue{e.get_uint64().value_unsafe()};
        case element_type::DOUBLE:
            return JsonValue{e.get_double().value_unsafe()};
        case element_type::STRING:
            return JsonValue{std::string(e.get_string().value_unsafe())};
        case element_type::ARRAY: {
            JsonValue::Array arr;
            simdjson::dom::array a = e.get_array().value_unsafe();
            arr.reserve(a.size());
            size_t i = 0;
            for (element item : a) arr.push_back(read_value(item, w.at(i++)));
            return JsonValue{std::move(arr)};
        }
        case element_type::OBJECT:
            // Nested objects go through read_map, so a repeated key collapses at every level.
            return JsonValue{read_map<JsonValue::Object>(e, w, "an object", read_value)};
    }
    // Reached only for a type outside the switch.
    fail(w, "unknown JSON value");
}

Observation read_observation(element e, const Where& w) {
    auto f = read_fields(e, kObservationKeys, w, "an observation object");
    Observation o;
    o.timestamp = read_instant(required(f, 0, kObservationKeys, w), w.key(kObservationKeys[0]));
    const Where ew = w.key(kObservationKeys[1]);
    element ev = required(f, 1, kObservationKeys, w);
    // The evidence value must be a one-key object such as {"Supports":0.8}; the strength's
    // location reads like observations_json[0].evidence.Supports.
    if (ev.type() != element_type::OBJECT) fail_type(ew, "an object with one variant key", ev);
    auto [name, strength] = read_tagged(ev, ew);
    // Only Supports and Contradicts are accepted, cast by index to Evidence::Kind.
    o.evidence.kind = static_cast<Evidence::Kind>(read_variant_name(name, kEvidenceVariants, ew));
    o.evidence.strength = read_f32(strength, ew.key(name));
    o.prior = read_f32(required(f, 2, kObservationKeys, w), w.key(kObservationKeys[2]));
    o.posterior = read_f32(required(f, 3, kObservationKeys, w), w.key(kObservationKeys[3]));
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writers

std::string content_to_json(const MemContent& c) {
    std::string out;
    // Each visitor writes "{\"Variant\":" and the data; the outer brace is closed after the visit.
    // The reserve sizes are hints: the string lengths plus room for keys and numbers.
    struct Visitor {
        std::string& out;
        void operator()(const MemContent::Text& t) {
            out.reserve(t.text.size() + 16);
            // For example {"Text":"hi"}, with the data as a bare string, as read_content expects.
            out.append("{\"Text\":");
            append_string(out, t.text);
        }
        void operator()(const MemContent::Fact& f) {
            out.reserve(f.subject.size() + f.predicate.size() + f.object.size() + 64);
            out.append("{\"Fact\":{\"subject\":");
            append_string(out, f.subject);
            out.append(",\"predicate\":");
            append_string(out, f.predicate);
            out.append(",\"object\":");
            append_string(out, f.object);
            out.push_back('}');
        }
        void operator()(const MemContent::Preference& p) {
            out.reserve(p.key.size() + p.value.size() + 80);
            out.append("{\"Preference\":{\"key\":");
            append_string(out, p.key);
            out.append(",\"value\":");
            append_string(out, p.value);
            out.append(",\"confidence\":");
            append_f32(out, p.confidence);
            out.push_back('}');
        }
        void operator()(const MemContent::Relationship& r) {
            out.reserve(r.relation.size() + 160);
            out.append("{\"Relationship\":{\"person_a\":");
            append_uuid(out, r.person_a);
            out.append(",\"person_b\":");
            append_uuid(out, r.person_b);
            out.append(",\"relation\":");
            append_string(out, r.relation);
            out.push_back('}');
        }
        void operator()(const MemContent::Pattern& p) {
            out.reserve(p.trigger.size() + strings_size_hint(p.actions) + 80);
            out.append("{\"Pattern\":{\"trigger\":");
            append_string(out, p.trigger);
            out.append(",\"actions\":");
            append_strings(out, p.actions);
            out.append(",\"frequency\":");
            append_u64(out, p.frequency);
            out.push_back('}');
        }
        void operator()(const MemContent::Event& e) {
            out.reserve(e.title.size() + 120);
            out.append("{\"Event\":{\"title\":");
            append_string(out, e.title);
            out.append(",\"start\":");
            append_instant(out, e.start);
            out.append(",\"end\":");
            // An absent end is written as null, which the reader accepts just as it accepts a
            // missing key.
            if (e.end) {
                append_instant(out, *e.end);
            } else {
                out.append("null");
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, c.value);
    // Closes the outer one-key object that every visitor opened.
    out.push_back('}');
    return out;
}

std::string temporal_to_json(const TemporalInfo& t) {
    std::string out;
    // 200 covers the keys, three timestamps and the count; only the schedule text varies in
    // length.
    out.reserve(200 + (t.relevance_schedule ? t.relevance_schedule->size() : 0));
    append_key(out, "{\"event_time\":");
    if (t.event_time) {
        append_instant(out, *t.event_time);
    } else {
        out.append("null");
    }
    append_key(out, ",\"ingestion_time\":");
    append_instant(out, t.ingestion_time);
    append_key(out, ",\"last_accessed\":");
    append_instant(out, t.last_accessed);
    append_key(out, ",\"access_count\":");
    append_u64(out, t.access_count);
    append_key(out, ",\"relevance_schedule\":");
    append_opt_string(out, t.relevance_schedule);
    // The key literal ends with the name's opening quote, and the next two lines write the name
    // and then close the string and the object.
    append_key(out, ",\"durability\":\"");
    out.append(kDurabilityNames[static_cast<size_t>(t.durability)]);
    out.append("\"}");
    return out;
}

std::string source_to_json(const MemSource& s) {
    std::string out;
    // 38 is the room a quoted UUID takes; the other terms cover the keys and the optional strings.
    out.reserve(100 + s.channel.size() + (s.chat_id ? s.chat_id->size() : 0) +
                (s.thread_id ? s.thread_id->size() : 0) +
                (s.message_id ? s.message_id->size() : 0) + 38);
    append_key(out, "{\"channel\":");
    append_string(out, s.channel);
    append_key(out, ",\"identity_id\":");
    if (s.identity_id) {
        append_uuid(out, *s.identity_id);
    } else {
        out.append("null");
    }
    append_key(out, ",\"chat_id\":");
    append_opt_string(out, s.chat_id);
    append_key(out, ",\"thread_id\":");
    append_opt_string(out, s.thread_id);
    append_key(out, ",\"message_id\":");
    append_opt_string(out, s.message_id);
    out.push_back('}');
    return out;
}

std::string salience_to_json(const Salience& s) {
    std::string out;
    out.reserve(160);
    // All five fields are written as stored; effective_score is not recomputed here.
    append_key(out, "{\"base_score\":");
    append_f32(out, s.base_score);
    append_key(out, ",\"emotional_weight\":");
    append_f32(out, s.emotional_weight);
    append_key(out, ",\"access_boost\":");
    append_f32(out, s.access_boost);
    append_key(out, ",\"decay_factor\":");
    append_f32(out, s.decay_factor);
    append_key(out, ",\"effective_score\":");
    append_f32(out, s.effective_score);
    out.push_back('}');
    return out;
}

std::string privacy_to_json(const PrivacyLevel& p) {
    // Private and Public are bare strings, for example "\"Private\"", the exact text that
    // privacy_from_json answers without parsing; Shared alone is an object carrying its scope.
    if (p.kind != PrivacyLevel::Kind::Shared) {
        std::string out;
        out.push_back('"');
        out.append(kPrivacyNames[static_cast<size_t>(p.kind)]);
        out.push_back('"');
        return out;
    }
    std::string out;
    out.reserve(p.scope.size() + 24);
    // The result is {"Shared":{"scope":"..."}}.
    out.append("{\"Shared\":{\"scope\":");
    append_string(out, p.scope);
    out.append("}}");
    return out;
}

std::string tags_to_json(const std::vector<std::string>& tags) {
    std::string out;
    out.reserve(strings_size_hint(tags));
    // Tags, people's tags and notes, and pattern actions all share this array form.
    append_strings(out, tags);
    return out;
}

std::string metadata_to_json(const Metadata& m) {
    std::string out;
    // An empty map gives "{}", the text that metadata_from_json answers without parsing.
    if (m.empty()) return "{}";
    out.reserve(64);
    out.push_back('{');
    for (size_t i = 0; i < m.size(); ++i) {
        if (i) out.push_back(',');
        // Entries are written in stored order; append_value writes each JsonValue.
        append_string(out, m[i].first);
        out.push_back(':');
        append_value(out, m[i].second);
    }
    out.push_back('}');
    return out;
}

std::string links_to_json(const std::vector<MemLink>& links) {
    std::string out;
    out.reserve(2 + links.size() * 100);
    out.push_back('[');
    for (size_t i = 0; i < links.size(); ++i) {
        if (i) out.push_back(',');
        out.append("{\"target_id\":");
        append_uuid(out, links[i].target_id);
        out.append(",\"relation\":\"");
        // Relations are written by variant name ("PartOf"), the form that read_relation expects.
        out.append(kRelationVariants[static_cast<size_t>(links[i].relation)]);
        out.append("\",\"strength\":");
        // A link is written as an object, for example
        // {"target_id":"…","relation":"Supports","strength":0.5}.
        append_f32(out, links[i].strength);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

std::string strings_to_json(const std::vector<std::string>& items) {
    // Delegates to tags_to_json, so both produce the same text.
    return tags_to_json(items);
}

std::string style_to_json(const StyleMap& style) {
    std::string out;
    out.reserve(2 + style.size() * 32);
    out.push_back('{');
    for (size_t i = 0; i < style.size(); ++i) {
        if (i) out.push_back(',');
        append_string(out, style[i].first);
        out.push_back(':');
        // Style values are written as strings, as style_from_json requires them to be.
        append_string(out, style[i].second);
    }
    out.push_back('}');
    return out;
}

std::string observations_to_json(const std::vector<Observation>& obs) {
    std::string out;
    out.reserve(2 + obs.size() * 120);
    out.push_back('[');
    for (size_t i = 0; i < obs.size(); ++i) {
        const Observation& o = obs[i];
        if (i) out.push_back(',');
        out.append("{\"timestamp\":");
        append_instant(out, o.timestamp);
        // Evidence is written as a one-key object keyed by its kind, with the strength as the
        // value.
        out.append(o.evidence.kind == Evidence::Kind::Supports ? ",\"evidence\":{\"Supports\":"
                                                               : ",\"evidence\":{\"Contradicts\":");
        append_f32(out, o.evidence.strength);
        out.append("},\"prior\":");
        append_f32(out, o.prior);
        out.append(",\"posterior\":");
        append_f32(out, o.posterior);
        out.push_back('}');
    }
    out.push_back(']');
    return out;
}

// ---------------------------------------------------------------------------------------
// Readers. The commonest texts of the sparse columns ("[]", "{}", "Private") are answered
// without the parser; everything else takes the general path.

MemContent content_from_json(std::string_view text) {
    // The root location names the column, so every error message starts with "content_json".
    const Where w{nullptr, "content_json"};
    return read_content(parse_root(text, w), w);
}

TemporalInfo temporal_from_json(std::string_view text) {
    const Where w{nullptr, "temporal_json"};
    // The value may be an object or an array of six values in kTemporalKeys order.
    auto f = read_fields(parse_root(text, w), kTemporalKeys, w, "an object");
    TemporalInfo t;
    const auto& k = kTemporalKeys;
    // The optional keys may be missing: event_time and relevance_schedule then stay nullopt.
    if (f.has(0)) t.event_time = read_opt_instant(f.value[0], w.key(k[0]));
    // Index 1 is ingestion_time in kTemporalKeys; the two timestamps and the access count are
    // required.
    t.ingestion_time = read_instant(required(f, 1, k, w), w.key(k[1]));
    t.last_accessed = read_instant(required(f, 2, k, w), w.key(k[2]));
    t.access_count = read_u32(required(f, 3, k, w), w.key(k[3]));
    if (f.has(4)) t.relevance_schedule = read_opt_str(f.value[4], w.key(k[4]));
    // A missing durability leaves Normal, the TemporalInfo default.
    if (f.has(5)) t.durability = read_durability(f.value[5], w.key(k[5]));
    return t;
}

MemSource source_from_json(std::string_view text) {
    const Where w{nullptr, "source_json"};
    auto f = read_fields(parse_root(text, w), kSourceKeys, w, "an object");
    MemSource s;
    const auto& k = kSourceKeys;
    // Only channel is required; each id may be missing or null.
    s.channel = read_str(required(f, 0, k, w), w.key(k[0]));
    if (f.has(1)) s.identity_id = read_opt_uuid(f.value[1], w.key(k[1]));
    if (f.has(2)) s.chat_id = read_opt_str(f.value[2], w.key(k[2]));
    if (f.has(3)) s.thread_id = read_opt_str(f.value[3], w.key(k[3]));
    if (f.has(4)) s.message_id = read_opt_str(f.value[4], w.key(k[4]));
    return s;
}

Salience salience_from_json(std::string_view text) {
    const Where w{nullptr, "salience_json"};
    auto f = read_fields(parse_root(text, w), kSalienceKeys, w, "an object");
    const auto& k = kSalienceKeys;
    Salience s;
    // All five factors are required, and effective_score is taken as stored rather than
    // recomputed.
    s.base_score = read_f32(required(f, 0, k, w), w.key(k[0]));
    s.emotional_weight = read_f32(required(f, 1, k, w), w.key(k[1]));
    s.access_boost = read_f32(required(f, 2, k, w), w.key(k[2]));
    s.decay_factor = read_f32(required(f, 3, k, w), w.key(k[3]));
    s.effective_score = read_f32(required(f, 4, k, w), w.key(k[4]));
    return s;
}

PrivacyLevel privacy_from_json(std::string_view text) {
    // Only the exact text written by privacy_to_json takes this path; the same value with
    // different spacing goes to the parser and gives the same result.
    if (text == "\"Private\"") return PrivacyLevel{};
    const Where w{nullptr, "privacy_json"};
    element e = parse_root(text, w);
    if (e.type() == element_type::STRING) {
        std::string_view name = e.get_string().value_unsafe();
        if (name == "Private") return PrivacyLevel{PrivacyLevel::Kind::Private, {}};
        if (name == "Public") return PrivacyLevel{PrivacyLevel::Kind::Public, {}};
        // Shared cannot be a bare name, because its scope would be missing.
        if (name == "Shared") fail(w, "variant `Shared` needs an object with key `scope`");
        fail_quoted(w, "unknown variant", name);
    }
    if (e.type() != element_type::OBJECT) fail_type(w, "a variant name or a one-key object", e);
    auto [name, data] = read_tagged(e, w);
    if (name != "Shared") {
        // Private and Public must be bare names, so a tagged object form of them is refused with
        // its own message.
        if (name == "Private" || name == "Public")
            fail_quoted(w, "expected a variant name string for", name);
        fail_quoted(w, "unknown variant", name);
    }
    const Where v = w.key(name);
    // The Shared data may also be a one-value array holding the scope.
    auto f = read_fields(data, kSharedKeys, v, "an object");
    return PrivacyLevel{PrivacyLevel::Kind::Shared,
                        std::string(read_str(required(f, 0, kSharedKeys, v), v.key("scope")))};
}

std::vector<std::string> tags_from_json(std::string_view text) {
    // An empty array is answered without parsing; any other text must be an array of strings.
    if (text == "[]") return {};
    const Where w{nullptr, "tags_json"};
    return read_strings(parse_root(text, w), w);
}

Metadata metadata_from_json(std::string_view text) {
    if (text == "{}") return {};
    const Where w{nullptr, "metadata_json"};
    // Repeated keys collapse, keeping the last value in the place where the key first appeared.
    return read_map<Metadata>(parse_root(text, w), w, "an object", read_value);
}

std::vector<MemLink> links_from_json(std::string_view text) {
    if (text == "[]") return {};
    const Where w{nullptr, "links_json"};
    element e = parse_root(text, w);
    // Each link is an object or a three-value array, located by its index, for example
    // links_json[2].target_id.
    if (e.type() != element_type::ARRAY) fail_type(w, "an array of links", e);
    simdjson::dom::array arr = e.get_array().value_unsafe();
    std::vector<MemLink> links;
    links.reserve(arr.size());
    size_t i = 0;
    const auto& k = kLinkKeys;
    for (element item : arr) {
        const Where iw = w.at(i++);
        auto f = read_fields(item, k, iw, "a link object");
        MemLink link;
        link.target_id = read_uuid(required(f, 0, k, iw), iw.key(k[0]));
        link.relation = read_relation(required(f, 1, k, iw), iw.key(k[1]));
        link.strength = read_f32(required(f, 2, k, iw), iw.key(k[2]));
        // MemLink is copied in whole; it holds only a UUID, an enum and a float.
        links.push_back(link);
    }
    return links;
}

std::vector<std::string> strings_from_json(std::string_view text) {
    if (text == "[]") return {};
    // Shared by people's tags and notes and by pattern actions, so the root is named generically.
    const Where w{nullptr, "string array"};
    return read_strings(parse_root(text, w), w);
}

StyleMap style_from_json(std::string_view text) {
    if (text == "{}") return {};
    const Where w{nullptr, "communication_style_json"};
    // Each style value must be a string; a repeated key collapses as in read_map.
    return read_map<StyleMap>(
        parse_root(text, w), w, "an object of strings",
        [](element e, const Where& vw) { return std::string(read_str(e, vw)); });
}

std::vector<Observation> observations_from_json(std::string_view text) {
    // Observations are read in stored order, which the belief record keeps oldest first.
    if (text == "[]") return {};
    const Where w{nullptr, "observations_json"};
    element e = parse_root(text, w);
    if (e.type() != element_type::ARRAY) fail_type(w, "an array of observations", e);
    simdjson::dom::array arr = e.get_array().value_unsafe();
    std::vector<Observation> obs;
    obs.reserve(arr.size());
    size_t i = 0;
    // Each item is an object or a four-value array in kObservationKeys order.
    for (element item : arr) obs.push_back(read_observation(item, w.at(i++)));
    return obs;
}

}  // namespace norvex_core::json
