// The English statement reader: one table per kind, each row a message and exactly what it
// files (sender "Maya"); the guards that file nothing; and the filter that leaves to the
// phrase rules what they already read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/clause_reading.h"
#include "rules/statement_phrases.h"
#include "subsystems/understanding.h"

namespace norvex_core {

// gtest finds `PrintTo` in the value's own namespace, so a failed expectation prints a fact as
// (subject, predicate, object).
void PrintTo(const InferredFact& f, std::ostream* os) {
    *os << "(" << f.subject << ", " << f.predicate << ", " << f.object << ")";
}
// Preferences print as (key, value).
void PrintTo(const InferredPreference& p, std::ostream* os) {
    *os << "(" << p.key << ", " << p.value << ")";
}
// Relationships print as (person_a, relation, person_b), the order `read` also uses.
void PrintTo(const InferredRelationship& r, std::ostream* os) {
    *os << "(" << r.person_a << ", " << r.relation << ", " << r.person_b << ")";
}

namespace {

// One record as "predicate=object", "key:value" or "a relation b".
struct Case {
    std::string text;
    // Expected records in `read` order: every fact, then every preference, then every
    // relationship; an empty list means nothing is filed.
    std::vector<std::string> records;
    // Defaults to "Maya", which is why expected ties begin with "Maya"; a case passes "" to read a
    // message with no sender.
    std::string sender = "Maya";
};

// Runs `rules::read_en_statements` into three empty vectors and flattens them to strings, so one
// list compares every kind at once.
std::vector<std::string> read(const std::string& text, const std::string& sender) {
    std::vector<InferredFact> facts;
    std::vector<InferredPreference> prefs;
    std::vector<InferredRelationship> rels;
    rules::read_en_statements(text, sender, facts, prefs, rels);
    std::vector<std::string> out;
    for (const auto& f : facts) {
        // A non-fatal check: a fact about another subject fails the test but is still listed, so
        // the record comparison shows it too.
        EXPECT_EQ(f.subject, "User");
        out.push_back(f.predicate + "=" + f.object);
    }
    for (const auto& p : prefs) out.push_back(p.key + ":" + p.value);
    for (const auto& r : rels) out.push_back(r.person_a + " " + r.relation + " " + r.person_b);
    return out;
}

// Compares whole ordered lists, so a missing, extra or reordered record fails; the trace names the
// message that failed.
void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE("text: \"" + c.text + "\"");
        EXPECT_EQ(read(c.text, c.sender), c.records);
    }
}

TEST(Statements, Names) {
    check({
        {"Hi, I'm Rachel Green, nice to meet you", {"name=Rachel Green"}},
        {"my name is Gary, I live upstairs", {"name=Gary"}},
        {"My name's Omar.", {"name=Omar"}},
        {"just call me Mo", {"name=Mo"}},
        {"I am Sam.", {"name=Sam"}},
        // Not a name: a word after "I'm", a possessive, a title, a nationality.
        {"I'm Sorry, ok?", {}},
        {"I'm Rachel's sister", {"Maya sibling_of Rachel"}},
        {"I'm Dr. Carlin", {}},
        {"I'm British", {}},
        {"I'm so tired", {}},
    });
}

TEST(Statements, HomeWorkAndSchool) {
    check({
        {"I live in Porto now.", {"lives_in=Porto"}},
        {"so last year I moved to New York City", {"lives_in=New York City"}},
        {"I'm based in Lisbon", {"based_in=Lisbon"}},
        {"Honestly I grew up in Lagos", {"from=Lagos"}},
        {"I'm originally from São Paulo", {"from=São Paulo"}},
        {"I moved to the city", {}},  // no place named
        {"these days I work at Maple Health", {"works_at=Maple Health"}},
        {"I'm a registered nurse at St Mary's", {"is_a=registered nurse", "works_at=St Mary's"}},
        {"I'm a nurse at St Mary's now", {"is_a=nurse", "works_at=St Mary's"}},
        {"I'm allergic to peanuts, please remember that", {"allergic_to=peanuts"}},
        {"I work as an accountant.", {"is_a=accountant"}},
        {"I'm a student at Boston University", {"is_a=student", "studies_at=Boston University"}},
        {"I'm majoring in computer science", {"studies=computer science"}},
        {"I study at Leeds", {"studies_at=Leeds"}},
        // Not a job: the noun phrase must end in a job or identity word.
        {"I'm a big fan of pottery", {"likes:pottery"}},
        {"I'm an idiot", {}},
    });
}

TEST(Statements, AgeBirthdayHealthAndDiet) {
    check({
        {"I'm 29 years old", {"age=29"}},
        {"I just turned 40!", {"age=40"}},
        {"I'm 5 minutes away", {}},
        {"my birthday is March 3rd", {"birthday=March 3rd"}},
        {"My birthday's 14 of July", {"birthday=14 of July"}},
        {"I'm allergic to peanuts, cats and penicillin",
         {"allergic_to=peanuts", "allergic_to=cats", "allergic_to=penicillin"}},
        {"I'm vegetarian lol", {"diet=vegetarian"}},
        {"I went vegan last year", {"diet=vegan"}},
        {"I'm allergic to it", {}},
    });
}

// A named pet files its name ("Rex"); an unnamed one files the animal word ("kitten"); "my dog is
// sick" names no pet and files nothing.
TEST(Statements, PetsAndLanguages) {
    check({
        {"my cat Mochi hates the vacuum", {"has_pet=Mochi"}},
        {"I have a dog named Rex", {"has_pet=Rex"}},
        {"I adopted a kitten.", {"has_pet=kitten"}},
        {"my dog is sick", {}},
        {"I speak French and Spanish", {"language:French", "language:Spanish"}},
        // Every item must be a language.
        {"I speak my mind", {}},
    });
}

// Objects that are pronouns, clauses or someone else's things ("you", "how it looks", "your
// necklace") file nothing.
TEST(Statements, LikesDislikesAndFavourites) {
    check({
        {"I love Miles Davis and John Coltrane", {"likes:Miles Davis", "likes:John Coltrane"}},
        {"Honestly I really enjoy rock and roll", {"likes:rock and roll"}},
        {"I hate Mondays, ugh", {"dislikes:Mondays"}},
        {"I can't stand cilantro", {"dislikes:cilantro"}},
        {"I'm passionate about charity work", {"likes:charity work"}},
        {"oh and my favorite color is deep blue", {"color:deep blue"}},
        // No pronoun, determiner or clause as a thing liked.
        {"I love you", {}},
        {"I love how it looks", {}},
        {"I like your necklace", {}},
        {"I love the way you smile", {}},
        // A title-case verb names something ("The I Hate Rachel Club").
        {"That's the I Hate Rachel Club", {}},
    });
}

// With sender "", "my sister Amira" has no one to tie Amira to, so only the tie between Monica and
// Ross is filed.
TEST(Statements, FamilyAndWorkTies) {
    check({
        {"my sister Amira is visiting", {"Maya sibling_of Amira"}},
        {"Karim is my brother.", {"Maya sibling_of Karim"}},
        {"Chandler's my husband", {"Maya spouse_of Chandler"}},
        {"This is Ben, my son", {"Maya parent_of Ben"}},
        {"my mom, Jane, called", {"Maya child_of Jane"}},
        {"my boss is Mike Jones", {"Maya reports_to Mike Jones"}},
        {"here is my new boyfriend, Joshua", {"Maya dating Joshua"}},
        {"a call from our cousin Nathan", {"Maya relative_of Nathan"}},
        {"my colleague Rob invited me", {"Maya colleague_of Rob"}},
        {"I'm married to Fred", {"Maya spouse_of Fred"}},
        {"Joey and I are roommates.", {"Maya roommate_of Joey"}},
        {"I'm one of Ross's best friends", {"Maya friend_of Ross"}},
        {"I need Ross's sister Monica", {"Monica sibling_of Ross"}},
        {"Ben's mom Susan is here", {"Susan parent_of Ben"}},
        // Without a sender, only ties between others are read.
        {"my sister Amira and Ross's sister Monica", {"Monica sibling_of Ross"}, ""},
        // Not a name after the tie word.
        {"my brother, he is great", {}},
        {"Thankfully, my son is fine", {"has_family=son"}},
        {"the guy next to Joey is my friend", {}},
        {"my friend's dog", {}},
    });
}

// The phone must be digits up to a boundary: "5551234abc" and "5" file nothing, and an email needs
// a dotted domain.
TEST(Statements, Contacts) {
    check({
        {"my number is +351 912 345 678, text me anytime", {"phone=+351 912 345 678"}},
        {"Call me at (415) 555-0199.", {"phone=(415) 555-0199"}},
        {"text me on 07700 900123 tomorrow", {"phone=07700 900123"}},
        {"My email is maya@example.com.", {"email=maya@example.com"}},
        {"you can reach me at maya.chen+work@mail.example.org", {"email=maya.chen+work@mail.example.org"}},
        {"reach me at 555-123-4567", {"phone=555-123-4567"}},
        // Not a contact: too few digits, no domain, a word after the number, no value.
        {"call me at 5 tomorrow", {}},
        {"my email is maya@home", {}},
        {"call me at 5551234abc", {}},
        {"reach me at work", {}},
        // The guards hold as for every row.
        {"is my number 555 123 4567?", {}},
        {"my number is not 555 123 4567", {}},
        {"she said my email is maya@example.com", {}},
    });
}

TEST(Statements, ActivitiesAndHobbies) {
    check({
        {"Last weekend I joined a mentorship program for young artists",
         {"member_of=mentorship program"}},
        {"I just joined a gym last week!", {"member_of=gym"}},
        {"I've been taking a poetry class lately", {"takes=poetry class"}},
        {"I just signed up for a pottery class yesterday.", {"takes=pottery class"}},
        {"I started playing acoustic guitar about five years ago", {"plays=acoustic guitar"}},
        {"I play the cello", {"plays=cello"}},
        {"I've been into dancing since I was a kid", {"likes:dancing"}},
        {"I love camping trips with my fam", {"likes:camping trips"}},
        {"I'm passionate about helping people and making a positive impact",
         {"likes:helping people", "likes:making a positive impact"}},
        {"I love pizza, pasta and sushi", {"likes:pizza", "likes:pasta", "likes:sushi"}},
        {"I just started volunteering at a local dog shelter once a month.",
         {"volunteers_at=local dog shelter"}},
        {"Last Friday I went to an LGBTQ+ counseling workshop and it was great",
         {"attended=LGBTQ+ counseling workshop"}},
        {"I opened an online clothing store and it's been great!",
         {"runs=online clothing store"}},
        {"BTW, I started my own dance studio last year", {"runs=dance studio"}},
        {"I started a weekend yoga class with a colleague", {}},  // not a venture
        {"I went to a really nice place", {}},
        {"this pride parade I went to a few weeks ago", {}},
        {"we went to a convention together", {}},
        {"I went to an LGBTQ conference two days ago", {"attended=LGBTQ conference"}},
        {"My colleagues and I went to a convention together", {"attended=convention"}},
        // Not an activity: a pronoun, an opener, too long, guarded.
        {"I play with my kids", {"has_family=kids"}},
        {"I joined a club that my friend started", {"member_of=club"}},
        {"I play it by ear", {}},
        {"I joined a really big and very loud local community choir", {}},
        {"I never joined a gym", {}},
        {"Should I sign up for a pottery class?", {}},
        {"If I joined a gym I'd go daily", {}},
    });
}

// A family word with no name after it files `has_family`; with a name ("my daughter Sara") only
// the tie is filed.
TEST(Statements, FamilyNamedByNoName) {
    check({
        {"I'm lucky to have my husband and kids", {"has_family=husband", "has_family=kids"}},
        {"Last Fri I finally took my kids to a pottery workshop", {"has_family=kids"}},
        {"We were all freaked when my son got into an accident", {"has_family=son"}},
        {"Seeing my kids' smiles was so awesome", {"has_family=kids"}},
        // A name files the tie alone; other words are not family.
        {"my daughter Sara loves it", {"Maya parent_of Sara"}},
        {"my ex-husband called", {}},
        {"my sisterhood of friends", {}},
        {"I don't have my kids this week", {}},
        {"Do your kids like it? Mine do", {}},
        {"Our kids are our future", {}},
    });
}

// Each guard applies to its own clause: the question or negation in one clause does not stop the
// next clause from filing.
TEST(Statements, GuardsFileNothing) {
    check({
        // Questions.
        {"Do you live in Berlin?", {}},
        {"where do I work at Acme", {}},
        {"is my sister Amira there?", {}},
        // Negations anywhere before the marker.
        {"I don't live in London anymore", {}},
        {"I never said my sister Amira came", {}},
        {"I'm not allergic to peanuts", {}},
        {"I no longer work at Acme", {}},
        // Hypotheticals and wishes.
        {"If I lived in Rome I'd be happy", {}},
        {"I wish I was a nurse", {}},
        {"I would love Paris", {}},
        {"I'm going to move to Berlin", {}},
        // Someone else's words.
        {"She said I'm allergic to cats", {}},
        {"he told me my brother Karim left", {}},
        {"I think my sister Amira left", {}},
        // Reported words after the statement leave it the sender's.
        {"Karim is my brother, he says hi", {"Maya sibling_of Karim"}},
        {"\"I'm Roger\", he wrote", {}},
        // The guard holds for its own clause only.
        {"Do you live in Berlin? I live in Paris.", {"lives_in=Paris"}},
        {"I don't drink, but I'm vegan", {"diet=vegan"}},
    });
}

TEST(Statements, ClauseHelpers) {
    using rules::drop_trailing_hedges;
    using rules::list_items;
    using rules::name_run;
    // Time words and fillers at the end are cut ("last month", "honestly lol"); if only a hedge is
    // left, the result is empty.
    EXPECT_EQ(drop_trailing_hedges("Porto last month"), "Porto");
    EXPECT_EQ(drop_trailing_hedges("hard fork still"), "hard fork");
    EXPECT_EQ(drop_trailing_hedges("vscode honestly lol"), "vscode");
    EXPECT_EQ(drop_trailing_hedges("now"), "");
    // Commas, a final "and" and the trailing period split and trim the list into three items.
    EXPECT_EQ(list_items("peanuts, cats, and penicillin."),
              (std::vector<std::string_view>{"peanuts", "cats", "penicillin"}));
    // Here "or" separates the items and "and" stays inside "mac and cheese", giving two items, not
    // three.
    EXPECT_EQ(list_items("mac and cheese or tea"),
              (std::vector<std::string_view>{"mac and cheese", "tea"}));
    // With a limit of 3, the run of names stops at a full stop ("Paris") or at a possessive
    // ("Joey"); "This is" yields no name.
    EXPECT_EQ(name_run("Paris. Mike", 3), "Paris");
    EXPECT_EQ(name_run("Joey's apartment", 3), "Joey");
    EXPECT_EQ(name_run("This is", 3), "");
    EXPECT_TRUE(rules::plausible_name("Dr Ann Lee"));
    EXPECT_FALSE(rules::plausible_name("Mona\u2014Damnit Mona"));
    EXPECT_FALSE(rules::plausible_name("And I'm-I'm"));
    EXPECT_TRUE(rules::plausible_name("\u674e\u660e"));
}

// The reader files only what the phrase rules did not file from the message.
TEST(Statements, UnderstandLeavesTheRulesTheirOwn) {
    const std::string text = "I love Miles Davis and John Coltrane. I live in Porto";
    // The phrase rules alone read only "Miles Davis" from this text; the reader is then given
    // their result.
    InferredKnowledge rules = extract(text);
    ASSERT_EQ(rules.preferences.size(), 1u);  // the rules read "Miles Davis" only
    // The third argument is the rules' knowledge and the fourth the ties already read; only what
    // they lack is filed, here John Coltrane and Porto.
    Understood u = understand(text, "Maya", rules, {});
    ASSERT_EQ(u.preferences.size(), 1u);
    EXPECT_EQ(u.preferences[0].value, "John Coltrane");
    ASSERT_EQ(u.facts.size(), 1u);
    EXPECT_EQ(u.facts[0].object, "Porto");

    // A predicate the rules filed is theirs: a second value would supersede theirs.
    const std::string moved = "I live in Porto. I moved to Oslo";
    // The rules filed lives_in=Porto, so the reader's "Oslo" would compete with it and is not
    // filed.
    EXPECT_TRUE(understand(moved, "Maya", extract(moved), {}).facts.empty());

    // A tie the rules read is not read again.
    const std::vector<InferredRelationship> ties = {{"Monica", "Ross", "sibling_of", 0.85f}};
    // With sender "" the only readable tie is Monica and Ross, and it is already in `ties`, so
    // nothing is filed.
    EXPECT_TRUE(understand("I met Ross's sister Monica", "", {}, ties).relationships.empty());

    // One value of a single-valued predicate per message; many of a many-valued one.
    Understood two = understand("I moved to Oslo. I live in Bergen. I'm allergic to cats and dogs",
                                "Maya", InferredKnowledge{}, {});
    std::vector<std::string> got;
    for (const auto& f : two.facts) got.push_back(f.predicate + "=" + f.object);
    EXPECT_EQ(got, (std::vector<std::string>{"lives_in=Oslo", "allergic_to=cats",
                                             "allergic_to=dogs"}));
    // has_pet takes many values and lives_in only one, matching the Oslo and Bergen result above.
    EXPECT_TRUE(many_valued("has_pet"));
    EXPECT_FALSE(many_valued("lives_in"));
}

}  // namespace

}  // namespace norvex_core
