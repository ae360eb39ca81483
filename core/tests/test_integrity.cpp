// What must hold against bad input, damaged rows, faults between statements, other
// connections and several threads: nothing stored that cannot be read back, nothing half
// written, one person per identity, and an engine that stays usable.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "belief.h"
#include "retrieval.h"
#include "test_util.h"

namespace norvex_test {
namespace {

class IntegrityTest : public EngineTest {
  protected:
    int64_t memory_rows() const { return query_int("SELECT COUNT(*) FROM memories"); }
};

// Every engine method that stores a text or a real refuses a bad one before it writes.
TEST_F(IntegrityTest, BadArgumentsAreRefusedBeforeAnythingIsStored) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string bad_utf8 = "caf\xc3";  // a truncated sequence
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ingest salience NaN", [&] { engine->ingest("hi", "chat", std::nullopt, nan, std::nullopt); },
         "Invalid input: salience must be a finite number"},
        {"ingest salience -inf", [&] { engine->ingest("hi", "chat", std::nullopt, -inf, std::nullopt); },
         "Invalid input: salience must be a finite number"},
        {"ingest text", [&] { engine->ingest(bad_utf8, "chat", std::nullopt, std::nullopt, std::nullopt); },
         "Invalid input: text must be valid UTF-8 text"},
        {"ingest user id", [&] { engine->ingest("hi", "chat", bad_utf8, std::nullopt, std::nullopt); },
         "Invalid input: user_id must be valid UTF-8 text"},
        {"add_fact confidence", [&] { engine->add_fact("User", "lives_in", "Oslo", inf, "chat"); },
         "Invalid input: confidence must be a finite number"},
        {"add_fact object", [&] { engine->add_fact("User", "lives_in", bad_utf8, 0.9f, "chat"); },
         "Invalid input: object must be valid UTF-8 text"},
        {"add_preference confidence", [&] { engine->add_preference("drink", "tea", nan); },
         "Invalid input: confidence must be a finite number"},
        {"add_preference value", [&] { engine->add_preference("drink", bad_utf8, 0.5f); },
         "Invalid input: value must be valid UTF-8 text"},
        {"add_person name", [&] { engine->add_person(bad_utf8, "chat", "1"); },
         "Invalid input: name must be valid UTF-8 text"},
        {"observe_belief strength", [&] { engine->observe_belief("k", true, inf); },
         "Invalid input: strength must be a finite number"},
        {"observe_belief key", [&] { engine->observe_belief(bad_utf8, true, 0.5f); },
         "Invalid input: key must be valid UTF-8 text"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const NorvexError& e) {
            EXPECT_EQ(e.kind(), NorvexError::Kind::InvalidInput) << c.what;
            EXPECT_EQ(e.display(), c.message) << c.what;
        }
    }
    EXPECT_EQ(memory_rows(), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM people"), 0);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM beliefs"), 0);
}

}  // namespace
}  // namespace norvex_test
