// The tables of the broader Chinese reader, each beside the code that reads it. Every marker
// is checked with zh::sound_marker, so the guards of rules/zh_reading.h hold for every row.
#include "rules/zh_statement_phrases.h"

#include <algorithm>
#include <iterator>

#include "rules/phrase_reading.h"
#include "rules/zh_reading.h"
#include "support/find.h"
#include "support/text.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
using text::find_literal;
using zh::Reading;
constexpr size_t npos = sv::npos;
constexpr sv kI = "我";
constexpr sv kIs = "是";
constexpr sv kOf = "的";

// What a value must be for its row to file it.
enum class Kind { Place, Org, Job, Name, Number, Date, Phone, Email, Thing, Fixed };

// 我, then words that qualify the verb without changing what is stated, then the verb.
constexpr sv kAdverbs[] = {
    "现在", "目前", "一直", "也",   "还",   "都",   "已经", "刚",   "刚刚", "去年",
    "今年", "从小", "本来", "其实", "正",   "就",   "早就", "真的", "很",   "特别",
    "非常", "超",   "挺",   "蛮",   "确实", "的确", "后来", "正是", "可是", "但",
    "才",   "只有", "快",   "最",   "真",   "超级", "有点", "比较", "更",   "太"};

// A fact row: 我 [adverbs] verb value [close]. An empty close reads to the clause end; a row
// with a fixed value files it when the verb is said.
struct FactRow {
    sv verb, close, predicate;
    Kind kind;
    sv fixed = {};
};

constexpr FactRow kZhSelfFacts[] = {
    // name
    {"叫", "", "name", Kind::Name},
    {"的名字叫", "", "name", Kind::Name},
    {"的名字是", "", "name", Kind::Name},
    {"名字叫", "", "name", Kind::Name},
    {"名字是", "", "name", Kind::Name},
    // residence and moves
    {"住在", "", "lives_in", Kind::Place},
    {"居住在", "", "lives_in", Kind::Place},
    {"生活在", "", "lives_in", Kind::Place},
    {"搬到了", "", "lives_in", Kind::Place},
    {"搬到", "", "lives_in", Kind::Place},
    {"搬去了", "", "lives_in", Kind::Place},
    {"家住在", "", "lives_in", Kind::Place},
    {"在", "住", "lives_in", Kind::Place},
    {"在", "生活", "lives_in", Kind::Place},
    // origin
    {"来自", "", "from", Kind::Place},
    {"老家是", "", "from", Kind::Place},
    {"老家在", "", "from", Kind::Place},
    {"是", "人", "from", Kind::Place},
    {"出生在", "", "from", Kind::Place},
    {"在", "出生", "from", Kind::Place},
    {"在", "长大", "from", Kind::Place},
    {"是在", "长大", "from", Kind::Place},
    // employer and job
    {"在", "工作", "works_at", Kind::Org},
    {"在", "上班", "works_at", Kind::Org},
    {"在", "实习", "works_at", Kind::Org},
    {"就职于", "", "works_at", Kind::Org},
    {"供职于", "", "works_at", Kind::Org},
    {"是一名", "", "is_a", Kind::Job},
    {"是一个", "", "is_a", Kind::Job},
    {"是一位", "", "is_a", Kind::Job},
    {"是个", "", "is_a", Kind::Job},
    {"是", "", "is_a", Kind::Job},
    {"当", "", "is_a", Kind::Job},
    // school and major
    {"在", "读书", "studies_at", Kind::Org},
    {"在", "上学", "studies_at", Kind::Org},
    {"在", "念书", "studies_at", Kind::Org},
    {"在", "读大学", "studies_at", Kind::Org},
    {"在", "上大学", "studies_at", Kind::Org},
    {"就读于", "", "studies_at", Kind::Org},
    {"学的是", "", "studies", Kind::Thing},
    {"的专业是", "", "studies", Kind::Thing},
    {"专业是", "", "studies", Kind::Thing},
    {"主修", "", "studies", Kind::Thing},
    // age and birthday
    {"今年", "岁", "age", Kind::Number},
    {"", "岁", "age", Kind::Number},
    {"的生日是", "", "birthday", Kind::Date},
    {"生日是", "", "birthday", Kind::Date},
    {"的生日在", "", "birthday", Kind::Date},
    {"出生于", "", "birthday", Kind::Date},
    // allergies and diet
    {"对", "过敏", "allergic_to", Kind::Thing},
    {"吃素", "", "diet", Kind::Fixed, "素食"},
    {"是素食者", "", "diet", Kind::Fixed, "素食"},
    {"是素食主义者", "", "diet", Kind::Fixed, "素食"},
    {"是吃素的", "", "diet", Kind::Fixed, "素食"},
    // contacts
    {"的电话是", "", "phone", Kind::Phone},
    {"的电话号码是", "", "phone", Kind::Phone},
    {"的手机号是", "", "phone", Kind::Phone},
    {"的手机号码是", "", "phone", Kind::Phone},
    {"的手机是", "", "phone", Kind::Phone},
    {"的手机号", "", "phone", Kind::Phone},
    {"的手机号码", "", "phone", Kind::Phone},
    {"的电话号码", "", "phone", Kind::Phone},
    {"的新号码是", "", "phone", Kind::Phone},
    {"的号码是", "", "phone", Kind::Phone},
    {"的邮箱是", "", "email", Kind::Email},
    {"的邮箱地址是", "", "email", Kind::Email},
    {"的电子邮件是", "", "email", Kind::Email},
    {"的邮箱", "", "email", Kind::Email},
    {"的邮箱地址", "", "email", Kind::Email},
};

// Words a job or identity ends in (护士, 工程师, 学生, ...), and words that end so but name
// none (一员 is a member of something, 大家 everyone).
constexpr sv kJobEnds[] = {"师",   "员",   "生",   "家",   "者",   "手",   "官",   "士",
                           "警",   "匠",   "工",   "长",   "卫",   "模特", "会计", "秘书",
                           "助理", "老板", "经理", "总监", "司机", "主播", "商人", "教授"};
constexpr sv kNotJobs[] = {"一员", "成员", "素食者", "主义者", "大家", "人家", "先生",
                           "学生会", "回家", "在家", "老家", "自家"};
// Classifiers before a job (一名护士), longest first.
constexpr sv kClassifiers[] = {"一个", "一名", "一位", "个", "名", "位"};

// Words before 人 that describe a person rather than place them (好人, 男人, ...).
constexpr sv kNotPlaces[] = {"好",   "坏",   "男",   "女",   "大",   "老",   "年轻", "有钱",
                             "穷",   "普通", "正常", "聪明", "外",   "本地", "个",   "一个"};
constexpr sv kCnDigits = "〇零一二两三四五六七八九十百";

// Words that join the items of a list: 猫和狗, 中文、英语.
constexpr sv kListJoins[] = {"、", "和", "跟", "与", "还有", "以及"};

std::vector<sv> split_list(sv v) {
    std::vector<sv> parts;
    size_t start = 0;
    for (size_t i = 0; i < v.size();) {
        sv rest = v.substr(i);
        sv hit;
        for (sv j : kListJoins)
            if (rest.starts_with(j)) hit = j;
        if (!hit.empty()) {
            parts.push_back(zh::clean_value(v.substr(start, i - start)));
            i += hit.size();
            start = i;
            continue;
        }
        text::decode_utf8(v, i);
    }
    parts.push_back(zh::clean_value(v.substr(start)));
    return parts;
}

bool chars_within(sv v, size_t lo, size_t hi) {
    const size_t n = text::char_count(v);
    return n >= lo && n <= hi;
}

bool all_numeral(sv v) {
    if (v.empty()) return false;
    for (size_t i = 0; i < v.size();) {
        const size_t start = i;
        const char32_t c = text::decode_utf8(v, i);
        if (c >= U'0' && c <= U'9') continue;
        if (find_literal(kCnDigits, v.substr(start, i - start)) == npos) return false;
    }
    return true;
}

bool job_like(sv v) {
    if (!chars_within(v, 1, 8) || zh::empty_reference(v) || zh::holds_clause_mark(v))
        return false;
    for (sv n : kNotJobs)
        if (v.ends_with(n)) return false;
    if (zh::judgement(v)) return false;
    for (sv e : kJobEnds)
        if (v.ends_with(e)) return true;
    return false;
}

// A value of its kind as filed, or nothing.
std::optional<std::string> value_of(sv v, Kind kind) {
    if (zh::holds_clause_mark(v)) return std::nullopt;
    switch (kind) {
        case Kind::Place:
        case Kind::Org:
            if (!chars_within(v, 1, kind == Kind::Place ? 10 : 14) || zh::empty_reference(v))
                return std::nullopt;
            // 我住在…时: a time clause ("when I lived at"), not where the speaker lives.
            if (zh::time_clause(v) || zh::runs_on(v)) return std::nullopt;
            return std::string(v);
        case Kind::Thing:
            if (!chars_within(v, 1, 12) || zh::empty_reference(v)) return std::nullopt;
            return std::string(v);
        case Kind::Job: {
            // 我是医院的护士: the identity is what follows the last 的, without its classifier.
            if (size_t d = v.rfind(kOf); d != npos) v = v.substr(d + kOf.size());
            for (sv c : kClassifiers)
                if (v.starts_with(c)) {
                    v.remove_prefix(c.size());
                    break;
                }
            if (!job_like(v)) return std::nullopt;
            return std::string(v);
        }
        case Kind::Name:
            if (!zh::name_like(v)) return std::nullopt;
            return std::string(v);
        case Kind::Number: {
            if (!all_numeral(v) || !chars_within(v, 1, 4)) return std::nullopt;
            std::string out(v);
            out += "岁";
            return out;
        }
        case Kind::Date: {
            if (!chars_within(v, 2, 14) || zh::empty_reference(v)) return std::nullopt;
            const bool dated = find_literal(v, "月") != npos || find_literal(v, "号") != npos ||
                               find_literal(v, "日") != npos ||
                               v.find_first_of("0123456789") != npos;
            if (!dated) return std::nullopt;
            return std::string(v);
        }
        case Kind::Phone: {
            size_t digits = 0;
            for (char c : v) {
                if (c >= '0' && c <= '9') ++digits;
                else if (c != '-' && c != ' ' && c != '+' && c != '(' && c != ')')
                    return std::nullopt;
            }
            if (digits < 5 || digits > 20) return std::nullopt;
            return std::string(text::trim(v));
        }
        case Kind::Email: {
            const size_t at = v.find('@');
            if (at == npos || at == 0 || v.find('.', at) == npos ||
                v.find_first_of(" \t") != npos)
                return std::nullopt;
            for (char c : v)
                if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            return std::string(v);
        }
        case Kind::Fixed:
            break;
    }
    return std::nullopt;
}

size_t offset(const Reading& r, sv piece) {
    return static_cast<size_t>(piece.data() - r.text.data());
}

// Where the 我 that governs a verb at verb_pos stands, when only adverbs lie between them;
// npos otherwise.
size_t subject_before(const Reading& r, const zh::Clause& c, size_t verb_pos) {
    sv before = r.text.substr(c.begin, verb_pos - c.begin);
    for (bool changed = true; changed && !before.ends_with(kI);) {
        changed = false;
        for (sv a : kAdverbs)
            if (before.ends_with(a)) {
                before.remove_suffix(a.size());
                changed = true;
                break;
            }
    }
    if (!before.ends_with(kI)) return npos;
    return c.begin + before.size() - kI.size();
}

// Every place where 我 [adverbs] verb stands soundly, as the end of the verb and its clause.
template <typename Each>
void each_self_verb(const Reading& r, sv verb, bool end_free, Each each) {
    if (verb.empty()) {
        for (size_t p = find_literal(r.text, kI); p != npos; p = find_literal(r.text, kI, p + 1))
            if (zh::sound_marker(r, p, kI.size(), true)) each(p + kI.size(), *r.clause_of(p));
        return;
    }
    for (size_t v = find_literal(r.text, verb); v != npos; v = find_literal(r.text, verb, v + 1)) {
        const zh::Clause* c = r.clause_of(v);
        if (c == nullptr) continue;
        const size_t s = subject_before(r, *c, v);
        if (s == npos) continue;
        if (!zh::sound_marker(r, s, v + verb.size() - s, end_free)) continue;
        each(v + verb.size(), *c);
    }
}

struct Sink {
    std::vector<InferredFact>& facts;
    std::vector<InferredPreference>& preferences;
    std::vector<InferredRelationship>& relationships;

    void fact(sv predicate, std::string value, float confidence) {
        InferredFact f{"User", std::string(predicate), std::move(value), confidence};
        for (const InferredFact& g : facts)
            if (g.predicate == f.predicate && g.object == f.object) return;
        facts.push_back(std::move(f));
    }
    void preference(sv key, sv value, float confidence) {
        for (const InferredPreference& g : preferences)
            if (g.key == key && g.value == value) return;
        preferences.push_back({std::string(key), std::string(value), confidence});
    }
    void relationship(sv a, sv b, sv relation) {
        if (a.empty() || b.empty() || a == b) return;
        for (const InferredRelationship& g : relationships)
            if (g.person_a == a && g.person_b == b && g.relation == relation) return;
        relationships.push_back({std::string(a), std::string(b), std::string(relation),
                                 kDirectConfidence});
    }
};

void read_self_facts(const Reading& r, Sink& out) {
    for (const FactRow& row : kZhSelfFacts) {
        // A row that reads to the clause end needs its verb to end a word; a closing word
        // shows where the value ends, so the verb may run into it (我在|北京 vs 我在北京).
        const bool end_free = !row.close.empty() && !row.verb.empty();
        each_self_verb(r, row.verb, end_free, [&](size_t after, const zh::Clause& cl) {
            if (row.kind == Kind::Fixed) {
                out.fact(row.predicate, std::string(row.fixed), kDirectConfidence);
                return;
            }
            sv raw = r.text.substr(after, cl.end - after);
            if (!row.close.empty()) {
                const size_t e = find_literal(raw, row.close);
                if (e == npos) return;
                // The closing word must stand as written: 北京|人, never 好人.
                if ((row.kind != Kind::Number && !r.at_break(after + e)) ||
                    (row.predicate == "from" && row.close == "人" &&
                     !r.at_break(after + e + row.close.size())))
                    return;
                // A closing word that ends the statement must end its clause: 我4岁的时候
                // dates something else.
                if (row.kind == Kind::Number &&
                    !zh::clean_value(raw.substr(e + row.close.size())).empty())
                    return;
                raw = raw.substr(0, e);
            }
            sv v = zh::clean_value(raw);
            // 我才26岁: the words before an age qualify it.
            if (row.kind == Kind::Number)
                for (bool stripped = true; stripped;) {
                    stripped = false;
                    for (sv a : kAdverbs)
                        if (v.starts_with(a)) {
                            v.remove_prefix(a.size());
                            stripped = true;
                        }
                }
            if (row.verb == "在" && zh::action_in_progress(v)) return;
            if (row.predicate == "from" && row.close == "人")
                for (sv n : kNotPlaces)
                    if (v == n) return;
            if (auto value = value_of(v, row.kind))
                out.fact(row.predicate, std::move(*value),
                         row.kind == Kind::Name ? kExplicitConfidence : kDirectConfidence);
        });
    }
}

// Words a name after 我是 does not start or end with: adverbs, reasons and questions before,
// noun endings after (我是鸭子, 我是好奇, 我是因为...).
constexpr sv kNotNameStarts[] = {"因", "很", "好", "真", "最", "太", "对", "错", "怎", "胡", "想",
                                 "来", "去", "有", "怕", "开", "第", "唯", "多", "少", "住", "做",
                                 "走", "晕", "喝", "玩", "买", "打", "睡", "坐", "站", "跑", "带",
                                 "拿", "用", "安", "同", "异", "前", "后"};
constexpr sv kStill = "还";
constexpr sv kNotNameEnds[] = {"子", "们", "者", "家", "的", "了", "样", "么", "意思"};

// Whether v is made of two or more words the breaker knows (胡说|八道): a phrase, not a name.
bool known_phrase(const Reading& r, sv v) {
    const size_t base = offset(r, v);
    size_t words = 0, single = 0;
    for (auto it = std::lower_bound(r.breaks.begin(), r.breaks.end(), base);
         it != r.breaks.end() && *it < base + v.size(); ++it) {
        const size_t next = *(it + 1);
        ++words;
        single += text::char_count(r.text.substr(*it, next - *it)) == 1;
    }
    return words >= 2 && single == 0;
}

// 我是瑞秋: a name standing alone as the clause, 2 to 4 characters (or a name with a middle
// dot), not a job, judgement or word for a person, nor a phrase of known words.
void read_i_am_name(const Reading& r, Sink& out) {
    each_self_verb(r, "是", false, [&](size_t after, const zh::Clause& c) {
        // 我还是走好了: 还是 is "had better", not "am".
        if (r.text.substr(0, after - kIs.size()).ends_with(kStill)) return;
        const sv raw = r.text.substr(after, c.end - after);
        const sv v = zh::clean_value(raw);
        if (v.empty() || text::trim(raw).ends_with("的")) return;
        const bool dotted = find_literal(v, "·") != npos;
        if (!zh::name_like(v) || job_like(v) || zh::judgement(v)) return;
        if (!dotted) {
            if (!chars_within(v, 2, 4)) return;
            for (sv n : kNotNameStarts)
                if (v.starts_with(n)) return;
            for (sv n : kNotNameEnds)
                if (v.ends_with(n)) return;
            if (!zh::unknown_words(r, v) && known_phrase(r, v)) return;
        }
        out.fact("name", std::string(v), kLooseConfidence);
        // 我是科特，这里的教授: a job standing alone as the next clause is the speaker's.
        for (const zh::Clause& next : r.clauses) {
            if (next.begin <= c.end) continue;
            if (next.sentence_begin != c.sentence_begin ||
                !zh::sound_marker(r, next.begin, next.end - next.begin, true))
                break;
            if (auto job = value_of(zh::clean_value(r.text.substr(next.begin, next.end - next.begin)),
                                    Kind::Job))
                out.fact("is_a", std::move(*job), kLooseConfidence);
            break;
        }
    });
}

// ---- work as: 我在一家医院当护士 gives the employer and the job ----

constexpr sv kAt = "在";
constexpr sv kWorkAs = "当";
constexpr sv kOrgClassifiers[] = {"一家", "一所", "一个", "家"};

void read_work_as(const Reading& r, Sink& out) {
    each_self_verb(r, kAt, true, [&](size_t after, const zh::Clause& c) {
        const sv rest = r.text.substr(after, c.end - after);
        const size_t p = find_literal(rest, kWorkAs);
        if (p == npos || !r.at_break(after + p) || !r.at_break(after + p + kWorkAs.size())) return;
        sv org = zh::clean_value(rest.substr(0, p));
        for (sv k : kOrgClassifiers)
            if (org.starts_with(k) && org.size() > k.size()) {
                org.remove_prefix(k.size());
                break;
            }
        auto employer = value_of(org, Kind::Org);
        auto job = value_of(zh::clean_value(rest.substr(p + kWorkAs.size())), Kind::Job);
        if (!employer || !job || zh::action_in_progress(org)) return;
        out.fact("works_at", std::move(*employer), kDirectConfidence);
        out.fact("is_a", std::move(*job), kLooseConfidence);
    });
}

// ---- pets: 我养了一只猫叫咪咪, 我的狗叫旺财, 我有一只兔子 ----

constexpr sv kPets[] = {"猫咪", "小猫", "小狗", "狗狗", "兔子", "仓鼠", "鹦鹉", "乌龟",
                        "金鱼", "鸭子", "猴子", "蜥蜴", "猫",   "狗",   "鸟",   "鱼"};
constexpr sv kPetVerbs[] = {"养了一只", "养了一条", "养了只", "养了", "养着",
                                         "有一只",   "有一条",   "有只"};
constexpr sv kPetOwners[] = {"的", "家的", "家"};
constexpr sv kCalled = "叫";

sv pet_at(sv rest) {
    for (sv p : kPets)
        if (rest.starts_with(p)) return p;
    return {};
}

void read_pets(const Reading& r, Sink& out) {
    auto file = [&](size_t after_kind, sv kind, const zh::Clause& c) {
        if (after_kind > c.end) return;
        sv rest = r.text.substr(after_kind, c.end - after_kind);
        if (rest.starts_with(kCalled)) {
            const sv name = zh::clean_value(rest.substr(kCalled.size()));
            if (zh::name_like(name)) {
                out.fact("has_pet", std::string(name), kDirectConfidence);
                return;
            }
        }
        if (zh::clean_value(rest).empty())
            out.fact("has_pet", std::string(kind), kDirectConfidence);
    };
    for (sv verb : kPetVerbs)
        each_self_verb(r, verb, true, [&](size_t after, const zh::Clause& c) {
            if (sv kind = pet_at(r.text.substr(after, c.end - after)); !kind.empty())
                file(after + kind.size(), kind, c);
        });
    // 我的狗叫旺财: the pet is named only with 叫.
    for (sv owner : kPetOwners) {
        std::string marker = std::string(kI) + std::string(owner);
        for (size_t p = find_literal(r.text, marker); p != npos;
             p = find_literal(r.text, marker, p + 1)) {
            const size_t after = p + marker.size();
            sv kind = pet_at(r.text.substr(after));
            if (kind.empty() || !r.text.substr(after + kind.size()).starts_with(kCalled)) continue;
            const size_t span = marker.size() + kind.size() + kCalled.size();
            if (!zh::sound_marker(r, p, span, true)) continue;
            const zh::Clause* c = r.clause_of(p);
            const size_t from = after + kind.size() + kCalled.size();
            if (from > c->end) continue;
            const sv name = zh::clean_value(r.text.substr(from, c->end - from));
            if (zh::name_like(name)) out.fact("has_pet", std::string(name), kDirectConfidence);
        }
    }
}

// ---- preferences ----

struct PrefRow {
    sv verb, key;
    float confidence;
    bool negating = false;  // the verb holds its own negation (不喜欢)
};
constexpr PrefRow kZhSelfPreferences[] = {
    {"喜欢", "likes", kLikeConfidence},
    {"爱", "likes", kLikeConfidence},
    {"热爱", "likes", kLikeConfidence},
    {"最爱", "likes", kLikeConfidence},
    {"超爱", "likes", kLikeConfidence},
    {"迷上了", "likes", kLikeConfidence},
    {"讨厌", "dislikes", kLikeConfidence},
    {"恨", "dislikes", kLikeConfidence},
    {"受不了", "dislikes", kLikeConfidence, true},
    {"不喜欢", "dislikes", kLikeConfidence, true},
    {"不爱", "dislikes", kLikeConfidence, true},
    {"讨厌死", "dislikes", kLikeConfidence},
};

constexpr sv kLanguageEnds[] = {"语", "文", "话", "Chinese"};
constexpr sv kSpeakVerbs[] = {"会说", "说", "会讲", "讲", "说得一口"};
constexpr sv kFavourites[] = {"最喜欢的", "最爱的"};

void read_preferences(const Reading& r, Sink& out) {
    for (const PrefRow& row : kZhSelfPreferences) {
        for (size_t v = find_literal(r.text, row.verb); v != npos;
             v = find_literal(r.text, row.verb, v + 1)) {
            const zh::Clause* c = r.clause_of(v);
            if (c == nullptr) continue;
            const size_t s = subject_before(r, *c, v);
            if (s == npos) continue;
            const size_t after = v + row.verb.size();
            if (!zh::sound_marker(r, s, after - s, false, row.negating ? v : npos)) continue;
            const sv rest = zh::clean_value(r.text.substr(after, c->end - after));
            // 我喜欢的X是Y is a favourite, not a like.
            if (rest.starts_with("的") || rest.empty() || zh::empty_reference(rest)) continue;
            for (sv item : split_list(rest))
                if (chars_within(item, 1, 12) && !zh::empty_reference(item))
                    out.preference(row.key, item, row.confidence);
        }
    }
    for (sv fav : kFavourites) {
        each_self_verb(r, fav, true, [&](size_t after, const zh::Clause& c) {
            const sv rest = r.text.substr(after, c.end - after);
            const size_t is = find_literal(rest, kIs);
            if (is == npos) return;
            const sv key = zh::clean_value(rest.substr(0, is));
            const sv value = zh::clean_value(rest.substr(is + kIs.size()));
            if (!chars_within(key, 1, 6) || zh::empty_reference(key)) return;
            if (!chars_within(value, 1, 12) || zh::empty_reference(value)) return;
            out.preference(key, value, kExplicitConfidence);
        });
    }
    for (sv verb : kSpeakVerbs) {
        each_self_verb(r, verb, false, [&](size_t after, const zh::Clause& c) {
            for (sv item : split_list(zh::clean_value(r.text.substr(after, c.end - after)))) {
                if (!chars_within(item, 2, 5) || zh::empty_reference(item)) return;
                bool language = false;
                for (sv e : kLanguageEnds) language |= item.ends_with(e);
                if (!language) return;
                out.preference("language", item, kDirectConfidence);
            }
        });
    }
}

// ---- relationships ----

// A term, what its holder is to the other person (妈妈: the holder is parent_of the other),
// and what the other is to the holder.
struct TermRow {
    sv term, holder, other;
};
constexpr TermRow kZhRelationTerms[] = {
    {"最好的朋友", "friend_of", "friend_of"}, {"好朋友", "friend_of", "friend_of"},
    {"男朋友", "dating", "dating"},           {"女朋友", "dating", "dating"},
    {"男友", "dating", "dating"},             {"女友", "dating", "dating"},
    {"未婚夫", "partner_of", "partner_of"},   {"未婚妻", "partner_of", "partner_of"},
    {"朋友", "friend_of", "friend_of"},       {"好友", "friend_of", "friend_of"},
    {"闺蜜", "friend_of", "friend_of"},       {"哥们", "friend_of", "friend_of"},
    {"死党", "friend_of", "friend_of"},       {"同事", "colleague_of", "colleague_of"},
    {"室友", "roommate_of", "roommate_of"},   {"邻居", "neighbor_of", "neighbor_of"},
    {"同学", "classmate_of", "classmate_of"}, {"老板", "manages", "reports_to"},
    {"上司", "manages", "reports_to"},        {"领导", "manages", "reports_to"},
    {"经理", "manages", "reports_to"},        {"主管", "manages", "reports_to"},
    {"下属", "reports_to", "manages"},        {"手下", "reports_to", "manages"},
    {"老公", "spouse_of", "spouse_of"},       {"老婆", "spouse_of", "spouse_of"},
    {"丈夫", "spouse_of", "spouse_of"},       {"妻子", "spouse_of", "spouse_of"},
    {"太太", "spouse_of", "spouse_of"},       {"前妻", "", ""},
    {"前夫", "", ""},                         {"前男友", "", ""},
    {"前女友", "", ""},                       {"哥哥", "sibling_of", "sibling_of"},
    {"姐姐", "sibling_of", "sibling_of"},     {"弟弟", "sibling_of", "sibling_of"},
    {"妹妹", "sibling_of", "sibling_of"},     {"兄弟", "sibling_of", "sibling_of"},
    {"姐妹", "sibling_of", "sibling_of"},     {"哥", "sibling_of", "sibling_of"},
    {"姐", "sibling_of", "sibling_of"},       {"弟", "sibling_of", "sibling_of"},
    {"妹", "sibling_of", "sibling_of"},       {"爸爸", "parent_of", "child_of"},
    {"妈妈", "parent_of", "child_of"},        {"父亲", "parent_of", "child_of"},
    {"母亲", "parent_of", "child_of"},        {"老爸", "parent_of", "child_of"},
    {"老妈", "parent_of", "child_of"},        {"爸", "parent_of", "child_of"},
    {"妈", "parent_of", "child_of"},          {"儿子", "child_of", "parent_of"},
    {"女儿", "child_of", "parent_of"},        {"孩子", "child_of", "parent_of"},
    {"表哥", "relative_of", "relative_of"},   {"表姐", "relative_of", "relative_of"},
    {"表弟", "relative_of", "relative_of"},   {"表妹", "relative_of", "relative_of"},
    {"堂哥", "relative_of", "relative_of"},   {"堂姐", "relative_of", "relative_of"},
    {"堂弟", "relative_of", "relative_of"},   {"堂妹", "relative_of", "relative_of"},
    {"叔叔", "relative_of", "relative_of"},   {"阿姨", "relative_of", "relative_of"},
    {"姑姑", "relative_of", "relative_of"},   {"舅舅", "relative_of", "relative_of"},
    {"舅妈", "relative_of", "relative_of"},   {"婶婶", "relative_of", "relative_of"},
    {"伯伯", "relative_of", "relative_of"},   {"伯父", "relative_of", "relative_of"},
    {"伯母", "relative_of", "relative_of"},   {"姨妈", "relative_of", "relative_of"},
    {"爷爷", "relative_of", "relative_of"},   {"奶奶", "relative_of", "relative_of"},
    {"外公", "relative_of", "relative_of"},   {"外婆", "relative_of", "relative_of"},
    {"姥姥", "relative_of", "relative_of"},   {"姥爷", "relative_of", "relative_of"},
    {"祖父", "relative_of", "relative_of"},   {"祖母", "relative_of", "relative_of"},
    {"孙子", "relative_of", "relative_of"},   {"孙女", "relative_of", "relative_of"},
    {"侄子", "relative_of", "relative_of"},   {"侄女", "relative_of", "relative_of"},
    {"外甥", "relative_of", "relative_of"},   {"外甥女", "relative_of", "relative_of"},
    {"岳父", "relative_of", "relative_of"},   {"岳母", "relative_of", "relative_of"},
    {"公公", "relative_of", "relative_of"},   {"婆婆", "relative_of", "relative_of"},
    {"姐夫", "relative_of", "relative_of"},   {"嫂子", "relative_of", "relative_of"},
    {"妹夫", "relative_of", "relative_of"},   {"亲戚", "relative_of", "relative_of"},
};

// Words between an owner (我的, 小明的) and a term that leave the tie as it is.
constexpr sv kTermAdjectives[] = {"最好的", "最要好的", "亲爱的", "最亲的", "好", "亲",
                                  "新",     "怪",       "老"};
constexpr sv kWeOf = "我们的";
constexpr sv kSelf = "自我";
// Words that open a clause before a name without being part of it.
constexpr sv kOpeners[] = {"嗯", "哦", "对", "是的", "其实", "而且", "因为", "所以",
                           "但是", "可是", "还有", "不过", "好吧", "那么", "这是", "这位是"};
// Words that join two owners: 莫妮卡和钱德勒的朋友.
constexpr sv kAnds[] = {"和", "与", "跟"};
// Endings of a place or body, never a person's name (公司的老板).
constexpr sv kPlaceEnds[] = {"司", "院", "校", "店", "厅", "馆", "部", "局", "所", "会", "班",
                             "组", "队", "国", "市", "省", "区", "家", "里", "边", "城", "楼"};
constexpr sv kNamedAs[] = {"叫做", "名叫", "叫", "是"};

// The longest term at pos, as a word of its own.
const TermRow* term_at(const Reading& r, size_t pos) {
    const TermRow* best = nullptr;
    const sv rest = r.text.substr(pos);
    for (const TermRow& t : kZhRelationTerms)
        if (rest.starts_with(t.term) && (best == nullptr || t.term.size() > best->term.size()))
            best = &t;
    if (best == nullptr || !r.at_break(pos)) return nullptr;
    // A one-character term must end a word too (我姐 but not 姐夫 read as 姐).
    if (!r.at_break(pos + best->term.size()) && text::char_count(best->term) == 1) return nullptr;
    return best;
}

bool is_term(sv v) {
    for (const TermRow& t : kZhRelationTerms)
        if (v == t.term) return true;
    return false;
}

// Whether the words of v look like a name the breaker does not know whole: at least one of them
// a single character (小|红, 克里|斯), or a name with a middle dot.
bool unfamiliar_name(const Reading& r, sv v) {
    if (find_literal(v, "·") != npos) return true;
    const size_t base = offset(r, v);
    bool single = false;
    for (auto it = std::lower_bound(r.breaks.begin(), r.breaks.end(), base);
         it != r.breaks.end() && *it < base + v.size(); ++it) {
        const size_t next = *std::next(it);
        if (next > base + v.size()) return false;  // v ends inside a word
        single |= text::char_count(r.text.substr(*it, next - *it)) == 1;
    }
    return single && r.at_break(base);
}

// The name right at the start of rest: the whole (cleaned) rest when it is a name (strict: one
// the breaker does not know whole), else the leading words that make one (钱|德 in 钱德指出),
// 2 to 4 characters, ended by a word that is no part of a name.
sv name_at_start(const Reading& r, sv rest, bool strict) {
    for (sv n : kNotNameStarts)
        if (rest.starts_with(n)) return {};
    const sv whole = zh::clean_value(rest);
    const bool name_sized = chars_within(whole, 2, 4) || find_literal(whole, "·") != npos;
    if (zh::name_like(whole) && !is_term(whole) &&
        (!strict || (name_sized && unfamiliar_name(r, whole))))
        return whole;
    const size_t base = offset(r, rest);
    size_t end = 0;
    for (auto it = std::upper_bound(r.breaks.begin(), r.breaks.end(), base);
         it != r.breaks.end() && *it <= base + rest.size(); ++it) {
        const sv run = rest.substr(0, *it - base);
        if (!zh::name_like(run) || text::char_count(run) > 4) break;
        // A word of several characters after two of a name may end the name (钱|德|指出) or
        // continue it (阿尔|伯特): read neither.
        const size_t word_chars = text::char_count(rest.substr(end, *it - base - end));
        if (word_chars > 1 && text::char_count(rest.substr(0, end)) >= 2) return {};
        end = *it - base;
    }
    const sv cut = rest.substr(0, end);
    if (text::char_count(cut) < 2 || is_term(cut) || !unfamiliar_name(r, cut)) return {};
    return cut;
}

// The name right before a 是 that ends at is_pos, within its clause: what follows the openers.
sv name_before_is(const Reading& r, const zh::Clause& c, size_t is_pos) {
    sv v = text::trim(r.text.substr(c.begin, is_pos - c.begin));
    for (bool changed = true; changed;) {
        changed = false;
        for (sv o : kOpeners)
            if (v.starts_with(o)) {
                v = text::trim(v.substr(o.size()));
                changed = true;
            }
    }
    v = zh::clean_value(v);
    if (!zh::name_like(v) || is_term(v)) return {};
    return v;
}

// The owner named right before a 的 at of_pos: the words before it (at most 4 characters,
// or a name with a middle dot) that make a name, never a place or body.
sv owner_before(const Reading& r, const zh::Clause& c, size_t of_pos) {
    size_t start = of_pos;
    sv best;
    for (auto it = std::lower_bound(r.breaks.begin(), r.breaks.end(), of_pos);
         it != r.breaks.begin();) {
        --it;
        if (*it < c.begin) break;
        const sv run = r.text.substr(*it, of_pos - *it);
        if (run.empty()) continue;
        const bool dotted = find_literal(run, "·") != npos;
        if (!zh::name_like(run) || (!dotted && text::char_count(run) > 4)) break;
        start = *it;
        best = run;
    }
    if (best.empty() || is_term(best)) return {};
    for (sv e : kPlaceEnds)
        if (best.ends_with(e)) return {};
    // A known word of four characters is an idiom or phrase (同父异母), not a name.
    if (text::char_count(best) > 3 && !unfamiliar_name(r, best)) return {};
    (void)start;
    return best;
}

// The name a term names after it: 我妹妹叫小红, 我的老板是张三, 我妹妹小红, 我哥哥，罗斯。
sv holder_after(const Reading& r, const zh::Clause& c, size_t term_end) {
    const sv after = r.text.substr(term_end, c.end - term_end);
    for (sv n : kNamedAs)
        if (after.starts_with(n)) {
            const sv rest = after.substr(n.size());
            const sv whole = zh::clean_value(rest);
            if (zh::name_like(whole) && !is_term(whole)) return whole;
            return name_at_start(r, rest, true);
        }
    if (zh::clean_value(after).empty()) {
        // A name standing alone as the next clause of the sentence.
        const zh::Clause* next = nullptr;
        for (const zh::Clause& k : r.clauses)
            if (k.begin > c.end && k.sentence_begin == c.sentence_begin) {
                next = &k;
                break;
            }
        if (next == nullptr || next->question) return {};
        const sv whole = zh::clean_value(r.text.substr(next->begin, next->end - next->begin));
        const bool dotted = find_literal(whole, "·") != npos;
        if (zh::name_like(whole) && !is_term(whole) && (dotted || chars_within(whole, 1, 4)))
            return whole;
        return {};
    }
    return name_at_start(r, after, true);
}


// One tie in a clause: the term at pos, its owner before it (我, 我的, 小明的, with
// adjectives between) and its holder (before 是 when the term ends the clause, else after
// the term).
void read_tie(const Reading& r, const zh::Clause& c, size_t pos, const TermRow& t, sv sender,
              Sink& out) {
    const size_t term_end = pos + t.term.size();
    const bool ends_clause = zh::clean_value(r.text.substr(term_end, c.end - term_end)).empty();
    sv before = r.text.substr(c.begin, pos - c.begin);
    for (sv adj : kTermAdjectives)
        if (before.ends_with(adj)) {
            sv shorter = before.substr(0, before.size() - adj.size());
            if (shorter.ends_with(kI) || shorter.ends_with(kOf)) before = shorter;
            break;
        }
    // The owners: the sender, or names before 的.
    std::vector<sv> owners;
    bool sender_owns = false;
    size_t span_start = npos;
    sv rest_before;
    // 我们的表弟: family of "us" is family of the speaker too.
    const bool family = t.holder == "relative_of" || t.holder == "sibling_of" ||
                        t.holder == "parent_of" || t.holder == "child_of";
    if (family && before.ends_with(kWeOf)) before.remove_suffix(kWeOf.size() - kI.size());
    if (before.ends_with(kI) || (before.ends_with(std::string(kI) + std::string(kOf)))) {
        if (sender.empty()) return;
        if (before.ends_with(kOf)) before.remove_suffix(kOf.size());
        before.remove_suffix(kI.size());
        sender_owns = true;
        span_start = c.begin + before.size();
        rest_before = before;
    } else if (before.ends_with(kOf)) {
        size_t of_pos = c.begin + before.size() - kOf.size();
        for (;;) {
            const sv o = owner_before(r, c, of_pos);
            if (o.empty()) break;
            owners.push_back(o);
            span_start = offset(r, o);
            rest_before = r.text.substr(c.begin, span_start - c.begin);
            sv joined;
            for (sv a : kAnds)
                if (rest_before.ends_with(a)) joined = a;
            if (joined.empty()) break;
            of_pos = span_start - joined.size();
        }
        if (owners.empty()) return;
    } else {
        return;
    }
    // The holder: before 是 when the term ends the clause, else named after the term.
    sv holder;
    bool sender_holds = false;
    if (rest_before.ends_with(kIs) && ends_clause) {
        const size_t is_pos = c.begin + rest_before.size() - kIs.size();
        const sv subject = r.text.substr(c.begin, is_pos - c.begin);
        if (!sender_owns && subject.ends_with(kI) && !subject.ends_with(kSelf) &&
            !sender.empty()) {
            sender_holds = true;  // 我是莫妮卡和钱德勒的朋友
            span_start = is_pos - kI.size();
        } else {
            holder = name_before_is(r, c, is_pos);
            if (holder.empty()) return;
            span_start = offset(r, holder);
        }
    } else {
        holder = holder_after(r, c, term_end);
        if (holder.empty()) return;
    }
    if (!zh::sound_marker(r, span_start, term_end - span_start, true)) return;
    if (sender_owns) {
        if (holder != sender) out.relationship(sender, holder, t.other);
    } else if (sender_holds) {
        for (sv o : owners) out.relationship(sender, o, t.holder);
    } else {
        for (sv o : owners) out.relationship(holder, o, t.holder);
    }
}

// ---- couples: 我和钱德勒结婚了, 罗斯和艾米莉订婚了 ----

struct CoupleRow {
    sv verb, relation;
};
constexpr CoupleRow kZhCouples[] = {{"结婚了", "spouse_of"},   {"订婚了", "partner_of"},
                                    {"正在约会", "dating"},    {"在约会", "dating"},
                                    {"在交往", "dating"},      {"在谈恋爱", "dating"}};
constexpr sv kCoupleAdverbs[] = {"已经", "终于", "刚刚", "刚", "现在", "也", "正", "一直"};

// One side of a couple as filed: the sender for 我, else a name; empty when neither.
sv couple_side(sv v, sv sender) {
    v = text::trim(v);
    if (v == kI) return sender;
    if (!zh::name_like(v) || is_term(v)) return {};
    return v;
}

void read_couples(const Reading& r, sv sender, Sink& out) {
    for (const CoupleRow& row : kZhCouples) {
        for (size_t v = find_literal(r.text, row.verb); v != npos;
             v = find_literal(r.text, row.verb, v + 1)) {
            const zh::Clause* c = r.clause_of(v);
            if (c == nullptr || !r.at_break(v)) continue;
            sv before = r.text.substr(c->begin, v - c->begin);
            for (bool stripped = true; stripped;) {
                stripped = false;
                for (sv a : kCoupleAdverbs)
                    if (before.ends_with(a)) {
                        before.remove_suffix(a.size());
                        stripped = true;
                    }
            }
            // The last connector splits the couple; the first side runs back to a word
            // boundary, 我 or a name.
            size_t conn = npos;
            sv joined;
            for (sv a : kAnds)
                if (size_t p = before.rfind(a); p != npos && (conn == npos || p > conn)) {
                    conn = p;
                    joined = a;
                }
            if (conn == npos) continue;
            const sv second = couple_side(before.substr(conn + joined.size()), sender);
            const sv head = before.substr(0, conn);
            sv first;
            size_t first_start = npos;
            if (head.ends_with(kI)) {
                first = sender;
                first_start = c->begin + head.size() - kI.size();
            } else if (sv o = owner_before(r, *c, c->begin + conn); !o.empty()) {
                first = o;
                first_start = offset(r, o);
            }
            if (first.empty() || second.empty() || first == second) continue;
            if (!zh::sound_marker(r, first_start, v + row.verb.size() - first_start, true))
                continue;
            out.relationship(first, second, row.relation);
        }
    }
}

void read_relationships(const Reading& r, sv sender, Sink& out) {
    read_couples(r, sender, out);
    for (const zh::Clause& c : r.clauses) {
        if (c.question || c.hypothetical) continue;
        for (size_t pos = c.begin; pos < c.end;) {
            const TermRow* t = term_at(r, pos);
            if (t == nullptr) {
                text::decode_utf8(r.text, pos);
                continue;
            }
            // A former tie (前妻) states nothing current.
            if (!t->holder.empty()) read_tie(r, c, pos, *t, sender, out);
            pos += t->term.size();
        }
    }
}

}  // namespace

void read_zh_statements(sv text, sv sender_name, std::vector<InferredFact>& facts,
                        std::vector<InferredPreference>& preferences,
                        std::vector<InferredRelationship>& relationships) {
    const Reading& r = zh::reading_of(text);
    Sink out{facts, preferences, relationships};
    read_self_facts(r, out);
    read_i_am_name(r, out);
    read_work_as(r, out);
    read_pets(r, out);
    read_preferences(r, out);
    read_relationships(r, text::trim(sender_name), out);
}

}  // namespace norvex_core::rules
