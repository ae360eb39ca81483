// Word segmentation over ICU's word BreakIterator, one iterator per thread.
#include "support/segment.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>

#include "support/text.h"

namespace norvex_core::text {

namespace {

// Characters below U+0E00 skip the ICU lookup, and a failed script lookup counts as a spaced
// script.
bool unspaced_script(char32_t c) {
    if (c < 0x0E00) return false;  // every script below Thai separates words with spaces
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) return false;
    switch (script) {
        case USCRIPT_HAN:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
        case USCRIPT_THAI:
        case USCRIPT_LAO:
        case USCRIPT_KHMER:
        case USCRIPT_MYANMAR:
            return true;
        default:
            return false;
    }
}

struct BreakIteratorClose {
    void operator()(UBreakIterator* b) const { ubrk_close(b); }
};

// The thread's word iterator (opening one loads rules and dictionaries: done once).
UBreakIterator* word_iterator() {
    // Each thread opens its iterator on first use and closes it at thread exit; a failed open
    // stores null, which both callers check.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorClose> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator* b = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
        if (U_FAILURE(status)) b = nullptr;
        return std::unique_ptr<UBreakIterator, BreakIteratorClose>(b);
    }();
    return it.get();
}

// Valid UTF-8 copy (ICU's UTF-8 text reader would otherwise see the bad bytes).
std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) append_utf8(out, decode_utf8(s, i));
    return out;
}

// Characters FTS5's unicode61 tokenizer keeps inside tokens: letters, numbers, private use.
bool token_char(char32_t c) {
    // OR-ing 0x20 folds 'A' to 'Z' onto 'a' to 'z', so a single range test covers both cases.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
        case U_PRIVATE_USE_CHAR:
            return true;
        default:
            return false;
    }
}

// Compared with words that are already lower-cased by a linear search.
constexpr std::string_view kStopWords[] = {
    "a",       "about",   "after",   "again",  "all",     "also",    "am",     "an",
    "and",     "any",     "are",     "as",     "at",      "be",      "been",   "before",
    "being",   "both",    "but",     "by",     "can",     "could",   "did",    "do",
    "does",    "doing",   "during",  "each",   "for",     "from",    "further", "had",
    "has",     "have",    "having",  "he",     "her",     "here",    "hers",   "herself",
    "him",     "himself", "his",     "how",    "i",       "if",      "in",     "into",
    "is",      "it",      "its",     "itself", "just",    "me",     "might",
    "more",    "most",    "my",      "myself", "no",      "nor",     "not",    "now",
    "of",      "off",     "on",      "once",   "only",    "or",      "other",  "our",
    "ours",    "out",     "over",    "own",    "same",    "she",     "should", "so",
    "some",    "such",    "than",    "that",   "the",     "their",   "theirs", "them",
    "then",    "there",   "these",   "they",   "this",    "those",   "through", "to",
    "too",     "under",   "until",   "up",     "very",    "was",     "we",     "were",
    "what",    "when",    "where",   "which",  "while",   "who",     "whom",   "why",
    "will",    "with",    "would",   "you",    "your",    "yours",   "s",      "t",
};

bool is_stop_word(std::string_view w) {
    return std::find(std::begin(kStopWords), std::end(kStopWords), w) != std::end(kStopWords);
}

}  // namespace

// Skips ASCII bytes without decoding and returns true at the first character of an unspaced
// script.
bool needs_segmentation(std::string_view utf8) {
    size_t i = 0;
    while (i < utf8.size()) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {
            ++i;
            continue;
        }
        if (unspaced_script(decode_utf8(utf8, i))) return true;
    }
    return false;
}

std::string segment_for_index(std::string_view utf8) {
    // Texts with no such character come back unchanged, with no UTF-8 repair and no ICU work.
    if (!needs_segmentation(utf8)) return std::string(utf8);
    const std::string text = valid_utf8(utf8);
    UBreakIterator* it = word_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (it == nullptr || U_FAILURE(status)) {
        utext_close(ut);
        return text;  // no breaker: the tokenizer still indexes the spaced words
    }
    ubrk_setUText(it, ut, &status);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    if (U_SUCCESS(status)) {
        int32_t start = ubrk_first(it);
        for (int32_t end = ubrk_next(it); end != UBRK_DONE; start = end, end = ubrk_next(it)) {
            // Gaps ICU classes as no word are dropped, and the words are joined with single
            // spaces; two Han words written side by side come out as "w1 w2", so a space-splitting
            // tokenizer sees each word separately.
            if (ubrk_getRuleStatus(it) == UBRK_WORD_NONE) continue;  // spaces, punctuation
            if (!out.empty()) out += ' ';
            out.append(text, static_cast<size_t>(start), static_cast<size_t>(end - start));
        }
    } else {
        // If ICU cannot take the text, the repaired text is returned unsegmented.
        out = text;
    }
    // Detach the iterator from the text before the text goes.
    UErrorCode reset = U_ZERO_ERROR;
    // The iterator is reused by this thread's next call, so it must not keep pointing at text and
    // ut, which go away on return.
    ubrk_setText(it, nullptr, 0, &reset);
    utext_close(ut);
    return out;
}

std::vector<size_t> word_boundaries(std::string_view utf8) {
    std::vector<size_t> out;
    const std::string text = valid_utf8(utf8);
    UBreakIterator* it = word_iterator();
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = nullptr;
    // ICU runs only when the input was already valid UTF-8, because offsets in a repaired copy
    // need not match the input's byte positions. Otherwise every character start becomes a
    // boundary.
    if (text == utf8 && it != nullptr)
        ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (ut != nullptr && U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    if (ut != nullptr && U_SUCCESS(status)) {
        for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it))
            out.push_back(static_cast<size_t>(b));
        UErrorCode reset = U_ZERO_ERROR;
        ubrk_setText(it, nullptr, 0, &reset);
    } else {
        out.clear();
        for (size_t i = 0; i < utf8.size();) {
            out.push_back(i);
            decode_utf8(utf8, i);
        }
        out.push_back(utf8.size());
    }
    utext_close(ut);
    // Ensures the list starts at 0 and ends at the text's size; an empty input yields {0}.
    if (out.empty() || out.front() != 0) out.insert(out.begin(), 0);
    if (out.back() != utf8.size()) out.push_back(utf8.size());
    return out;
}

namespace {

// Calls `word` with each word of the segmented text, lower-cased, in order.
template <typename Word>
void for_each_word(std::string_view utf8, Word&& word) {
    // Words are maximal runs of token characters in the segmented text, each lower-cased by
    // to_lower before it reaches the callback.
    const std::string segmented = segment_for_index(utf8);
    size_t i = 0;
    while (i < segmented.size()) {
        size_t start = i;
        char32_t c = decode_utf8(segmented, i);
        // decode_utf8 has already moved i past this character, so a non-token character is
        // consumed here.
        if (!token_char(c)) continue;
        size_t end = i;
        while (end < segmented.size()) {
            size_t next = end;
            // Decodes into a copy of the position, so the character that ends the word is not
            // consumed here; the outer loop reads it next.
            if (!token_char(decode_utf8(segmented, next))) break;
            end = next;
        }
        i = end;
        word(to_lower(std::string_view(segmented).substr(start, end - start)));
    }
}

}  // namespace

std::vector<std::string> query_words(std::string_view utf8) {
    std::vector<std::string> words;
    for_each_word(utf8, [&](std::string w) {
        // Drops stop words and repeats and keeps the first occurrences in order; the repeat test
        // is linear, so cost grows with the square of the distinct-word count.
        if (is_stop_word(w)) return;
        if (std::find(words.begin(), words.end(), w) == words.end()) words.push_back(std::move(w));
    });
    return words;
}

std::vector<std::string> index_words(std::string_view utf8) {
    std::vector<std::string> words;
    // Keeps every word, repeats and stop words included, in text order.
    for_each_word(utf8, [&](std::string w) { words.push_back(std::move(w)); });
    return words;
}

}  // namespace norvex_core::text
