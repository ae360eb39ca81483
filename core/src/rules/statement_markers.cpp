// The negation and durability lexicons, English and Chinese.
#include "rules/statement_markers.h"

#include <array>

#include "support/find.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
using text::find_literal;

}  // namespace

// ---- negation gate ----

constexpr std::array<sv, 14> kEnNegations = {
    "i don't ",   "i'm not ",    "i do not ",   "i am not ",   "i never ",
    "i can't ",   "i won't ",    "i cannot ",   "i didn't ",   "i did not ",
    "i haven't ", "i have not ", "i wouldn't ", "i would not "};
// Matched with starts_with against the text as written, so only a message that opens with one of
// these counts.
constexpr std::array<sv, 9> kZhNegations = {"我不",   "我没",   "我没有",   "我不会", "我从不",
                                            "我不是", "我不在", "我不喜欢", "我不想"};

bool negated(sv lower, sv text) {
    for (sv n : kEnNegations)
        if (lower.starts_with(n)) return true;
    for (sv n : kZhNegations)
        if (text.starts_with(n)) return true;
    return false;
}

// ---- durability ----

constexpr std::array<sv, 17> kEnTemporal = {
    "right now",    "currently",      "at the moment", "today",        "this week",
    "this morning", "this afternoon", "this evening",  "working on",   "debugging",
    "trying to",    "about to",       "just finished", "just started", "in the middle of",
    "temporarily",  "for now"};
// Matched as substrings of the whole lower-cased message, not as whole words.
constexpr std::array<sv, 16> kEnStable = {"always",      "i am a",     "i'm a",       "i live",
                                          "i work at",   "my name is", "i speak",     "i prefer",
                                          "my favorite", "i was born", "i have been", "for years",
                                          "since",       "i never",    "i hate",      "i love"};
constexpr std::array<sv, 16> kZhTemporal = {"现在", "目前", "正在",   "今天", "这周", "这个星期",
                                            "今早", "今晚", "刚刚",   "刚才", "马上", "暂时",
                                            "临时", "先",   "在调试", "在修"};
// "我在调试" holds both 我在 here and 在调试 among the passing markers, so t = 1 and s = 1, and it stays
// Normal.
constexpr std::array<sv, 14> kZhStable = {"我住在", "我在",   "工作", "我叫",  "我是",
                                          "我喜欢", "我偏好", "一直", "总是",  "从来",
                                          "我来自", "永远",   "多年", "我会说"};

namespace {

// Number of markers that occur at least once.
template <size_t N>
int count_markers(sv hay, const std::array<sv, N>& markers) {
    int n = 0;
    // The comparison adds 0 or 1 per marker, so a marker repeated in the text still adds one.
    for (sv m : markers) n += find_literal(hay, m) != sv::npos;
    return n;
}

}  // namespace

MemoryDurability classify_durability(const text::LoweredText& lt, sv text) {
    int t = count_markers(lt.lower, kEnTemporal);
    int s = count_markers(lt.lower, kEnStable);
    if (!lt.ascii) {  // Chinese markers cannot occur in ASCII text
        t += count_markers(text, kZhTemporal);
        s += count_markers(text, kZhStable);
    }
    if (t > s && t >= 1) return MemoryDurability::Temporary;
    // Equal counts, including none at all, fall through to Normal.
    if (s >= 1 && s > t) return MemoryDurability::Permanent;
    return MemoryDurability::Normal;
}

}  // namespace norvex_core::rules
