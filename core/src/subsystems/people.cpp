// The people graph: one person per channel identity, found by the exact (channel, user id)
// pair and created on first sight.
#include "subsystems/people.h"

#include "records/error.h"
#include "storage/backend.h"

namespace norvex_core {

Person PeopleGraph::resolve_identity(std::string_view channel, std::string_view channel_user_id,
                                     std::optional<std::string_view> display_name,
                                     std::optional<std::string_view> username,
                                     std::optional<Instant> seen_at) const {
    // Looks the pair up first, so a known person is returned as stored and the fields built below
    // are only used for a new one.
    if (std::optional<Person> found =
            storage.find_person_by_channel_identity(channel, channel_user_id))
        return std::move(*found);

    Person p;
    p.id = Uuid::new_v4();
    // The name falls back from display name to username to the raw user id: with no display name
    // and username "sam" it is "sam", and with neither it is the channel user id itself.
    p.display_name = std::string(display_name ? *display_name
                                 : username   ? *username
                                              : channel_user_id);
    ChannelIdentity identity;
    identity.channel = std::string(channel);
    identity.channel_user_id = std::string(channel_user_id);
    if (username) identity.username = std::string(*username);
    if (display_name) identity.display_name = std::string(*display_name);
    p.identities.push_back(std::move(identity));
    // First and last seen start at the same instant; later interactions widen the span.
    const Instant seen = seen_at.value_or(Instant::now());
    p.first_seen = seen;
    p.last_seen = seen;
    // Another connection may create the same identity between the look-up above and this
    // store: the storage settles it in one step, and whoever came first owns the identity.
    return storage.find_or_store_person(p);
}

void PeopleGraph::record_interaction(const Uuid& person_id, std::optional<Instant> at) const {
    storage.record_interactions(person_id, 1, at.value_or(Instant::now()));
}

const std::string* PersonNames::find(const Uuid& id) {
    // try_emplace stores an empty entry on first sight, so each id reaches storage once; an
    // unknown id stays cached as empty and keeps returning nullptr without another read. Returned
    // pointers stay valid because unordered_map does not move its elements on rehash.
    auto [it, inserted] = names_.try_emplace(id);
    if (inserted) {
        if (std::optional<Person> p = storage_.get_person(id)) it->second = std::move(p->display_name);
    }
    return it->second ? &*it->second : nullptr;
}

PersonContext person_context(const StorageBackend& storage, const Uuid& person_id) {
    // The person is checked before any memory is read, so an unknown id throws NotFound rather
    // than giving an empty context.
    std::optional<Person> p = storage.get_person(person_id);
    if (!p) throw NorvexError::not_found("Person " + person_id.to_string());
    PersonContext ctx;
    ctx.memories = storage.list({.person_id = person_id});
    ctx.person = std::move(*p);
    return ctx;
}

PersonContext recent_person_context(const StorageBackend& storage, const Uuid& person_id,
                                    uint64_t memory_limit, std::optional<Instant> until) {
    std::optional<Person> p = storage.get_person(person_id);
    if (!p) throw NorvexError::not_found("Person " + person_id.to_string());
    PersonContext ctx;
    // The limit and the cut-off go into the storage query itself, so older memories are never
    // loaded.
    ctx.memories = storage.list({.person_id = person_id, .until = until, .limit = memory_limit});
    ctx.person = std::move(*p);
    return ctx;
}

}  // namespace norvex_core
