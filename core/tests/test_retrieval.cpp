// Retrieval over a real database file: exact scores under each intent, the candidate routes
// and their bounds, tie order, person and channel matching, fallbacks, huge limits, and that
// retrieval writes nothing.
#include <cmath>
#include <set>

#include "subsystems/retrieval.h"
#include "test_util.h"

namespace norvex_test {
namespace {

// Tests retrieval against a real database. The RetrievalTest fixture stages memories with chosen
// ingestion times, saliences, channels, identities and optional vector-index entries. It then runs
// a RetrievalEngine built over either the engine's storage or a RecordingStorage wrapped around
// that storage. RecordingStorage passes reads through and logs listings, knowledge-window reads
// and batch fetches with their tier and count. It turns each write method, keyword search or
// vector-search opening into a non-fatal test failure. Tests compare result ids and order, each
// result's per-factor fields, and the logged call sequence; kNow pins the query clock so temporal
// scores are reproducible.
const Instant kNow = Instant::from_unix_seconds(1'700'000'000);

// Converts an age in hours to an instant that far before kNow, in nanoseconds: 1.5 gives 5.4e12 ns
// earlier, a negative age gives an instant after kNow, and the cast drops any fraction of a
// nanosecond.
Instant before_now(double hours) {
    return Instant{kNow.nanos - static_cast<int64_t>(hours * 3600.0 * 1e9)};
}

// Forwards every read to the engine's storage and records it; any write fails the test.
class RecordingStorage : public StorageBackend {
  public:
    // Holds only a reference, so the wrapped storage must outlive the recorder; tests build one
    // per retrieval run they want to inspect.
    explicit RecordingStorage(const StorageBackend& inner) : inner_(inner) {}

    // One logged read. Batch fetches ask for no tier and are logged with the Working default.
    struct Call {
        std::string op;
        MemoryTier tier = MemoryTier::Working;
        uint64_t count = 0;  // the limit, or the number of ids of a batch
    };
    // Mutable because the read overrides are const yet append here; entries stay in call order,
    // and the tests index them by position.
    mutable std::vector<Call> calls;
    bool full_reads_only = false;  // read the knowledge window afresh at every call

    // Listings are recorded as "list_by_tier" (newest first), "oldest" or "filtered" (with a
    // content filter), with the tier asked for and the limit.
    std::vector<MemObject> list(const MemoryQuery& q) const override {
        // keep takes precedence over order, so a filtered oldest-first listing is logged as
        // filtered. Reads through list_digests, list_knowledge, list_stored and knowledge_rows are
        // not logged at all.
        const char* op = q.keep ? "filtered"
                         : q.order == MemoryOrder::OldestFirst ? "oldest"
                                                               : "list_by_tier";
        // A query with no tier is logged as Working.
        calls.push_back({op, q.tier.value_or(MemoryTier::Working), q.limit});
        // With full_reads_only, may_keep is cleared while keep stays, so the inner listing decides
        // with the keep filter alone; ExpansionWindowAgreesWithFullRead requires the same results
        // as the normal path.
        if (q.keep && full_reads_only) {
            MemoryQuery without_text_test = q;
            without_text_test.may_keep = {};
            return inner_.list(without_text_test);
        }
        return inner_.list(q);
    }
    std::vector<MemDigest> list_digests(const MemoryQuery& q) const override {
        return inner_.list_digests(q);
    }
    std::vector<KnowledgeRow> list_knowledge(const MemoryQuery& q) const override {
        return inner_.list_knowledge(q);
    }
    std::vector<StoredMemory> list_stored(const MemoryQuery& q) const override {
        return inner_.list_stored(q);
    }
    std::shared_ptr<const KnowledgeWindow> knowledge_window(uint64_t limit) const override {
        // Logged as a Semantic knowledge read with the requested limit;
        // ExpansionSetFromFactsAndPreferences checks that an empty query produces no such entry.
        calls.push_back({"knowledge", MemoryTier::Semantic, limit});
        // Builds a fresh window from a plain semantic listing at each call, bypassing any window
        // the inner storage keeps between calls.
        if (full_reads_only)
            return std::make_shared<const KnowledgeWindow>(KnowledgeWindow::of(
                inner_.list({.tier = MemoryTier::Semantic, .limit = limit})));
        return inner_.knowledge_window(limit);
    }
    std::shared_ptr<const std::vector<KnowledgeRow>> knowledge_rows(
        uint64_t limit) const override {
        return inner_.knowledge_rows(limit);
    }
    std::vector<MemObject> get_memories_batch(const std::vector<Uuid>& ids) const override {
        // The count is the number of ids requested, which HugeCandidateListsAreFetchedInSlices
        // bounds and sums.
        calls.push_back({"batch", MemoryTier::Working, ids.size()});
        return inner_.get_memories_batch(ids);
    }

    // Write methods log a non-fatal failure and return a placeholder, so the test runs on and
    // reports every write it saw.
    void write_transaction(const std::function<void()>&) override { write("write_transaction"); }
    const std::optional<std::string>& read_only_reason() const override {
        return inner_.read_only_reason();
    }
    // Does nothing, so only an actual write call is reported, not a writability check.
    void require_writable(std::string_view) const override {}
    std::vector<std::string> file_names() const override { return inner_.file_names(); }
    void store_memory(const MemObject&) override { write("store_memory"); }
    std::optional<MemObject> get_memory(const Uuid& id) const override {
        return inner_.get_memory(id);
    }
    void delete_memory(const Uuid&) override { write("delete_memory"); }
    uint64_t count_by_tier(MemoryTier t) const override { return inner_.count_by_tier(t); }
    std::optional<StoredMemory> get_stored_memory(const Uuid& id) const override {
        return inner_.get_stored_memory(id);
    }
    Adjacent list_adjacent_in_channel(const Uuid& id, uint64_t before, uint64_t after,
                                      int64_t window) const override {
        return inner_.list_adjacent_in_channel(id, before, after, window);
    }
    void update_saliences(const std::vector<std::pair<Uuid, Salience>>&) override {
        write("update_saliences");
    }
    void store_links(const Uuid&, const std::vector<Uuid>&, LinkRelation, float) override {
        write("store_links");
    }
    void link_and_rescore(const Uuid&, const std::vector<Uuid>&, LinkRelation, float,
                          const SalienceChange&, size_t&) override {
        write("link_and_rescore");
    }
    std::vector<std::pair<Uuid, Uuid>> supersessions_among(
        const std::vector<Uuid>& ids) const override {
        return inner_.supersessions_among(ids);
    }
    std::vector<std::pair<Uuid, Uuid>> superseders_of(
        const std::vector<Uuid>& ids) const override {
        return inner_.superseders_of(ids);
    }
    std::optional<Person> get_person(const Uuid& id) const override {
        return inner_.get_person(id);
    }
    std::optional<Person> find_person_by_channel_identity(std::string_view c,
                                                          std::string_view u) const override {
        return inner_.find_person_by_channel_identity(c, u);
    }
    std::vector<Person> list_people() const override { return inner_.list_people(); }
    Person find_or_store_person(const Person& p) override {
        // Returns its argument unchanged so the caller gets a value without storage being touched.
        write("find_or_store_person");
        return p;
    }
    void record_interactions(const Uuid&, uint32_t, Instant) override { write("record_interactions"); }
    PeopleMerge merge_people(const Uuid&, const Uuid&) override {
        write("merge_people");
        return {};
    }
    PeopleMerge link_identity(const Uuid&, const ChannelIdentity&, bool) override {
        write("link_identity");
        return {};
    }
    Person rename_person(const Uuid&, std::string_view) override {
        write("rename_person");
        return {};
    }
    std::vector<Belief> list_beliefs_above(float t) const override {
        return inner_.list_beliefs_above(t);
    }
    Belief change_belief(std::string_view, const BeliefChange&) override {
        write("change_belief");
        return {};
    }
    std::vector<Pattern> list_patterns(uint32_t f) const override {
        return inner_.list_patterns(f);
    }
    std::optional<std::string> get_setting(std::string_view key) const override {
        return inner_.get_setting(key);
    }
    void set_setting(std::string_view, std::optional<std::string_view>) override {
        write("set_setting");
    }
    std::string keep_first_setting(std::string_view, std::string_view value) override {
        write("keep_first_setting");
        return std::string(value);
    }
    bool set_pinned(const Uuid&, bool) override {
        write("set_pinned");
        return false;
    }
    PinnedFloors list_pins() const override { return inner_.list_pins(); }
    bool set_expiry(const Uuid&, std::optional<Instant>) override {
        write("set_expiry");
        return false;
    }
    std::vector<Uuid> delete_expired(Instant) override {
        write("delete_expired");
        return {};
    }
    std::vector<Uuid> delete_episodes_said_before(Instant) override {
        write("delete_episodes_said_before");
        return {};
    }
    bool remove_memory(const Uuid&) override {
        write("remove_memory");
        return false;
    }
    std::vector<Uuid> forget_person(const Uuid&) override {
        write("forget_person");
        return {};
    }
    uint64_t export_records(const std::function<void(std::string_view)>& w) const override {
        return inner_.export_records(w);
    }
    uint64_t export_state(const std::function<void(std::string_view)>& w) const override {
        return inner_.export_state(w);
    }
    uint64_t sync_keyword_index() override {
        write("sync_keyword_index");
        return 0;
    }
    std::vector<KeywordHit> keyword_search(const std::vector<std::string>&,
                                           const SearchFilters&, uint64_t) override {
        // An empty result lets the run continue after the failure is logged.
        ADD_FAILURE() << "retrieval searched by keyword";
        return {};
    }
    // Vectors reach RetrievalEngine through engine->vectors() in run, so opening a vector search
    // through storage counts as a failure.
    std::unique_ptr<VectorSearch> open_vector_search() override {
        ADD_FAILURE() << "retrieval opened a vector search";
        return nullptr;
    }

  private:
    // ADD_FAILURE records the operation name and returns, unlike a fatal assertion.
    void write(const char* op) const { ADD_FAILURE() << "retrieval wrote: " << op; }
    const StorageBackend& inner_;
};

// Fixture that stages memories and runs retrieval over them; storage(), engine, db_path, exec and
// index_of come from the base fixture or test_util.h.
class RetrievalTest : public EngineTest {
  protected:
    // Stores a memory ingested at `at` with the given salience; indexes its embedding.
    MemObject stage(MemContent content, MemoryTier tier = MemoryTier::Episodic,
                    float salience = 0.5f, Instant at = kNow,
                    std::optional<std::vector<float>> embedding = std::nullopt,
                    const std::string& channel = "chat",
                    std::optional<Uuid> identity = std::nullopt) const {
        // The builder takes content, tier, channel, identity, base salience and embedding. Both
        // timestamps are overwritten after build, so the memory's age relative to kNow is exactly
        // the age of `at`.
        MemObjectBuilder b;
        b.content = std::move(content);
        b.tier = tier;
        b.source.channel = channel;
        b.source.identity_id = identity;
        b.salience = Salience::with_base(salience);
        b.embedding = embedding;
        MemObject m = std::move(b).build();
        m.temporal.ingestion_time = at;
        m.temporal.last_accessed = at;
        storage().store_memory(m);
        // Only memories given an embedding enter the vector index; the rest can be reached only by
        // fallback, expansion, temporal windows or one hop.
        if (embedding) index_of(*engine).insert(m.id, *embedding);
        return m;
    }
    MemObject text(const std::string& t, float salience = 0.5f,
                   std::optional<std::vector<float>> embedding = std::nullopt) const {
        // Episodic on channel chat with no identity, ingested at kNow.
        return stage(MemContent{MemContent::Text{t}}, MemoryTier::Episodic, salience, kNow,
                     std::move(embedding));
    }
    MemObject fact(const std::string& s, const std::string& p, const std::string& o,
                   std::optional<std::vector<float>> embedding = std::nullopt) const {
        // Facts are Semantic at salience 0.5, the tier that the knowledge window and the one-hop
        // listing read.
        return stage(MemContent{MemContent::Fact{s, p, o}}, MemoryTier::Semantic, 0.5f, kNow,
                     std::move(embedding));
    }

    RetrievalQuery query(const std::string& t, uint64_t limit,
                         std::optional<std::vector<float>> embedding = std::nullopt) const {
        RetrievalQuery q;
        q.text = t;
        q.limit = limit;
        // Fixing now at kNow makes ages, and so the temporal factor, independent of the wall
        // clock.
        q.now = kNow;
        q.embedding = std::move(embedding);
        return q;
    }
    std::vector<RetrievalResult> run(const RetrievalQuery& q,
                                     const StorageBackend* through = nullptr) const {
        // Default weights. Passing a RecordingStorage routes every storage read through it, while
        // vectors still come from the engine.
        return RetrievalEngine{through ? *through : storage(), engine->vectors()}.retrieve(q);
    }

    // Every column of every memory row, in id order.
    std::string dump_memories() const {
        // Opens a separate connection on the database file, so the rows are read as stored rather
        // than through the engine.
        sqlite3* db = nullptr;
        sqlite3_open(db_path.c_str(), &db);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT * FROM memories ORDER BY id", -1, &st, nullptr);
        std::string out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                const void* p = sqlite3_column_blob(st, i);
                // Each column is read as raw bytes. A NULL column yields a null pointer and zero
                // bytes, so it adds nothing before its separator.
                out.append(static_cast<const char*>(p ? p : ""),
                           static_cast<size_t>(sqlite3_column_bytes(st, i)));
                out += '|';
            }
            out += '\n';
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
};

// Keeps result order, which the tie tests compare exactly.
std::vector<Uuid> ids_of(const std::vector<RetrievalResult>& results) {
    std::vector<Uuid> ids;
    for (const auto& r : results) ids.push_back(r.memory.id);
    return ids;
}

// Linear search returning the first result with the id, or nullptr when retrieval left that memory
// out.
const RetrievalResult* find(const std::vector<RetrievalResult>& results, const Uuid& id) {
    for (const auto& r : results)
        if (r.memory.id == id) return &r;
    return nullptr;
}

// ---- Scores --------------------------------------------------------------------------------

TEST_F(RetrievalTest, ExactScoreUnderEachIntent) {
    // One memory of salience 0.8 whose person and channel match (+0.1 each).
    struct Case {
        const char* query;
        double age_hours;  // negative: ingested after now
        bool event_time;
        bool embedding;  // a vector hit of similarity 1 instead of the fallback's 0.5
        float temporal;
        float score;
    };
    // Temporal factor expected at the decay horizon of each intent.
    const float e1 = std::exp(-1.0f);
    // The expected scores read as follows. With no intent the weights are 0.35 relevance, 0.2
    // temporal and 0.25 salience plus 0.1 per match, and 168 hours give e^-1, so the score is
    // 0.35·0.5 + 0.2·e^-1 + 0.25·0.8 + 0.1 + 0.1. Under today, began and then the weights are
    // 0.21, 0.5 and 0.2. Today decays over 48 whole hours, so 47.99 hours counts as 47: 0.105 +
    // 0.5·exp(-47/48) + 0.16 + 0.2 = 0.652812.
    const Case cases[] = {
        {"", 168, false, false, e1, 0.175f + 0.2f * e1 + 0.2f + 0.2f},
        {"", -5, false, false, 1.0f, 0.775f},  // after now: 0 hours
        {"", 0, false, true, 1.0f, 0.95f},
        {"today", 48, false, false, e1, 0.105f + 0.5f * e1 + 0.16f + 0.2f},
        {"today", 47.99, false, false, std::exp(-47.0f / 48.0f), 0.652812f},  // whole hours
        {"today", 0, false, true, 1.0f, 1.07f},
        {"began", 876, false, false, 0.1f, 0.515f},
        {"began", 9000, false, false, 1.0f, 0.965f},
        {"then", 5000, true, false, 0.7f, 0.815f},
        {"then", 5000, false, false, 0.4f, 0.665f},
    };
    // One person id shared by every case, so the memory's identity and the query's person match in
    // all of them.
    const Uuid person = Uuid::new_v4();
    for (const Case& c : cases) {
        // A fresh database per case keeps the scored memory alone, so exactly one result comes
        // back.
        TempDir d;
        Norvex e(d.file("x.db"));
        MemObjectBuilder b;
        b.content = MemContent{MemContent::Text{"note"}};
        b.source.channel = "chat";
        b.source.identity_id = person;
        b.salience = Salience::with_base(0.8f);
        MemObject m = std::move(b).build();
        m.temporal.ingestion_time = before_now(c.age_hours);
        // Only the first then case has an event time, 10000 hours back; it scores temporal 0.7,
        // where the ingestion time alone gives 0.4.
        if (c.event_time) m.temporal.event_time = before_now(10000);
        e.storage().store_memory(m);
        // Indexed with the same vector the query carries, so similarity is 1.
        if (c.embedding) index_of(e).insert(m.id, {1.0f, 0.0f});

        RetrievalQuery q = query(c.query, 5);
        q = std::move(q).with_channel("chat");
        q.person_id = person;
        if (c.embedding) q.embedding = std::vector<float>{1.0f, 0.0f};
        auto results = RetrievalEngine{e.storage(), e.vectors()}.retrieve(q);
        ASSERT_EQ(results.size(), 1u) << c.query;
        const RetrievalResult& r = results[0];
        EXPECT_EQ(r.memory, m);
        // Without a vector hit the memory arrives by fallback at relevance 0.5.
        EXPECT_FLOAT_EQ(r.relevance, c.embedding ? 1.0f : 0.5f);
        EXPECT_FLOAT_EQ(r.temporal, c.temporal) << c.query << " " << c.age_hours;
        EXPECT_EQ(r.salience, 0.8f);
        EXPECT_EQ(r.person_match, 1.0f);
        EXPECT_EQ(r.channel_match, 1.0f);
        EXPECT_FLOAT_EQ(r.score, c.score) << c.query << " " << c.age_hours;
    }
}

// Channel matching is case-sensitive, an absent identity does not match the person, and a
// relationship matches the person in either slot even when its source has no identity.
TEST_F(RetrievalTest, PersonAndChannelMatching) {
    const Uuid p = Uuid::new_v4(), q = Uuid::new_v4();
    auto rel = [](Uuid a, Uuid b) { return MemContent{MemContent::Relationship{a, b, "friend"}}; };
    const MemObject own = stage(MemContent{MemContent::Text{"mine"}}, MemoryTier::Episodic, 0.5f,
                                kNow, std::nullopt, "chat", p);
    const MemObject other = stage(MemContent{MemContent::Text{"theirs"}}, MemoryTier::Episodic,
                                  0.5f, kNow, std::nullopt, "Chat", q);
    const MemObject anon = text("nobody's");
    const MemObject as_b =
        stage(rel(q, p), MemoryTier::Semantic, 0.5f, kNow, std::nullopt, "chat", q);
    const MemObject as_a = stage(rel(p, q), MemoryTier::Semantic, 0.5f, kNow, std::nullopt, "x");
    const MemObject neither = stage(rel(q, q), MemoryTier::Semantic, 0.5f, kNow, std::nullopt, "x");

    // Limit 10 and no vector, so the fallback returns all six memories.
    RetrievalQuery with = query("", 10);
    with = std::move(with).with_channel("chat");
    with.person_id = p;
    const auto results = run(with);
    ASSERT_EQ(results.size(), 6u);
    struct Expect {
        const char* what;
        const MemObject* m;
        float person, channel;
    };
    const Expect expected[] = {
        {"own identity, same channel", &own, 1, 1},
        {"other identity, channel differing in case", &other, 0, 0},
        {"no identity", &anon, 0, 1},
        {"relationship naming the person second", &as_b, 1, 1},
        {"relationship naming the person first", &as_a, 1, 0},
        {"relationship without the person", &neither, 0, 0},
    };
    for (const Expect& x : expected) {
        const RetrievalResult* r = find(results, x.m->id);
        ASSERT_TRUE(r) << x.what;
        EXPECT_EQ(r->person_match, x.person) << x.what;
        EXPECT_EQ(r->channel_match, x.channel) << x.what;
    }
    // With neither channel nor person in the query, both factors are zero for every result.
    for (const auto& r : run(query("", 10))) {
        EXPECT_EQ(r.person_match, 0.0f);
        EXPECT_EQ(r.channel_match, 0.0f);
    }
}

// ---- Candidate routes ----------------------------------------------------------------------

TEST_F(RetrievalTest, RouteSeedsAndCandidateOrderOnTies) {
    // With the relevance weight at 0 every score below is equal, so the output order is the
    // candidate order: vector hits, expansion hits, temporal window, one-hop facts.
    const MemObject linked = fact("Alice", "likes", "Kyoto");  // expands Alice to Kyoto
    const MemObject hop = fact("Paris", "is in", "France");    // one hop from the Bob fact
    const MemObject vec = text("hello there", 0.5f, std::vector<float>{1, 0});
    const MemObject vec_fact = fact("Bob", "lives in", "Paris", std::vector<float>{0.6f, 0.8f});
    const MemObject named = text("a trip to kyoto");
    const MemObject newest = text("unrelated note");

    // The third argument sets the relevance weight to 0; every memory was staged at kNow with
    // salience 0.5, so all scores tie.
    RetrievalEngine view{storage(), engine->vectors(), 0.0f};
    const auto results = view.retrieve(query("Alice latest", 10, std::vector<float>{1, 0}));
    EXPECT_EQ(ids_of(results),
              (std::vector<Uuid>{vec.id, vec_fact.id, named.id, newest.id, hop.id}));
    ASSERT_EQ(results.size(), 5u);
    // Relevance by route: vec has cosine 1, vec_fact 0.6 from (0.6, 0.8), named matches kyoto
    // reached from Alice at 0.3, newest comes from the latest window at 0.3, and hop follows Paris
    // from the Bob fact at 0.25.
    const float relevances[] = {1.0f, 0.6f, 0.3f, 0.3f, 0.25f};
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FLOAT_EQ(results[i].relevance, relevances[i]) << i;
        EXPECT_EQ(results[i].score, results[0].score) << i;
    }
    EXPECT_FALSE(find(results, linked.id));  // vector hits replace the newest-memory fallback

    // With default weights the relevances decide; the two 0.3 candidates keep their order.
    EXPECT_EQ(ids_of(run(query("Alice latest", 10, std::vector<float>{1, 0}))),
              (std::vector<Uuid>{vec.id, vec_fact.id, named.id, newest.id, hop.id}));
}

// With no vector and no terms, candidates come from the newest 3·L of each tier, episodic before
// semantic.
TEST_F(RetrievalTest, FallbackTakesEpisodicBeforeSemantic) {
    const MemObject e1 = text("first");
    const MemObject s1 = fact("Sun", "is", "hot");
    const MemObject e2 = text("second");
    RecordingStorage rec(storage());
    // L = 4, so each tier listing asks for 12.
    const auto results = run(query("", 4), &rec);
    EXPECT_EQ(ids_of(results), (std::vector<Uuid>{e2.id, e1.id, s1.id}));  // all tied
    for (const auto& r : results) EXPECT_EQ(r.relevance, 0.5f);
    // Newest 3 x L of each tier; the one-hop list is read although no seed is a fact.
    ASSERT_GE(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].op, "list_by_tier");
    EXPECT_EQ(rec.calls[0].tier, MemoryTier::Episodic);
    EXPECT_EQ(rec.calls[0].count, 12u);
    EXPECT_EQ(rec.calls[1].tier, MemoryTier::Semantic);
    EXPECT_EQ(rec.calls[1].count, 12u);

    // Only the newest 3 x L of each tier compete.
    EXPECT_EQ(ids_of(run(query("", 1))).size(), 1u);
    const MemObject e3 = text("third", 1.0f);
    const MemObject e4 = text("fourth", 0.0f);
    const MemObject e5 = text("fifth", 0.0f);
    // The newest three episodic are e5, e4 and e3; e3 wins on salience 1 over the fact's 0.5 and
    // the zeros.
    EXPECT_EQ(ids_of(run(query("", 1))), (std::vector<Uuid>{e3.id}));  // 3 newest episodic
    text("sixth", 0.0f);
    // sixth pushes e3 out of the three-memory window, so some other memory wins.
    EXPECT_NE(ids_of(run(query("", 1))), (std::vector<Uuid>{e3.id}));  // e3 left the window
}

TEST_F(RetrievalTest, VectorSearchAsksForFiveTimesTheLimit) {
    // Eleven hits of falling similarity; the 10th and 11th carry all the salience, so each
    // wins whenever it is a candidate.
    std::vector<MemObject> m;
    // Similarity to (1, 0) falls as the second component 0.1·i grows, so m[0] ranks first among
    // the zero-salience hits.
    for (int i = 1; i <= 11; ++i)
        m.push_back(text("m" + std::to_string(i), i >= 10 ? 1.0f : 0.0f,
                         std::vector<float>{1.0f, 0.1f * static_cast<float>(i)}));
    RecordingStorage rec(storage());
    // L = 2 asks the index for 10 hits: m[9] wins on salience, m[0] comes next on similarity, and
    // m[10] is never fetched.
    EXPECT_EQ(ids_of(run(query("", 2, std::vector<float>{1, 0}), &rec)),
              (std::vector<Uuid>{m[9].id, m[0].id}));  // k = 10 leaves the 11th out
    // L = 3 asks for 15, which brings m[10] in right after m[9].
    EXPECT_EQ(ids_of(run(query("", 3, std::vector<float>{1, 0}))),
              (std::vector<Uuid>{m[9].id, m[10].id, m[0].id}));  // k = 15 takes it in

    // No fallback lists; five seeds, the one-hop list of 3 x L, then one fetch of all ten.
    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0].op, "batch");
    EXPECT_EQ(rec.calls[0].count, 5u);
    EXPECT_EQ(rec.calls[1].op, "list_by_tier");
    EXPECT_EQ(rec.calls[1].tier, MemoryTier::Semantic);
    EXPECT_EQ(rec.calls[1].count, 6u);
    EXPECT_EQ(rec.calls[2].op, "batch");
    EXPECT_EQ(rec.calls[2].count, 10u);
}

TEST_F(RetrievalTest, ExpansionStopsAtLimitCountingHitsAlreadyPresent) {
    fact("Alice", "likes", "Kyoto");
    // Each text contains kyoto in some case, so the Alice to Kyoto expansion could match all
    // three; the limit decides how many it actually takes.
    const MemObject oldest = text("Kyoto in spring", 1.0f);  // wins if it is a candidate
    const MemObject middle = text("kyoto temples", 0.0f);
    const MemObject newest = text("KYOTO again", 0.0f, std::vector<float>{1, 0});

    // L = 2: the vector hit counts as the first expansion hit, so the walk ends at the second.
    auto two = run(query("Alice", 2, std::vector<float>{1, 0}));
    EXPECT_EQ(ids_of(two), (std::vector<Uuid>{newest.id, middle.id}));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].relevance, 1.0f);  // keeps its vector relevance
    EXPECT_EQ(two[1].relevance, 0.3f);
    // L = 3 lets the walk reach oldest, whose salience 1 puts it first.
    EXPECT_EQ(ids_of(run(query("Alice", 3, std::vector<float>{1, 0}))),
              (std::vector<Uuid>{oldest.id, newest.id, middle.id}));
}

TEST_F(RetrievalTest, ExpansionSetFromFactsAndPreferences) {
    // The query terms Sam and tea select the facts and preferences that contain them; the other
    // parts of those become expansion names.
    fact("User", "is called", "Sam");  // object matches: adds "is called", never "User"
    fact("Sam", "likes", "x");         // subject matches: adds "likes"; "x" is too short
    // The preference's value matches tea; DRINKS after work is later matched through drink
    // regardless of case.
    stage(MemContent{MemContent::Preference{"drink", "tea", 0.9f}}, MemoryTier::Semantic);
    const MemObject anchor = text("anchor", 0.5f, std::vector<float>{1, 0});
    const MemObject user = text("the user said hi");
    const MemObject box = text("a box");
    const MemObject likes = text("she likes it");
    const MemObject called = text("it is called zen");
    const MemObject drink = text("DRINKS after work");
    const MemObject tea = text("green tea leaves");

    // Expected: the anchor plus four expansion hits at 0.3; the user and box texts stay out
    // because User and x are not names.
    const auto results = run(query("Sam wants tea", 20, std::vector<float>{1, 0}));
    std::set<Uuid> got;
    for (const auto& r : results) got.insert(r.memory.id);
    EXPECT_EQ(got, (std::set<Uuid>{anchor.id, likes.id, called.id, drink.id, tea.id}));
    for (const auto& r : results)
        if (r.memory.id != anchor.id) {
            EXPECT_EQ(r.relevance, 0.3f);
        }

    // Without a term there is no semantic scan and no expansion.
    RecordingStorage rec(storage());
    EXPECT_EQ(ids_of(run(query("", 20, std::vector<float>{1, 0}), &rec)),
              (std::vector<Uuid>{anchor.id}));
    for (const auto& c : rec.calls) EXPECT_NE(c.op, "knowledge");
}

TEST_F(RetrievalTest, ExpansionWindowAgreesWithFullRead) {
    // Texts whose lower-case is plain ASCII and texts that need the full Unicode lower-case.
    fact("Alice", "likes", "Kyoto");
    fact("\u212Ayoto", "lies_in", "Japan");  // KELVIN SIGN lower-cases to k
    fact("Bob \"the\" builder", "knows", "Alice");
    fact("ALICE", "owns", "Bicycle");
    fact("Zo\u00eb", "met", "Alice");
    stage(MemContent{MemContent::Preference{"drink", "Green Tea", 0.5f}}, MemoryTier::Semantic);
    stage(MemContent{MemContent::Preference{"CITY", "Paris", 0.5f}}, MemoryTier::Semantic);
    stage(MemContent{MemContent::Text{"Alice said \"Kyoto\""}}, MemoryTier::Semantic);
    stage(MemContent{MemContent::Relationship{Uuid::new_v4(), Uuid::new_v4(), "Alice"}},
          MemoryTier::Semantic);
    text("anchor", 0.5f, std::vector<float>{1, 0});
    for (const char* t : {"japan trip", "bicycle ride", "some green tea", "paris", "kyoto",
                          "the builder", "met her", "she owns it", "he knows", "drink up", "zoë"})
        text(t);

    // Each query runs twice, once through the engine's storage and once through a recorder that
    // rebuilds the window and clears may_keep; the (text, relevance) lists must be equal.
    RecordingStorage full(storage());
    full.full_reads_only = true;
    // std::get throws on a non-text result, so the comparison also demands that only text memories
    // come back.
    auto summary = [](const std::vector<RetrievalResult>& rs) {
        std::vector<std::pair<std::string, float>> out;
        for (const auto& r : rs)
            out.emplace_back(std::get<MemContent::Text>(r.memory.content.value).text, r.relevance);
        return out;
    };
    for (const char* q : {"Kyoto", "Alice", "green tea please", "city of Paris", "Bob", "zoë",
                          "KYOTO", "builder"}) {
        const auto fast = summary(run(query(q, 20, std::vector<float>{1, 0})));
        EXPECT_EQ(fast, summary(run(query(q, 20, std::vector<float>{1, 0}), &full))) << q;
        // Kyoto reaches the Kelvin-sign fact only through full Unicode lower-casing; that fact's
        // object Japan then expands to japan trip.
        if (std::string(q) == "Kyoto") {
            EXPECT_NE(std::find(fast.begin(), fast.end(),
                                std::pair<std::string, float>{"japan trip", 0.3f}),
                      fast.end());
        }
    }
}

TEST_F(RetrievalTest, ExpansionSkipsADamagedRowAndFollowsEveryWriter) {
    // Two facts offer the same names; the newer one cannot be read, so the older one must.
    fact("Alice", "likes", "Kyoto");
    const MemObject damaged = fact("Alice", "likes", "Kyoto");
    // Corrupts the newer duplicate's temporal JSON so that reading that row fails.
    exec("UPDATE memories SET temporal_json = '{' WHERE id = '" + damaged.id.to_string() + "'");
    text("anchor", 0.5f, std::vector<float>{1, 0});
    const MemObject trip = text("kyoto trip");
    const MemObject paris = text("paris trip");
    const MemObject rome = text("rome trip");
    auto expands_to = [&](const char* q, const MemObject& m) {
        const auto results = run(query(q, 10, std::vector<float>{1, 0}));
        const RetrievalResult* r = find(results, m.id);
        return r && r->relevance == 0.3f;
    };
    // The names must come from the older readable copy.
    ASSERT_TRUE(expands_to("Alice", trip));

    // The window is kept between calls and follows each kind of change: this engine's own
    // store, another connection's insert, update and delete.
    EXPECT_FALSE(expands_to("Bob", paris));
    fact("Bob", "visits", "Paris");
    EXPECT_TRUE(expands_to("Bob", paris));
    // Copies the trip row under a new id with a Carol visits Rome fact. The copy inherits trip's
    // episodic tier, so the next statement moves it to semantic, where it can supply names.
    exec("INSERT INTO memories (id, tier, content_json, temporal_json, source_json, "
         "salience_json, created_at, updated_at) SELECT '" + Uuid::new_v4().to_string() +
         "', tier, '{\"Fact\":{\"subject\":\"Carol\",\"predicate\":\"visits\","
         "\"object\":\"Rome\"}}', temporal_json, source_json, salience_json, created_at, "
         "updated_at FROM memories WHERE id = '" + trip.id.to_string() + "'");
    exec("UPDATE memories SET tier = 'semantic' WHERE content_json LIKE '%Carol%'");
    EXPECT_TRUE(expands_to("Carol", rome));
    // Rewriting Rome to Oslo in place must drop rome from Carol's expansion.
    exec("UPDATE memories SET content_json = replace(content_json, 'Rome', 'Oslo') "
         "WHERE content_json LIKE '%Carol%'");
    EXPECT_FALSE(expands_to("Carol", rome));
    // Deletes only the semantic Paris fact. paris trip is episodic and stays, but nothing links
    // Bob to it any more.
    exec("DELETE FROM memories WHERE content_json LIKE '%Paris%' AND tier = 'semantic'");
    EXPECT_FALSE(expands_to("Bob", paris));
}

TEST_F(RetrievalTest, OneHopFromTheFirstFiveCandidatesOnly) {
    std::vector<MemObject> seeds;
    // Similarity falls as the second component grows, so the four texts and then the two facts are
    // the first six candidates in that order.
    for (int i = 1; i <= 4; ++i)
        seeds.push_back(text("t" + std::to_string(i), 0.5f,
                             std::vector<float>{1, 0.01f * static_cast<float>(i)}));
    fact("Carol", "knows", "Dave", std::vector<float>{1, 0.05f});   // fifth candidate
    fact("Erin", "visited", "Oslo", std::vector<float>{1, 0.06f});  // sixth candidate
    const MemObject via_dave = fact("dave", "plays", "chess");
    const MemObject via_oslo = fact("Oslo", "is", "cold");

    const auto results = run(query("", 10, std::vector<float>{1, 0}));
    ASSERT_TRUE(find(results, via_dave.id));
    // One-hop matching ignores case, Dave to dave, and scores 0.25.
    EXPECT_EQ(find(results, via_dave.id)->relevance, 0.25f);
    EXPECT_FALSE(find(results, via_oslo.id));
    // Four texts, two facts and via_dave.
    EXPECT_EQ(results.size(), 7u);
}

TEST_F(RetrievalTest, UserIsNeverAHopName) {
    // The only vector hit, with subject User and object tea.
    fact("User", "likes", "tea", std::vector<float>{1, 0});
    const MemObject bike = fact("User", "owns", "bike");
    const MemObject green = fact("Tea", "is", "green");
    const auto results = run(query("", 10, std::vector<float>{1, 0}));
    // Tea is green follows from tea regardless of case; User owns bike does not, since User is not
    // followed.
    EXPECT_TRUE(find(results, green.id));
    EXPECT_FALSE(find(results, bike.id));
}

TEST_F(RetrievalTest, TemporalWindows) {
    // Only salience counts here. Seven episodic memories, e[0] oldest and the only salient
    // one; the vector route holds a semantic anchor that sits between them.
    const MemObject anchor = stage(MemContent{MemContent::Fact{"Anchor", "is", "here"}},
                                   MemoryTier::Semantic, 0.5f, kNow, std::vector<float>{1, 0});
    std::vector<MemObject> e;
    for (int i = 0; i < 7; ++i) e.push_back(text("e" + std::to_string(i), i == 0 ? 1.0f : 0.0f));
    // Relevance and temporal weights 0, salience 1: the anchor's 0.5 beats every zero-salience
    // memory but not e[0].
    RetrievalEngine view{storage(), engine->vectors(), 0.0f, 0.0f, 1.0f};
    struct Case {
        const char* query;
        const char* list;  // the temporal list asked for, or nullptr
        uint64_t window;
        std::vector<Uuid> top;
    };
    // L = 2 in every case: no intent adds no temporal list, and latest reads the newest 6, which
    // misses e[0].
    const Case cases[] = {
        {"", nullptr, 0, {anchor.id}},
        {"latest", "list_by_tier", 6, {anchor.id, e[6].id}},  // the newest 3 x L
        {"first time", "oldest", 6, {e[0].id, anchor.id}},    // the oldest 3 x L
        {"timeline", "list_by_tier", 12, {e[0].id, anchor.id}},  // 6 x L reaches the oldest
    };
    for (const Case& c : cases) {
        RecordingStorage rec(storage());
        EXPECT_EQ(ids_of(view.retrieve(query(c.query, 2, std::vector<float>{1, 0}))), c.top)
            << c.query;
        // Reruns the query through a recorder to capture which temporal listing was requested.
        RetrievalEngine recorded{rec, engine->vectors(), 0.0f, 0.0f, 1.0f};
        recorded.retrieve(query(c.query, 2, std::vector<float>{1, 0}));
        std::vector<std::string> lists;
        uint64_t window = 0;
        for (const auto& call : rec.calls)
            if ((call.op == "list_by_tier" && call.tier == MemoryTier::Episodic) ||
                call.op == "oldest") {
                EXPECT_EQ(call.tier, MemoryTier::Episodic);
                lists.push_back(call.op);
                window = call.count;
            }
        EXPECT_EQ(lists, c.list ? std::vector<std::string>{c.list} : std::vector<std::string>{})
            << c.query;
        EXPECT_EQ(window, c.window) << c.query;
    }
}

TEST_F(RetrievalTest, EarliestWindowIsTheOldestMemoriesOldestFirst) {
    // Equal weights everywhere, so candidate order decides: the vector anchor, then the
    // temporal window of 3 x L = 6, which must start at the oldest memory (the newest
    // window reversed would start at e[3]).
    const MemObject anchor = stage(MemContent{MemContent::Fact{"Anchor", "is", "here"}},
                                   MemoryTier::Semantic, 0.5f, kNow, std::vector<float>{1, 0});
    std::vector<MemObject> e;
    for (int i = 0; i < 9; ++i) e.push_back(text("e" + std::to_string(i), 0.5f));
    RetrievalEngine view{storage(), engine->vectors(), 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(ids_of(view.retrieve(query("when did it start", 2, std::vector<float>{1, 0}))),
              (std::vector<Uuid>{anchor.id, e[0].id}));
    std::vector<Uuid> window;
    // Checks the helper on its own: with limit 3 it returns e[0], e[1] and e[2], oldest first.
    for (const MemObject& m : list_oldest_by_tier(storage(), MemoryTier::Episodic, 3))
        window.push_back(m.id);
    EXPECT_EQ(window, (std::vector<Uuid>{e[0].id, e[1].id, e[2].id}));
}

// ---- Fallbacks and bounds ------------------------------------------------------------------

TEST_F(RetrievalTest, EmptyDatabaseAndZeroLimit) {
    // An empty database yields nothing, whatever intent, names or vector the query carries.
    EXPECT_TRUE(run(query("what happened latest with Alice", 10)).empty());
    EXPECT_TRUE(run(query("Alice", 10, std::vector<float>{1, 0})).empty());
    text("hello", 0.5f, std::vector<float>{1, 0});
    fact("Alice", "likes", "hello");
    // Limit 0 returns nothing even when candidates exist, through either entry point.
    EXPECT_TRUE(run(query("Alice latest", 0)).empty());
    EXPECT_TRUE(run(query("Alice latest", 0, std::vector<float>{1, 0})).empty());
    EXPECT_TRUE(engine->retrieve("Alice", 0, std::nullopt, std::nullopt, std::nullopt).empty());
}

// An embedding that finds no hit must give the same ids and scores as no embedding.
TEST_F(RetrievalTest, EmbeddingWithoutHitsFallsBack) {
    text("one");
    fact("Sun", "is", "hot");
    text("two");
    auto summary = [](const std::vector<RetrievalResult>& rs) {
        std::vector<std::pair<Uuid, float>> out;
        for (const auto& r : rs) out.emplace_back(r.memory.id, r.score);
        return out;
    };
    const auto plain = summary(run(query("", 10)));
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(summary(run(query("", 10, std::vector<float>{1, 0}))), plain);  // empty index
    // An entry for an unknown id makes the index non-empty, so the next two cases test the query
    // vector itself.
    index_of(*engine).insert(Uuid::new_v4(), {1, 0});
    EXPECT_EQ(summary(run(query("", 10, std::vector<float>{0, 0}))), plain);  // norm 0
    EXPECT_EQ(summary(run(query("", 10, std::vector<float>{}))), plain);      // empty
}

TEST_F(RetrievalTest, VectorHitsWhoseMemoriesAreGoneGiveNothing) {
    text("still here");
    fact("Sun", "is", "hot");
    // Index entries whose ids have no memory row.
    index_of(*engine).insert(Uuid::new_v4(), {1, 0});
    index_of(*engine).insert(Uuid::new_v4(), {1, 0.5f});
    // Vector hits exist, so there is no fallback, yet none of them resolves to a memory, so the
    // result is empty.
    EXPECT_TRUE(run(query("", 10, std::vector<float>{1, 0})).empty());
    // Without a vector, the fallback finds both stored memories.
    EXPECT_EQ(run(query("", 10)).size(), 2u);
}

TEST_F(RetrievalTest, HugeLimitsSaturate) {
    const MemObject anchor = text("anchor", 0.5f, std::vector<float>{1, 0});
    fact("Alice", "likes", "anchor");
    text("older");
    // 3 x this limit wraps to 2 and 6 x to 4; saturated, every list asks for everything.
    const uint64_t wraps = 0x5555555555555556ull;
    struct Case {
        const char* text;
        size_t plain, with_vector;  // the vector route skips the fact
    };
    // Plain runs reach all three memories by fallback. With a vector the fact drops out, and the
    // empty query, which has no temporal intent, keeps only the anchor.
    const Case cases[] = {{"Alice timeline", 3, 2}, {"Alice latest", 3, 2}, {"", 3, 1}};
    for (uint64_t limit : {UINT64_MAX, wraps}) {
        for (const Case& c : cases) {
            RecordingStorage rec(storage());
            EXPECT_EQ(run(query(c.text, limit), &rec).size(), c.plain) << c.text;
            EXPECT_EQ(run(query(c.text, limit, std::vector<float>{1, 0}), &rec).size(),
                      c.with_vector)
                << c.text;
            for (const auto& call : rec.calls) {
                // Batch counts are id counts and knowledge reads are exempt; every other listing
                // must ask for UINT64_MAX.
                if (call.op != "batch" && call.op != "knowledge") {
                    EXPECT_EQ(call.count, UINT64_MAX) << call.op;
                }
            }
        }
    }
    // The engine entry point with channel, person and vector returns one memory; without them the
    // fallback returns all three.
    EXPECT_EQ(
        engine->retrieve("Alice", UINT64_MAX, "chat", Uuid::new_v4(), std::vector<float>{1, 0})
            .size(),
        1u);
    EXPECT_EQ(
        engine->retrieve("Alice", UINT64_MAX, std::nullopt, std::nullopt, std::nullopt).size(), 3u);
}

TEST_F(RetrievalTest, HugeCandidateListsAreFetchedInSlices) {
    // More candidates than one statement may bind on some SQLite builds: copies of one row.
    const MemObject m = text("copy");
    // Copies m 2500 times under ids built from the counter, giving 2501 episodic memories with the
    // same content.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2500) "
        "INSERT INTO memories SELECT printf('%08x-0000-4000-8000-000000000000', i), tier, "
        "content_json, embedding_blob, temporal_json, source_json, salience_json, "
        "privacy_json, tags_json, metadata_json, links_json, created_at, updated_at "
        "FROM memories, n WHERE id = '" +
        m.id.to_string() + "'");
    RecordingStorage rec(storage());
    // Limit UINT64_MAX keeps every copy.
    EXPECT_EQ(run(query("", UINT64_MAX), &rec).size(), 2501u);
    uint64_t fetched = 0;
    for (const auto& c : rec.calls) {
        if (c.op != "batch") continue;
        // Each batch stays within 999 ids.
        EXPECT_LE(c.count, 999u);
        fetched += c.count;
    }
    // The five one-hop seeds plus one fetch of every candidate.
    EXPECT_EQ(fetched, 5u + 2501u);
}

// Retrieval runs through three paths. The recorder catches write calls on the first two, and the
// row dump catches any change made by the engine's own retrieve, which does not go through rec.
TEST_F(RetrievalTest, RetrievalWritesNothing) {
    fact("Alice", "likes", "Kyoto");
    fact("Kyoto", "is in", "Japan", std::vector<float>{0, 1});
    text("a trip to kyoto", 0.5f, std::vector<float>{1, 0});
    text("latest news");
    const std::string before = dump_memories();
    RecordingStorage rec(storage());
    for (const char* t : {"Alice latest", "first time Alice", "timeline", "about Kyoto", ""}) {
        run(query(t, 10), &rec);
        run(query(t, 10, std::vector<float>{1, 0}), &rec);
        // Vector (1, 1) and a fresh person id exercise the channel, person and vector arguments of
        // the engine entry point.
        engine->retrieve(t, 10, "chat", Uuid::new_v4(), std::vector<float>{1, 1});
    }
    EXPECT_EQ(dump_memories(), before);
}

}  // namespace
}  // namespace norvex_test
