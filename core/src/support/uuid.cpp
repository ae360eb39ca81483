// Version-4 generation from a per-thread generator seeded by std::random_device, and a
// parser whose error texts are part of the Python interface.
#include "support/uuid.h"

#include <array>
#include <random>
#include <vector>

namespace norvex_core {

namespace {

std::mt19937_64& thread_rng() {
    // There is one generator per thread, so calls need no lock. It is seeded once, on the thread's
    // first use, from eight std::random_device draws mixed by std::seed_seq.
    thread_local std::mt19937_64 rng = [] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }();
    return rng;
}

// Value of each byte as a hex digit, -1 for the rest: one load per digit on the hot path
// (every memory row carries at least one identifier).
constexpr std::array<int8_t, 256> kHexValues = [] {
    // Every entry starts at -1, and then 0-9, a-f and A-F are set, so 'c' and 'C' both map to 12.
    // Callers reject a byte by testing for a negative value.
    std::array<int8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<int8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<int8_t>(10 + i);
        t['A' + i] = static_cast<int8_t>(10 + i);
    }
    return t;
}();

int hex_value(char c) {
    // The cast to unsigned char sends bytes of 0x80 or more to entries 128-255, which hold -1,
    // instead of to negative indexes.
    return kHexValues[static_cast<unsigned char>(c)];
}

// Length in bytes of the UTF-8 sequence starting with lead byte c (1 for invalid bytes).
size_t utf8_len(unsigned char c) {
    if (c < 0x80) return 1;
    // Tests for lead bytes 110xxxxx, 1110xxxx and 11110xxx in turn. Continuation and other invalid
    // bytes count as one, so the walk in invalid_char always advances.
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}

[[noreturn]] void invalid_char(std::string_view full, size_t byte_pos) {
    // Turns the byte offset into a 1-based character position by stepping over whole sequences,
    // and clamps the quoted bytes to the end of full. Example: {zz} fails at byte 1 and reports
    // `z` at 2.
    size_t char_index = 0;
    for (size_t i = 0; i < byte_pos; i += utf8_len(static_cast<unsigned char>(full[i])))
        ++char_index;
    size_t n =
        std::min(utf8_len(static_cast<unsigned char>(full[byte_pos])), full.size() - byte_pos);
    throw UuidParseError(
        "invalid character: expected an optional prefix of `urn:uuid:` followed by "
        "[0-9a-fA-F-], found `" +
        std::string(full.substr(byte_pos, n)) + "` at " + std::to_string(char_index + 1));
}

}  // namespace

Uuid Uuid::new_v4() {
    Uuid id;
    auto& rng = thread_rng();
    uint64_t a = rng(), b = rng();
    __builtin_memcpy(id.bytes.data(), &a, 8);
    __builtin_memcpy(id.bytes.data() + 8, &b, 8);
    // Sets the high nibble of byte 6 to 4 (version 4) and the top two bits of byte 8 to 10 (the
    // RFC 4122 variant). For example, 0xA7 becomes 0x47 and 0xF3 becomes 0xB3.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

Uuid Uuid::parse(std::string_view full) {
    std::string_view s = full;
    size_t offset = 0;  // byte offset of s inside full, for error positions
    constexpr std::string_view kUrn = "urn:uuid:";
    // The prefix test is case-sensitive. Braces are stripped only when both ends carry them and no
    // prefix was found, so a braced urn form fails on its '{'.
    if (s.substr(0, kUrn.size()) == kUrn) {
        s.remove_prefix(kUrn.size());
        offset = kUrn.size();
    } else if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
        s = s.substr(1, s.size() - 2);
        offset = 1;
    }

    // Any character outside the alphabet is reported first, wherever it is.
    for (size_t i = 0; i < s.size(); ++i) {
        // This runs before any length or group check, so a text such as xyz reports an invalid
        // character, not a length.
        if (hex_value(s[i]) < 0 && s[i] != '-') invalid_char(full, offset + i);
    }

    Uuid id;
    auto fill = [&id](std::string_view hex) {
        // Every character was checked above, so hex_value never yields -1 here. hex must hold at
        // least 32 digits.
        for (size_t i = 0; i < 16; ++i)
            id.bytes[i] =
                static_cast<uint8_t>(hex_value(hex[2 * i]) << 4 | hex_value(hex[2 * i + 1]));
    };

    if (s.find('-') == std::string_view::npos) {
        if (s.size() != 32)
            throw UuidParseError("invalid length: expected length 32 for simple format, found " +
                                 std::to_string(s.size()));
        fill(s);
        return id;
    }

    // Splits at every '-', so leading, trailing or doubled dashes make empty groups that fail the
    // count or length checks. For example, 1234-5678 gives 2 groups.
    std::vector<std::string_view> groups;
    size_t start = 0;
    while (true) {
        size_t dash = s.find('-', start);
        groups.push_back(s.substr(
            start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (groups.size() != 5)
        throw UuidParseError("invalid group count: expected 5, found " +
                             std::to_string(groups.size()));
    // The lengths add up to 8+4+4+4+12 = 32, so once every group passes, hex holds exactly the 32
    // digits that fill reads.
    static constexpr size_t kGroupLens[5] = {8, 4, 4, 4, 12};
    std::string hex;
    for (size_t g = 0; g < 5; ++g) {
        if (groups[g].size() != kGroupLens[g])
            throw UuidParseError("invalid group length in group " + std::to_string(g + 1) +
                                 ": expected " + std::to_string(kGroupLens[g]) + ", found " +
                                 std::to_string(groups[g].size()));
        hex.append(groups[g]);
    }
    fill(hex);
    return id;
}

std::optional<Uuid> Uuid::try_parse(std::string_view text) noexcept {
    // Fast path for the stored form: 36 characters, hyphens in place, hex digits.
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' &&
        text[23] == '-') {
        // Gives the offset of each byte's digit pair in the hyphenated form, skipping the dashes
        // at 8, 13, 18 and 23.
        static constexpr uint8_t kDigitPairs[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                                    19, 21, 24, 26, 28, 30, 32, 34};
        Uuid id;
        int bad = 0;
        for (size_t b = 0; b < 16; ++b) {
            const int hi = hex_value(text[kDigitPairs[b]]);
            const int lo = hex_value(text[kDigitPairs[b] + 1]);
            bad |= hi | lo;  // negative when either is not a hex digit
            id.bytes[b] =
                static_cast<uint8_t>(static_cast<unsigned>(hi) << 4 | static_cast<unsigned>(lo));
        }
        // Any -1 sets the sign bit of bad, so this one test catches every non-hex digit. The bytes
        // written from such digits are discarded.
        if (bad < 0) return std::nullopt;
        return id;
    }
    // Every other shape goes through parse, and its exception becomes nullopt. A 36-character text
    // with its dashes in place but a non-hex digit returns nullopt without reaching this call.
    try {
        return parse(text);
    } catch (const UuidParseError&) {
        return std::nullopt;
    }
}

void Uuid::write_hyphenated(char* out) const {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t o = 0;
    for (size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at offsets 8, 13, 18 and 23. out must have room
        // for 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[o++] = '-';
        out[o++] = kHex[bytes[i] >> 4];
        out[o++] = kHex[bytes[i] & 0xF];
    }
}

std::string Uuid::to_string() const {
    // std::string keeps its own terminator, so the 36 characters written fill it exactly.
    std::string s(36, '\0');
    write_hyphenated(s.data());
    return s;
}

bool Uuid::is_nil() const {
    // True only when all 16 bytes are zero, as in a default-constructed Uuid.
    for (uint8_t b : bytes)
        if (b) return false;
    return true;
}

}  // namespace norvex_core
