#pragma once
// JSON from outside: text nested deeper than a bound is refused before it is parsed. The parser itself
// copes with any depth, but copying or walking such a value recurses once per level and would run a
// thread out of stack.

#include <cstddef>
#include <string_view>

#include "platform/foundation/json.h"

namespace pf {

// The deepest nesting of arrays and objects in JSON text; brackets inside strings do not count.
inline std::size_t jsonNestingDepth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Deeper than any value this system stores or exchanges (a database value is at most 32 levels).
inline constexpr std::size_t kMaxJsonNesting = 64;

// The parsed value, or a discarded one for text that is not JSON or is nested deeper than maxDepth.
inline Json parseJsonWithin(std::string_view text, std::size_t maxDepth = kMaxJsonNesting) {
    if (jsonNestingDepth(text) > maxDepth) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace pf
