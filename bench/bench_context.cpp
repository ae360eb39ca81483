// Knowledge read paths at realistic size, printed as medians with a breakdown:
//  (a) find_contradictions over 10,000 semantic memories (runs once per extracted fact);
//  (b) get_context(2000) over 10,000 semantic and 100,000 episodic memories, 100 people,
//      50 beliefs and 20 patterns: p50/p99 and each section's share.
// The file is built once through the storage interface and cached under /tmp.
// Usage: bench_context [db_path]
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "subsystems/belief.h"
#include "subsystems/context.h"
#include "engine/engine.h"
#include "subsystems/people.h"
#include "subsystems/semantic.h"
#include "support/text.h"
#include "../core/tests/storage_ops.h"  // the writers no engine operation has

using namespace norvex_core;
using Clock = std::chrono::steady_clock;

namespace {

// Builds a SQLite store, or reuses the file if it already exists, holding people, episodes,
// semantic facts and preferences, beliefs and patterns, then times two read paths. Part (a) times
// SemanticStore::find_contradictions for four subject and predicate pairs, then splits one query's
// cost by stepping the same tier scan on a second read-only connection with a full and a narrow
// SELECT. Part (b) times Norvex::get_context(2000) with no filter, with a channel and with a
// partner, times each section's storage read alone, and assigns what remains to formatting. These
// constants fix the seeded sizes; kFacts plus kPreferences add up to 10,000 semantic writes.
constexpr int kFacts = 7000;
constexpr int kPreferences = 3000;
constexpr int kEpisodes = 100000;
constexpr int kPeople = 100;
constexpr int kBeliefs = 50;
constexpr int kPatterns = 20;

// Reads only rowid and content, so stepping skips the wide columns; ?1 is the tier and ?2 the
// limit, both bound in RawScan::run.
const char* kSelectNarrow =
    "SELECT rowid, content_json FROM memories WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";
// Every column that a full memory row carries, the embedding blob included, with the same filter,
// order and limit as the narrow form.
const char* kSelect =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json FROM memories WHERE tier = ?1 ORDER BY "
    "created_at DESC LIMIT ?2";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Nearest-rank percentile on a sorted copy, at index floor(q * n) clamped to n - 1. For 101
// samples, q = 0.99 gives index 99 and q = 0.5 gives index 50, the true median; q = 1.0 clamps to
// the last sample.
double pct(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}
double median(const std::vector<double>& v) {
    return pct(v, 0.5);
}

// Returns every sample rather than a summary, so callers can pool runs, as the all vector does, or
// take any percentile.
template <class F>
std::vector<double> time_runs(int runs, F&& f) {
    std::vector<double> out;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        out.push_back(ms_since(t0));
    }
    return out;
}

// 30 predicates, matching rng() % 30 in build; kSubjects has 15 entries for % 15 and kChannels 5
// for % 5, so adding or removing a name means changing those moduli too.
const char* kPredicates[] = {"lives_in", "works_at", "likes",      "dislikes",     "has_pet",
                             "speaks",   "studies",  "plays",      "drives",       "owns",
                             "visited",  "prefers",  "is",         "was_born_in",  "favorite_food",
                             "birthday", "job",      "hobby",      "allergic_to",  "married_to",
                             "sister",   "brother",  "friend_of",  "colleague_of", "uses",
                             "reads",    "watches",  "listens_to", "plans_to",     "learning"};
const char* kSubjects[] = {"Alice", "Bob",  "Carol",   "Dave", "Eve",    "Frank", "Grace", "Heidi",
                           "Ivan",  "Judy", "Mallory", "Niaj", "Olivia", "Peggy", "Rupert"};
const char* kChannels[] = {"telegram", "discord", "slack", "whatsapp", "email"};

// Appends random words joined by single spaces until the length reaches bytes, so it can overshoot
// by one word. With bytes = 4, "the" (3) is too short, so a second word is added, as in "the
// meeting" (11). "the" is listed twice, so it is drawn twice as often as any other word.
std::string words(std::mt19937_64& rng, size_t bytes) {
    static const char* vocab[] = {"the",     "meeting", "tomorrow", "coffee", "project", "deadline",
                                  "weekend", "I",       "think",    "we",     "should",  "try",
                                  "that",    "new",     "place",    "near",   "the",     "station",
                                  "and",     "maybe",   "call",     "you",    "later",   "about",
                                  "it",      "thanks",  "sounds",   "great"};
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        out += vocab[rng() % (sizeof vocab / sizeof *vocab)];
    }
    return out;
}

void build(const std::string& path) {
    std::printf("building %s ...\n", path.c_str());
    auto t0 = Clock::now();
    // The fixed seed makes every rebuild produce the same content.
    std::mt19937_64 rng(42);
    Norvex engine(path);
    StorageBackend& storage = engine.storage();

    std::vector<Uuid> people;
    for (int i = 0; i < kPeople; ++i) {
        Person p = engine.add_person("Person " + std::to_string(i), kChannels[i % 5],
                                     "u" + std::to_string(i));
        // Every third person gets a relationship and tags; i % 2 alternates among them, so i = 3
        // is "friend" and i = 6 is "colleague".
        if (i % 3 == 0) {
            p.relationship = i % 2 ? "friend" : "colleague";
            p.tags = {"tag" + std::to_string(i % 7), "group" + std::to_string(i % 4)};
        }
        // A random count from 0 to 499 is written back with the other edits through update_person.
        p.interaction_count = static_cast<uint32_t>(rng() % 500);
        norvex_test::update_person(storage, p);
        people.push_back(p.id);
    }

    // Episodes first, then knowledge interleaved with a few more episodes: the semantic
    // window is then the newest rows of its tier, as after a long conversation.
    auto episode = [&](int i) {
        MemObjectBuilder b;
        // Episode text runs from 30 to 329 bytes, plus any overshoot from words.
        b.content = MemContent{MemContent::Text{words(rng, 30 + rng() % 300)}};
        b.tier = MemoryTier::Episodic;
        b.source.channel = kChannels[rng() % 5];
        // About three episodes in four carry a sender, chosen in turn by i over the seeded people.
        if (rng() % 4 != 0) b.source.identity_id = people[static_cast<size_t>(i) % people.size()];
        // Base salience runs from 0.30 to 0.89 in steps of 0.01.
        b.salience = Salience::with_base(0.3f + static_cast<float>(rng() % 60) / 100.0f);
        storage.store_memory(std::move(b).build());
    };
    for (int i = 0; i < kEpisodes; ++i) episode(i);

    SemanticStore store{storage, engine.vectors()};
    int facts = 0, prefs = 0;
    // While both quotas are open, about 70 % of writes are facts; once one quota is full, only the
    // other kind is written until the loop ends.
    while (facts < kFacts || prefs < kPreferences) {
        if (facts < kFacts && (prefs >= kPreferences || rng() % 10 < 7)) {
            // About 60 % of facts are about the user, as extraction files them.
            const char* subject = rng() % 10 < 6 ? "User" : kSubjects[rng() % 15];
            MemSource src;
            src.channel = kChannels[rng() % 5];
            // The object is 4 to 33 bytes of words, and the confidence runs from 0.50 to 0.99.
            store.add_fact(subject, kPredicates[rng() % 30], words(rng, 4 + rng() % 30), src,
                           0.5f + static_cast<float>(rng() % 50) / 100.0f, std::nullopt);
            ++facts;
        } else {
            // Only 400 preference keys exist, so the 3000 preferences repeat each key about 7.5
            // times on average.
            store.add_preference("pref_" + std::to_string(rng() % 400), words(rng, 3 + rng() % 20),
                                 0.5f + static_cast<float>(rng() % 50) / 100.0f);
            ++prefs;
        }
    }

    for (int i = 0; i < kBeliefs; ++i) {
        const std::string key = "belief_" + std::to_string(i);
        // Belief i is observed 1 + i % 5 times, false whenever (i + k) % 3 == 0. For example, i =
        // 2 gives true, false, true for k = 0, 1, 2.
        for (int k = 0; k < 1 + i % 5; ++k) engine.observe_belief(key, (i + k) % 3 != 0, 0.7f);
    }
    for (int i = 0; i < kPatterns; ++i) {
        Pattern p;
        p.id = Uuid::new_v4();
        p.trigger = "trigger " + std::to_string(i);
        p.actions = {"action a" + std::to_string(i), "action b"};
        // Frequencies run from 1 to 20, one per pattern.
        p.frequency = static_cast<uint32_t>(1 + i);
        p.last_seen = Instant::now();
        norvex_test::store_pattern(storage, p);
    }
    std::printf("built in %.1f s\n", ms_since(t0) / 1000.0);
}

// Steps the tier scan on a second connection, reading (0) nothing, (1) the content column
// and parsing it, to split find_contradictions into stepping, parsing and full reads.
struct RawScan {
    sqlite3* db = nullptr;
    sqlite3_stmt* st = nullptr;
    // Opens read-only with a 64,000 KiB page cache (a negative cache_size counts KiB) and a 256
    // MiB memory map, then prepares sql once for reuse across runs.
    RawScan(const std::string& path, const char* sql) {
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(db, "PRAGMA cache_size=-64000; PRAGMA mmap_size=268435456;", nullptr, nullptr,
                     nullptr);
        sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    }
    ~RawScan() {
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    // Each call resets the statement and rebinds the semantic tier with a 10,000-row limit, then
    // sums what per_row returns, so a callback can count rows (return 1) or matches.
    template <class F>
    size_t run(F&& per_row) {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, "semantic", -1, SQLITE_STATIC);
        sqlite3_bind_int64(st, 2, 10000);
        size_t n = 0;
        while (sqlite3_step(st) == SQLITE_ROW) n += per_row(st);
        return n;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // An existing file at the path is used as it stands; build runs only when the file is missing.
    const std::string path = argc > 1 ? argv[1] : "/tmp/norvex-bench-context-v1.db";
    if (!std::filesystem::exists(path)) build(path);
    Norvex engine(path);
    StorageBackend& storage = engine.storage();
    SemanticStore store{storage, engine.vectors()};
    std::printf("semantic %llu, episodic %llu\n",
                static_cast<unsigned long long>(storage.count_by_tier(MemoryTier::Semantic)),
                static_cast<unsigned long long>(storage.count_by_tier(MemoryTier::Episodic)));

    // ---- (a) find_contradictions ------------------------------------------------------------
    struct Query {
        const char* s;
        const char* p;
    } queries[] = {
        {"User", "lives_in"}, {"user", "likes"}, {"Alice", "works_at"}, {"Nobody", "is"}};
    constexpr int kRuns = 41;
    std::printf("\n(a) find_contradictions, %d runs per query\n", kRuns);
    std::printf("%-18s %8s %10s\n", "subject/predicate", "matches", "median ms");
    std::vector<double> all;
    for (const Query& q : queries) {
        // Matches are counted once outside the timer, for the printed column only.
        size_t matches = store.find_contradictions(q.s, q.p, "somewhere new").size();
        auto t = time_runs(kRuns, [&] { store.find_contradictions(q.s, q.p, "somewhere new"); });
        // Every query's samples are pooled, so the closing median and p90 span all four pairs.
        all.insert(all.end(), t.begin(), t.end());
        std::printf("%-8s %-9s %8zu %10.3f\n", q.s, q.p, matches, median(t));
    }
    {
        // The scan's parts, stepped on a second connection: the full row (as every tier list
        // steps it, and as this scan did before), the narrow row (rowid, content) it steps
        // now, and the content parse with the subject test on top.
        RawScan full(path, kSelect), narrow(path, kSelectNarrow);
        // The callback does no work, so these figures are the cost of stepping the rows alone.
        auto step_full = time_runs(kRuns, [&] { full.run([](sqlite3_stmt*) { return 1; }); });
        auto step_narrow = time_runs(kRuns, [&] { narrow.run([](sqlite3_stmt*) { return 1; }); });
        // Builds a callback that parses the content JSON in column col (2 in the full SELECT, 1 in
        // the narrow one) and counts facts whose lowercased subject is "user".
        auto parse = [](int col) {
            return [col](sqlite3_stmt* st) -> size_t {
                const char* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
                const std::string_view text(p, static_cast<size_t>(sqlite3_column_bytes(st, col)));
                MemContent c = json::content_from_json(text);
                const auto* f = c.get_if<MemContent::Fact>();
                return f && text::to_lower(f->subject) == "user";
            };
        };
        auto full_parse = time_runs(kRuns, [&] { full.run(parse(2)); });
        auto narrow_parse = time_runs(kRuns, [&] { narrow.run(parse(1)); });
        auto total = time_runs(kRuns, [&] { store.find_contradictions("User", "lives_in", "x"); });
        std::printf("stepping 10,000 rows: full row %.3f ms, narrow row %.3f ms\n",
                    median(step_full), median(step_narrow));
        // Subtracting the narrow stepping time from the narrow parse time leaves only the cost of
        // parsing and the subject test.
        std::printf("content parse + subject test: %.3f ms\n",
                    median(narrow_parse) - median(step_narrow));
        std::printf(
            "User/lives_in: %.3f ms in all, of which full reads of the 136 matches "
            "and the predicate/object test %.3f ms\n",
            median(total), median(total) - median(narrow_parse));
        std::printf("the old single pass (full rows, content parsed, no matches read): %.3f ms\n",
                    median(full_parse));
    }
    std::printf("all queries: median %.3f ms, p90 %.3f ms\n", median(all), pct(all, 0.9));

    // ---- (b) get_context(2000) --------------------------------------------------------------
    constexpr int kDocRuns = 101;
    std::vector<Person> people = storage.list_people();
    // at(0) throws if the store holds no people.
    const Uuid partner = people.at(0).id;
    // Three untimed calls first, so cold-cache effects stay out of the percentiles.
    for (int warm = 0; warm < 3; ++warm) engine.get_context(2000, std::nullopt, std::nullopt);
    auto doc = time_runs(kDocRuns, [&] { engine.get_context(2000, std::nullopt, std::nullopt); });
    auto doc_ch = time_runs(kDocRuns, [&] { engine.get_context(2000, "telegram", std::nullopt); });
    // Only 21 runs for the partner case, against 101 for the others.
    auto doc_p = time_runs(21, [&] { engine.get_context(2000, std::nullopt, partner); });
    std::printf("\n(b) get_context(2000), %d runs: p50 %.3f ms, p99 %.3f ms\n", kDocRuns,
                median(doc), pct(doc, 0.99));
    std::printf("    with channel \"telegram\": p50 %.3f ms, p99 %.3f ms\n", median(doc_ch),
                pct(doc_ch, 0.99));
    std::printf("    with a partner (%zu memories): p50 %.3f ms\n",
                person_context(storage, partner).memories.size(), median(doc_p));
    std::printf("document: %zu bytes\n",
                engine.get_context(2000, std::nullopt, std::nullopt).size());

    // The reads each section makes, timed alone.
    auto keep = [](const MemContent& c) {
        return c.get_if<MemContent::Preference>() || c.get_if<MemContent::Fact>();
    };
    const double t_sem = median(time_runs(kDocRuns, [&] {
        storage.list_knowledge({.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit, .keep = keep});
    }));
    // What the sections read before: every semantic memory in full, then filtered.
    const double t_sem_full = median(time_runs(kDocRuns, [&] {
        std::vector<MemObject> all =
            storage.list({.tier = MemoryTier::Semantic, .limit = kSemanticScanLimit});
        std::erase_if(all, [&](const MemObject& m) { return !keep(m.content); });
    }));
    const double t_recent = median(time_runs(
        kDocRuns, [&] { storage.list({.tier = MemoryTier::Episodic, .limit = 10}); }));
    const double t_recent_ch =
        median(time_runs(kDocRuns, [&] { storage.list({.channel = "telegram", .limit = 10}); }));
    const double t_pat = median(time_runs(kDocRuns, [&] { storage.list_patterns(3); }));
    const double t_bel =
        median(time_runs(kDocRuns, [&] { confident_beliefs(storage, 0.8f); }));
    const double t_partner =
        median(time_runs(21, [&] { person_context(storage, partner); }));
    const double total = median(doc);
    // Only the four reads made by the unfiltered document are subtracted; the channel and partner
    // reads are printed for reference and do not appear in this total.
    const double rest = total - t_sem - t_recent - t_pat - t_bel;
    std::printf("%-40s %9s %7s\n", "part (no channel, no partner)", "ms", "share");
    auto row = [&](const char* name, double ms) {
        // Each share is a percentage of the unfiltered p50.
        std::printf("%-40s %9.3f %6.1f%%\n", name, ms, 100.0 * ms / total);
    };
    row("semantic read (content + salience only)", t_sem);
    row("recent: newest 10 episodic", t_recent);
    row("patterns", t_pat);
    row("beliefs (two lists)", t_bel);
    row("line formatting, rendering, budget", rest);
    std::printf("%-40s %9.3f\n", "semantic read in full rows (before)", t_sem_full);
    std::printf("%-40s %9.3f\n", "recent by channel (instead)", t_recent_ch);
    std::printf("%-40s %9.3f\n", "partner: PeopleGraph::get_context", t_partner);
    return 0;
}
