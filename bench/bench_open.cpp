// Opening an engine over a large file: time and peak memory of Norvex's open, which lists
// the newest memories of each searchable tier and fills the vector index from them, and the
// first vector search after it, which builds the graph unless the file holds a saved one.
//
//   bench_open prepare PATH N DIM       writes N episodic memories with DIM-d embeddings
//   bench_open open PATH [RUNS]         opens the engine RUNS times (default 5), prints the
//                                       median and the process's peak resident memory
//   bench_open first-search PATH [RUNS] drops any saved graph, then opens and searches once
//                                       (the build, which saves the graph), then RUNS times
//                                       reopens and searches once with the saved graph
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "storage/sqlite.h"
#include "subsystems/retrieval.h"

using namespace norvex_core;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
        .count();
}

long peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

int prepare(const std::string& path, size_t n, size_t dim) {
    SqliteStorage storage(path);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss;
    const std::string filler =
        "a message of typical length that talks about plans, people and places, and "
        "goes on for a while so that the row is about as long as a chat line is: ";
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; ++i) {
        MemObjectBuilder b;
        b.content = MemContent{MemContent::Text{filler + std::to_string(i)}};
        b.tier = MemoryTier::Episodic;
        b.source.channel = "telegram";
        b.source.identity_id = Uuid::new_v4();
        std::vector<float> v(dim);
        for (float& x : v) x = gauss(rng);
        b.embedding = std::move(v);
        storage.store_memory(std::move(b).build());
    }
    std::printf("prepared %zu memories in %.1f s\n", n, ms_since(t0) / 1000);
    return 0;
}

int open_runs(const std::string& path, int runs) {
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        Norvex engine(path);
        times.push_back(ms_since(t0));
    }
    std::sort(times.begin(), times.end());
    std::printf("open: median %.1f ms (min %.1f, max %.1f) over %d runs; peak RSS %ld MiB\n",
                times[times.size() / 2], times.front(), times.back(), runs, peak_rss_mib());
    return 0;
}

// Open plus one search with an embedding, in ms: {open, search}.
std::pair<double, double> open_and_search(const std::string& path, const std::vector<float>& q) {
    auto t0 = std::chrono::steady_clock::now();
    Norvex engine(path);
    const double open_ms = ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    engine.retrieve("what did we plan", 10, std::nullopt, std::nullopt, q);
    return {open_ms, ms_since(t0)};
}

long file_kib(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size / 1024;
}

int first_search_runs(const std::string& path, int runs) {
    std::vector<float> q;
    {
        SqliteStorage storage(path);
        for (MemObject& m : storage.list({.tier = MemoryTier::Episodic, .limit = 1}))
            if (m.embedding) q = *m.embedding;
        storage.save_vector_graph("");  // an empty graph is refused at open: built again
    }
    const auto [open0, build] = open_and_search(path, q);
    std::printf("without a saved graph: open %.1f ms, first search (builds and saves) %.1f ms\n",
                open0, build);
    std::vector<double> opens, searches, totals;
    for (int r = 0; r < runs; ++r) {
        const auto [o, s] = open_and_search(path, q);
        opens.push_back(o);
        searches.push_back(s);
        totals.push_back(o + s);
    }
    for (auto* v : {&opens, &searches, &totals}) std::sort(v->begin(), v->end());
    const size_t mid = runs / 2;
    std::printf("with the saved graph: open %.1f ms + first search %.1f ms = %.1f ms (medians "
                "of %d); file %ld KiB (WAL %ld KiB); peak RSS %ld MiB\n",
                opens[mid], searches[mid], totals[mid], runs, file_kib(path),
                file_kib(path + "-wal"), peak_rss_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "prepare")
        return prepare(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    if (argc >= 3 && std::string(argv[1]) == "open")
        return open_runs(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
    if (argc >= 3 && std::string(argv[1]) == "first-search")
        return first_search_runs(argv[2], argc >= 4 ? std::atoi(argv[3]) : 5);
    std::fprintf(stderr,
                 "usage: bench_open prepare PATH N DIM | bench_open open PATH [RUNS] | "
                 "bench_open first-search PATH [RUNS]\n");
    return 2;
}
