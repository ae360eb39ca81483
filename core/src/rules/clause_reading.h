// Clause reading for English statements: a message cut into sentences and clauses, the
// guards that keep a clause from being read as a statement (a question, a negation, a
// hypothetical, someone else's words), and the value shapes a statement's value is cut to
// (a run of capitalised words, a short noun phrase, a list). Pure functions of the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core::rules {

// A message ready for the clause reader: the text with typographic apostrophes made plain
// (so "I’m" reads as "I'm"), and a copy with only the ASCII letters lower-cased, so every
// byte offset into `lower` is the same offset into `text` and values keep the writer's
// capitals.
struct ClauseText {
    std::string text;
    std::string lower;
};
ClauseText prepare_clause_text(std::string_view message);

// One clause: [begin, end) in both copies. `question` when the sentence it belongs to ends
// in '?'; `quoted` when it stands in quotation marks.
struct Clause {
    size_t begin = 0, end = 0;
    bool question = false;
    bool quoted = false;  // inside quotation marks: someone's words, not the sender's
};
// Clauses end at sentence ends (". ", '!', '?', newline), ';', ':', a dash between words, a
// quotation mark, and the conjunctions " but ", " because ", " so ", " though ".
std::vector<Clause> split_clauses(const ClauseText& t);

// Whether a clause must not be read at all: a question (ends in '?' or opens with a
// question word) or a hypothetical or wish (if, would, wish, could, might, maybe, going to,
// want to, ...). `lower` is the clause's lower copy.
bool guarded_clause(std::string_view lower, bool question);
// Whether a negation (not, never, no longer, any "n't") stands in `lower` before `pos`.
bool negated_before(std::string_view lower, size_t pos);
// Whether a word reporting speech or thought (said, told, think, ...) stands in `lower`
// before `pos`: what follows is someone's words or a guess.
bool reported_before(std::string_view lower, size_t pos);

// Where `marker` first occurs in `lower` at a word start (at 0, or after a character that is
// not a letter, digit or apostrophe), at or after `from`; npos when nowhere.
size_t find_marker(std::string_view lower, std::string_view marker, size_t from = 0);

// Whether the word (any case) is a pronoun, demonstrative or filler that never names a
// person, place or thing by itself: "her", "it", "this", "that", "lol", ...
bool is_pronoun_or_filler(std::string_view word);
// Whether the text reads as a person's name: one to four capitalised words of letters
// (hyphens, inner capitalised apostrophes and initials allowed), not opening with an
// interjection, pronoun or title. Text without ASCII capitals (Chinese names) passes when it
// holds only letters.
bool plausible_name(std::string_view name);
// Whether the phrase opens with a personal or demonstrative pronoun ("it when it rains",
// "that idea").
bool opens_with_pronoun(std::string_view phrase);
// Whether any word of the phrase is a personal pronoun ("the way you smile").
bool holds_pronoun(std::string_view phrase);

// The run of capitalised words (single spaces between them) at the start of `s`, at most
// `max_words`, cut before a word that ends a sentence's punctuation, without a trailing
// possessive "'s"; leading interjections and pronouns ("Oh", "This") make it empty.
std::string_view name_run(std::string_view s, size_t max_words);
// The same at the end of `s` (the name right before "is my sister").
std::string_view name_run_end(std::string_view s, size_t max_words);

// `s` cut at the first ',' or clause stop, trimmed, with trailing time and hedge words
// ("now", "again", "still", "last month", "honestly", "lol", ...) dropped.
std::string_view plain_value(std::string_view s);
// Trailing time and hedge words and punctuation dropped from a value.
std::string_view drop_trailing_hedges(std::string_view s);
// The items of a list ("Miles Davis and John Coltrane", "peanuts, cats or penicillin"),
// each a plain value; fixed pairs ("rock and roll") stay whole.
std::vector<std::string_view> list_items(std::string_view s);

// Number of words in s.
size_t word_count(std::string_view s);

}  // namespace norvex_core::rules
