#pragma once
// What both ends of the database's network protocol compute alike.
#include <string>

#include "platform/foundation/json.h"

namespace cloud {

// The ETag of a location's value for conditional writes: the lower-case hex
// SHA-256 of its compact JSON text (object keys sorted), "null" for none.
// The client computes the tag of the value it expects, so a compare-and-set
// needs no read first.
std::string databaseEtag(const pf::Json& value);

}  // namespace cloud
