// The memory context document: a Markdown block of up to six sections fitted into a byte
// budget of four bytes per requested token; asked with a question, it also carries the
// memories that answer it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/backend.h"
#include "records/memory.h"

namespace norvex_core {

struct ContextRequest {
    std::optional<std::string> channel;
    // With channels, the knowledge sections keep only knowledge filed from one of them, from
    // `channel`, or by the host (channel "system"); without `channel` the recent section
    // lists the newest memories of any of them. Empty: no scope.
    std::vector<std::string> channels;
    uint64_t max_tokens = 0;
    uint64_t recent_limit = 10;
    bool include_people = true;
    bool include_knowledge = true;
    bool include_patterns = true;
    std::optional<Uuid> person_id;
    // The memories that answer the caller's question, best first (the engine ranks them with
    // its search). Present, even when empty, only when a question was asked; the document then
    // ends with "## Relevant Memories": these memories, the turns said around the best of them
    // (read from the storage), dated and with their speakers, none repeating a line of another
    // section. It takes most of the budget while the other sections keep a share, and the
    // whole document, cut or not, stays within the budget.
    std::optional<std::vector<MemObject>> relevant;
    // The document as it would have been written then: every section reads only memories said
    // by then, and a fact counts as superseded only by a fact said by then.
    std::optional<Instant> as_of;
    // The partner section says which of the partner's facts replaced another within this many
    // days, and what they replaced.
    int64_t changed_within_days = 90;
};

struct ContextSection {
    std::string title;                              // e.g. "\n## Known Facts\n"
    std::vector<std::pair<float, std::string>> items;  // (score, line ending in "\n")
    float weight = 0;
    bool preserve_order = false;
    // A section of many candidates of which a budget shows a few lists them here instead of
    // in `items`: (score, key), the line being `line_of(key)`, written only when rendering
    // reaches it. The same lines in the same order render as they would from `items`.
    std::vector<std::pair<float, uint32_t>> deferred = {};
    std::function<std::string(uint32_t)> line_of = {};

    // Lines listed, in `items` or `deferred`.
    size_t size() const { return items.size() + deferred.size(); }
    // The title and the best lines that fit in `budget` bytes, near-duplicates skipped;
    // stops at the first line that does not fit. Nothing when no line fits. Sorts the
    // lines in place (stable, highest score first) unless preserve_order is set.
    std::optional<std::string> render(uint64_t budget);
};

// One-line summary of a memory's content, as the partner and recent sections show it.
std::string summarize_content(const MemContent& content);
// A 32-bit value times 100, rounded half to even, as decimal text.
std::string format_percent(float value);

std::string generate_context(const ContextRequest& request, const StorageBackend& storage);

}  // namespace norvex_core
