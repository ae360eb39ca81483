// Content summaries of retrieval results.
#include "summary.h"

#include <cstdio>
#include <type_traits>

#include "subsystems/attribution.h"
#include "support/text.h"

namespace norvex_python {

namespace {

using norvex_core::MemContent;

// A text in double quotes: quote and backslash escaped, the usual control characters by
// their short escapes, any other control character as \u{hex}.
void append_quoted(std::string& out, std::string_view s) {
    // Decodes one code point at a time; decode_utf8 advances i past it. start keeps the code
    // point's first byte, so characters that are not escaped are copied as their original bytes.
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        size_t start = i;
        char32_t c = norvex_core::text::decode_utf8(s, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    // Ordinary characters, multi-byte ones included, pass through unchanged.
                    out.append(s.substr(start, i - start));
                }
        }
    }
    out += '"';
}

void append_instant(std::string& out, norvex_core::Instant t) {
    // Renders the instant in RFC 3339 with a literal "Z" as the UTC suffix.
    norvex_core::append_rfc3339(out, t, norvex_core::UtcSuffix::Z);
}

// Writes "Name { " then the fields through `fields`, then " }".
template <class Fields>
std::string structure(std::string_view name, Fields&& fields) {
    // The fields callback appends straight into the same buffer, so no intermediate strings are
    // built per field.
    std::string out(name);
    out += " { ";
    fields(out);
    out += " }";
    return out;
}

}  // namespace

// Renders one content variant as text. Texts, facts and preferences come out plain and unquoted;
// the other variants are rendered structurally through structure and append_quoted.
std::string content_summary(const MemContent& content) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, MemContent::Text>) {
                return c.text;
            } else if constexpr (std::is_same_v<T, MemContent::Fact>) {
                // For example, subject "Ana", predicate "likes" and object "tea" give "Ana likes
                // tea".
                return c.subject + " " + c.predicate + " " + c.object;
            } else if constexpr (std::is_same_v<T, MemContent::Preference>) {
                return c.key + " = " + c.value;
            } else if constexpr (std::is_same_v<T, MemContent::Relationship>) {
                return structure("Relationship", [&](std::string& out) {
                    // Identifiers are written bare, with no quotes around them.
                    out += "person_a: " + c.person_a.to_string();
                    out += ", person_b: " + c.person_b.to_string();
                    out += ", relation: ";
                    append_quoted(out, c.relation);
                });
            } else if constexpr (std::is_same_v<T, MemContent::Pattern>) {
                return structure("Pattern", [&](std::string& out) {
                    out += "trigger: ";
                    append_quoted(out, c.trigger);
                    out += ", actions: [";
                    for (size_t i = 0; i < c.actions.size(); ++i) {
                        // The separator goes only between items, so an empty list renders as "[]"
                        // and a single action as ["x"].
                        if (i > 0) out += ", ";
                        append_quoted(out, c.actions[i]);
                    }
                    // frequency goes through std::to_string, so it appears as a bare number.
                    out += "], frequency: " + std::to_string(c.frequency);
                });
            } else {
                // Makes the build fail here if a new content variant is added without a rendering.
                static_assert(std::is_same_v<T, MemContent::Event>);
                return structure("Event", [&](std::string& out) {
                    out += "title: ";
                    append_quoted(out, c.title);
                    out += ", start: ";
                    append_instant(out, c.start);
                    out += ", end: ";
                    // A present end is wrapped as Some(...); an absent one is written as None.
                    if (c.end) {
                        out += "Some(";
                        append_instant(out, *c.end);
                        out += ')';
                    } else {
                        out += "None";
                    }
                });
            }
        },
        content.value);
}

std::string search_summary(const norvex_core::SearchResult& result) {
    const MemContent& content = result.memory.content;
    // A person's name is applied only to facts and preferences. Every other variant, and any
    // result without an owner name, falls through to content_summary.
    if (result.owner_name) {
        if (const auto* f = content.get_if<MemContent::Fact>())
            return norvex_core::named_fact(*f, *result.owner_name);
        if (const auto* p = content.get_if<MemContent::Preference>())
            return norvex_core::named_preference(*p, *result.owner_name);
    }
    return content_summary(content);
}

}  // namespace norvex_python
