#pragma once
// The database's server-timestamp placeholder, {".sv": "timestamp"}: the database replaces it with its own
// clock (milliseconds since 1970) when it applies a write. Records write it in the server modes; the
// database client resolves it. A dictionary holding it is never read back into a record.
#include "platform/foundation/json.h"

namespace MyHV_ServerValue {

inline constexpr char kKey[] = ".sv";
inline constexpr char kTimestamp[] = "timestamp";

inline const pf::Json& timestamp() {
    static const pf::Json value = pf::Json::object({{kKey, kTimestamp}});
    return value;
}

inline bool isTimestamp(const pf::Json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    auto it = value.find(kKey);
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == kTimestamp;
}

}  // namespace MyHV_ServerValue
