#pragma once

// Helpers the network managers and the managers above them share: one definition each, so files
// compiled together in one unity batch do not bring copies of their own.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// The callback of a write of `written`: it logs `label`, then answers with the object once the
// server took the write, else with the error.
template <class T, class Completion>
auto answerWrite(std::shared_ptr<T> written, Completion completion, std::string label) {
    return [written = std::move(written), completion = std::move(completion), label = std::move(label)](
               pf::OptError error, const auto& /*reference*/) {
        MyHV_Utils::logCurrentMethod(label);
        if (!completion) return;
        if (error) {
            completion(nullptr, std::move(error));
        } else {
            completion(written, std::nullopt);
        }
    };
}

}  // namespace MyHV_NetworkHelpers
