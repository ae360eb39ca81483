// The module function recover: copying a damaged memory file into a new one.
#include "recover.h"

#include <nanobind/stl/string.h>

#include "checked.h"
#include "engine/engine.h"

namespace norvex_python {

namespace {

using namespace nb::literals;

// Releases the GIL while the files are read and written, so other Python threads can run. No
// Python object may be touched in that block, which is why the results are gathered in a C++
// vector and converted only after the GIL is held again.
nb::dict recover(Path source, Path out_path, bool overwrite) {
    std::vector<norvex_core::RecoveredTable> tables;
    {
        nb::gil_scoped_release release;
        tables = norvex_core::recover_file(source.value, out_path.value, overwrite);
    }
    nb::dict out;
    for (const norvex_core::RecoveredTable& t : tables) {
        nb::list ranges;
        // Each unreadable span becomes an inclusive (first, last) tuple.
        for (const auto& [lo, hi] : t.unreadable_ranges) ranges.append(nb::make_tuple(lo, hi));
        nb::dict d;
        d["copied"] = t.rows_copied;
        d["unreadable_rowids"] = t.unreadable_rowids;
        d["unreadable_ranges"] = ranges;
        d["stopped_early"] = t.stopped_early;
        // None when the table was read; otherwise the reason it could not be read.
        d["unreadable"] = t.unreadable ? nb::cast(*t.unreadable) : nb::none();
        // Keys are table names, so a table name repeated in the results would keep only its last
        // entry.
        out[nb::cast(t.table)] = d;
    }
    return out;
}

}  // namespace

void bind_recover(nb::module_& m) {
    // overwrite is keyword-only and defaults to false, so replacing an existing output has to be
    // asked for by name.
    m.def("recover", &recover, "source"_a, "out_path"_a, nb::kw_only(), "overwrite"_a = false,
          "Copy every row of the memory file `source` that still reads into a new memory file "
          "at\n`out_path`, for a file with damaged pages; `source` is never written. Returns, "
          "per table,\na dict: copied (rows), unreadable_rowids (the rowids spanned by rows "
          "that did not read),\nunreadable_ranges (those rowids as inclusive (first, last) "
          "pairs), stopped_early (a table\nread in key order met a damaged page) and "
          "unreadable (why a table could not be read at\nall, else None). The new file opens "
          "cleanly; its keyword index and vector graph are made\nagain by its first open. An "
          "existing `out_path` is refused unless `overwrite` is true.");
}

}  // namespace norvex_python
