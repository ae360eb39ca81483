// Knowledge written under the name of the person it belongs to.
#include "subsystems/attribution.h"

#include <array>

namespace norvex_core {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The speaker's own words for themselves, as the extraction rules leave them in facts.
constexpr std::array<std::string_view, 4> kFirstPerson{"user", "i", "me", "\xE6\x88\x91"};

std::string_view as_named(std::string_view part, std::string_view name) {
    return is_first_person(part) ? name : part;
}

}  // namespace

bool is_first_person(std::string_view word) {
    for (std::string_view w : kFirstPerson)
        if (ascii_iequals(word, w)) return true;
    return false;
}

std::string named_fact(const MemContent::Fact& fact, std::string_view name) {
    std::string out(as_named(fact.subject, name));
    out += ' ';
    out += fact.predicate;
    out += ' ';
    out += as_named(fact.object, name);
    return out;
}

std::string named_preference(const MemContent::Preference& preference, std::string_view name) {
    std::string out(name);
    out += ": ";
    out += preference.key;
    out += " = ";
    out += preference.value;
    return out;
}

}  // namespace norvex_core
