// The relationship lexicons, the rules that read them and the name cuts they use. English
// patterns are found in the lower-cased copy and names are cut from the text as written,
// through the copy's position map, so names keep their capitals and every cut is a character
// boundary. Chinese rules read the text alone.
#include "rules/relationship_phrases.h"

#include <array>

#include "rules/zh_reading.h"
#include "support/find.h"
#include "support/text.h"

namespace norvex_core {

namespace {


using sv = std::string_view;
using text::find_literal;
constexpr size_t npos = sv::npos;

// Start of the character that ends at byte end, and that character.
size_t prev_char(sv s, size_t end, char32_t& c) {
    size_t start = text::floor_char_boundary(s, end - 1);
    size_t i = start;
    c = text::decode_utf8(s, i);
    return start;
}

bool is_ws_before(sv s, size_t end, size_t& start) {
    char32_t c;
    start = prev_char(s, end, c);
    return text::is_white_space(c);
}

// Start of the run of non-white-space characters that ends at end.
size_t word_start_before(sv s, size_t end) {
    size_t start;
    while (end > 0 && !is_ws_before(s, end, start)) end = start;
    return end;
}

// Start of the run of white space that ends at end.
size_t space_start_before(sv s, size_t end) {
    size_t start;
    while (end > 0 && is_ws_before(s, end, start)) end = start;
    return end;
}

size_t word_end_after(sv s, size_t i) {
    while (i < s.size()) {
        size_t next = i;
        if (text::is_white_space(text::decode_utf8(s, next))) break;
        i = next;
    }
    return i;
}

size_t space_end_after(sv s, size_t i) {
    while (i < s.size()) {
        size_t next = i;
        if (!text::is_white_space(text::decode_utf8(s, next))) break;
        i = next;
    }
    return i;
}

std::string join_words(sv s) {
    std::string joined;
    for (sv w : text::split_whitespace(s)) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(w);
    }
    return joined;
}

// The run of capitalised words at the end of s whose separators are single spaces, as a view
// into s; empty when the last word is not capitalised.
sv capitalised_run_end(sv s) {
    size_t run_start = npos, pos = s.size();
    while (pos > 0) {
        size_t ws = word_start_before(s, pos);
        if (!text::starts_with_uppercase(s.substr(ws, pos - ws))) break;
        run_start = ws;
        if (ws == 0 || s[ws - 1] != ' ') break;
        size_t sep = space_start_before(s, ws);
        if (ws - sep != 1) break;
        pos = sep;
    }
    return run_start == npos ? sv{} : s.substr(run_start);
}

// Whether c ends a name in Chinese text (and a possessor that is not capitalised).
bool is_zh_name_stop(char32_t c) {
    switch (c) {
        case U'‘':
        case U'’':
        case U'“':
        case U'”':
        case U'、':
        case U'。':
        case U'！':
        case U'，':
        case U'：':
        case U'；':
        case U'？':
        case U'是':
        case U'的':
            return true;
        default:
            return text::is_white_space(c);
    }
}

// The possessor that stands right before "'s": the whole run of capitalised words there, or
// the last word when it is not capitalised. A view at the end of s (s is trimmed).
sv possessor(sv s) {
    if (sv run = capitalised_run_end(s); !run.empty()) return run;
    size_t end = s.size(), start;
    char32_t c;
    while (end > 0) {
        start = prev_char(s, end, c);
        if (is_zh_name_stop(c)) break;
        end = start;
    }
    return s.substr(end);
}

// Finds needle in hay only when it lies wholly before limit; returns its start or npos.
size_t rfind_before(sv hay, sv needle, size_t limit) {
    return hay.substr(0, limit).rfind(needle);
}

void add(rules::Relationships& out, std::string a, std::string b, sv relation,
         float confidence) {
    out.push_back({std::move(a), std::move(b), std::string(relation), confidence});
}

}  // namespace

namespace rules {

struct Row {
    sv pattern;
    sv relation;
};

// How sure each shape is: a sentence that names the tie outright ("A is B's boss", "A and B
// are friends") more than a verb between two names, whose object may run on.
constexpr float kNamedTieConfidence = 0.85f;
constexpr float kVerbConfidence = 0.8f;

// "A is B's keyword". Role rows store what is true of the role holder A ("Mike is John's
// boss": Mike manages John); the inverse pass adds the possessor's side.
constexpr std::array<Row, 26> kPossessiveRole = {
    {{"'s boss", "manages"},           {"'s manager", "manages"},
     {"'s supervisor", "manages"},     {"'s mentor", "mentors"},
     {"'s teacher", "teaches"},        {"'s professor", "teaches"},
     {"'s colleague", "colleague_of"}, {"'s coworker", "colleague_of"},
     {"'s co-worker", "colleague_of"}, {"'s friend", "friend_of"},
     {"'s partner", "partner_of"},     {"'s wife", "spouse_of"},
     {"'s husband", "spouse_of"},      {"'s spouse", "spouse_of"},
     {"'s brother", "sibling_of"},     {"'s sister", "sibling_of"},
     {"'s sibling", "sibling_of"},     {"'s father", "parent_of"},
     {"'s mother", "parent_of"},       {"'s parent", "parent_of"},
     {"'s son", "child_of"},           {"'s daughter", "child_of"},
     {"'s child", "child_of"},         {"'s roommate", "roommate_of"},
     {"'s neighbor", "neighbor_of"},   {"'s classmate", "classmate_of"}}};
constexpr sv kPossessiveMark = "'s ";  // every row starts with it
constexpr sv kIs = " is ";

// "A verb B": "Alice works with Bob".
constexpr std::array<Row, 9> kNameVerbName = {{{" works with ", "colleague_of"},
                                               {" works for ", "reports_to"},
                                               {" reports to ", "reports_to"},
                                               {" manages ", "manages"},
                                               {" mentors ", "mentors"},
                                               {" teaches ", "teaches"},
                                               {" married to ", "spouse_of"},
                                               {" dating ", "dating"},
                                               {" lives with ", "lives_with"}}};

// "A and B are plural": "Tom and Lena are friends".
constexpr std::array<Row, 7> kAndAreGroup = {{{"are colleagues", "colleague_of"},
                                              {"are friends", "friend_of"},
                                              {"are partners", "partner_of"},
                                              {"are siblings", "sibling_of"},
                                              {"are roommates", "roommate_of"},
                                              {"are classmates", "classmate_of"},
                                              {"are teammates", "teammate_of"}}};
constexpr sv kAre = "are ";  // every row starts with it
constexpr sv kAnd = " and ";

// "A是B的keyword": "张三是李四的老板"; role rows read like kPossessiveRole.
constexpr std::array<Row, 25> kZhPossessiveRole = {
    {{"的老板", "manages"},      {"的上司", "manages"},     {"的经理", "manages"},
     {"的领导", "manages"},      {"的老师", "teaches"},     {"的导师", "mentors"},
     {"的同事", "colleague_of"}, {"的朋友", "friend_of"},   {"的室友", "roommate_of"},
     {"的同学", "classmate_of"}, {"的队友", "teammate_of"}, {"的妻子", "spouse_of"},
     {"的丈夫", "spouse_of"},    {"的老公", "spouse_of"},   {"的老婆", "spouse_of"},
     {"的哥哥", "sibling_of"},   {"的姐姐", "sibling_of"},  {"的弟弟", "sibling_of"},
     {"的妹妹", "sibling_of"},   {"的爸爸", "parent_of"},   {"的妈妈", "parent_of"},
     {"的父亲", "parent_of"},    {"的母亲", "parent_of"},   {"的儿子", "child_of"},
     {"的女儿", "child_of"}}};
constexpr sv kZhOf = "的";  // every row starts with it
constexpr sv kZhIs = "是";

// "A和B是group-word": "张三和李四是同事", one relationship per connector before the pattern.
constexpr std::array<Row, 5> kZhAndAreGroup = {{{"是同事", "colleague_of"},
                                                {"是朋友", "friend_of"},
                                                {"是同学", "classmate_of"},
                                                {"是室友", "roommate_of"},
                                                {"是队友", "teammate_of"}}};
constexpr std::array<sv, 3> kZhAnd = {"和", "与", "跟"};

// "Mike is John's boss": B is the possessor before "'s", A the name before the " is " that
// precedes B.
void rule_possessive_role(const text::LoweredText& lt, sv text, Relationships& out) {
    const sv lower = lt.lower;
    if (find_literal(lower, kPossessiveMark) == npos) return;
    for (const Row& r : kPossessiveRole) {
        size_t m = find_literal(lower, r.pattern);
        if (m == npos) continue;
        sv before = text::trim(text.substr(0, lt.to_original(m)));
        if (before.empty()) continue;
        sv b = possessor(before);
        if (b.empty()) continue;
        size_t b_start = static_cast<size_t>(b.data() - text.data());
        size_t is = rfind_before(lower, kIs, lt.to_lowered(b_start));
        if (is == npos) continue;
        auto a = extract_name_end(text.substr(0, lt.to_original(is)));
        if (!a) continue;
        add(out, std::move(*a), std::string(b), r.relation, kNamedTieConfidence);
    }
}

// "Alice works with Bob": the capitalised names right before and right after the verb.
void rule_name_verb_name(const text::LoweredText& lt, sv text, Relationships& out) {
    const sv lower = lt.lower;
    for (const Row& r : kNameVerbName) {
        size_t m = find_literal(lower, r.pattern);
        if (m == npos) continue;
        auto a = extract_name_end(text.substr(0, lt.to_original(m)));
        if (!a) continue;
        auto b = extract_name_start(text.substr(lt.to_original(m + r.pattern.size())));
        if (!b) continue;
        add(out, std::move(*a), std::move(*b), r.relation, kVerbConfidence);
    }
}

// "Tom and Lena are friends": the names on either side of the last " and " (as written, so a
// capital And does not count) before the pattern.
void rule_and_are_group(const text::LoweredText& lt, sv text, Relationships& out) {
    const sv lower = lt.lower;
    if (find_literal(lower, kAre) == npos) return;
    for (const Row& r : kAndAreGroup) {
        size_t m = find_literal(lower, r.pattern);
        if (m == npos) continue;
        size_t pm = lt.to_original(m);
        size_t and_pos = rfind_before(text, kAnd, pm);
        if (and_pos == npos) continue;
        auto a = extract_name_end(text.substr(0, and_pos));
        if (!a) continue;
        const size_t b_start = and_pos + kAnd.size();
        auto b = extract_name_start(text::trim(text.substr(b_start, pm - b_start)));
        if (!b) continue;
        add(out, std::move(*a), std::move(*b), r.relation, kNamedTieConfidence);
    }
}

namespace {

// Where each row of kZhPossessiveRole first occurs in text, or npos. Every row starts with 的,
// so one walk over the occurrences of 的 finds them all, instead of one search per row.
std::array<size_t, kZhPossessiveRole.size()> first_zh_possessives(sv text) {
    std::array<size_t, kZhPossessiveRole.size()> first;
    first.fill(npos);
    for (size_t p = find_literal(text, kZhOf); p != npos; p = find_literal(text, kZhOf, p + 1)) {
        sv after = text.substr(p);
        for (size_t i = 0; i < kZhPossessiveRole.size(); ++i)
            if (first[i] == npos && after.starts_with(kZhPossessiveRole[i].pattern)) first[i] = p;
    }
    return first;
}

}  // namespace

// Where A, the name extract_zh_name_end cut from text[0, end), starts in text.
size_t zh_name_start(sv text, size_t end, const std::string& a) {
    const sv head = text::trim(text.substr(0, end));
    return static_cast<size_t>(head.data() - text.data()) + head.size() - a.size();
}

// Whether a Chinese tie may be read: both people are named (no pronoun, demonstrative or
// filler, nothing across a clause end), and the span from A to the end of the pattern is a
// statement, on word boundaries (他们不是我的朋友, 张三是李四的老板吗 give nothing).
bool zh_tie_sound(sv text, sv b, size_t a_start, size_t pattern_end) {
    if (zh::empty_reference(b) || zh::holds_clause_mark(b)) return false;
    return zh::sound_marker(zh::reading_of(text), a_start, pattern_end - a_start, true);
}

// "张三是李四的老板": A is the name before the last 是 before the row, B what stands between
// that 是 and 的.
void rule_zh_possessive_role(sv text, Relationships& out) {
    const auto first = first_zh_possessives(text);
    for (size_t i = 0; i < kZhPossessiveRole.size(); ++i) {
        const size_t m = first[i];
        if (m == npos) continue;
        size_t s = rfind_before(text, kZhIs, m);
        if (s == npos) continue;
        std::string a = extract_zh_name_end(text.substr(0, s));
        sv b = text::trim(text.substr(s + kZhIs.size(), m - (s + kZhIs.size())));
        if (a.empty() || b.empty() || zh::empty_reference(a)) continue;
        const size_t pattern_end = m + kZhPossessiveRole[i].pattern.size();
        if (!zh_tie_sound(text, b, zh_name_start(text, s, a), pattern_end)) continue;
        add(out, std::move(a), std::string(b), kZhPossessiveRole[i].relation, kNamedTieConfidence);
    }
}

// "张三和李四是同事": for every connector before the pattern, A is the name before it and B
// what stands between it and the pattern.
void rule_zh_and_are_group(sv text, Relationships& out) {
    for (const Row& r : kZhAndAreGroup) {
        size_t m = find_literal(text, r.pattern);
        if (m == npos) continue;
        for (sv conn : kZhAnd) {
            size_t c = rfind_before(text, conn, m);
            if (c == npos) continue;
            std::string a = extract_zh_name_end(text.substr(0, c));
            sv b = text::trim(text.substr(c + conn.size(), m - (c + conn.size())));
            if (a.empty() || b.empty() || zh::empty_reference(a)) continue;
            if (!zh_tie_sound(text, b, zh_name_start(text, c, a), m + r.pattern.size())) continue;
            add(out, std::move(a), std::string(b), r.relation, kNamedTieConfidence);
        }
    }
}

}  // namespace rules

namespace {

// Whether a word ends with punctuation that closes a sentence or clause: a name never runs
// across it ("I was in Paris. Mike is John's boss" names Mike, not "Paris. Mike").
bool ends_clause(sv word) {
    if (word.empty()) return false;
    char c = word.back();
    return c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == ',';
}

}  // namespace

std::optional<std::string> extract_name_end(std::string_view t) {
    sv s = text::trim(t);
    size_t pos = s.size();
    size_t run_start = npos;
    bool single_spaces = true, sep_single = true;
    while (pos > 0) {
        size_t ws = word_start_before(s, pos);
        if (!text::starts_with_uppercase(s.substr(ws, pos - ws))) break;
        if (run_start != npos && ends_clause(s.substr(ws, pos - ws))) break;
        if (run_start != npos && !sep_single) single_spaces = false;
        run_start = ws;
        size_t sep = space_start_before(s, ws);
        sep_single = ws - sep == 1 && s[sep] == ' ';
        pos = sep;
    }
    if (run_start == npos) return std::nullopt;
    if (single_spaces) return std::string(s.substr(run_start));
    // Words separated otherwise: the joined name stands in the text only by coincidence.
    std::string joined = join_words(s.substr(run_start));
    if (s.rfind(joined) == npos) return std::nullopt;
    return joined;
}

std::optional<std::string> extract_name_start(std::string_view t) {
    sv s = text::trim(t);
    size_t pos = 0;
    size_t run_end = npos;
    bool single_spaces = true, sep_single = true;
    while (pos < s.size()) {
        size_t we = word_end_after(s, pos);
        if (!text::starts_with_uppercase(s.substr(pos, we - pos))) break;
        if (run_end != npos && !sep_single) single_spaces = false;
        if (ends_clause(s.substr(pos, we - pos))) {
            // The name ends with this word, without its punctuation.
            size_t end = we;
            while (end > pos && ends_clause(s.substr(pos, end - pos))) --end;
            if (end > pos) run_end = end;
            break;
        }
        run_end = we;
        size_t next = space_end_after(s, we);
        sep_single = next - we == 1 && s[we] == ' ';
        pos = next;
    }
    if (run_end == npos) return std::nullopt;
    if (single_spaces) return std::string(s.substr(0, run_end));
    std::string joined = join_words(s.substr(0, run_end));
    if (find_literal(s, joined) == npos) return std::nullopt;
    return joined;
}

std::string extract_zh_name_end(std::string_view t) {
    sv s = text::trim(t);
    size_t end = s.size();
    while (end > 0) {
        char32_t c;
        size_t start = prev_char(s, end, c);
        if (is_zh_name_stop(c)) break;
        end = start;
    }
    return std::string(s.substr(end));
}

std::optional<std::string> inverse_relation(std::string_view r) {
    static constexpr std::array<std::pair<sv, sv>, 20> kInverse = {{
        {"relative_of", "relative_of"},
        {"colleague_of", "colleague_of"},
        {"friend_of", "friend_of"},
        {"spouse_of", "spouse_of"},
        {"sibling_of", "sibling_of"},
        {"partner_of", "partner_of"},
        {"roommate_of", "roommate_of"},
        {"classmate_of", "classmate_of"},
        {"teammate_of", "teammate_of"},
        {"neighbor_of", "neighbor_of"},
        {"lives_with", "lives_with"},
        {"dating", "dating"},
        {"manages", "reports_to"},
        {"reports_to", "manages"},
        {"mentors", "mentored_by"},
        {"mentored_by", "mentors"},
        {"teaches", "taught_by"},
        {"taught_by", "teaches"},
        {"parent_of", "child_of"},
        {"child_of", "parent_of"},
    }};
    for (const auto& [word, inverse] : kInverse)
        if (word == r) return std::string(inverse);
    return std::nullopt;
}

}  // namespace norvex_core
