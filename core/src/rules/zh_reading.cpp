// The clause cuts, guards and value cleaning the Chinese rules share. Every cut lies at a
// character boundary: marks and words are compared as whole UTF-8 sequences from a character
// start.
#include "rules/zh_reading.h"

#include <algorithm>
#include <array>

#include "support/find.h"
#include "support/segment.h"
#include "support/text.h"

namespace norvex_core::rules::zh {

namespace {

using sv = std::string_view;
using text::find_literal;
constexpr size_t npos = sv::npos;

// Marks that end a sentence, and the further marks that end a clause within one.
constexpr sv kSentenceMarks[] = {"。", "！", "？", "!", "?", "\n", "…"};
constexpr sv kClauseMarks[] = {"；", "，", "：", ";", ",", ":", ".", "～", "~", "　"};
constexpr sv kQuestionMarks[] = {"？", "?"};

// Particles a question ends in, and words that ask.
constexpr sv kQuestionEnds[] = {"吗", "呢", "么"};
constexpr sv kQuestionWords[] = {"什么", "谁",   "哪",   "怎么", "怎样",
                                               "为什么", "为何", "多少", "几时", "是不是",
                                               "有没有", "难道", "干嘛", "咋",   "啥"};
// Words that make a whole sentence a supposition, wish or pretence.
constexpr sv kHypotheticals[] = {"如果", "要是", "假如", "假设", "万一",
                                               "的话", "倘若", "如若", "但愿", "希望",
                                               "宁愿", "想象", "梦见", "梦到", "假装"};
// Negations, and the common words that start with one and negate nothing.
constexpr sv kNegations[] = {"不", "没", "别", "未", "非", "无", "甭", "莫", "勿"};
constexpr sv kNotNegations[] = {"不错", "不过", "不少", "不久", "不仅", "没错",
                                              "无论", "非常", "不管", "莫名", "无聊"};
// Verbs of saying and thinking that, after someone other than 我, report their words.
constexpr sv kSpeech[] = {"说", "说过", "告诉", "听说", "据说", "以为", "认为",
                                        "觉得", "说道", "表示", "声称", "提到", "讲"};
constexpr sv kI = "我";

// Trailing and leading words that qualify a value without being part of it.
constexpr sv kTrailing[] = {
    "。",   "，",   "！",   "？",   "；",   "：",   "、",   "…",   "～",   "~",
    "了",   "啦",   "呢",   "啊",   "吧",   "呀",   "哦",   "嘛",   "的",   "喔",
    "哈",   "嘞",   "咯",   "呐",   "哟",   "哇",   "现在", "还",   "已经", "去年",
    "今年", "目前", "一直", "很久", "好久", "多年", "也",   "又",   "而已", "罢了",
    "一样", "都",   "以前", "了吧", "呵呵"};
constexpr sv kLeading[] = {"现在", "目前", "已经", "一直", "还",
                                        "也",   "都",   "仍然", "依然"};

// Pronouns anywhere, and words a value may not start with: demonstratives, question words,
// fillers and function words.
constexpr sv kPronouns[] = {"我", "你", "他", "她", "它", "您", "咱", "俺", "自己",
                                          "人家"};
constexpr sv kBadStarts[] = {
    "这",   "那",   "谁",   "什么", "哪",   "嗯",   "哈",   "呃",   "啊",   "哦",
    "喔",   "唉",   "哎",   "某",   "大家", "别人", "有人", "一切", "所有", "每",
    "其",   "此",   "啥",   "怎",   "吗",   "呢",   "吧",   "了",   "地",   "得",
    "着",   "过",   "就",   "都",   "才",   "刚",   "是",   "在",   "给",   "被",
    "把",   "让",   "不",   "没",   "很",   "太",   "好像"};
// Values that name a place only together with the speaker: 家 (home).
constexpr sv kBareWords[] = {"家", "这儿", "那儿", "东西"};

// Characters a name never holds: they join, qualify or end a phrase.
constexpr sv kNameStops[] = {
    "是", "也", "和", "跟", "与", "的", "了", "着", "过", "吗", "呢", "吧", "啊", "呀", "就",
    "都", "还", "又", "在", "说", "很", "太", "不", "没", "会", "要", "想", "去", "来", "给",
    "把", "被", "让", "对", "从", "向", "个", "些", "么", "啦", "哦", "嗯", "们", "吃"};

template <size_t N>
sv mark_at(sv s, size_t i, const sv (&marks)[N]) {
    for (sv m : marks)
        if (s.substr(i).starts_with(m)) return m;
    return {};
}

template <size_t N>
bool holds_any(sv s, const sv (&words)[N]) {
    for (sv w : words)
        if (find_literal(s, w) != npos) return true;
    return false;
}

template <size_t N>
bool starts_any(sv s, const sv (&words)[N]) {
    for (sv w : words)
        if (s.starts_with(w)) return true;
    return false;
}

bool negation_in(sv s) {
    for (size_t i = 0; i < s.size();) {
        sv rest = s.substr(i);
        if (starts_any(rest, kNegations) && !starts_any(rest, kNotNegations)) return true;
        text::decode_utf8(s, i);
    }
    return false;
}

// Whether the clause [b, e) asks something; last_in_sentence_question: its sentence ends in ？
// and the clause is not a short tag after a statement.
bool asks(sv clause) {
    sv t = text::trim(clause);
    for (sv q : kQuestionEnds)
        if (t.ends_with(q)) return true;
    return holds_any(t, kQuestionWords);
}

}  // namespace

Reading::Reading(sv t) : text(t), breaks(text::word_boundaries(t)) {
    // Cut sentences, then clauses within each.
    size_t i = 0;
    while (i < t.size()) {
        const size_t sentence_begin = i;
        std::vector<Clause> sentence;
        size_t clause_begin = i;
        bool ended_by_question = false;
        while (i < t.size()) {
            if (sv m = mark_at(t, i, kSentenceMarks); !m.empty()) {
                sentence.push_back({clause_begin, i, sentence_begin});
                ended_by_question = !mark_at(t, i, kQuestionMarks).empty();
                i += m.size();
                // Runs of marks ("？！", "。。。") close the same sentence.
                while (i < t.size()) {
                    sv more = mark_at(t, i, kSentenceMarks);
                    if (more.empty()) break;
                    ended_by_question |= !mark_at(t, i, kQuestionMarks).empty();
                    i += more.size();
                }
                break;
            }
            if (sv m = mark_at(t, i, kClauseMarks); !m.empty()) {
                sentence.push_back({clause_begin, i, sentence_begin});
                i += m.size();
                clause_begin = i;
                continue;
            }
            text::decode_utf8(t, i);
            if (i >= t.size()) sentence.push_back({clause_begin, i, sentence_begin});
        }
        const sv whole = t.substr(sentence_begin, i - sentence_begin);
        const bool hypothetical = holds_any(whole, kHypotheticals);
        for (size_t k = 0; k < sentence.size(); ++k) {
            Clause& c = sentence[k];
            c.hypothetical = hypothetical;
            c.question = asks(t.substr(c.begin, c.end - c.begin));
        }
        // A sentence that ends in ？ asks throughout, unless its last clause is a short tag
        // after statements (我叫李明，你呢？).
        if (ended_by_question && !sentence.empty()) {
            const Clause& last = sentence.back();
            const bool tag = sentence.size() > 1 &&
                             text::char_count(text::trim(t.substr(last.begin, last.end - last.begin))) <= 4;
            if (!tag)
                for (Clause& c : sentence) c.question = true;
            else
                sentence.back().question = true;
        }
        for (Clause& c : sentence)
            if (c.end > c.begin) clauses.push_back(c);
    }
}

bool Reading::at_break(size_t pos) const {
    return std::binary_search(breaks.begin(), breaks.end(), pos);
}

const Clause* Reading::clause_of(size_t pos) const {
    for (const Clause& c : clauses)
        if (pos >= c.begin && pos < c.end) return &c;
    return nullptr;
}

const Reading& reading_of(sv t) {
    thread_local std::string last_text;
    thread_local std::optional<Reading> last;
    if (!last || last_text != t) {
        last.reset();
        last_text.assign(t);
        last.emplace(sv(last_text));
    }
    return *last;
}

bool sound_marker(const Reading& r, size_t pos, size_t size, bool end_free,
                  size_t negation_limit) {
    const size_t end = pos + size;
    if (!r.at_break(pos) || (!end_free && !r.at_break(end))) return false;
    const Clause* c = r.clause_of(pos);
    if (c == nullptr || end > c->end || c->question || c->hypothetical) return false;
    if (negation_limit == npos) negation_limit = end;
    if (negation_in(r.text.substr(c->begin, negation_limit - c->begin))) return false;
    // Someone else's words: a verb of saying before the marker in its sentence, said by other
    // than 我.
    const sv before = r.text.substr(c->sentence_begin, pos - c->sentence_begin);
    for (sv v : kSpeech) {
        for (size_t p = find_literal(before, v); p != npos; p = find_literal(before, v, p + 1)) {
            const size_t at = c->sentence_begin + p;
            if (!r.at_break(at) || !r.at_break(at + v.size())) continue;
            if (!before.substr(0, p).ends_with(kI)) return false;
        }
    }
    return true;
}

size_t find_marker(const Reading& r, sv marker, size_t from, bool end_free) {
    for (size_t p = find_literal(r.text, marker, from); p != npos;
         p = find_literal(r.text, marker, p + 1))
        if (sound_marker(r, p, marker.size(), end_free)) return p;
    return npos;
}

sv clause_rest(const Reading& r, size_t pos) {
    const Clause* c = r.clause_of(pos);
    if (c == nullptr) return {};
    return clean_value(r.text.substr(pos, c->end - pos));
}

sv clean_value(sv v) {
    for (bool changed = true; changed;) {
        changed = false;
        v = text::trim(v);
        for (sv w : kTrailing)
            if (v.ends_with(w)) {
                v.remove_suffix(w.size());
                changed = true;
                break;
            }
        for (sv w : kLeading)
            if (v.starts_with(w) && v.size() > w.size()) {
                v.remove_prefix(w.size());
                changed = true;
                break;
            }
        while (!v.empty() && std::string_view(".,!?;:'\"").find(v.back()) != npos) {
            v.remove_suffix(1);
            changed = true;
        }
    }
    return v;
}

bool empty_reference(sv v) {
    v = text::trim(v);
    if (v.empty() || holds_any(v, kPronouns) || starts_any(v, kBadStarts)) return true;
    for (sv w : kBareWords)
        if (v == w) return true;
    return false;
}

bool holds_clause_mark(sv v) {
    for (size_t i = 0; i < v.size();) {
        if (!mark_at(v, i, kSentenceMarks).empty() || !mark_at(v, i, kClauseMarks).empty())
            return true;
        const char32_t c = text::decode_utf8(v, i);
        if (c == U'“' || c == U'”' || c == U'"' || c == U'「' || c == U'」') return true;
    }
    return false;
}

bool unknown_words(const Reading& r, sv v) {
    if (v.data() < r.text.data() || v.data() + v.size() > r.text.data() + r.text.size())
        return false;
    const size_t base = static_cast<size_t>(v.data() - r.text.data());
    for (size_t i = 0; i < v.size();) {
        const size_t start = i;
        text::decode_utf8(v, i);
        if (!r.at_break(base + start) || !r.at_break(base + i)) return false;
    }
    return true;
}

bool name_like(sv v) {
    v = text::trim(v);
    if (v.empty() || empty_reference(v)) return false;
    size_t chars = 0;
    bool dot = false;
    for (size_t i = 0; i < v.size();) {
        const size_t start = i;
        const char32_t c = text::decode_utf8(v, i);
        if (c == U'·' || c == U'•' || c == U'・') {
            dot = true;
            continue;
        }
        if (c == U' ' || c == U'-') continue;
        if (!text::is_alphabetic(c)) return false;
        if (starts_any(v.substr(start), kNameStops)) return false;
        ++chars;
    }
    const bool latin = static_cast<unsigned char>(v[0]) < 0x80;
    return chars >= 1 && chars <= (dot || latin ? 20u : 6u);
}

}  // namespace norvex_core::rules::zh
