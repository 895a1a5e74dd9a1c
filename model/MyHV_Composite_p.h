#pragma once
// Helpers of the composite records (implementation detail of model/).
#include <memory>

#include "model/MyHV_Mode.h"
#include "platform/foundation/json.h"

namespace myhv_detail {

// Keys of the parts that several records hold.
inline constexpr char kDetails[] = "details";
inline constexpr char kCounters[] = "counters";

// Hands the dictionary's value under key to the part. An absent key, a null value or a missing part
// leaves the part as it is.
template <class Part>
void mergePart(const pf::Json& dictionary, const char* key, const std::shared_ptr<Part>& part) {
    if (!part) return;
    auto it = dictionary.find(key);
    if (it == dictionary.end() || it->is_null()) return;
    part->setFromDictionary(*it);
}

// Writes the part's dictionary in the same mode under key, when the part is present.
template <class Part>
void putPart(pf::Json& out, const char* key, const std::shared_ptr<Part>& part, MyHV_Mode mode) {
    if (part) out[key] = part->getDictionary(mode);
}

}  // namespace myhv_detail
