#pragma once
// Function hooks of the back end: HTTP handlers mounted below "/functions" on
// the loopback server, optionally guarded by the caller's ID token
// ("Authorization: Bearer <ID token>"; 401 when missing, malformed, tampered
// or expired). A call that names a deadline (X-Pendrake-Write-Deadline, the
// server's clock) is not carried out once it is past: 408, and the handler
// does not run. Database path triggers are registered on the database engine.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend/account_service.h"
#include "backend/http_server.h"

namespace backend {

struct FunctionRequest {
    HttpRequest http;
    // The verified caller; always set for handlers that require sign-in.
    std::optional<IdTokenClaims> caller;
    // The moment (ms since 1970, the server's clock) after which the caller has given the call up
    // (cloud::kDatabaseWriteDeadlineHeader): a handler that writes checks it again as it writes.
    std::optional<std::int64_t> applyBy;
};

using FunctionHandler = std::function<HttpResponse(const FunctionRequest&)>;

// The claims of a "Bearer <ID token>" header value; nothing when it is not a valid ID token.
std::optional<IdTokenClaims> verifyBearerHeader(const AccountService& accounts,
                                                const std::optional<std::string>& authorization);

// A deadline header's milliseconds: 1 to 15 digits, nothing else.
std::optional<std::int64_t> deadlineMillisOf(const std::string& text);
// The answer to a call whose deadline passed before it was carried out.
HttpResponse pastDeadline();

class Functions {
public:
    static constexpr const char* kPrefix = "/functions";

    Functions(HttpServer& server, const AccountService& accounts) : server_(server), accounts_(accounts) {}
    ~Functions();
    Functions(const Functions&) = delete;
    Functions& operator=(const Functions&) = delete;

    // "http://127.0.0.1:<port>/functions": the base address of the handlers.
    std::string baseUrl() const { return server_.baseUrl() + kPrefix; }

    // pathPattern is a regular expression over the path below the prefix
    // (e.g. "/api/([^/]+)/conversations/([^/]+)"); its groups reach the handler.
    std::uint64_t onRequest(const std::string& method, const std::string& pathPattern, FunctionHandler handler,
                            bool requireSignIn = true);
    void remove(std::uint64_t id);

    // Verifies a bearer header value; nothing when it is not a valid ID token.
    std::optional<IdTokenClaims> verifyBearer(const std::optional<std::string>& authorization) const;

private:
    HttpServer& server_;
    const AccountService& accounts_;
    std::vector<std::uint64_t> routes_;
};

}  // namespace backend
