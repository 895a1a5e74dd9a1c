/*
 * Looks a key up in a JSON object and returns a copy of its value. Both public readers go through
 * the same lookup, so they give identical results.
 */
#include "model/MyHV_JsonReaders.h"

namespace {
std::optional<pf::Json> lookup(const pf::Json& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return std::nullopt;
    auto it = dictionary.find(key);
    if (it == dictionary.end()) return std::nullopt;
    return *it;
}
}  // namespace

std::optional<pf::Json> MyHV_JsonReaders::getJsonString(const pf::Json& dictionary, const std::string& key) {
    return lookup(dictionary, key);
}

std::optional<pf::Json> MyHV_JsonReaders::getJsonNumber(const pf::Json& dictionary, const std::string& key) {
    return lookup(dictionary, key);
}
