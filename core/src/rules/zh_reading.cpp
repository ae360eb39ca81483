// The clause cuts, guards and value cleaning the Chinese rules share. Every cut lies at a
// character boundary: marks and words are compared as whole UTF-8 sequences from a character
// start.
#include "rules/zh_reading.h"

#include <algorithm>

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
constexpr sv kClauseMarks[] = {"；", "，", "：", ";", ",", ":", ".", "～", "~"};
constexpr sv kQuestionMarks[] = {"？", "?"};

// Particles a question ends in, and words that ask.
constexpr sv kQuestionEnds[] = {"吗", "呢", "么"};
constexpr sv kQuestionWords[] = {"什么", "谁",   "哪",   "怎么",   "怎样", "为什么", "为何", "多少",
                                 "几时", "是不是", "有没有", "难道", "干嘛", "咋",     "啥"};
// Words that make a whole sentence a supposition, wish or pretence.
constexpr sv kHypotheticals[] = {"如果", "要是", "假如", "假设", "万一", "的话", "倘若", "如若",
                                 "但愿", "希望", "宁愿", "想象", "梦见", "梦到", "假装"};
// Negations, and the common words that start with one and negate nothing.
constexpr sv kNegations[] = {"不", "没", "别", "未", "非", "无", "甭", "勿"};
constexpr sv kNotNegations[] = {"不错", "不过", "不少", "不久", "不仅",
                                "没错", "无论", "非常", "不管", "无聊"};
// Verbs of saying and thinking that, after someone other than 我, report their words.
constexpr sv kSpeech[] = {"说",   "说过", "告诉", "听说", "据说", "以为", "认为",
                          "觉得", "说道", "表示", "声称", "提到", "讲"};
constexpr sv kI = "我";
// Words around 说 that make it a turn of phrase rather than someone's words.
constexpr sv kPhraseLeads[] = {"顺便", "比如", "就是", "换句话", "或者", "听我", "老实", "总的来"};
constexpr sv kPhraseTails[] = {"一下", "实话", "真的", "实在的", "起来"};

// Trailing and leading words that qualify a value without being part of it.
constexpr sv kTrailing[] = {
    "。",   "，",   "！",   "？",   "；",   "：",   "、",   "…",   "～",   "~",
    "了",   "啦",   "呢",   "啊",   "吧",   "呀",   "哦",   "嘛",   "的",   "喔",
    "哈",   "嘞",   "咯",   "呐",   "哟",   "哇",   "现在", "还",   "已经", "去年",
    "今年", "目前", "一直", "很久", "好久", "多年", "也",   "又",   "而已", "罢了",
    "一样", "都",   "以前", "了吧", "呵呵"};
constexpr sv kLeading[] = {"现在", "目前", "已经", "一直", "还", "也", "都", "仍然", "依然"};

// Pronouns anywhere, and words a value may not start with: demonstratives, question words,
// fillers and function words.
constexpr sv kPronouns[] = {"我", "你", "他", "她", "它", "您", "咱", "俺", "自己", "人家"};
constexpr sv kBadStarts[] = {
    "这",   "那",   "谁",   "什么", "哪",   "嗯",   "哈",   "呃",   "啊",   "哦",
    "喔",   "唉",   "哎",   "某",   "大家", "别人", "有人", "一切", "所有", "每",
    "其",   "此",   "啥",   "怎",   "吗",   "呢",   "吧",   "了",   "地",   "得",
    "着",   "过",   "就",   "都",   "才",   "刚",   "是",   "在",   "给",   "被",
    "把",   "让",   "不",   "没",   "很",   "太",   "好像", "而",   "但",   "所以",
    "然后", "因为", "可是", "还有", "不过", "或者", "如果", "前任", "以前", "之前"};
// Values that name a place only together with the speaker: 家 (home).
constexpr sv kBareWords[] = {"家", "这儿", "那儿", "东西"};

// Characters a name never holds: they join, qualify or end a phrase.
constexpr sv kNameStops[] = {
    "是", "也", "和", "跟", "与", "的", "了", "着", "过", "吗", "呢", "吧", "啊", "呀", "就",
    "都", "还", "又", "在", "说", "很", "太", "不", "没", "会", "要", "想", "去", "来", "给",
    "把", "被", "让", "对", "从", "向", "个", "些", "么", "啦", "哦", "嗯", "们", "吃",
    "非", "无", "别", "未", "或", "找", "问", "叫", "帮"};
// Words for a person that are no name: 新娘 is the bride, whoever she is.
constexpr sv kPersonNouns[] = {"新娘", "新郎", "伴郎", "伴娘", "男孩", "女孩", "男生", "女生",
                               "孩子", "宝宝", "婴儿", "小孩", "先生", "女士", "小姐", "夫人",
                               "家伙", "客人", "老兄", "伙计", "兄弟", "哥们", "宝贝", "亲爱的"};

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

template <size_t N>
bool ends_any(sv s, const sv (&words)[N]) {
    for (sv w : words)
        if (s.ends_with(w)) return true;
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

// Whether a clause asks something by its own words: a question particle at its end or a
// question word anywhere (the sentence's ？ is weighed by the caller).
bool asks(sv clause) {
    sv t = text::trim(clause);
    for (sv q : kQuestionEnds)
        if (t.ends_with(q)) return true;
    return holds_any(t, kQuestionWords);
}

// Whether the ASCII mark m at i joins two letters or digits (li.ming@example.com, 1,000,
// 10:30) rather than ending a clause.
bool inside_ascii_word(sv t, size_t i, sv m) {
    auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    };
    return m.size() == 1 && i > 0 && i + 1 < t.size() && alnum(t[i - 1]) && alnum(t[i + 1]);
}

// Whether a quotation opened in before is still open at its end: what follows is someone
// else's words (or the speaker's, retold), not a statement.
bool quoted(sv before) {
    int curly = 0, corner = 0, straight = 0;
    for (size_t i = 0; i < before.size();) {
        switch (text::decode_utf8(before, i)) {
            case U'“': ++curly; break;
            case U'”': curly = curly > 0 ? curly - 1 : 0; break;
            case U'「': ++corner; break;
            case U'」': corner = corner > 0 ? corner - 1 : 0; break;
            case U'"': straight ^= 1; break;
            default: break;
        }
    }
    return curly > 0 || corner > 0 || straight != 0;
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
            if (sv m = mark_at(t, i, kClauseMarks); !m.empty() && !inside_ascii_word(t, i, m)) {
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
            const sv last_words = text::trim(t.substr(last.begin, last.end - last.begin));
            const bool tag = sentence.size() > 1 && text::char_count(last_words) <= 4;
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
    if (quoted(r.text.substr(0, pos))) return false;
    // After a time clause in its sentence (你买房子时，我才23岁) the clause tells of then.
    for (const Clause& k : r.clauses) {
        if (k.sentence_begin != c->sentence_begin || k.begin >= c->begin) continue;
        if (time_clause(clean_value(r.text.substr(k.begin, k.end - k.begin)))) return false;
    }
    if (negation_in(r.text.substr(c->begin, negation_limit - c->begin))) return false;
    // Someone else's words: a verb of saying before the marker in its sentence, said by other
    // than 我 and not a turn of phrase (顺便说一下, 说实话).
    const sv before = r.text.substr(c->sentence_begin, pos - c->sentence_begin);
    for (sv v : kSpeech) {
        for (size_t p = find_literal(before, v); p != npos; p = find_literal(before, v, p + 1)) {
            const size_t at = c->sentence_begin + p;
            if (!r.at_break(at) || !r.at_break(at + v.size())) continue;
            const sv said_by = before.substr(0, p);
            const sv said = r.text.substr(at + v.size());
            if (said_by.ends_with(kI) || ends_any(said_by, kPhraseLeads) ||
                starts_any(said, kPhraseTails))
                continue;
            return false;
        }
    }
    return true;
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

bool time_clause(sv v) {
    static constexpr sv kWhen[] = {"时", "时候", "那会儿", "期间", "之前", "以后", "之后"};
    for (sv w : kWhen)
        if (v.ends_with(w)) return true;
    return false;
}

bool runs_on(sv v) {
    static constexpr sv kRunOn[] = {"时候", "的时", "很", "非常", "太", "挺", "不", "没", "觉得"};
    return holds_any(v, kRunOn);
}

bool judgement(sv v) {
    static constexpr sv kJudgements[] = {"白痴", "笨蛋", "傻瓜", "混蛋", "蠢货", "疯子", "傻子",
                                         "好人", "坏人", "怪人", "废物", "天才", "蠢蛋", "骗子",
                                         "懦夫", "怪物", "失败者", "王八蛋"};
    for (sv j : kJudgements)
        if (v.ends_with(j)) return true;
    return false;
}

bool action_in_progress(sv v) {
    static constexpr sv kVerbs[] = {"想", "看", "等", "找", "说", "忙", "玩", "吃", "听", "写",
                                    "学", "考虑", "准备", "努力", "试", "打", "睡", "洗", "开"};
    return starts_any(v, kVerbs);
}

bool holds_clause_mark(sv v) {
    for (size_t i = 0; i < v.size();) {
        if (!mark_at(v, i, kSentenceMarks).empty()) return true;
        if (sv m = mark_at(v, i, kClauseMarks); !m.empty() && !inside_ascii_word(v, i, m))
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

bool name_like(sv v, size_t max_chars) {
    v = text::trim(v);
    if (v.empty() || empty_reference(v) || v.ends_with("人")) return false;
    for (sv n : kPersonNouns)
        if (v == n) return false;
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
    // Titles written before a name are no name (Dr. 罗斯).
    static constexpr sv kTitles[] = {"Dr", "Mr", "Mrs", "Ms", "Miss", "Prof", "Sir"};
    for (sv t : kTitles)
        if (v == t) return false;
    return chars >= 1 && chars <= (dot || latin ? std::max<size_t>(20, max_chars) : max_chars);
}

bool language_like(sv v) {
    static constexpr sv kJoins[] = {"和", "、", "跟", "与", "还有", "以及"};
    static constexpr sv kEnds[] = {"语", "文", "话"};
    size_t start = 0;
    bool any = false;
    for (size_t i = 0; i <= v.size();) {
        sv hit;
        if (i < v.size())
            for (sv j : kJoins)
                if (v.substr(i).starts_with(j)) hit = j;
        if (i == v.size() || !hit.empty()) {
            const sv part = text::trim(v.substr(start, i - start));
            const size_t n = text::char_count(part);
            if (n < 2 || n > 5 || empty_reference(part) || !ends_any(part, kEnds))
                return false;
            any = true;
            if (i == v.size()) break;
            i += hit.size();
            start = i;
            continue;
        }
        text::decode_utf8(v, i);
    }
    return any;
}

namespace {

// The first item of a list written with 、 (北京、上海): a rule that files one value files it.
sv first_item(sv v) {
    const size_t p = find_literal(v, "、");
    return p == npos ? v : v.substr(0, p);
}

}  // namespace

std::optional<sv> value_after(sv t, sv marker, const Accept& accept, bool end_free) {
    if (find_literal(t, marker) == npos) return std::nullopt;
    const Reading& r = reading_of(t);
    for (size_t p = find_literal(r.text, marker); p != npos;
         p = find_literal(r.text, marker, p + 1)) {
        if (!sound_marker(r, p, marker.size(), end_free)) continue;
        const Clause* c = r.clause_of(p);
        const size_t from = p + marker.size();
        const sv v = clean_value(first_item(r.text.substr(from, c->end - from)));
        if (v.empty() || empty_reference(v) || !accept(v)) continue;
        return t.substr(static_cast<size_t>(v.data() - r.text.data()), v.size());
    }
    return std::nullopt;
}

std::optional<sv> value_between(sv t, sv start, sv end, const Accept& accept) {
    if (find_literal(t, start) == npos || find_literal(t, end) == npos) return std::nullopt;
    const Reading& r = reading_of(t);
    for (size_t p = find_literal(r.text, start); p != npos;
         p = find_literal(r.text, start, p + 1)) {
        if (!sound_marker(r, p, start.size(), true)) continue;
        const Clause* c = r.clause_of(p);
        const size_t from = p + start.size();
        const sv clause = r.text.substr(from, c->end - from);
        const size_t e = find_literal(clause, end);
        // The end word must stand as written, and no negation come before it (我在北京没工作).
        if (e == npos || !r.at_break(from + e)) continue;
        if (!sound_marker(r, p, from + e + end.size() - p, true)) continue;
        const sv v = clean_value(first_item(clause.substr(0, e)));
        if (v.empty() || empty_reference(v) || !accept(v)) continue;
        return t.substr(static_cast<size_t>(v.data() - r.text.data()), v.size());
    }
    return std::nullopt;
}

}  // namespace norvex_core::rules::zh
