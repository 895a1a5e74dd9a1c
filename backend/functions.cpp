#include "backend/functions.h"

#include <algorithm>

namespace backend {

Functions::~Functions() {
    for (auto id : routes_) server_.removeRoute(id);
}

std::optional<IdTokenClaims> verifyBearerHeader(const AccountService& accounts,
                                                const std::optional<std::string>& authorization) {
    static const std::string kScheme = "Bearer ";
    if (!authorization || authorization->rfind(kScheme, 0) != 0) return std::nullopt;
    auto claims = accounts.verifyIdToken(authorization->substr(kScheme.size()));
    if (!claims) return std::nullopt;
    return *claims.value;
}

std::optional<IdTokenClaims> Functions::verifyBearer(const std::optional<std::string>& authorization) const {
    return verifyBearerHeader(accounts_, authorization);
}

std::uint64_t Functions::onRequest(const std::string& method, const std::string& pathPattern, FunctionHandler handler,
                                   bool requireSignIn) {
    auto id = server_.addRoute(
        method, std::string(kPrefix) + pathPattern,
        [this, handler = std::move(handler), requireSignIn](const HttpRequest& request) {
            FunctionRequest call{request, verifyBearer(request.header("Authorization"))};
            if (requireSignIn && !call.caller) {
                HttpResponse denied = HttpResponse::error(401, "A valid ID token is required.");
                denied.headers["WWW-Authenticate"] = "Bearer";
                return denied;
            }
            return handler(call);
        });
    routes_.push_back(id);
    return id;
}

void Functions::remove(std::uint64_t id) {
    server_.removeRoute(id);
    std::erase(routes_, id);
}

}  // namespace backend
