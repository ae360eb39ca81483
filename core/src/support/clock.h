// UTC instants with nanosecond resolution and their text forms: RFC 3339 (column form with
// "+00:00", JSON form with "Z"), the RFC 3339 reader, whole hours, and "%Y-%m-%d %H:%M".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvex_core {

// Nanoseconds since 1970-01-01T00:00:00Z. Covers the years 1678 to 2262, which holds every
// instant this engine writes; the reader refuses texts outside that range.
struct Instant {
    int64_t nanos = 0;

    static Instant now();
    // The earliest and latest instants the engine stores or reads (about 1677-09-21 and
    // 2262-04-11): every stored instant lies between them.
    static Instant earliest();
    static Instant latest();
    // `micros` microseconds after the epoch, held to [earliest(), latest()]. For bounds
    // given by a host (years 1 to 9999): a time before or after the range compares with every
    // stored instant as the nearest end of the range does. Never wraps.
    static Instant from_unix_micros_clamped(int64_t micros);
    static Instant from_unix_seconds(int64_t secs, uint32_t nanos = 0) {
        return Instant{secs * 1'000'000'000 + nanos};
    }
    friend bool operator==(Instant, Instant) = default;
    friend auto operator<=>(Instant, Instant) = default;
};

enum class UtcSuffix { Offset /* +00:00, table columns */, Z /* inside JSON texts */ };

// Seconds always; a fraction of 3, 6 or 9 digits only when the nanoseconds are not zero.
std::string format_rfc3339(Instant t, UtcSuffix suffix);
// Appends the same text to out.
void append_rfc3339(std::string& out, Instant t, UtcSuffix suffix);

// What parse_rfc3339 does with a well-formed text outside [earliest(), latest()]: refuse it
// (stored texts: such a value is damage) or clamp it to that range (bounds given by a host).
enum class OutOfRange { Refuse, Clamp };

// RFC 3339 date-time with any offset ("Z", "z", "+hh:mm", "-hh:mm"), converted to UTC.
// The separator may be "T", "t" or a space; fraction digits beyond 9 are truncated.
std::optional<Instant> parse_rfc3339(std::string_view text,
                                     OutOfRange out_of_range = OutOfRange::Refuse);

// Whole hours from `from` to `to`, truncated toward zero (negative when `to` is earlier), for
// any two instants.
int64_t whole_hours_between(Instant from, Instant to);

// "%Y-%m-%d %H:%M" in UTC, e.g. "2024-05-01 09:30".
std::string format_minutes(Instant t);

}  // namespace norvex_core
