// A hub serving wss with a self-signed certificate: the kit's connection
// checks the certificate chain and the host name before it says anything.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "backend/account_settings.h"
#include "backend/video_hub.h"
#include "platform/http/trust.h"
#include "platform/video/video_connection_p.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"
#include "tests/backend/video_hub_wire.h"

namespace {

using pf::video::HubConnection;

// How one connection attempt ends: "connected" once the hub accepted its
// connect message, else why it closed.
std::string tlsConnectOutcome(const std::string& address, const std::string& caFile, const std::string& key) {
    std::mutex mutex;
    std::string outcome;
    HubConnection::Handlers handlers;
    handlers.text = [&](std::string text) {
        auto message = pf::Json::parse(text, nullptr, false);
        std::lock_guard lock(mutex);
        if (message.is_object() && outcome.empty()) outcome = message.value("type", "?");
    };
    handlers.closed = [&](std::string why) {
        std::lock_guard lock(mutex);
        if (outcome.empty()) outcome = "closed: " + why;
    };
    auto connection = HubConnection::open(address, std::move(handlers), caFile);
    if (!connection) return "malformed";
    connection->sendText(pf::Json{{"type", "connect"}, {"key", key}, {"sessionId", "room:lab"}, {"token", "member-anna"}}
                             .dump());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (!outcome.empty() || std::chrono::steady_clock::now() > deadline) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    connection->close();
    std::lock_guard lock(mutex);
    return outcome.empty() ? "no answer" : outcome;
}

TEST(VideoHubTls, OnlyAClientThatTrustsTheHubsCertificateForItsHostConnects) {
    testing_support::TempDir dir;
    auto own = tls_files::makeSelfSignedCertificate(dir.path(), "own", "IP:127.0.0.1");
    auto stranger = tls_files::makeSelfSignedCertificate(dir.path(), "stranger", "IP:127.0.0.1");
    auto elsewhere = tls_files::makeSelfSignedCertificate(dir.path(), "elsewhere", "DNS:hub.elsewhere.example");
    ASSERT_FALSE(own.certificate.empty() || stranger.certificate.empty() || elsewhere.certificate.empty());

    struct Case {
        const char* name;
        tls_files::CertificateFiles served;
        std::string caFile;
        bool connects;
        // The authority registered for the hub's server (the app's way: platform/http/trust.h), if any.
        std::string registered = {};
        bool registeredForAnotherServer = false;
    } cases[] = {
        {"trusts the hub's own certificate", own, own.certificate, true},
        {"trusts nothing but the system's authorities", own, "", false},
        {"trusts another certificate", own, stranger.certificate, false},
        {"trusts a certificate made for another host", elsewhere, elsewhere.certificate, false},
        {"names an authority file that is not there", own, dir.file("missing.pem"), false},
        {"trusts the authority registered for its server", own, "", true, own.authority},
        {"an authority registered for another server is not the hub's", own, "", false, own.authority, true},
        {"its own authority before the one registered", own, stranger.certificate, false, own.authority},
    };
    for (const auto& c : cases) {
        testing_support::TempDir folder;
        auto settings = backend::SettingsFile::open(folder.path());
        settings->updateSection("video_hub", {{"listen_address", "127.0.0.1"},
                                              {"tls_certificate_file", c.served.certificate},
                                              {"tls_key_file", c.served.key}});
        auto hub = backend::VideoHub::open(settings, hub_wire::memberChecks());
        ASSERT_TRUE(hub) << c.name;
        ASSERT_EQ(hub->address().rfind("wss://127.0.0.1:", 0), 0u) << hub->address();
        auto registration =
            c.registered.empty()
                ? nullptr
                : pf::http::trustAuthorityForServer(c.registeredForAnotherServer ? "wss://127.0.0.1:1" : hub->address(),
                                                    c.registered);
        std::string outcome = tlsConnectOutcome(hub->address(), c.caFile, hub->serviceKey());
        if (c.connects)
            EXPECT_EQ(outcome, "connected") << c.name;
        else  // refused over its certificate, before the hub hears anything
            EXPECT_EQ(outcome.rfind("closed: ", 0), 0u) << c.name << ": " << outcome;
        if (!c.connects) {
            EXPECT_NE(outcome.find("certificate"), std::string::npos) << c.name << ": " << outcome;
        }
    }
}

}  // namespace
