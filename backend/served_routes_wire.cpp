/*
 * Reads from a request what a route acts on: a JSON object body, its text fields and the caller
 * whose ID token it shows. Absence and error stay apart: a missing field or token gives an empty
 * value, a field of another type sets a flag, and a token that does not verify becomes a ready
 * 401. A handler looks at the refusal before it relies on an empty uid meaning signed out.
 */
#include "backend/served_routes_wire.h"
#include "platform/foundation/json_parse.h"

namespace backend {

std::optional<pf::Json> jsonObjectBody(const HttpRequest& request) {
    pf::Json body = pf::parseJsonWithin(request.body);
    if (!body.is_object()) return std::nullopt;
    return body;
}

// Sets *wrongType but never clears it, so one flag, false at the start, can serve several fields
// and be tested after the last.
std::optional<std::string> textField(const pf::Json& body, const char* key, bool* wrongType) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        *wrongType = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

HttpResponse invalidTokenResponse(const pf::OptError& why) {
    bool expired = why && why->code == auth_error::kUserTokenExpired;
    HttpResponse response =
        HttpResponse::json(401, {{"error", expired ? "Auth token is expired" : "Could not parse auth token."}});
    response.headers["WWW-Authenticate"] = "Bearer";
    return response;
}

RouteCaller routeCaller(const AccountService& accounts, const HttpRequest& request) {
    RouteCaller caller;
    std::optional<std::string> token;
    if (auto header = request.header("Authorization")) {
        for (std::string_view scheme : {"Bearer ", "Firebase "}) {
            if (header->rfind(scheme, 0) == 0) token = header->substr(scheme.size());
        }
        // "Basic abc" ends here: a header of another scheme is refused even when an auth parameter
        // came too.
        if (!token) {
            caller.refusal = invalidTokenResponse(std::nullopt);
            return caller;
        }
    } else if (request.hasParam("auth")) {
        token = request.param("auth");
    }
    if (!token) return caller;
    auto claims = accounts.verifyIdToken(*token);
    if (!claims) {
        caller.refusal = invalidTokenResponse(claims.error);
        return caller;
    }
    caller.uid = claims.value->uid;
    caller.idToken = std::move(token);
    return caller;
}

HttpResponse uncached(HttpResponse response) {
    response.headers["Cache-Control"] = "no-store";
    return response;
}

}  // namespace backend
