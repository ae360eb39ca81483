// Lexemes, tsvector and tsquery literals and the BM25 weight of the PostgreSQL keyword index.
#include "storage/postgres_keywords.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "storage/keyword_index.h"
#include "support/segment.h"

namespace norvex_core::pg_keywords {

namespace {

// PostgreSQL's limits: a lexeme is shorter than 2 KiB, a position at most 16383, and a lexeme
// keeps at most 256 positions. Longer words are left out; later positions are dropped.
constexpr size_t kMaxLexemeBytes = 2046;
constexpr int64_t kMaxPosition = 16383;
constexpr size_t kMaxPositions = 256;
// Words shorter than this keep their form, as SQLite's Porter tokenizer keeps them.
constexpr size_t kMinStemmed = 3;

struct StemmerDeleter {
    void operator()(sb_stemmer* s) const { sb_stemmer_delete(s); }
};

bool english_word(std::string_view w) {
    if (w.size() < kMinStemmed) return false;
    return std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

void append_quoted(std::string& out, std::string_view lexeme) {
    out += '\'';
    for (char c : lexeme) {
        if (c == '\'' || c == '\\') out += c;  // doubled inside a quoted lexeme
        out += c;
    }
    out += '\'';
}

// Latin letters with diacritics: Latin-1 Supplement to Latin Extended-B, and Latin Extended
// Additional.
bool latin_with_marks_range(UChar32 c) {
    return (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
}

// The letter a Latin letter with one diacritic decomposes to (é -> e), or c itself: a letter
// with two diacritics (ǖ) or none to remove (ø, ł) keeps its form, as SQLite's unicode61
// tokenizer keeps it by default.
UChar32 base_letter(UChar32 c) {
    if (!latin_with_marks_range(c)) return c;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) return c;
    UChar parts[8];
    const int32_t n = unorm2_getDecomposition(nfd, c, parts, 8, &status);
    if (U_FAILURE(status) || n != 2) return c;  // two UTF-16 units: a BMP base and one mark
    if (U16_IS_SURROGATE(parts[0]) || u_getCombiningClass(parts[1]) == 0) return c;
    return parts[0];
}

}  // namespace

std::string fold_diacritics(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(word.data());
    const int32_t size = static_cast<int32_t>(word.size());
    for (int32_t i = 0; i < size;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, size, c);
        const UChar32 base = c < 0 ? c : base_letter(c);
        if (base == c || base < 0) {
            out.append(word.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            continue;
        }
        uint8_t buf[4];
        int32_t len = 0;
        UBool error = false;
        U8_APPEND(buf, len, 4, base, error);
        if (error) {  // (a base letter always encodes)
            out.append(word.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
            continue;
        }
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    return out;
}

std::string lexeme(std::string_view raw) {
    const std::string word = fold_diacritics(raw);
    if (!english_word(word)) return word;
    // A stemmer is not safe to share between threads: one per thread, made on first use.
    thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(
        sb_stemmer_new("porter", "UTF_8"));
    if (!stemmer) return std::string(word);
    const sb_symbol* out = sb_stemmer_stem(stemmer.get(),
                                           reinterpret_cast<const sb_symbol*>(word.data()),
                                           static_cast<int>(word.size()));
    if (!out) return std::string(word);
    return std::string(reinterpret_cast<const char*>(out),
                       static_cast<size_t>(sb_stemmer_length(stemmer.get())));
}

Document document_of_text(std::string_view text) {
    std::map<std::string, std::vector<int64_t>> positions;
    Document doc;
    for (const std::string& w : text::index_words(text)) {
        ++doc.length;
        if (w.size() > kMaxLexemeBytes) continue;
        std::vector<int64_t>& at = positions[lexeme(w)];
        if (at.size() < kMaxPositions) at.push_back(std::min(doc.length, kMaxPosition));
    }
    for (const auto& [lex, at] : positions) {
        if (!doc.tsvector.empty()) doc.tsvector += ' ';
        append_quoted(doc.tsvector, lex);
        for (size_t i = 0; i < at.size(); ++i) {
            doc.tsvector += i == 0 ? ':' : ',';
            doc.tsvector += std::to_string(at[i]);
        }
    }
    return doc;
}

Document document(const MemContent& content) {
    return document_of_text(keyword_index::searchable_text(content));
}

std::vector<std::string> query_lexemes(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    for (const std::string& w : words) {
        if (w.size() > kMaxLexemeBytes) continue;
        std::string l = lexeme(w);
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    }
    return out;
}

std::string match_any(const std::vector<std::string>& lexemes) {
    std::string out;
    for (const std::string& l : lexemes) {
        if (!out.empty()) out += " | ";
        append_quoted(out, l);
    }
    return out;
}

double bm25_term(double tf, double length, double average_length, double total, double holding) {
    // FTS5's idf, floored just above zero so that a word in most rows still counts a little.
    double idf = std::log((total - holding + 0.5) / (holding + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    const double norm = average_length > 0 ? length / average_length : 1.0;
    return idf * (tf * (kK1 + 1.0)) / (tf + kK1 * (1.0 - kB + kB * norm));
}

std::vector<double> term_counts(std::string_view text, const std::vector<std::string>& lexemes) {
    std::vector<double> counts(lexemes.size(), 0.0);
    std::string lexeme;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\'') {  // the space between entries
            ++i;
            continue;
        }
        // The quoted lexeme: '' and \x stand for one character.
        lexeme.clear();
        for (++i; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '\\' && i + 1 < text.size()) {
                lexeme += text[++i];
            } else if (c == '\'') {
                if (i + 1 < text.size() && text[i + 1] == '\'') {
                    lexeme += '\'';
                    ++i;
                } else {
                    ++i;
                    break;
                }
            } else {
                lexeme += c;
            }
        }
        // Its positions: one count each, up to the next space.
        double positions = 0;
        if (i < text.size() && text[i] == ':') {
            positions = 1;
            for (++i; i < text.size() && text[i] != ' '; ++i)
                if (text[i] == ',') ++positions;
        }
        for (size_t k = 0; k < lexemes.size(); ++k)
            if (lexemes[k] == lexeme) counts[k] = positions;
    }
    return counts;
}

}  // namespace norvex_core::pg_keywords
