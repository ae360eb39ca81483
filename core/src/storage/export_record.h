// One line of an export (StorageBackend::export_records) read back: its kind, each column as
// the text a store keeps (JSON values as their exact JSON text, strings unquoted, numbers as
// written), a person's identities and a memory's embedding. What copying a store between
// backends writes from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/person.h"

namespace norvex_core {

struct ExportRecord {
    std::string kind;  // person, memory, link, belief, pattern
    std::unordered_map<std::string, std::optional<std::string>> columns;
    std::vector<ChannelIdentity> identities;      // a person's
    std::optional<std::vector<float>> embedding;  // a memory's

    // Parses one line; throws NorvexError::Storage naming what does not read.
    static ExportRecord parse(std::string_view line);

    // The column's text, or nothing when absent or null.
    std::optional<std::string> get(std::string_view key) const;
    std::string get_or(std::string_view key, std::string_view fallback) const;
    // The column's text; throws NorvexError::Storage when absent or null.
    std::string need(std::string_view key) const;
};

// The lines of an export as a backend writes them: it fills `line` (from '{' to its last field)
// and emit() closes the object, hands it to `write` and counts it.
struct ExportLines {
    explicit ExportLines(const std::function<void(std::string_view line)>& to) : write(to) {}

    const std::function<void(std::string_view line)>& write;
    std::string line;
    uint64_t count = 0;

    void emit() {
        line += '}';
        write(line);
        ++count;
    }
};

}  // namespace norvex_core
