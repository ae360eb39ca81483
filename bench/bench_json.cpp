// Cost of the eight JSON columns of one typical episodic memory row: reading all eight (what a
// storage list does per row, up to 10,000 rows) and writing all eight (what a store does).
// Prints ns per row; the parse-only figure is simdjson's own floor for the same texts.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include "records/memory.h"

using namespace norvex_core;

namespace {

// The eight JSON texts of one row, one per column, in the order write_row fills them and
// BM_ReadRow reads them back.
struct Row {
    std::string content, temporal, source, salience, privacy, tags, metadata, links;
};

// Privacy, tags, metadata and links keep their defaults, so only content, temporal, source and
// salience carry this row's data; those four are the ones given per-column and parse-only
// benchmarks below.
MemObject typical_memory() {
    MemObject m;
    m.id = Uuid::new_v4();
    m.content = MemContent{MemContent::Text{
        "Had lunch with Maria at the new ramen place near the office; she said the "
        "project deadline moved to next Friday and asked me to send the draft slides "
        "by Wednesday so that the team can review them."}};
    // Fixed instants rather than the clock keep the written texts the same from run to run; the
    // first instant is earlier than now.
    const Instant now = Instant{1714566600'123'456'789};
    m.temporal = TemporalInfo{Instant{1714560000'250'000'000}, now, now, 3, std::nullopt,
                              MemoryDurability::Normal};
    m.source = MemSource{"telegram", Uuid::new_v4(), "chat-1001", std::nullopt, "msg-42"};
    m.salience = Salience{0.7f, 1.2f, 1.0f, 0.95f, 0.798f};
    return m;
}

// The brace list fills Row's members in declaration order, so the writer order here must stay in
// step with Row's field order.
Row write_row(const MemObject& m) {
    return Row{json::content_to_json(m.content),   json::temporal_to_json(m.temporal),
               json::source_to_json(m.source),     json::salience_to_json(m.salience),
               json::privacy_to_json(m.privacy),   json::tags_to_json(m.tags),
               json::metadata_to_json(m.metadata), json::links_to_json(m.links)};
}

void BM_ReadRow(benchmark::State& state) {
    // The texts are written once, outside the timed loop, so each iteration measures reading only.
    const Row row = write_row(typical_memory());
    for (auto _ : state) {
        auto content = json::content_from_json(row.content);
        auto temporal = json::temporal_from_json(row.temporal);
        auto source = json::source_from_json(row.source);
        auto salience = json::salience_from_json(row.salience);
        auto privacy = json::privacy_from_json(row.privacy);
        auto tags = json::tags_from_json(row.tags);
        auto metadata = json::metadata_from_json(row.metadata);
        auto links = json::links_from_json(row.links);
        // Each parsed value is kept observed so that none of the eight reads can be dropped as
        // unused.
        benchmark::DoNotOptimize(content);
        benchmark::DoNotOptimize(temporal);
        benchmark::DoNotOptimize(source);
        benchmark::DoNotOptimize(salience);
        benchmark::DoNotOptimize(privacy);
        benchmark::DoNotOptimize(tags);
        benchmark::DoNotOptimize(metadata);
        benchmark::DoNotOptimize(links);
    }
    // Bytes per iteration are the summed length of the eight texts, so the reported rate is JSON
    // input read per second: 400 bytes per row over 1,000,000 iterations counts 400,000,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(row.content.size() + row.temporal.size() +
                                                 row.source.size() + row.salience.size() +
                                                 row.privacy.size() + row.tags.size() +
                                                 row.metadata.size() + row.links.size()));
}
BENCHMARK(BM_ReadRow);

// Each column alone, to see where a row's time goes.
template <auto Reader, auto Field>
void BM_ReadColumn(benchmark::State& state) {
    const Row row = write_row(typical_memory());
    // Field is a pointer to a Row member, so row.*Field selects the one column this instance
    // reads; Reader is the matching from_json function, fixed at compile time.
    const std::string& text = row.*Field;
    for (auto _ : state) {
        auto v = Reader(text);
        benchmark::DoNotOptimize(v);
    }
}
// Each registration pairs a reader with the member that holds its text; pairing a reader with the
// wrong member would feed it another column's JSON.
BENCHMARK_TEMPLATE(BM_ReadColumn, json::content_from_json, &Row::content)->Name("Read/content");
BENCHMARK_TEMPLATE(BM_ReadColumn, json::temporal_from_json, &Row::temporal)->Name("Read/temporal");
BENCHMARK_TEMPLATE(BM_ReadColumn, json::source_from_json, &Row::source)->Name("Read/source");
BENCHMARK_TEMPLATE(BM_ReadColumn, json::salience_from_json, &Row::salience)->Name("Read/salience");

// Baseline: simdjson parsing the four non-trivial texts with no conversion at all.
void BM_ParseOnlyBaseline(benchmark::State& state) {
    const Row row = write_row(typical_memory());
    // One parser reused across every iteration and text keeps its buffers allocated once, so the
    // loop times parsing rather than allocation.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const std::string* t : {&row.content, &row.temporal, &row.source, &row.salience}) {
            simdjson::dom::element e;
            auto err = parser.parse(t->data(), t->size()).get(e);
            benchmark::DoNotOptimize(err);
            benchmark::DoNotOptimize(e);
        }
    }
}
BENCHMARK(BM_ParseOnlyBaseline);

void BM_WriteRow(benchmark::State& state) {
    const MemObject m = typical_memory();
    for (auto _ : state) {
        // A fresh Row per iteration, so the time includes allocating the eight result strings as
        // well as serializing.
        Row row = write_row(m);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_WriteRow);

}  // namespace

BENCHMARK_MAIN();
