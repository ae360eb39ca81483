// The English statement reader: each clause of the message, unless guarded, is tried against
// every table; a marker counts only at a word start and only with no negation before it in
// the clause. Values are cut from the text as written (same offsets as the lower copy).
#include "rules/statement_phrases.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "rules/clause_reading.h"
#include "rules/phrase_reading.h"
#include "support/text.h"

namespace norvex_core::rules {

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

template <class Words>
bool among(sv word, const Words& words) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

std::string lower_copy(sv s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Job and identity words a title ends in.
constexpr sv kTitleWords[] = {
    "nurse",       "doctor",      "teacher",     "engineer",    "lawyer",      "attorney",
    "actor",       "actress",     "chef",        "cook",        "student",     "waiter",
    "waitress",    "writer",      "author",      "designer",    "developer",   "programmer",
    "scientist",   "professor",   "dentist",     "pilot",       "musician",    "singer",
    "artist",      "painter",     "photographer", "journalist", "accountant",  "manager",
    "consultant",  "architect",   "firefighter", "officer",     "cop",         "soldier",
    "farmer",      "librarian",   "pharmacist",  "therapist",   "counselor",   "vet",
    "veterinarian", "mechanic",   "electrician", "plumber",     "carpenter",   "cashier",
    "barista",     "bartender",   "masseuse",    "model",       "dancer",      "director",
    "producer",    "editor",      "reporter",    "secretary",   "receptionist", "analyst",
    "researcher",  "surgeon",     "psychiatrist", "psychologist", "paleontologist",
    "intern",      "tutor",       "coach",       "baker",       "butcher",     "driver",
    "nanny",       "janitor",     "realtor",     "banker",      "trader",      "entrepreneur",
    "freelancer",  "veteran",     "volunteer",   "paramedic",   "physician",   "physicist",
    "chemist",     "biologist",   "economist",   "historian",   "mathematician", "translator",
    "interpreter", "comedian",    "filmmaker",   "student",     "resident",    "sergeant",
    "detective",   "plumber",     "caterer"};
// Fields of study.
constexpr sv kSubjects[] = {
    "law",         "medicine",    "biology",     "computer science", "history",   "physics",
    "chemistry",   "math",        "mathematics", "economics",   "psychology",  "art",
    "music",       "engineering", "nursing",     "philosophy",  "literature",  "english",
    "french",      "spanish",     "german",      "chinese",     "architecture", "business",
    "finance",     "accounting",  "marketing",   "journalism",  "sociology",   "education",
    "political science", "anthropology", "linguistics", "statistics", "data science",
    "graphic design", "film",     "theater",     "dance",       "paleontology"};
// Diets (a clause "i'm vegetarian" or "i'm a vegan").
constexpr sv kDiets[] = {"vegetarian", "vegan", "pescatarian", "gluten-free",
                                      "lactose intolerant", "kosher", "halal", "keto"};
constexpr sv kLanguages[] = {
    "english",  "french",   "spanish",  "german",    "italian",  "portuguese", "chinese",
    "mandarin", "cantonese", "japanese", "korean",   "arabic",   "russian",    "hindi",
    "urdu",     "bengali",  "turkish",  "dutch",     "swedish",  "norwegian",  "danish",
    "finnish",  "polish",   "greek",    "hebrew",    "persian",  "farsi",      "vietnamese",
    "thai",     "sign language"};
constexpr sv kMonths[] = {"january", "february", "march",     "april",
                                        "may",     "june",     "july",      "august",
                                        "september", "october", "november", "december"};
// Capitalised words that follow "I'm" without being a name.
constexpr sv kNotNames[] = {
    "Sorry",    "Fine",     "Okay",     "OK",      "Ok",       "Not",     "So",      "Just",
    "Really",   "Very",     "Here",     "Home",    "Back",     "Done",    "Good",    "Great",
    "Glad",     "Gonna",    "Going",    "Sure",    "Serious",  "Kidding", "English", "American",
    "British",  "French",   "Catholic", "Jewish",  "Christian", "Muslim", "Italian", "Spanish",
    "German",   "Irish",    "Canadian", "Chinese", "Japanese", "Mexican", "Gay",     "Single"};
// Words that may stand between "my" and a tie word ("my new boyfriend").
constexpr sv kTieAdjectives[] = {"new", "dear", "good", "best", "oldest", "old", "little",
                                 "big", "baby", "younger", "older", "favorite", "favourite",
                                 "twin", "only"};
// Words that open a clause or a determined phrase rather than the name of a thing liked.
constexpr sv kNotThingOpeners[] = {
    "to",   "that", "how",  "what", "when", "where", "why",   "who",  "the",  "a",    "an",
    "your", "his",  "her",  "their", "our", "my",    "is",    "was",  "are",  "were", "be",
    "both", "all",  "some", "any",  "every", "each", "about", "so",   "too",  "this", "these",
    "those", "such", "just", "being", "having", "doing", "getting", "seeing", "with", "at",
    "in",   "on",   "around", "out", "up",  "it",   "really", "very", "pretty", "super", "quite",
    "kind", "sort", "few",  "couple", "while", "bit", "lot"};
// What a venture's name ends in ("online clothing store").
constexpr sv kVentureWords[] = {"store",  "shop",    "studio",    "business", "company", "bakery",
                                "cafe",   "restaurant", "blog",   "podcast",  "brand",   "nonprofit",
                                "charity", "clinic", "salon",     "farm",     "startup", "agency",
                                "firm",   "gallery", "boutique",  "practice", "band"};

// Where a thing liked or taken part in ends: "camping trips with my fam", "a gym last week",
// "a mentorship program for young artists".
constexpr sv kPhraseStops[] = {
    " with ", " since ", " 'cause", " because", " when ", " while ", " for ", " to ", " at ",
    " in ",   " on ",    " last ",  " this ",   " yesterday", " today", " recently", " lately",
    " about ", " so ",   " which ", " that ",   " who ",  " where ", " once ", " every ",
    " and ",  " back ",  " as ",    " a few ",  " - ",     " together", " ago", " two ",
    " three ", " four ",  " five ",  " several "};
// The stops of a thing liked: "camping trips with my fam", "dancing since I was a kid" ("going
// to the beach" stays whole).
constexpr sv kLikeStops[] = {" with ", " since ", " 'cause", " because", " when ", " while ",
                             " so ",   " which ", " who ",   " - "};
constexpr sv kNamed[] = {"named ", "called ", "whose name is "};

size_t max_words_of(ValueShape shape) {
    return shape == ValueShape::Place ? 4 : 3;
}

// The digits at the start of s ("30" of "30 years old"), or empty.
sv leading_number(sv s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    return s.substr(0, n);
}

// "March 3rd", "March 3", "3 March", "3rd of March": the date at the start of s, or empty.
sv leading_date(sv s, sv lower) {
    auto month_at = [&](size_t p) -> size_t {
        for (sv m : kMonths)
            if (lower.substr(p).starts_with(m)) return m.size();
        return 0;
    };
    auto ordinal_end = [&](size_t p) -> size_t {
        size_t q = p;
        while (q < lower.size() && lower[q] >= '0' && lower[q] <= '9') ++q;
        if (q == p || q - p > 2) return npos;
        for (sv suf : {sv("st"), sv("nd"), sv("rd"), sv("th")})
            if (lower.substr(q).starts_with(suf)) return q + 2;
        return q;
    };
    if (size_t m = month_at(0)) {
        if (m < lower.size() && lower[m] == ' ') {
            size_t e = ordinal_end(m + 1);
            if (e != npos) return s.substr(0, e);
        }
        return {};
    }
    size_t e = ordinal_end(0);
    if (e == npos || e >= lower.size() || lower[e] != ' ') return {};
    size_t p = e + 1;
    if (lower.substr(p).starts_with("of ")) p += 3;
    if (size_t m = month_at(p)) return s.substr(0, p + m);
    return {};
}

// The phone number at the start of s, as written: a "+", "(" or digit first, then digits,
// spaces, dashes, dots and brackets, ending on a digit, 7 to 15 digits in all; empty when
// none or when a letter follows ("555 1234 5678x").
sv leading_phone(sv s) {
    if (s.empty() || !(s[0] == '+' || s[0] == '(' || (s[0] >= '0' && s[0] <= '9'))) return {};
    size_t digits = 0, last_digit = 0, i = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c >= '0' && c <= '9') {
            ++digits;
            last_digit = i + 1;
        } else if (!(c == ' ' || c == '-' || c == '.' || c == '(' || c == ')' ||
                     (c == '+' && i == 0))) {
            break;
        }
    }
    if (digits < 7 || digits > 15) return {};
    if (last_digit < s.size() && std::isalpha(static_cast<unsigned char>(s[last_digit])))
        return {};
    return s.substr(0, last_digit);
}

bool email_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' ||
           c == '+' || c == '-';
}

// The e-mail address at the start of s ("maya@example.com"), without a closing full stop;
// empty when none: a local part, "@", and a domain with a dot and a last label of letters.
sv leading_email(sv s) {
    size_t at = 0;
    while (at < s.size() && email_char(s[at])) ++at;
    if (at == 0 || at >= s.size() || s[at] != '@') return {};
    size_t end = at + 1;
    while (end < s.size() && (email_char(s[end]) && s[end] != '%' && s[end] != '+')) ++end;
    while (end > at + 1 && (s[end - 1] == '.' || s[end - 1] == '-')) --end;
    sv domain = s.substr(at + 1, end - at - 1);
    size_t dot = domain.rfind('.');
    if (dot == npos || dot == 0 || domain.size() - dot - 1 < 2) return {};
    for (char c : domain.substr(dot + 1))
        if (!std::isalpha(static_cast<unsigned char>(c))) return {};
    return s.substr(0, end);
}

// The text before the first of `stops` in `lower` (or, `at_marks`, before a punctuation mark
// that ends a value), as the same length of `s`.
template <class Stops>
sv cut_at_phrase_stop(sv s, sv lower, const Stops& stops, bool at_marks) {
    size_t end = lower.size();
    for (sv stop : stops) {
        size_t p = lower.find(stop);
        if (p != npos && p < end) end = p;
    }
    size_t mark = lower.find_first_of(",.!?;:()\"");
    if (at_marks && mark != npos && mark < end) end = mark;
    return s.substr(0, end);
}

// A title: the words of the clause after the marker, up to " at "/" in "/" for "/a comma,
// ending in a title word, at most three words, all lower case as written.
sv title_value(sv v, sv lower_v, size_t& consumed) {
    size_t end = v.size();
    for (sv stop : {sv(" at "), sv(" in "), sv(" for "), sv(" with "), sv(" from "),
                    sv(" and "), sv(" who "), sv(" that "), sv(" on ")}) {
        size_t p = lower_v.find(stop);
        if (p != npos && p < end) end = p;
    }
    size_t comma = lower_v.find_first_of(",.!?;:-");
    if (comma != npos && comma < end) end = comma;
    sv t = text::trim(v.substr(0, end));
    if (t.empty() || word_count(t) > 3) return {};
    for (char c : t)
        if (c >= 'A' && c <= 'Z') return {};
    sv last = t.substr(t.rfind(' ') == npos ? 0 : t.rfind(' ') + 1);
    if (!among(last, kTitleWords)) return {};
    consumed = end;
    return t;
}

class Reader {
  public:
    Reader(sv message, sv sender, Facts& facts, Preferences& prefs, Relationships& rels)
        : t_(prepare_clause_text(message)), sender_(sender), facts_(facts), prefs_(prefs),
          rels_(rels) {}

    void run() {
        for (const Clause& c : split_clauses(t_)) {
            text_ = sv(t_.text).substr(c.begin, c.end - c.begin);
            lower_ = sv(t_.lower).substr(c.begin, c.end - c.begin);
            if (c.quoted || guarded_clause(lower_, c.question)) continue;
            read_facts(kNameStatements);
            read_facts(kHomeStatements);
            read_facts(kWorkStatements);
            read_facts(kSchoolStatements);
            read_facts(kAgeStatements);
            read_facts(kHealthStatements);
            read_facts(kContactStatements);
            read_facts(kActivityStatements);
            read_preferences();
            read_favorites();
            read_pets();
            const size_t ties_before = rels_.size();
            read_my_ties();
            read_possessive_ties();
            read_verb_ties();
            read_and_i_are();
            // A clause that names a relative ("Karim is my brother") files the tie alone.
            if (rels_.size() == ties_before) read_family();
        }
    }

  private:
    ClauseText t_;
    sv sender_;
    Facts& facts_;
    Preferences& prefs_;
    Relationships& rels_;
    sv text_, lower_;  // the current clause

    // Whether a negation or reported speech stands before clause offset p.
    bool blocked_before(size_t p) const {
        return negated_before(lower_, p) || reported_before(lower_, p);
    }

    // Every occurrence of marker in the clause with no negation before it: calls f(value
    // start) with the offset right after the marker.
    template <class F>
    void each_marker(sv marker, F&& f) {
        for (size_t p = find_marker(lower_, marker); p != npos;
             p = find_marker(lower_, marker, p + 1)) {
            if (blocked_before(p)) return;
            f(p + marker.size());
        }
    }

    void add_fact(sv predicate, sv object, float confidence) {
        if (object.empty() || is_pronoun_or_filler(object)) return;
        for (const InferredFact& f : facts_)
            if (f.predicate == predicate && lower_copy(f.object) == lower_copy(object)) return;
        facts_.push_back({"User", std::string(predicate), std::string(object), confidence});
    }
    void add_pref(sv key, sv value, float confidence) {
        if (value.empty() || is_pronoun_or_filler(value)) return;
        for (const InferredPreference& p : prefs_)
            if (p.key == key && lower_copy(p.value) == lower_copy(value)) return;
        prefs_.push_back({std::string(key), std::string(value), confidence});
    }
    void add_tie(sv a, sv relation, sv b, float confidence) {
        if (a.empty() || b.empty() || is_pronoun_or_filler(b) || lower_copy(a) == lower_copy(b))
            return;
        for (const InferredRelationship& r : rels_)
            if (r.person_a == a && r.person_b == b && r.relation == relation) return;
        rels_.push_back({std::string(a), std::string(b), std::string(relation), confidence});
    }

    // The text after the clause offset `at`: as written and lower.
    sv rest(size_t at) const { return text_.substr(at); }
    sv rest_lower(size_t at) const { return lower_.substr(at); }

    // Whether nothing but a comma, an interjection or the clause end follows a name.
    static bool ends_statement(sv after) {
        after = text::trim(after);
        if (after.empty() || after.front() == ',') return true;
        return drop_trailing_hedges(after).empty();
    }

    template <size_t N>
    void read_facts(const std::array<StatementRow, N>& rows) {
        for (const StatementRow& row : rows)
            each_marker(row.marker, [&](size_t at) { read_fact(row, at); });
    }

    void read_fact(const StatementRow& row, size_t at) {
        sv v = rest(at), lv = rest_lower(at);
        switch (row.shape) {
            case ValueShape::Name: {
                sv name = name_run(v, kMaxNameWords);
                if (name.empty() || among(name.substr(0, name.find(' ')), kNotNames)) return;
                // A name is the whole statement: "I'm Rachel", not "I'm Rachel's sister".
                if (v.size() > name.size() && v[name.size()] == '\'') return;
                if (!ends_statement(v.substr(name.size()))) return;
                add_fact(row.predicate, name, kExplicitConfidence);
                return;
            }
            case ValueShape::Place: {
                sv place = name_run(v, max_words_of(row.shape));
                if (place.empty()) return;
                add_fact(row.predicate, place, kDirectConfidence);
                return;
            }
            case ValueShape::Title: {
                size_t consumed = 0;
                sv title = title_value(v, lv, consumed);
                if (title.empty()) return;
                add_fact(row.predicate, title, kLooseConfidence);
                // "I'm a nurse at St Mary's": the employer too; "a student at" is a school.
                sv after = lv.substr(consumed);
                if (after.starts_with(" at ") || after.starts_with(" for ")) {
                    size_t skip = after.starts_with(" at ") ? 4 : 5;
                    sv org = name_run(v.substr(consumed + skip), 4);
                    bool student = title.ends_with("student");
                    if (!org.empty())
                        add_fact(student ? "studies_at" : "works_at", org, kDirectConfidence);
                }
                return;
            }
            case ValueShape::Subject: {
                for (sv s : kSubjects) {
                    if (lv.starts_with(s) &&
                        (lv.size() == s.size() || !std::isalpha(static_cast<unsigned char>(lv[s.size()])))) {
                        add_fact(row.predicate, v.substr(0, s.size()), kLooseConfidence);
                        return;
                    }
                }
                return;
            }
            case ValueShape::Age: {
                sv n = leading_number(v);
                if (n.empty() || n.size() > 3) return;
                if (!row.suffix.empty() && !lv.substr(n.size()).starts_with(row.suffix)) return;
                if (row.suffix.empty() && !ends_statement(v.substr(n.size()))) return;
                int age = std::stoi(std::string(n));
                if (age < 1 || age > 120) return;
                add_fact(row.predicate, n, kDirectConfidence);
                return;
            }
            case ValueShape::Date: {
                sv d = leading_date(v, lv);
                if (!d.empty()) add_fact(row.predicate, d, kExplicitConfidence);
                return;
            }
            case ValueShape::Items: {
                std::vector<sv> items = list_items(v);
                // "peanuts, please remember that": not a list, the value ends at the comma.
                if (items.empty()) items.push_back(plain_value(v));
                for (sv item : items) {
                    if (word_count(item) > 3 || holds_pronoun(item)) continue;
                    add_fact(row.predicate, item, kDirectConfidence);
                }
                return;
            }
            case ValueShape::Diet: {
                for (sv d : kDiets) {
                    if (lv.starts_with(d) && ends_statement(v.substr(d.size()))) {
                        add_fact(row.predicate, d, kDirectConfidence);
                        return;
                    }
                }
                return;
            }
            case ValueShape::Language:
                return;  // a preference shape
            case ValueShape::Activity:
            case ValueShape::Venture: {
                sv phrase = text::trim(drop_trailing_hedges(cut_at_phrase_stop(v, lv, kPhraseStops, true)));
                for (sv article : {sv("a "), sv("an "), sv("the ")})
                    if (lower_copy(phrase).starts_with(article)) phrase.remove_prefix(article.size());
                if (row.shape == ValueShape::Venture) {
                    std::string lp = lower_copy(phrase);
                    sv last = sv(lp).substr(lp.rfind(' ') == npos ? 0 : lp.rfind(' ') + 1);
                    if (!among(last, kVentureWords)) return;
                }
                std::string lp = lower_copy(phrase);
                sv first = sv(lp).substr(0, lp.find(' '));
                if (phrase.empty() || word_count(phrase) > 4 || holds_pronoun(phrase) ||
                    is_pronoun_or_filler(first) || among(first, kNotThingOpeners) ||
                    is_pronoun_or_filler(phrase))
                    return;
                add_fact(row.predicate, phrase, kLooseConfidence);
                return;
            }
            case ValueShape::Phone:
            case ValueShape::Email:
            case ValueShape::Contact: {
                sv email = row.shape == ValueShape::Phone ? sv{} : leading_email(v);
                sv phone = row.shape == ValueShape::Email || !email.empty() ? sv{} : leading_phone(v);
                if (!email.empty()) add_fact("email", email, kExplicitConfidence);
                else if (!phone.empty()) add_fact("phone", phone, kExplicitConfidence);
                return;
            }
        }
    }

    void read_preferences() {
        for (const PreferenceRow& row : kLikeStatements) {
            each_marker(row.marker, [&](size_t at) {
                // "The I Hate Rachel Club": a verb in title case names something.
                size_t verb = at - row.marker.size() + 2;
                if (verb < text_.size() && is_upper(text_[verb])) return;
                std::vector<sv> items =
                    row.shape == ValueShape::Language
                        ? list_items(rest(at))
                        : list_items(cut_at_phrase_stop(rest(at), rest_lower(at), kLikeStops, false));
                if (row.shape == ValueShape::Language) {
                    // Every item must be a language: "I speak French and a bit of Spanish"
                    // keeps nothing rather than a half.
                    for (sv item : items)
                        if (!among(sv(lower_copy(item)), kLanguages)) return;
                    for (sv item : items) add_pref(row.key, item, kDirectConfidence);
                    return;
                }
                // A thing liked is a short noun phrase, not an action or a clause; a list
                // with an item that is not one is not a list of things liked.
                for (sv item : items) {
                    std::string li = lower_copy(item);
                    sv first = sv(li).substr(0, li.find(' '));
                    if (word_count(item) > 4 || holds_pronoun(item) ||
                        is_pronoun_or_filler(first) || among(first, kNotThingOpeners))
                        return;
                }
                for (sv item : items) add_pref(row.key, item, kLikeConfidence);
            });
        }
    }

    void read_favorites() {
        for (sv marker : kFavoriteStatements) {
            each_marker(marker, [&](size_t at) {
                sv lv = rest_lower(at);
                size_t is = lv.find(" is ");
                if (is == npos || is == 0) return;
                sv key = lv.substr(0, is);
                if (word_count(key) > 2) return;
                sv value = plain_value(rest(at + is + 4));
                if (value.empty() || word_count(value) > 5 || holds_pronoun(value)) return;
                add_pref(key, value, kExplicitConfidence);
            });
        }
    }

    // The name given after a pet word: "Mochi" (of "my cat Mochi", "a cat named Mochi").
    sv pet_name_after(size_t at) const {
        sv v = rest(at), lv = rest_lower(at);
        size_t skip = 0;
        if (lv.starts_with(", ")) skip = 2;
        else if (lv.starts_with(" ")) skip = 1;
        else return {};
        sv tail_l = lv.substr(skip);
        for (sv n : kNamed)
            if (tail_l.starts_with(n)) skip += n.size();
        if (tail_l.starts_with("is named ") || tail_l.starts_with("is called "))
            skip += tail_l.find(' ', 3) + 1;
        sv name = name_run(v.substr(skip), 2);
        if (name.empty() || among(name, kNotNames)) return {};
        return name;
    }

    void read_pets() {
        for (sv pet : kPetWords) {
            std::string my = "my ";
            my += pet;
            each_marker(my, [&](size_t at) {
                if (at < lower_.size() && std::isalpha(static_cast<unsigned char>(lower_[at])))
                    return;  // "my cats" / "my catalog"
                if (sv name = pet_name_after(at); !name.empty())
                    add_fact("has_pet", name, kDirectConfidence);
            });
            for (sv have : {sv("i have a "), sv("i've got a "), sv("i got a "), sv("i adopted a "),
                            sv("we have a "), sv("i have an ")}) {
                std::string m(have);
                m += pet;
                each_marker(m, [&](size_t at) {
                    if (at < lower_.size() &&
                        std::isalpha(static_cast<unsigned char>(lower_[at])))
                        return;
                    sv name = pet_name_after(at);
                    if (name.empty()) {
                        sv after = text::trim(rest(at));
                        if (!ends_statement(after) && !after.starts_with("and")) return;
                        add_fact("has_pet", pet, kLooseConfidence);
                    } else {
                        add_fact("has_pet", name, kDirectConfidence);
                    }
                });
            }
        }
    }

    // "my kids", "my husband and kids": the family word itself when no name follows
    // it and it is not introduced by a comma ("my brother, he is great": a name may follow).
    void read_family() {
        for (sv word : kFamilyWords) {
            // "our kids" may be everyone's ("our kids are our future"): only "my" counts.
            {
                std::string m("my ");
                m += word;
                each_marker(m, [&](size_t at) {
                    if (at < lower_.size() &&
                        (std::isalpha(static_cast<unsigned char>(lower_[at])) || lower_[at] == '-' ||
                         lower_[at] == ','))
                        return;
                    if (!name_after_tie(at).empty()) return;
                    add_fact("has_family", lower_.substr(at - word.size(), word.size()),
                             kLooseConfidence);
                });
            }
        }
        // "my husband and kids": a family word right after "and" that follows one.
        for (size_t p = find_marker(lower_, "and kids"); p != npos;
             p = find_marker(lower_, "and kids", p + 1)) {
            sv before = lower_.substr(0, p);
            if (blocked_before(p)) return;
            for (sv word : kFamilyWords)
                if (before.ends_with(std::string(word) + " ") &&
                    before.find("my ") != npos)
                    add_fact("has_family", "kids", kLooseConfidence);
        }
    }

    // The tie word at the start of `lv` (the longest that fits, whole word), from both tie
    // tables; nullptr when none. `plural` accepts a trailing "s" ("one of Ross's friends").
    static const TieRow* tie_at(sv lv, bool plural = false) {
        const TieRow* best = nullptr;
        auto try_rows = [&](const auto& rows) {
            for (const TieRow& row : rows) {
                if (!lv.starts_with(row.word)) continue;
                size_t end = row.word.size();
                if (plural && end < lv.size() && lv[end] == 's') ++end;
                if (end < lv.size() && (std::isalpha(static_cast<unsigned char>(lv[end])) ||
                                        lv[end] == '-'))
                    continue;  // "my sisters", "my brother-in-law" (its own row)
                if (!best || row.word.size() > best->word.size()) best = &row;
            }
        };
        try_rows(kFamilyTies);
        try_rows(kWorkTies);
        return best;
    }

    // After a tie word at `at`: the name it is given ("my sister Amira", "my sister, Amira",
    // "my sister is Amira", "my sister's name is Amira"); empty when none.
    sv name_after_tie(size_t at) const {
        sv lv = rest_lower(at);
        size_t skip = npos;
        if (lv.starts_with(", ")) skip = 2;
        else if (lv.starts_with("'s name is ")) skip = 11;
        else if (lv.starts_with(" is ")) skip = 4;
        else if (lv.starts_with(" ")) skip = 1;
        if (skip == npos) return {};
        sv name = name_run(rest(at + skip), 3);
        if (name.empty() || among(name.substr(0, name.find(' ')), kNotNames)) return {};
        // "my sister is Amira" only when the name ends the statement ("my boss is Mike
        // Jones", not "my boss is Mike's friend").
        if (skip == 4 && !ends_statement(rest(at + skip + name.size()))) return {};
        return name;
    }

    // The tie word's end after "my " at `p` (past one adjective: "my new boyfriend").
    const TieRow* tie_after_my(size_t p, size_t my_size, size_t& at) const {
        at = p + my_size;
        sv lv = rest_lower(at);
        for (sv adj : kTieAdjectives) {
            if (lv.starts_with(adj) && lv.size() > adj.size() && lv[adj.size()] == ' ') {
                if (tie_at(lv.substr(adj.size() + 1))) {
                    at += adj.size() + 1;
                    lv = rest_lower(at);
                    break;
                }
            }
        }
        const TieRow* row = tie_at(lv);
        if (row) at += row->word.size();
        return row;
    }

    // "my sister Amira" and the forms of name_after_tie, and "Amira is my sister" /
    // "Amira's my sister": the sender and the name.
    void read_my_ties() {
        if (sender_.empty()) return;
        for (sv my : {sv("my "), sv("our ")})
            for (size_t p = find_marker(lower_, my); p != npos; p = find_marker(lower_, my, p + 1))
                if (!read_my_tie(p, my.size())) return;
    }

    // One "my <tie>" at p (`my_size` the length of "my " or "our "); false when a negation
    // stands before it, which ends the clause's ties.
    bool read_my_tie(size_t p, size_t my_size) {
        if (blocked_before(p)) return false;
        size_t at = 0;
        const TieRow* row = tie_after_my(p, my_size, at);
        if (!row) return true;
        if (sv name = name_after_tie(at); !name.empty()) {
            add_tie(sender_, row->relation, name, kTieConfidence);
            return true;
        }
        // "Amira is my sister", "Chandler's my husband", and "this is Ben, my son": the
        // name ending right before " is ", "'s ", or an introduction's ", ".
        sv before = text_.substr(0, p);
        sv lb = lower_.substr(0, p);
        size_t cut = npos;
        bool introduced = false;
        if (lb.ends_with(" is ")) cut = lb.size() - 4;
        else if (lb.ends_with("'s ")) cut = lb.size() - 3;
        else if (lb.ends_with(", ")) cut = lb.size() - 2, introduced = true;
        if (cut == npos) return true;
        sv name = name_run_end(before.substr(0, cut), 3);
        if (name.empty()) return true;
        sv lead = text::trim(lower_.substr(0, static_cast<size_t>(name.data() - before.data())));
        if (introduced) {
            if (!lead.ends_with("this is") && !lead.ends_with("that's") && !lead.ends_with("meet"))
                return true;
        } else if (!lead.empty() && word_count(lead) > 2) {
            // The name must open the clause (past up to two words): "and then Joey is my
            // friend" reads, "the guy next to Joey is my friend" does not.
            return true;
        }
        add_tie(sender_, row->relation, name, kTieConfidence);
        return true;
    }

    // Ties between others and the sender's ties to others, told with a possessive:
    // "Ross's sister Monica" (Monica sibling_of Ross), "Ben's mom Susan" (Susan parent_of
    // Ben), "I'm Ross's sister", "I'm one of Ross's best friends".
    void read_possessive_ties() {
        for (size_t p = find_marker(lower_, "'s "); p != npos; p = find_marker(lower_, "'s ", p + 1)) {
            if (blocked_before(p)) return;
            sv lv = rest_lower(p + 3);
            size_t at = p + 3;
            for (sv adj : kTieAdjectives) {
                if (lv.starts_with(adj) && lv.size() > adj.size() && lv[adj.size()] == ' ' &&
                    tie_at(lv.substr(adj.size() + 1), true)) {
                    at += adj.size() + 1;
                    break;
                }
            }
            const TieRow* row = tie_at(rest_lower(at), true);
            if (!row) continue;
            sv owner = name_run_end(text_.substr(0, p), 3);
            if (owner.empty() || !plausible_name(owner)) continue;
            auto holder_relation = inverse_relation(row->relation);
            if (!holder_relation) continue;
            size_t word_end = at + row->word.size();
            sv before = lower_.substr(0, static_cast<size_t>(owner.data() - text_.data()));
            // "I'm Ross's sister", "I'm one of Ross's friends": the sender holds the tie.
            if (before.ends_with("i'm ") || before.ends_with("i am ") ||
                before.ends_with("i'm one of ") || before.ends_with("i am one of ")) {
                if (!sender_.empty()) add_tie(sender_, *holder_relation, owner, kTieConfidence);
                continue;
            }
            if (word_end < lower_.size() && lower_[word_end] == 's') continue;  // plural
            if (sv name = name_after_tie(word_end); !name.empty())
                add_tie(name, *holder_relation, owner, kTieConfidence);
        }
    }

    void read_verb_ties() {
        if (sender_.empty()) return;
        for (const TieRow& row : kSenderVerbTies) {
            each_marker(row.word, [&](size_t at) {
                sv name = name_run(rest(at), 3);
                if (!name.empty() && !among(name.substr(0, name.find(' ')), kNotNames))
                    add_tie(sender_, row.relation, name, kTieConfidence);
            });
        }
    }

    void read_and_i_are() {
        if (sender_.empty()) return;
        size_t p = find_marker(lower_, "and i are ");
        if (p == npos || p == 0 || blocked_before(p)) return;
        sv after = rest_lower(p + 10);
        for (const TieRow& row : kAndIAreTies) {
            if (!after.starts_with(row.word)) continue;
            sv name = name_run_end(text_.substr(0, p - 1), 3);
            if (name.empty()) return;
            sv lead = text::trim(text_.substr(0, static_cast<size_t>(name.data() - text_.data())));
            if (!lead.empty() && word_count(lead) > 2) return;
            add_tie(sender_, row.relation, name, kTieConfidence);
            return;
        }
    }

    static constexpr float kTieConfidence = 0.85f;
};

}  // namespace

void read_en_statements(sv text, sv sender_name, Facts& facts, Preferences& preferences,
                        Relationships& relationships) {
    Reader(text, sender_name, facts, preferences, relationships).run();
}

}  // namespace norvex_core::rules
