// The people graph: a view that ties channel identities to persons. The records (Person,
// ChannelIdentity) are in records/person.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/person.h"
#include "support/uuid.h"
#include "records/memory.h"

namespace norvex_core {

class StorageBackend;

// What is known about one person: the person and every memory it is the source of.
struct PersonContext {
    Person person;
    std::vector<MemObject> memories;  // newest first by insertion
};

// PeopleGraph: ties channel identities to persons. A short-lived view over the storage.
struct PeopleGraph {
    StorageBackend& storage;

    // The person owning (channel, channel_user_id), created on first sight with that one
    // identity, first and last seen at `seen_at` (the time of the message that made them;
    // now when there is none). An existing person is returned as stored: nothing is updated.
    Person resolve_identity(std::string_view channel, std::string_view channel_user_id,
                            std::optional<std::string_view> display_name,
                            std::optional<std::string_view> username,
                            std::optional<Instant> seen_at = std::nullopt) const;
    // Counts one interaction (saturating) and widens the person's seen times to take in `at`
    // (now when there is none), in one storage step that leaves the person's identities
    // alone; an unknown id is a no-op.
    void record_interaction(const Uuid& person_id,
                            std::optional<Instant> at = std::nullopt) const;
};

// Display names of persons by id, for writing memories under the name of whoever they belong
// to. Each person is read once per PersonNames; an unknown id (a person forgotten or never
// stored) has no name.
class PersonNames {
  public:
    explicit PersonNames(const StorageBackend& storage) : storage_(storage) {}
    // The display name, or nullptr; valid as long as this object.
    const std::string* find(const Uuid& id);

  private:
    const StorageBackend& storage_;
    std::unordered_map<Uuid, std::optional<std::string>, UuidHash> names_;
};

// The person and every memory it is the source of. Reads only; throws NorvexError NotFound
// "Person {id}" when no person has the id.
PersonContext person_context(const StorageBackend& storage, const Uuid& person_id);
// The same with only the newest `memory_limit` memories (said at or before `until`, when
// given), read without the rest.
PersonContext recent_person_context(const StorageBackend& storage, const Uuid& person_id,
                                    uint64_t memory_limit,
                                    std::optional<Instant> until = std::nullopt);

}  // namespace norvex_core
