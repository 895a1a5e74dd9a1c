// The accounts routes: the hosted identity service's REST shapes over the
// accounts service. Sign-in keeps the service's throttle and timing; the
// throttle's client is the connection's peer address.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/client_rate.h"
#include "backend/hourly_budget.h"
#include "backend/served_holders.h"
#include "backend/served_limits.h"
#include "backend/served_routes_wire.h"
#include "platform/cloud/identity_wire.h"
#include "platform/foundation/date.h"
#include "platform/foundation/unicode.h"
#include "platform/http/url.h"
#include "platform/foundation/json_parse.h"

namespace backend {

namespace {

// Passwords are at most 4 KiB, tokens well under 2 KiB.
constexpr std::size_t kAccountsMaxBodyBytes = 16 * 1024;

// {"error":{"code":400,"message":"<NAME>[ : <detail>]","errors":[...]}}, 500 for an internal error
// (503 for a full disk, which passes).
HttpResponse identityError(const std::string& name, const std::string& detail = {}, bool diskFull = false) {
    int status = diskFull ? 503 : name == "INTERNAL_ERROR" ? 500 : 400;
    std::string message = detail.empty() ? name : name + " : " + detail;
    return uncached(HttpResponse::json(
        status, {{"error",
                  {{"code", status},
                   {"message", message},
                   {"errors", pf::Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}}));
}

HttpResponse identityError(const pf::Error& error) {
    std::string name = cloud::identityErrorName(error.code);
    if (isNoRoomAuthError(error)) {
        HttpResponse full = identityError(name, error.description, true);
        full.headers["Retry-After"] = "60";
        return full;
    }
    // The hosted service says why a password is weak after the name.
    return identityError(name, error.code == auth_error::kWeakPassword ? error.description : std::string());
}

// A body that is not a JSON object, or a field of the wrong type.
HttpResponse invalidArgument(const std::string& why) { return identityError("INVALID_ARGUMENT", why); }

std::string expiresIn(const AccountService& accounts) { return std::to_string(accounts.idTokenLifetimeSeconds()); }

pf::Json sessionJson(const AccountService& accounts, const AuthSession& session, const char* kind) {
    return {{"kind", kind},
            {"localId", session.account.uid},
            {"email", session.account.email},
            {"emailVerified", session.account.emailVerified},
            {"idToken", session.idToken},
            {"refreshToken", session.refreshToken},
            {"expiresIn", expiresIn(accounts)}};
}

// The e-mail and password of a body; a response when the body is not usable.
struct Credentials {
    std::string email;
    std::string password;
    std::optional<HttpResponse> refusal;
};

Credentials credentialsOf(const HttpRequest& request) {
    Credentials out;
    auto body = jsonObjectBody(request);
    if (!body) {
        out.refusal = invalidArgument("Invalid JSON payload received.");
        return out;
    }
    bool wrongType = false;
    out.email = textField(*body, "email", &wrongType).value_or("");
    out.password = textField(*body, "password", &wrongType).value_or("");
    if (wrongType) out.refusal = invalidArgument("email and password must be strings.");
    return out;
}

// The throttle's client: the peer address the server accepted, or, when a server did not say,
// one client shared by every such caller (never a name the caller sends).
SignInClient signInClientOf(const HttpRequest& request) {
    return request.remoteAddress.empty() ? SignInClient::peer("unknown") : SignInClient::peer(request.remoteAddress);
}

// "a=b&c=d" (percent-encoded, '+' for space) to a JSON object of texts; the first value of a key wins.
pf::Json formBody(const std::string& text) {
    pf::Json out = pf::Json::object();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string pair = text.substr(start, end - start);
        for (char& c : pair) {
            if (c == '+') c = ' ';
        }
        std::size_t eq = pair.find('=');
        auto key = pf::http::percentDecode(pair.substr(0, eq));
        auto value = pf::http::percentDecode(eq == std::string::npos ? std::string() : pair.substr(eq + 1));
        // Texts that are not UTF-8 cannot be JSON texts: they are left out.
        if (key && value && !key->empty() && !out.contains(*key) && pf::unicode::isValidUtf8(*key) &&
            pf::unicode::isValidUtf8(*value)) {
            out[*key] = *value;
        }
        start = end + 1;
    }
    return out;
}

// A client that signed in to an account before shows the mark it was given then. Both ways a header,
// which a hosted service and its clients do not read, so the bodies keep the hosted shapes.
constexpr const char* kDeviceMarkHeader = "X-Pendrake-Device-Mark";

HttpResponse withDeviceMark(HttpResponse response, const AuthSession& session) {
    if (!session.deviceMark.empty()) response.headers[kDeviceMarkHeader] = session.deviceMark;
    return response;
}

// Sign-ins and sign-ups of one client share a rate; over it nothing is hashed.
HttpResponse signInWithPassword(AccountService& accounts, ClientRate& rate, const HttpRequest& request) {
    Credentials c = credentialsOf(request);
    if (c.refusal) return *c.refusal;
    SignInClient client = signInClientOf(request);
    if (!rate.take(client.key())) return identityError("TOO_MANY_ATTEMPTS_TRY_LATER");
    auto session = accounts.signIn(c.email, c.password, client, request.header(kDeviceMarkHeader).value_or(""));
    if (!session) return identityError(*session.error);
    pf::Json out = sessionJson(accounts, *session, "identitytoolkit#VerifyPasswordResponse");
    out["registered"] = true;
    return withDeviceMark(uncached(HttpResponse::json(200, out)), *session);
}

// Each account made stays: a client makes at most its hourly budget of them.
HttpResponse signUp(AccountService& accounts, HourlyBudget& budget, ClientRate& rate, ServedHolders& holders,
                    const HttpRequest& request) {
    Credentials c = credentialsOf(request);
    if (c.refusal) return *c.refusal;
    std::string client = signInClientOf(request).key();
    if (!rate.take(client) || !budget.take(client)) return identityError("TOO_MANY_ATTEMPTS_TRY_LATER");
    auto session = accounts.createUser(c.email, c.password);
    if (!session) return identityError(*session.error);
    holders.signedUp(session->account.uid, client, pf::now().millis);
    return withDeviceMark(
        uncached(HttpResponse::json(200, sessionJson(accounts, *session, "identitytoolkit#SignupNewUserResponse"))),
        *session);
}

HttpResponse signInWithCustomToken(AccountService& accounts, const HttpRequest& request) {
    auto body = jsonObjectBody(request);
    if (!body) return invalidArgument("Invalid JSON payload received.");
    bool wrongType = false;
    auto token = textField(*body, "token", &wrongType);
    if (wrongType) return invalidArgument("token must be a string.");
    if (!token || token->empty()) return identityError("INVALID_CUSTOM_TOKEN");
    auto session = accounts.signInWithCustomToken(*token);
    if (!session) return identityError(*session.error);
    pf::Json out = sessionJson(accounts, *session, "identitytoolkit#VerifyCustomTokenResponse");
    out["isNewUser"] = false;
    return uncached(HttpResponse::json(200, out));
}

HttpResponse sendOobCode(AccountService& accounts, const HttpRequest& request) {
    auto body = jsonObjectBody(request);
    if (!body) return invalidArgument("Invalid JSON payload received.");
    bool wrongType = false;
    auto type = textField(*body, "requestType", &wrongType);
    auto email = textField(*body, "email", &wrongType);
    if (wrongType) return invalidArgument("requestType and email must be strings.");
    if (type != "PASSWORD_RESET") return identityError("INVALID_REQ_TYPE", "Unsupported request parameters.");
    if (auto error = accounts.sendPasswordReset(email.value_or(""))) return identityError(*error);
    return HttpResponse::json(200, {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}});
}

// The uid comes from the refresh token alone: whatever else the body says is not read.
HttpResponse refreshToken(AccountService& accounts, const HttpRequest& request) {
    pf::Json body = pf::parseJsonWithin(request.body);
    if (!body.is_object()) body = formBody(request.body);
    bool wrongType = false;
    auto grant = textField(body, "grant_type", &wrongType);
    auto refresh = textField(body, "refresh_token", &wrongType);
    if (wrongType) return invalidArgument("grant_type and refresh_token must be strings.");
    if (grant != "refresh_token") return identityError("INVALID_GRANT_TYPE");
    if (!refresh || refresh->empty()) return identityError("MISSING_REFRESH_TOKEN");
    auto session = accounts.refreshSession(*refresh);
    if (!session) {
        // The names this endpoint answers with: the table's first name of 17011 is sign-in's.
        if (session.error->code == auth_error::kUserNotFound) return identityError("USER_NOT_FOUND");
        return identityError(*session.error);
    }
    return uncached(HttpResponse::json(200, {{"id_token", session->idToken},
                                             {"refresh_token", session->refreshToken},
                                             {"expires_in", expiresIn(accounts)},
                                             {"token_type", "Bearer"},
                                             {"user_id", session->account.uid}}));
}

}  // namespace

void attachAccountRoutes(HttpServer& server, AccountService& accounts, const ServedRouteLimits& limits,
                         std::shared_ptr<ServedHolders> holders) {
    auto route = [&](const char* path, HttpResponse (*handler)(AccountService&, const HttpRequest&),
                     HttpRouteWork work = HttpRouteWork::Ordinary) {
        server.addRoute(
            "POST", path, [&accounts, handler](const HttpRequest& request) { return handler(accounts, request); },
            kAccountsMaxBodyBytes, work);
    };
    auto rate = std::make_shared<ClientRate>(limits.maxPasswordRequestsPerClientPerMinute,
                                             std::max<std::int64_t>(1, 60000 / limits.maxPasswordRequestsPerClientPerMinute));
    // A request the body refuses hashes nothing and goes at once.
    auto goesFirst = [&accounts](const HttpRequest& request) {
        Credentials c = credentialsOf(request);
        return c.refusal || accounts.signInGoesFirst(c.email, signInClientOf(request),
                                                     request.header(kDeviceMarkHeader).value_or(""));
    };
    server.addRoute(
        "POST", "/v1/accounts:signInWithPassword",
        [&accounts, rate](const HttpRequest& request) { return signInWithPassword(accounts, *rate, request); },
        kAccountsMaxBodyBytes, HttpRouteWork::PasswordHashing, goesFirst);
    auto budget = std::make_shared<HourlyBudget>(limits.maxSignupsPerClientPerHour);
    server.addRoute(
        "POST", "/v1/accounts:signUp",
        [&accounts, budget, rate, holders](const HttpRequest& request) {
            return signUp(accounts, *budget, *rate, *holders, request);
        },
        kAccountsMaxBodyBytes, HttpRouteWork::PasswordHashing, goesFirst);
    route("/v1/accounts:signInWithCustomToken", signInWithCustomToken);
    route("/v1/accounts:sendOobCode", sendOobCode);
    route("/v1/token", refreshToken);
}

}  // namespace backend
