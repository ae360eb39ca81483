// A stored memory as the dict that get_memory and list_memories return.
#pragma once

#include "binding.h"
#include "records/person.h"
#include "records/stored_memory.h"

namespace norvex_python {

// {"id", "tier", "summary", "content", "channel", "person_id", "created_at", "salience",
//  "superseded_by", "tags"}: content as a dict with a "type" key and the variant's fields,
// instants as timezone-aware UTC datetimes, identifiers as hyphenated text, absent as None.
Ref memory_dict(const norvex_core::StoredMemory& stored);

// {"id", "name", "relationship", "interactions", "first_seen", "last_seen", "tags",
//  "identities": [{"channel", "user_id", "username", "display_name"}]}: what get_person and
// list_people return.
Ref person_dict(const norvex_core::Person& person);

}  // namespace norvex_python
