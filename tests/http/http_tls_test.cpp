// Certificate checks against a loopback https server with a certificate made
// for the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "http/loopback_server.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"

using namespace pf::http;

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
    void operator()(X509* x) const { X509_free(x); }
};
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// Writes a self-signed certificate for the given subject alternative name and
// its key as PEM files; false on any OpenSSL failure.
bool makeSelfSigned(const std::string& altName, const std::string& certPath, const std::string& keyPath) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, X509Deleter> cert(X509_new());
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("loopback"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, altName},
                              std::pair{NID_basic_constraints, std::string("critical,CA:TRUE")}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) return false;
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

    std::unique_ptr<FILE, FileCloser> certFile(std::fopen(certPath.c_str(), "w"));
    std::unique_ptr<FILE, FileCloser> keyFile(std::fopen(keyPath.c_str(), "w"));
    if (!certFile || !keyFile) return false;
    return PEM_write_X509(certFile.get(), cert.get()) == 1 &&
           PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

class HttpsTest : public ::testing::Test {
protected:
    // A running https server whose certificate names altName; its PEM is at certPath().
    std::unique_ptr<testing_support::LoopbackServer> startServer(const std::string& altName,
                                                                 const std::function<void(httplib::Server&)>& routes = {}) {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        if (!makeSelfSigned(altName, certPath(), dir_.file("key.pem"))) return nullptr;
        auto server = std::make_unique<testing_support::LoopbackServer>(
            std::make_unique<httplib::SSLServer>(certPath().c_str(), dir_.file("key.pem").c_str()), "https");
        if (!server->server().is_valid()) return nullptr;
        server->server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secure hello", "text/plain");
        });
        if (routes) routes(server->server());
        if (!server->start()) return nullptr;
        return server;
    }
    std::string certPath() const { return dir_.file("cert.pem"); }

    testing_support::TempDir dir_;
};

TEST_F(HttpsTest, UntrustedCertificateIsRefused) {
    auto server = startServer("IP:127.0.0.1");
    ASSERT_TRUE(server);
    Client client;  // system trust store only
    Response r = client.perform(Request(server->url("/hello")));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kErrorPeerFailedVerification) << r.error->description;
    EXPECT_TRUE(r.body.empty());
}

TEST_F(HttpsTest, TrustedCertificateFromTheCaBundleSettingIsAccepted) {
    auto server = startServer("IP:127.0.0.1");
    ASSERT_TRUE(server);
    ClientOptions options;
    options.caBundlePath = certPath();
    Client client(options);
    Response r = client.perform(Request(server->url("/hello")));
    ASSERT_FALSE(r.error) << r.error->description;
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_EQ(r.text(), "secure hello");
}

TEST_F(HttpsTest, TrustedCertificateForAnotherHostIsRefused) {
    auto server = startServer("DNS:elsewhere.example");
    ASSERT_TRUE(server);
    ClientOptions options;
    options.caBundlePath = certPath();
    Client client(options);
    Response r = client.perform(Request(server->url("/hello")));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kErrorPeerFailedVerification) << r.error->description;
}

TEST_F(HttpsTest, ARedirectFromHttpsGoesOnOverHttpsOnly) {
    // Each server's address is known once both listen, before any request.
    std::string toPlain, toSecure;
    std::atomic<int> plainRequests = 0;
    testing_support::LoopbackServer plain;
    plain.server().Get("/hello", [&](const httplib::Request&, httplib::Response& res) {
        ++plainRequests;
        res.set_content("plain hello", "text/plain");
    });
    plain.server().Get("/up", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(toSecure); });
    ASSERT_TRUE(plain.start());
    auto server = startServer("IP:127.0.0.1", [&](httplib::Server& s) {
        s.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(toPlain); });
        s.Get("/to-secure", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(toSecure); });
    });
    ASSERT_TRUE(server);
    toPlain = plain.url("/hello");
    toSecure = server->url("/hello");
    ClientOptions options;
    options.caBundlePath = certPath();
    Client client(options);

    Response refused = client.perform(Request(server->url("/to-plain")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, kErrorUnsupportedProtocol) << refused.error->description;
    EXPECT_EQ(plainRequests.load(), 0);

    Response followed = client.perform(Request(server->url("/to-secure")));
    ASSERT_FALSE(followed.error) << followed.error->description;
    EXPECT_EQ(followed.text(), "secure hello");

    // Plain http may still be sent on to https.
    Response up = client.perform(Request(plain.url("/up")));
    ASSERT_FALSE(up.error) << up.error->description;
    EXPECT_EQ(up.text(), "secure hello");
}

}  // namespace
