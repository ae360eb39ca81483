// Shared fixtures for the C++ tests: a fresh database file in a temporary directory, and
// helpers to stage memories with chosen times and scores.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/engine.h"
#include "records/memory.h"
#include "storage/sqlite.h"
#include "storage_ops.h"

namespace norvex_test {

using namespace norvex_core;

// A temporary directory, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
    explicit TempDir(const std::filesystem::path& base) {
        std::string tmpl = (base / "norvex-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// A fresh engine over a new file, plus a raw connection for staging and inspection.
class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_path = dir.file("memory.db");
        engine = std::make_unique<Norvex>(db_path);
    }
    StorageBackend& storage() const { return engine->storage(); }

    // Runs a statement on a second connection (staging damaged rows, inspecting tables).
    void exec(const std::string& sql) const {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        char* err = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
        std::string msg = err ? err : "";
        sqlite3_free(err);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << msg;
    }
    int64_t query_int(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
        int64_t v = -1;
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return v;
    }

    TempDir dir;
    std::string db_path;
    std::unique_ptr<Norvex> engine;
};

inline Instant hours_ago(int64_t hours) {
    return Instant{Instant::now().nanos - hours * 3600LL * 1'000'000'000LL};
}

// An episodic text memory with chosen salience, durability and age.
inline MemObject text_memory(const std::string& text, float base = 0.5f,
                             MemoryDurability durability = MemoryDurability::Normal,
                             int64_t age_hours = 0, const std::string& channel = "chat") {
    MemObjectBuilder b;
    b.content = MemContent{MemContent::Text{text}};
    b.tier = MemoryTier::Episodic;
    b.source.channel = channel;
    b.salience = Salience::with_base(base);
    b.durability = durability;
    MemObject m = std::move(b).build();
    m.temporal.ingestion_time = hours_ago(age_hours);
    m.temporal.last_accessed = m.temporal.ingestion_time;
    return m;
}

}  // namespace norvex_test
