// Reading the columns of a row: readers that report a value of the wrong storage class, out of
// range or not UTF-8 as a RowFault naming the column, the record of a damaged row, and the
// loops that read a statement's rows skipping or refusing damaged ones.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/error.h"
#include "storage/sqlite_connection.h"
#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core::sqlite_detail {

// A stored value of the wrong storage class, out of range or not UTF-8: the row is damaged,
// the storage is not. List reads skip such a row with a warning; single-row reads fail with it.
// A NorvexError, so that escaping the connection lock never poisons it.
class RowFault : public NorvexError {
  public:
    RowFault(std::string column, std::string message)
        : NorvexError(Kind::Storage, std::move(message)), column(std::move(column)) {}
    std::string column;  // the column's name
};

std::string column_name(sqlite3_stmt* s, int i);
// "column 2 (content_json)": the position and name, as messages about a column show them.
std::string column_label(sqlite3_stmt* s, int i);
// Throws the RowFault of column i holding another storage class than `expected`.
[[noreturn]] void column_error(sqlite3_stmt* s, int i, std::string_view expected);

// The text of column i as stored, without a copy; RowFault unless it is TEXT.
inline std::string_view col_text(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) column_error(s, i, "TEXT");
    // The bytes as stored (the file's text encoding is UTF-8, checked at open): unlike
    // sqlite3_column_text this needs no terminating NUL, so no copy of the value is made.
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    const int n = sqlite3_column_bytes(s, i);
    return {p ? p : "", static_cast<size_t>(n)};
}

// A text column that is not JSON (names, keys, triggers): it must also be valid UTF-8, since
// callers hand it on as text.
std::string_view col_utf8(sqlite3_stmt* s, int i);
// The value of any storage class as UTF-8 text: NULL is empty, a number its text form, and a
// byte that does not decode becomes U+FFFD. For the repairing readers.
std::string col_lossy_text(sqlite3_stmt* s, int i);
std::optional<std::string> col_opt_lossy_text(sqlite3_stmt* s, int i);
double col_f64(sqlite3_stmt* s, int i);
int64_t col_i64(sqlite3_stmt* s, int i);
// A count (interactions, pattern frequency) read as saturated: a stored value below 0 reads
// as 0, above the 32-bit range as its maximum, and one that is no number as 0. A count is
// better slightly wrong than a row that stops every operation touching it.
uint32_t col_count(sqlite3_stmt* s, int i);

// The repairing readers' stand-ins for a value that does not read.
Instant parse_instant_or_now(std::string_view text);
Uuid parse_uuid_or_new(std::string_view text);

// A damaged row found by a reader: which table, which row, which column and what is wrong.
struct BadRow {
    const char* table = "memories";
    std::string row_id;
    std::string column;
    std::string message;

    NorvexError to_error() const;
    void warn_skipped() const;
};

// The row's id for messages: its id text when that reads, else its rowid.
std::string row_name(sqlite3_stmt* s, int id_column, int rowid_column);

// Reads the current row with `parse`; a RowFault becomes a Storage error naming the table, the
// row (its column 0) and the column.
template <class Parse>
auto read_one_row(sqlite3_stmt* s, const char* table, Parse&& parse) {
    try {
        return parse(s);
    } catch (const RowFault& e) {
        throw BadRow{table, col_lossy_text(s, 0), e.column, e.message()}.to_error();
    }
}

// Steps through a statement, reading each row with `parse`; a row that throws RowFault is
// skipped with a warning naming the table, the row (its column 0) and the column.
template <class Parse>
auto collect_rows(sqlite3* db, sqlite3_stmt* s, const char* table, Parse&& parse) {
    std::vector<decltype(parse(s))> out;
    while (step(db, s)) {
        try {
            out.push_back(parse(s));
        } catch (const RowFault& e) {
            BadRow{table, col_lossy_text(s, 0), e.column, e.message()}.warn_skipped();
        }
    }
    return out;
}

}  // namespace norvex_core::sqlite_detail
