// Placeholders for engine operations whose subsystems have not landed yet. Each subsystem
// defines its operations in its own unit and removes its lines here.
#include "consolidation.h"
#include "lib.h"
#include "retrieval.h"

namespace norvex_core {

namespace {
[[noreturn]] void missing() { throw NorvexError::invalid_input("operation not available yet"); }
}  // namespace

MemObject Norvex::ingest(std::string_view, std::string_view, std::optional<std::string_view>,
                         std::optional<float>, std::optional<std::vector<float>>) const {
    missing();
}

}  // namespace norvex_core
