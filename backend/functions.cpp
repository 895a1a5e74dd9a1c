/*
 * Mounts handlers on the HTTP server behind a wrapper that checks each call before the handler
 * runs. The wrapper resolves the bearer token to a caller, then parses and tests the deadline, so
 * a missing sign-in answers 401 before a bad or past deadline gets 400 or 408. Route ids are kept
 * in routes_, because the wrappers capture this and the destructor has to unmount them.
 */
#include "backend/functions.h"

#include <algorithm>

#include "platform/cloud/database_wire.h"
#include "platform/foundation/date.h"

namespace backend {

Functions::~Functions() {
    for (auto id : routes_) server_.removeRoute(id);
}

std::optional<IdTokenClaims> verifyBearerHeader(const AccountService& accounts,
                                                const std::optional<std::string>& authorization) {
    static const std::string kScheme = "Bearer ";
    // Matches only at position 0 and by exact case, so "bearer x" yields no claims.
    if (!authorization || authorization->rfind(kScheme, 0) != 0) return std::nullopt;
    auto claims = accounts.verifyIdToken(authorization->substr(kScheme.size()));
    if (!claims) return std::nullopt;
    return *claims.value;
}

std::optional<std::int64_t> deadlineMillisOf(const std::string& text) {
    // Fifteen digits stay below 10^15, so the sum below cannot overflow and needs no check.
    if (text.empty() || text.size() > 15) return std::nullopt;
    std::int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

HttpResponse pastDeadline() { return HttpResponse::error(408, "The call's deadline passed before it could be carried out"); }

std::optional<IdTokenClaims> Functions::verifyBearer(const std::optional<std::string>& authorization) const {
    return verifyBearerHeader(accounts_, authorization);
}

std::uint64_t Functions::onRequest(const std::string& method, const std::string& pathPattern, FunctionHandler handler,
                                   bool requireSignIn) {
    auto id = server_.addRoute(
        method, std::string(kPrefix) + pathPattern,
        [this, handler = std::move(handler), requireSignIn](const HttpRequest& request) {
            // On a route without required sign-in, an invalid token counts as none: the handler
            // still runs, with caller empty.
            FunctionRequest call{request, verifyBearer(request.header("Authorization")), std::nullopt};
            if (requireSignIn && !call.caller) {
                HttpResponse denied = HttpResponse::error(401, "A valid ID token is required.");
                denied.headers["WWW-Authenticate"] = "Bearer";
                return denied;
            }
            if (auto deadline = request.header(cloud::kDatabaseWriteDeadlineHeader)) {
                call.applyBy = deadlineMillisOf(*deadline);
                if (!call.applyBy) return HttpResponse::error(400, "Invalid X-Pendrake-Write-Deadline");
                // Its caller told its member it failed: a server that sat on it (frozen, bytes held on the
                // way) must not carry it out now.
                if (pf::now().millis >= *call.applyBy) return pastDeadline();
            }
            return handler(call);
        });
    routes_.push_back(id);
    return id;
}

void Functions::remove(std::uint64_t id) {
    server_.removeRoute(id);
    // Forgotten here too, so the destructor does not remove the same id again.
    std::erase(routes_, id);
}

}  // namespace backend
