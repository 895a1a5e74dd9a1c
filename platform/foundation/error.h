#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace pf {

// An error value: a domain, a code and a description. The data layer's generic
// error has an empty domain and code 0 (code 99: a member node or search answer
// is missing). Errors are values; they never cross a component as exceptions.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    static Error generic(std::int64_t code) { return Error{"", code, ""}; }
    bool operator==(const Error&) const = default;
};

using OptError = std::optional<Error>;

std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace pf
