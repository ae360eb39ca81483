// Person and ChannelIdentity: the records of the people table and its identities, with the
// JSON texts of the people columns. Plain values; the people graph (people.h) gives them
// their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/uuid.h"

namespace norvex_core {

struct ChannelIdentity {
    std::string channel;
    std::string channel_user_id;
    std::optional<std::string> username;
    std::optional<std::string> display_name;
    friend bool operator==(const ChannelIdentity&, const ChannelIdentity&) = default;
};

using StyleMap = std::vector<std::pair<std::string, std::string>>;  // key order not significant

struct Person {
    Uuid id;
    std::vector<ChannelIdentity> identities;
    std::string display_name;
    std::string relationship;
    Instant first_seen;
    Instant last_seen;
    uint32_t interaction_count = 0;
    StyleMap communication_style;
    std::vector<std::string> tags;
    std::vector<std::string> notes;
    friend bool operator==(const Person&, const Person&) = default;
};

// The outcome of joining two people: the person that remains, as stored afterwards, and how
// many memories now name it as their source instead of the person merged into it.
struct PeopleMerge {
    Person person;
    uint64_t memories_moved = 0;
};

namespace json {
// Arrays of strings: a person's tags and notes, and a pattern's actions.
std::string strings_to_json(const std::vector<std::string>& items);
std::string style_to_json(const StyleMap& style);
std::vector<std::string> strings_from_json(std::string_view text);  // throws JsonError
StyleMap style_from_json(std::string_view text);                    // throws JsonError
}  // namespace json

}  // namespace norvex_core
