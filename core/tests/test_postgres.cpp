// The PostgreSQL connection, schema and keyword encoding. The tests that need a server run
// against the one NORVEX_TEST_POSTGRES_URL names (scripts/test.sh starts a throwaway one) and
// are skipped without it; each works in schemas of its own, dropped at the end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "records/error.h"
#include "records/memory.h"
#include "storage/postgres.h"
#include "storage/postgres_connection.h"
#include "storage/postgres_keywords.h"
#include "storage/postgres_schema.h"
#include "support/uuid.h"

namespace {

using namespace norvex_core;

const char* server_url() {
    const char* url = std::getenv("NORVEX_TEST_POSTGRES_URL");
    return url && *url ? url : nullptr;
}

// A schema name no other test uses, dropped with everything in it when the object goes.
class ScratchSchema {
  public:
    ScratchSchema() : name_("t_" + Uuid::new_v4().to_string().substr(0, 8)) {}
    ~ScratchSchema() {
        try {
            pg::Connection c(server_url(), name_);
            c.exec_script("DROP SCHEMA IF EXISTS " + pg::quote_identifier(name_) + " CASCADE");
        } catch (const NorvexError&) {
            // Leaving a scratch schema behind fails no test.
        }
    }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
};

#define REQUIRE_SERVER()                                                      \
    if (!server_url()) GTEST_SKIP() << "NORVEX_TEST_POSTGRES_URL is not set"; \
    static_assert(true)

TEST(PostgresUrl, SchemesAndSchemaNames) {
    EXPECT_TRUE(pg::is_url("postgresql://u@h:5432/db"));
    EXPECT_TRUE(pg::is_url("postgres://h/db"));
    EXPECT_FALSE(pg::is_url("memory.db"));
    EXPECT_FALSE(pg::is_url("file:postgres://x"));
    for (const char* good : {"norvex", "agent_7", "_x", "A"}) EXPECT_NO_THROW(pg::check_schema_name(good));
    for (const char* bad : {"", "7up", "a-b", "a b", "x\"; DROP TABLE people; --", "ünï",
                            "a234567890123456789012345678901234567890123456789012345678901234"}) {
        try {
            pg::check_schema_name(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const NorvexError& e) {
            EXPECT_EQ(e.kind(), NorvexError::Kind::InvalidInput) << bad;
        }
    }
}

TEST(PostgresKeywords, DocumentsAreStemmedSegmentedAndQuoted) {
    // English words stemmed as the file's Porter index stems them, positions kept.
    pg_keywords::Document doc = pg_keywords::document_of_text("Running runs, the runner RAN");
    EXPECT_EQ(doc.tsvector, "'ran':5 'run':1,2 'runner':4 'the':3");
    EXPECT_EQ(doc.length, 5);
    // Chinese is split into words by ICU, not kept as one run.
    doc = pg_keywords::document_of_text("我喜欢喝绿茶");
    EXPECT_GT(doc.length, 1);
    EXPECT_NE(doc.tsvector.find("'绿茶'"), std::string::npos) << doc.tsvector;
    EXPECT_EQ(pg_keywords::match_any(pg_keywords::query_lexemes({"runs", "running", "茶"})),
              "'run' | '茶'");
    EXPECT_EQ(pg_keywords::match_any({}), "");
    EXPECT_EQ(pg_keywords::match_any({"it's"}), "'it''s'");
    // Latin letters with one diacritic fold to their base, as the file's index folds them;
    // a letter with two, or with none to remove, keeps its form.
    EXPECT_EQ(pg_keywords::fold_diacritics("ñandú Crème øl ǖ 茶"), "nandu Creme øl ǖ 茶");
    EXPECT_EQ(pg_keywords::lexeme("cafés"), pg_keywords::lexeme("cafes"));
    // Term counts read back from the server's text form, quotes and backslashes included.
    EXPECT_EQ(pg_keywords::term_counts("'ran':5 'run':1,2,7 'it''s':3 'a\\\\b':4 'x'",
                                       {"run", "it's", "a\\b", "ran", "x", "none"}),
              (std::vector<double>{3, 1, 1, 1, 0, 0}));
}

TEST(PostgresConnection, FailuresNameTheServerButNeverThePassword) {
    const std::string secret = "s3cr3t-pw-xyz";
    try {
        pg::Connection c("postgresql://norvex:" + secret + "@127.0.0.1:1/nodb?connect_timeout=2",
                         "norvex");
        ADD_FAILURE() << "connected to nothing";
    } catch (const NorvexError& e) {
        const std::string text = e.display();
        EXPECT_EQ(e.kind(), NorvexError::Kind::Storage);
        EXPECT_NE(text.find("127.0.0.1:1/nodb"), std::string::npos) << text;
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
}

TEST(PostgresConnection, FailuresAreOneLine) {
    // libpq says a missing socket in two lines ("... failed: No such file or directory\n\tIs
    // the server running locally ...").
    try {
        pg::Connection c("postgresql:///nodb?host=/nonexistent-norvex-socket-dir", "norvex");
        ADD_FAILURE() << "connected to nothing";
    } catch (const NorvexError& e) {
        const std::string text = e.display();
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
        EXPECT_NE(text.find("; "), std::string::npos) << text;
    }
}

TEST(PostgresConnection, AStatementPastTheTimeoutFailsAndTheNextCallReconnects) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name(), "", 0.3);
    pg::open_schema(c);
    const auto timed_out = [](const NorvexError& e) {
        return e.kind() == NorvexError::Kind::Storage &&
               e.message().find("did not answer within 0.3 s (statement_timeout)") !=
                   std::string::npos;
    };
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"a statement", [&] { c.exec("SELECT pg_sleep(2)"); }},
        {"a script", [&] { c.exec_script("SELECT pg_sleep(2)"); }},
        {"a transaction's sent writes",
         [&] {
             c.transaction([&] {
                 c.send_write("INSERT INTO settings VALUES ($1, 'v')", pg::Params().text("a"));
                 c.send_write("SELECT pg_sleep(2)", pg::Params());
                 c.exec("SELECT 1");
             });
         }},
    };
    for (const Case& k : cases) {
        try {
            k.call();
            ADD_FAILURE() << k.name << ": answered past the timeout";
        } catch (const NorvexError& e) {
            EXPECT_TRUE(timed_out(e)) << k.name << ": " << e.message();
        }
        // The next call connects again; the transaction cut off left nothing.
        EXPECT_EQ(c.exec("SELECT count(*) FROM settings").int64(0, 0), 0) << k.name;
    }
    // Work as long as the store is large runs unbounded.
    {
        pg::Connection::Unbounded building(c);
        EXPECT_NO_THROW(c.exec("SELECT pg_sleep(0.5)"));
    }
    EXPECT_THROW(c.exec("SELECT pg_sleep(2)"), NorvexError);
}

TEST(PostgresStorage, AForgetWaitsForAWriterHoldingThePersonAndDeletesWhatItWrote) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    PostgresStorage writer(server_url(), scratch.name());
    PostgresStorage forgetter(server_url(), scratch.name());
    Person p;
    p.id = Uuid::new_v4();
    p.display_name = "Maya";
    p.identities.push_back({"chat", "maya", std::nullopt, std::nullopt});
    const Uuid person = writer.find_or_store_person(p).id;
    auto said = [&](const char* text) {
        MemObjectBuilder b;
        b.content = MemContent{MemContent::Text{text}};
        b.tier = MemoryTier::Episodic;
        b.source.channel = "chat";
        b.source.identity_id = person;
        return std::move(b).build();
    };
    const MemObject before = said("said before"), during = said("said during the forget");
    writer.store_memory(before);

    // The writer holds the person; the forget starts meanwhile and must wait for its commit,
    // then delete what it wrote too.
    std::future<std::vector<Uuid>> forgot;
    writer.write_transaction([&] {
        ASSERT_TRUE(writer.hold_person(person));
        forgot = std::async(std::launch::async, [&] { return forgetter.forget_person(person); });
        // Long enough for the forget to reach the person's row (it waits there either way).
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        writer.store_memory(during);
    });
    const std::vector<Uuid> deleted = forgot.get();
    EXPECT_EQ(deleted.size(), 2u);
    EXPECT_FALSE(writer.get_memory(before.id));
    EXPECT_FALSE(writer.get_memory(during.id));
    // A writer coming after finds the person gone.
    writer.write_transaction([&] { EXPECT_FALSE(writer.hold_person(person)); });
}

TEST(PostgresSchema, CreatedOnceWithAVersionRowAndReopenedUnchanged) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    {
        pg::Connection c(server_url(), scratch.name());
        pg::open_schema(c);
        c.exec("INSERT INTO settings VALUES ($1, $2)", pg::Params().text("k").text("v"));
    }
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    EXPECT_EQ(c.exec("SELECT version FROM schema_version").int64(0, 0), pg::kSchemaVersion);
    EXPECT_EQ(c.exec("SELECT value FROM settings WHERE key = $1", pg::Params().text("k")).text(0, 0),
              "v");
    // A value is a value, never SQL.
    const std::string hostile = "x'); DROP TABLE settings; --";
    c.exec("INSERT INTO settings VALUES ($1, $2)", pg::Params().text(hostile).text(hostile));
    EXPECT_EQ(c.exec("SELECT count(*) FROM settings").int64(0, 0), 2);
}

TEST(PostgresSchema, AVersionOneStoreIsUpgradedInPlace) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    {
        // A version 1 store: the layout before `faded`, `fact_key` and `pending_dims`, with a
        // faded memory, a lively one and a stored fact.
        pg::Connection c(server_url(), scratch.name());
        pg::open_schema(c);
        c.exec_script("DROP INDEX idx_memories_faded; ALTER TABLE memories DROP COLUMN faded; "
                      "ALTER TABLE memories DROP COLUMN fact_key; "
                      "ALTER TABLE memories DROP COLUMN pending_dims; "
                      "UPDATE schema_version SET version = 1");
        const std::string fact = R"({"Fact":{"subject":"Ana","predicate":"Lives_In","object":"Oslo"}})";
        const std::string accented = R"({"Text":"Café au lait"})";
        for (const auto& [id, content] : {std::pair<std::string, std::string>{"0.01", "{}"},
                                          {"0.9", fact}, {"0.5", accented}})
            c.exec("INSERT INTO memories (id, tier, content_json, temporal_json, source_json, "
                   "salience_json, created_at, updated_at, effective_score) VALUES ($1, "
                   "'semantic', $2, '{}', '{}', '{}', 't', 't', $3::real)",
                   pg::Params().text(id).text(content).text(id));
    }
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    EXPECT_EQ(c.exec("SELECT version FROM schema_version").int64(0, 0), pg::kSchemaVersion);
    EXPECT_EQ(c.exec("SELECT count(*) FROM memories WHERE pending_dims IS NULL").int64(0, 0), 3);
    const pg::Result faded = c.exec("SELECT id FROM memories WHERE faded");
    ASSERT_EQ(faded.rows(), 1);
    EXPECT_EQ(faded.text(0, 0), "0.01");
    const pg::Result keyed = c.exec("SELECT id, fact_key FROM memories WHERE fact_key IS NOT NULL");
    ASSERT_EQ(keyed.rows(), 1);
    EXPECT_EQ(keyed.text(0, 0), "0.9");
    EXPECT_EQ(keyed.text(0, 1), "ana\x1flives_in");
    // Keyword entries written before folding are written again, folded.
    EXPECT_EQ(c.exec("SELECT keywords::text FROM memories WHERE id = '0.5'").text(0, 0),
              "'au':2 'cafe':1 'lait':3");
    EXPECT_EQ(c.exec("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = "
                     "'idx_memories_keywords'::regclass")
                  .text(0, 0),
              "fastupdate=on,gin_pending_list_limit=512");
}

TEST(PostgresSchema, RefusesAForeignSchemaAndANewerLayout) {
    REQUIRE_SERVER();
    ScratchSchema foreign, newer;
    {
        pg::Connection c(server_url(), foreign.name());
        c.exec_script("CREATE SCHEMA " + pg::quote_identifier(foreign.name()) +
                      "; CREATE TABLE orders (id int)");
        EXPECT_THROW(pg::open_schema(c), NorvexError);
    }
    pg::Connection c(server_url(), newer.name());
    pg::open_schema(c);
    c.exec("UPDATE schema_version SET version = $1", pg::Params().int64(pg::kSchemaVersion + 1));
    try {
        pg::open_schema(c);
        ADD_FAILURE() << "opened a newer layout";
    } catch (const NorvexError& e) {
        EXPECT_NE(e.message().find("newer than this build knows"), std::string::npos);
    }
}

TEST(PostgresConnection, TransactionsCommitRollBackAndNest) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    const auto count = [&] { return c.exec("SELECT count(*) FROM settings").int64(0, 0); };
    c.transaction([&] {
        c.exec("INSERT INTO settings VALUES ('a', '1')");
        EXPECT_THROW(c.transaction([&] {
            c.exec("INSERT INTO settings VALUES ('b', '1')");
            c.exec("INSERT INTO settings VALUES ('a', '2')");  // unique violation
        }),
                     NorvexError);
    });
    EXPECT_EQ(count(), 1);  // the outer insert kept, the inner scope undone alone
    EXPECT_THROW(c.transaction([&] {
        c.exec("INSERT INTO settings VALUES ('c', '1')");
        throw NorvexError::invalid_input("stop");
    }),
                 NorvexError);
    EXPECT_EQ(count(), 1);
}

TEST(PostgresConnection, HeldWritesAreSeenByTheNextStatementAndUndoneWithTheirScope) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    std::vector<std::string> held;  // settings keys, written as one statement when sent
    int sends = 0;
    c.hold_writes({[&] {
                       if (held.empty()) return;
                       std::vector<std::string> keys = std::move(held);
                       held.clear();
                       ++sends;
                       c.exec("INSERT INTO settings SELECT k, 'v' FROM unnest($1::text[]) AS k",
                              pg::Params().text_array(keys));
                   },
                   [&] { held.clear(); }});
    const auto keys = [&] {
        const pg::Result r = c.exec("SELECT string_agg(key, ',' ORDER BY key) FROM settings");
        return std::string(r.text(0, 0));
    };
    c.transaction([&] {
        held = {"a", "b"};
        EXPECT_EQ(keys(), "a,b");  // sent before the read, together
        held = {"c"};
        EXPECT_THROW(c.transaction([&] {
            held.push_back("d");  // held inside the savepoint ("c" was sent as it began)
            throw NorvexError::invalid_input("undo the scope");
        }),
                     NorvexError);
        held.push_back("e");  // sent by the commit
    });
    EXPECT_EQ(keys(), "a,b,c,e");
    EXPECT_EQ(sends, 3);
    EXPECT_THROW(c.transaction([&] {
        held = {"f"};
        throw NorvexError::invalid_input("undo it all");
    }),
                 NorvexError);
    EXPECT_TRUE(held.empty());
    EXPECT_EQ(keys(), "a,b,c,e");
    // A write sent without waiting goes after what is held: the statements keep their order
    // (the statement prepared before, so that preparing it settles nothing).
    const std::string mark = "UPDATE settings SET value = 'sent' WHERE key = $1";
    c.exec(mark, pg::Params().text("none"));
    c.transaction([&] {
        held = {"h"};
        c.send_write(mark, pg::Params().text("h"));
    });
    EXPECT_EQ(c.exec("SELECT value FROM settings WHERE key = 'h'").text(0, 0), "sent");
}

TEST(PostgresConnection, SentWritesAreSettledBeforeTheNextStatementAndFailItsCall) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    const std::string insert = "INSERT INTO settings VALUES ($1, 'v')";
    const auto keys = [&] {
        const pg::Result r = c.exec("SELECT string_agg(key, ',' ORDER BY key) FROM settings");
        return std::string(r.text(0, 0));
    };
    c.transaction([&] {
        c.send_write(insert, pg::Params().text("a"));
        c.send_write(insert, pg::Params().text("b"));
        EXPECT_EQ(keys(), "a,b");
        EXPECT_THROW(c.transaction([&] {
            c.send_write(insert, pg::Params().text("c"));
            throw NorvexError::invalid_input("undo the scope");
        }),
                     NorvexError);
        // Refused inside a scope: that scope fails and is undone, the transaction goes on.
        EXPECT_THROW(c.transaction([&] {
            c.send_write(insert, pg::Params().text("g"));
            c.send_write(insert, pg::Params().text("a"));  // unique violation
        }),
                     NorvexError);
        c.send_write(insert, pg::Params().text("d"));  // settled by the commit
    });
    EXPECT_EQ(keys(), "a,b,d");
    // A write the server refuses fails the call of the statement after it, in the server's
    // words, and its transaction is undone as a whole.
    try {
        c.transaction([&] {
            c.send_write(insert, pg::Params().text("e"));
            c.send_write(insert, pg::Params().text("a"));  // unique violation
            c.send_write(insert, pg::Params().text("f"));
            keys();
        });
        ADD_FAILURE() << "a refused write went unnoticed";
    } catch (const NorvexError& e) {
        EXPECT_NE(e.message().find("duplicate key"), std::string::npos) << e.message();
    }
    EXPECT_EQ(keys(), "a,b,d");
    // Many writes at once are settled on the way, so neither side waits on a full buffer.
    c.transaction([&] {
        for (int i = 0; i < pg::Connection::kUnsettledMax * 2 + 5; ++i)
            c.send_write(insert, pg::Params().text("k" + std::to_string(i)));
    });
    EXPECT_EQ(c.exec("SELECT count(*) FROM settings").int64(0, 0),
              3 + pg::Connection::kUnsettledMax * 2 + 5);
}

TEST(PostgresConnection, BinaryValuesReachTheServerExactly) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    const std::vector<float> v{1.0f, -0.5f, 0.1f, 3.4028235e38f};
    const unsigned char raw[] = {0x00, 0xff, 0x5c, 0x78};
    const pg::Result r =
        c.exec("SELECT $1::vector::text, encode($2, 'hex'), $3::text",
               pg::Params().float_vector(v).bytes(raw, sizeof raw).text("after"));
    EXPECT_EQ(r.text(0, 0), "[1,-0.5,0.1,3.4028235e+38]");
    EXPECT_EQ(r.text(0, 1), "00ff5c78");
    EXPECT_EQ(r.text(0, 2), "after");
}

TEST(PostgresConnection, ALostConnectionFailsTheCallAndTheNextReconnects) {
    REQUIRE_SERVER();
    ScratchSchema scratch;
    pg::Connection c(server_url(), scratch.name());
    pg::open_schema(c);
    pg::Connection killer(server_url(), scratch.name());
    const int64_t pid = c.exec("SELECT pg_backend_pid()").int64(0, 0);
    killer.exec("SELECT pg_terminate_backend($1::int)", pg::Params().int64(pid));
    try {
        c.exec("SELECT count(*) FROM settings");
        ADD_FAILURE() << "a terminated connection answered";
    } catch (const NorvexError& e) {
        EXPECT_NE(e.message().find("lost the connection to PostgreSQL at"), std::string::npos)
            << e.message();
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM settings").int64(0, 0), 0);

    // Lost with writes sent and not yet settled: the transaction's call fails, the next one
    // connects again.
    try {
        c.transaction([&] {
            c.send_write("INSERT INTO settings VALUES ($1, 'v')", pg::Params().text("a"));
            const int64_t now = c.exec("SELECT pg_backend_pid()").int64(0, 0);
            c.send_write("INSERT INTO settings VALUES ($1, 'v')", pg::Params().text("b"));
            killer.exec("SELECT pg_terminate_backend($1::int)", pg::Params().int64(now));
            c.send_write("INSERT INTO settings VALUES ($1, 'v')", pg::Params().text("c"));
        });
        ADD_FAILURE() << "a terminated connection committed";
    } catch (const NorvexError& e) {
        EXPECT_NE(e.message().find("PostgreSQL at"), std::string::npos) << e.message();
    }
    EXPECT_EQ(c.exec("SELECT count(*) FROM settings").int64(0, 0), 0);
}

}  // namespace
