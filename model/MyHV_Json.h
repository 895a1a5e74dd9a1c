#pragma once
// Readers for record field values. Fields hold whatever JSON value a dictionary gave them (a number may
// arrive as text); these readers never throw, whatever the value's kind.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/json.h"

namespace MyHV_Json {

// The text held, or "" for any other kind.
const std::string& text(const pf::Json& value);

// True when the value is a text equal to the given one (exact, case-sensitive).
bool isText(const pf::Json& value, std::string_view expected);

// The value as a 64-bit integer: integers as they are, fractions cut toward zero (clamped to the 64-bit
// range), texts by their leading decimal integer after optional blanks and sign (as the platform's
// number-from-text reading does: "12ab" gives 12, "abc" gives 0), every other kind 0.
std::int64_t int64(const pf::Json& value);

// The value as the platform's "%@" format writes it: a text as it is, "" for nothing, otherwise its
// compact JSON text.
std::string formatted(const pf::Json& value);

// The key under which a collection writes a child: the child's id when it is a text, "" when it holds
// nothing, otherwise the id's compact JSON text (dictionary keys are always texts).
std::string keyText(const pf::Json& id);

}  // namespace MyHV_Json
