// Statement phrases: the broader English reader. What the sender states about themselves
// anywhere in a message (name, home and origin, work and job, school, age and birthday,
// allergies and diet, pets, languages, likes, dislikes and favourites) and who the people
// around them are ("my sister Amira", "Karim is my brother"), read clause by clause with
// the guards of clause_reading. One table per kind; each row is a marker and what it files.
// Pure functions of the text.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "rules/fact_phrases.h"
#include "rules/preference_phrases.h"
#include "rules/relationship_phrases.h"

namespace norvex_core::rules {

// What follows a fact marker, and how it is cut.
enum class ValueShape {
    Name,     // one to three capitalised words ending the clause or followed by a comma
    Place,    // a run of capitalised words ("New York")
    Title,    // a short noun phrase ending in a job or identity word ("registered nurse")
    Subject,  // a field of study from the subject lexicon ("computer science")
    Age,      // a whole number from 1 to 120
    Date,     // a month and a day ("March 3rd", "3 March")
    Items,    // a list of short noun phrases, one record each ("peanuts and cats")
    Diet,     // a word of the diet lexicon ("vegetarian")
    Language, // a list whose items are all languages ("French and Spanish")
    Phone,    // a phone number as written: digits with spaces, dashes, dots, brackets, "+"
    Email,    // an e-mail address ("maya@example.com")
    Contact,  // either of the two, filed as "email" or "phone" by its form
    Activity, // a short noun phrase of one to four words, cut before a preposition or time
    Venture,  // an activity phrase ending in a business word ("online clothing store")
};

// A fact marker: the lower-case text the clause holds, the predicate filed and the shape of
// the value after it. A marker with `suffix` needs it right after the value ("i'm 30 years
// old").
struct StatementRow {
    std::string_view marker;
    std::string_view predicate;
    ValueShape shape;
    std::string_view suffix = {};
};

inline constexpr std::array<StatementRow, 6> kNameStatements = {{
    {"my name is ", "name", ValueShape::Name},
    {"my name's ", "name", ValueShape::Name},
    {"call me ", "name", ValueShape::Name},
    {"i'm ", "name", ValueShape::Name},
    {"i am ", "name", ValueShape::Name},
    {"the name's ", "name", ValueShape::Name},
}};
inline constexpr std::array<StatementRow, 17> kHomeStatements = {{
    {"i live in ", "lives_in", ValueShape::Place},
    {"i'm living in ", "lives_in", ValueShape::Place},
    {"i am living in ", "lives_in", ValueShape::Place},
    {"i moved to ", "lives_in", ValueShape::Place},
    {"i just moved to ", "lives_in", ValueShape::Place},
    {"i recently moved to ", "lives_in", ValueShape::Place},
    {"i've moved to ", "lives_in", ValueShape::Place},
    {"i relocated to ", "lives_in", ValueShape::Place},
    {"i'm based in ", "based_in", ValueShape::Place},
    {"i'm from ", "from", ValueShape::Place},
    {"i am from ", "from", ValueShape::Place},
    {"i come from ", "from", ValueShape::Place},
    {"i grew up in ", "from", ValueShape::Place},
    {"i was born in ", "from", ValueShape::Place},
    {"i was raised in ", "from", ValueShape::Place},
    {"i'm originally from ", "from", ValueShape::Place},
    {"i am originally from ", "from", ValueShape::Place},
}};
inline constexpr std::array<StatementRow, 14> kWorkStatements = {{
    {"i work at ", "works_at", ValueShape::Place},
    {"i work for ", "works_at", ValueShape::Place},
    {"i'm working at ", "works_at", ValueShape::Place},
    {"i'm working for ", "works_at", ValueShape::Place},
    {"i just started at ", "works_at", ValueShape::Place},
    {"i got a job at ", "works_at", ValueShape::Place},
    {"i got hired at ", "works_at", ValueShape::Place},
    {"i'm employed at ", "works_at", ValueShape::Place},
    {"i work as a ", "is_a", ValueShape::Title},
    {"i work as an ", "is_a", ValueShape::Title},
    {"i'm a ", "is_a", ValueShape::Title},
    {"i'm an ", "is_a", ValueShape::Title},
    {"i am a ", "is_a", ValueShape::Title},
    {"i am an ", "is_a", ValueShape::Title},
}};
inline constexpr std::array<StatementRow, 10> kSchoolStatements = {{
    {"i study at ", "studies_at", ValueShape::Place},
    {"i'm studying at ", "studies_at", ValueShape::Place},
    {"i'm a student at ", "studies_at", ValueShape::Place},
    {"i go to school at ", "studies_at", ValueShape::Place},
    {"i graduated from ", "studies_at", ValueShape::Place},
    {"i'm majoring in ", "studies", ValueShape::Subject},
    {"i major in ", "studies", ValueShape::Subject},
    {"i majored in ", "studies", ValueShape::Subject},
    {"i study ", "studies", ValueShape::Subject},
    {"i'm studying ", "studies", ValueShape::Subject},
}};
inline constexpr std::array<StatementRow, 8> kAgeStatements = {{
    {"i'm ", "age", ValueShape::Age, " years old"},
    {"i am ", "age", ValueShape::Age, " years old"},
    {"i just turned ", "age", ValueShape::Age},
    {"i turned ", "age", ValueShape::Age},
    {"my birthday is on ", "birthday", ValueShape::Date},
    {"my birthday is ", "birthday", ValueShape::Date},
    {"my birthday's ", "birthday", ValueShape::Date},
    {"i was born on ", "birthday", ValueShape::Date},
}};
inline constexpr std::array<StatementRow, 9> kHealthStatements = {{
    {"i'm allergic to ", "allergic_to", ValueShape::Items},
    {"i am allergic to ", "allergic_to", ValueShape::Items},
    {"i'm severely allergic to ", "allergic_to", ValueShape::Items},
    {"i have an allergy to ", "allergic_to", ValueShape::Items},
    {"i'm a ", "diet", ValueShape::Diet},
    {"i'm ", "diet", ValueShape::Diet},
    {"i am a ", "diet", ValueShape::Diet},
    {"i am ", "diet", ValueShape::Diet},
    {"i went ", "diet", ValueShape::Diet},
}};
// Contact details: filed as written, and kept private to their owner (see
// subsystems/understanding.h).
inline constexpr std::array<StatementRow, 24> kContactStatements = {{
    {"my number is ", "phone", ValueShape::Phone},
    {"my number's ", "phone", ValueShape::Phone},
    {"my phone number is ", "phone", ValueShape::Phone},
    {"my phone is ", "phone", ValueShape::Phone},
    {"my cell is ", "phone", ValueShape::Phone},
    {"my cell number is ", "phone", ValueShape::Phone},
    {"my mobile is ", "phone", ValueShape::Phone},
    {"my mobile number is ", "phone", ValueShape::Phone},
    {"my new number is ", "phone", ValueShape::Phone},
    {"call me at ", "phone", ValueShape::Phone},
    {"call me on ", "phone", ValueShape::Phone},
    {"text me at ", "phone", ValueShape::Phone},
    {"text me on ", "phone", ValueShape::Phone},
    {"my email is ", "email", ValueShape::Email},
    {"my email address is ", "email", ValueShape::Email},
    {"my e-mail is ", "email", ValueShape::Email},
    {"my e-mail address is ", "email", ValueShape::Email},
    {"my new email is ", "email", ValueShape::Email},
    {"email me at ", "email", ValueShape::Email},
    {"e-mail me at ", "email", ValueShape::Email},
    {"reach me at ", "", ValueShape::Contact},
    {"reach me on ", "", ValueShape::Contact},
    {"contact me at ", "", ValueShape::Contact},
    {"my contact is ", "", ValueShape::Contact},
}};

// What the sender has joined and takes part in: "I joined a gym", "I've been taking a poetry
// class", "I play the cello". Many-valued.
inline constexpr std::array<StatementRow, 37> kActivityStatements = {{
    {"i volunteer at ", "volunteers_at", ValueShape::Activity},
    {"i'm volunteering at ", "volunteers_at", ValueShape::Activity},
    {"i started volunteering at ", "volunteers_at", ValueShape::Activity},
    {"i just started volunteering at ", "volunteers_at", ValueShape::Activity},
    {"i've been volunteering at ", "volunteers_at", ValueShape::Activity},
    {"i went to a ", "attended", ValueShape::Activity},
    {"i went to an ", "attended", ValueShape::Activity},
    {"i attended a ", "attended", ValueShape::Activity},
    {"i attended an ", "attended", ValueShape::Activity},
    {"i run a ", "runs", ValueShape::Venture},
    {"i run an ", "runs", ValueShape::Venture},
    {"i own a ", "runs", ValueShape::Venture},
    {"i opened a ", "runs", ValueShape::Venture},
    {"i opened an ", "runs", ValueShape::Venture},
    {"i opened my own ", "runs", ValueShape::Venture},
    {"i started my own ", "runs", ValueShape::Venture},
    {"i started a ", "runs", ValueShape::Venture},
    {"i launched my own ", "runs", ValueShape::Venture},
    {"i joined a ", "member_of", ValueShape::Activity},
    {"i joined an ", "member_of", ValueShape::Activity},
    {"i joined the ", "member_of", ValueShape::Activity},
    {"i just joined a ", "member_of", ValueShape::Activity},
    {"i just joined an ", "member_of", ValueShape::Activity},
    {"i just joined the ", "member_of", ValueShape::Activity},
    {"i recently joined a ", "member_of", ValueShape::Activity},
    {"i'm a member of the ", "member_of", ValueShape::Activity},
    {"i signed up for a ", "takes", ValueShape::Activity},
    {"i just signed up for a ", "takes", ValueShape::Activity},
    {"i've been taking a ", "takes", ValueShape::Activity},
    {"i'm taking a ", "takes", ValueShape::Activity},
    {"i started taking a ", "takes", ValueShape::Activity},
    {"i play the ", "plays", ValueShape::Activity},
    {"i play ", "plays", ValueShape::Activity},
    {"i started playing the ", "plays", ValueShape::Activity},
    {"i started playing ", "plays", ValueShape::Activity},
    {"i've been playing the ", "plays", ValueShape::Activity},
    {"i've been playing ", "plays", ValueShape::Activity},
}};

// A preference marker: the key filed for each item after it.
struct PreferenceRow {
    std::string_view marker;
    std::string_view key;
    ValueShape shape;
};
inline constexpr std::array<PreferenceRow, 43> kLikeStatements = {{
    {"i've been into ", "likes", ValueShape::Items},
    {"i've always been into ", "likes", ValueShape::Items},
    {"i'm really into ", "likes", ValueShape::Items},
    {"i'm so into ", "likes", ValueShape::Items},
    {"i'm super into ", "likes", ValueShape::Items},
    {"i'm so passionate about ", "likes", ValueShape::Items},
    {"i'm super passionate about ", "likes", ValueShape::Items},
    {"i've always been passionate about ", "likes", ValueShape::Items},
    {"i've always loved ", "likes", ValueShape::Items},
    {"i've always enjoyed ", "likes", ValueShape::Items},
    {"i just love ", "likes", ValueShape::Items},
    {"i absolutely love ", "likes", ValueShape::Items},
    {"i also love ", "likes", ValueShape::Items},
    {"i also like ", "likes", ValueShape::Items},
    {"i also enjoy ", "likes", ValueShape::Items},
    {"my passion is ", "likes", ValueShape::Items},
    {"my hobby is ", "likes", ValueShape::Items},
    {"i'm in love with ", "likes", ValueShape::Items},
    {"i'm crazy about ", "likes", ValueShape::Items},
    {"i'm so in love with ", "likes", ValueShape::Items},
    {"i'm passionate about ", "likes", ValueShape::Items},
    {"i'm really passionate about ", "likes", ValueShape::Items},
    {"i love ", "likes", ValueShape::Items},
    {"i really love ", "likes", ValueShape::Items},
    {"i like ", "likes", ValueShape::Items},
    {"i really like ", "likes", ValueShape::Items},
    {"i enjoy ", "likes", ValueShape::Items},
    {"i really enjoy ", "likes", ValueShape::Items},
    {"i adore ", "likes", ValueShape::Items},
    {"i'm a big fan of ", "likes", ValueShape::Items},
    {"i'm a huge fan of ", "likes", ValueShape::Items},
    {"i'm a fan of ", "likes", ValueShape::Items},
    {"i'm into ", "likes", ValueShape::Items},
    {"i'm obsessed with ", "likes", ValueShape::Items},
    {"i hate ", "dislikes", ValueShape::Items},
    {"i really hate ", "dislikes", ValueShape::Items},
    {"i dislike ", "dislikes", ValueShape::Items},
    {"i can't stand ", "dislikes", ValueShape::Items},
    {"i detest ", "dislikes", ValueShape::Items},
    {"i speak ", "language", ValueShape::Language},
    {"i also speak ", "language", ValueShape::Language},
    {"i'm fluent in ", "language", ValueShape::Language},
    {"i can speak ", "language", ValueShape::Language},
}};
// "my favorite <key> is <value>", anywhere in a clause: the key is taken from the text.
inline constexpr std::array<std::string_view, 2> kFavoriteStatements = {"my favorite ",
                                                                        "my favourite "};

// A relation word after "my" ("my sister"): the relation filed with the sender as person_a.
struct TieRow {
    std::string_view word;
    std::string_view relation;
};
inline constexpr std::array<TieRow, 63> kFamilyTies = {{
    {"sister", "sibling_of"},        {"brother", "sibling_of"},
    {"sibling", "sibling_of"},       {"twin", "sibling_of"},
    {"twin sister", "sibling_of"},   {"twin brother", "sibling_of"},
    {"big sister", "sibling_of"},    {"little sister", "sibling_of"},
    {"big brother", "sibling_of"},   {"little brother", "sibling_of"},
    {"older sister", "sibling_of"},  {"younger sister", "sibling_of"},
    {"older brother", "sibling_of"}, {"younger brother", "sibling_of"},
    {"half-brother", "sibling_of"},  {"half-sister", "sibling_of"},
    {"mom", "child_of"},             {"mother", "child_of"},
    {"mum", "child_of"},             {"dad", "child_of"},
    {"father", "child_of"},          {"stepmom", "child_of"},
    {"stepmother", "child_of"},      {"stepdad", "child_of"},
    {"stepfather", "child_of"},      {"son", "parent_of"},
    {"daughter", "parent_of"},       {"stepson", "parent_of"},
    {"stepdaughter", "parent_of"},   {"wife", "spouse_of"},
    {"husband", "spouse_of"},        {"spouse", "spouse_of"},
    {"girlfriend", "dating"},        {"boyfriend", "dating"},
    {"fiance", "partner_of"},        {"fiancee", "partner_of"},
    {"partner", "partner_of"},       {"cousin", "relative_of"},
    {"aunt", "relative_of"},         {"uncle", "relative_of"},
    {"grandma", "relative_of"},      {"grandmother", "relative_of"},
    {"grandpa", "relative_of"},      {"grandfather", "relative_of"},
    {"grandson", "relative_of"},     {"granddaughter", "relative_of"},
    {"niece", "relative_of"},        {"nephew", "relative_of"},
    {"sister-in-law", "relative_of"}, {"brother-in-law", "relative_of"},
    {"mother-in-law", "relative_of"}, {"father-in-law", "relative_of"},
    {"friend", "friend_of"},         {"best friend", "friend_of"},
    {"good friend", "friend_of"},    {"old friend", "friend_of"},
    {"buddy", "friend_of"},          {"pal", "friend_of"},
    {"roommate", "roommate_of"},     {"flatmate", "roommate_of"},
    {"housemate", "roommate_of"},    {"neighbor", "neighbor_of"},
    {"neighbour", "neighbor_of"},
}};
inline constexpr std::array<TieRow, 10> kWorkTies = {{
    {"boss", "reports_to"},        {"manager", "reports_to"},   {"supervisor", "reports_to"},
    {"assistant", "manages"},      {"employee", "manages"},     {"colleague", "colleague_of"},
    {"coworker", "colleague_of"},  {"co-worker", "colleague_of"},
    {"classmate", "classmate_of"}, {"teammate", "teammate_of"},
}};
// "i'm dating Rachel": the sender and the name after the marker.
inline constexpr std::array<TieRow, 10> kSenderVerbTies = {{
    {"i'm dating ", "dating"},          {"i am dating ", "dating"},
    {"i'm seeing ", "dating"},          {"i'm going out with ", "dating"},
    {"i'm married to ", "spouse_of"},   {"i am married to ", "spouse_of"},
    {"i married ", "spouse_of"},        {"i'm engaged to ", "partner_of"},
    {"i work with ", "colleague_of"},   {"i'm friends with ", "friend_of"},
}};
// "Joey and I are roommates": the name before " and i are ".
inline constexpr std::array<TieRow, 7> kAndIAreTies = {{
    {"friends", "friend_of"},     {"roommates", "roommate_of"}, {"married", "spouse_of"},
    {"dating", "dating"},         {"colleagues", "colleague_of"},
    {"neighbors", "neighbor_of"}, {"classmates", "classmate_of"},
}};
// Family the sender names no one of ("my kids", "my husband"): filed as has_family with the
// word as written, when no name follows it (a name files the relationship instead).
inline constexpr std::array<std::string_view, 15> kFamilyWords = {
    "kids",    "children", "son",     "sons",     "daughter", "daughters", "husband", "wife",
    "partner", "sister",   "sisters", "brother",  "brothers", "twins",     "stepson"};

// Pets: "my cat Mochi", "i have a dog named Rex".
inline constexpr std::array<std::string_view, 22> kPetWords = {
    "dog",    "cat",     "puppy",   "kitten", "hamster", "rabbit",   "bunny",    "parrot",
    "bird",   "turtle",  "tortoise", "fish",  "goldfish", "horse",   "snake",    "lizard",
    "guinea pig", "ferret", "chicken", "duck", "pony",   "gerbil"};

// Reads every statement of the message: facts and preferences with subject "User", and
// relationships with the sender as person_a (named `sender_name`; relationships that need
// the sender are left out when it is empty) or between two named people.
void read_en_statements(std::string_view text, std::string_view sender_name,
                        std::vector<InferredFact>& facts,
                        std::vector<InferredPreference>& preferences,
                        std::vector<InferredRelationship>& relationships);

}  // namespace norvex_core::rules
