#pragma once
// The value type of the whole system: dictionaries, arrays, numbers, texts, null.
#include <nlohmann/json.hpp>

namespace pf {
using Json = nlohmann::json;
}  // namespace pf
