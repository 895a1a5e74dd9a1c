#pragma once

// The text a JSON value holds, as a copy (it outlives the value), or "" for any other kind: the one
// definition the screens share instead of a file-local copy each.

#include <string>

#include "platform/foundation/json.h"

namespace pf {

inline std::string textOf(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace pf
