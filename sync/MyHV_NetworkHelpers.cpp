/*
 * Filters received database values down to JSON objects, so callers can look up fields in whatever
 * passes without testing its kind.
 */
#include "sync/MyHV_NetworkHelpers.h"

#include <string>

#include "platform/foundation/json.h"
#include "platform/foundation/log.h"

namespace MyHV_NetworkHelpers {

bool usableValue(const pf::Json& value, std::string_view operation) {
    if (value.is_null()) return false;
    if (value.is_object()) return true;
    pf::logLine(std::string(operation) + ": skipping a malformed value");
    return false;
}

}  // namespace MyHV_NetworkHelpers
