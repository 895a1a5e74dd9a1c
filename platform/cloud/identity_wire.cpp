/*
 * Translates between identity error names and numeric codes by scanning one small table in either
 * direction. Several names share a code, so a name turned into a code and back may change:
 * MISSING_PASSWORD gives 17009, which gives INVALID_PASSWORD.
 */
#include "platform/cloud/identity_wire.h"

#include <array>
#include <utility>

namespace cloud {

namespace {

// Serves both the INTERNAL_ERROR row and the fallback for unknown names, so callers cannot tell
// the two apart.
constexpr std::int64_t kIdentityInternalError = 17999;

// Several names map to one code; the first row of a code is the name the served back end answers with.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 23> kIdentityErrorNames{{
    {"INVALID_CUSTOM_TOKEN", 17000},
    {"CREDENTIAL_MISMATCH", 17002},
    {"USER_DISABLED", 17005},
    {"OPERATION_NOT_ALLOWED", 17006},
    {"EMAIL_EXISTS", 17007},
    {"INVALID_EMAIL", 17008},
    {"INVALID_PASSWORD", 17009},
    {"MISSING_PASSWORD", 17009},
    {"INVALID_LOGIN_CREDENTIALS", 17009},
    {"TOO_MANY_ATTEMPTS_TRY_LATER", 17010},
    {"EMAIL_NOT_FOUND", 17011},
    {"USER_NOT_FOUND", 17011},
    {"INVALID_REFRESH_TOKEN", 17017},
    {"INVALID_ID_TOKEN", 17017},
    {"MISSING_REFRESH_TOKEN", 17017},
    {"NETWORK_REQUEST_FAILED", 17020},
    {"TOKEN_EXPIRED", 17021},
    {"USER_TOKEN_EXPIRED", 17021},
    {"WEAK_PASSWORD", 17026},
    {"EXPIRED_OOB_CODE", 17029},
    {"INVALID_OOB_CODE", 17030},
    {"MISSING_EMAIL", 17034},
    {"INTERNAL_ERROR", kIdentityInternalError},
}};

}  // namespace

// Returns the first row that matches, so the order of rows sharing a code matters.
std::string identityErrorName(std::int64_t code) {
    for (const auto& [name, known] : kIdentityErrorNames) {
        if (known == code) return std::string(name);
    }
    return "INTERNAL_ERROR";
}

std::int64_t identityErrorCode(std::string_view message) {
    // "WEAK_PASSWORD : Password should be at least 6 characters"
    std::string_view name = message.substr(0, message.find(" : "));
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // The comparison is exact and case-sensitive. A message without " : " is compared whole, apart
    // from trailing spaces.
    for (const auto& [known, code] : kIdentityErrorNames) {
        if (known == name) return code;
    }
    return kIdentityInternalError;
}

}  // namespace cloud
