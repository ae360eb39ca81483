// libFuzzer target: query analysis over any UTF-8 text, as retrieve and search hand a query
// to it: the temporal intent, the terms looked up in stored facts, the keyword words and the
// keyword index's query expression, and the index's segmentation of a text. None may fail;
// every text returned is UTF-8, and the expression quotes every word.
#include <cstdlib>

#include "fuzz_util.h"
#include "subsystems/retrieval.h"
#include "storage/keyword_index.h"
#include "support/segment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = norvex_fuzz::as_text(data, size);
    if (!norvex_fuzz::utf8(text)) return 0;
    (void)norvex_core::detect_temporal_intent(text);
    for (const std::string& term : norvex_core::extract_query_terms(text))
        norvex_fuzz::check_utf8(term);
    const std::vector<std::string> words = norvex_core::text::query_words(text);
    for (const std::string& w : words) norvex_fuzz::check_utf8(w);
    const std::string match = norvex_core::keyword_index::match_any(words);
    if (!words.empty() && (match.front() != '"' || match.back() != '"')) std::abort();
    norvex_fuzz::check_utf8(norvex_core::text::segment_for_index(text));
    return 0;
}
