// ICU serves the property lookups and case mappings; ASCII is answered inline because
// almost all text the engine sees is ASCII.
#include "support/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <memory>

namespace norvex_core::text {

// Requires i < s.size(). The lead byte sets the length and its payload bits. Example: E2 82 AC
// gives n = 3 and cp = 2, then 0x82, then 0x20AC, and i moves by 3. A failure moves i by one byte
// only, so a truncated E2 82 at the end yields two U+FFFD, one per byte.
char32_t decode_utf8(std::string_view s, size_t& i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    size_t n;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // Checked before any continuation byte is read, so a sequence cut off by the end of s never
    // reads past it.
    if (i + n > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        ++i;
        return 0xFFFD;
    }
    i += n;
    return cp;
}

// Picks the length from the value alone, so c must be a scalar value such as decode_utf8 returns.
// Example: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte, so a stray continuation byte adds nothing
    // while an invalid lead byte adds one.
    for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
}

size_t floor_char_boundary(std::string_view s, size_t pos) {
    if (pos >= s.size()) return s.size();
    while (pos > 0 && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
    return pos;
}

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
    // Or-ing 0x20 folds A-Z onto a-z ('A', 0x41, becomes 0x61), so one range test covers both
    // cases, and no other ASCII byte lands in that range.
    if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
    return is_alphabetic(c) || is_numeric(c);
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Each thread opens one root-locale map on first use, and CaseMapCloser closes it when the thread
// exits.
UCaseMap* root_case_map() {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
    }();
    return map.get();
}

}  // namespace

std::string to_lower(std::string_view s) {
    std::string out(s);
    size_t i = 0;
    // Lowers ASCII in place up to the first byte of 0x80 or more, so a text that is all ASCII is
    // finished here without ICU.
    for (; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 0x80) break;
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c + 32);
    }
    if (i == out.size()) return out;

    // Non-ASCII: map the whole text with ICU, since sigma's form depends on its context.
    UCaseMap* map = root_case_map();
    // The first guess is 1.5 times the input plus 16 bytes, which is 31 for a 10-byte text. On
    // U_BUFFER_OVERFLOW_ERROR, ICU reports the needed length, the buffer is resized to it, and the
    // second pass fits.
    std::string result(s.size() + s.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, result.data(), static_cast<int32_t>(result.size()),
                                         s.data(), static_cast<int32_t>(s.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            result.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(status)) return out;  // cannot happen for valid input; keep ASCII mapping
        result.resize(static_cast<size_t>(n));
        return result;
    }
    return out;
}

std::string to_upper(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
        return out;
    }
    // For non-ASCII, the one character is encoded and ICU maps it. On failure the character comes
    // back unchanged as UTF-8.
    std::string in;
    append_utf8(in, c);
    UCaseMap* map = root_case_map();
    char buf[32];
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToUpper(map, buf, sizeof buf, in.data(),
                                     static_cast<int32_t>(in.size()), &status);
    if (U_FAILURE(status)) return in;
    return std::string(buf, static_cast<size_t>(n));
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        size_t next = i;
        // Decodes into a copy so that i moves only past white space. An invalid byte decodes to
        // U+FFFD, which is not white space, and stops the trim.
        if (!is_white_space(decode_utf8(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // Steps back one character at a time. Example: for a space followed by a stray 0x80 byte,
        // start is 0 and the space decodes with pos 1, not 2, so both bytes stay.
        size_t start = floor_char_boundary(s, end - 1);
        size_t pos = start;
        // A character that does not end exactly at `end` means stray bytes there, which are
        // not white space and must stay.
        if (!is_white_space(decode_utf8(s, pos)) || pos != end) break;
        end = start;
    }
    return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
    return trim_end(trim_start(s));
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> words;
    // start is npos between words and the byte offset of the current word inside one. Invalid
    // bytes decode to U+FFFD and so count as word characters.
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t pos = i;
        bool ws = is_white_space(decode_utf8(s, pos));
        if (ws) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        i = pos;
    }
    // Closes a word that runs to the end. Example: two spaces, a, space, b, tab gives the pieces a
    // and b.
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

bool starts_with_uppercase(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    // Only the first character is examined, and an invalid first byte decodes to U+FFFD, which is
    // not upper-case.
    return is_uppercase(decode_utf8(s, i));
}

}  // namespace norvex_core::text
