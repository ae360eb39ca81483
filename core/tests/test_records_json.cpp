// JSON texts of the memory, person and belief columns: exact written texts, round trips and
// the reading rules.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>

#include "records/belief.h"
#include "records/person.h"
#include "records/memory.h"

using namespace norvex_core;
using namespace norvex_core::json;

namespace {

// Both ids are parsed once at namespace scope. The expected texts below contain their lower-case
// hyphenated form verbatim, so any change here must be mirrored in every expected string that
// names them.
const Uuid kA = Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kB = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
// Whole-second instant. The expected texts show it written with no fractional part, as
// "...12:30:00Z".
const Instant kT0 = Instant::from_unix_seconds(1714566600);               // 2024-05-01T12:30:00Z
// Same second plus 250,000,000 ns. It is written as ".250Z", with three fraction digits rather
// than nine.
const Instant kT1 = Instant::from_unix_seconds(1714566600, 250'000'000);  // .250
// Nanosecond-precise instant. It is written with all nine fraction digits, so it checks that no
// precision is lost between the text and Instant.
const Instant kT2 = Instant::from_unix_seconds(1714570200, 123'456'789);  // 13:30:00.123456789

// Returns one value per content variant plus edge cases: an empty Text, a Pattern whose frequency
// is the largest 32-bit unsigned value, a Pattern with no actions and frequency 0, and Events with
// and without an end. The first Text holds a quote, a newline and non-ASCII bytes, so both
// escaping and raw UTF-8 pass-through are exercised.
std::vector<MemContent> all_contents() {
    return {
        MemContent{MemContent::Text{"hello \"world\"\n\xe4\xbd\xa0\xe5\xa5\xbd"}},
        MemContent{MemContent::Text{""}},
        MemContent{MemContent::Fact{"Alice", "works_at", "Acme"}},
        MemContent{MemContent::Preference{"color", "blue", 0.85f}},
        MemContent{MemContent::Relationship{kA, kB, "sister"}},
        MemContent{MemContent::Pattern{"morning", {"coffee", "news"}, 4294967295u}},
        MemContent{MemContent::Pattern{"idle", {}, 0}},
        MemContent{MemContent::Event{"launch", kT1, kT2}},
        MemContent{MemContent::Event{"launch", kT0, std::nullopt}},
    };
}

// ---------------------------------------------------------------------------------------

TEST(RecordsJsonWrite, ExactTexts) {
    // The effective_score 0.1 is not the product of the other fields (0.3 × 1.5 × 2.0 × 0.25 =
    // 0.225). The expected text shows 0.1, so the writer stores the field as given and computes
    // nothing.
    Salience custom{0.3f, 1.5f, 2.0f, 0.25f, 0.1f};
    // Field order here is event_time, ingestion_time, last_accessed, access_count,
    // relevance_schedule, durability, matching the key order of the written object.
    TemporalInfo full{kT1, kT2, kT0, 7, "daily", MemoryDurability::Permanent};
    // Both optional fields are empty, so they must be written as explicit nulls rather than
    // omitted.
    TemporalInfo bare{std::nullopt, kT0, kT0, 0, std::nullopt, MemoryDurability::Normal};
    // Fields run channel, identity_id, chat_id, thread_id, message_id. Only identity_id is a Uuid;
    // the rest are strings.
    MemSource with_identity{"telegram", kA, "c1", "t1", "m1"};
    // Exercises each JsonValue kind: a negative int64, the largest uint64 (which a double could
    // not hold exactly), a whole-number double, and a nested array and object. The expected text
    // keeps insertion order and writes the double 2.0 as "2.0", so doubles stay distinguishable
    // from integers.
    Metadata meta{{"n", JsonValue{int64_t{-3}}},
                  {"u", JsonValue{uint64_t{18446744073709551615ull}}},
                  {"d", JsonValue{2.0}},
                  {"list", JsonValue{JsonValue::Array{JsonValue{true}, JsonValue{nullptr}}}},
                  {"obj", JsonValue{JsonValue::Object{{"k", JsonValue{std::string("v")}}}}}};
    // Strength 1.0 is written as "1.0", showing that float fields carry a decimal point even when
    // whole.
    std::vector<MemLink> links{{kA, LinkRelation::RelatedTo, 0.5f},
                               {kB, LinkRelation::LeadsTo, 1.0f}};
    // Each Observation is timestamp, evidence (kind and weight), prior, posterior. The expected
    // text writes evidence as a one-key object named after the kind.
    std::vector<Observation> obs{{kT1, {Evidence::Kind::Contradicts, 0.25f}, 0.5f, 0.4f},
                                 {kT0, {Evidence::Kind::Supports, 1.0f}, 0.4f, 0.75f}};

    // got holds the writer's output, computed when the array is built, so all writes run before
    // any comparison.
    struct Case {
        std::string got, want;
    };
    // Floats are expected in their shortest round-tripping decimal form, e.g. 0.1f writes as
    // "0.1", not as the widened double's longer digits. NaN and both infinities write as null. A
    // default PrivacyLevel writes as "Private", Public writes as a bare name, and only Shared
    // becomes an object carrying its scope.
    const Case cases[] = {
        {source_to_json(MemSource{"x", {}, {}, {}, {}}),
         R"({"channel":"x","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})"},
        {source_to_json(with_identity),
         R"({"channel":"telegram","identity_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","chat_id":"c1","thread_id":"t1","message_id":"m1"})"},
        {temporal_to_json(full),
         R"({"event_time":"2024-05-01T12:30:00.250Z","ingestion_time":"2024-05-01T13:30:00.123456789Z","last_accessed":"2024-05-01T12:30:00Z","access_count":7,"relevance_schedule":"daily","durability":"Permanent"})"},
        {temporal_to_json(bare),
         R"({"event_time":null,"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"relevance_schedule":null,"durability":"Normal"})"},
        {salience_to_json(Salience::with_base(0.1f)),
         R"({"base_score":0.1,"emotional_weight":1.0,"access_boost":1.0,"decay_factor":1.0,"effective_score":0.1})"},
        {salience_to_json(custom),
         R"({"base_score":0.3,"emotional_weight":1.5,"access_boost":2.0,"decay_factor":0.25,"effective_score":0.1})"},
        {salience_to_json(Salience{std::nanf(""), INFINITY, -INFINITY, 1.0f, 0.5f}),
         R"({"base_score":null,"emotional_weight":null,"access_boost":null,"decay_factor":1.0,"effective_score":0.5})"},
        {privacy_to_json(PrivacyLevel{}), R"("Private")"},
        {privacy_to_json(PrivacyLevel{PrivacyLevel::Kind::Public, ""}), R"("Public")"},
        {privacy_to_json(PrivacyLevel{PrivacyLevel::Kind::Shared, "team"}),
         R"({"Shared":{"scope":"team"}})"},
        {tags_to_json({}), "[]"},
        {tags_to_json({"a", "b\"c", "\xc3\xa9"}), "[\"a\",\"b\\\"c\",\"\xc3\xa9\"]"},
        {metadata_to_json({}), "{}"},
        {metadata_to_json(meta),
         R"({"n":-3,"u":18446744073709551615,"d":2.0,"list":[true,null],"obj":{"k":"v"}})"},
        {links_to_json({}), "[]"},
        {links_to_json(links),
         R"([{"target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","relation":"RelatedTo","strength":0.5},{"target_id":"0f8fad5b-d9cb-469f-a165-70867728950e","relation":"LeadsTo","strength":1.0}])"},
        {content_to_json(MemContent{MemContent::Text{"hi"}}), R"({"Text":"hi"})"},
        {content_to_json(MemContent{MemContent::Fact{"Alice", "likes", "tea"}}),
         R"({"Fact":{"subject":"Alice","predicate":"likes","object":"tea"}})"},
        {content_to_json(MemContent{MemContent::Preference{"color", "blue", 0.85f}}),
         R"({"Preference":{"key":"color","value":"blue","confidence":0.85}})"},
        {content_to_json(MemContent{MemContent::Relationship{kA, kB, "sister"}}),
         R"({"Relationship":{"person_a":"67e55044-10b1-426f-9247-bb680e5fe0c8","person_b":"0f8fad5b-d9cb-469f-a165-70867728950e","relation":"sister"}})"},
        {content_to_json(MemContent{MemContent::Pattern{"morning", {"coffee", "news"}, 3}}),
         R"({"Pattern":{"trigger":"morning","actions":["coffee","news"],"frequency":3}})"},
        {content_to_json(MemContent{MemContent::Event{"launch", kT0, std::nullopt}}),
         R"({"Event":{"title":"launch","start":"2024-05-01T12:30:00Z","end":null}})"},
        {content_to_json(MemContent{MemContent::Event{"launch", kT0, kT1}}),
         R"({"Event":{"title":"launch","start":"2024-05-01T12:30:00Z","end":"2024-05-01T12:30:00.250Z"}})"},
        {observations_to_json({}), "[]"},
        {observations_to_json(obs),
         R"([{"timestamp":"2024-05-01T12:30:00.250Z","evidence":{"Contradicts":0.25},"prior":0.5,"posterior":0.4},{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":1.0},"prior":0.4,"posterior":0.75}])"},
        {strings_to_json({}), "[]"},
        {strings_to_json({"x", "y"}), R"(["x","y"])"},
        {style_to_json({}), "{}"},
        {style_to_json({{"tone", "formal"}, {"emoji", "none"}}),
         R"({"tone":"formal","emoji":"none"})"},
    };
    // No message is streamed because EXPECT_EQ already prints both texts on a mismatch.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---------------------------------------------------------------------------------------

TEST(RecordsJsonRoundTrip, EveryContentVariant) {
    // A round trip through text must give back an equal value for each variant. The written text
    // is streamed so that a failure shows what was read.
    for (const auto& c : all_contents()) {
        std::string text = content_to_json(c);
        EXPECT_EQ(content_from_json(text), c) << text;
    }
}

TEST(RecordsJsonRoundTrip, TemporalEveryDurability) {
    // Every durability is tried with both a full and a bare record, so each variant name must both
    // write and read.
    for (auto d :
         {MemoryDurability::Normal, MemoryDurability::Temporary, MemoryDurability::Permanent}) {
        // access_count at the 32-bit maximum checks that the reader accepts the top of its range.
        TemporalInfo full{kT1, kT2, kT0, 4294967295u, "weekly", d};
        // Raw instants -1 and 1 sit on either side of zero, so a value below zero must survive
        // formatting and parsing.
        TemporalInfo bare{std::nullopt, Instant{-1}, Instant{1}, 0, std::nullopt, d};
        EXPECT_EQ(temporal_from_json(temporal_to_json(full)), full);
        EXPECT_EQ(temporal_from_json(temporal_to_json(bare)), bare);
    }
}

TEST(RecordsJsonRoundTrip, SourceSaliencePrivacy) {
    // The second source has an empty channel and a tab in message_id. An empty string is still a
    // present value, not null.
    for (const MemSource& s : {MemSource{"x", {}, {}, {}, {}}, MemSource{"", kA, "", "t", "m\t"}})
        EXPECT_EQ(source_from_json(source_to_json(s)), s);
    // The salience set covers a product with no short decimal (0.3f × 0.3f), a tiny value, the
    // largest finite float, zero of both signs, the smallest normal and smallest subnormal floats,
    // a large integer-valued float, and a value just below one.
    for (const Salience& s :
         {Salience{}, Salience::with_base(0.1f),
          Salience{0.3f * 0.3f, 1e-7f, 3.4028235e38f, 0.0f, -0.0f},
          Salience{1.17549435e-38f, 1.4e-45f, 123456792.0f, 0.85f, 0.999999f}}) {
        Salience back = salience_from_json(salience_to_json(s));
        EXPECT_EQ(back, s);
        // EXPECT_EQ on floats treats -0.0 and 0.0 as equal, so only signbit detects a lost sign in
        // effective_score, which is -0.0 in the third case.
        EXPECT_EQ(std::signbit(back.effective_score), std::signbit(s.effective_score));
    }
    // Shared with an empty scope must stay Shared and keep its empty scope rather than read back
    // as another variant.
    for (const PrivacyLevel& p : {PrivacyLevel{}, PrivacyLevel{PrivacyLevel::Kind::Public, ""},
                                  PrivacyLevel{PrivacyLevel::Kind::Shared, "family"},
                                  PrivacyLevel{PrivacyLevel::Kind::Shared, ""}})
        EXPECT_EQ(privacy_from_json(privacy_to_json(p)), p);
}

TEST(RecordsJsonRoundTrip, CollectionsAndPeopleAndBeliefs) {
    // Tags include an empty string, a quote, a backslash and the control byte 0x01, all of which
    // must be escaped and read back unchanged, plus a non-ASCII UTF-8 sequence.
    std::vector<std::string> tags{"a", "", "quote\" back\\ ctl\x01", "\xe4\xb8\xad"};
    EXPECT_EQ(tags_from_json(tags_to_json(tags)), tags);
    // The same vector goes through the strings pair, since both columns are arrays of strings.
    EXPECT_EQ(strings_from_json(strings_to_json(tags)), tags);

    // Metadata hits the int64 minimum and uint64 maximum, a double with no exact binary form, a
    // non-ASCII string, false, null, a default-constructed JsonValue inside an array, and an empty
    // object nested in an object.
    Metadata meta{{"i", JsonValue{std::numeric_limits<int64_t>::min()}},
                  {"u", JsonValue{std::numeric_limits<uint64_t>::max()}},
                  {"d", JsonValue{0.1}},
                  {"s", JsonValue{std::string("\xf0\x9f\x98\x80")}},
                  {"b", JsonValue{false}},
                  {"z", JsonValue{nullptr}},
                  {"a", JsonValue{JsonValue::Array{JsonValue{int64_t{1}}, JsonValue{}}}},
                  {"o", JsonValue{JsonValue::Object{{"nested", JsonValue{JsonValue::Object{}}}}}}};
    EXPECT_EQ(metadata_from_json(metadata_to_json(meta)), meta);
    // An empty map writes as "{}" and must read back empty.
    EXPECT_TRUE(metadata_from_json(metadata_to_json({})).empty());

    std::vector<MemLink> links;
    // Builds seven links with the relation cast from 0 through 6 and strengths 0, 0.1, ..., 0.6,
    // so each of these relation values must write a name the reader accepts.
    for (int r = 0; r <= 6; ++r) links.push_back({kA, static_cast<LinkRelation>(r), r * 0.1f});
    EXPECT_EQ(links_from_json(links_to_json(links)), links);

    // An empty key and a value that is only a newline must both survive.
    StyleMap style{{"tone", "dry"}, {"", "\n"}};
    EXPECT_EQ(style_from_json(style_to_json(style)), style);

    // The round trip compares all four fields of each observation, including the evidence kind and
    // weight.
    std::vector<Observation> obs{{kT2, {Evidence::Kind::Supports, 0.7f}, 0.5f, 0.7f},
                                 {kT0, {Evidence::Kind::Contradicts, 0.25f}, 0.7f, 0.1f}};
    EXPECT_EQ(observations_from_json(observations_to_json(obs)), obs);
}

// A non-finite float is written as null, and null is not accepted back.
TEST(RecordsJsonRoundTrip, NonFiniteDoesNotReadBack) {
    // A NaN base is written as null for base_score, which salience_from_json refuses because that
    // field needs a number.
    Salience s = Salience::with_base(std::numeric_limits<float>::quiet_NaN());
    EXPECT_THROW(salience_from_json(salience_to_json(s)), JsonError);
}

// ---------------------------------------------------------------------------------------
// Reading rules: each case reads one column and writes the result back, so the expected
// value is the canonical text; an expected text starting with "!" is an error message part.

struct ReadCase {
    // Selects the reader/writer pair used by read_and_rewrite.
    const char* column;
    std::string input;
    // Holds either the canonical text the input should rewrite to, or "!" followed by a substring
    // the JsonError message must contain.
    std::string want;
};

// Reads the input with the column's reader and writes it back with the matching writer. Any
// accepted spelling is thereby normalised to the canonical text and can be compared as a string.
std::string read_and_rewrite(const std::string& column, std::string_view in) {
    if (column == "content") return content_to_json(content_from_json(in));
    if (column == "temporal") return temporal_to_json(temporal_from_json(in));
    if (column == "source") return source_to_json(source_from_json(in));
    if (column == "salience") return salience_to_json(salience_from_json(in));
    if (column == "privacy") return privacy_to_json(privacy_from_json(in));
    if (column == "tags") return tags_to_json(tags_from_json(in));
    if (column == "metadata") return metadata_to_json(metadata_from_json(in));
    if (column == "links") return links_to_json(links_from_json(in));
    if (column == "strings") return strings_to_json(strings_from_json(in));
    if (column == "style") return style_to_json(style_from_json(in));
    if (column == "observations") return observations_to_json(observations_from_json(in));
    // An unknown column fails the test here. The empty result then also differs from the expected
    // text.
    ADD_FAILURE() << "unknown column " << column;
    return {};
}

// Runs each case under a trace naming the column and input, so a failure inside a long list points
// to its case.
void run_cases(const std::vector<ReadCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.column) + " <- " + c.input);
        // The "!" prefix selects error mode. The message is matched by substring, so a case can
        // check just the part it cares about.
        if (c.want.starts_with("!")) {
            try {
                std::string got = read_and_rewrite(c.column, c.input);
                // Reaching here means the reader accepted text that should have been refused. The
                // rewritten text is reported to show what the reader made of it.
                ADD_FAILURE() << "read without error as " << got;
            } catch (const JsonError& e) {
                // substr(1) strips the "!" marker before the search.
                EXPECT_NE(std::string(e.what()).find(c.want.substr(1)), std::string::npos)
                    << "message: " << e.what();
            }
        } else {
            // A JsonError is caught so that a refused valid input is reported as a failure and the
            // loop goes on with the remaining cases, instead of ending the test.
            try {
                EXPECT_EQ(read_and_rewrite(c.column, c.input), c.want);
            } catch (const JsonError& e) {
                ADD_FAILURE() << "error: " << e.what();
            }
        }
    }
}

// Canonical rewrite of a source that sets only channel "x". The absent ids come back as explicit
// nulls.
const std::string kOnlyChannel =
    R"({"channel":"x","identity_id":null,"chat_id":null,"thread_id":null,"message_id":null})";
// Canonical salience with base and effective 0.5. Its prefix `{"base_score":` is exactly 14
// characters and "0.5" spans characters 14 to 16, which the number tests use to splice in other
// bases.
const std::string kDefaultSalience =
    R"({"base_score":0.5,"emotional_weight":1.0,"access_boost":1.0,"decay_factor":1.0,"effective_score":0.5})";
// Canonical temporal with no event time or schedule, both instants at kT0 and durability Normal.
// Its last 8 characters are `Normal"}`.
const std::string kBareTemporal =
    R"({"event_time":null,"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"relevance_schedule":null,"durability":"Normal"})";

// The three multipliers are given as the integer 1, so each call also checks that float fields
// accept integer tokens and rewrite them as "1.0".
std::string salience_with_base(const std::string& base) {
    return R"({"base_score":)" + base +
           R"(,"emotional_weight":1,"access_boost":1,"decay_factor":1,"effective_score":0.5})";
}
// Leaves out event_time, relevance_schedule and durability, so with a count of 0 the rewrite
// equals kBareTemporal.
std::string temporal_with_count(const std::string& count) {
    return R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":)" +
           count + "}";
}
// Only ingestion_time takes the given text. Any t naming the same instant as 12:30:00Z rewrites to
// kBareTemporal.
std::string temporal_with_times(const std::string& t) {
    return R"({"ingestion_time":")" + t +
           R"(","last_accessed":"2024-05-01T12:30:00Z","access_count":0})";
}

TEST(RecordsJsonRead, ObjectShapeRules) {
    // Messages name the column root and then the field path, e.g. "temporal_json.durability". The
    // Temporary case drops the 8-character `Normal"}` tail of kBareTemporal and appends
    // `Temporary"}`.
    run_cases({
        // White space between tokens, keys in any order, unknown keys skipped.
        {"source", " {\n\t\"channel\" :\r \"x\" } ", kOnlyChannel},
        {"salience",
         R"({"effective_score":0.5,"decay_factor":1,"access_boost":1,"emotional_weight":1,"base_score":0.5})",
         kDefaultSalience},
        {"source", R"({"extra":{"deep":[1,{"channel":"y"}]},"channel":"x","n":null})",
         kOnlyChannel},
        // A key of the record given twice is an error (unknown keys are skipped unchecked).
        {"source", R"({"channel":"x","channel":"x"})", "!duplicate key `channel`"},
        {"salience",
         R"({"base_score":0.5,"emotional_weight":1,"access_boost":1,"decay_factor":1,"effective_score":0.5,"base_score":0.5})",
         "!duplicate key `base_score`"},
        // Missing keys: required ones are errors, optional ones read as absent.
        {"source", "{}", "!source_json: missing key `channel`"},
        {"source", R"({"channel":"x","identity_id":null,"chat_id":null})", kOnlyChannel},
        {"salience", R"({"base_score":0.5,"emotional_weight":1,"access_boost":1,"decay_factor":1})",
         "!missing key `effective_score`"},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0})",
         kBareTemporal},
        {"temporal", R"({"last_accessed":"2024-05-01T12:30:00Z","access_count":0})",
         "!missing key `ingestion_time`"},
        {"temporal", R"({"ingestion_time":"2024-05-01T12:30:00Z","access_count":0})",
         "!missing key `last_accessed`"},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z"})",
         "!missing key `access_count`"},
        // Durability: missing reads as Normal; any other name or type is an error.
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"durability":"Temporary"})",
         kBareTemporal.substr(0, kBareTemporal.size() - 8) + "Temporary\"}"},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"durability":"Forever"})",
         "!temporal_json.durability: unknown variant `Forever`"},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"durability":"normal"})",
         "!unknown variant `normal`"},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"durability":null})",
         "!expected a variant name string, found null"},
        // Optional values given as null read as absent; given with the wrong type, an error.
        {"temporal",
         R"({"event_time":null,"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"relevance_schedule":null})",
         kBareTemporal},
        {"temporal",
         R"({"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":0,"relevance_schedule":5})",
         "!temporal_json.relevance_schedule: expected a string, found a number"},
        {"source", R"({"channel":null})", "!source_json.channel: expected a string, found null"},
        {"source", R"({"channel":"x","chat_id":1})", "!source_json.chat_id: expected a string"},
        // Not an object at all.
        {"source", R"("x")", "!source_json: expected an object, found a string"},
        {"salience", "0.5", "!expected an object, found a number"},
    });
}

TEST(RecordsJsonRead, ArrayForm) {
    // Records also read from positional arrays in field order, but the array must hold exactly the
    // field count (5 for source and salience, 6 for temporal, 3 for Fact). The rewrite is always
    // the keyed object form.
    run_cases({
        {"source", R"(["x",null,null,null,null])", kOnlyChannel},
        {"source", R"(["x"])", "!expected an array of 5 values, found 1"},
        {"source", R"(["x",null,null,null,null,null])", "!expected an array of 5 values"},
        {"salience", "[0.5,1,1,1,0.5]", kDefaultSalience},
        {"salience", "[]", "!expected an array of 5 values, found 0"},
        {"temporal", R"([null,"2024-05-01T12:30:00Z","2024-05-01T12:30:00Z",0,null,"Normal"])",
         kBareTemporal},
        {"temporal", R"([null,"2024-05-01T12:30:00Z","2024-05-01T12:30:00Z",0,null])",
         "!expected an array of 6 values, found 5"},
        {"content", R"({"Fact":["a","b","c"]})",
         R"({"Fact":{"subject":"a","predicate":"b","object":"c"}})"},
        {"content", R"({"Fact":["a","b"]})", "!content_json.Fact: expected an array of 3"},
        {"content", R"({"Event":["e","2024-05-01T12:30:00Z",null]})",
         R"({"Event":{"title":"e","start":"2024-05-01T12:30:00Z","end":null}})"},
        {"privacy", R"({"Shared":["team"]})", R"({"Shared":{"scope":"team"}})"},
        {"links", R"([["67e55044-10b1-426f-9247-bb680e5fe0c8","Supports",1]])",
         R"([{"target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","relation":"Supports","strength":1.0}])"},
        {"observations", R"([["2024-05-01T12:30:00Z",{"Supports":0.5},0.5,0.6]])",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":0.5},"prior":0.5,"posterior":0.6}])"},
    });
}

TEST(RecordsJsonRead, ContentVariants) {
    run_cases({
        {"content", R"({"Text":"hi"})", R"({"Text":"hi"})"},
        {"content", R"( { "Text" : "a\u00e9\n" } )", "{\"Text\":\"a\xc3\xa9\\n\"}"},
        {"content", R"("Text")",
         "!content_json: expected an object with one variant key, found a string"},
        {"content", R"({"Text":null})", "!content_json.Text: expected a string, found null"},
        {"content", R"({"Text":["hi"]})", "!content_json.Text: expected a string, found an array"},
        {"content", R"({"Note":"hi"})", "!unknown variant `Note`"},
        {"content", R"({"text":"hi"})", "!unknown variant `text`"},
        {"content", "{}", "!expected an object with exactly one key"},
        {"content", R"({"Text":"a","Fact":{"subject":"a","predicate":"b","object":"c"}})",
         "!expected an object with exactly one key"},
        {"content", R"({"Fact":{"object":"c","predicate":"b","subject":"a","x":1}})",
         R"({"Fact":{"subject":"a","predicate":"b","object":"c"}})"},
        {"content", R"({"Fact":{"subject":"a","predicate":"b"}})",
         "!content_json.Fact: missing key `object`"},
        {"content", R"({"Preference":{"key":"k","value":"v","confidence":1}})",
         R"({"Preference":{"key":"k","value":"v","confidence":1.0}})"},
        {"content", R"({"Preference":{"key":"k","value":"v","confidence":null}})",
         "!content_json.Preference.confidence: expected a number, found null"},
        {"content",
         R"({"Relationship":{"person_a":"67E55044-10B1-426F-9247-BB680E5FE0C8","person_b":"0f8fad5b-d9cb-469f-a165-70867728950e","relation":"r"}})",
         R"({"Relationship":{"person_a":"67e55044-10b1-426f-9247-bb680e5fe0c8","person_b":"0f8fad5b-d9cb-469f-a165-70867728950e","relation":"r"}})"},
        {"content",
         R"({"Relationship":{"person_a":"nope","person_b":"0f8fad5b-d9cb-469f-a165-70867728950e","relation":"r"}})",
         "!content_json.Relationship.person_a: invalid UUID: invalid character"},
        {"content", R"({"Pattern":{"trigger":"t","actions":["a",1],"frequency":1}})",
         "!content_json.Pattern.actions[1]: expected a string, found a number"},
        {"content", R"({"Pattern":{"trigger":"t","actions":[],"frequency":-1}})",
         "!content_json.Pattern.frequency: expected a non-negative integer"},
        // An Event without `end` has no end.
        {"content", R"({"Event":{"title":"e","start":"2024-05-01T14:30:00+02:00"}})",
         R"({"Event":{"title":"e","start":"2024-05-01T12:30:00Z","end":null}})"},
        {"content", R"({"Event":{"title":"e","end":null}})", "!missing key `start`"},
    });
}

TEST(RecordsJsonRead, NumbersUuidsInstants) {
    // Expected rewrite of a temporal whose access_count is 4294967295, the largest value that fits
    // in 32 bits.
    constexpr const char* kMaxU32 =
        R"({"event_time":null,"ingestion_time":"2024-05-01T12:30:00Z","last_accessed":"2024-05-01T12:30:00Z","access_count":4294967295,"relevance_schedule":null,"durability":"Normal"})";
    // Splicing into kDefaultSalience keeps characters 0 to 13 and from 17 on, replacing the
    // 3-character "0.5"; e.g. base "-2" gives `{"base_score":-2.0,...}`. Unsigned fields refuse
    // 1.0 and 1e2 even though their values are whole, so an integer token is required. The offset
    // 07:00:00-05:30 adds 5 h 30 min to give 12:30:00Z.
    run_cases({
        // Floats: any number, to the nearest 32-bit value; null and strings refused.
        {"salience", salience_with_base("1"),
         kDefaultSalience.substr(0, 14) + "1.0" + kDefaultSalience.substr(17)},
        {"salience", salience_with_base("5e-1"), kDefaultSalience},
        {"salience", salience_with_base("-2"),
         kDefaultSalience.substr(0, 14) + "-2.0" + kDefaultSalience.substr(17)},
        {"salience", salience_with_base("0.10000000000000001"),
         kDefaultSalience.substr(0, 14) + "0.1" + kDefaultSalience.substr(17)},
        // Past the largest float by less than half its ulp still rounds to it; beyond, to
        // infinity (which writes as null).
        {"salience", salience_with_base("3.40282356e38"),
         kDefaultSalience.substr(0, 14) + "3.4028235e38" + kDefaultSalience.substr(17)},
        {"salience", salience_with_base("-3.4028236e38"),
         kDefaultSalience.substr(0, 14) + "null" + kDefaultSalience.substr(17)},
        {"salience", salience_with_base("null"),
         "!salience_json.base_score: expected a number, found null"},
        {"salience", salience_with_base("\"0.5\""), "!expected a number, found a string"},
        {"salience", salience_with_base("true"), "!expected a number, found a boolean"},
        // Unsigned: only non-negative integers within 32 bits.
        {"temporal", temporal_with_count("4294967295"), kMaxU32},
        {"temporal", temporal_with_count("0"), kBareTemporal},
        {"temporal", temporal_with_count("4294967296"),
         "!temporal_json.access_count: expected a non-negative integer of at most 32 bits, found "
         "4294967296"},
        {"temporal", temporal_with_count("18446744073709551615"), "!at most 32 bits"},
        {"temporal", temporal_with_count("-1"), "!found -1"},
        {"temporal", temporal_with_count("1.0"),
         "!expected a non-negative integer, found a number"},
        {"temporal", temporal_with_count("1e2"), "!expected a non-negative integer"},
        {"temporal", temporal_with_count("\"1\""),
         "!expected a non-negative integer, found a string"},
        // UUIDs: hyphenated in either case; what the parser refuses is an error with its text.
        {"source", R"({"channel":"x","identity_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"})",
         R"({"channel":"x","identity_id":"0f8fad5b-d9cb-469f-a165-70867728950e","chat_id":null,"thread_id":null,"message_id":null})"},
        {"source", R"({"channel":"x","identity_id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
         "!source_json.identity_id: invalid UUID: invalid group length in group 5: expected 12, "
         "found 11"},
        {"source", R"({"channel":"x","identity_id":""})",
         "!invalid UUID: invalid length: expected length 32 for simple format, found 0"},
        {"source", R"({"channel":"x","identity_id":7})", "!expected a string, found a number"},
        // Instants: any offset, converted to UTC; malformed texts refused.
        {"temporal", temporal_with_times("2024-05-01T07:00:00-05:30"), kBareTemporal},
        {"temporal", temporal_with_times("2024-05-01t12:30:00z"), kBareTemporal},
        {"temporal", temporal_with_times("2024-05-01T12:30:00.000Z"), kBareTemporal},
        {"temporal", temporal_with_times("2024-05-01T12:30:00"),
         "!temporal_json.ingestion_time: invalid RFC 3339 date-time `2024-05-01T12:30:00`"},
        {"temporal", temporal_with_times("2024-02-30T12:30:00Z"), "!invalid RFC 3339"},
        {"temporal", temporal_with_times("yesterday"), "!invalid RFC 3339"},
    });
}

TEST(RecordsJsonRead, PrivacyLinksCollections) {
    // One link in canonical form, reused as both input and expected text.
    const std::string link =
        R"({"target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","relation":"RelatedTo","strength":0.5})";
    // Private and Public are bare variant strings, while Shared needs a one-key object. Record
    // keys given twice are errors, but in metadata and style the last value wins while the key
    // keeps its first position: {"a":1,"b":2,"a":3} rewrites as {"a":3,"b":2}, also inside nested
    // objects. Errors inside arrays add the index, as in links_json[1].
    run_cases({
        {"privacy", R"("Private")", R"("Private")"},
        {"privacy", R"( "Public" )", R"("Public")"},
        {"privacy", R"({"Shared":{"scope":"team","x":1}})", R"({"Shared":{"scope":"team"}})"},
        {"privacy", R"("Shared")", "!privacy_json: variant `Shared` needs an object"},
        {"privacy", R"("Secret")", "!unknown variant `Secret`"},
        {"privacy", R"("private")", "!unknown variant `private`"},
        {"privacy", R"({"Shared":{}})", "!privacy_json.Shared: missing key `scope`"},
        {"privacy", R"({"Shared":{"scope":null}})",
         "!privacy_json.Shared.scope: expected a string"},
        {"privacy", R"({"Private":null})", "!expected a variant name string for `Private`"},
        {"privacy", R"({"Hidden":{}})", "!unknown variant `Hidden`"},
        {"privacy", "null", "!expected a variant name or a one-key object, found null"},
        {"links", "[" + link + "]", "[" + link + "]"},
        {"links", " [ ] ", "[]"},
        {"links",
         R"([{"strength":0.5,"relation":"RelatedTo","target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8"}])",
         "[" + link + "]"},
        {"links",
         R"([{"target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","relation":"related_to","strength":0.5}])",
         "!links_json[0].relation: unknown variant `related_to`"},
        {"links",
         "[" + link +
             R"(,{"target_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","relation":"Supports"}])",
         "!links_json[1]: missing key `strength`"},
        {"links", "{}", "!links_json: expected an array of links, found an object"},
        {"links", "[1]", "!links_json[0]: expected a link object, found a number"},
        {"tags", R"([ "a" , "b" ])", R"(["a","b"])"},
        {"tags", "[1]", "!tags_json[0]: expected a string, found a number"},
        {"tags", "[null]", "!expected a string, found null"},
        {"tags", "{}", "!expected an array of strings, found an object"},
        {"strings", R"(["x"])", R"(["x"])"},
        {"strings", R"([["x"]])", "!expected a string, found an array"},
        {"metadata", R"( {"a":1,"b":-1,"c":1.5,"d":1e2,"e":"s","f":[true,null],"g":{}} )",
         R"({"a":1,"b":-1,"c":1.5,"d":100.0,"e":"s","f":[true,null],"g":{}})"},
        {"metadata", R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
        {"metadata", R"({"o":{"k":1,"k":2}})", R"({"o":{"k":2}})"},
        {"metadata", "[]", "!metadata_json: expected an object, found an array"},
        {"metadata", "null", "!expected an object, found null"},
        {"style", R"({"tone":"dry","tone":"warm"})", R"({"tone":"warm"})"},
        {"style", R"({"tone":1})",
         "!communication_style_json.tone: expected a string, found a number"},
        {"style", "[]", "!expected an object of strings, found an array"},
    });
}

// Large metadata objects take another path to find repeated keys.
TEST(RecordsJsonRead, LargeMetadataKeepsTheLastOfRepeatedKeys) {
    // Builds 40 keys k0 to k39 with value i, then repeats k5 with 99 at the end. The expected text
    // keeps k5 in sixth place with 99.
    std::string in = "{", want = "{";
    for (int i = 0; i < 40; ++i) {
        // kv holds the expected pair, which differs from the input pair only at i == 5.
        std::string kv = "\"k" + std::to_string(i) + "\":" + std::to_string(i == 5 ? 99 : i);
        in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        // A comma goes before every pair except the first.
        want += (i ? "," : "") + kv;
    }
    in += "\"k5\":99}";
    want += "}";
    EXPECT_EQ(metadata_to_json(metadata_from_json(in)), want);
    // Seventeen distinct keys, with "a" repeated at the end with a new value.
    StyleMap style = style_from_json(R"({"a":"1","b":"2","c":"3","d":"4","e":"5","f":"6","g":"7",
        "h":"8","i":"9","j":"10","k":"11","l":"12","m":"13","n":"14","o":"15","p":"16","q":"17",
        "a":"last"})");
    // The repeat must not add an entry, so 17 distinct keys give 17 entries.
    ASSERT_EQ(style.size(), 17u);
    // The repeated key stays in first place but holds the last value.
    EXPECT_EQ(style[0], (std::pair<std::string, std::string>{"a", "last"}));
}

TEST(RecordsJsonRead, Observations) {
    // Canonical observation list, used as both input and expected text.
    const std::string ok =
        R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Contradicts":0.25},"prior":0.5,"posterior":0.4}])";
    // Evidence must be a one-key object whose key is Supports or Contradicts and whose value is a
    // number. Unknown keys on the observation are skipped, and missing ones are errors with the
    // array index in the path.
    run_cases({
        {"observations", ok, ok},
        {"observations",
         R"([{"posterior":0.4,"note":"x","prior":0.5,"evidence":{"Contradicts":0.25},"timestamp":"2024-05-01T12:30:00Z"}])",
         ok},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":"Supports","prior":0.5,"posterior":0.4}])",
         "!observations_json[0].evidence: expected an object with one variant key, found a string"},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":"x"},"prior":0.5,"posterior":0.4}])",
         "!observations_json[0].evidence.Supports: expected a number, found a string"},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":null},"prior":0.5,"posterior":0.4}])",
         "!expected a number, found null"},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":0.1,"Contradicts":0.2},"prior":0.5,"posterior":0.4}])",
         "!expected an object with exactly one key"},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Refutes":0.1},"prior":0.5,"posterior":0.4}])",
         "!unknown variant `Refutes`"},
        {"observations",
         R"([{"timestamp":"2024-05-01T12:30:00Z","evidence":{"Supports":0.1},"prior":0.5}])",
         "!observations_json[0]: missing key `posterior`"},
        {"observations", "{}", "!expected an array of observations"},
    });
}

TEST(RecordsJsonRead, MalformedTextCarriesTheParserMessage) {
    // Every column is fed each malformed text, so each reader must wrap parser failures with its
    // own prefix.
    for (const char* column : {"content", "temporal", "source", "salience", "privacy", "tags",
                               "metadata", "links", "strings", "style", "observations"}) {
        // The texts are empty input, an unclosed object, a trailing comma, text after a complete
        // value, an unterminated string, a truncated literal, and a string holding the byte 0xFF,
        // which is never valid UTF-8.
        for (const char* text :
             {"", "{", "[1,]", "{\"a\":1} x", "\"unterminated", "nul", "{\"Text\":\"\xff\"}"}) {
            SCOPED_TRACE(std::string(column) + " <- " + text);
            try {
                // The result is discarded; only whether a JsonError is thrown matters.
                read_and_rewrite(column, text);
                ADD_FAILURE() << "no error";
            } catch (const JsonError& e) {
                // The column, then the parser's own description.
                std::string msg = e.what();
                // Two columns use prefixes that are not "<column>_json": strings uses "string
                // array" and style uses "communication_style_json".
                std::string root = column == std::string("strings") ? "string array"
                                   : column == std::string("style") ? "communication_style_json"
                                                                    : std::string(column) + "_json";
                EXPECT_TRUE(msg.starts_with(root + ": ")) << msg;
                // Beyond the prefix and ": ", the message must hold more than eight characters of
                // description. For "tags_json" (9 characters), the whole message must exceed 19.
                EXPECT_GT(msg.size(), root.size() + 10) << msg;
            }
        }
    }
}

// The reused parser must give independent results: a reader's values do not change when
// the next text is parsed.
TEST(RecordsJsonRead, ResultsOutliveTheNextParse) {
    // a is read first and checked only after b, a longer text, has been parsed.
    MemContent a = content_from_json(R"({"Text":"first"})");
    MemContent b = content_from_json(R"({"Text":"second, and longer than the first"})");
    EXPECT_EQ(a, MemContent{MemContent::Text{"first"}});
    EXPECT_EQ(b, MemContent{MemContent::Text{"second, and longer than the first"}});
    // A 5000-element array of numeric strings is parsed before a one-element array, so any
    // leftover from the larger parse would show up as extra elements.
    std::string big = "[";
    for (int i = 0; i < 5000; ++i) big += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    big += "]";
    EXPECT_EQ(tags_from_json(big).size(), 5000u);
    // Exactly one element must come back after the large parse.
    EXPECT_EQ(tags_from_json(R"(["x"])"), std::vector<std::string>{"x"});
}

// Three storage statements read `$.effective_score`, `$.channel` and `$.identity_id` with
// SQLite's json_extract: the written text must give the double nearest the decimal.
TEST(RecordsJsonSqlite, JsonExtractSeesTheShortestDecimal) {
    sqlite3* db = nullptr;
    // An in-memory database needs no file and is discarded on close.
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // One statement reads the salience text as ?1 and the source text twice as ?2.
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT json_extract(?1, '$.effective_score'), "
                                 "json_extract(?2, '$.channel'), json_extract(?2, '$.identity_id')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    std::string sal = salience_to_json(Salience::with_base(0.1f));
    std::string src = source_to_json(MemSource{"tg", kA, {}, {}, {}});
    // SQLITE_STATIC tells SQLite not to copy the bytes, so sal and src must stay alive until the
    // step. They live to the end of the test.
    sqlite3_bind_text(st, 1, sal.data(), static_cast<int>(sal.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, src.data(), static_cast<int>(src.size()), SQLITE_STATIC);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // Exact comparison: the written "0.1" gives the double nearest 0.1. Writing every digit of the
    // float 0.1f would give 0.100000001490116... and fail.
    EXPECT_EQ(sqlite3_column_double(st, 0), 0.1);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), "tg");
    // The UUID must come back as the same lower-case text the writer produced.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 2)),
                 "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // The statement is finalized before closing, since sqlite3_close does not close a connection
    // that still has unfinalized statements.
    sqlite3_finalize(st);
    sqlite3_close(db);
}

}  // namespace
