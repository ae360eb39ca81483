// libFuzzer target: fact and preference extraction (the English and Chinese rules) over any
// UTF-8 text, as ingest hands a message to it. It must not fail, and every text it returns is
// UTF-8.
#include "fuzz_util.h"
#include "subsystems/inference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = norvex_fuzz::as_text(data, size);
    if (!norvex_fuzz::utf8(text)) return 0;
    const norvex_core::InferredKnowledge found = norvex_core::extract(text);
    for (const auto& f : found.facts) {
        norvex_fuzz::check_utf8(f.predicate);
        norvex_fuzz::check_utf8(f.object);
    }
    for (const auto& p : found.preferences) {
        norvex_fuzz::check_utf8(p.key);
        norvex_fuzz::check_utf8(p.value);
    }
    return 0;
}
