#pragma once
// The JSON value readers the data layer shares with the screens' MyUtils (the live-stream replies are
// read with them). The null-or-empty test of the data layer is MyHV_Utils::isStringEmptyOrNull.
#include <optional>
#include <string>

#include "platform/foundation/json.h"

class MyHV_JsonReaders {
public:
    MyHV_JsonReaders() = delete;

    // The value under key exactly as decoded (a JSON null stays null); nothing
    // when the key is missing or the value given is not a dictionary. No kind
    // check: callers test the kind before they use it.
    static std::optional<pf::Json> getJsonString(const pf::Json& dictionary, const std::string& key);
    static std::optional<pf::Json> getJsonNumber(const pf::Json& dictionary, const std::string& key);
};
