// Column readers and damaged-row reports (storage/sqlite_rows.h).
#include "storage/sqlite_rows.h"

#include <algorithm>
#include <limits>

#include <simdjson.h>

#include "support/log.h"
#include "support/text.h"

namespace norvex_core::sqlite_detail {

namespace {

// Maps a storage class code to the SQL type word used in fault messages; SQLITE_NULL and any
// unknown code both read as "NULL".
const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "INTEGER";
        case SQLITE_FLOAT:
            return "REAL";
        case SQLITE_TEXT:
            return "TEXT";
        case SQLITE_BLOB:
            return "BLOB";
        default:
            return "NULL";
    }
}

}  // namespace

std::string column_name(sqlite3_stmt* s, int i) {
    const char* name = sqlite3_column_name(s, i);
    return name ? name : "?";
}

std::string column_label(sqlite3_stmt* s, int i) {
    return "column " + std::to_string(i) + " (" + column_name(s, i) + ")";
}

// Never returns, so callers such as col_i64 read the value right after their type check only when
// it passed. A REAL in an INTEGER column gives "column 3 (n): expected INTEGER, found REAL".
void column_error(sqlite3_stmt* s, int i, std::string_view expected) {
    std::string msg = column_label(s, i);
    msg += ": expected ";
    msg += expected;
    msg += ", found ";
    msg += type_name(sqlite3_column_type(s, i));
    throw RowFault(column_name(s, i), std::move(msg));
}

// The view points into the statement's own buffer, so it stays valid only until the next step or
// reset of `s`.
std::string_view col_utf8(sqlite3_stmt* s, int i) {
    const std::string_view v = col_text(s, i);
    if (!simdjson::validate_utf8(v.data(), v.size()))
        throw RowFault(column_name(s, i), column_label(s, i) + ": text is not valid UTF-8");
    return v;
}

std::string col_lossy_text(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    // NULL gives a null pointer and zero bytes, so it reads as empty text.
    const std::string_view bytes(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
    if (simdjson::validate_utf8(bytes.data(), bytes.size())) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    // Reached only when validation failed. The loop has no increment of its own and relies on
    // decode_utf8 moving `at` past each sequence it decodes.
    for (size_t at = 0; at < bytes.size();) text::append_utf8(out, text::decode_utf8(bytes, at));
    return out;
}

std::optional<std::string> col_opt_lossy_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    return col_lossy_text(s, i);
}

double col_f64(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    // An INTEGER is accepted too, converted to double by SQLite.
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) column_error(s, i, "REAL");
    return sqlite3_column_double(s, i);
}

int64_t col_i64(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_INTEGER) column_error(s, i, "INTEGER");
    return sqlite3_column_int64(s, i);
}

uint32_t col_count(sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    // TEXT, BLOB and NULL all read as zero instead of throwing.
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return 0;
    const int64_t v = sqlite3_column_int64(s, i);
    // A REAL is truncated to an integer first. For example, -3 reads as 0 and 5e9 reads as
    // 4294967295.
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

Instant parse_instant_or_now(std::string_view text) {
    // A failed parse gives the current time, so the same damaged row reads differently on each
    // read.
    if (auto t = parse_rfc3339(text)) return *t;
    return Instant::now();
}

Uuid parse_uuid_or_new(std::string_view text) {
    if (auto id = Uuid::try_parse(text)) return *id;
    return Uuid::new_v4();
}

NorvexError BadRow::to_error() const {
    return NorvexError::storage("damaged row " + row_id + " of table " + table + ", column " +
                                column + ": " + message);
}

void BadRow::warn_skipped() const {
    log::warn("skipping damaged row",
              {{"table", table}, {"id", row_id}, {"column", column}, {"error", message}});
}

std::string row_name(sqlite3_stmt* s, int id_column, int rowid_column) {
    // Falls back to the rowid when the id is not TEXT or is empty, for example "rowid 42".
    if (sqlite3_column_type(s, id_column) == SQLITE_TEXT) {
        std::string id = col_lossy_text(s, id_column);
        if (!id.empty()) return id;
    }
    return "rowid " + std::to_string(sqlite3_column_int64(s, rowid_column));
}

}  // namespace norvex_core::sqlite_detail
