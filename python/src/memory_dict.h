// A stored memory as the dict that get_memory and list_memories return.
#pragma once

#include "binding.h"
#include "storage/manage_types.h"

namespace norvex_python {

// {"id", "tier", "summary", "content", "channel", "person_id", "created_at", "salience",
//  "superseded_by", "tags"}: content as a dict with a "type" key and the variant's fields,
// instants as timezone-aware UTC datetimes, identifiers as hyphenated text, absent as None.
Ref memory_dict(const norvex_core::StoredMemory& stored);

}  // namespace norvex_python
