// SqliteStorage: the settings the file records about itself, as text under a key.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.h"
#include "storage/sqlite_connection.h"
#include "storage/sqlite_rows.h"

namespace norvex_core {

using namespace sqlite_detail;

namespace {

constexpr std::string_view kGetSetting = "SELECT value FROM settings WHERE key = ?1";
constexpr std::string_view kPutSetting =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::string> SqliteStorage::get_setting(std::string_view key) const {
    Connection& c = *conn_;
    return c.locked([&]() -> std::optional<std::string> {
        FreshStmt st(c, kGetSetting);
        bind_text(c.db, st.get(), 1, key);
        if (!step(c.db, st.get())) return std::nullopt;
        // A value that is not text (written by another program) reads as its text form.
        return std::string(col_text(st.get(), 0));
    });
}

void SqliteStorage::put_setting(std::string_view key, std::string_view value) {
    Connection& c = *conn_;
    c.locked([&] {
        FreshStmt st(c, kPutSetting);
        bind_text(c.db, st.get(), 1, key);
        bind_text(c.db, st.get(), 2, value);
        run_write(c.db, st.get());
    });
}

}  // namespace norvex_core
