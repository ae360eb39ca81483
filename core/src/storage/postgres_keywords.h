// The keyword index of a PostgreSQL store: every memory's searchable text as a tsvector of the
// engine's own words (segmented by ICU, lower-cased, English stemmed as the file's index
// stems), written as a tsvector literal so that the server's parser and configurations (which
// do not segment Chinese) never see the text, and the query words as a tsquery of the same
// lexemes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/memory.h"

namespace norvex_core::pg_keywords {

// A word as an index lexeme: Latin letters with one diacritic folded to their base letter (as
// the file's index folds them: "café" and "cafe" are one word), then English words (ASCII
// letters) reduced to their Porter stem, other words unchanged.
std::string lexeme(std::string_view word);
// The word with its Latin letters of one diacritic folded to the base letter (é -> e, ñ -> n).
std::string fold_diacritics(std::string_view word);

struct Document {
    std::string tsvector;  // a tsvector literal: 'lexeme':1,4 'other':2 ...
    int64_t length = 0;    // the number of words, for BM25's length normalisation
};
// The searchable text of a memory (keyword_index::searchable_text) as a document.
Document document(const MemContent& content);
Document document_of_text(std::string_view text);

// The distinct lexemes of query words (text::query_words), in order.
std::vector<std::string> query_lexemes(const std::vector<std::string>& words);
// A tsquery literal matching any of the lexemes, each quoted: 'a' | 'b'. Empty for none.
std::string match_any(const std::vector<std::string>& lexemes);

// How often each of `lexemes` occurs in a stored document, read from the server's text form of
// its tsvector ('lexeme':1,4 'other':2, quotes and backslashes inside a lexeme doubled or
// escaped): the number of positions of each, 0 for one it does not hold.
std::vector<double> term_counts(std::string_view tsvector_text,
                                const std::vector<std::string>& lexemes);

// Rows scored by one search, as the file's index scores: words are taken rarest first while
// their matches fit, and when even the rarest matches more, only its newest matches are scored.
constexpr int64_t kScoreBudget = 1000;

// Okapi BM25 with the parameters SQLite's FTS5 uses (k1 1.2, b 0.75), so that scores fuse with
// the cosine as the file's do.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// The BM25 weight of one matching lexeme in one document: idf from the number of documents
// `total` and those holding the lexeme `holding`, saturated term frequency `tf` in a document of
// `length` words against the average `average_length`.
double bm25_term(double tf, double length, double average_length, double total, double holding);

}  // namespace norvex_core::pg_keywords
