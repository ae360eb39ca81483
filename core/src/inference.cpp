// English rules read the lower-cased copy and test only the start of the message; Chinese
// rules read the text as written and mostly search anywhere in it. Every cut lies on an ASCII
// character or at the end of a found marker, so values are always whole characters.
#include "inference.h"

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
    // Stacked marks go one at a time: "Python!!. " trims to "Python!!.", then loses ".", "!" and
    // "!", giving "Python"; text made only of these marks ends empty.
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
    // Loops until neither an ASCII mark nor a table entry ends the text, so stacked endings all
    // go: "上海了。" loses "。", then "了", leaving "上海".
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

// Only the first occurrence of the marker is read: the value runs from its end to the first clause
// stop and is then cleaned; an empty result becomes nullopt, so callers never see an empty value.
std::optional<sv> zh_prefix_view(sv text, sv marker) {
    size_t p = find_literal(text, marker);
    if (p == npos) return std::nullopt;
    sv v = zh_clean(first_zh_clause(text.substr(p + marker.size())));
    if (v.empty()) return std::nullopt;
    return v;
}

// With an end marker the value is everything between the first start and the next end, clause
// stops included, so "我在北京住" gives "北京"; with an empty end it stops at the first clause stop, and
// a missing end gives nullopt.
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

// Bounds are inclusive and count bytes, not characters, so a limit of 99 admits at most 33
// three-byte CJK characters.
bool within(sv v, size_t lo, size_t hi) {
    return v.size() >= lo && v.size() <= hi;
}

// Appends to the caller's InferredKnowledge without removing duplicates, so two rules matching the
// same text both add an entry; every fact gets the subject "User".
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

// ---- English rules ----

struct PrefixRow {
    sv prefix;
    sv name;  // key or predicate
};

// Returns the first prefix of the list that lower starts with, or an empty view.
template <size_t N>
sv match_prefix(sv lower, const std::array<sv, N>& prefixes) {
    // An empty return doubles as no match, which works because no listed prefix is empty; when
    // several would match, the one listed first wins.
    for (sv p : prefixes)
        if (lower.starts_with(p)) return p;
    return {};
}

// Each rule tests only the start of the lower-cased copy and runs independently, so one message
// can feed several rules; all values come from that copy except in E1's branch without " over ".
void english_rules(const text::LoweredText& lt, sv text, Sink& sink) {
    const sv lower = lt.lower;

    // E1, preference.
    static constexpr std::array<sv, 3> kE1 = {"i prefer ", "i always use ", "i usually use "};
    if (sv p = match_prefix(lower, kE1); !p.empty()) {
        sv rest = lower.substr(p.size());
        // With " over " the value is what comes before it, lower case, with no clause cut or
        // length check: "i prefer tea over coffee" gives "tea" at 0.85.
        if (size_t o = find_literal(rest, " over "); o != npos) {
            sink.pref("preference", clean(rest.substr(0, o)), 0.85f);
        } else {
            // Keep the user's capitals: cut the text as written after the prefix.
            sv v = clean(first_clause(text.substr(lt.to_original(p.size()))));
            if (within(v, 1, 99)) sink.pref("preference", v, 0.8f);
        }
    }

    // E2, likes.
    static constexpr std::array<sv, 3> kE2 = {"i like ", "i love ", "i enjoy "};
    if (sv p = match_prefix(lower, kE2); !p.empty()) {
        sv v = clean(first_clause(lower.substr(p.size())));
        if (within(v, 1, 99)) sink.pref("likes", v, 0.75f);
    }

    // E3, favourite: "my favorite <key> is <value>".
    static constexpr std::array<sv, 2> kE3 = {"my favorite ", "my preferred "};
    if (sv p = match_prefix(lower, kE3); !p.empty()) {
        sv rest = lower.substr(p.size());
        // The key is whatever lies between the prefix and the first " is ", with no length limit
        // on either part: "my favorite color is blue, really" stores color = blue.
        if (size_t i = find_literal(rest, " is "); i != npos) {
            sv key = clean(rest.substr(0, i));
            sv value = clean(first_clause(rest.substr(i + 4)));
            if (!key.empty() && !value.empty()) sink.pref(key, value, 0.9f);
        }
    }

    // E4, tool for a purpose: "i use <tool> for <purpose>".
    if (lower.starts_with("i use ")) {
        sv rest = lower.substr(6);
        if (size_t f = find_literal(rest, " for "); f != npos) {
            sv tool = clean(rest.substr(0, f));
            sv purpose = clean(first_clause(rest.substr(f + 5)));
            if (within(tool, 1, 49)) {
                std::string key = "tool_for_";
                key += purpose;
                sink.pref(key, tool, 0.8f);
            }
        }
    }

    // E5, languages.
    static constexpr std::array<PrefixRow, 4> kE5 = {{{"i speak ", "language"},
                                                      {"i code in ", "programming_language"},
                                                      {"i program in ", "programming_language"},
                                                      {"i write ", "programming_language"}}};
    for (const PrefixRow& r : kE5) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = clean(first_clause(lower.substr(r.prefix.size())));
        if (within(v, 1, 49)) sink.pref(r.name, v, 0.85f);
    }

    // E6 and E7, place and work.
    static constexpr std::array<PrefixRow, 9> kE6E7 = {{{"i live in ", "lives_in"},
                                                        {"i'm based in ", "based_in"},
                                                        {"i am based in ", "based_in"},
                                                        {"i'm from ", "from"},
                                                        {"i am from ", "from"},
                                                        {"i moved to ", "lives_in"},
                                                        {"i work at ", "works_at"},
                                                        {"i work for ", "works_at"},
                                                        {"i work on ", "works_on"}}};
    // At most one row fires here too; capitalize_first raises only the first character, so "i live
    // in new york" stores lives_in = "New york".
    for (const PrefixRow& r : kE6E7) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = clean(first_clause(lower.substr(r.prefix.size())));
        if (within(v, 1, 79)) sink.fact(r.name, capitalize_first(v), 0.85f);
    }

    // E8, identity. The value comes from the lower-cased copy, so it is already lower case.
    static constexpr std::array<sv, 4> kE8 = {"i am a ", "i'm a ", "i am an ", "i'm an "};
    if (sv p = match_prefix(lower, kE8); !p.empty()) {
        sv v = clean(first_clause(lower.substr(p.size())));
        if (within(v, 1, 79)) sink.fact("is_a", v, 0.8f);
    }

    // E9, name: at most 3 words.
    static constexpr std::array<sv, 2> kE9 = {"my name is ", "call me "};
    if (sv p = match_prefix(lower, kE9); !p.empty()) {
        sv v = clean(first_clause(lower.substr(p.size())));
        // Example: "Call me the boss." stores name = "The boss"; a fourth word or a 40-byte value
        // drops it.
        if (within(v, 1, 39) && text::split_whitespace(v).size() <= 3)
            sink.fact("name", capitalize_first(v), 0.9f);
    }

    // E10, experience; no length limit, an empty object still counts.
    if (lower.starts_with("i have ")) {
        sv rest = lower.substr(7);
        if (find_literal(rest, "years of experience") != npos ||
            find_literal(rest, "years experience") != npos)
            sink.fact("experience", clean(first_clause(rest)), 0.8f);
    }

    // E11, time zone.
    static constexpr std::array<sv, 2> kE11 = {"my timezone is ", "my time zone is "};
    if (sv p = match_prefix(lower, kE11); !p.empty()) {
        sv v = clean(first_clause(lower.substr(p.size())));
        if (!v.empty()) sink.fact("timezone", v, 0.9f);
    }
}

// ---- Chinese rules ----

struct ZhPatternRow {
    sv start, end, predicate;
};

// Markers are searched in the raw text, mostly anywhere in it; C3, C4, C7, C9 and C10 stop at
// their first fitting row, while every matching row of C1 and C2 adds a fact.
void chinese_rules(sv text, Sink& sink) {
    // C1, place. No length limit.
    static constexpr std::array<ZhPatternRow, 9> kC1 = {{{"我住在", "", "lives_in"},
                                                         {"我居住在", "", "lives_in"},
                                                         {"我来自", "", "from"},
                                                         {"我老家是", "", "from"},
                                                         {"我老家在", "", "from"},
                                                         {"我搬到了", "", "lives_in"},
                                                         {"我搬到", "", "lives_in"},
                                                         {"我在", "住", "lives_in"},
                                                         {"我在", "生活", "lives_in"}}};
    // Every row runs, so one sentence can yield several places: "我住在北京，我来自上海" stores lives_in =
    // 北京, cut at "，", and from = 上海.
    for (const ZhPatternRow& r : kC1) {
        if (r.start == "我搬到") {
            // The row 我搬到了 already read this occurrence; reading it again would keep the
            // particle and store a second, wrong place ("了上海").
            size_t p = find_literal(text, r.start);
            if (p != npos && text.substr(p + r.start.size()).starts_with("了")) continue;
        }
        if (auto v = zh_pattern_view(text, r.start, r.end)) sink.fact(r.predicate, *v, 0.85f);
    }

    // C2, work.
    static constexpr std::array<ZhPatternRow, 3> kC2 = {
        {{"我在", "工作", "works_at"}, {"我在", "上班", "works_at"}, {"我在", "做", "works_on"}}};
    // These rows share the start 我在 with two C1 rows and differ only by end: "我在银行工作" gives
    // works_at = 银行.
    for (const ZhPatternRow& r : kC2)
        if (auto v = zh_pattern_view(text, r.start, r.end)) sink.fact(r.predicate, *v, 0.85f);

    // C3, identity: the first marker whose value fits and does not start with 在.
    static constexpr std::array<sv, 4> kC3 = {"我是一名", "我是一个", "我是个", "我是"};
    // Longer markers come first, so 我是一名 is tried before its prefix 我是: "我是一名医生。" gives is_a = 医生;
    // a value starting with 在 moves on to the next marker.
    for (sv m : kC3) {
        auto v = zh_prefix_view(text, m);
        if (v && within(*v, 1, 79) && !v->starts_with("在")) {
            sink.fact("is_a", *v, 0.8f);
            break;
        }
    }

    // C4, name: 1 to 10 characters.
    static constexpr std::array<sv, 4> kC4 = {"我叫", "我的名字是", "叫我", "我名字叫"};
    for (sv m : kC4) {
        auto v = zh_prefix_view(text, m);
        if (!v) continue;
        // Unlike the byte limits elsewhere, this counts characters, so a ten-character Chinese
        // name (30 bytes) still fits.
        size_t n = text::char_count(*v);
        if (n >= 1 && n <= 10) {
            sink.fact("name", *v, 0.9f);
            break;
        }
    }

    // C5, age; C6, experience.
    if (auto v = zh_pattern_view(text, "我今年", "岁")) {
        std::string o(*v);
        o += "岁";
        sink.fact("age", std::move(o), 0.85f);
    }
    if (auto v = zh_pattern_view(text, "我有", "年经")) {
        std::string o(*v);
        o += "年";
        sink.fact("experience", std::move(o), 0.8f);
    }

    // C7, preference table: the first marker with a fitting value.
    struct PrefRow {
        sv marker, key;
        float confidence;
    };
    static constexpr std::array<PrefRow, 7> kC7 = {{{"我喜欢用", "preference", 0.85f},
                                                    {"我喜欢", "likes", 0.75f},
                                                    {"我爱用", "preference", 0.85f},
                                                    {"我爱", "likes", 0.75f},
                                                    {"我偏好", "preference", 0.85f},
                                                    {"我习惯用", "preference", 0.8f},
                                                    {"我常用", "preference", 0.8f}}};
    // Order matters because 我喜欢 occurs inside 我喜欢用: "我喜欢用键盘" hits 我喜欢用 first and stores preference
    // = 键盘 at 0.85, not likes = 用键盘.
    for (const PrefRow& r : kC7) {
        auto v = zh_prefix_view(text, r.marker);
        if (v && within(*v, 1, 99)) {
            sink.pref(r.key, *v, r.confidence);
            break;
        }
    }

    // C8, favourite: 我最喜欢的<key>是<value>, the value without a clause cut.
    static constexpr sv kFavourite = "我最喜欢的";
    if (text.starts_with(kFavourite)) {
        sv rest = text.substr(kFavourite.size());
        // Anchored at the start and split at the first 是: "我最喜欢的颜色是蓝色。" stores key 颜色, value 蓝色;
        // stops inside the value stay, only trailing ones go.
        if (size_t p = find_literal(rest, "是"); p != npos) {
            sv key = zh_clean(rest.substr(0, p));
            sv value = zh_clean(rest.substr(p + sv("是").size()));
            if (!key.empty() && !value.empty()) sink.pref(key, value, 0.9f);
        }
    }

    // C9, programming tool: 我用<tool>写代码 and the like.
    if (text.starts_with("我用")) {
        sv rest = text.substr(sv("我用").size());
        static constexpr std::array<sv, 4> kC9 = {"写代码", "开发", "编程", "写程序"};
        // The tool is the text before the first marker found; a tool that does not fit moves on to
        // the next marker: "我用电脑写代码" stores programming_tool = 电脑.
        for (sv m : kC9) {
            size_t p = find_literal(rest, m);
            if (p == npos) continue;
            sv tool = zh_clean(rest.substr(0, p));
            if (within(tool, 1, 49)) {
                sink.pref("programming_tool", tool, 0.8f);
                break;
            }
        }
    }

    // C10, spoken language.
    static constexpr std::array<sv, 3> kC10 = {"我会说", "我说", "我会讲"};
    // The first fitting marker wins; 和 is not a clause stop, so "我会说英语和中文。" stores a single
    // language value, 英语和中文.
    for (sv m : kC10) {
        auto v = zh_prefix_view(text, m);
        if (v && within(*v, 1, 49)) {
            sink.pref("language", *v, 0.85f);
            break;
        }
    }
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
    // Each marker counts once however often it occurs, as a plain substring: "always, always" is
    // one hit.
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

// Stops at the first of \n ! , . ; ?, or earlier at an " and " before that stop: "tea and cake,
// please" gives "tea", and so does "tea, cake and more", whose " and " lies past the comma.
std::string_view first_clause(std::string_view s) {
    size_t end = s.find_first_of("\n!,.;?");
    size_t a = find_literal(s.substr(0, end == npos ? s.size() : end), " and ");
    if (a != npos) end = a;
    return end == npos ? s : s.substr(0, end);
}

// Trims, decodes the first UTF-8 character and replaces it with text::to_upper's result, copying
// the rest unchanged; empty or all-blank input gives an empty string.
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
                // The i + 2 check ensures the whole three-byte sequence lies in the view before
                // its later bytes are read.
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
    // Built once: the negation gate, the English rules and classify read its lower-cased copy, and
    // its ascii flag lets the Chinese work be skipped.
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
