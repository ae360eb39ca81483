// One consolidation cycle over 10,000 episodic memories, with its parts timed apart, and the
// steps of one ingest of a message that files no fact.
//
//   ./build-bench/bench_consolidation [episodes]
//
// Prints medians over several runs; the baseline is the full listing of the window
// (list_by_tier, embeddings included), which the cycle once read, and the steps of an ingest.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "subsystems/consolidation.h"
#include "subsystems/decay.h"
#include "subsystems/inference.h"
#include "engine/engine.h"
#include "subsystems/people.h"

using namespace norvex_core;
using Clock = std::chrono::steady_clock;

namespace {

// Fills a fresh SQLite-backed Norvex store in a temporary directory with synthetic chat episodes,
// then times each part of the consolidation cycle and the whole cycle as medians of five runs,
// printed as a Markdown table. A separate SQL connection then backdates every episodic row's last
// access by 30 hours, and one more cycle is timed so that decay has rows to write. Last, each step
// of an ingest is timed by hand next to a full Norvex::ingest over 2000 messages, and the
// directory is deleted. ms_since returns the milliseconds elapsed on the steady clock since t0.
double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the vector by value so that sorting leaves the caller's samples untouched. For an even
// count it returns the upper of the two middle values: sorted {1, 2, 3, 9} gives v[2] = 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Times each call to f separately and reports the median, so that a single slow run does not set
// the figure.
double time_median(int runs, const std::function<void()>& f) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        t.push_back(ms_since(t0));
    }
    return median(t);
}

// Draws 384 standard normal components from the shared generator without normalising them; each
// call advances rng, so the fixed seed in main repeats the same sequence of embeddings on every
// run.
std::vector<float> random_embedding(std::mt19937& rng) {
    std::normal_distribution<float> g;
    std::vector<float> v(384);
    for (float& x : v) x = g(rng);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 10,000 episodes; atoi turns a non-numeric argument into 0, which leaves the
    // store empty.
    const int episodes = argc > 1 ? std::atoi(argv[1]) : 10000;
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer that
    // tmpl.data() provides; the returned pointer names the new directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvex-bench-XXXXXX").string();
    const std::filesystem::path dir = mkdtemp(tmpl.data());
    const std::string path = (dir / "cycle.db").string();

    std::mt19937 rng(42);
    {
        // The seeding engine lives in its own scope so that it is destroyed before the measured
        // engine opens the same file.
        Norvex engine(path);
        // Chit-chat as ingest stores it: unique texts, a few short replies that recur,
        // a sender on most messages, a 384-d embedding on each. The counter never reaches
        // 100 here because rows go straight to storage.
        const char* replies[] = {"ok", "thanks!", "lol", "sounds good", "+1", "got it"};
        for (int i = 0; i < episodes; ++i) {
            MemObjectBuilder b;
            // Every 30th message is one of six recurring replies chosen by (i / 30) % 6: i = 0
            // gives "ok", i = 30 "thanks!", and i = 180 "ok" again. At 10,000 episodes, 334 short
            // rows spread the six replies about 56 times each; every other text is made unique by
            // its index.
            std::string text = i % 30 == 0
                                   ? replies[(i / 30) % 6]
                                   : "message number " + std::to_string(i) + " about things";
            b.content = MemContent{MemContent::Text{text}};
            b.source.channel = "chat";
            // A new random identity goes on each row, so no two seeded rows share a sender.
            b.source.identity_id = Uuid::new_v4();
            b.embedding = random_embedding(rng);
            b.durability = extract(text).durability;
            // Written straight to storage, so the engine's vector index is not fed these
            // embeddings here.
            engine.storage().store_memory(std::move(b).build());
        }
    }

    Norvex engine(path);
    StorageBackend& s = engine.storage();
    // The cycle works on the reopened engine's storage and vector index, which are the same ones
    // that the timed parts below read.
    ConsolidationEngine cycle{s, engine.vectors()};
    const int runs = 5;

    std::printf("consolidation over %d fresh episodic memories (384-d embeddings), median of %d\n",
                episodes, runs);
    const double list =
        time_median(runs, [&] { s.list({.tier = MemoryTier::Episodic, .limit = kEpisodeWindow}); });
    const double digests =
        time_median(runs, [&] {
            s.list_digests({.tier = MemoryTier::Episodic, .limit = kEpisodeWindow});
        });
    // The window is read once outside the timer, so the grouping figure covers only
    // recurring_groups.
    const std::vector<MemDigest> window =
        s.list_digests({.tier = MemoryTier::Episodic, .limit = kEpisodeWindow});
    const double grouping = time_median(runs, [&] { recurring_groups(window); });
    // An EpisodicDecay is built inside each timed call, so its construction counts toward the
    // decay figure.
    const double decay = time_median(runs, [&] { EpisodicDecay{s}.decay_tick_at(Instant::now()); });
    const double sweep = time_median(runs, [&] { cycle.sweep_decayed(0.05f); });
    const double count = time_median(runs, [&] { s.count_by_tier(MemoryTier::Episodic); });
    const double patterns = time_median(runs, [&] { s.list_patterns(3); });
    // The 6 in the printed row is a literal, the number of distinct recurring replies in the seed,
    // and is not read from the cycle's result.
    const double whole = time_median(runs, [&] { cycle.run_consolidation_cycle(); });
    std::printf("| part | ms |\n|---|---|\n");
    std::printf("| baseline: list_by_tier(episodic, 10000) alone | %.1f |\n", list);
    std::printf("| window without embeddings (list_digests) | %.1f |\n", digests);
    std::printf("| grouping the window (recurring_groups) | %.1f |\n", grouping);
    std::printf("| decay pass (nothing moved, no writes) | %.1f |\n", decay);
    std::printf("| sweep (nothing below 0.05; served by the effective-score index) | %.1f |\n",
                sweep);
    std::printf("| count_by_tier | %.2f |\n", count);
    std::printf("| list_patterns | %.2f |\n", patterns);
    std::printf("| whole cycle (promotes %d groups each time) | %.1f |\n", 6, whole);

    // Every factor moves: age all episodes by 30 hours, then one cycle writes each once.
    {
        // A raw connection backdates last_accessed on every episodic row to 30 hours before now,
        // in the UTC form produced by strftime, while the engine's own handle stays open.
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db,
                     "UPDATE memories SET temporal_json = json_set(temporal_json, "
                     "'$.last_accessed', strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-30 hours')) "
                     "WHERE tier = 'episodic'",
                     nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    // Timed once rather than as a median, because the backdating is applied a single time.
    auto t0 = Clock::now();
    const uint64_t decayed = cycle.run_consolidation_cycle().decayed;
    std::printf("| whole cycle after 30 h, every row decays (%llu written) | %.1f |\n",
                static_cast<unsigned long long>(decayed), ms_since(t0));

    // The steps of one ingest that files no fact, on top of this database.
    std::printf("\ningest steps at %d stored memories, median of 2000 (us)\n", episodes);
    PeopleGraph people{s};
    std::vector<double> t_resolve, t_interact, t_build, t_store, t_index, t_whole;
    for (int i = 0; i < 2000; ++i) {
        // Forty senders cycle by i % 40, so each identity recurs 50 times over the 2000
        // iterations.
        const std::string user = "user" + std::to_string(i % 40);
        const std::string text = "just another chat message number " + std::to_string(i);
        // The embedding is drawn before the first timestamp, so random generation stays outside
        // every timed step.
        std::vector<float> emb = random_embedding(rng);
        auto a = Clock::now();
        Person p = people.resolve_identity("chat", user, std::nullopt, std::nullopt);
        auto b = Clock::now();
        people.record_interaction(p.id);
        auto c = Clock::now();
        // The span from c to d covers extraction and the build of the memory together.
        InferredKnowledge k = extract(text);
        MemObjectBuilder mb;
        mb.content = MemContent{MemContent::Text{text}};
        mb.source.channel = "chat";
        mb.source.identity_id = p.id;
        mb.embedding = emb;
        mb.durability = k.durability;
        MemObject m = std::move(mb).build();
        auto d = Clock::now();
        s.store_memory(m);
        auto e = Clock::now();
        engine.vectors().added(m.id, emb);
        auto f = Clock::now();
        // Converts the gap between two steady-clock points to microseconds.
        auto us = [](auto x, auto y) {
            return std::chrono::duration<double, std::micro>(y - x).count();
        };
        t_resolve.push_back(us(a, b));
        t_interact.push_back(us(b, c));
        t_build.push_back(us(c, d));
        t_store.push_back(us(d, e));
        t_index.push_back(us(e, f));
        // The same text, sender and embedding then go through Norvex::ingest, timed on their own,
        // for comparison with the sum of the hand-timed steps.
        auto g = Clock::now();
        engine.ingest(text, "chat", user, std::nullopt, emb);
        t_whole.push_back(us(g, Clock::now()));
    }
    std::printf("| step | us |\n|---|---|\n");
    std::printf("| resolve_identity | %.1f |\n", median(t_resolve));
    std::printf("| record_interaction | %.1f |\n", median(t_interact));
    std::printf("| extract + build | %.1f |\n", median(t_build));
    std::printf("| store_memory | %.1f |\n", median(t_store));
    std::printf("| index insert | %.1f |\n", median(t_index));
    std::printf("| Norvex::ingest, whole | %.1f |\n", median(t_whole));

    std::filesystem::remove_all(dir);
    return 0;
}
