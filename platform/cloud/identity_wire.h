#pragma once
// The error names of the hosted identity service's REST answers and the
// FIRAuthErrorDomain codes the clients report. One table for both ends: the
// served back end answers a code with its name, the network transport turns a
// name it receives back into the code.
//
// An error answer is HTTP 400 (500 for INTERNAL_ERROR) with
// {"error":{"code":400,"message":"<NAME>[ : <detail>]","errors":[...]}}.
#include <cstdint>
#include <string>
#include <string_view>

namespace cloud {

// The name the service answers a code with; "INTERNAL_ERROR" for a code it has no name for.
std::string identityErrorName(std::int64_t code);
// The code of a name; the message may go on after the name (" : <detail>"). 17999 (internal error)
// for a name the table does not know.
std::int64_t identityErrorCode(std::string_view name);

}  // namespace cloud
