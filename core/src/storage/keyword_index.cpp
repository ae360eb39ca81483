// Searchable texts and safe query expressions of the keyword index.
#include "storage/keyword_index.h"

#include "support/segment.h"

namespace norvex_core::keyword_index {

namespace {

// Turns each content alternative into plain text for std::visit, joining parts with single spaces;
// a relationship gives only its relation.
struct Render {
    std::string operator()(const MemContent::Text& t) const { return t.text; }
    std::string operator()(const MemContent::Fact& f) const {
        return f.subject + " " + f.predicate + " " + f.object;
    }
    std::string operator()(const MemContent::Preference& p) const { return p.key + " " + p.value; }
    std::string operator()(const MemContent::Relationship& r) const { return r.relation; }
    std::string operator()(const MemContent::Pattern& p) const {
        std::string out = p.trigger;
        for (const std::string& a : p.actions) out += " " + a;
        return out;
    }
    std::string operator()(const MemContent::Event& e) const { return e.title; }
};

}  // namespace

// Renders the content first, then segments it, so the stored body is already in the index's
// segmented form.
std::string searchable_text(const MemContent& content) {
    return text::segment_for_index(std::visit(Render{}, content.value));
}

std::string match_any(std::string_view query) {
    return match_any(text::query_words(query));
}

// Each word becomes one quoted FTS5 string joined by OR; no words give an empty string. Example:
// {ab"c, d} gives "ab""c" OR "d".
std::string match_any(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        // The separator goes only between words, never before the first.
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : w) {
            if (c == '"') out += '"';  // a quote inside an FTS5 string is doubled
            out += c;
        }
        out += '"';
    }
    return out;
}

}  // namespace norvex_core::keyword_index
