// Writing exported records (ExportRecord) into a memory file as its rows, ids, times and texts
// kept: the file end of copying a store between backends. It writes through a connection of
// its own, as another process would: an engine open on the file takes the rows in (keyword
// index, vector search) as it takes in any other writer's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/error.h"

namespace norvex_core {

// Writes the records of `lines` (export lines) into the memory file at `path`, which must
// exist with its tables (an engine opened it), in one transaction; a record whose id (a
// belief: whose id or key) is stored already is replaced. Returns the number written. Throws
// NorvexError::Storage; a record that does not read or cannot be written is reported with its
// line, counted from 1 ("line 3: ...").
uint64_t import_into_file(const std::string& path, const std::vector<std::string>& lines);

// `e` said of the record at `index` of a list of lines: "line {index + 1}: {message}".
NorvexError at_line(size_t index, const NorvexError& e);

}  // namespace norvex_core
