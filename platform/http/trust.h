#pragma once
// Which authority vouches for which server. A community that signs its own server certificate hands
// its members the authority's PEM file (a self-signed certificate is that file itself); while it is
// registered for the server's host and port, every connection of the process to that server is
// checked against that file instead of the system's trust store: the HTTP clients (Client::shared()
// and any client made without a CA bundle of its own), the video hub's connections and the web
// views. Connections to every other server keep the system's store. The table is the process's one
// place for these settings, so no client of the app can miss them. Any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pf::http {

// Keeps one registration while it lives.
class TrustRegistration {
public:
    virtual ~TrustRegistration() = default;
};

// Registers the authority file for the server the address names ("https://host:port", also a "wss"
// address or one with a path); the newest registration for a server wins while it lives. Nothing when
// the address names no host.
[[nodiscard]] std::unique_ptr<TrustRegistration> trustAuthorityForServer(const std::string& serverAddress,
                                                                         const std::string& authorityFile);

// The authority file registered for the server of the address; empty: the system's trust store.
std::string authorityFileFor(const std::string& address);

// "host:port" of an http(s) or ws(s) address, the host lower-cased and the port defaulted; empty when
// the address names no host.
std::string serverOf(const std::string& address);

// The SHA-256 fingerprints ("AB:CD:...", upper-case) of the certificates in PEM text, in order;
// empty when it holds none.
std::vector<std::string> pemCertificateFingerprints(const std::string& pem);
// The same for one certificate in DER form; empty when it is not one.
std::string derCertificateFingerprint(const std::string& der);

// Whether the chain (DER, the server's certificate first) is valid for the address's host and issued
// by the authority registered for its server; false when none is registered. For engines with a trust
// store of their own (the web views), which ask when the system's store refuses.
bool isChainTrustedFor(const std::string& address, const std::vector<std::string>& derChain);

// The fingerprint of the certificate the server at an https address presents, read without trusting
// it and without sending anything, so a refused connection can tell the member which certificate it
// refused. Nothing when no certificate arrives within the timeout.
std::optional<std::string> serverCertificateFingerprint(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace pf::http
