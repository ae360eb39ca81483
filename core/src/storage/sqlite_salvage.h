// Reading around damaged pages of a memory file: copying every row of a table that still
// reads, range by range, and recording the rowid ranges that do not. Used by a connection
// that meets a damaged page (a writable file has such a table made again in place, the
// memories excepted; otherwise the table is read from a copy in memory) and by recover_file,
// which copies a damaged file into a new one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "storage/backend.h"

namespace norvex_core::sqlite_detail {

// Whether SQLite's failure means a page of the file does not read as a database page.
bool is_corrupt(int code);

// What copying a table left behind: the rowid ranges (inclusive) whose rows did not read,
// and for a table without rowids, whether its scan stopped early.
struct SkippedRows {
    uint64_t rows_copied = 0;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool scan_stopped = false;
    // The number of rowids in the ranges: an upper bound of the rows lost.
    uint64_t rowids() const;
};

// Copies the rows of `from_schema`.`table` that read into `to_schema`.`table`, which has the
// columns `columns` (the ones both hold), rowids kept. A range that fails to read is halved
// until single rowids remain; those are skipped and recorded. A table without rowids is read
// in key order up to the damage, then backwards down to it. A failure other than damage
// is thrown as SqliteError. Runs outside a transaction: each range commits on its own, since a
// statement meeting a damaged page ends the transaction it runs in.
SkippedRows copy_readable_rows(sqlite3* db, const std::string& from_schema,
                               const std::string& to_schema, const std::string& table,
                               const std::vector<std::string>& columns, bool without_rowid);

// The column names of `schema`.`table`, in order.
std::vector<std::string> table_columns(sqlite3* db, const std::string& schema,
                                       const std::string& table);

// The tables of a memory file holding what no other table can give again, in the order
// copies read them. The keyword index and the saved graph are made again from these.
const std::vector<std::string>& salvaged_tables();

}  // namespace norvex_core::sqlite_detail
