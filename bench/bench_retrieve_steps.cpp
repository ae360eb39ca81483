// Where one retrieval spends its time: the whole call and each storage or index operation it
// makes, timed alone on the file that bench_retrieve.py builds (run that first).
//   ./build-bench/bench_retrieve_steps [/tmp/norvex_bench_retrieve/memory.db] [calls]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/file_vectors.h"
#include "subsystems/retrieval.h"

using namespace norvex_core;

namespace {

// Median and 99th-percentile time of a set of timed calls, in milliseconds.
struct Stat {
    double p50, p99;
};

// Times each call alone with the steady clock, then sorts; p50 is the element at half the count
// and p99 the one at 99 percent, clamped to the last, so with 100 calls p50 is index 50 and p99 is
// index 99, the slowest call.
Stat time_calls(int calls, const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        auto t = std::chrono::steady_clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t)
                         .count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

// Prints one result line in the widths of the header printed before the first row: name padded to
// 52 columns, each figure in 8.
void row(const char* name, Stat s) {
    std::printf("%-52s %8.3f %8.3f\n", name, s.p50, s.p99);
}

}  // namespace

int main(int argc, char** argv) {
    // Both arguments are positional and optional; the third can only be given after a call count.
    const std::string path = argc > 1 ? argv[1] : "/tmp/norvex_bench_retrieve/memory.db";
    // "terms-only": just the scan-heavy call, no embedding (no graph build), for profiling.
    const bool terms_only = argc > 3 && std::string(argv[3]) == "terms-only";
    const int calls = argc > 2 ? std::atoi(argv[2]) : 100;
    auto t0 = std::chrono::steady_clock::now();
    Norvex engine(path);
    // The cast to a reference throws std::bad_cast unless the engine's vector search is a
    // FileVectorSearch; the index it yields is searched directly below.
    MemoryIndex& index = dynamic_cast<FileVectorSearch&>(engine.vectors()).index();
    std::printf("open: %.2f s, %zu points\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                index.size());

    // A fixed seed gives the same random 384-element query vectors on every run, one per call.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> queries(static_cast<size_t>(calls));
    for (auto& q : queries) {
        q.resize(384);
        for (float& x : q) x = normal(rng);
    }
    // This path returns before any index search and never sets an embedding, so only the
    // term-driven part of retrieval is timed.
    if (terms_only) {
        RetrievalEngine v{engine.storage(), engine.vectors()};
        RetrievalQuery q;
        q.text = "Tell me about Alice and the garden";
        q.limit = 10;
        q.now = Instant::now();
        row("retrieve, no embedding, terms", time_calls(calls, [&] { v.retrieve(q); }));
        return 0;
    }
    // The first search is timed on its own so its graph build does not land in any later figure.
    t0 = std::chrono::steady_clock::now();
    index.search(queries[0], 50);
    std::printf("first search (graph build): %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    const StorageBackend& storage = engine.storage();
    RetrievalEngine view{storage, engine.vectors()};
    size_t next = 0;
    // The counter next is shared with the index-search row below, so every call with an embedding
    // takes the next vector, wrapping by modulo once all have been used.
    auto query = [&](const char* text, bool embedding) {
        RetrievalQuery q;
        q.text = text;
        q.limit = 10;
        q.now = Instant::now();
        if (embedding) q.embedding = queries[next++ % queries.size()];
        return q;
    };
    const char* with_terms = "Tell me about Alice and the garden";
    const char* no_terms = "and so on";

    std::printf("%-52s %8s %8s\n", "step (limit 10)", "p50 ms", "p99 ms");
    row("retrieve, embedding + terms",
        time_calls(calls, [&] { view.retrieve(query(with_terms, true)); }));
    row("retrieve, embedding, no terms",
        time_calls(calls, [&] { view.retrieve(query(no_terms, true)); }));
    row("retrieve, no embedding, terms",
        time_calls(calls, [&] { view.retrieve(query(with_terms, false)); }));
    row("  query analysis", time_calls(calls, [&] {
            detect_temporal_intent(with_terms);
            extract_query_terms(with_terms);
        }));
    // keep rejects each row after its content is parsed, while the next row adds may_keep, which
    // rejects it from the raw text first; the gap between the two is the cost of parsing content.
    row("  semantic scan 10000, every row rejected", time_calls(calls, [&] {
            storage.list({.tier = MemoryTier::Semantic, .limit = 10000,
                          .keep = [](const MemContent&) { return false; }});
        }));
    row("  semantic scan 10000, every row rejected unparsed", time_calls(calls, [&] {
            storage.list({.tier = MemoryTier::Semantic, .limit = 10000,
                          .keep = [](const MemContent&) { return false; },
                          .may_keep = [](std::string_view) { return false; }});
        }));
    // Reading ten thousand rows in full is the slowest step, so at most 20 calls are made.
    row("  semantic scan 10000, read in full", time_calls(std::min(calls, 20), [&] {
            storage.list({.tier = MemoryTier::Semantic, .limit = 10000});
        }));
    row("  index search k=50",
        time_calls(calls, [&] { index.search(queries[next++ % queries.size()], 50); }));
    row("  list_by_tier episodic 30",
        time_calls(calls, [&] { storage.list({.tier = MemoryTier::Episodic, .limit = 30}); }));
    row("  list_by_tier semantic 30",
        time_calls(calls, [&] { storage.list({.tier = MemoryTier::Semantic, .limit = 30}); }));
    std::vector<Uuid> ids;
    // The ids come from one search with the second query vector; the 5-id batch takes the first
    // five of them.
    for (const auto& [id, s] : index.search(queries[1], 50)) ids.push_back(id);
    row("  get_memories_batch 5", time_calls(calls, [&] {
            storage.get_memories_batch({ids.begin(), ids.begin() + 5});
        }));
    row("  get_memories_batch 50", time_calls(calls, [&] { storage.get_memories_batch(ids); }));
    return 0;
}
