// 128-bit identifiers: version-4 generation and parsing of the usual text forms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace norvex_core {

// Raised by Uuid::parse; what() is the parser's description of the fault, e.g.
// "invalid length: expected length 32 for simple format, found 7".
class UuidParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // A fresh random version-4 identifier.
    static Uuid new_v4();
    // Accepts the hyphenated (36), simple (32 hex digits), braced and `urn:uuid:`
    // forms, hex digits in either case. Throws UuidParseError.
    static Uuid parse(std::string_view text);
    static std::optional<Uuid> try_parse(std::string_view text) noexcept;

    // 36-character lowercase hyphenated form.
    std::string to_string() const;
    // Writes the 36 characters of the hyphenated form to out (no terminator).
    void write_hyphenated(char* out) const;

    bool is_nil() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

struct UuidHash {
    size_t operator()(const Uuid& id) const noexcept {
        uint64_t a, b;
        __builtin_memcpy(&a, id.bytes.data(), 8);
        __builtin_memcpy(&b, id.bytes.data() + 8, 8);
        return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
    }
};

}  // namespace norvex_core

template <>
struct std::hash<norvex_core::Uuid> : norvex_core::UuidHash {};
