// The video hub of a served back end: it listens where its settings say, is
// carried on the served port, hands out the address clients on other devices
// reach it at, and when it cannot open the rest of the back end serves without it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "backend/account_settings.h"
#include "backend/demo.h"
#include "backend/video_hub.h"
#include "backend/video_hub_rooms.h"
#include "served_wire.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"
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
    auto files = tls_files::makeSelfSignedCertificate(dir.path(), "hub", "IP:127.0.0.1");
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
    auto files = tls_files::makeSelfSignedCertificate(dir.path(), "hub", "IP:127.0.0.1");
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

pf::Json publishedConstant(backend::Backend& b, const char* id) {
    return b.database().value(*pf::tree::Path::parse(std::string("demo/constants/") + id + "/details/value"));
}

// A member in a test room through the served port: connected, its token's member.
std::unique_ptr<hub_wire::WireClient> servedRoomMember(served_wire::ServedFixture& f, const std::string& uid) {
    auto& services = f.backend().services();
    auto member = std::make_unique<hub_wire::WireClient>(f.port());
    EXPECT_EQ(member->handshake(hub_wire::Millis(3000), backend::kVideoHubServedPath), 101);
    member->sendText(pf::Json{{"type", "connect"},
                              {"key", services.videoHub().serviceKey()},
                              {"sessionId", "room:lab"},
                              {"token", backend::videoRoomToken(services.liveStream(), uid)}}
                         .dump());
    auto connected = member->await("connected");
    EXPECT_TRUE(connected);
    if (connected) {
        EXPECT_EQ(connected->value("memberId", ""), uid);
    }
    return member;
}

// One port and one certificate for members on other devices: the hub rides on the served port, and
// the address handed out names it.
TEST(ServedVideoHub, IsCarriedOnTheServedPortAndHandsThatAddressOut) {
    served_wire::ServedFixture f;
    f.carryServedRoutes();
    auto& services = f.backend().services();
    const std::string expected = "ws://127.0.0.1:" + std::to_string(f.port()) + backend::kVideoHubServedPath;
    EXPECT_EQ(services.videoHubAddress(), expected);
    ASSERT_FALSE(backend::publishLiveStreamConstants(f.backend()));
    EXPECT_EQ(publishedConstant(f.backend(), backend::kVideoHubUrlConstant), pf::Json(expected));

    auto anna = servedRoomMember(f, f.annaUid);
    auto bruno = servedRoomMember(f, f.brunoUid);
    EXPECT_EQ(services.videoHub().stats().connections, 2u);
    anna->sendText(pf::Json{{"type", "publish"}}.dump());
    auto published = anna->await("published");
    ASSERT_TRUE(published);
    std::string stream = (*published)["stream"]["id"];
    bruno->sendText(pf::Json{{"type", "subscribe"}, {"streamId", stream}}.dump());
    ASSERT_TRUE(bruno->await("subscribed"));
    // A frame several relay reads long crosses both ways whole.
    std::string payload(300 * 1024, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
    std::string frame = std::string{char(1), char(0)} + std::string(8, '\0') + payload;
    ASSERT_TRUE(anna->sendBinary(frame));
    auto relayed = bruno->next(hub_wire::Millis(5000));
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->opcode, hub_wire::kBinaryOpcode);
    ASSERT_GE(relayed->payload.size(), payload.size());
    EXPECT_TRUE(relayed->payload.compare(relayed->payload.size() - payload.size(), payload.size(), payload) == 0);

    // Without an upgrade the path is no route; the hub's own loopback listener still answers.
    EXPECT_EQ(served_wire::request(f.port(), "GET", backend::kVideoHubServedPath).status, 404);
    hub_wire::WireClient local(services.videoHub().port());
    EXPECT_EQ(local.handshake(), 101);
    // A member that leaves the served connection leaves the hub.
    anna.reset();
    for (int i = 0; i < 100 && services.videoHub().stats().connections > 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 100 && services.videoHub().stats().streams > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(services.videoHub().stats().streams, 0u);
}

// A hub that cannot open (here its certificate is missing) leaves live video off, said loudly, and
// the rest of the back end serving: clients asking for the hub are told why at once.
TEST(ServedVideoHub, AHubThatCannotOpenLeavesTheRestServing) {
    testing_support::LogCapture log;
    served_wire::ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "video_hub", {{"tls_certificate_file", folder + "/missing-cert.pem"}, {"tls_key_file", folder + "/missing-key.pem"}});
    });
    f.carryServedRoutes();
    auto& services = f.backend().services();
    ASSERT_FALSE(services.hasVideoHub());
    EXPECT_NE(services.videoHubProblem().find("certificate"), std::string::npos) << services.videoHubProblem();
    EXPECT_TRUE(log.contains("ERROR: live video is off: " + services.videoHubProblem()));
    EXPECT_THROW(services.videoHub(), std::logic_error);

    // No address of an earlier run stays published.
    ASSERT_FALSE(f.backend().database().updateChildValuesAndWait(
        *pf::tree::Path::parse("demo/constants/" + std::string(backend::kVideoHubUrlConstant) + "/details"),
        {{"value", "ws://127.0.0.1:1/stale"}}));
    ASSERT_FALSE(backend::publishLiveStreamConstants(f.backend()));
    EXPECT_EQ(publishedConstant(f.backend(), backend::kVideoHubUrlConstant), pf::Json(""));
    EXPECT_EQ(services.videoHubAddress(), "");

    hub_wire::WireClient upgrade(f.port());
    EXPECT_EQ(upgrade.handshake(hub_wire::Millis(3000), backend::kVideoHubServedPath), 503);
    EXPECT_NE(upgrade.refusalBody().find("Live video is off"), std::string::npos) << upgrade.refusalBody();
    auto token = served_wire::request(f.port(), "GET", backend::kVideoRoomTokenPath, "",
                                      {{"Authorization", "Bearer " + f.annaToken}});
    EXPECT_EQ(token.status, 503);
    EXPECT_NE(token.body.find("Live video is off"), std::string::npos) << token.body;
    // Everything else serves.
    auto mine = served_wire::request(f.port(), "PUT", "/users/" + f.annaUid + "/note.json?auth=" + f.annaToken, "1");
    EXPECT_EQ(mine.status, 200) << mine.body;
    // Going offline and back reaches every service there is.
    f.backend().setOnline(false);
    f.backend().setOnline(true);
    EXPECT_EQ(served_wire::request(f.port(), "GET", "/users/" + f.annaUid + "/note.json?auth=" + f.annaToken).json(),
              pf::Json(1));
}

}  // namespace
