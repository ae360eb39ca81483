// English rules read the lower-cased copy and test only the start of the message; Chinese
// rules read the text as written and mostly search anywhere in it. Every cut lies on an ASCII
// character or at the end of a found marker, so values are always whole characters.
#include "subsystems/inference.h"

#include <array>

#include "support/find.h"
#include "support/lowered.h"
#include "support/text.h"

namespace norvex_core {

namespace {

using sv = std::string_view;
using text::contains_literal;
using text::find_literal;
constexpr size_t npos = sv::npos;

// Trim; drop trailing ".,!?;" (any number); trim again.
sv clean(sv s) {
    s = text::trim(s);
    while (!s.empty()) {
        char c = s.back();
        if (c != '.' && c != ',' && c != '!' && c != '?' && c != ';') break;
        s.remove_suffix(1);
    }
    return text::trim(s);
}

constexpr std::array<sv, 11> kZhTrailing = {"，", "。", "！", "？", "；", "、",
                                            "了", "的", "呢", "啊", "吧"};

// Trim; drop trailing Chinese and ASCII punctuation and the particles 了的呢啊吧; trim again.
sv zh_clean(sv s) {
    s = text::trim(s);
    for (;;) {
        if (s.empty()) break;
        char c = s.back();
        if (c == '.' || c == ',' || c == '!' || c == '?' || c == ';') {
            s.remove_suffix(1);
            continue;
        }
        bool removed = false;
        for (sv t : kZhTrailing) {
            if (s.ends_with(t)) {
                s.remove_suffix(t.size());
                removed = true;
                break;
            }
        }
        if (!removed) break;
    }
    return text::trim(s);
}

std::optional<sv> zh_prefix_view(sv text, sv marker) {
    size_t p = find_literal(text, marker);
    if (p == npos) return std::nullopt;
    sv v = zh_clean(first_zh_clause(text.substr(p + marker.size())));
    if (v.empty()) return std::nullopt;
    return v;
}

std::optional<sv> zh_pattern_view(sv text, sv start, sv end) {
    size_t p = find_literal(text, start);
    if (p == npos) return std::nullopt;
    sv rest = text.substr(p + start.size());
    if (!end.empty()) {
        size_t e = find_literal(rest, end);
        if (e == npos) return std::nullopt;
        rest = rest.substr(0, e);
    } else {
        rest = first_zh_clause(rest);
    }
    sv v = zh_clean(rest);
    if (v.empty()) return std::nullopt;
    return v;
}

bool within(sv v, size_t lo, size_t hi) {
    return v.size() >= lo && v.size() <= hi;
}

struct Sink {
    InferredKnowledge& out;
    void fact(sv predicate, sv object, float confidence) {
        out.facts.push_back({"User", std::string(predicate), std::string(object), confidence});
    }
    void fact(sv predicate, std::string object, float confidence) {
        out.facts.push_back({"User", std::string(predicate), std::move(object), confidence});
    }
    void pref(sv key, sv value, float confidence) {
        out.preferences.push_back({std::string(key), std::string(value), confidence});
    }
};

// ---- negation gate ----

constexpr std::array<sv, 14> kEnNegations = {
    "i don't ",   "i'm not ",    "i do not ",   "i am not ",   "i never ",
    "i can't ",   "i won't ",    "i cannot ",   "i didn't ",   "i did not ",
    "i haven't ", "i have not ", "i wouldn't ", "i would not "};
constexpr std::array<sv, 9> kZhNegations = {"我不",   "我没",   "我没有",   "我不会", "我从不",
                                            "我不是", "我不在", "我不喜欢", "我不想"};

bool negated(sv lower, sv text) {
    for (sv n : kEnNegations)
        if (lower.starts_with(n)) return true;
    for (sv n : kZhNegations)
        if (text.starts_with(n)) return true;
    return false;
}

// ---- what the rules give ----

// How sure each kind of statement is: an explicit self-description most, a direct statement
// next, a looser reading (a habit, a tool, a role, a whole clause) less, a like least.
constexpr float kExplicitConfidence = 0.9f;  // names, favourites, time zones
constexpr float kDirectConfidence = 0.85f;   // places, work, languages, "prefer X over Y"
constexpr float kLooseConfidence = 0.8f;     // "i prefer X", tools, identity, experience
constexpr float kLikeConfidence = 0.75f;     // "i like X"

// Longest values kept, in bytes (names in Chinese: characters): longer text is more likely a
// sentence the rule misread than a value.
constexpr size_t kMaxPreferenceBytes = 99;  // preferences and likes
constexpr size_t kMaxToolBytes = 49;        // tools and languages
constexpr size_t kMaxPlaceBytes = 79;       // places, employers, what the user is
constexpr size_t kMaxNameBytes = 39;
constexpr size_t kMaxNameWords = 3;
constexpr size_t kMaxZhNameChars = 10;

// ---- English rules: each tests the start of the lower-cased message ----

struct PrefixRow {
    sv prefix;
    sv name;  // key or predicate
};

// Returns the first prefix of the list that lower starts with, or an empty view.
template <size_t N>
sv match_prefix(sv lower, const std::array<sv, N>& prefixes) {
    for (sv p : prefixes)
        if (lower.starts_with(p)) return p;
    return {};
}

// The clause after a matched prefix, cleaned.
sv value_after(sv lower, sv prefix) {
    return clean(first_clause(lower.substr(prefix.size())));
}

// "i prefer tea over coffee" (value from the lower-cased text, no length limit) or
// "I prefer Earl Grey" (value as written, so the user's capitals stay).
constexpr std::array<sv, 3> kIPrefer = {"i prefer ", "i always use ", "i usually use "};
constexpr sv kOver = " over ";

void rule_i_prefer(const text::LoweredText& lt, sv text, Sink& sink) {
    const sv lower = lt.lower;
    const sv p = match_prefix(lower, kIPrefer);
    if (p.empty()) return;
    const sv rest = lower.substr(p.size());
    if (size_t o = find_literal(rest, kOver); o != npos) {
        sink.pref("preference", clean(rest.substr(0, o)), kDirectConfidence);
        return;
    }
    // Cut the text as written after the prefix; the prefix is ASCII, so the position carries.
    const sv v = clean(first_clause(text.substr(lt.to_original(p.size()))));
    if (within(v, 1, kMaxPreferenceBytes)) sink.pref("preference", v, kLooseConfidence);
}

// "i like long walks".
constexpr std::array<sv, 3> kILike = {"i like ", "i love ", "i enjoy "};

void rule_i_like(sv lower, Sink& sink) {
    if (sv p = match_prefix(lower, kILike); !p.empty()) {
        sv v = value_after(lower, p);
        if (within(v, 1, kMaxPreferenceBytes)) sink.pref("likes", v, kLikeConfidence);
    }
}

// "my favorite <key> is <value>": the key is taken from the text.
constexpr std::array<sv, 2> kMyFavorite = {"my favorite ", "my preferred "};
constexpr sv kIs = " is ";

void rule_my_favorite(sv lower, Sink& sink) {
    const sv p = match_prefix(lower, kMyFavorite);
    if (p.empty()) return;
    const sv rest = lower.substr(p.size());
    if (size_t i = find_literal(rest, kIs); i != npos) {
        sv key = clean(rest.substr(0, i));
        sv value = clean(first_clause(rest.substr(i + kIs.size())));
        if (!key.empty() && !value.empty()) sink.pref(key, value, kExplicitConfidence);
    }
}

// "i use <tool> for <purpose>": key "tool_for_<purpose>" (the purpose may be empty).
constexpr sv kIUse = "i use ";
constexpr sv kFor = " for ";

void rule_i_use_for(sv lower, Sink& sink) {
    if (!lower.starts_with(kIUse)) return;
    const sv rest = lower.substr(kIUse.size());
    if (size_t f = find_literal(rest, kFor); f != npos) {
        sv tool = clean(rest.substr(0, f));
        sv purpose = clean(first_clause(rest.substr(f + kFor.size())));
        if (within(tool, 1, kMaxToolBytes)) {
            std::string key = "tool_for_";
            key += purpose;
            sink.pref(key, tool, kLooseConfidence);
        }
    }
}

// "i speak french", "i code in rust": every row is tried.
constexpr std::array<PrefixRow, 4> kISpeak = {{{"i speak ", "language"},
                                               {"i code in ", "programming_language"},
                                               {"i program in ", "programming_language"},
                                               {"i write ", "programming_language"}}};

void rule_i_speak(sv lower, Sink& sink) {
    for (const PrefixRow& r : kISpeak) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = value_after(lower, r.prefix);
        if (within(v, 1, kMaxToolBytes)) sink.pref(r.name, v, kDirectConfidence);
    }
}

// Where the user lives and works: "i live in paris", "i work at acme". Every row of both
// tables is tried, places first; the object's first letter is raised ("New york").
constexpr std::array<PrefixRow, 6> kILiveIn = {{{"i live in ", "lives_in"},
                                                {"i'm based in ", "based_in"},
                                                {"i am based in ", "based_in"},
                                                {"i'm from ", "from"},
                                                {"i am from ", "from"},
                                                {"i moved to ", "lives_in"}}};
constexpr std::array<PrefixRow, 3> kIWorkAt = {{{"i work at ", "works_at"},
                                                {"i work for ", "works_at"},
                                                {"i work on ", "works_on"}}};

template <size_t N>
void rule_place_or_work(sv lower, const std::array<PrefixRow, N>& rows, Sink& sink) {
    for (const PrefixRow& r : rows) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = value_after(lower, r.prefix);
        if (within(v, 1, kMaxPlaceBytes))
            sink.fact(r.name, capitalize_first(v), kDirectConfidence);
    }
}

// "i am an engineer". The value comes from the lower-cased copy, so it is already lower case.
constexpr std::array<sv, 4> kIAmA = {"i am a ", "i'm a ", "i am an ", "i'm an "};

void rule_i_am_a(sv lower, Sink& sink) {
    if (sv p = match_prefix(lower, kIAmA); !p.empty()) {
        sv v = value_after(lower, p);
        if (within(v, 1, kMaxPlaceBytes)) sink.fact("is_a", v, kLooseConfidence);
    }
}

// "my name is john smith": a name of at most three words.
constexpr std::array<sv, 2> kMyNameIs = {"my name is ", "call me "};

void rule_my_name_is(sv lower, Sink& sink) {
    if (sv p = match_prefix(lower, kMyNameIs); !p.empty()) {
        sv v = value_after(lower, p);
        if (within(v, 1, kMaxNameBytes) && text::split_whitespace(v).size() <= kMaxNameWords)
            sink.fact("name", capitalize_first(v), kExplicitConfidence);
    }
}

// "i have 5 years of experience in go": the whole clause is the object; no length limit, and
// an empty object still counts.
constexpr sv kIHave = "i have ";
constexpr std::array<sv, 2> kYearsExperience = {"years of experience", "years experience"};

void rule_i_have_years_experience(sv lower, Sink& sink) {
    if (!lower.starts_with(kIHave)) return;
    const sv rest = lower.substr(kIHave.size());
    for (sv marker : kYearsExperience) {
        if (find_literal(rest, marker) != npos) {
            sink.fact("experience", clean(first_clause(rest)), kLooseConfidence);
            return;
        }
    }
}

// "my timezone is utc+2".
constexpr std::array<sv, 2> kMyTimezoneIs = {"my timezone is ", "my time zone is "};

void rule_my_timezone_is(sv lower, Sink& sink) {
    if (sv p = match_prefix(lower, kMyTimezoneIs); !p.empty()) {
        sv v = value_after(lower, p);
        if (!v.empty()) sink.fact("timezone", v, kExplicitConfidence);
    }
}

// Every English rule runs, in this order, whatever the earlier ones found.
void english_rules(const text::LoweredText& lt, sv text, Sink& sink) {
    const sv lower = lt.lower;
    rule_i_prefer(lt, text, sink);
    rule_i_like(lower, sink);
    rule_my_favorite(lower, sink);
    rule_i_use_for(lower, sink);
    rule_i_speak(lower, sink);
    rule_place_or_work(lower, kILiveIn, sink);
    rule_place_or_work(lower, kIWorkAt, sink);
    rule_i_am_a(lower, sink);
    rule_my_name_is(lower, sink);
    rule_i_have_years_experience(lower, sink);
    rule_my_timezone_is(lower, sink);
}

// ---- Chinese rules: markers found anywhere in the text as written ----

struct ZhPatternRow {
    sv start, end, predicate;
};

// Where the user lives or comes from: 我住在北京, 我在上海住. Every row is tried; no length
// limit.
constexpr std::array<ZhPatternRow, 9> kZhILiveIn = {{{"我住在", "", "lives_in"},
                                                     {"我居住在", "", "lives_in"},
                                                     {"我来自", "", "from"},
                                                     {"我老家是", "", "from"},
                                                     {"我老家在", "", "from"},
                                                     {"我搬到了", "", "lives_in"},
                                                     {"我搬到", "", "lives_in"},
                                                     {"我在", "住", "lives_in"},
                                                     {"我在", "生活", "lives_in"}}};
constexpr sv kZhMovedTo = "我搬到";
constexpr sv kZhCompleted = "了";

void rule_zh_i_live_in(sv text, Sink& sink) {
    for (const ZhPatternRow& r : kZhILiveIn) {
        if (r.start == kZhMovedTo) {
            // The row 我搬到了 already read this occurrence; reading it again would keep the
            // particle and store a second, wrong place ("了上海").
            size_t p = find_literal(text, r.start);
            if (p != npos && text.substr(p + r.start.size()).starts_with(kZhCompleted)) continue;
        }
        if (auto v = zh_pattern_view(text, r.start, r.end))
            sink.fact(r.predicate, *v, kDirectConfidence);
    }
}

// Where the user works and on what: 我在北京工作, 我在字节做推荐.
constexpr std::array<ZhPatternRow, 3> kZhIWorkAt = {
    {{"我在", "工作", "works_at"}, {"我在", "上班", "works_at"}, {"我在", "做", "works_on"}}};

void rule_zh_i_work_at(sv text, Sink& sink) {
    for (const ZhPatternRow& r : kZhIWorkAt)
        if (auto v = zh_pattern_view(text, r.start, r.end))
            sink.fact(r.predicate, *v, kDirectConfidence);
}

// What the user is: 我是一名工程师. The first marker whose value fits and does not start with
// 在 (我是在北京出生的 says where, not what) gives the fact.
constexpr std::array<sv, 4> kZhIAm = {"我是一名", "我是一个", "我是个", "我是"};
constexpr sv kZhAt = "在";

void rule_zh_i_am(sv text, Sink& sink) {
    for (sv m : kZhIAm) {
        auto v = zh_prefix_view(text, m);
        if (v && within(*v, 1, kMaxPlaceBytes) && !v->starts_with(kZhAt)) {
            sink.fact("is_a", *v, kLooseConfidence);
            return;
        }
    }
}

// The user's name: 我叫李明. The first marker with a name of 1 to 10 characters.
constexpr std::array<sv, 4> kZhMyNameIs = {"我叫", "我的名字是", "叫我", "我名字叫"};

void rule_zh_my_name_is(sv text, Sink& sink) {
    for (sv m : kZhMyNameIs) {
        auto v = zh_prefix_view(text, m);
        if (!v) continue;
        size_t n = text::char_count(*v);
        if (n >= 1 && n <= kMaxZhNameChars) {
            sink.fact("name", *v, kExplicitConfidence);
            return;
        }
    }
}

// A value between two markers, stored with a unit word after it: 我今年25岁 gives "25岁",
// 我有5年经验 gives "5年".
struct ZhMeasureRule {
    sv start, end, unit, predicate;
    float confidence;
};
constexpr ZhMeasureRule kZhIAmAge = {"我今年", "岁", "岁", "age", kDirectConfidence};
constexpr ZhMeasureRule kZhIHaveYearsExperience = {"我有", "年经", "年", "experience",
                                                   kLooseConfidence};

void rule_zh_measure(sv text, const ZhMeasureRule& rule, Sink& sink) {
    if (auto v = zh_pattern_view(text, rule.start, rule.end)) {
        std::string o(*v);
        o += rule.unit;
        sink.fact(rule.predicate, std::move(o), rule.confidence);
    }
}

// What the user likes or habitually uses: 我喜欢猫, 我喜欢用Vim. The first marker with a
// fitting value; longer markers come before the ones they start with.
struct ZhPrefRow {
    sv marker, key;
    float confidence;
};
constexpr std::array<ZhPrefRow, 7> kZhILike = {{{"我喜欢用", "preference", kDirectConfidence},
                                                {"我喜欢", "likes", kLikeConfidence},
                                                {"我爱用", "preference", kDirectConfidence},
                                                {"我爱", "likes", kLikeConfidence},
                                                {"我偏好", "preference", kDirectConfidence},
                                                {"我习惯用", "preference", kLooseConfidence},
                                                {"我常用", "preference", kLooseConfidence}}};

void rule_zh_i_like(sv text, Sink& sink) {
    for (const ZhPrefRow& r : kZhILike) {
        auto v = zh_prefix_view(text, r.marker);
        if (v && within(*v, 1, kMaxPreferenceBytes)) {
            sink.pref(r.key, *v, r.confidence);
            return;
        }
    }
}

// 我最喜欢的<key>是<value>, only at the start; the value is not cut at a clause end.
constexpr sv kZhMyFavorite = "我最喜欢的";
constexpr sv kZhIs = "是";

void rule_zh_my_favorite(sv text, Sink& sink) {
    if (!text.starts_with(kZhMyFavorite)) return;
    const sv rest = text.substr(kZhMyFavorite.size());
    if (size_t p = find_literal(rest, kZhIs); p != npos) {
        sv key = zh_clean(rest.substr(0, p));
        sv value = zh_clean(rest.substr(p + kZhIs.size()));
        if (!key.empty() && !value.empty()) sink.pref(key, value, kExplicitConfidence);
    }
}

// 我用<tool>写代码, only at the start: the first coding word whose tool fits.
constexpr sv kZhIUse = "我用";
constexpr std::array<sv, 4> kZhToCode = {"写代码", "开发", "编程", "写程序"};

void rule_zh_i_use_to_code(sv text, Sink& sink) {
    if (!text.starts_with(kZhIUse)) return;
    const sv rest = text.substr(kZhIUse.size());
    for (sv m : kZhToCode) {
        size_t p = find_literal(rest, m);
        if (p == npos) continue;
        sv tool = zh_clean(rest.substr(0, p));
        if (within(tool, 1, kMaxToolBytes)) {
            sink.pref("programming_tool", tool, kLooseConfidence);
            return;
        }
    }
}

// The language the user speaks: 我会说中文.
constexpr std::array<sv, 3> kZhISpeak = {"我会说", "我说", "我会讲"};

void rule_zh_i_speak(sv text, Sink& sink) {
    for (sv m : kZhISpeak) {
        auto v = zh_prefix_view(text, m);
        if (v && within(*v, 1, kMaxToolBytes)) {
            sink.pref("language", *v, kDirectConfidence);
            return;
        }
    }
}

// Every Chinese rule runs, in this order, whatever the earlier ones found.
void chinese_rules(sv text, Sink& sink) {
    rule_zh_i_live_in(text, sink);
    rule_zh_i_work_at(text, sink);
    rule_zh_i_am(text, sink);
    rule_zh_my_name_is(text, sink);
    rule_zh_measure(text, kZhIAmAge, sink);
    rule_zh_measure(text, kZhIHaveYearsExperience, sink);
    rule_zh_i_like(text, sink);
    rule_zh_my_favorite(text, sink);
    rule_zh_i_use_to_code(text, sink);
    rule_zh_i_speak(text, sink);
}

// ---- durability ----

constexpr std::array<sv, 17> kEnTemporal = {
    "right now",    "currently",      "at the moment", "today",        "this week",
    "this morning", "this afternoon", "this evening",  "working on",   "debugging",
    "trying to",    "about to",       "just finished", "just started", "in the middle of",
    "temporarily",  "for now"};
constexpr std::array<sv, 16> kEnStable = {"always",      "i am a",     "i'm a",       "i live",
                                          "i work at",   "my name is", "i speak",     "i prefer",
                                          "my favorite", "i was born", "i have been", "for years",
                                          "since",       "i never",    "i hate",      "i love"};
constexpr std::array<sv, 16> kZhTemporal = {"现在", "目前", "正在",   "今天", "这周", "这个星期",
                                            "今早", "今晚", "刚刚",   "刚才", "马上", "暂时",
                                            "临时", "先",   "在调试", "在修"};
constexpr std::array<sv, 14> kZhStable = {"我住在", "我在",   "工作", "我叫",  "我是",
                                          "我喜欢", "我偏好", "一直", "总是",  "从来",
                                          "我来自", "永远",   "多年", "我会说"};

// Number of markers that occur at least once.
template <size_t N>
int count_markers(sv hay, const std::array<sv, N>& markers) {
    int n = 0;
    for (sv m : markers) n += find_literal(hay, m) != npos;
    return n;
}

MemoryDurability classify(const text::LoweredText& lt, sv text) {
    int t = count_markers(lt.lower, kEnTemporal);
    int s = count_markers(lt.lower, kEnStable);
    if (!lt.ascii) {  // Chinese markers cannot occur in ASCII text
        t += count_markers(text, kZhTemporal);
        s += count_markers(text, kZhStable);
    }
    if (t > s && t >= 1) return MemoryDurability::Temporary;
    if (s >= 1 && s > t) return MemoryDurability::Permanent;
    return MemoryDurability::Normal;
}

}  // namespace

std::string_view first_clause(std::string_view s) {
    size_t end = s.find_first_of("\n!,.;?");
    size_t a = find_literal(s.substr(0, end == npos ? s.size() : end), " and ");
    if (a != npos) end = a;
    return end == npos ? s : s.substr(0, end);
}

std::string capitalize_first(std::string_view s) {
    s = text::trim(s);
    std::string out;
    if (s.empty()) return out;
    size_t i = 0;
    char32_t c = text::decode_utf8(s, i);
    out = text::to_upper(c);
    out.append(s.substr(i));
    return out;
}

std::string_view first_zh_clause(std::string_view s) {
    // The multi-byte stops are compared as whole sequences from their lead byte; lead bytes
    // never occur inside another character, so a byte scan cannot match mid-character.
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '\n':
            case '!':
            case ',':
            case '.':
            case '?':
                return s.substr(0, i);
            case 0xEF: {  // U+FF01 ！, U+FF0C ，, U+FF1B ；, U+FF1F ？
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBC) {
                    unsigned char d = static_cast<unsigned char>(s[i + 2]);
                    if (d == 0x81 || d == 0x8C || d == 0x9B || d == 0x9F) return s.substr(0, i);
                }
                break;
            }
            case 0xE3: {  // U+3001 、, U+3002 。
                if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
                    unsigned char d = static_cast<unsigned char>(s[i + 2]);
                    if (d == 0x81 || d == 0x82) return s.substr(0, i);
                }
                break;
            }
            default:
                break;
        }
    }
    return s;
}

std::optional<std::string> extract_zh_prefix(std::string_view text, std::string_view marker) {
    if (auto v = zh_prefix_view(text, marker)) return std::string(*v);
    return std::nullopt;
}

std::optional<std::string> extract_zh_pattern(std::string_view text, std::string_view start,
                                              std::string_view end) {
    if (auto v = zh_pattern_view(text, start, end)) return std::string(*v);
    return std::nullopt;
}

InferredKnowledge extract(std::string_view text) {
    InferredKnowledge out;
    const text::LoweredText lt(text);
    if (!negated(lt.lower, text)) {
        Sink sink{out};
        english_rules(lt, text, sink);
        // Every Chinese marker contains 我, so text without it (ASCII text included) can
        // match none of them.
        if (!lt.ascii && contains_literal(text, "我")) chinese_rules(text, sink);
    }
    out.durability = classify(lt, text);
    return out;
}

}  // namespace norvex_core
