#pragma once

// Helpers the network managers and the managers above them share: one definition each, so files
// compiled together in one unity batch do not bring copies of their own.

#include <string_view>

#include "model/MyHV_Utils.h"
#include "platform/foundation/json_fwd.h"

namespace MyHV_NetworkHelpers {

// The error a request answers with when it fails for no more specific reason (code 0).
inline pf::Error genericError() {
    return MyHV_Utils::createGenericErrorWithCode(0);
}

// A received value: null (node absent or deleted) is ignored silently, anything but an object is
// skipped with a log line naming the operation.
bool usableValue(const pf::Json& value, std::string_view operation);

}  // namespace MyHV_NetworkHelpers
