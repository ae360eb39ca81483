// Shared fixture for the storage tests: a fresh database in a temporary directory, a second
// raw SQLite connection for planting rows the writers never produce, and record makers.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/error.h"
#include "storage/sqlite.h"
#include "support/log.h"
#include "test_util.h"

// Expects `needle` inside the text `haystack`, printing the text when it is missing.
#define EXPECT_CONTAINS(haystack, needle)                                \
    do {                                                                 \
        const std::string expect_contains_text_ = (haystack);            \
        EXPECT_NE(expect_contains_text_.find(needle), std::string::npos) \
            << "text: " << expect_contains_text_;                        \
    } while (0)

namespace norvex_test {

using namespace norvex_core;

// A second connection to the same file, for raw reads and for writing damaged rows.
class RawDb {
  public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("raw open");
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error("raw exec failed: " + msg + " in " + sql);
        }
    }

    // First column of the first row as text; nullopt for no row or NULL.
    std::optional<std::string> text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(db_));
        std::optional<std::string> out;
        if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) != SQLITE_NULL)
            out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        sqlite3_finalize(s);
        return out;
    }
    int64_t integer(const std::string& sql) { return std::stoll(text(sql).value_or("0")); }
    // The steps of EXPLAIN QUERY PLAN for the statement, joined with "; ".
    std::string query_plan(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        const std::string explain = "EXPLAIN QUERY PLAN " + sql;
        if (sqlite3_prepare_v2(db_, explain.c_str(), -1, &s, nullptr) != SQLITE_OK)
            throw std::runtime_error(std::string("raw prepare: ") + sqlite3_errmsg(db_));
        std::string out;
        while (sqlite3_step(s) == SQLITE_ROW) {
            out += reinterpret_cast<const char*>(sqlite3_column_text(s, 3));
            out += "; ";
        }
        sqlite3_finalize(s);
        return out;
    }
    int variable_limit() { return sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1); }

  private:
    sqlite3* db_ = nullptr;
};

class StorageTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string db_path = (dir.path() / "norvex.db").string();
    std::unique_ptr<SqliteStorage> storage = std::make_unique<SqliteStorage>(db_path);
    RawDb raw{db_path};
};

// Records every warning event: message and fields flattened to "name=value" texts.
class WarningCapture {
  public:
    struct Event {
        std::string message;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string field(std::string_view name) const {
            for (auto& [n, v] : fields)
                if (n == name) return v;
            return {};
        }
    };
    WarningCapture() {
        log::set_sink([this](log::Level level, std::string_view, std::string_view message,
                             std::initializer_list<log::Field> fields) {
            if (level != log::Level::Warn) return;
            Event e{std::string(message), {}};
            for (const auto& f : fields) e.fields.emplace_back(f.name, f.value);
            events.push_back(std::move(e));
        });
    }
    ~WarningCapture() { log::set_sink({}); }
    std::vector<Event> events;
};

inline MemObject make_memory(std::string text, MemoryTier tier = MemoryTier::Episodic,
                             std::string channel = "chat",
                             std::optional<std::vector<float>> embedding = std::nullopt) {
    MemObjectBuilder b;
    b.content.value = MemContent::Text{std::move(text)};
    b.tier = tier;
    b.source.channel = std::move(channel);
    b.embedding = std::move(embedding);
    b.salience = Salience::with_base(0.5f);
    return std::move(b).build();
}

// Throws unless `f` throws NorvexError of kind Storage; returns its message.
template <class F>
std::string storage_error_of(F&& f) {
    try {
        f();
    } catch (const NorvexError& e) {
        EXPECT_EQ(e.kind(), NorvexError::Kind::Storage);
        EXPECT_EQ(std::string(e.what()), "Storage error: " + e.message());
        return e.message();
    }
    ADD_FAILURE() << "expected a Storage error";
    return {};
}

inline std::string sql_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

}  // namespace norvex_test
