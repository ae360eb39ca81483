// libFuzzer target: relationship extraction and the inverses added to it, over any UTF-8
// text, as ingest hands a message to it. It must not fail, and every name and relation it
// returns is UTF-8.
#include "fuzz_util.h"
#include "subsystems/relationship.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = norvex_fuzz::as_text(data, size);
    if (!norvex_fuzz::utf8(text)) return 0;
    for (const auto& r : norvex_core::with_inverses(norvex_core::extract_relationships(text))) {
        norvex_fuzz::check_utf8(r.person_a);
        norvex_fuzz::check_utf8(r.person_b);
        norvex_fuzz::check_utf8(r.relation);
    }
    return 0;
}
