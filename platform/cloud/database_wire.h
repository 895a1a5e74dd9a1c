#pragma once
// What both ends of the database's network protocol compute alike.
#include <string>
#include <string_view>

#include "platform/foundation/json.h"

namespace cloud {

// The ETag of a location's value for conditional writes: the lower-case hex
// SHA-256 of its compact JSON text (object keys sorted), "null" for none.
// The client computes the tag of the value it expects, so a compare-and-set
// needs no read first.
std::string databaseEtag(const pf::Json& value);

// Names one write of one client, so that a write sent again after its answer
// was lost applies once: the server answers a repeat as it answered the first.
inline constexpr const char* kDatabaseWriteIdHeader = "X-Pendrake-Write-Id";
// 1 to 128 of A-Z a-z 0-9 - _.
bool isDatabaseWriteId(std::string_view text);

}  // namespace cloud
