#pragma once
// pf::Json by name only, for headers that pass values along without looking inside them; the files
// that build or read values include platform/foundation/json.h.
#include <nlohmann/json_fwd.hpp>

namespace pf {
using Json = nlohmann::json;
}  // namespace pf
