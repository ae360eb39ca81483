// Storage benchmarks, printed as medians beside bare-SQLite baselines:
//  (a) list_by_tier over 10,000 episodic rows, split into SQLite stepping and row reading;
//  (b) store_memory in autocommit against the same INSERT through the bare SQLite API.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "storage/sqlite.h"

using namespace norvex_core;
using Clock = std::chrono::steady_clock;

namespace {

// Rows listed in part (a) and the LIMIT bound in each select, so once the table holds exactly this
// many episodic rows every list returns all of them.
constexpr int kRows = 10000;
// Repeats of each list measurement; an odd count gives median one exact middle value.
constexpr int kListRuns = 25;
// With three runs taking turns at going first, nine rounds put each run first three times.
constexpr int kInsertRounds = 9;
// Inserts timed per run in each round; a round builds three times as many memories, one disjoint
// slice per run, so no run inserts an id another run already wrote.
constexpr int kInsertsPerRound = 500;

// ?1 is the tier name and ?2 the row limit; columns come back in the order the readers below index
// them, with the embedding blob at column 3.
const char* kSelect =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json FROM memories WHERE tier = ?1 ORDER BY "
    "created_at DESC LIMIT ?2";
// Same select forced onto idx_memories_created; SQLite fails the prepare if that index is absent,
// which check turns into an exit.
const char* kSelectByCreatedIndex =
    "SELECT id, tier, content_json, embedding_blob, temporal_json, source_json, salience_json, "
    "privacy_json, tags_json, metadata_json, links_json FROM memories INDEXED BY "
    "idx_memories_created WHERE tier = ?1 ORDER BY created_at DESC LIMIT ?2";
// ?2 (tier) and ?4 (embedding) are bound apart from the eleven texts by bind_row, and created_at
// and updated_at both take the same timestamp text.
const char* kInsert =
    "INSERT INTO memories (id, tier, content_json, embedding_blob, temporal_json, source_json, "
    "salience_json, privacy_json, tags_json, metadata_json, links_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// Applied to the raw connection only, right after it opens and before any statement runs on it.
const char* kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64000; "
    "PRAGMA mmap_size=268435456; PRAGMA temp_store=MEMORY; PRAGMA foreign_keys=ON;";

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Takes the vector by value so sorting leaves the caller's copy alone; for an even count it
// returns the upper of the two middle values, e.g. {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// SQLITE_ROW and SQLITE_DONE count as success so step results can pass through; any other code
// prints the connection's last error and ends the process.
void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Typical chat memories: 100-300 bytes of text, every other one with a 384-float embedding.
MemObject typical_memory(std::mt19937& rng, int i) {
    static const char* kWords[] = {"the",     "meeting", "moved",    "to",       "thursday",
                                   "because", "alice",   "prefers",  "green",    "tea",
                                   "and",     "project", "deadline", "review",   "weekend",
                                   "deploy",  "server",  "coffee",   "remember", "birthday"};
    // Target length is drawn from 100 to 300 bytes, and each word from the twenty in the list.
    std::uniform_int_distribution<int> len(100, 300), word(0, 19);
    const int target = len(rng);
    std::string text;
    // Words are appended with single spaces until the text reaches the target, then it is cut to
    // exactly that length, which may split the last word: with a target of 100 and 103 bytes
    // built, the last three bytes go.
    while (static_cast<int>(text.size()) < target) {
        if (!text.empty()) text += ' ';
        text += kWords[word(rng)];
    }
    text.resize(target);
    MemObjectBuilder b;
    b.content.value = MemContent::Text{std::move(text)};
    b.tier = MemoryTier::Episodic;
    b.source.channel = "slack";
    b.source.identity_id = Uuid::new_v4();
    b.source.chat_id = "C0123";
    b.salience = Salience::with_base(0.5f);
    // Only even indices get an embedding, so any run of consecutive indices gives half its rows a
    // 384-float vector and half none.
    if (i % 2 == 0) {
        std::normal_distribution<float> n;
        std::vector<float> e(384);
        for (float& x : e) x = n(rng);
        b.embedding = std::move(e);
    }
    return std::move(b).build();
}

// NOMUTEX opens the connection without SQLite's per-connection mutex, so it must stay on one
// thread, as it does here.
sqlite3* open_raw(const std::string& path) {
    sqlite3* db = nullptr;
    check(
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr),
        db, "open");
    check(sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr), db, "pragmas");
    return db;
}

// The baseline of (a): the same statement, stepping every row and touching the same columns
// (texts as pointer + length, the blob copied into floats), but no JSON reading.
double raw_list_ms(sqlite3* db, sqlite3_stmt* st, size_t& rows_out, size_t& bytes_out) {
    // The clock starts before binding, so binding and the final reset are part of the baseline's
    // time.
    const auto t0 = Clock::now();
    sqlite3_bind_text(st, 1, "episodic", -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, kRows);
    size_t rows = 0, bytes = 0;
    std::vector<std::vector<float>> sink;
    sink.reserve(kRows);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // Every column but the blob is fetched as text, and bytes sums those lengths for the
        // MB-of-text figure in the report.
        for (int c : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}) {
            sqlite3_column_type(st, c);
            sqlite3_column_text(st, c);
            bytes += static_cast<size_t>(sqlite3_column_bytes(st, c));
        }
        std::vector<float> emb;
        // A non-null blob is copied into floats; n / 4 floors, so 1536 bytes give 384 floats and
        // any trailing bytes short of four are left out.
        if (sqlite3_column_type(st, 3) == SQLITE_BLOB) {
            const int n = sqlite3_column_bytes(st, 3);
            emb.resize(static_cast<size_t>(n) / 4);
            std::memcpy(emb.data(), sqlite3_column_blob(st, 3), emb.size() * 4);
        }
        // Keeping every vector in sink until return means their allocations are timed, while their
        // release falls after ms_since has taken the time.
        sink.push_back(std::move(emb));
        ++rows;
    }
    // After the loop rc holds the last step code; SQLITE_DONE passes check and any error ends the
    // process.
    check(rc, db, "step");
    // Reset lets the next run step the same statement again; its bindings are set afresh at the
    // start of each call.
    sqlite3_reset(st);
    rows_out = rows;
    bytes_out = bytes;
    return ms_since(t0);
}

// The row JSON readers alone, over texts taken out of the table beforehand.
double json_only_ms(const std::vector<std::array<std::string, 8>>& texts) {
    // The texts are already copied out of the table, so this times the eight readers with no
    // SQLite work at all.
    const auto t0 = Clock::now();
    size_t check_sum = 0;
    for (const auto& t : texts) {
        MemObject m;
        m.content = json::content_from_json(t[0]);
        m.temporal = json::temporal_from_json(t[1]);
        m.source = json::source_from_json(t[2]);
        m.salience = json::salience_from_json(t[3]);
        m.privacy = json::privacy_from_json(t[4]);
        m.tags = json::tags_from_json(t[5]);
        m.metadata = json::metadata_from_json(t[6]);
        m.links = json::links_from_json(t[7]);
        check_sum += m.tags.size() + m.links.size();
    }
    // Printing on an unlikely sum gives the parsed results a use, so the reads cannot be dropped
    // as unused work.
    if (check_sum == 12345) std::puts("");
    return ms_since(t0);
}

}  // namespace

int main() {
    // mkdtemp replaces the X's in place with a unique name and creates the directory; keeping the
    // database inside it lets one remove_all at the end also take its WAL files.
    char tmpl[] = "/tmp/norvex-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::filesystem::path dir = tmpl;
    const std::string path = (dir / "bench.db").string();
    std::mt19937 rng(42);

    {
        // Both connections work on one file and one table, so the three insert runs and all the
        // lists see the same rows.
        SqliteStorage storage(path);
        sqlite3* raw = open_raw(path);

        // ---- (b) store_memory in autocommit vs the bare INSERT ------------------------------
        std::vector<double> storage_rate, reused_rate, fresh_rate;
        // serial keeps counting across rounds, so each run's slice of 500 consecutive memories has
        // 250 with an embedding.
        int serial = 0;
        for (int round = 0; round < kInsertRounds; ++round) {
            std::vector<MemObject> batch;
            for (int i = 0; i < kInsertsPerRound * 3; ++i)
                batch.push_back(typical_memory(rng, serial++));

            // Baselines: the same row texts, computed outside the timed loop.
            struct Row {
                // Prebuilt bind inputs, the id and timestamp strings, the eight JSON texts and the
                // embedding bytes, so the baselines time binding and stepping only.
                std::string id, content, temporal, source, salience, privacy, tags, metadata, links,
                    now;
                std::vector<uint8_t> blob;
                bool has_blob;
            };
            // from selects the slice of batch: make_rows(500) covers memories 500 to 999 and
            // make_rows(1000) covers 1000 to 1499, while store_memory takes 0 to 499.
            auto make_rows = [&](int from) {
                std::vector<Row> rows;
                for (int i = from; i < from + kInsertsPerRound; ++i) {
                    const MemObject& m = batch[i];
                    rows.push_back(
                        Row{m.id.to_string(), json::content_to_json(m.content),
                            json::temporal_to_json(m.temporal), json::source_to_json(m.source),
                            json::salience_to_json(m.salience), json::privacy_to_json(m.privacy),
                            json::tags_to_json(m.tags), json::metadata_to_json(m.metadata),
                            json::links_to_json(m.links),
                            format_rfc3339(Instant::now(), UtcSuffix::Offset),
                            m.embedding ? f32_vec_to_bytes(*m.embedding) : std::vector<uint8_t>{},
                            m.embedding.has_value()});
                }
                return rows;
            };
            auto bind_row = [&](sqlite3_stmt* st, const Row& r) {
                // Indexed by placeholder minus one; the two null slots are ?2 and ?4, bound after
                // the loop.
                const std::string* texts[] = {
                    &r.id,      nullptr, &r.content,  nullptr,  &r.temporal, &r.source, &r.salience,
                    &r.privacy, &r.tags, &r.metadata, &r.links, &r.now,      &r.now};
                for (int c = 0; c < 13; ++c) {
                    // SQLITE_STATIC tells SQLite not to copy, so each string must outlive the
                    // step; rows lives for the whole run.
                    if (texts[c])
                        sqlite3_bind_text(st, c + 1, texts[c]->data(),
                                          static_cast<int>(texts[c]->size()), SQLITE_STATIC);
                }
                sqlite3_bind_text(st, 2, "episodic", 8, SQLITE_STATIC);
                if (r.has_blob)
                    sqlite3_bind_blob(st, 4, r.blob.data(), static_cast<int>(r.blob.size()),
                                      SQLITE_STATIC);
                else
                    sqlite3_bind_null(st, 4);
            };

            // The three runs take turns at going first, so WAL checkpoints hit each alike.
            auto run_storage = [&] {
                const auto t0 = Clock::now();
                // store_memory does all its work inside the timed loop, including turning the
                // memory into row texts, while both baselines build their texts before the clock
                // starts.
                for (int i = 0; i < kInsertsPerRound; ++i) storage.store_memory(batch[i]);
                // Rates are inserts per second: 500 inserts in 250 ms give 2000 per second.
                storage_rate.push_back(kInsertsPerRound / (ms_since(t0) / 1000.0));
            };
            // Baseline 1: one statement prepared once and reused, texts ready-made.
            auto run_reused = [&] {
                const auto rows = make_rows(kInsertsPerRound);
                sqlite3_stmt* st = nullptr;
                // Prepared before the clock starts, so only bind, step and reset are timed.
                check(sqlite3_prepare_v2(raw, kInsert, -1, &st, nullptr), raw, "prepare");
                const auto t0 = Clock::now();
                for (const Row& r : rows) {
                    bind_row(st, r);
                    check(sqlite3_step(st), raw, "insert");
                    // Reset is needed before the statement can be stepped again with the next
                    // row's bindings.
                    sqlite3_reset(st);
                }
                reused_rate.push_back(kInsertsPerRound / (ms_since(t0) / 1000.0));
                sqlite3_finalize(st);
            };
            // Baseline 2: prepared per insert (as every storage write is), texts ready-made.
            auto run_fresh = [&] {
                const auto rows = make_rows(2 * kInsertsPerRound);
                const auto t0 = Clock::now();
                for (const Row& r : rows) {
                    sqlite3_stmt* st = nullptr;
                    // Here prepare and finalize sit inside the timed loop, one pair per row.
                    check(sqlite3_prepare_v2(raw, kInsert, -1, &st, nullptr), raw, "prepare");
                    bind_row(st, r);
                    check(sqlite3_step(st), raw, "insert");
                    sqlite3_finalize(st);
                }
                fresh_rate.push_back(kInsertsPerRound / (ms_since(t0) / 1000.0));
            };
            const std::function<void()> runs[] = {run_storage, run_reused, run_fresh};
            // Round r starts with run r mod 3: round 0 runs storage, reused, fresh; round 1
            // reused, fresh, storage; round 2 fresh, storage, reused.
            for (int k = 0; k < 3; ++k) runs[(round + k) % 3]();
        }
        const double s_rate = median(storage_rate), r_rate = median(reused_rate),
                     f_rate = median(fresh_rate);
        std::printf("store_memory, autocommit (%d rounds x %d inserts, median)\n", kInsertRounds,
                    kInsertsPerRound);
        std::printf("  store_memory                         %9.0f memories/s\n", s_rate);
        // A ratio above 1 means the bare insert is that many times faster than store_memory.
        std::printf("  bare INSERT, statement reused        %9.0f rows/s   ratio %.2fx\n", r_rate,
                    r_rate / s_rate);
        std::printf("  bare INSERT, prepared per insert     %9.0f rows/s   ratio %.2fx\n\n", f_rate,
                    f_rate / s_rate);

        // ---- (a) list_by_tier over 10,000 episodic rows ------------------------------------
        // Bring the table to exactly kRows episodic rows of the same kind.
        check(sqlite3_exec(raw, "DELETE FROM memories", nullptr, nullptr, nullptr), raw, "clear");
        // Passing i gives embeddings to the even rows only, so 5000 of the 10000 rows carry one.
        for (int i = 0; i < kRows; ++i) storage.store_memory(typical_memory(rng, i));

        std::vector<double> list_ms, raw_ms, indexed_ms;
        size_t listed = 0, raw_rows = 0, raw_bytes = 0;
        sqlite3_stmt* sel = nullptr;
        check(sqlite3_prepare_v2(raw, kSelect, -1, &sel, nullptr), raw, "prepare select");
        // For comparison only: the plan that walks idx_memories_created instead of sorting.
        sqlite3_stmt* by_created = nullptr;
        check(sqlite3_prepare_v2(raw, kSelectByCreatedIndex, -1, &by_created, nullptr), raw,
              "prepare indexed select");
        // Each run times the storage list, then the raw select, then the forced-index select, in
        // that same order every time.
        for (int run = 0; run < kListRuns; ++run) {
            auto t0 = Clock::now();
            // listed keeps the last run's row count for the report.
            listed = storage.list({.tier = MemoryTier::Episodic, .limit = kRows}).size();
            list_ms.push_back(ms_since(t0));
            raw_ms.push_back(raw_list_ms(raw, sel, raw_rows, raw_bytes));
            size_t rows2 = 0, bytes2 = 0;
            // The forced-index run's counts are discarded; only its time is used.
            indexed_ms.push_back(raw_list_ms(raw, by_created, rows2, bytes2));
        }
        sqlite3_finalize(by_created);

        // The JSON readers alone over the same texts.
        std::vector<std::array<std::string, 8>> texts;
        // sel was reset by its last timed run, so it can be bound and stepped once more to copy
        // the texts out.
        sqlite3_bind_text(sel, 1, "episodic", -1, SQLITE_STATIC);
        sqlite3_bind_int64(sel, 2, kRows);
        while (sqlite3_step(sel) == SQLITE_ROW) {
            std::array<std::string, 8> t;
            // The eight JSON columns in select order, which is also the order json_only_ms reads
            // t[0] to t[7].
            const int cols[] = {2, 4, 5, 6, 7, 8, 9, 10};
            for (int k = 0; k < 8; ++k)
                t[k].assign(reinterpret_cast<const char*>(sqlite3_column_text(sel, cols[k])),
                            static_cast<size_t>(sqlite3_column_bytes(sel, cols[k])));
            texts.push_back(std::move(t));
        }
        sqlite3_finalize(sel);
        std::vector<double> json_ms;
        for (int run = 0; run < kListRuns; ++run) json_ms.push_back(json_only_ms(texts));

        const double l = median(list_ms), r = median(raw_ms), j = median(json_ms);
        std::printf("list_by_tier(episodic, %d): %zu rows, %d runs, median\n", kRows, listed,
                    kListRuns);
        std::printf("  list_by_tier                         %8.2f ms   %9.0f rows/s\n", l,
                    listed / (l / 1000.0));
        std::printf(
            "  raw step loop, same columns          %8.2f ms   (%zu rows, %.1f MB of text)\n", r,
            raw_rows, raw_bytes / 1e6);
        std::printf("  JSON readers alone, same texts       %8.2f ms\n", j);
        std::printf("  raw step loop, INDEXED BY created    %8.2f ms   (plan without the sort)\n",
                    median(indexed_ms));
        // Shares of the list time: with l at 50 ms, r at 20 ms and j at 25 ms the line reads 40%,
        // 50% and 10%; the rest is clamped to zero when stepping and reading together exceed l.
        std::printf("  => stepping %.0f%%, JSON reading %.0f%%, rest (ids, assembly) %.0f%%\n",
                    100 * r / l, 100 * j / l, 100 * std::max(0.0, l - r - j) / l);
        // The raw connection closes here and the storage at the end of the block, both before the
        // directory is removed.
        sqlite3_close(raw);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
