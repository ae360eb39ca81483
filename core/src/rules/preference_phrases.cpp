// The preference lexicons, English and Chinese, each beside the rule that reads it.
#include "rules/preference_phrases.h"

#include <array>

#include "rules/phrase_reading.h"
#include "rules/zh_reading.h"
#include "support/find.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
using text::find_literal;
constexpr size_t npos = sv::npos;

// Copies key and value, so the views they come from need not outlive the message.
void add(Preferences& out, sv key, sv value, float confidence) {
    out.push_back({std::string(key), std::string(value), confidence});
}

}  // namespace

// ---- English rules: each tests the start of the lower-cased message ----

constexpr std::array<sv, 3> kIPrefer = {"i prefer ", "i always use ", "i usually use "};
constexpr sv kOver = " over ";

void rule_i_prefer(const text::LoweredText& lt, sv text, Preferences& out) {
    const sv lower = lt.lower;
    const sv p = match_prefix(lower, kIPrefer);
    if (p.empty()) return;
    const sv rest = lower.substr(p.size());
    // " over " is sought in the whole rest, past any clause end, so "i prefer tea, mostly over
    // coffee" gives "tea, mostly".
    if (size_t o = find_literal(rest, kOver); o != npos) {
        add(out, "preference", clean(rest.substr(0, o)), kDirectConfidence);
        return;
    }
    // Cut the text as written after the prefix; the prefix is ASCII, so the position carries.
    const sv v = clean(first_clause(text.substr(lt.to_original(p.size()))));
    if (within(v, 1, kMaxPreferenceBytes)) add(out, "preference", v, kLooseConfidence);
}

constexpr std::array<sv, 3> kILike = {"i like ", "i love ", "i enjoy "};

// Only the first matching prefix is read, and first_clause stops at " and ": "i love hiking and
// camping" gives "hiking".
void rule_i_like(sv lower, Preferences& out) {
    if (sv p = match_prefix(lower, kILike); !p.empty()) {
        sv v = value_after(lower, p);
        if (within(v, 1, kMaxPreferenceBytes)) add(out, "likes", v, kLikeConfidence);
    }
}

constexpr std::array<sv, 2> kMyFavorite = {"my favorite ", "my preferred "};
constexpr sv kIs = " is ";

void rule_my_favorite(sv lower, Preferences& out) {
    const sv p = match_prefix(lower, kMyFavorite);
    if (p.empty()) return;
    const sv rest = lower.substr(p.size());
    // The first " is " splits key from value, and the key is free text from the message: "my
    // favorite color is blue." gives key "color" and value "blue".
    if (size_t i = find_literal(rest, kIs); i != npos) {
        sv key = clean(rest.substr(0, i));
        sv value = clean(first_clause(rest.substr(i + kIs.size())));
        if (!key.empty() && !value.empty()) add(out, key, value, kExplicitConfidence);
    }
}

constexpr sv kIUse = "i use ";
constexpr sv kFor = " for ";

void rule_i_use_for(sv lower, Preferences& out) {
    if (!lower.starts_with(kIUse)) return;
    const sv rest = lower.substr(kIUse.size());
    // The purpose has no length check and keeps its spaces: "i use vim for editing code" gives key
    // "tool_for_editing code" with value "vim".
    if (size_t f = find_literal(rest, kFor); f != npos) {
        sv tool = clean(rest.substr(0, f));
        sv purpose = clean(first_clause(rest.substr(f + kFor.size())));
        if (within(tool, 1, kMaxToolBytes)) {
            std::string key = "tool_for_";
            key += purpose;
            add(out, key, tool, kLooseConfidence);
        }
    }
}

constexpr std::array<PrefixRow, 4> kISpeak = {{{"i speak ", "language"},
                                               {"i code in ", "programming_language"},
                                               {"i program in ", "programming_language"},
                                               {"i write ", "programming_language"}}};

// No prefix here starts another, so at most one row matches: "i speak french and german" gives
// language "french".
void rule_i_speak(sv lower, Preferences& out) {
    for (const PrefixRow& r : kISpeak) {
        if (!lower.starts_with(r.prefix)) continue;
        sv v = value_after(lower, r.prefix);
        if (within(v, 1, kMaxToolBytes)) add(out, r.name, v, kDirectConfidence);
    }
}

// ---- Chinese rules: markers found anywhere in the text as written ----
//
// Markers are read through zh::value_after and zh::sound_marker, with the guards of
// rules/zh_reading.h: word boundaries, statements only, values cut at the clause and never a
// pronoun, demonstrative or filler.

struct ZhPrefRow {
    sv marker, key;
    float confidence;
};
// Order matters. The loop stops at the first row that yields a value, so each longer marker must
// stay before the shorter one it starts with: 我喜欢用 before 我喜欢, and 我爱用 before 我爱.
constexpr std::array<ZhPrefRow, 7> kZhILike = {{{"我喜欢用", "preference", kDirectConfidence},
                                                {"我喜欢", "likes", kLikeConfidence},
                                                {"我爱用", "preference", kDirectConfidence},
                                                {"我爱", "likes", kLikeConfidence},
                                                {"我偏好", "preference", kDirectConfidence},
                                                {"我习惯用", "preference", kLooseConfidence},
                                                {"我常用", "preference", kLooseConfidence}}};
constexpr sv kZhOf = "的";

// At most one preference is added per message, because the first row with a fitting value returns.
void rule_zh_i_like(sv text, Preferences& out) {
    for (const ZhPrefRow& r : kZhILike) {
        // 我喜欢的X is what the user likes described, not liked.
        auto v = zh::value_after(text, r.marker, [](sv value) {
            return within(value, 1, kMaxPreferenceBytes) && !value.starts_with(kZhOf);
        });
        if (v) {
            add(out, r.key, *v, r.confidence);
            return;
        }
    }
}

constexpr sv kZhMyFavorite = "我最喜欢的";
constexpr sv kZhIs = "是";

void rule_zh_my_favorite(sv text, Preferences& out) {
    if (!text.starts_with(kZhMyFavorite)) return;
    const zh::Reading& rd = zh::reading_of(text);
    // The marker must sit at byte 0 and zh::sound_marker must accept it there; the rest is then
    // bounded by the clause that starts at 0.
    if (!zh::sound_marker(rd, 0, kZhMyFavorite.size(), true)) return;
    const zh::Clause* c = rd.clause_of(0);
    const sv rest = rd.text.substr(kZhMyFavorite.size(), c->end - kZhMyFavorite.size());
    // The first 是 splits the clause: 我最喜欢的颜色是蓝色 gives key 颜色 and value 蓝色.
    if (size_t p = find_literal(rest, kZhIs); p != npos) {
        sv key = zh::clean_value(rest.substr(0, p));
        sv value = zh::clean_value(rest.substr(p + kZhIs.size()));
        if (key.empty() || value.empty() || zh::empty_reference(key) ||
            zh::empty_reference(value))
            return;
        // key and value view rd.text; their offsets there are used to re-slice text, so the stored
        // strings are taken from text itself.
        add(out, text.substr(static_cast<size_t>(key.data() - rd.text.data()), key.size()),
            text.substr(static_cast<size_t>(value.data() - rd.text.data()), value.size()),
            kExplicitConfidence);
    }
}

constexpr sv kZhIUse = "我用";
constexpr std::array<sv, 4> kZhToCode = {"写代码", "开发", "编程", "写程序"};

void rule_zh_i_use_to_code(sv text, Preferences& out) {
    if (!text.starts_with(kZhIUse)) return;
    const zh::Reading& rd = zh::reading_of(text);
    if (!zh::sound_marker(rd, 0, kZhIUse.size(), true)) return;
    const zh::Clause* c = rd.clause_of(0);
    const sv rest = text.substr(kZhIUse.size(), c->end - kZhIUse.size());
    // Coding words are tried in list order, and the first whose preceding tool fits wins:
    // 我用Python写代码 gives "Python". When a word's tool does not fit, the next word is tried.
    for (sv m : kZhToCode) {
        size_t p = find_literal(rest, m);
        if (p == npos) continue;
        sv tool = zh_clean(rest.substr(0, p));
        if (within(tool, 1, kMaxToolBytes) && !zh::empty_reference(tool)) {
            add(out, "programming_tool", tool, kLooseConfidence);
            return;
        }
    }
}

constexpr std::array<sv, 3> kZhISpeak = {"我会说", "我说", "我会讲"};

// Markers are tried in list order; the first whose value is 1 to 49 bytes and language-like wins:
// 我会说中文 gives 中文.
void rule_zh_i_speak(sv text, Preferences& out) {
    for (sv m : kZhISpeak) {
        // 我说 is as often "I said": only a language after it counts.
        auto v = zh::value_after(text, m, [](sv value) {
            return within(value, 1, kMaxToolBytes) && zh::language_like(value);
        });
        if (v) {
            add(out, "language", *v, kDirectConfidence);
            return;
        }
    }
}

}  // namespace norvex_core::rules
