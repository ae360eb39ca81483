// How Chinese statements are read soundly: the message cut into sentences and clauses, ICU's
// word boundaries, and the guards every Chinese rule applies before it files anything. A
// marker counts only where it starts (and, unless the rule expects more after it, ends) on a
// word boundary, inside one clause that is not a question, not negated before the marker, not
// hypothetical and not someone else's reported speech. Values end at their clause, lose
// trailing particles, time and hedge words, and are never a pronoun, demonstrative or filler.
// Pure functions of the text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvex_core::rules::zh {

// A clause of the text: [begin, end) holds its words, without the mark that ends it.
struct Clause {
    size_t begin = 0;
    size_t end = 0;
    size_t sentence_begin = 0;  // start of the sentence (up to 。！？!? or a newline) it is in
    bool question = false;      // ends in ？/吗/呢/么, or holds a question word
    bool hypothetical = false;  // its sentence holds 如果, 要是, 假如, ...
};

// The text read once: its word boundaries and clauses (clauses end at 。！？；，：… and their
// ASCII forms and at newlines).
struct Reading {
    explicit Reading(std::string_view text);
    std::string_view text;
    std::vector<size_t> breaks;
    std::vector<Clause> clauses;
    // Whether pos lies on a word boundary.
    bool at_break(size_t pos) const;
    // The clause holding byte pos, or nullptr (pos on a clause mark).
    const Clause* clause_of(size_t pos) const;
};

// The reading of text, kept for the last text read on this thread, so the rules that read one
// message share one segmentation.
const Reading& reading_of(std::string_view text);

// Whether a marker at [pos, pos + size) may be read: it starts on a word boundary, ends on one
// unless end_free, lies in one clause that is neither a question nor hypothetical, has no
// negation between the clause start and negation_limit (pos + size when npos), is not
// reported speech of someone else nor inside a quotation, and follows no time clause of its
// sentence (…时，我住在…).
bool sound_marker(const Reading& r, size_t pos, size_t size, bool end_free = false,
                  size_t negation_limit = std::string_view::npos);

// Trim; drop leading time and hedge words (现在, 已经, ...), trailing punctuation, particles
// (了, 啦, 呢, 的, ...) and time and hedge words (现在, 还, 去年, ...), repeatedly; trim again.
std::string_view clean_value(std::string_view v);

// Whether v names nothing by itself: it holds a personal pronoun (我, 你, 他, 她, 它, ...), or
// starts with a demonstrative, question word or filler (这, 那, 谁, 什么, 哪, 嗯, 哈哈, ...).
bool empty_reference(std::string_view v);

// Whether v, read after 在, starts with a verb (想, 看, 等, ...): 在 then marks an action in
// progress (我在想办法做饭), not a place.
bool action_in_progress(std::string_view v);

// Whether v ends in a word that makes its clause a time (北京时, 上学的时候): "when I lived
// in", not "I live in".
bool time_clause(std::string_view v);

// Whether a place or employer value runs on past the place into the rest of the clause: it
// holds a time word (的时候) or a word of degree or negation (很, 太, 不): 我住在北京的时候
// 很开心 names no place to file.
bool runs_on(std::string_view v);

// Whether v is a word of judgement rather than what someone is (白痴, 笨蛋, 好人).
bool judgement(std::string_view v);

// Whether v holds a mark that ends a clause or a quotation mark.
bool holds_clause_mark(std::string_view v);

// Whether the n characters of v from the start each lie in a word of one character, so the
// breaker knew no word there (how an unfamiliar name is segmented: 小|红, 瑞|秋).
bool unknown_words(const Reading& r, std::string_view v);

// A person's name as written in v: 1 to max_chars characters (20 with a middle dot or in
// Latin letters), letters only, none a word that ends a name (是, 也, 和, 的, 了, ...), not an
// empty reference nor a word for a person (新娘, 孩子, ...).
bool name_like(std::string_view v, size_t max_chars = 6);

// Whether v is a language or a list of them (中文, 英语, 普通话, 中文和英文).
bool language_like(std::string_view v);

// What a marker's value must be to count; the value is cleaned and never an empty reference.
using Accept = std::function<bool(std::string_view)>;

// The value after the first sound occurrence of marker (ending on a word boundary unless
// end_free) whose value, to the end of its clause (or its first 、) and cleaned, is accepted.
std::optional<std::string_view> value_after(std::string_view text, std::string_view marker,
                                            const Accept& accept, bool end_free = false);

// The value between the first sound occurrence of start and the first end after it, in the
// same clause and starting on a word boundary, with no negation before it, when the cleaned
// value is accepted.
std::optional<std::string_view> value_between(std::string_view text, std::string_view start,
                                              std::string_view end, const Accept& accept);

}  // namespace norvex_core::rules::zh
