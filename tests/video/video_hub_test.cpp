// The hub's wire protocol, spoken by a raw connection: what a client that
// does not use the kit can and cannot make the hub do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "backend/database_engine.h"
#include "backend/demo.h"
#include "platform/foundation/json.h"
#include "platform/http/http_client.h"
#include "platform/video/video_connection_p.h"
#include "platform/video/video_room.h"
#include "video/video_test_support.h"

namespace {

using pf::video::HubConnection;
using video_test::kRoom;
using video_test::Member;

// A hub connection that records every message it receives.
class RawClient {
public:
    explicit RawClient(const std::string& address) {
        HubConnection::Handlers handlers;
        handlers.text = [this](std::string text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(pf::Json::parse(text, nullptr, false));
        };
        handlers.binary = [this](std::string frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
        };
        handlers.closed = [this](std::string) { closed_ = true; };
        connection_ = HubConnection::open(address, std::move(handlers));
    }

    void send(const pf::Json& message) { connection_->sendText(message.dump()); }
    void sendFrame(const std::string& frame) { connection_->sendMedia(frame, pf::video::kVideoFrameKind); }

    // Waits for the first message of that type (from index `from` on).
    std::optional<pf::Json> await(const std::string& type, std::size_t from = 0) {
        std::optional<pf::Json> found;
        pf::MainRunLoop::runUntil([&] {
            std::lock_guard lock(mutex_);
            for (std::size_t i = from; i < texts_.size(); ++i)
                if (texts_[i].is_object() && texts_[i].value("type", "") == type) found = texts_[i];
            return found.has_value();
        });
        return found;
    }
    std::size_t textCount() {
        std::lock_guard lock(mutex_);
        return texts_.size();
    }
    std::vector<std::string> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    bool closed() const { return closed_; }

private:
    std::mutex mutex_;
    std::vector<pf::Json> texts_;
    std::vector<std::string> frames_;
    std::atomic<bool> closed_{false};
    std::shared_ptr<HubConnection> connection_;
};

// A subscriber that stops reading after its handshake: just enough WebSocket
// by hand (upgrade, masked text frames) to subscribe and then stall.
class StalledSubscriber {
public:
    explicit StalledSubscriber(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;  // a small receive buffer: the hub's queue fills sooner
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        writeAll(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        // Reads the upgrade answer up to its blank line, nothing after it.
        std::string answer;
        char c;
        while (answer.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) answer += c;
        upgraded_ = answer.rfind("HTTP/1.1 101", 0) == 0;
    }
    ~StalledSubscriber() { ::close(fd_); }

    bool ready() const { return connected_ && upgraded_; }

    void sendText(const std::string& text) {
        std::string frame;
        frame.push_back(static_cast<char>(0x81));
        if (text.size() < 126) {
            frame.push_back(static_cast<char>(0x80 | text.size()));
        } else {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(text.size() >> 8));
            frame.push_back(static_cast<char>(text.size() & 0xff));
        }
        const char mask[4] = {0x11, 0x22, 0x33, 0x44};
        frame.append(mask, 4);
        for (std::size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<char>(text[i] ^ mask[i % 4]));
        writeAll(frame);
    }

private:
    void writeAll(const std::string& bytes) {
        for (std::size_t sent = 0; sent < bytes.size();) {
            ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    bool upgraded_ = false;
};

class VideoHubTest : public video_test::VideoBackendTest {
protected:
    std::unique_ptr<RawClient> connect(const std::string& uid) {
        auto client = std::make_unique<RawClient>(hub.address);
        client->send({{"type", "connect"}, {"key", hub.apiKey}, {"sessionId", kRoom}, {"token", roomToken(uid)}});
        EXPECT_TRUE(client->await("connected"));
        return client;
    }
    std::string videoFrame(const std::string& streamId, const std::string& payload) {
        return pf::video::packFrame(pf::video::kVideoFrameKind, streamId, pf::video::nowMicros(), payload);
    }
};

TEST_F(VideoHubTest, TheHubNamesStreamsAndStampsFramesItself) {
    auto bob = connect("uidBob");
    bob->send({{"type", "publish"}, {"name", "uidAlice"}, {"id", "chosen"}});
    auto published = bob->await("published");
    ASSERT_TRUE(published);
    std::string bobStream = (*published)["stream"]["id"];
    EXPECT_EQ((*published)["stream"]["name"], "uidBob");

    auto mallory = connect("uidMallory");
    auto announced = mallory->await("streamCreated");
    ASSERT_TRUE(announced);
    EXPECT_EQ((*announced)["stream"]["name"], "uidBob");
    mallory->send({{"type", "publish"}});
    auto malloryPublished = mallory->await("published");
    ASSERT_TRUE(malloryPublished);
    std::string malloryStream = (*malloryPublished)["stream"]["id"];

    auto alice = connect("uidAlice");
    alice->send({{"type", "subscribe"}, {"streamId", bobStream}});
    ASSERT_TRUE(alice->await("subscribed"));
    // Mallory labels her frame with Bob's stream: it still leaves as hers, and
    // Alice, subscribed to Bob only, gets nothing.
    mallory->sendFrame(videoFrame(bobStream, "forged"));
    bob->sendFrame(videoFrame("", "genuine"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !alice->frames().empty(); }));
    pf::MainRunLoop::runFor(pf::Millis(100));
    auto frames = alice->frames();
    ASSERT_EQ(frames.size(), 1u);
    pf::video::MediaFrame frame;
    ASSERT_TRUE(pf::video::unpackFrame(frames[0], &frame));
    EXPECT_EQ(frame.streamId, bobStream);
    EXPECT_EQ(frame.payload, "genuine");
    EXPECT_NE(malloryStream, bobStream);
}

TEST_F(VideoHubTest, OnlySubscribersGetFrames) {
    auto bob = connect("uidBob");
    bob->send({{"type", "publish"}});
    auto published = bob->await("published");
    ASSERT_TRUE(published);
    std::string stream = (*published)["stream"]["id"];
    auto alice = connect("uidAlice");
    auto carol = connect("uidCarol");  // never subscribes

    alice->send({{"type", "subscribe"}, {"streamId", stream}});
    ASSERT_TRUE(alice->await("subscribed"));
    bob->sendFrame(videoFrame("", "one"));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return alice->frames().size() == 1; }));

    alice->send({{"type", "unsubscribe"}, {"streamId", stream}});
    ASSERT_TRUE(alice->await("unsubscribed"));
    for (int i = 0; i < 5; ++i) bob->sendFrame(videoFrame("", "after"));
    pf::MainRunLoop::runFor(pf::Millis(300));
    EXPECT_EQ(alice->frames().size(), 1u);
    EXPECT_TRUE(carol->frames().empty());
    EXPECT_EQ(back->services().videoHub().stats().framesRelayed, 1u);
}

TEST_F(VideoHubTest, MalformedInputIsRefusedWithoutHarm) {
    auto alice = std::make_unique<RawClient>(hub.address);
    // Nothing but connect works before connecting; frames are ignored.
    alice->sendFrame(videoFrame("", "early"));
    alice->send({{"type", "publish"}});
    auto refused = alice->await("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], backend::VideoHub::kNotConnected);

    alice = connect("uidAlice");
    for (const pf::Json& bad : {pf::Json("just text"), pf::Json{{"type", 7}}, pf::Json{{"type", "teleport"}},
                                pf::Json{{"type", "subscribe"}, {"streamId", 12}}, pf::Json{{"type", "flags"}}}) {
        std::size_t before = alice->textCount();
        alice->send(bad);
        EXPECT_TRUE(alice->await("error", before)) << bad.dump();
    }
    alice->sendFrame(std::string("\x01\xff", 2));  // an id longer than the frame
    alice->sendFrame(
        std::string("\x09\x00"
                    "12345678",
                    10));  // unknown kind
    alice->send({{"type", "publish"}});
    EXPECT_TRUE(alice->await("published"));
    std::size_t before = alice->textCount();
    alice->send({{"type", "publish"}});
    auto again = alice->await("error", before);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["code"], backend::VideoHub::kAlreadyPublishing);
    EXPECT_FALSE(alice->closed());
}

TEST_F(VideoHubTest, ARefusedConnectionIsClosed) {
    RawClient client(hub.address);
    client.send({{"type", "connect"}, {"key", "wrong"}, {"sessionId", kRoom}, {"token", roomToken("uidAlice")}});
    auto refused = client.await("error");
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["code"], backend::VideoHub::kWrongKey);
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return client.closed(); }));
}

TEST_F(VideoHubTest, PortAndKeyAreKeptAndPublished) {
    int port = back->services().videoHub().port();
    std::string key = back->services().videoHub().serviceKey();
    EXPECT_GE(key.size(), 32u);
    back.reset();
    back = backend::Backend::open(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->services().videoHub().port(), port);
    EXPECT_EQ(back->services().videoHub().serviceKey(), key);
    // The demo data tells the app where the hub is and which key it wants.
    ASSERT_FALSE(backend::publishLiveStreamConstants(*back));
    auto constant = [&](const std::string& id) {
        return back->database().value(*backend::db::Path::parse("demo/constants/" + id + "/details/value"));
    };
    EXPECT_EQ(constant(backend::kVideoHubUrlConstant), back->services().videoHub().address());
    EXPECT_EQ(constant(backend::kVideoApiKeyConstant), key);
    // A hand-edited setting of the wrong type stops the back end instead of being guessed at.
    back.reset();
    backend::SettingsFile::open(dir.path())->updateSection("video_hub", {{"port", "8080"}});
    pf::OptError refused;
    EXPECT_FALSE(backend::Backend::open(dir.path(), {}, &refused));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->description.find("video_hub.port"), std::string::npos) << refused->description;
    // Another data folder has a key of its own.
    testing_support::TempDir other;
    auto otherBack = backend::Backend::open(other.path());
    ASSERT_TRUE(otherBack);
    EXPECT_NE(otherBack->services().videoHub().serviceKey(), key);
}

TEST_F(VideoHubTest, AStalledSubscriberCostsTheHubAFewFramesAtMost) {
    auto bob = connect("uidBob");
    bob->send({{"type", "publish"}});
    auto published = bob->await("published");
    ASSERT_TRUE(published);
    std::string stream = (*published)["stream"]["id"];

    StalledSubscriber stalled(back->services().videoHub().port());
    ASSERT_TRUE(stalled.ready());
    stalled.sendText(
        pf::Json{{"type", "connect"}, {"key", hub.apiKey}, {"sessionId", kRoom}, {"token", roomToken("uidStalled")}}
            .dump());
    stalled.sendText(pf::Json{{"type", "subscribe"}, {"streamId", stream}}.dump());
    auto& videoHub = back->services().videoHub();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return videoHub.stats().connections == 2; }));
    pf::MainRunLoop::runFor(pf::Millis(100));  // the subscription lands

    // 40 MB of video against a reader that takes nothing: the kernel's buffers
    // take a few MB, the hub keeps at most the one being written and two waiting.
    const std::string payload(64 * 1024, 'x');
    std::size_t maxQueued = 0;
    for (int i = 0; i < 640; ++i) {
        bob->sendFrame(videoFrame("", payload));
        if (i % 16 == 15) {
            pf::MainRunLoop::runFor(pf::Millis(5));
            maxQueued = std::max(maxQueued, videoHub.stats().queuedBytes);
        }
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return videoHub.stats().framesDropped > 0; }, pf::Millis(10000)));
    maxQueued = std::max(maxQueued, videoHub.stats().queuedBytes);
    EXPECT_LE(maxQueued, 3 * (payload.size() + 64));
    EXPECT_EQ(videoHub.stats().connections, 2u);  // slow is not dropped
}

class RoomWatcher : public pf::video::RoomListener {
public:
    void roomDidConnect(pf::video::Room&) override { connected = true; }
    void roomDidFailToConnect(pf::video::Room&, const pf::Error& e) override { failure = e; }
    void roomDidDisconnect(pf::video::Room&, const pf::OptError&) override { ++disconnects; }
    void participantDidConnect(pf::video::Room&, const pf::video::RemoteParticipant& p) override {
        joined.push_back(p.identity);
    }
    void participantDidDisconnect(pf::video::Room&, const pf::video::RemoteParticipant& p) override {
        left.push_back(p.identity);
    }
    void didSubscribeToVideo(pf::video::Room&, const pf::video::RemoteParticipant&,
                             const std::shared_ptr<pf::video::VideoFrameView>& v) override {
        view = v;
    }
    void didUnsubscribeFromVideo(pf::video::Room&, const pf::video::RemoteParticipant&) override { view.reset(); }

    bool connected = false;
    int disconnects = 0;
    pf::OptError failure;
    std::vector<std::string> joined, left;
    std::shared_ptr<pf::video::VideoFrameView> view;
    struct : pf::video::PublisherListener {
        void publisherDidFail(pf::video::Publisher&, const pf::Error&) override {}
    } noPublisherEvents;
};

TEST_F(VideoHubTest, TestRoomsTakeTokensFromTheLoopbackRoute) {
    auto& accounts = back->services().accounts();
    auto alice = accounts.createUser("alice@example.com", "alice-password");
    auto bob = accounts.createUser("bob@example.com", "bob-password");
    ASSERT_TRUE(alice && bob);
    std::string route = back->services().baseUrl() + backend::kVideoRoomTokenPath;

    auto fetch = [&](const std::string& idToken) {
        std::optional<std::string> token;
        pf::OptError error;
        bool done = false;
        pf::video::fetchRoomToken(route, idToken, [&](std::optional<std::string> t, pf::OptError e) {
            token = t;
            error = e;
            done = true;
        });
        pf::MainRunLoop::runUntil([&] { return done; });
        return token;
    };
    EXPECT_FALSE(fetch("not-an-id-token"));
    auto aliceToken = fetch(alice.value->idToken);
    auto bobToken = fetch(bob.value->idToken);
    ASSERT_TRUE(aliceToken && bobToken);

    RoomWatcher aliceSees, bobSees;
    pf::video::Publisher aliceCamera(&aliceSees.noPublisherEvents, {}), bobCamera(&bobSees.noPublisherEvents, {});
    pf::video::Room aliceRoom(hub, &aliceSees), bobRoom(hub, &bobSees);
    ASSERT_FALSE(aliceRoom.connect({*aliceToken, "lab", &aliceCamera}));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return aliceSees.connected; }));
    ASSERT_FALSE(bobRoom.connect({*bobToken, "lab", &bobCamera}));
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return aliceSees.view && bobSees.view && aliceSees.view->lastFrame() && bobSees.view->lastFrame(); }));
    EXPECT_EQ(aliceSees.joined, std::vector<std::string>{bob.value->account.uid});
    EXPECT_EQ(bobRoom.localIdentity(), bob.value->account.uid);
    // A room token opens no conversation's session.
    Member intruder(hub, "1_MX4someconversation");
    EXPECT_FALSE(intruder.join(*aliceToken));

    bobRoom.disconnect();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return bobSees.disconnects == 1 && !aliceSees.left.empty(); }));
    EXPECT_FALSE(aliceSees.view);
    EXPECT_TRUE(aliceRoom.remoteParticipants().empty());
}

}  // namespace
