// Preference phrases: what the user prefers, likes, uses and speaks, read from the start of an
// English message ("i prefer tea over coffee") or anywhere in a Chinese one (我喜欢猫). Each
// rule appends what it reads; pure functions of the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/lowered.h"

namespace norvex_core {

struct InferredPreference {
    std::string key;
    std::string value;
    float confidence = 0;
    friend bool operator==(const InferredPreference&, const InferredPreference&) = default;
};

namespace rules {

using Preferences = std::vector<InferredPreference>;

// English rules: each tests the start of the lower-cased message.

// "i prefer tea over coffee" (value from the lower-cased text, no length limit) or
// "I prefer Earl Grey" (value as written, so the user's capitals stay).
void rule_i_prefer(const text::LoweredText& lt, std::string_view text, Preferences& out);
// "i like long walks": key "likes".
void rule_i_like(std::string_view lower, Preferences& out);
// "my favorite <key> is <value>": the key is taken from the text.
void rule_my_favorite(std::string_view lower, Preferences& out);
// "i use <tool> for <purpose>": key "tool_for_<purpose>" (the purpose may be empty).
void rule_i_use_for(std::string_view lower, Preferences& out);
// "i speak french", "i code in rust": every row is tried.
void rule_i_speak(std::string_view lower, Preferences& out);

// Chinese rules: markers found in the text as written, read only where they state something
// (see the Chinese fact rules in rules/fact_phrases.h).

// What the user likes or habitually uses: 我喜欢猫, 我喜欢用Vim. The first marker with a
// fitting value; longer markers come before the ones they start with. 我喜欢的… describes
// rather than likes.
void rule_zh_i_like(std::string_view text, Preferences& out);
// 我最喜欢的<key>是<value>, only at the start; the value ends at its clause.
void rule_zh_my_favorite(std::string_view text, Preferences& out);
// 我用<tool>写代码, only at the start: the first coding word whose tool fits.
void rule_zh_i_use_to_code(std::string_view text, Preferences& out);
// The language the user speaks: 我会说中文. Only a language counts (我说你不懂 is "I said").
void rule_zh_i_speak(std::string_view text, Preferences& out);

}  // namespace rules

}  // namespace norvex_core
