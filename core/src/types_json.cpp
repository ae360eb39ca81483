// Placeholder until the JSON texts land.
#include "belief.h"
#include "people.h"
#include "types.h"

namespace norvex_core::json {
// Returns the fixed text {} whatever the argument holds, because the argument is not read.
std::string content_to_json(const MemContent&) {
    return "{}";
}
std::string temporal_to_json(const TemporalInfo&) {
    return "{}";
}
std::string source_to_json(const MemSource&) {
    return "{}";
}
std::string salience_to_json(const Salience&) {
    return "{}";
}
// Yields the JSON string "Private" for any privacy level.
std::string privacy_to_json(const PrivacyLevel&) {
    return "\"Private\"";
}
// Returns an empty JSON array, whatever the tags.
std::string tags_to_json(const std::vector<std::string>&) {
    return "[]";
}
std::string metadata_to_json(const Metadata&) {
    return "{}";
}
std::string links_to_json(const std::vector<MemLink>&) {
    return "[]";
}
// Throws JsonError for every input, so a caller reading stored JSON through this function has to
// be ready to catch it.
MemContent content_from_json(std::string_view) {
    throw JsonError("not implemented");
}
TemporalInfo temporal_from_json(std::string_view) {
    throw JsonError("not implemented");
}
MemSource source_from_json(std::string_view) {
    throw JsonError("not implemented");
}
Salience salience_from_json(std::string_view) {
    throw JsonError("not implemented");
}
PrivacyLevel privacy_from_json(std::string_view) {
    throw JsonError("not implemented");
}
std::vector<std::string> tags_from_json(std::string_view) {
    throw JsonError("not implemented");
}
Metadata metadata_from_json(std::string_view) {
    throw JsonError("not implemented");
}
std::vector<MemLink> links_from_json(std::string_view) {
    throw JsonError("not implemented");
}
std::string strings_to_json(const std::vector<std::string>&) {
    return "[]";
}
std::string style_to_json(const StyleMap&) {
    return "{}";
}
// Like the other readers here, it throws JsonError for any text.
std::vector<std::string> strings_from_json(std::string_view) {
    throw JsonError("not implemented");
}
StyleMap style_from_json(std::string_view) {
    throw JsonError("not implemented");
}
// Returns an empty JSON array for any list of observations.
std::string observations_to_json(const std::vector<Observation>&) {
    return "[]";
}
std::vector<Observation> observations_from_json(std::string_view) {
    throw JsonError("not implemented");
}
}  // namespace norvex_core::json
