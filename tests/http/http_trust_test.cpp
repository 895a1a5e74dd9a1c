// The authority registered for a server: every client of the process checks that server's certificate
// against it, and no other server's.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "http/tls_picture_server.h"
#include "platform/foundation/file_util.h"
#include "platform/http/http_client.h"
#include "platform/http/trust.h"
#include "support/test_support.h"

using namespace pf::http;

namespace {

// The certificates of a PEM file in DER form, in order.
std::vector<std::string> derOf(const std::string& pemFile) {
    std::vector<std::string> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pemFile.c_str(), "r"), &BIO_free);
    while (X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        unsigned char* der = nullptr;
        int length = i2d_X509(certificate, &der);
        if (length > 0) out.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        X509_free(certificate);
    }
    return out;
}

class ServerTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ASSERT_TRUE(server.ok());
    }
    testing_support::TempDir dir;
    testing_support::TlsPictureServer server{dir.path()};
};

TEST(ServerTrust, AServerIsItsHostAndPort) {
    struct Case {
        const char* address;
        const char* server;
    } cases[] = {
        {"https://Chat.Example.org:8443/v0/b/x?alt=media", "chat.example.org:8443"},
        {"https://chat.example.org", "chat.example.org:443"},
        {"wss://chat.example.org/video/hub", "chat.example.org:443"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"ws://user:pw@127.0.0.1:9/x", "127.0.0.1:9"},
        {"https://[::1]:8443/a", "[::1]:8443"},
        {"https://host:port/", ""},
        {"ftp://example.org", ""},
        {"chat.example.org:8443", ""},
        {"https:///path", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(serverOf(c.address), c.server) << c.address;
}

// The shared client (what downloads, pictures and the chat engine use) and a client made without a
// bundle of its own load the picture only while the private authority is registered for that server.
TEST_F(ServerTrustTest, TheAuthorityRegisteredForAServerHoldsForEveryClientWhileItLives) {
    Client own;
    auto loads = [&](Client& client) {
        Response r = client.perform(Request(server.pictureAddress()));
        return r.ok() && r.body == testing_support::TlsPictureServer::picture();
    };
    struct Case {
        const char* name;
        std::string registeredFor;
        bool loads;
    } cases[] = {
        {"nothing registered", "", false},
        {"registered for the server", server.base(), true},
        {"registered for the server's address with a path", server.base() + "/v0/b/demo", true},
        {"registered for another port of the host", "https://127.0.0.1:1", false},
        {"registered for another host", "https://localhost:" + server.base().substr(server.base().rfind(':') + 1),
         false},
    };
    for (const auto& c : cases) {
        auto registration =
            c.registeredFor.empty() ? nullptr : trustAuthorityForServer(c.registeredFor, server.authority());
        EXPECT_EQ(loads(Client::shared()), c.loads) << c.name;
        EXPECT_EQ(loads(own), c.loads) << c.name;
    }
    // Once the registration has gone, the system's store judges again.
    Response r = Client::shared().perform(Request(server.pictureAddress()));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kErrorPeerFailedVerification) << r.error->description;

    // The newest registration for a server wins while it lives.
    auto stranger = tls_files::makeSelfSignedCertificate(dir.path(), "stranger", "IP:127.0.0.1");
    ASSERT_FALSE(stranger.authority.empty());
    auto first = trustAuthorityForServer(server.base(), server.authority());
    {
        auto newer = trustAuthorityForServer(server.base(), stranger.authority);
        EXPECT_FALSE(loads(Client::shared()));
    }
    EXPECT_TRUE(loads(Client::shared()));
}

// Engines with a store of their own (the web views) ask about the chain they were shown.
TEST_F(ServerTrustTest, AChainIsJudgedByTheAuthorityRegisteredForItsServer) {
    auto chain = derOf(dir.file("picture-server-cert.pem"));
    ASSERT_EQ(chain.size(), 1u);
    std::string port = server.base().substr(server.base().rfind(':') + 1);
    std::string localhost = "https://localhost:" + port;  // the certificate names 127.0.0.1 only
    auto otherAuthority = tls_files::makeSelfSignedCertificate(dir.path(), "other", "IP:127.0.0.1");
    ASSERT_FALSE(otherAuthority.certificate.empty());
    struct Case {
        const char* name;
        std::string registeredFor;
        std::string authority;
        std::string address;
        std::vector<std::string> chain;
        bool trusted;
    } cases[] = {
        {"its server's authority", server.base(), server.authority(), server.pictureAddress(), chain, true},
        {"nothing registered", "", "", server.pictureAddress(), chain, false},
        {"another authority", server.base(), otherAuthority.authority, server.pictureAddress(), chain, false},
        {"a host the certificate does not name", localhost, server.authority(), localhost + "/x", chain, false},
        {"no certificate", server.base(), server.authority(), server.pictureAddress(), {}, false},
        {"not a certificate", server.base(), server.authority(), server.pictureAddress(), {"not DER"}, false},
    };
    for (const auto& c : cases) {
        auto registration = c.registeredFor.empty() ? nullptr : trustAuthorityForServer(c.registeredFor, c.authority);
        EXPECT_EQ(isChainTrustedFor(c.address, c.chain), c.trusted) << c.name;
    }
}

// A refused certificate is read for its fingerprint, so the member can be told which one was refused.
TEST_F(ServerTrustTest, TheServersCertificateIsReadForItsFingerprintWithoutTrustingIt) {
    std::string certificate = dir.file("picture-server-cert.pem");
    std::string expected = tls_files::sha256Fingerprint(certificate);
    ASSERT_EQ(expected.size(), 95u) << expected;  // 32 bytes as "AB:" pairs
    auto read = serverCertificateFingerprint(server.base(), std::chrono::seconds(10));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(pemCertificateFingerprints(*pf::readWholeFile(certificate)), std::vector<std::string>{expected});
    EXPECT_EQ(derCertificateFingerprint(derOf(certificate).front()), expected);
    EXPECT_NE(pemCertificateFingerprints(*pf::readWholeFile(server.authority())), std::vector<std::string>{expected});
    EXPECT_TRUE(pemCertificateFingerprints("no certificate here").empty());
    EXPECT_FALSE(serverCertificateFingerprint(
        "https://127.0.0.1:" + std::to_string(testing_support::freeLoopbackPort()), std::chrono::seconds(10)));
}

}  // namespace
