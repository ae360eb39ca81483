// The clause cuts, guards and value shapes of the English clause reader. Every cut lies on an
// ASCII byte, so values are whole characters of the text as written.
#include "rules/clause_reading.h"

#include <algorithm>
#include <array>

#include "support/find.h"
#include "support/text.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

bool is_word_byte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
           c == '\'' || u >= 0x80;
}

bool is_upper_ascii(char c) {
    return c >= 'A' && c <= 'Z';
}

template <class Words>
bool among(sv word, const Words& words) {
    for (sv w : words)
        if (w == word) return true;
    return false;
}

std::string ascii_lower(sv s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Words that open a question.
constexpr sv kQuestionOpeners[] = {
    "what", "who", "whom", "whose", "where", "when", "why", "how", "which", "do", "does", "did",
    "is", "are", "am", "was", "were", "can", "could", "would", "will", "should", "have", "has"};

// Markers of a clause that states no fact: a condition, a wish, a plan, a guess, or words
// reported from someone.
constexpr sv kUnsure[] = {
    "if ",        "would",     "wish",      "could",     "might",     "maybe",
    "perhaps",    "suppose",   "imagine",   "pretend",   "i'd ",      "you'd",
    "going to ",  "gonna",     "want to",   "wanna",     "hope",      "will ",
    "i'll ",      "should",    "unless",    "supposed",  "pretending", "kidding"};

// Words that report what someone said or thinks: a statement after them is theirs, or a
// guess ("she said I'm allergic", "I think my sister Amira left").
constexpr sv kReported[] = {"say ", "said", "says", "told", "tell ", "asked", "asks",
                            "think", "thought", "guess"};

constexpr sv kNegations[] = {"not ", "n't", "never ", "no longer", "nobody", "none "};

// Pronouns, demonstratives and fillers: never a name, place or value by themselves.
constexpr sv kPronounsAndFillers[] = {
    "i",       "me",     "my",      "mine",    "myself", "you",       "your",     "yours",
    "he",      "him",    "his",     "she",     "her",    "hers",      "it",       "its",
    "we",      "us",     "our",     "they",    "them",   "their",     "this",     "that",
    "these",   "those",  "there",   "here",    "lol",    "haha",      "hah",      "ok",
    "okay",    "oh",     "hey",     "well",    "so",     "yeah",      "yes",      "no",
    "hi",      "hello",  "god",     "honey",   "sweetie", "dude",     "man",      "guys",
    "everyone", "everybody", "nobody", "someone", "somebody", "something", "everything",
    "nothing", "and", "or", "but", "ugh", "yay", "hmm", "meh", "wow", "um", "uh", "lmao",
    "omg", "anything", "that's", "it's", "there's", "here's", "what's"};

// Personal pronouns: a phrase holding one is about someone, not a thing liked.
constexpr sv kPersonalPronouns[] = {"i",  "me",   "you",  "he",   "him", "she",  "her", "it",
                                    "we", "us",   "they", "them", "yourself", "our", "your",
                                    "their", "his"};

constexpr sv kDemonstratives[] = {"this", "that", "these", "those", "that's", "it's"};

// Capitalised words that open a sentence without naming anyone.
constexpr sv kCapitalisedFillers[] = {
    "Actually", "Well",  "Oh",   "So",   "And",  "But",   "Yeah",  "Yes",  "No",   "Hey",
    "Look",     "Listen", "Now", "Okay", "OK",   "Ok",    "Because", "Then", "Just", "Um",
    "Uh",       "Hi",    "Hello", "Wow", "Please", "Anyway", "Also", "Sorry", "Thankfully", "Luckily",
    "Sadly",    "Honestly", "Apparently", "Everybody", "Everyone", "Guys", "Dear", "Damn",
    "Damnit",   "God",   "Jeez", "Gosh", "Whoa", "Hmm", "Ah", "Aw", "Ooh", "Uhm"};

// Titles: part of a name between others ("Dr Ann Lee mentors Tom"), but a name stated as
// the sender's own is read without them or not at all ("I'm Dr. Carlin").
constexpr sv kTitles[] = {"Mr", "Mrs", "Ms", "Dr", "Doctor", "Prof", "Professor", "Miss", "Sir"};

// Trailing words that say when or how sure, not what: dropped from the end of a value.
constexpr sv kTrailingHedges[] = {
    "now",      "again",    "still",     "too",      "lol",      "haha",     "honestly",
    "really",   "anymore",  "lately",    "recently", "today",    "yesterday", "tomorrow",
    "though",   "tbh",      "actually",  "btw",      "ok",       "okay",     "right now",
    "these days", "last week", "last month", "last year", "this week", "this month",
    "this year", "so much", "a lot",    "very much", "as well",  "at the moment",
    "ugh",      "lmao",     "omg",       "hah",      "yay",      "hmm",      "meh",
    "sigh",     "lately",   "though lol"};

// Fixed pairs a list split must not cut.
constexpr sv kFixedPairs[] = {"rock and roll", "mac and cheese", "salt and pepper",
                                           "fish and chips", "rhythm and blues",
                                           "black and white", "bread and butter",
                                           "peanut butter and jelly"};

sv trim_punct(sv s) {
    s = text::trim(s);
    while (!s.empty()) {
        char c = s.back();
        if (c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':' || c == '-' ||
            c == '"' || c == ')' || c == '~') {
            s.remove_suffix(1);
            s = text::trim_end(s);
            continue;
        }
        break;
    }
    while (!s.empty() && (s.front() == '"' || s.front() == '(' || s.front() == '-')) {
        s.remove_prefix(1);
        s = text::trim_start(s);
    }
    return s;
}

bool ends_with_word(sv lower, sv word) {
    if (!lower.ends_with(word)) return false;
    size_t p = lower.size() - word.size();
    return p == 0 || lower[p - 1] == ' ';
}

}  // namespace

ClauseText prepare_clause_text(sv message) {
    ClauseText t;
    t.text.reserve(message.size());
    for (size_t i = 0; i < message.size(); ++i) {
        // U+2018 / U+2019 (E2 80 98 / 99) read as an ASCII apostrophe.
        if (static_cast<unsigned char>(message[i]) == 0xE2 && i + 2 < message.size() &&
            static_cast<unsigned char>(message[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(message[i + 2]) == 0x98 ||
             static_cast<unsigned char>(message[i + 2]) == 0x99)) {
            t.text.push_back('\'');
            i += 2;
            continue;
        }
        t.text.push_back(message[i]);
    }
    t.lower = ascii_lower(t.text);
    return t;
}

std::vector<Clause> split_clauses(const ClauseText& t) {
    const sv s = t.lower;
    std::vector<Clause> out;
    size_t start = 0;
    size_t sentence_first = 0;  // first clause of the current sentence
    bool in_quote = false;
    auto close = [&](size_t end, size_t next) {
        if (end > start) out.push_back({start, end, false, in_quote});
        start = next;
    };
    auto end_sentence = [&](bool question) {
        for (size_t k = sentence_first; k < out.size(); ++k) out[k].question |= question;
        sentence_first = out.size();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '?' || c == '!' || c == '\n') {
            close(i, i + 1);
            end_sentence(c == '?');
        } else if (c == '.') {
            // A full stop ends a sentence before white space or at the end ("Dr.Smith" and
            // "3.5" do not).
            if (i + 1 == s.size() || s[i + 1] == ' ' || s[i + 1] == '"') {
                close(i, i + 1);
                end_sentence(false);
            }
        } else if (c == ';' || c == ':') {
            close(i, i + 1);
        } else if (c == '"') {
            close(i, i + 1);
            in_quote = !in_quote;
        } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
                   static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0x94 ||   // em dash
                    static_cast<unsigned char>(s[i + 2]) == 0x93 ||   // en dash
                    static_cast<unsigned char>(s[i + 2]) == 0x9C ||   // left double quote
                    static_cast<unsigned char>(s[i + 2]) == 0x9D ||   // right double quote
                    static_cast<unsigned char>(s[i + 2]) == 0xA6)) {  // ellipsis
            close(i, i + 3);
            if (static_cast<unsigned char>(s[i + 2]) == 0x9C) in_quote = true;
            if (static_cast<unsigned char>(s[i + 2]) == 0x9D) in_quote = false;
            i += 2;
        } else if (c == ' ') {
            sv rest = s.substr(i);
            for (sv conj : {sv(" but "), sv(" because "), sv(" so "), sv(" though "),
                            sv(" - "), sv(" -- ")}) {
                if (rest.starts_with(conj)) {
                    close(i, i + conj.size() - 1);
                    i += conj.size() - 2;
                    break;
                }
            }
        }
    }
    close(s.size(), s.size());
    end_sentence(false);
    return out;
}

bool guarded_clause(sv lower, bool question) {
    if (question) return true;
    sv t = trim_punct(lower);
    // The first word, past a leading interjection ("oh, where ...").
    size_t sp = t.find_first_of(" ,");
    sv first = t.substr(0, sp);
    if (among(first, kQuestionOpeners)) return true;
    for (sv m : kUnsure) {
        size_t p = find_marker(lower, m);
        if (p != npos) return true;
    }
    return false;
}

bool negated_before(sv lower, size_t pos) {
    sv before = lower.substr(0, pos);
    for (sv n : kNegations)
        if (text::find_literal(before, n) != npos) return true;
    return false;
}

bool reported_before(sv lower, size_t pos) {
    sv before = lower.substr(0, pos);
    for (sv r : kReported)
        if (find_marker(before, r) != npos) return true;
    return false;
}

size_t find_marker(sv lower, sv marker, size_t from) {
    for (size_t p = text::find_literal(lower, marker, from); p != npos;
         p = text::find_literal(lower, marker, p + 1)) {
        // A marker that starts with punctuation ("'s ") needs no boundary.
        if (p == 0 || !is_word_byte(lower[p - 1]) || marker.front() == '\'') return p;
    }
    return npos;
}

bool is_pronoun_or_filler(sv word) {
    std::string w = ascii_lower(trim_punct(word));
    return among(sv(w), kPronounsAndFillers);
}

bool opens_with_pronoun(sv phrase) {
    std::vector<sv> words = text::split_whitespace(phrase);
    if (words.empty()) return false;
    std::string first = ascii_lower(trim_punct(words.front()));
    return among(sv(first), kPersonalPronouns) || among(sv(first), kDemonstratives);
}

bool holds_pronoun(sv phrase) {
    for (sv w : text::split_whitespace(phrase)) {
        std::string lw = ascii_lower(trim_punct(w));
        if (among(sv(lw), kPersonalPronouns)) return true;
    }
    return false;
}

namespace {

// A capitalised word as a name part: an upper-case ASCII first letter and letters after it
// (hyphens and inner apostrophes allowed: "O'Neil", "Jean-Luc").
bool name_word(sv w) {
    if (!text::starts_with_uppercase(w)) return false;
    for (size_t i = 0; i < w.size();) {
        size_t at = i;
        char32_t c = text::decode_utf8(w, i);
        if (text::is_alphabetic(c) || c == '-' || c == '.') continue;
        // An apostrophe inside a name is followed by a capital ("O'Neil") or ends it as a
        // possessive ("St Mary's"); "I'm" and "That'll" are contractions.
        if (c == '\'' && ((at + 1 < w.size() && is_upper_ascii(w[at + 1])) || w.substr(at) == "'s"))
            continue;
        return false;
    }
    return true;
}

sv strip_possessive(sv w) {
    // Only the possessive ending: "O'Neil" keeps its apostrophe.
    if (w.ends_with("'s") || w.ends_with("'S")) w.remove_suffix(2);
    else if (w.ends_with("'")) w.remove_suffix(1);
    return w;
}

}  // namespace

sv name_run(sv s, size_t max_words) {
    s = text::trim_start(s);
    size_t pos = 0, end = 0, words = 0;
    while (pos < s.size() && words < max_words) {
        size_t we = s.find(' ', pos);
        if (we == npos) we = s.size();
        sv w = s.substr(pos, we - pos);
        // Punctuation after the word ends the name with it.
        sv core = w;
        bool stop = false;
        while (!core.empty() && (core.back() == ',' || core.back() == '.' || core.back() == '!' ||
                                 core.back() == '?' || core.back() == ';' || core.back() == ':')) {
            core.remove_suffix(1);
            stop = true;
        }
        // A possessive before another word ends the name ("Joey's apartment"); at the end
        // it belongs to it ("St Mary's").
        sv bare = core;
        if (!stop && we < s.size() && !drop_trailing_hedges(s.substr(we)).empty())
            bare = strip_possessive(core);
        if (bare.size() != core.size()) stop = true;
        if (!name_word(bare) || bare.back() == '.') break;
        if (words == 0 && (among(bare, kCapitalisedFillers) || among(bare, kTitles) ||
                           is_pronoun_or_filler(bare)))
            return {};
        end = pos + bare.size();
        ++words;
        if (stop || we >= s.size() || (we + 1 < s.size() && s[we + 1] == ' ')) break;
        pos = we + 1;
    }
    return s.substr(0, end);
}

sv name_run_end(sv s, size_t max_words) {
    s = text::trim_end(s);
    size_t start = s.size(), words = 0;
    size_t end = s.size();
    while (end > 0 && words < max_words) {
        size_t ws = s.rfind(' ', end - 1);
        ws = ws == npos ? 0 : ws + 1;
        sv w = s.substr(ws, end - ws);
        if (!name_word(w) || w.back() == '.') break;
        start = ws;
        ++words;
        if (ws == 0) break;
        // The word before must be separated by one space and must not end a sentence.
        if (ws < 2 || s[ws - 2] == ' ') break;
        char before = s[ws - 2];
        if (before == ',' || before == '.' || before == '!' || before == '?' || before == ';' ||
            before == ':')
            break;
        end = ws - 1;
    }
    sv run = s.substr(start);
    // A leading filler is not part of the name ("Well Joey").
    while (!run.empty()) {
        size_t sp = run.find(' ');
        sv first = run.substr(0, sp);
        if (!among(first, kCapitalisedFillers) && !among(first, kTitles) &&
            !is_pronoun_or_filler(first))
            break;
        if (sp == npos) return {};
        run = run.substr(sp + 1);
    }
    return run;
}

bool plausible_name(sv name) {
    name = text::trim(name);
    if (name.empty()) return false;
    bool has_capital = false;
    for (char c : name) has_capital |= is_upper_ascii(c);
    std::vector<sv> words = text::split_whitespace(name);
    if (!has_capital) {
        for (sv w : words)
            for (size_t i = 0; i < w.size();)
                if (!text::is_alphabetic(text::decode_utf8(w, i))) return false;
        return true;
    }
    if (words.size() > 4) return false;
    for (sv w : words)
        if (!name_word(strip_possessive(w))) return false;
    sv first = strip_possessive(words.front());
    while (!first.empty() && first.back() == '.') first.remove_suffix(1);
    return !among(first, kCapitalisedFillers) && !is_pronoun_or_filler(first);
}

sv drop_trailing_hedges(sv s) {
    s = trim_punct(s);
    for (bool again = true; again && !s.empty();) {
        again = false;
        std::string lower = ascii_lower(s);
        for (sv h : kTrailingHedges) {
            if (ends_with_word(lower, h)) {
                s = trim_punct(s.substr(0, s.size() - h.size()));
                again = true;
                break;
            }
        }
    }
    return s;
}

sv plain_value(sv s) {
    size_t end = s.find_first_of(",.!?;:\n\"");
    return drop_trailing_hedges(s.substr(0, end == npos ? s.size() : end));
}

std::vector<sv> list_items(sv s) {
    std::vector<sv> out;
    size_t end = s.find_first_of(".!?;:\n\"");
    s = s.substr(0, end == npos ? s.size() : end);
    // A list ends where "and" opens a clause ("dancing and it brings me joy").
    {
        const std::string l = ascii_lower(s);
        for (size_t p = l.find(" and "); p != npos; p = l.find(" and ", p + 1)) {
            sv next = sv(l).substr(p + 5);
            next = next.substr(0, next.find(' '));
            if (among(next, kPersonalPronouns) || among(next, kDemonstratives) || next == "i'm" ||
                next == "it's" || next == "then") {
                s = s.substr(0, p);
                break;
            }
        }
    }
    // Commas separate items only in a list closed by "and" or "or" ("peanuts, cats and
    // penicillin"). Otherwise a comma ends the value when only hedges follow it ("pizza,
    // honestly"), and makes it unreadable when more follows ("a safe, inviting place").
    {
        const std::string l = ascii_lower(s);
        size_t comma = s.find(',');
        if (comma != npos && l.find(" and ") == npos && l.find(" or ") == npos &&
            l.find(" & ") == npos) {
            if (!drop_trailing_hedges(s.substr(comma + 1)).empty()) return out;
            s = s.substr(0, comma);
        }
    }
    const std::string lower = ascii_lower(s);
    size_t start = 0;
    auto push = [&](size_t b, size_t e) {
        sv item = drop_trailing_hedges(s.substr(b, e - b));
        if (!item.empty()) out.push_back(item);
    };
    size_t i = 0;
    while (i < s.size()) {
        bool fixed = false;
        for (sv pair : kFixedPairs) {
            if (sv(lower).substr(i).starts_with(pair)) {
                i += pair.size();
                fixed = true;
                break;
            }
        }
        if (fixed) continue;
        sv rest = sv(lower).substr(i);
        size_t skip = 0;
        if (rest.starts_with(", and ")) skip = 6;
        else if (rest.starts_with(", or ")) skip = 5;
        else if (rest.starts_with(", ")) skip = 2;
        else if (rest.starts_with(" and ")) skip = 5;
        else if (rest.starts_with(" or ")) skip = 4;
        else if (rest.starts_with(" & ")) skip = 3;
        if (skip) {
            push(start, i);
            i += skip;
            start = i;
            continue;
        }
        ++i;
    }
    push(start, s.size());
    return out;
}

size_t word_count(sv s) {
    return text::split_whitespace(s).size();
}

}  // namespace norvex_core::rules
