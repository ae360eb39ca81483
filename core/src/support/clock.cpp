// Calendar arithmetic through std::chrono's civil types; no time-zone database is needed
// because every instant is UTC.
#include "support/clock.h"

#include <chrono>
#include <limits>

namespace norvex_core {

namespace {

constexpr int64_t kNanosPerSec = 1'000'000'000;
// Whole seconds either side of the epoch that an Instant holds with room to spare.
constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / kNanosPerSec - 1;

// Broken-down UTC fields of one Instant; nanos is the sub-second part, always in [0, 999999999].
struct Civil {
    int64_t year;
    unsigned month, day, hour, minute, second;
    uint32_t nanos;
};

// Floors nanoseconds into whole seconds plus a non-negative remainder, then seconds into days plus
// second of day, so times before 1970 count back from the previous midnight. Example: nanos = -1
// gives secs 0 and ns -1, corrected to secs -1 and ns 999999999; then days 0 and sod -1 become
// days -1 and sod 86399, i.e. 1969-12-31 23:59:59.999999999.
Civil to_civil(Instant t) {
    int64_t secs = t.nanos / kNanosPerSec;
    int64_t ns = t.nanos % kNanosPerSec;
    if (ns < 0) {
        ns += kNanosPerSec;
        secs -= 1;
    }
    int64_t days = secs / 86400;
    int64_t sod = secs % 86400;
    if (sod < 0) {
        sod += 86400;
        days -= 1;
    }
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    return Civil{static_cast<int>(ymd.year()),
                 static_cast<unsigned>(ymd.month()),
                 static_cast<unsigned>(ymd.day()),
                 static_cast<unsigned>(sod / 3600),
                 static_cast<unsigned>(sod / 60 % 60),
                 static_cast<unsigned>(sod % 60),
                 static_cast<uint32_t>(ns)};
}

// Builds the digits of |v| in reverse in buf, pads them with zeros to width, then copies them back
// in order with the sign in front of the padding: -5 with width 4 gives "-0005", and 12345 with
// width 4 stays "12345".
void put_digits(std::string& out, int64_t v, int width) {
    char buf[24];
    int n = 0;
    bool neg = v < 0;
    uint64_t u = neg ? static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
    do {
        buf[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    while (n < width) buf[n++] = '0';
    if (neg) out.push_back('-');
    while (n) out.push_back(buf[--n]);
}

// Reads exactly n ASCII digits from pos; it checks the length itself, so callers can chain it
// before checking the text's size. Returns false on a short text or any non-digit byte.
bool digits(std::string_view s, size_t pos, size_t n, int64_t& value) {
    if (pos + n > s.size()) return false;
    value = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (the usual era-based formula; the
// reader calls it on every instant of every JSON row, so no calendar types on this path).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March so that the leap day falls at the end of the year. Example
    // 1970-01-01: y becomes 1969, era 4, yoe 369, doy (153*10+2)/5 = 306, doe 134685+92-3+306 =
    // 135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// m must be 1 to 12 because it indexes kDays; parse_rfc3339 rejects other months before it calls
// this.
int64_t days_in_month(int64_t y, int64_t m) {
    static constexpr int8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

}  // namespace

Instant Instant::now() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    return Instant{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()};
}

Instant Instant::earliest() {
    // kMaxSecs sits one second under the int64 limit, so both this product and latest(), which
    // adds 999999999 nanoseconds to make the last nanosecond of the last whole second, fit in
    // int64.
    return Instant{-kMaxSecs * kNanosPerSec};
}

Instant Instant::latest() {
    return Instant{kMaxSecs * kNanosPerSec + (kNanosPerSec - 1)};
}

Instant Instant::from_unix_micros_clamped(int64_t micros) {
    // Compares in microseconds before multiplying by 1000, so the product never overflows.
    constexpr int64_t kMaxMicros = kMaxSecs * 1'000'000;
    if (micros > kMaxMicros) return latest();
    if (micros < -kMaxMicros) return earliest();
    return Instant{micros * 1000};
}

// "YYYY-MM-DD" + separator + "hh:mm", shared by both text forms.
static void append_date_minutes(std::string& out, const Civil& c, char separator) {
    put_digits(out, c.year, 4);
    out.push_back('-');
    put_digits(out, c.month, 2);
    out.push_back('-');
    put_digits(out, c.day, 2);
    out.push_back(separator);
    put_digits(out, c.hour, 2);
    out.push_back(':');
    put_digits(out, c.minute, 2);
}

void append_rfc3339(std::string& out, Instant t, UtcSuffix suffix) {
    Civil c = to_civil(t);
    append_date_minutes(out, c, 'T');
    out.push_back(':');
    put_digits(out, c.second, 2);
    // Chooses the shortest of 3, 6 or 9 digits that holds nanos exactly: 500000000 gives ".500",
    // 1500000 gives ".001500", 1500 gives ".000001500".
    if (c.nanos != 0) {
        out.push_back('.');
        if (c.nanos % 1'000'000 == 0) {
            put_digits(out, c.nanos / 1'000'000, 3);
        } else if (c.nanos % 1'000 == 0) {
            put_digits(out, c.nanos / 1'000, 6);
        } else {
            put_digits(out, c.nanos, 9);
        }
    }
    if (suffix == UtcSuffix::Z) {
        out.push_back('Z');
    } else {
        out.append("+00:00");
    }
}

std::string format_rfc3339(Instant t, UtcSuffix suffix) {
    std::string out;
    out.reserve(36);
    append_rfc3339(out, t, suffix);
    return out;
}

std::optional<Instant> parse_rfc3339(std::string_view s, OutOfRange out_of_range) {
    int64_t year, month, day, hour, minute, second;
    // The size check comes before any index past position 3, and s[4] to s[18] are safe once the
    // text holds at least 19 bytes.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
        s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
        !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        size_t start = pos;
        // Each digit is weighted by a falling power of ten (".5" gives 500000000); after nine
        // digits scale reaches 0, so later digits are still consumed but add nothing.
        int64_t scale = 100'000'000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) {
                nanos += (s[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    int64_t offset_secs = 0;
    // An offset or "Z" is required; a text that ends after the seconds or the fraction is refused.
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int64_t oh, om;
        // The offset must be exactly ±hh:mm; the pos + 3 check guards s[pos + 3], and digits()
        // bounds the rest.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // The offset is subtracted later: "10:00+02:00" is two hours ahead of UTC, so 7200 comes
        // off and the result is 08:00Z.
        offset_secs = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    // A leap second (60) is read as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    // Second 60 simply adds 60, so "2016-12-31T23:59:60Z" reads as 2017-01-01T00:00:00Z. With at
    // most four year digits the sum fits easily in int64, and the range test below runs before the
    // multiplication by kNanosPerSec.
    int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                   offset_secs;
    if (secs > kMaxSecs || secs < -kMaxSecs) {
        if (out_of_range == OutOfRange::Refuse) return std::nullopt;
        return secs > 0 ? Instant::latest() : Instant::earliest();
    }
    // nanos is below kNanosPerSec, so after the range test this stays within latest().
    return Instant{secs * kNanosPerSec + nanos};
}

int64_t whole_hours_between(Instant from, Instant to) {
    // Difference in whole seconds first (truncated toward zero), then whole hours. Two stored
    // instants may lie further apart than 64 bits of nanoseconds hold (1680 to today).
    const __int128 diff = static_cast<__int128>(to.nanos) - from.nanos;
    // Example: to 5400 seconds before from gives -5400 seconds, and -5400 / 3600 truncates to -1
    // hour.
    return static_cast<int64_t>(diff / kNanosPerSec / 3600);
}

std::string format_minutes(Instant t) {
    Civil c = to_civil(t);
    std::string out;
    out.reserve(16);
    // Same date and minute text as the RFC 3339 form, but with a space, no seconds and no suffix;
    // the 16 reserved bytes fit "YYYY-MM-DD hh:mm".
    append_date_minutes(out, c, ' ');
    return out;
}

}  // namespace norvex_core
