// The query lexicons: the temporal cues (English and Chinese, tested in a fixed order), the
// stop phrases and stop words, the topic cues, and the three passes that read query terms.
#include "rules/query_terms.h"

#include <algorithm>
#include <array>

#include "support/find.h"
#include "support/text.h"

namespace norvex_core {

namespace {

using sv = std::string_view;
using text::find_literal;

// Plain substring search with no word boundaries: "then" inside "authentic" counts as a Sequence
// cue.
template <size_t N>
bool contains_any(sv hay, const std::array<sv, N>& cues) {
    for (sv c : cues)
        if (find_literal(hay, c) != sv::npos) return true;
    return false;
}

// Lists are tested Recent, then Earliest, then Sequence, so "what happened last week" is Recent
// even though "what happened" is a Sequence cue. English cues must stay lower case, because they
// are matched against the lower-cased text.
constexpr std::array<sv, 12> kRecentEn = {"last time", "recently",   "latest",     "most recent",
                                          "just now",  "yesterday",  "today",      "this week",
                                          "last week", "this month", "last month", "the other day"};
// Chinese cues are matched against the text as written.
constexpr std::array<sv, 11> kRecentZh = {"最近", "上次",   "昨天",   "今天",   "刚才", "这周",
                                          "上周", "这个月", "上个月", "前几天", "最新"};
constexpr std::array<sv, 9> kEarliestEn = {"first time", "the first", "originally",
                                           "initially",  "at first",  "when did",
                                           "earliest",   "began",     "started"};
constexpr std::array<sv, 6> kEarliestZh = {"第一次", "最初", "一开始",
                                           "起初",   "最早", "什么时候开始"};
constexpr std::array<sv, 12> kSequenceEn = {
    "before",   "after",     "then",     "followed by",   "in order",       "timeline",
    "sequence", "chronolog", "when was", "what happened", "how many times", "how often"};
constexpr std::array<sv, 8> kSequenceZh = {"之前",   "之后",   "然后",     "顺序",
                                           "时间线", "多少次", "什么时候", "先后"};

// Each entry is compared exact-case with a whole phrase, so only a phrase made of just one of
// these words is dropped: "The" alone goes, but "The Beatles" stays.
constexpr std::array<sv, 26> kStopPhrases = {
    "I",    "A",    "An",   "Do",    "Is",    "My",    "The",   "Who",   "How",
    "Are",  "Was",  "Can",  "His",   "Her",   "What",  "When",  "Tell",  "Does",
    "Were", "Will", "Your", "Where", "Could", "Would", "Their", "Should"};
// Entries are compared with the lower-cased keyword. Every entry is over 3 bytes, since shorter
// keywords are dropped before this check.
constexpr std::array<sv, 8> kStopWords = {"where", "about", "what", "when",
                                          "know",  "tell",  "does", "have"};

// The word without non-alphanumeric characters at either end.
sv trim_non_alnum(sv w) {
    // Steps forward by decoded characters and backward by floor_char_boundary, so cuts fall on
    // character starts. "(Paris)," gives "Paris", and a word with no alphanumeric character gives
    // an empty result.
    size_t start = 0;
    while (start < w.size()) {
        size_t next = start;
        if (text::is_alphanumeric(text::decode_utf8(w, next))) break;
        start = next;
    }
    size_t end = w.size();
    while (end > start) {
        size_t cs = text::floor_char_boundary(w, end - 1);
        size_t i = cs;
        if (text::is_alphanumeric(text::decode_utf8(w, i))) break;
        end = cs;
    }
    return w.substr(start, end - start);
}

// Pass 1: runs of words that start with an upper-case letter, joined by one space.
void capitalised_phrases(sv text, std::vector<std::string>& terms) {
    // "Tell me about John Smith." flushes "Tell" at "me", where it is dropped as a stop phrase. It
    // then builds "John Smith" and keeps it at the final flush.
    std::string phrase;
    auto flush = [&] {
        if (phrase.empty()) return;
        if (std::find(kStopPhrases.begin(), kStopPhrases.end(), sv(phrase)) == kStopPhrases.end())
            terms.push_back(phrase);
        phrase.clear();
    };
    for (sv word : text::split_whitespace(text)) {
        sv w = trim_non_alnum(word);
        if (!w.empty() && text::starts_with_uppercase(w)) {
            if (!phrase.empty()) phrase.push_back(' ');
            phrase.append(w);
        } else {
            flush();
        }
    }
    flush();
}

bool ends_topic(char32_t c) {
    switch (c) {
        case U'的':
        case U'了':
        case U'吗':
        case U'呢':
        case U'吧':
        case U'？':
        case U'！':
        case U'，':
        case U'。':
            return true;
        default:
            return text::is_white_space(c);
    }
}

// Pass 2: the characters after the first occurrence of cue, up to white space or a topic end,
// kept when they are 2 to 6 characters.
void topic_after(sv text, sv cue, std::vector<std::string>& terms) {
    size_t p = find_literal(text, cue);
    if (p == sv::npos) return;
    // chars counts code points, not bytes, and only the first occurrence of cue is read. "关于北京的天气"
    // gives 北京 (2 characters), while "about machine learning" reads "machine", 7 characters, and
    // keeps nothing.
    size_t start = p + cue.size(), i = start, chars = 0;
    while (i < text.size()) {
        size_t next = i;
        if (ends_topic(text::decode_utf8(text, next))) break;
        i = next;
        ++chars;
    }
    if (chars >= 2 && chars <= 6) terms.emplace_back(text.substr(start, i - start));
}

}  // namespace

TemporalIntent detect_temporal_intent(std::string_view text) {
    const std::string lower = text::to_lower(text);
    if (contains_any(lower, kRecentEn) || contains_any(text, kRecentZh))
        return TemporalIntent::Recent;
    if (contains_any(lower, kEarliestEn) || contains_any(text, kEarliestZh))
        return TemporalIntent::Earliest;
    if (contains_any(lower, kSequenceEn) || contains_any(text, kSequenceZh))
        return TemporalIntent::Sequence;
    return TemporalIntent::None;
}

std::vector<std::string> extract_query_terms(std::string_view text) {
    std::vector<std::string> terms;
    // Passes 1 and 2 append without checking for duplicates; only pass 3 looks at earlier terms.
    capitalised_phrases(text, terms);
    topic_after(text, "关于", terms);
    topic_after(text, "about ", terms);

    // Pass 3: keywords of the lower-cased text, compared against every term so far ignoring
    // case.
    std::vector<std::string> seen;
    seen.reserve(terms.size());
    for (const std::string& t : terms) seen.push_back(text::to_lower(t));
    const std::string lower = text::to_lower(text);
    for (sv word : text::split_whitespace(lower)) {
        std::string kw;
        // Keeps only the word's alphanumeric code points, including those inside it: "e-mail"
        // gives "email".
        for (size_t i = 0; i < word.size();) {
            size_t start = i;
            if (text::is_alphanumeric(text::decode_utf8(word, i)))
                kw.append(word.substr(start, i - start));
        }
        // Length is in bytes: "rust" (4) is kept and "api" (3) is dropped.
        if (kw.size() <= 3) continue;
        if (std::find(kStopWords.begin(), kStopWords.end(), sv(kw)) != kStopWords.end()) continue;
        // Each new keyword is recorded in seen, so a repeated word is added once. "Tell me about
        // John" gives ["John", "John"] from passes 1 and 2; pass 3 then skips "tell" and "about"
        // as stop words and "john" as already seen.
        if (std::find(seen.begin(), seen.end(), kw) != seen.end()) continue;
        terms.push_back(kw);
        seen.push_back(text::to_lower(kw));
    }
    return terms;
}

}  // namespace norvex_core
