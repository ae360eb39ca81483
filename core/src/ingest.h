// Ingesting one message (ingest.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/memory_index.h"
#include "storage/traits.h"
#include "types.h"

namespace norvex_core {

// A short-lived view over the storage, the vector index and the engine's ingest counter.
struct IngestPipeline {
    StorageBackend& storage;
    MemoryIndex& index;
    std::atomic<uint64_t>& ingest_count;

    // Stores the message as an episodic memory (the embedding, if any, indexed) with the
    // sender resolved and counted when `user_id` is given; files the facts, preferences and
    // relationships its text states, a contradicting fact superseding the stored ones; and
    // runs a consolidation cycle when the counter reaches a multiple of 100 (its failure is
    // logged, not thrown). Arguments are checked by the caller. Throws NorvexError when the
    // message or a superseding fact cannot be stored.
    MemObject ingest(std::string_view text, std::string_view channel,
                     std::optional<std::string_view> user_id, std::optional<float> salience,
                     std::optional<std::vector<float>> embedding) const;

  private:
    // Counts this ingest and runs the cycle when the count is a multiple of 100.
    void consolidate_if_due() const;
};

}  // namespace norvex_core
