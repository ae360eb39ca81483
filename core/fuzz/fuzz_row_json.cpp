// libFuzzer target: the readers of the JSON texts stored in memory, person and belief rows.
// The first byte picks the reader, the rest is the column's text, any bytes at all (a damaged
// file holds anything). A reader returns a record or throws JsonError, which the row readers
// turn into a skipped or repaired row; anything else (a crash, another exception) is a fault.
// The timestamp parser of the text columns joins them.
#include <functional>
#include <string_view>

#include "fuzz_util.h"
#include "records/belief.h"
#include "records/person.h"
#include "support/clock.h"
#include "support/json.h"
#include "records/memory.h"

namespace {

using Reader = std::function<void(std::string_view)>;

const Reader kReaders[] = {
    [](std::string_view t) { (void)norvex_core::json::content_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::temporal_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::source_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::salience_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::privacy_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::tags_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::metadata_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::links_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::strings_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::style_from_json(t); },
    [](std::string_view t) { (void)norvex_core::json::observations_from_json(t); },
    [](std::string_view t) { (void)norvex_core::parse_rfc3339(t); },
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Reader& read = kReaders[data[0] % std::size(kReaders)];
    try {
        read(norvex_fuzz::as_text(data + 1, size - 1));
    } catch (const norvex_core::JsonError&) {
    }
    return 0;
}
