/*
 * Turns a server address into a ready HTTP link and uses it to read the back end's configuration.
 * An address is normalized, paired in makeLink with a client shared between links, and the
 * resulting Link shapes the requests. fetchNetworkConfig runs that chain once, and checkServer
 * translates its result into an outcome and a message for people. Errors raised here carry the
 * domain "pendrake.network", while transport errors pass through unchanged; checkServer relies on
 * that difference. The only state shared between calls is the client map, guarded by its mutex.
 */
#include "platform/cloud/network_link.h"

#include <map>
#include <mutex>
#include <thread>

#include "platform/http/trust.h"
#include "platform/http/url.h"

namespace cloud {

std::optional<std::string> normalizedBackendUrl(const std::string& url, pf::OptError* error) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    bool schemeOk = base.rfind("http://", 0) == 0 || base.rfind("https://", 0) == 0;
    std::string rest = schemeOk ? base.substr(base.find("://") + 3) : std::string();
    // A "?" or "#" is refused because an appended path would end up inside the query or fragment.
    bool ok = schemeOk && !rest.empty() && rest.find_first_of(" \t\r\n?#") == std::string::npos;
    if (!ok) {
        if (error) *error = pf::Error{"pendrake.network", 1, "not an http or https address: " + url};
        return std::nullopt;
    }
    return base;
}

}  // namespace cloud

namespace cloud::net {

pf::http::Request Link::request(pf::http::Method method, const std::string& pathAndQuery,
                                const std::optional<std::string>& idToken) const {
    pf::http::Request r(options.baseUrl + pathAndQuery, method);
    // An empty token counts as no token, so a "Bearer " header without a value is never sent.
    if (idToken && !idToken->empty()) r.headers.set("Authorization", "Bearer " + *idToken);
    // A redirect comes back to the caller as its 3xx status; fetchNetworkConfig then reports it as
    // an error with that code.
    r.followRedirects = false;
    return r;
}

pf::http::Request Link::jsonRequest(pf::http::Method method, const std::string& pathAndQuery,
                                    const std::optional<std::string>& idToken, const pf::Json& body) const {
    auto r = request(method, pathAndQuery, idToken);
    r.headers.set("Content-Type", "application/json");
    r.setBody(body.dump());
    return r;
}

// One client per back end (and trust) for the links alive: the transports of a device share its loop, and
// so one connection to the server where it speaks HTTP/2.
std::shared_ptr<pf::http::Client> sharedClient(const NetworkOptions& options) {
    static std::mutex mutex;
    // Weak pointers keep the map from owning clients: one lives only as long as a link or caller
    // holds it.
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<pf::http::Client>> clients;
    std::lock_guard lock(mutex);
    std::erase_if(clients, [](const auto& entry) { return entry.second.expired(); });
    // A new key creates an empty slot whose lock() yields null, so control falls through to
    // building the client. The mutex stays held until the slot is filled, so two threads cannot
    // build two clients for one key.
    auto& slot = clients[{options.baseUrl, options.caFile}];
    if (auto client = slot.lock()) return client;
    pf::http::ClientOptions clientOptions;
    clientOptions.caBundlePath = options.caFile;
    clientOptions.multiplex = true;
    auto client = std::make_shared<pf::http::Client>(clientOptions);
    slot = client;
    return client;
}

std::shared_ptr<Link> makeLink(NetworkOptions options, pf::OptError* error) {
    auto base = normalizedBackendUrl(options.baseUrl, error);
    if (!base) return nullptr;
    auto link = std::make_shared<Link>();
    options.baseUrl = *base;
    link->client = sharedClient(options);
    link->options = std::move(options);
    return link;
}

// Encodes each key separately, so the joining slashes stay separators. Keys "rooms" and "a" give
// "/rooms/a.json"; an empty path gives "/.json".
std::string databaseUrlPath(const pf::tree::Path& path) {
    std::string out;
    for (const auto& key : path.keys()) out += "/" + pf::http::percentEncode(key);
    return (out.empty() ? "/" : out) + ".json";
}

// Parses without exceptions; an empty or malformed body gives nullopt. Any valid JSON value
// passes, even null or a number, so callers must check the type themselves.
std::optional<pf::Json> jsonBody(const pf::http::Response& response) {
    auto parsed = pf::Json::parse(response.body.begin(), response.body.end(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

bool isUnreachable(const pf::http::Response& response) {
    return response.error.has_value() || response.statusCode == 503;
}

// Nothing joins the thread, so the work must own or share whatever it uses. An exception escaping
// it ends the process.
void runDetached(std::function<void()> work) {
    std::thread(std::move(work)).detach();
}

}  // namespace cloud::net

namespace cloud {

// The returned pointer keeps the client alive after the temporary link is gone. A bad address
// gives null, without the reason.
std::shared_ptr<pf::http::Client> networkHttpClient(const NetworkOptions& options) {
    auto link = net::makeLink(options);
    return link ? link->client : nullptr;
}

NetworkConfigResult fetchNetworkConfig(const NetworkOptions& options, std::chrono::milliseconds timeout) {
    NetworkConfigResult result;
    auto link = net::makeLink(options, &result.error);
    if (!link) return result;
    auto request = link->request(pf::http::Method::Get, "/v1/config", std::nullopt);
    request.timeout = timeout;
    auto response = link->client->perform(request);
    if (response.error) {
        result.error = response.error;
        return result;
    }
    auto body = net::jsonBody(response);
    // A 200 answer that is not a JSON object, such as an HTML page, also fails, and the error then
    // carries code 200.
    if (response.statusCode != 200 || !body || !body->is_object()) {
        result.error = pf::Error{"pendrake.network", response.statusCode,
                                 "the server gave no configuration (HTTP " + std::to_string(response.statusCode) + ")"};
        return result;
    }
    result.config = std::move(*body);
    return result;
}

ServerCheck checkServer(const std::string& baseUrl, std::chrono::milliseconds timeout) {
    using Outcome = ServerCheck::Outcome;
    ServerCheck check;
    NetworkOptions options;
    options.baseUrl = baseUrl;
    auto base = normalizedBackendUrl(baseUrl);
    if (!base) {
        check.outcome = Outcome::BadAddress;
        check.message = "The server must be an address such as https://chat.example.org:8443 (" + baseUrl + ").";
        return check;
    }
    auto fetched = fetchNetworkConfig(options, timeout);
    // Success returns the check as default-constructed. A configuration without "databaseUrl" goes
    // on with no error set and ends as NotABackEnd.
    if (fetched.config && fetched.config->contains("databaseUrl")) return check;
    const pf::OptError& error = fetched.error;
    std::string reason = error ? error->description : "no configuration";
    // The domain is compared before the code, because HTTP statuses and transport codes share one
    // integer field. 503 must come before the next branch, which takes every other answer from the
    // server, such as 404.
    if (error && error->domain != pf::http::kErrorDomain && error->code == 503) {
        check.outcome = Outcome::Unreachable;
        check.message = "The server at " + *base + " is busy (HTTP 503): try again in a moment.";
    } else if (!error || error->domain != pf::http::kErrorDomain) {
        check.outcome = Outcome::NotABackEnd;
        check.message =
            *base + " answers, but it is not a Pendrake server (" + (error ? reason : "no configuration") + ").";
    } else if (error->code == pf::http::kErrorCouldNotResolveHost) {
        check.outcome = Outcome::UnknownHost;
        check.message =
            "The server " + pf::http::serverOf(*base) + " cannot be found: check its name (" + reason + ").";
    } else if (error->code == pf::http::kErrorCouldNotConnect || pf::http::isTimeout(error)) {
        check.outcome = Outcome::Unreachable;
        check.message =
            "The server at " + *base + " cannot be reached: " +
            (pf::http::isTimeout(error) ? "no answer within " + std::to_string(timeout.count() / 1000) + " s"
                                        : "nothing accepts connections there") +
            ". Is it running, and are the address and port right?";
    } else if (error->code == pf::http::kErrorPeerFailedVerification) {
        check.outcome = Outcome::CertificateNotTrusted;
        // This contacts the server again with the same timeout, so the check can take longer than
        // one timeout. If no fingerprint is obtained it stays empty and its line is left out of
        // the message.
        check.fingerprint = pf::http::serverCertificateFingerprint(*base, timeout).value_or("");
        check.message = "The certificate of " + pf::http::serverOf(*base) + " is not trusted (" + reason + ").";
        if (!check.fingerprint.empty()) check.message += "\nIts SHA-256 fingerprint: " + check.fingerprint;
    } else if (error->code == pf::http::kErrorSecureConnectionFailed) {
        check.outcome = Outcome::NoSecureConnection;
        check.message = "No secure connection to " + *base + " (" + reason + "): is it an https port?";
    } else {
        check.outcome = Outcome::Unreachable;
        check.message = "The server at " + *base + " cannot be reached (" + reason + ").";
    }
    return check;
}

}  // namespace cloud
