// Query analysis (temporal intent, query terms) and the multi-signal retrieval engine.
#pragma once

#include "types.h"

namespace norvex_core {

// One ranked hit of a retrieval.
struct RetrievalResult {
    MemObject memory;
    float score = 0;
    float relevance = 0;
    float temporal = 0;
    float salience = 0;
    float person_match = 0;
    float channel_match = 0;
};

}  // namespace norvex_core
