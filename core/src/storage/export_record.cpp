// Reading an export line back into column texts.
#include "storage/export_record.h"

#include <simdjson.h>

#include "records/error.h"

namespace norvex_core {

namespace {

// Cuts only trailing spaces, tabs, carriage returns and newlines, because a raw token can carry
// the whitespace that follows it in the line; leading whitespace stays, and a token of nothing but
// whitespace becomes empty.
std::string trimmed(std::string_view token) {
    while (!token.empty() && (token.back() == ' ' || token.back() == '\n' ||
                              token.back() == '\r' || token.back() == '\t'))
        token.remove_suffix(1);
    return std::string(token);
}

// The columns that hold JSON texts (exported under their names without "_json"): their value
// is kept as its JSON text, a string with its quotes (privacy "Private"; a damaged text that
// the export wrote as a string stays a string).
bool is_json_column(std::string_view key) {
    // The match is exact and case-sensitive, so an export key that still ends in "_json" is
    // treated as a plain column and its string is unquoted.
    for (std::string_view k : {"content", "temporal", "source", "salience", "privacy", "tags",
                               "metadata", "links", "observations", "actions", "notes",
                               "communication_style"})
        if (key == k) return true;
    return false;
}

// The value as a store keeps it: objects and arrays as their JSON text, a plain column's string
// unquoted, numbers and booleans as written.
std::string column_text(std::string_view key, simdjson::ondemand::value v) {
    // A value whose type does not read throws simdjson_error, which parse turns into a storage
    // error. Objects and arrays keep their exact bytes from the line, inner whitespace included.
    switch (v.type().value()) {
        case simdjson::ondemand::json_type::object: {
            simdjson::ondemand::object o = v.get_object().value();
            return std::string(o.raw_json().value());
        }
        case simdjson::ondemand::json_type::array: {
            simdjson::ondemand::array a = v.get_array().value();
            return std::string(a.raw_json().value());
        }
        case simdjson::ondemand::json_type::string:
            // For a JSON column the quotes and escapes stay, so privacy "Private" is stored with
            // its quotes; any other string column is unescaped, e.g. "a\tb" becomes a, tab, b.
            if (is_json_column(key)) return trimmed(v.raw_json_token());
            return std::string(v.get_string().value());
        default:
            // Numbers and booleans are kept as written, e.g. 0.75 stays "0.75"; null never reaches
            // here because parse handles it first.
            return trimmed(v.raw_json_token());
    }
}

// A value that is neither null nor a string throws simdjson_error from value(), which the caller's
// try block reports.
std::optional<std::string> optional_string(simdjson::ondemand::value v) {
    if (v.is_null()) return std::nullopt;
    return std::string(v.get_string().value());
}

}  // namespace

// Each call builds its own parser and padded copy of the line. A repeated key overwrites its
// column but appends its identities again.
ExportRecord ExportRecord::parse(std::string_view line) {
    ExportRecord out;
    try {
        simdjson::ondemand::parser parser;
        simdjson::padded_string padded(line);
        simdjson::ondemand::document doc = parser.iterate(padded);
        // Keys without a special case become columns whatever their name; none is rejected.
        for (auto field : doc.get_object()) {
            const std::string key(field.unescaped_key().value());
            simdjson::ondemand::value v = field.value();
            if (key == "identities") {
                for (auto item : v.get_array()) {
                    ChannelIdentity ci;
                    for (auto f : item.get_object()) {
                        const std::string_view k = f.unescaped_key().value();
                        simdjson::ondemand::value fv = f.value();
                        // A missing or null channel or channel_user_id becomes an empty string,
                        // while username and display_name stay empty optionals; other identity
                        // fields are skipped.
                        if (k == "channel") ci.channel = optional_string(fv).value_or("");
                        else if (k == "channel_user_id")
                            ci.channel_user_id = optional_string(fv).value_or("");
                        else if (k == "username") ci.username = optional_string(fv);
                        else if (k == "display_name") ci.display_name = optional_string(fv);
                    }
                    out.identities.push_back(std::move(ci));
                }
            } else if (key == "embedding") {
                // A null embedding leaves out.embedding unset, and continue moves on to the next
                // field.
                if (v.is_null()) continue;
                std::vector<float> values;
                for (auto x : v.get_array()) values.push_back(static_cast<float>(x.get_double().value()));
                out.embedding = std::move(values);
            } else if (v.is_null()) {
                // A null column is kept as an entry with no text; get reports it just as it
                // reports an absent key.
                out.columns[key] = std::nullopt;
            } else {
                out.columns[key] = column_text(key, v);
            }
        }
    } catch (const simdjson::simdjson_error& e) {
        throw NorvexError::storage(std::string("an export line does not read: ") + e.what());
    }
    // Read after the loop and outside the try: a line with no kind throws "an exported record
    // without kind", since kind is still empty when need builds its message.
    out.kind = out.need("kind");
    return out;
}

std::optional<std::string> ExportRecord::get(std::string_view key) const {
    auto it = columns.find(std::string(key));
    return it == columns.end() ? std::nullopt : it->second;
}

// The fallback replaces only absent or null columns; an empty text is returned as it is.
std::string ExportRecord::get_or(std::string_view key, std::string_view fallback) const {
    return get(key).value_or(std::string(fallback));
}

// Example message: a memory line lacking tier gives "an exported memory without tier".
std::string ExportRecord::need(std::string_view key) const {
    std::optional<std::string> v = get(key);
    if (!v)
        throw NorvexError::storage("an exported " + (kind.empty() ? std::string("record") : kind) +
                                   " without " + std::string(key));
    return *v;
}

}  // namespace norvex_core
