#pragma once
// What the network transports share: the HTTP client with the configured trust, the base URL, requests
// carrying the caller's ID token, and the database's URL form of a location.
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/network_transport.h"
#include "platform/http/http_client.h"
#include "platform/tree/path.h"

namespace cloud::net {

struct Link {
    NetworkOptions options;  // baseUrl normalised
    std::shared_ptr<pf::http::Client> client;

    // A request to base + pathAndQuery; with a token, "Authorization: Bearer <token>".
    pf::http::Request request(pf::http::Method method, const std::string& pathAndQuery,
                              const std::optional<std::string>& idToken) const;
    pf::http::Request jsonRequest(pf::http::Method method, const std::string& pathAndQuery,
                                  const std::optional<std::string>& idToken, const pf::Json& body) const;
};

// Null when the base URL is not usable (the error says why).
std::shared_ptr<Link> makeLink(NetworkOptions options, pf::OptError* error = nullptr);

// "/a/b.json" with every key percent-encoded; "/.json" for the root.
std::string databaseUrlPath(const pf::tree::Path& path);

// The body as JSON; nothing when it is not JSON.
std::optional<pf::Json> jsonBody(const pf::http::Response& response);

// True when no answer arrived or the server says it cannot serve now (503): the request may be tried
// again later and was not carried out.
bool isUnreachable(const pf::http::Response& response);

// Runs on a thread of its own: network waits never hold the shared pool.
void runDetached(std::function<void()> work);

}  // namespace cloud::net
