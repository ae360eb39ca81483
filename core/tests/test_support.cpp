// Support units: UUIDs, UTC instants and RFC 3339, the JSON writer, Unicode text helpers.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>

#include "support/clock.h"
#include "support/json.h"
#include "support/text.h"
#include "support/uuid.h"

using namespace norvex_core;

namespace {

// ---------------------------------------------------------------------------------------
// UUID

TEST(Uuid, NewV4HasVersionAndVariantBitsAndIsUnique) {
    // A std::set keeps only distinct values, so a final size of 2000 shows that none of the 2000
    // generated ids repeated. Storing Uuid in a set also needs Uuid to be ordered by operator<.
    std::set<Uuid> seen;
    for (int i = 0; i < 2000; ++i) {
        Uuid id = Uuid::new_v4();
        // The high nibble of byte 6 holds the version, and 4 marks a random id. The top two bits
        // of byte 8 hold the variant, and binary 10 (value 2) is the RFC 4122 variant.
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        std::string s = id.to_string();
        // The hyphenated form has 32 hex digits and 4 hyphens, 36 characters in all. Index 14 (8 +
        // 1 + 4 + 1) is the first digit of the third group, which carries the version nibble.
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[14], '4');
        // Index 19 (14 + 4 + 1) starts the fourth group. Its top two bits are fixed at 10, so only
        // the digits 8, 9, a or b can appear there.
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        // The text uses lowercase hex only, so formatting then parsing must return the same id.
        for (char c : s) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        EXPECT_EQ(Uuid::parse(s), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
}

// Both the hyphenated form and the 32-digit simple form are accepted in any letter case, either
// bare, in braces, or after a urn:uuid: prefix. Mixed shapes such as braces around the simple form
// also parse. Every form formats back to the same lowercase hyphenated text.
TEST(Uuid, ParsesEveryTextFormInEitherCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410B1426F9247BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "{67E5504410b1426f9247bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "urn:uuid:67E5504410B1426F9247BB680E5FE0C8",
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Uuid::parse(text).to_string(), canonical);
        // try_parse reports success through an optional, while parse throws; both must agree on
        // every accepted form.
        ASSERT_TRUE(Uuid::try_parse(text).has_value());
        EXPECT_EQ(Uuid::try_parse(text)->to_string(), canonical);
    }
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000").is_nil());
    EXPECT_FALSE(Uuid::parse(canonical).is_nil());
}

// Each bad input must make parse throw UuidParseError with this exact message, and make try_parse
// return an empty optional.
TEST(Uuid, ErrorTexts) {
    const std::string bad_char =
        "invalid character: expected an optional prefix of `urn:uuid:` followed by "
        "[0-9a-fA-F-], found ";
    struct Case {
        std::string text, message;
    };
    // Positions are 1-based and count the prefix or brace too. The urn:uuid: prefix is 9
    // characters, so the last digit sits at 9 + 32 = 41. After an opening brace the last digit is
    // at 1 + 36 = 37. A multi-byte UTF-8 character is quoted whole at position 33. The prefix is
    // stripped before counting, so urn:uuid:abc reports length 3. A single hyphen splits the text
    // into 2 groups. Groups are numbered from 1, and braces do not change the reported group.
    const Case cases[] = {
        {"67e5504410b1426f9247bb680e5fe0cg", bad_char + "`g` at 32"},
        {"g7e5504410b1426f9247bb680e5fe0c8", bad_char + "`g` at 1"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0cg", bad_char + "`g` at 41"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cZ}", bad_char + "`Z` at 37"},
        {"67e55044-10b1-426f-9247-bb680e5f\xc3\xa9"
         "0c8",
         bad_char + "`\xc3\xa9` at 33"},
        {"67e55044 10b1-426f-9247-bb680e5fe0c8", bad_char + "` `" + " at 9"},
        {"URN:UUID:67e5504410b1426f9247bb680e5fe0c8", bad_char + "`U` at 1"},
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c",
         "invalid length: expected length 32 for simple format, found 31"},
        {"67e5504410b1426f9247bb680e5fe0c8a",
         "invalid length: expected length 32 for simple format, found 33"},
        {"urn:uuid:abc", "invalid length: expected length 32 for simple format, found 3"},
        {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
        {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
        {"-", "invalid group count: expected 5, found 2"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8",
         "invalid group length in group 1: expected 8, found 7"},
        {"67e55044-10b-1426f-9247-bb680e5fe0c8",
         "invalid group length in group 2: expected 4, found 3"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c",
         "invalid group length in group 5: expected 12, found 11"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c}",
         "invalid group length in group 5: expected 12, found 11"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Reaching the next line means parse returned normally instead of throwing, which counts
        // as a failure.
        try {
            Uuid::parse(c.text);
            ADD_FAILURE() << "parsed";
        } catch (const UuidParseError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The same inputs must also be refused by try_parse, without an exception.
        EXPECT_FALSE(Uuid::try_parse(c.text).has_value());
    }
}

// ---------------------------------------------------------------------------------------
// Clock

const Instant kBase = Instant::from_unix_seconds(1714566600);  // 2024-05-01T12:30:00Z

TEST(Clock, FormatBothSuffixesAndFractionWidths) {
    struct Case {
        Instant t;
        const char* z;
    };
    // The fraction is printed with 0, 3, 6 or 9 digits: the shortest of these that holds it
    // exactly. For example, 250 ms gives .250, 123456 µs gives .123456, and 1 ns needs all nine.
    // An Instant one nanosecond before 0 floors to the previous second, giving .999999999. The
    // 1678 and 2262 cases lie close to the ends of a signed 64-bit count of nanoseconds since
    // 1970, which reaches roughly 292 years either way.
    const Case cases[] = {
        {kBase, "2024-05-01T12:30:00Z"},
        {Instant{kBase.nanos + 250'000'000}, "2024-05-01T12:30:00.250Z"},
        {Instant{kBase.nanos + 1'000'000}, "2024-05-01T12:30:00.001Z"},
        {Instant{kBase.nanos + 123'456'000}, "2024-05-01T12:30:00.123456Z"},
        {Instant{kBase.nanos + 1'000}, "2024-05-01T12:30:00.000001Z"},
        {Instant{kBase.nanos + 123'456'789}, "2024-05-01T12:30:00.123456789Z"},
        {Instant{kBase.nanos + 1}, "2024-05-01T12:30:00.000000001Z"},
        {Instant{0}, "1970-01-01T00:00:00Z"},
        {Instant{-1}, "1969-12-31T23:59:59.999999999Z"},
        {Instant::from_unix_seconds(951782400), "2000-02-29T00:00:00Z"},
        {Instant::from_unix_seconds(9214646400), "2262-01-01T00:00:00Z"},
        {Instant::from_unix_seconds(-9214560000, 5'000'000), "1678-01-01T00:00:00.005Z"},
    };
    for (const auto& c : cases) {
        std::string z = c.z;
        // The +00:00 form replaces the trailing Z and must name the same instant.
        std::string offset = z.substr(0, z.size() - 1) + "+00:00";
        EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::Z), z);
        EXPECT_EQ(format_rfc3339(c.t, UtcSuffix::Offset), offset);
        // The string starts as "x" to check that append_rfc3339 adds to existing text rather than
        // replacing it.
        std::string appended = "x";
        append_rfc3339(appended, c.t, UtcSuffix::Z);
        EXPECT_EQ(appended, "x" + z);
        // Both forms read back to the same instant.
        EXPECT_EQ(parse_rfc3339(z), c.t) << z;
        // parse_rfc3339 returns an optional, and comparing it to an Instant succeeds only when it
        // holds that value.
        EXPECT_EQ(parse_rfc3339(offset), c.t) << offset;
    }
}

// The offset is subtracted to reach UTC. For example, 14:30+02:00 and 07:00-05:30 are both 12:30Z,
// and 01:30+13:00 on May 2 falls back to May 1. A lowercase t or z, a space in place of T, and
// -00:00 are all accepted. A fraction may have any number of digits: .5 gives 500,000,000 ns, and
// digits beyond the ninth are dropped, so .1234567891 keeps 123456789 ns.
TEST(Clock, ParseOffsetsAndFractions) {
    struct Case {
        const char* text;
        Instant want;
    };
    const Case cases[] = {
        {"2024-05-01T12:30:00Z", kBase},
        {"2024-05-01T14:30:00+02:00", kBase},
        {"2024-05-01T07:00:00-05:30", kBase},
        {"2024-05-01T12:30:00-00:00", kBase},
        {"2024-05-01t12:30:00z", kBase},
        {"2024-05-01 12:30:00Z", kBase},
        {"2024-05-02T01:30:00+13:00", kBase},  // offset crossing the date
        {"2024-05-01T12:30:00.5Z", Instant{kBase.nanos + 500'000'000}},
        {"2024-05-01T12:30:00.000Z", kBase},
        {"2024-05-01T12:30:00.123456789Z", Instant{kBase.nanos + 123'456'789}},
        {"2024-05-01T12:30:00.1234567891Z", Instant{kBase.nanos + 123'456'789}},
        {"2024-05-01T14:30:00.25+02:00", Instant{kBase.nanos + 250'000'000}},
    };
    // Each case must parse to exactly the expected instant.
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

// These inputs are refused: a missing time part, seconds or zone; anything between or after the
// zone; an empty fraction; an offset without a colon or with a one-digit hour; offset hour 24 or
// minute 60; dates that do not exist, such as 29 February 2023 and 31 April; hour 24, minute 60 or
// second 61; a leading sign; a seven-digit year; and a year past the default range.
TEST(Clock, ParseRejectsMalformedTexts) {
    for (const char* text : {
             "",
             "2024-05-01",
             "2024-05-01T12:30Z",
             "2024-05-01T12:30:00",
             "2024-05-01T12:30:00 Z",
             "2024-05-01T12:30:00.Z",
             "2024-05-01T12:30:00ZZ",
             "2024-05-01T12:30:00+0200",
             "2024-05-01T12:30:00+2:00",
             "2024-05-01T12:30:00+24:00",
             "2024-05-01T12:30:00+02:60",
             "2024-5-01T12:30:00Z",
             "2024/05/01T12:30:00Z",
             "2024-05-01X12:30:00Z",
             "2024-13-01T12:30:00Z",
             "2024-00-01T12:30:00Z",
             "2023-02-29T12:30:00Z",
             "2024-04-31T12:30:00Z",
             "2024-05-01T24:00:00Z",
             "2024-05-01T12:60:00Z",
             "2024-05-01T12:30:61Z",
             "+2024-05-01T12:30:00Z",
             "9999999-05-01T12:30:00Z",
             "3000-01-01T00:00:00Z",  // past the representable range
         }) {
        EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
    }
}

// Bounds a host gives may lie anywhere in years 1 to 9999: held to the stored range, never
// wrapped. Stored texts outside it stay refused (above).
TEST(Clock, HostBoundsOutsideTheRangeAreClamped) {
    // With OutOfRange::Clamp, a valid date outside the stored range is pinned to the nearest end,
    // while an in-range text converts unchanged. An impossible date such as month 13 is still
    // refused.
    EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z", OutOfRange::Clamp), Instant::earliest());
    EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59.999999Z", OutOfRange::Clamp), Instant::latest());
    EXPECT_EQ(parse_rfc3339("2024-05-01T12:30:00Z", OutOfRange::Clamp), kBase);
    EXPECT_FALSE(parse_rfc3339("0001-13-01T00:00:00Z", OutOfRange::Clamp).has_value());
    // 253402300799 is the Unix second of 9999-12-31T23:59:59Z, scaled here to microseconds.
    constexpr int64_t kYear9999 = 253402300799LL * 1'000'000;  // 9999-12-31T23:59:59Z
    EXPECT_EQ(Instant::from_unix_micros_clamped(kYear9999), Instant::latest());
    // -62135596800 is the Unix second of 0001-01-01T00:00:00Z; it clamps to the earliest instant.
    EXPECT_EQ(Instant::from_unix_micros_clamped(-62135596800LL * 1'000'000), Instant::earliest());
    // kBase is a whole second, so dividing its nanoseconds by 1000 loses nothing and the round
    // trip is exact.
    EXPECT_EQ(Instant::from_unix_micros_clamped(kBase.nanos / 1000), kBase);
    // Both ends of the clamped range lie outside the 1678 to 2262 span used by the formatting
    // cases.
    EXPECT_LT(Instant::earliest(), *parse_rfc3339("1678-01-01T00:00:00Z"));
    EXPECT_GT(Instant::latest(), *parse_rfc3339("2262-01-01T00:00:00Z"));
    // The two ends are further apart than 64 bits of nanoseconds hold.
    EXPECT_EQ(whole_hours_between(Instant::earliest(), Instant::latest()), 5124095);
    EXPECT_EQ(whole_hours_between(Instant::latest(), Instant::earliest()), -5124095);
}

// The result truncates toward zero, never floors. For example, 3599.999999999 s gives 0, one
// nanosecond past -3600 s still gives -1 rather than -2, and -7201 s gives -2.
TEST(Clock, WholeHoursTruncateTowardZero) {
    constexpr int64_t kSec = 1'000'000'000;
    struct Case {
        int64_t delta_nanos, hours;
    };
    const Case cases[] = {
        {0, 0},
        {3599 * kSec + 999'999'999, 0},
        {3600 * kSec, 1},
        {3 * 3600 * kSec - 1, 2},
        {-3599 * kSec, 0},
        {-3600 * kSec, -1},
        {-(3600 * kSec + 1), -1},
        {-7201 * kSec, -2},
        {365LL * 24 * 3600 * kSec, 365 * 24},
    };
    // Each delta is measured forward from kBase, so a negative delta means the second instant is
    // earlier.
    for (const auto& c : cases)
        EXPECT_EQ(whole_hours_between(kBase, Instant{kBase.nanos + c.delta_nanos}), c.hours)
            << c.delta_nanos;
}

TEST(Clock, FormatMinutes) {
    // Seconds and the fraction are cut off, not rounded: 12:30:59.999999999 still shows 12:30.
    EXPECT_EQ(format_minutes(kBase), "2024-05-01 12:30");
    EXPECT_EQ(format_minutes(Instant{kBase.nanos + 59'999'999'999}), "2024-05-01 12:30");
    EXPECT_EQ(format_minutes(Instant{0}), "1970-01-01 00:00");
    // One nanosecond before 1970 lands on the last minute of the previous day, which shows that
    // negative instants floor.
    EXPECT_EQ(format_minutes(Instant{-1}), "1969-12-31 23:59");
    // The offset form is parsed first, so this checks the parser and format_minutes together.
    EXPECT_EQ(format_minutes(*parse_rfc3339("2024-01-05T09:05:00+00:00")), "2024-01-05 09:05");
}

// Two successive calls must never go backwards.
TEST(Clock, NowIsCurrentAndAdvances) {
    Instant a = Instant::now();
    Instant b = Instant::now();
    EXPECT_LE(a, b);
    EXPECT_GT(a, kBase);  // after this code was written
}

// ---------------------------------------------------------------------------------------
// JSON writer

std::string f32(float v) {
    // Each helper writes into a fresh string, so the result holds only the number's text.
    std::string s;
    json::append_f32(s, v);
    return s;
}
std::string f64(double v) {
    std::string s;
    json::append_f64(s, v);
    return s;
}

// Each float is printed with the shortest digits that read back as the same float, so 0.1f gives
// 0.1 and not its longer double expansion. For example, 123456792.0f needs only 12345679, padded
// to 123456790. Whole values keep a .0 suffix. 1e15 is still written out positionally, while 1e16
// switches to an exponent. On the small side 0.000015 is positional and 1e-7 uses an exponent.
// Exponents carry no plus sign or leading zeros. NaN and both infinities become null, since JSON
// has no such numbers.
TEST(JsonWriter, FloatTexts) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {0.85f, "0.85"},
        {100.0f, "100.0"},
        {123456792.0f, "123456790.0"},
        {16777216.0f, "16777216.0"},
        {1e15f, "1000000000000000.0"},
        {1e16f, "1e16"},
        {1e20f, "1e20"},
        {3.4028235e38f, "3.4028235e38"},
        {-3.4028235e38f, "-3.4028235e38"},
        {0.00001f, "0.00001"},
        {1.5e-5f, "0.000015"},
        {1e-7f, "1e-7"},
        {1.17549435e-38f, "1.1754944e-38"},
        {1.4e-45f, "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32(c.v), c.text) << c.v;
}

// Whatever the layout, every finite float must read back bit for bit, including values
// made by arithmetic (0.3f * 0.3f) that have no short decimal.
TEST(JsonWriter, FloatsReadBackExactly) {
    // These results of arithmetic usually land between short decimals, so the writer must emit
    // enough digits to recover them.
    std::vector<float> values{0.3f * 0.3f,           0.1f + 0.2f, 1.0f / 3.0f,  0.7f * 0.95f,
                              0.85f * 0.85f * 0.85f, 1e-38f,      9.999999e15f, 1.0000001f};
    // The fixed seed makes every run use the same bit patterns. Random 32-bit patterns reach
    // subnormals and every exponent.
    std::mt19937 rng(42);
    for (int i = 0; i < 20000; ++i) {
        uint32_t bits = rng();
        float v;
        std::memcpy(&v, &bits, 4);
        // Non-finite patterns are skipped because they print as null and cannot read back.
        if (std::isfinite(v)) values.push_back(v);
    }
    for (float v : values) {
        std::string s = f32(v);
        float back = 0;
        // from_chars must consume the entire text; a pointer short of the end would mean trailing
        // characters.
        auto r = std::from_chars(s.data(), s.data() + s.size(), back);
        ASSERT_EQ(r.ec, std::errc()) << s;
        ASSERT_EQ(r.ptr, s.data() + s.size()) << s;
        // The bits are compared rather than the values, so -0.0 and 0.0 count as different.
        uint32_t a, b;
        std::memcpy(&a, &v, 4);
        std::memcpy(&b, &back, 4);
        ASSERT_EQ(a, b) << s;
        // A JSON number: a fraction or an exponent always, never a bare integer.
        ASSERT_TRUE(s.find('.') != std::string::npos || s.find('e') != std::string::npos) << s;
    }
}

// Doubles follow the same shortest round-trip rule: 0.1 + 0.2 needs 17 significant digits. The
// integer writers print the full 64-bit extremes with no .0 suffix.
TEST(JsonWriter, DoubleAndIntegerTexts) {
    EXPECT_EQ(f64(0.1), "0.1");
    EXPECT_EQ(f64(2.0), "2.0");
    EXPECT_EQ(f64(1e300), "1e300");
    EXPECT_EQ(f64(-1.5e-300), "-1.5e-300");
    EXPECT_EQ(f64(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(f64(1234567890123.25), "1234567890123.25");
    EXPECT_EQ(f64(std::nan("")), "null");
    std::string s;
    json::append_i64(s, std::numeric_limits<int64_t>::min());
    // The writers only append, so the caller inserts the separator itself.
    s += ' ';
    json::append_u64(s, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(s, "-9223372036854775808 18446744073709551615");
}

TEST(JsonWriter, StringEscaping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b", R"("a\"b")"},
        {"back\\slash", R"("back\\slash")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
        {"\x7f/<>", "\"\x7f/<>\""},
        {"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80\""},
        {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 is written as itself
    };
    for (const auto& c : cases) {
        // The leading "[" checks that append_string adds to the buffer instead of replacing it.
        std::string out = "[";
        json::append_string(out, c.in);
        EXPECT_EQ(out, "[" + c.out);
    }
}

// Object members come out in the order given (a, k"ey, d, e, f), not sorted, and keys are escaped
// like any string. A default JsonValue is null. Integers and doubles keep their own forms, and the
// output has no spaces.
TEST(JsonWriter, Values) {
    JsonValue v{JsonValue::Object{
        {"a", JsonValue{JsonValue::Array{JsonValue{}, JsonValue{true}, JsonValue{false}}}},
        {"k\"ey", JsonValue{int64_t{-7}}},
        {"d", JsonValue{0.5}},
        {"e", JsonValue{JsonValue::Object{}}},
        {"f", JsonValue{JsonValue::Array{}}}}};
    std::string out;
    json::append_value(out, v);
    EXPECT_EQ(out, R"({"a":[null,true,false],"k\"ey":-7,"d":0.5,"e":{},"f":[]})");
}

// ---------------------------------------------------------------------------------------
// Text

TEST(Text, ToLowerFullMapping) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"HeLLo World 123", "hello world 123"},
        {"", ""},
        // U+0130 lowers to i + U+0307: the text grows from 2 to 3 bytes.
        {"\xc4\xb0", "i\xcc\x87"},
        {"\xc4\xb0STANBUL", "i\xcc\x87stanbul"},
        // Final sigma: word-final capital sigma becomes U+03C2, elsewhere U+03C3.
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},
        {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 X", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 x"},
        // CJK and other caseless text is unchanged.
        {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c",
         "\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c"},
        {"ABC \xe4\xbd\xa0 \xc3\x89T\xc3\x89", "abc \xe4\xbd\xa0 \xc3\xa9t\xc3\xa9"},
        {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2",
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
    };
    // Lowering uses the full mapping and context, so the byte length may change and a capital
    // sigma depends on what follows it.
    for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.out) << c.in;
    // A long text that grows needs more than the first buffer.
    std::string many;
    // 1000 copies of a 2-byte character go in as 2000 bytes and must come out as 3000.
    for (int i = 0; i < 1000; ++i) many += "\xc4\xb0";
    EXPECT_EQ(text::to_lower(many).size(), 3000u);
}

TEST(Text, ToUpperOfOneCharacter) {
    // One code point can uppercase to several, as U+00DF becomes SS. The result is UTF-8 text, and
    // characters without case are returned as themselves.
    EXPECT_EQ(text::to_upper(U'a'), "A");
    EXPECT_EQ(text::to_upper(U'1'), "1");
    EXPECT_EQ(text::to_upper(U'\u00df'), "SS");
    EXPECT_EQ(text::to_upper(U'\u00e9'), "\xc3\x89");
    EXPECT_EQ(text::to_upper(U'\u4e2d'), "\xe4\xb8\xad");
}

TEST(Text, TrimAndSplitOnUnicodeWhiteSpace) {
    const std::string ideo = "\xe3\x80\x80";  // U+3000
    const std::string nbsp = "\xc2\xa0";      // U+00A0
    // Trimming uses Unicode White_Space, so U+3000 and U+00A0 are removed as well as ASCII space,
    // tab and newline. The space inside the text stays.
    EXPECT_EQ(text::trim(ideo + " \thi there\n" + nbsp), "hi there");
    EXPECT_EQ(text::trim_start(ideo + "x" + ideo), "x" + ideo);
    EXPECT_EQ(text::trim_end(ideo + "x" + ideo), ideo + "x");
    // Text made only of white space trims to empty.
    EXPECT_EQ(text::trim(ideo + nbsp), "");
    EXPECT_EQ(text::trim(""), "");
    // Stray bytes at the ends are not white space and stay.
    EXPECT_EQ(text::trim_end("a \x80"), "a \x80");
    EXPECT_EQ(text::trim_start("\x80 a"), "\x80 a");

    using V = std::vector<std::string_view>;
    // Any run of white space, mixed or not, separates two pieces. Leading and trailing runs yield
    // no empty pieces, and text without white space comes back as one piece.
    EXPECT_EQ(text::split_whitespace("a" + ideo + "b" + nbsp + " c\u2003d"),
              (V{"a", "b", "c", "d"}));
    EXPECT_EQ(text::split_whitespace("  one  "), V{"one"});
    EXPECT_EQ(text::split_whitespace(ideo + " \n"), V{});
    EXPECT_EQ(text::split_whitespace("\xe4\xbd\xa0\xe5\xa5\xbd"), V{"\xe4\xbd\xa0\xe5\xa5\xbd"});
}

TEST(Text, CharacterProperties) {
    // Digits from other scripts, U+00BD and U+2167 count as alphanumeric because numeric
    // characters count. Punctuation, U+00A0 and the emoji do not.
    for (char32_t c : {U'a', U'Z', U'5', U'\u00e9', U'\u4e2d', U'\u0663', U'\u00bd', U'\u2167',
                       U'\u03a3', U'\u0416'})
        EXPECT_TRUE(text::is_alphanumeric(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'-', U' ', U'_', U'\u3002', U'\u00a0', U'\U0001F600'})
        EXPECT_FALSE(text::is_alphanumeric(c)) << static_cast<uint32_t>(c);
    // U+2167 is both numeric and uppercase. U+00DF, CJK, digits and a lowercase sigma are not
    // uppercase.
    for (char32_t c : {U'A', U'\u00c9', U'\u03a3', U'\u0416', U'\u2167'})
        EXPECT_TRUE(text::is_uppercase(c)) << static_cast<uint32_t>(c);
    for (char32_t c : {U'a', U'\u00df', U'\u4e2d', U'1', U'\u03c3'})
        EXPECT_FALSE(text::is_uppercase(c)) << static_cast<uint32_t>(c);
    EXPECT_TRUE(text::is_numeric(U'\u00bd'));
    EXPECT_FALSE(text::is_alphabetic(U'\u00bd'));
    // U+0085, U+00A0, U+2028 and U+3000 have White_Space along with the ASCII controls.
    for (char32_t c : {U' ', U'\t', U'\n', U'\u0085', U'\u00a0', U'\u2028', U'\u3000'})
        EXPECT_TRUE(text::is_white_space(c)) << static_cast<uint32_t>(c);
    EXPECT_FALSE(text::is_white_space(U'\u200b'));  // zero width space is not White_Space
    // Only the first decoded character is tested, and an empty string has none, so the result is
    // false.
    EXPECT_TRUE(text::starts_with_uppercase("\xc3\x89" "cole"));
    EXPECT_FALSE(text::starts_with_uppercase("\xe4\xb8\xad"));
    EXPECT_FALSE(text::starts_with_uppercase(""));
}

// decode_utf8 reads one character at index i and advances i past it. Bad input (a lone
// continuation byte, a truncated sequence, an overlong form, a surrogate, or a value past
// U+10FFFF) yields U+FFFD and advances exactly one byte, so decoding resumes at the next byte.
TEST(Text, Utf8DecodingAndBoundaries) {
    struct Case {
        std::string s;
        char32_t cp;
        size_t advance;
    };
    const Case cases[] = {
        {"a", U'a', 1},
        {"\xc3\xa9", U'\u00e9', 2},
        {"\xe4\xb8\xad", U'\u4e2d', 3},
        {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
        {"\x80", 0xFFFD, 1},              // lone continuation byte
        {"\xc3", 0xFFFD, 1},              // truncated
        {"\xc0\xaf", 0xFFFD, 1},          // overlong
        {"\xed\xa0\x80", 0xFFFD, 1},      // surrogate
        {"\xf4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        size_t i = 0;
        EXPECT_EQ(text::decode_utf8(c.s, i), c.cp);
        EXPECT_EQ(i, c.advance);
        // append_utf8 must rebuild the exact bytes for every valid case. The U+FFFD cases are
        // skipped because they do not round-trip.
        if (c.cp != 0xFFFD) {
            std::string out;
            text::append_utf8(out, c.cp);
            EXPECT_EQ(out, c.s);
        }
    }
    // The string is 1 + 2 + 3 = 6 bytes holding 3 characters. Byte 2 lies inside the 2-byte
    // character starting at 1, so it moves back to 1. Byte 3 starts a character, so it stays. Byte
    // 5 moves back to 3, and anything past the end gives 6.
    const std::string s = "a\xc3\xa9\xe4\xb8\xad";
    EXPECT_EQ(text::char_count(s), 3u);
    EXPECT_EQ(text::floor_char_boundary(s, 2), 1u);
    EXPECT_EQ(text::floor_char_boundary(s, 3), 3u);
    EXPECT_EQ(text::floor_char_boundary(s, 5), 3u);
    EXPECT_EQ(text::floor_char_boundary(s, 99), s.size());
}

}  // namespace
