#include "platform/http/trust.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/http/http_client.h"

namespace pf::http {

namespace {

struct ServerName {
    std::string host;  // lower-case; an IPv6 address without its brackets
    std::string port;
    bool ipv6 = false;
    std::string key() const { return (ipv6 ? "[" + host + "]" : host) + ":" + port; }
};

std::optional<ServerName> parseServer(const std::string& address) {
    auto sep = address.find("://");
    if (sep == std::string::npos) return std::nullopt;
    std::string scheme = address.substr(0, sep);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string defaultPort = scheme == "https" || scheme == "wss" ? "443"
                              : scheme == "http" || scheme == "ws" ? "80"
                                                                   : "";
    if (defaultPort.empty()) return std::nullopt;
    std::string authority = address.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    ServerName name;
    std::string rest;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        name.host = authority.substr(1, close - 1);
        name.ipv6 = true;
        rest = authority.substr(close + 1);
    } else {
        auto colon = authority.find(':');
        name.host = authority.substr(0, colon);
        rest = colon == std::string::npos ? "" : authority.substr(colon);
    }
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    name.port = rest.size() > 1 ? rest.substr(1) : defaultPort;
    if (name.host.empty() || name.port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    std::transform(name.host.begin(), name.host.end(), name.host.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return name;
}

struct TrustEntry {
    std::uint64_t id;
    std::string server;
    std::string authorityFile;
};

std::mutex g_trustMutex;
std::vector<TrustEntry> g_trust;  // oldest first
std::uint64_t g_nextTrustId = 1;

class Registration final : public TrustRegistration {
public:
    explicit Registration(std::uint64_t id) : id_(id) {}
    ~Registration() override {
        std::lock_guard lock(g_trustMutex);
        std::erase_if(g_trust, [&](const TrustEntry& e) { return e.id == id_; });
    }

private:
    std::uint64_t id_;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "";
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        if (i) out += ':';
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

X509Ptr certificateFromDer(const std::string& der) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
    // Trailing bytes would make it something else than one certificate.
    if (certificate && bytes != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
    return certificate;
}

}  // namespace

std::unique_ptr<TrustRegistration> trustAuthorityForServer(const std::string& serverAddress,
                                                           const std::string& authorityFile) {
    auto server = parseServer(serverAddress);
    if (!server || authorityFile.empty()) return nullptr;
    std::lock_guard lock(g_trustMutex);
    std::uint64_t id = g_nextTrustId++;
    g_trust.push_back({id, server->key(), authorityFile});
    return std::make_unique<Registration>(id);
}

std::string authorityFileFor(const std::string& address) {
    auto server = parseServer(address);
    if (!server) return "";
    std::string key = server->key();
    std::lock_guard lock(g_trustMutex);
    for (auto it = g_trust.rbegin(); it != g_trust.rend(); ++it)
        if (it->server == key) return it->authorityFile;
    return "";
}

std::string serverOf(const std::string& address) {
    auto server = parseServer(address);
    return server ? server->key() : "";
}

std::vector<std::string> pemCertificateFingerprints(const std::string& pem) {
    std::vector<std::string> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) return out;
    while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        auto fingerprint = fingerprintOf(certificate.get());
        if (!fingerprint.empty()) out.push_back(std::move(fingerprint));
    }
    return out;
}

std::string derCertificateFingerprint(const std::string& der) {
    auto certificate = certificateFromDer(der);
    return certificate ? fingerprintOf(certificate.get()) : "";
}

bool isChainTrustedFor(const std::string& address, const std::vector<std::string>& derChain) {
    auto server = parseServer(address);
    std::string file = authorityFileFor(address);
    if (!server || file.empty() || derChain.empty()) return false;
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (!store || X509_STORE_load_file(store.get(), file.c_str()) != 1) return false;
    auto leaf = certificateFromDer(derChain.front());
    if (!leaf) return false;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> intermediates(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    for (std::size_t i = 1; i < derChain.size(); ++i)
        if (auto certificate = certificateFromDer(derChain[i]);
            certificate && sk_X509_push(intermediates.get(), certificate.get()))
            certificate.release();
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), &X509_STORE_CTX_free);
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), leaf.get(), intermediates.get()) != 1) return false;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // A host that reads as an IP address is checked as one, as the HTTP clients do.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server->host.c_str()) != 1) {
        if (server->ipv6 || X509_VERIFY_PARAM_set1_host(param, server->host.c_str(), server->host.size()) != 1)
            return false;
    }
    return X509_verify_cert(context.get()) == 1;
}

std::optional<std::string> serverCertificateFingerprint(const std::string& address, std::chrono::milliseconds timeout) {
    (void)Client::shared();  // libcurl set up for the process
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) return std::nullopt;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Only the handshake: the certificate is read, never trusted, and nothing is sent over the connection.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &info) != CURLE_OK || !info || info->num_of_certs < 1)
        return std::nullopt;
    for (curl_slist* field = info->certinfo[0]; field; field = field->next) {
        std::string_view line(field->data);
        if (line.rfind("Cert:", 0) != 0) continue;
        auto fingerprints = pemCertificateFingerprints(std::string(line.substr(5)));
        if (!fingerprints.empty()) return fingerprints.front();
    }
    return std::nullopt;
}

}  // namespace pf::http
