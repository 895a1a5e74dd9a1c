#pragma once
// Transports that take the cloud clients to a served back end (`pendrake-backend serve`, or a hosted
// service speaking the same protocols) over HTTP(S): the database by its REST and event-stream protocol,
// accounts, storage and push topics by their REST routes. The transports of one back end share one HTTP
// client and its loop: where the server speaks HTTP/2 all their requests and streams go on one connection.
// Each call gives a fresh transport for one client:
//
//   cloud::NetworkOptions options{.baseUrl = "https://chat.example.org:8443"};
//   auto database = cloud::Database::open(cloud::networkDatabase(options));
//   auto auth = cloud::Auth::open(cloud::networkAuth(options));
//
// Certificates are always verified: against the CA file given, else the authority registered for the
// server (platform/http/trust.h; a community that signs its own server certificate hands its members that
// file), else the system's trust store.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/transport.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace pf::http {
class Client;
}

namespace cloud {

struct NetworkOptions {
    // "http://127.0.0.1:8080" or "https://host:port" (a trailing '/' is ignored).
    std::string baseUrl;
    // PEM file of the certificate authorities to trust; empty: the one registered for the server, else the
    // system's trust store.
    std::string caFile;
    // How long a write's acknowledgement waits for the events of its commit on the listens it touches.
    std::chrono::milliseconds ackWait{2000};
    // Reconnection delays: the first retry after reconnectMin, doubling up to reconnectMax.
    std::chrono::milliseconds reconnectMin{250};
    std::chrono::milliseconds reconnectMax{5000};
    // A stream that hears nothing (not even its keep-alive) for this long, plus the few seconds over
    // which a transfer's speed is measured, is taken as lost.
    std::chrono::seconds streamIdle{45};
    // The same for the session, whose loss is the connection's: the served back end sends its keep-alive
    // every 5 s at most, so a server that stops answering (frozen, or a network that drops everything) is
    // noticed in about 15 s, two keep-alives missed before the measuring starts.
    std::chrono::seconds sessionIdle{10};
    // The largest event a listen takes (its first is the whole location): as much as the server holds
    // unread for one client (served.max_unsent_bytes_per_client). Tests lower it to try large data small.
    std::size_t maxListenEventBytes = 64 * 1024 * 1024;
    // The storage bucket; empty: the one the server's configuration names (asked once, when first needed).
    std::string bucket;
    // Where the accounts client keeps the device marks the server gives it at sign-in (one per server
    // and account, shown at the next sign-in so that others' wrong guesses at the account do not lock
    // this device out); none: kept for the transport's life only.
    std::shared_ptr<pf::CredentialStore> deviceMarks;
};

// The base URL in its canonical form (no trailing '/'); an error when it is not an http(s) address.
std::optional<std::string> normalizedBackendUrl(const std::string& url, pf::OptError* error = nullptr);

std::shared_ptr<DatabaseTransport> networkDatabase(NetworkOptions options);
std::shared_ptr<AuthTransport> networkAuth(NetworkOptions options);
std::shared_ptr<StorageTransport> networkStorage(NetworkOptions options);
std::shared_ptr<MessagingTransport> networkMessaging(NetworkOptions options);
// The HTTP client the transports of these options share, for the device's other requests to the same
// server (over HTTP/2 they go on the transports' connection); null when the base URL is not usable.
std::shared_ptr<pf::http::Client> networkHttpClient(const NetworkOptions& options);

// The server's client configuration (GET /v1/config): {"databaseUrl","storageBucket","chat":{...}}.
// Blocks the caller for at most the timeout.
struct NetworkConfigResult {
    std::optional<pf::Json> config;
    pf::OptError error;
};
NetworkConfigResult fetchNetworkConfig(const NetworkOptions& options,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

// Whether the served back end at the base URL can be used from here and, when not, why, in words for
// the member. It asks the server's configuration with the process's trust settings
// (platform/http/trust.h); a certificate that is not trusted is then read for its fingerprint.
struct ServerCheck {
    enum class Outcome {
        Usable,
        BadAddress,             // not an http(s) address
        UnknownHost,            // the name does not resolve
        Unreachable,            // refused, or no answer within the time
        CertificateNotTrusted,  // not signed by a trusted authority, not for this name, expired...
        NoSecureConnection,     // the TLS handshake failed (e.g. not a TLS port)
        NotABackEnd,            // an answer, but not a back end's configuration
    };
    Outcome outcome = Outcome::Usable;
    std::string message;      // empty when usable
    std::string fingerprint;  // SHA-256 of the refused certificate ("AB:CD:..."), when it could be read
    bool usable() const { return outcome == Outcome::Usable; }
};
// Blocks the caller for at most the timeout, and as long again to read a refused certificate.
ServerCheck checkServer(const std::string& baseUrl, std::chrono::milliseconds timeout);

}  // namespace cloud
