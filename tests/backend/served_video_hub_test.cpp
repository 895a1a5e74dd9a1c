// The video hub of a served back end: it listens where its settings say and
// hands out the address clients on other devices reach it at.
#include <gtest/gtest.h>

#include "backend/account_settings.h"
#include "backend/video_hub.h"
#include "support/test_support.h"
#include "tests/backend/hub_tls_certificate.h"
#include "tests/backend/video_hub_wire.h"

namespace {

std::unique_ptr<backend::VideoHub> openServedHub(const std::string& folder, const pf::Json& hubSettings,
                                                 pf::OptError* error = nullptr) {
    auto settings = backend::SettingsFile::open(folder);
    settings->updateSection("video_hub", hubSettings);
    return backend::VideoHub::open(settings, hub_wire::memberChecks(), error);
}

TEST(ServedVideoHub, ListensOnItsAddressAndHandsOutThePublicOne) {
    struct Case {
        pf::Json settings;
        std::string addressPrefix;  // then the port, unless it is the public URL
        bool portFollows;
    } cases[] = {
        {pf::Json::object(), "ws://127.0.0.1:", true},
        // A TLS proxy in front of a loopback hub.
        {{{"public_url", "wss://hub.example.org:9443/"}}, "wss://hub.example.org:9443", false},
        {{{"public_url", "http://not-a-websocket"}}, "ws://127.0.0.1:", true},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        auto hub = openServedHub(dir.path(), c.settings);
        ASSERT_TRUE(hub) << c.settings.dump();
        std::string expected = c.addressPrefix + (c.portFollows ? std::to_string(hub->port()) : std::string());
        EXPECT_EQ(hub->address(), expected) << c.settings.dump();
        // Reached on loopback in every case (a wildcard address includes it).
        hub_wire::WireClient client(hub->port());
        EXPECT_EQ(client.handshake(), 101) << c.settings.dump();
    }
}

TEST(ServedVideoHub, AListenAddressThatIsNoAddressStopsIt) {
    for (const char* bad : {"hub.example.org", "", "999.1.1.1"}) {
        testing_support::TempDir dir;
        pf::OptError error;
        EXPECT_FALSE(openServedHub(dir.path(), {{"listen_address", bad}}, &error)) << bad;
        ASSERT_TRUE(error) << bad;
        EXPECT_NE(error->description.find("listen_address"), std::string::npos);
    }
}

// Plain ws to other devices would carry tokens and media in clear text.
TEST(ServedVideoHub, APlainHubOnlyListensOnLoopback) {
    testing_support::TempDir dir;
    auto files = hub_tls::makeSelfSignedHubCertificate(dir.path(), "hub", "IP:127.0.0.1");
    ASSERT_FALSE(files.certificate.empty());
    struct Case {
        pf::Json settings;
        const char* because;  // in the error
    } cases[] = {
        {{{"listen_address", "0.0.0.0"}}, "not loopback"},
        {{{"listen_address", "::"}}, "not loopback"},
        {{{"listen_address", "192.0.2.7"}, {"public_url", "wss://hub.example.org:9443"}}, "not loopback"},
        {{{"listen_address", "0.0.0.0"}, {"tls_certificate_file", files.certificate}}, "both"},
        {{{"listen_address", "0.0.0.0"}, {"tls_certificate_file", files.certificate}, {"tls_key_file", dir.file("none")}},
         "cannot load"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        pf::OptError error;
        EXPECT_FALSE(openServedHub(folder.path(), c.settings, &error)) << c.settings.dump();
        ASSERT_TRUE(error) << c.settings.dump();
        EXPECT_NE(error->description.find(c.because), std::string::npos) << error->description;
    }
    for (const char* loopback : {"127.0.0.1", "::1"}) {
        testing_support::TempDir folder;
        EXPECT_TRUE(openServedHub(folder.path(), {{"listen_address", loopback}})) << loopback;
    }
}

TEST(ServedVideoHub, WithACertificateItSpeaksOnlyWssOnAnyAddress) {
    testing_support::TempDir dir;
    auto files = hub_tls::makeSelfSignedHubCertificate(dir.path(), "hub", "IP:127.0.0.1");
    ASSERT_FALSE(files.certificate.empty());
    auto hub = openServedHub(dir.path(), {{"listen_address", "0.0.0.0"},
                                          {"tls_certificate_file", files.certificate},
                                          {"tls_key_file", files.key},
                                          {"connect_timeout_ms", 300}});
    ASSERT_TRUE(hub);
    EXPECT_EQ(hub->address(), "wss://127.0.0.1:" + std::to_string(hub->port()));
    // A plain WebSocket upgrade is no TLS handshake.
    hub_wire::WireClient plain(hub->port());
    EXPECT_NE(plain.handshake(), 101);
    // One that never starts its TLS handshake is dropped at the connect deadline.
    hub_wire::WireClient silent(hub->port());
    EXPECT_TRUE(silent.closedWithin(hub_wire::Millis(3000)));
}

}  // namespace
