#include "model/MyUtils.h"

#include "model/MyHV_Utils.h"

bool MyUtils::isStringEmptyOrNull(const std::optional<std::string>& text) {
    return MyHV_Utils::isStringEmptyOrNull(text);
}

bool MyUtils::isStringEmptyOrNull(const pf::Json& value) { return MyHV_Utils::isStringEmptyOrNull(value); }

namespace {
std::optional<pf::Json> lookup(const pf::Json& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return std::nullopt;
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    return *it;
}
}  // namespace

std::optional<pf::Json> MyUtils::getJsonString(const pf::Json& dictionary, const std::string& key) {
    return lookup(dictionary, key);
}

std::optional<pf::Json> MyUtils::getJsonNumber(const pf::Json& dictionary, const std::string& key) {
    return lookup(dictionary, key);
}
