// Members on one back end joining a video session through its hub.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/foundation/date.h"
#include "platform/http/http_client.h"
#include "video/video_test_support.h"

namespace {

using video_test::colourDistance;
using video_test::kRoom;
using video_test::Member;

// GoogleTest builds a new fixture object for each test, so each one here starts with its own data
// folder, back end and hub.
class VideoSessionTest : public video_test::VideoBackendTest {};

// Samples the middle pixel, which the test pattern fills with the member's colour. A frame must
// have arrived before the call, and a non-null result from watchFirstStream guarantees that.
ui::Color centreOf(const pf::video::Subscriber& s) {
    const ui::Image& frame = *s.view()->lastFrame();
    return frame.pixelAt(frame.size().width / 2, frame.size().height / 2);
}

TEST_F(VideoSessionTest, TwoMembersSeeEachOthersCamera) {
    Member alice(hub, kRoom), bob(hub, kRoom);
    ASSERT_TRUE(alice.join(roomToken("uidAlice")));
    ASSERT_TRUE(alice.publish());
    // Bob comes later: Alice's stream is announced to him after he connects.
    ASSERT_TRUE(bob.join(roomToken("uidBob")));
    ASSERT_TRUE(bob.publish());
    // The id can come from the token alone: neither the hub configuration nor the room name given
    // to bob mentions it.
    EXPECT_EQ(bob.session.memberId(), "uidBob");

    // The first stream announced to each member is the other's, because a member's own stream goes
    // to ownStream and not to created. So watchFirstStream serves both sides without picking a
    // stream by name.
    auto* bobSeesAlice = bob.watchFirstStream();
    auto* aliceSeesBob = alice.watchFirstStream();
    ASSERT_TRUE(bobSeesAlice && aliceSeesBob);
    EXPECT_EQ(bob.created.size(), 1u);  // his own stream is not announced to him
    EXPECT_EQ(bobSeesAlice->stream()->name(), "uidAlice");
    EXPECT_EQ(aliceSeesBob->stream()->name(), "uidBob");
    // By the time the first picture has arrived, subscriberDidConnect must have run once, for this
    // very subscriber.
    EXPECT_EQ(bob.subscribed, std::vector<pf::video::Subscriber*>{bobSeesAlice});
    // JPEG moves a colour a little, a different member's colour a lot.
    EXPECT_LE(colourDistance(centreOf(*bobSeesAlice), pf::video::memberColor("uidAlice")), 12);
    EXPECT_LE(colourDistance(centreOf(*aliceSeesBob), pf::video::memberColor("uidBob")), 12);
    // Gives the tolerance of 12 its meaning: if the two members' colours lay that close together,
    // a picture of the wrong member could pass the checks above.
    EXPECT_GT(colourDistance(pf::video::memberColor("uidAlice"), pf::video::memberColor("uidBob")), 12);
    // Sound flows too (the synthetic tone).
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return bobSeesAlice->stats().audioBytesReceived > 0; }));
}

TEST_F(VideoSessionTest, DisconnectDestroysTheStreamForTheOthers) {
    Member alice(hub, kRoom), bob(hub, kRoom);
    ASSERT_TRUE(alice.join(roomToken("uidAlice")) && alice.publish());
    ASSERT_TRUE(bob.join(roomToken("uidBob")));
    ASSERT_TRUE(bob.watchFirstStream());

    // Operations return an optional error, so EXPECT_FALSE means the request was accepted. The end
    // of the session is reported later through the listener, which is why a wait follows.
    EXPECT_FALSE(alice.session.disconnect());
    // The two reports reach different sessions, so one wait covers both and assumes no order
    // between them.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !bob.destroyed.empty() && alice.disconnects == 1; }));
    EXPECT_EQ(bob.destroyed.front()->streamId(), bob.created.front()->streamId());
    // The session keeps its own list of streams beside what Member recorded, and a destroyed
    // stream has to leave it while Bob stays connected.
    EXPECT_TRUE(bob.session.streams().empty());
    EXPECT_EQ(bob.disconnects, 0);
    // Disconnecting again has nothing to do and reports nothing.
    EXPECT_FALSE(alice.session.disconnect());
    // Lets the main loop deliver a second report, if there were one, before the count is checked.
    // Checking at once would pass whatever was still pending.
    pf::MainRunLoop::runFor(pf::Millis(50));
    EXPECT_EQ(alice.disconnects, 1);
}

TEST_F(VideoSessionTest, UnpublishingAndMutingReachTheOthers) {
    Member alice(hub, kRoom), bob(hub, kRoom);
    ASSERT_TRUE(alice.join(roomToken("uidAlice")) && alice.publish());
    ASSERT_TRUE(bob.join(roomToken("uidBob")));
    auto* watching = bob.watchFirstStream();
    ASSERT_TRUE(watching);

    // Turning video off keeps the stream alive: Bob gets streamChanged, and the stream object he
    // received at creation shows the new state, so created.front() is read below.
    alice.publisher->setPublishVideo(false);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !bob.changed.empty(); }));
    EXPECT_FALSE(bob.created.front()->hasVideo());
    EXPECT_TRUE(bob.created.front()->hasAudio());
    pf::MainRunLoop::runFor(pf::Millis(200));  // frames in flight land
    // Taken after the settling time and compared 400 ms later, so equality means that no video
    // frame arrived in between. A count taken straight after the change could still grow from
    // frames already sent.
    auto frames = watching->stats().videoFramesReceived;
    pf::MainRunLoop::runFor(pf::Millis(400));
    EXPECT_EQ(watching->stats().videoFramesReceived, frames);

    // Unpublishing takes the stream out of the room but leaves Alice in it, so Bob sees a
    // destroyed stream while her disconnect count stays 0.
    EXPECT_FALSE(alice.session.unpublish(*alice.publisher));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !bob.destroyed.empty(); }));
    EXPECT_EQ(alice.disconnects, 0);
}

// Unsubscribing forgets the stream by the key of the entry it erases (under AddressSanitizer or valgrind a
// read of that key after the erase is reported), and a watcher may subscribe again.
TEST_F(VideoSessionTest, UnsubscribingWhileConnectedStopsTheFramesAndMaySubscribeAgain) {
    Member alice(hub, kRoom), bob(hub, kRoom);
    ASSERT_TRUE(alice.join(roomToken("uidAlice")) && alice.publish());
    ASSERT_TRUE(bob.join(roomToken("uidBob")));
    auto* watching = bob.watchFirstStream();
    ASSERT_TRUE(watching);
    EXPECT_FALSE(bob.session.unsubscribe(*watching));
    EXPECT_TRUE(bob.session.unsubscribe(*watching)) << "no longer subscribed";
    EXPECT_FALSE(bob.session.subscribe(*watching));
    // Read after subscribing again, so frames counted during the first subscription cannot satisfy
    // the wait below.
    const auto frames = watching->stats().videoFramesReceived;
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return watching->stats().videoFramesReceived > frames; }));
}

TEST_F(VideoSessionTest, OperationsBeforeConnectingFailAtOnce) {
    Member alice(hub, kRoom);
    pf::video::PublisherSettings settings;
    // Built by hand because Member::publish turns an error into false, while the code and
    // description are checked here. Declared after alice, it is destroyed before the listener it
    // reports to.
    pf::video::Publisher publisher(&alice, settings);
    auto error = alice.session.publish(publisher);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, pf::video::kErrorNotConnected);
    EXPECT_FALSE(error->description.empty());
    // No stream is announced without a connection, so one is made up to have something to
    // subscribe to.
    auto stream = std::make_shared<pf::video::Stream>("nope", "uidX", true, true);
    pf::video::Subscriber subscriber(stream, &alice);
    EXPECT_TRUE(alice.session.subscribe(subscriber));
    EXPECT_TRUE(alice.session.unsubscribe(subscriber));
    EXPECT_FALSE(alice.session.disconnect());  // nothing to leave
    // The synthetic camera previews before anything is published.
    EXPECT_TRUE(publisher.usesSyntheticCamera());
    EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return publisher.view()->lastFrame().has_value(); }));
}

struct RefusedCase {
    const char* name;
    std::string key;  // empty: the hub's key
    std::string sessionId;
    std::string token;  // "{valid}": a valid room token of uidAlice
    std::int64_t code;
    // True when connect() itself returns the error; false when connect() accepts the call and the
    // refusal comes later through sessionDidFail.
    bool atOnce;
};

TEST_F(VideoSessionTest, ABadKeySessionOrTokenFailsTheConnect) {
    std::string valid = roomToken("uidAlice");
    // Comes from the same issuer and names the same member, so the session is all that makes it
    // unfit.
    std::string otherSession = back->services().liveStream().issueToken("1_MX4notaroom", "uidAlice");
    std::string tampered = valid;
    // Puts in a character that is sure to differ: 'A' becomes 'B', and anything else, say 'x',
    // becomes 'A'. A fixed letter would leave the token unchanged whenever it stood there already.
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    const RefusedCase cases[] = {
        {"wrong key", "not-the-key-0123456789", kRoom, valid, pf::video::kErrorWrongKey, false},
        {"unknown conversation session", "", "1_MX4nosuchsession", valid, pf::video::kErrorUnknownSession, false},
        {"malformed room name", "", "room:../etc", valid, pf::video::kErrorUnknownSession, false},
        {"token of another session", "", kRoom, otherSession, pf::video::kErrorInvalidToken, false},
        {"tampered token", "", kRoom, tampered, pf::video::kErrorInvalidToken, false},
        {"garbage token", "", kRoom, "T1==bm90IGEgdG9rZW4=", pf::video::kErrorInvalidToken, false},
        {"empty token", "", kRoom, "", pf::video::kErrorInvalidArgument, true},
        {"empty session", "", "", valid, pf::video::kErrorInvalidArgument, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the wrong key of one case does not carry over to the next.
        pf::video::HubConfig config = hub;
        if (!c.key.empty()) config.apiKey = c.key;
        Member member(config, c.sessionId);
        // Calls connect() directly, since join() stores an immediate error and a reported one in
        // the same field and could not tell them apart.
        if (c.atOnce) {
            auto error = member.session.connect(c.token);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, c.code);
            continue;
        }
        EXPECT_FALSE(member.join(c.token));
        // join() also returns false when its wait runs out, with failure still empty, so this has
        // to hold before the code is read.
        ASSERT_TRUE(member.failure);
        EXPECT_EQ(member.failure->code, c.code) << member.failure->description;
        EXPECT_EQ(member.session.state(), pf::video::Session::State::Disconnected);
    }
    // A hub nobody listens on.
    Member lost({"ws://127.0.0.1:1", hub.apiKey, ""}, kRoom);
    // Key and token are good here, so the connection is what fails.
    EXPECT_FALSE(lost.join(valid));
    ASSERT_TRUE(lost.failure);
    EXPECT_EQ(lost.failure->code, pf::video::kErrorConnectionFailed);
}

TEST_F(VideoSessionTest, ExpiredTokenFailsTheConnect) {
    // The back end is let go before its settings change, and the folder is then opened again with
    // the new value.
    back.reset();
    // With a lifetime of -1 second a token is past its time when issued, so the test need not wait
    // for it to run out.
    backend::SettingsFile::open(dir.path())->updateSection("livestream", {{"token_lifetime_seconds", -1}});
    back = backend::Backend::open(dir.path());
    ASSERT_TRUE(back);
    // SetUp filled hub from the first back end. The new one's address may differ, and dialling the
    // old one would end in a connection error instead of a refused token.
    hub = {back->services().videoHub().address(), back->services().videoHub().serviceKey(), ""};
    Member alice(hub, kRoom);
    EXPECT_FALSE(alice.join(roomToken("uidAlice")));
    ASSERT_TRUE(alice.failure);
    EXPECT_EQ(alice.failure->code, pf::video::kErrorInvalidToken);
}

TEST_F(VideoSessionTest, GoingOfflineDisconnectsEveryMember) {
    Member alice(hub, kRoom), bob(hub, kRoom);
    ASSERT_TRUE(alice.join(roomToken("uidAlice")) && alice.publish());
    ASSERT_TRUE(bob.join(roomToken("uidBob")));
    ASSERT_TRUE(bob.watchFirstStream());

    back->setOnline(false);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return alice.disconnects == 1 && bob.disconnects == 1; }));
    EXPECT_EQ(back->services().videoHub().stats().connections, 0u);
    EXPECT_EQ(back->services().videoHub().stats().streams, 0u);
    // Later joins use new members because Member does not reset connected or failure: reusing
    // alice would leave the outcome of her first join in place.
    Member carol(hub, kRoom);
    EXPECT_FALSE(carol.join(roomToken("uidCarol")));
    EXPECT_EQ(carol.failure->code, pf::video::kErrorConnectionFailed);

    back->setOnline(true);
    // Uses the hub value from before the switch, so this join also shows that the address and key
    // still hold once the back end is online again.
    Member dave(hub, kRoom);
    EXPECT_TRUE(dave.join(roomToken("uidDave")));
}

TEST_F(VideoSessionTest, AStreamIsNamedAfterItsTokenNotItsPublisher) {
    // Mallory calls her publisher "uidBob"; the others still see her own id.
    Member mallory(hub, kRoom, "uidBob"), alice(hub, kRoom);
    ASSERT_TRUE(mallory.join(roomToken("uidMallory")) && mallory.publish());
    // The name set on the publisher stays local to it, while the stream the hub confirms bears the
    // id from the token.
    EXPECT_EQ(mallory.publisher->name(), "uidBob");
    EXPECT_EQ(mallory.ownStream->name(), "uidMallory");
    ASSERT_TRUE(alice.join(roomToken("uidAlice")));
    auto* watching = alice.watchFirstStream();
    ASSERT_TRUE(watching);
    EXPECT_EQ(watching->stream()->name(), "uidMallory");
    EXPECT_LE(colourDistance(centreOf(*watching), pf::video::memberColor("uidMallory")), 12);
}

}  // namespace

namespace {

class ConversationSessionTest : public video_test::VideoBackendTest {
protected:
    // Asks the live-stream endpoint for the conversation's session, as the app does.
    std::optional<std::string> sessionFor(const std::string& conversationId, const backend::AuthSession& member) {
        auto& live = back->services().liveStream();
        auto constants = live.constants(back->services().baseUrl());
        // One timestamp goes into both the checksum and the query; reading the clock twice could
        // make them disagree.
        std::int64_t ts = pf::now().millis;
        const std::string& uid = member.account.uid;
        std::string sum = backend::LiveStreamService::checksum(conversationId, ts, live.keys().sessionInput, uid);
        pf::http::Request request(constants.at("CREATE_SESSION_GROUP_URL") + "?conversationId=" + conversationId +
                                  "&userId=" + uid + "&timestamp=" + std::to_string(ts) + "&checksum=" + sum);
        request.headers.set("Authorization", "Bearer " + member.idToken);
        auto response = pf::http::Client().perform(request);
        if (response.statusCode != 200) return std::nullopt;
        // Decrypting takes the checksum that was sent with the request, so sum must be the same
        // value in both places.
        return backend::LiveStreamService::decryptReply(pf::Json::parse(response.text())["sessionId"],
                                                        live.keys().sessionOutput, sum);
    }
};

TEST_F(ConversationSessionTest, ATokenOpensOnlyTheSessionItWasIssuedFor) {
    auto alice = back->services().accounts().createUser("alice@example.com", "alice-password");
    ASSERT_TRUE(alice);
    auto first = sessionFor("-NconvVideo1", *alice);
    auto second = sessionFor("-NconvVideo2", *alice);
    ASSERT_TRUE(first && second);
    auto& live = back->services().liveStream();
    const std::string& uid = alice->account.uid;

    Member inFirst(hub, *first), inSecond(hub, *second);
    // Shows that such a token works. The join after it presents one issued with the same arguments
    // to the other session, so the refusal is due to the session and not to the member.
    EXPECT_TRUE(inFirst.join(live.issueToken(*first, uid)));
    EXPECT_EQ(inFirst.session.memberId(), uid);
    EXPECT_FALSE(inSecond.join(live.issueToken(*first, uid)));
    EXPECT_EQ(inSecond.failure->code, pf::video::kErrorInvalidToken);
    // A test-room token opens no conversation's session either.
    Member withRoomToken(hub, *first);
    EXPECT_FALSE(withRoomToken.join(roomToken(uid)));
    EXPECT_EQ(withRoomToken.failure->code, pf::video::kErrorInvalidToken);
}

}  // namespace

namespace {

TEST(TestPatternTest, ShowsTheMemberTheFrameAndTheCamera) {
    pf::video::CaptureFormat format;
    // Front and back differ in the camera alone, front and later in the frame number alone, so
    // each comparison below isolates one part of the picture.
    auto front = pf::video::testPatternFrame("uidAlice", pf::video::CameraPosition::Front, 7, format);
    auto back = pf::video::testPatternFrame("uidAlice", pf::video::CameraPosition::Back, 7, format);
    auto later = pf::video::testPatternFrame("uidAlice", pf::video::CameraPosition::Front, 8, format);
    // The regions below are pixel positions for 320x240, so the test stops here if the default
    // format gives another size.
    ASSERT_EQ(front.size().width, 320);
    ASSERT_EQ(front.size().height, 240);
    // No JPEG lies in between, so the tolerance is 1 and not the 12 allowed for received frames.
    EXPECT_LE(colourDistance(front.pixelAt(160, 120), pf::video::memberColor("uidAlice")), 1);
    // The right and bottom edges are excluded: 160, 320, 200, 240 covers columns 160 to 319 and
    // rows 200 to 239. One differing pixel is enough.
    auto differsIn = [](const ui::Image& a, const ui::Image& b, int x0, int x1, int y0, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (!(a.pixelAt(x, y) == b.pixelAt(x, y))) return true;
        return false;
    };
    // The camera label sits bottom right, the counter bottom left, the bar along the top.
    EXPECT_TRUE(differsIn(front, back, 160, 320, 200, 240));
    EXPECT_FALSE(differsIn(front, back, 0, 160, 200, 240));
    EXPECT_TRUE(differsIn(front, later, 0, 160, 200, 240));
    EXPECT_TRUE(differsIn(front, later, 0, 320, 0, 24));
    // Between the bar and the bottom labels nothing may depend on the frame number.
    EXPECT_FALSE(differsIn(front, later, 0, 320, 24, 200));
}

}  // namespace

namespace {

// A hub that takes the connection and never answers: leaving the session (closing the live room, the
// app's exit) must not wait for the handshake.
TEST(VideoSessionLeave, LeavingWhileTheHubNeverAnswersDoesNotWait) {
    // This socket listens but accept() is not called on it. The kernel still completes the TCP
    // connection, so the client gets through and then waits for a WebSocket reply that does not
    // come.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port is left 0, so bind picks a free one. getsockname then writes it into address in
    // network byte order, hence the ntohs below.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // A backlog of 4 has room for the connections of both rounds, as neither is accepted.
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    pf::video::HubConfig silent{"ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "key", ""};
    for (bool disconnectFirst : {true, false}) {
        SCOPED_TRACE(disconnectFirst ? "disconnect, then destroy" : "destroy");
        auto member = std::make_unique<Member>(silent, kRoom);
        ASSERT_FALSE(member->session.connect("token"));
        // Gives the connection time to be made, so that leaving starts in the middle of the
        // handshake and not before it.
        pf::MainRunLoop::runFor(pf::Millis(300));
        EXPECT_EQ(member->session.state(), pf::video::Session::State::Connecting);
        auto start = std::chrono::steady_clock::now();
        if (disconnectFirst) member->session.disconnect();
        // Destruction falls inside the measured time in both rounds; in the second it is the only
        // thing that ends the session.
        member.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }
    ::close(listener);
}

}  // namespace
