// Query analysis: temporal intent (cue list order, cues inside words) and query terms
// (capitalised phrases, topics, keywords and their duplicate rule).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subsystems/retrieval.h"

namespace norvex_core {
namespace {

using TI = TemporalIntent;

struct Case {
    std::string text;
    TI intent;
    std::vector<std::string> terms;
};

TEST(QueryAnalysis, IntentAndTerms) {
    const std::vector<Case> cases = {
        {"What did I do yesterday?", TI::Recent, {"yesterday"}},
        // Recent lists are tested first.
        {"the first time and the latest", TI::Recent, {"first", "time", "latest"}},
        {"Yesterday", TI::Recent, {"Yesterday"}},
        {"最近怎么样", TI::Recent, {"最近怎么样"}},
        // Recent Chinese is tested before Earliest English.
        {"first time 昨天", TI::Recent, {"first", "time", "昨天"}},
        {"When did we meet", TI::Earliest, {"meet"}},
        {"最早的记录", TI::Earliest, {"最早的记录"}},
        // Cues match inside words.
        {"meeting in the afternoon", TI::Sequence, {"meeting", "afternoon"}},
        {"authentication bug", TI::Sequence, {"authentication"}},
        {"我们之前聊过什么", TI::Sequence, {"我们之前聊过什么"}},
        {"什么时候开始的", TI::Earliest, {"什么时候开始的"}},
        {"Where is the cat", TI::None, {}},
        {"", TI::None, {}},
        {"  \n ", TI::None, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(detect_temporal_intent(c.text), c.intent);
        EXPECT_EQ(extract_query_terms(c.text), c.terms);
    }
}

TEST(QueryAnalysis, Terms) {
    struct Row {
        std::string text;
        std::vector<std::string> terms;
    };
    const std::vector<Row> rows = {
        {"Tell me about Alice and Bob", {"Alice", "Bob", "Alice"}},
        // The topic cue is case-sensitive; the phrase is not a stop phrase.
        {"About Anna", {"About Anna", "anna"}},
        {"Tell me about Anna", {"Anna", "Anna"}},
        {"Ask about Tokyo.", {"Ask", "Tokyo", "Tokyo."}},
        {"about Kyoto", {"Kyoto", "Kyoto"}},
        // Topic lengths: 2 to 6 characters.
        {"about abcdef", {"abcdef"}},
        {"about abcdefg", {"abcdefg"}},
        {"about x", {}},
        {"about ab", {"ab"}},
        {"关于猫的事", {"关于猫的事"}},
        {"关于东京之旅的安排", {"东京之旅", "关于东京之旅的安排"}},
        {"关于东京？", {"东京", "关于东京"}},
        {"关于一二三四五六七", {"关于一二三四五六七"}},
        {"说说关于小明吧", {"小明", "说说关于小明吧"}},
        // A cue ending at white space or at the end of the text gives no topic.
        {"about", {}},
        {"about  Rome", {"Rome"}},
        {"Visit New York with Anna", {"Visit New York", "Anna", "visit", "york", "with"}},
        {"The Blue Lanterns played", {"The Blue Lanterns", "blue", "lanterns", "played"}},
        {"The band", {"band"}},
        {"(Alice) & \"Bob\"", {"Alice", "Bob"}},
        // Keywords lose every non-alphanumeric character and repeat nowhere.
        {"e-mail e-mail don't", {"email", "dont"}},
        {"test Test TEST", {"Test TEST", "test"}},
        // Stop words are dropped as keywords, not as topics.
        {"what about where when know tell does have", {"where"}},
        // The keyword loses the combining dot of the lower-cased İ, so it differs from the
        // lower-cased phrase.
        {"İstanbul trip", {"İstanbul", "istanbul", "trip"}},
    };
    for (const Row& r : rows) EXPECT_EQ(extract_query_terms(r.text), r.terms) << r.text;
}

}  // namespace
}  // namespace norvex_core
