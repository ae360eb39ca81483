// People and their identities on chat channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/clock.h"
#include "support/uuid.h"
#include "types.h"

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

class StorageBackend;

// What is known about one person: the person and every memory it is the source of.
struct PersonContext {
    Person person;
    std::vector<MemObject> memories;  // newest first by insertion
};

// PeopleGraph: ties channel identities to persons. A short-lived view over the storage.
struct PeopleGraph {
    const StorageBackend& storage;

    // The person owning (channel, channel_user_id), created on first sight with that one
    // identity. An existing person is returned as stored: nothing is updated.
    Person resolve_identity(std::string_view channel, std::string_view channel_user_id,
                            std::optional<std::string_view> display_name,
                            std::optional<std::string_view> username) const;
    // Counts one interaction (saturating) and moves last_seen to now, in one storage step that
    // leaves the person's identities alone; an unknown id is a no-op.
    void record_interaction(const Uuid& person_id) const;
    // Throws NorvexError NotFound "Person {id}" when no person has the id.
    PersonContext get_context(const Uuid& person_id) const;
    // The same with only the newest `memory_limit` memories, read without the rest.
    PersonContext get_recent_context(const Uuid& person_id, uint64_t memory_limit) const;
};

namespace json {
std::string strings_to_json(const std::vector<std::string>& items);  // people tags/notes, actions
std::string style_to_json(const StyleMap& style);
std::vector<std::string> strings_from_json(std::string_view text);  // throws JsonError
StyleMap style_from_json(std::string_view text);                    // throws JsonError
}  // namespace json

}  // namespace norvex_core
