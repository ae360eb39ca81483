// Word segmentation for the keyword index: texts in scripts written without spaces
// (Chinese, Japanese, Thai, ...) are split into words with ICU's dictionary-based word
// breaker, so that a plain FTS5 tokenizer sees one token per word instead of one per run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core::text {

// True when the text holds a character of a script written without spaces between words.
bool needs_segmentation(std::string_view utf8);

// The text as FTS5 should index it: unchanged when no segmentation is needed, else its
// words joined by single spaces (white space and punctuation between words dropped).
// Invalid UTF-8 is read with replacement characters; the result is always valid UTF-8.
std::string segment_for_index(std::string_view utf8);

// The words of a query, in order and without repeats: the segmented text split wherever
// the index's tokenizer splits (at anything that is not a letter, a number or a private-use
// character), lower-cased. Common English function words are dropped, since they match
// most memories and add nothing to a ranking by rare words.
std::vector<std::string> query_words(std::string_view utf8);

// The byte offsets at which ICU's word breaker puts a boundary, ascending, from 0 to the
// text's size: a word, a run of spaces or a punctuation mark lies between two neighbours.
// Without a breaker, or for text that is not valid UTF-8, every character start is one.
std::vector<size_t> word_boundaries(std::string_view utf8);

// Every word of a text as a keyword index holds it: segmented, split and lower-cased as
// query_words does, in order, with repeats and function words kept.
std::vector<std::string> index_words(std::string_view utf8);

}  // namespace norvex_core::text
