// The Chinese reader's place in the build: it reads nothing yet, so a Chinese message files
// only what the rules before it read.
#include "rules/zh_statement_phrases.h"

namespace norvex_core::rules {

void read_zh_statements(std::string_view, std::string_view, std::vector<InferredFact>&,
                        std::vector<InferredPreference>&, std::vector<InferredRelationship>&) {}

}  // namespace norvex_core::rules
