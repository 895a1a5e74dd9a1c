#pragma once
// The app's helpers that the data layer shares: the null-or-empty test and the
// JSON value readers. The screens' own helpers live with the screens.
#include <optional>
#include <string>

#include "platform/foundation/json.h"

class MyUtils {
public:
    MyUtils() = delete;

    // YES for nothing, "" and "null" in any letter case; a text of blanks is NO.
    static bool isStringEmptyOrNull(const std::optional<std::string>& text);
    static bool isStringEmptyOrNull(const pf::Json& value);

    // The value under key exactly as decoded (a JSON null stays null); nothing
    // when the key is missing or the value given is not a dictionary. No kind
    // check: callers test the kind before they use it.
    static std::optional<pf::Json> getJsonString(const pf::Json& dictionary, const std::string& key);
    static std::optional<pf::Json> getJsonNumber(const pf::Json& dictionary, const std::string& key);
};
