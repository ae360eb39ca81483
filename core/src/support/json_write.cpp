// The JSON writer. Floats go through std::to_chars in scientific form, which yields the
// shortest round-trip digits; the text is then laid out positionally where that is short.
#include <charconv>
#include <cmath>

#include "support/json.h"

namespace norvex_core::json {

// Tracks only where the pending run of unescaped bytes starts, so each run goes out in one append.
// Bytes from 0x80 up never stop a run, so UTF-8 passes through byte for byte.
void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the pending run of characters copied as they are
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default:
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

namespace {

// Lays out shortest digits d1.d2d3...e±X (as std::to_chars scientific writes them).
void layout(std::string& out, const char* begin, const char* end) {
    // Strips the sign, the dot and the exponent from to_chars output into bare digits. Examples:
    // "1.25e+02" gives digits "125" and exp 2, written "125.0"; "1.5e-03" gives "0.0015"; "1e+16"
    // gives "1e16".
    const char* p = begin;
    if (*p == '-') out.push_back(*p++);
    char digit_buf[24];  // at most 17 significant digits for a double
    size_t nd = 0;
    while (p != end && *p != 'e') {
        if (*p != '.') digit_buf[nd++] = *p;
        ++p;
    }
    const std::string_view digits(digit_buf, nd);
    int exp = 0;
    // Skips the 'e' and any '+' sign, which from_chars does not accept; a '-' sign is left for
    // from_chars to read.
    if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, exp);
    const int n = static_cast<int>(digits.size());
    if (exp >= -5 && exp < 16) {
        if (exp >= 0) {
            // All significant digits lie before the point: trailing zeros are added up to the
            // units place, and ".0" keeps the value readable as a number with a fraction.
            if (n <= exp + 1) {
                out.append(digits);
                out.append(static_cast<size_t>(exp + 1 - n), '0');
                out.append(".0");
            } else {
                out.append(digits.substr(0, static_cast<size_t>(exp + 1)));
                out.push_back('.');
                out.append(digits.substr(static_cast<size_t>(exp + 1)));
            }
        } else {
            out.append("0.");
            out.append(static_cast<size_t>(-exp - 1), '0');
            out.append(digits);
        }
        return;
    }
    // Exponent form: the first digit, then the other digits after a point only when there are
    // some, then 'e' and the exponent with no '+' and no leading zeros ("1.5e-6").
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, exp);
    out.append(buf, r.ptr);
}

}  // namespace

void append_f32(std::string& out, float v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[48];
    // Scientific form with no precision gives the shortest digits for the float type itself, so
    // 0.1f comes out as "1e-01" and is laid out as "0.1" rather than the longer digits of its
    // double value.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout(out, buf, r.ptr);
}

void append_f64(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out.append("null");
        return;
    }
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    layout(out, buf, r.ptr);
}

void append_u64(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_value(std::string& out, const JsonValue& v) {
    // Arrays and objects recurse through append_value to any depth; object members go out in their
    // stored order, and duplicate keys are kept as they are.
    struct Visitor {
        std::string& out;
        void operator()(std::nullptr_t) { out.append("null"); }
        void operator()(bool b) { out.append(b ? "true" : "false"); }
        void operator()(int64_t i) { append_i64(out, i); }
        void operator()(uint64_t u) { append_u64(out, u); }
        void operator()(double d) { append_f64(out, d); }
        void operator()(const std::string& s) { append_string(out, s); }
        void operator()(const JsonValue::Array& a) {
            out.push_back('[');
            for (size_t i = 0; i < a.size(); ++i) {
                if (i) out.push_back(',');
                append_value(out, a[i]);
            }
            out.push_back(']');
        }
        void operator()(const JsonValue::Object& o) {
            out.push_back('{');
            for (size_t i = 0; i < o.size(); ++i) {
                if (i) out.push_back(',');
                append_string(out, o[i].first);
                out.push_back(':');
                append_value(out, o[i].second);
            }
            out.push_back('}');
        }
    };
    std::visit(Visitor{out}, v.value);
}

}  // namespace norvex_core::json
