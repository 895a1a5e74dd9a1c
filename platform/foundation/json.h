#pragma once
// The value type of the whole system: dictionaries, arrays, numbers, texts, null.
//
// Values never convert to or from file paths and are never walked as ranges: without that support the
// library leaves out <filesystem> and <ranges>, which otherwise come with it into every file using JSON
// and double what including it costs. This header is the only place that includes the library, so every
// file sees the same switches.
#define JSON_HAS_FILESYSTEM 0
#define JSON_HAS_EXPERIMENTAL_FILESYSTEM 0
#define JSON_HAS_RANGES 0
#include <nlohmann/json.hpp>

namespace pf {
using Json = nlohmann::json;
}  // namespace pf
