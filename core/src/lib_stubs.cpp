// Placeholders for engine operations whose subsystems have not landed yet. Each subsystem
// defines its operations in its own unit and removes its lines here.
#include "consolidation.h"
#include "lib.h"
#include "retrieval.h"

namespace norvex_core {

namespace {
[[noreturn]] void missing() {
    throw NorvexError::invalid_input("operation not available yet");
}
}  // namespace

MemObject Norvex::ingest(std::string_view, std::string_view, std::optional<std::string_view>,
                         std::optional<float>, std::optional<std::vector<float>>) const {
    missing();
}
MemObject Norvex::add_fact(std::string_view, std::string_view, std::string_view, float,
                           std::string_view, std::optional<std::vector<float>>) const {
    missing();
}
MemObject Norvex::add_preference(std::string_view, std::string_view, float) const {
    missing();
}
std::vector<RetrievalResult> Norvex::retrieve(std::string_view, uint64_t,
                                              std::optional<std::string_view>, std::optional<Uuid>,
                                              std::optional<std::vector<float>>) const {
    missing();
}
Person Norvex::add_person(std::string_view, std::string_view, std::string_view) const {
    missing();
}
std::vector<Belief> Norvex::get_beliefs(float) const {
    missing();
}
Belief Norvex::observe_belief(std::string_view, bool, float) const {
    missing();
}
std::string Norvex::get_context(uint64_t, std::optional<std::string_view>,
                                std::optional<Uuid>) const {
    missing();
}
ConsolidationReport Norvex::run_consolidation() const {
    missing();
}

}  // namespace norvex_core
