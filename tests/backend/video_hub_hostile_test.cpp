// The video hub under hostile input, probed over real sockets: malformed
// messages, clients that never read, idle or piled-up connections and a
// process out of descriptors. The hub runs inside the app, so none of this
// may end the process, and members in a room keep their session meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "backend/backend.h"
#include "backend/services.h"
#include "backend/video_hub.h"
#include "tests/backend/video_hub_wire.h"
#include "support/test_support.h"

namespace {

using backend::VideoHub;
using hub_wire::Millis;
using hub_wire::WireClient;

constexpr char kHostileRoom[] = "room:lab";

// A publishing member and a member watching that stream.
struct WatchedStream {
    std::unique_ptr<WireClient> publisher, viewer;
    std::string streamId;

    // Whether a frame the publisher sends reaches the viewer.
    bool frameArrives(const std::string& payload) {
        std::string frame = std::string("\x01\x00", 2) + std::string(8, '\0') + payload;
        if (!publisher->sendBinary(frame)) return false;
        auto deadline = hub_wire::Clock::now() + Millis(3000);
        while (hub_wire::Clock::now() < deadline) {
            auto message = viewer->next(Millis(200));
            if (message && message->opcode == hub_wire::kBinaryOpcode &&
                message->payload.find(streamId) == 2 && message->payload.size() >= payload.size() &&
                message->payload.compare(message->payload.size() - payload.size(), payload.size(), payload) == 0)
                return true;
            if (message && message->opcode == hub_wire::kCloseOpcode) return false;
        }
        return false;
    }
};

class VideoHubHostileTest : public ::testing::Test {
protected:
    void openHub(const pf::Json& limits = pf::Json::object()) {
        settings = backend::SettingsFile::open(dir.path());
        if (!limits.empty()) settings->updateSection("video_hub", limits);
        pf::OptError error;
        hub = VideoHub::open(settings, hub_wire::memberChecks(), &error);
        ASSERT_TRUE(hub) << (error ? error->description : "");
    }

    pf::Json connectMessage(const std::string& uid) const {
        return {{"type", "connect"}, {"key", hub->serviceKey()}, {"sessionId", kHostileRoom}, {"token", "member-" + uid}};
    }

    // A WebSocket upgraded but not connected.
    std::unique_ptr<WireClient> stranger(int receiveBuffer = 0) {
        auto c = std::make_unique<WireClient>(hub->port(), receiveBuffer);
        EXPECT_EQ(c->handshake(), 101);
        return c;
    }

    std::unique_ptr<WireClient> member(const std::string& uid, int receiveBuffer = 0) {
        auto c = stranger(receiveBuffer);
        c->sendText(connectMessage(uid).dump());
        EXPECT_TRUE(c->await("connected")) << uid;
        return c;
    }

    WatchedStream watchedStream(const std::string& publisherUid, const std::string& viewerUid) {
        WatchedStream s;
        s.publisher = member(publisherUid);
        s.publisher->sendText(R"({"type":"publish"})");
        auto published = s.publisher->await("published");
        EXPECT_TRUE(published);
        if (published) s.streamId = (*published)["stream"]["id"];
        s.viewer = member(viewerUid);
        s.viewer->sendText(pf::Json{{"type", "subscribe"}, {"streamId", s.streamId}}.dump());
        EXPECT_TRUE(s.viewer->await("subscribed"));
        return s;
    }

    // Waits (bounded) for the hub's statistics to satisfy what.
    template <typename What>
    bool statsBecome(What what, Millis timeout = Millis(5000)) {
        auto deadline = hub_wire::Clock::now() + timeout;
        while (hub_wire::Clock::now() < deadline) {
            if (what(hub->stats())) return true;
            std::this_thread::sleep_for(Millis(10));
        }
        return what(hub->stats());
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    std::unique_ptr<VideoHub> hub;
};

// The text of a message: the valid one with field replaced by valueText, or
// left out when valueText is empty.
std::string withField(pf::Json valid, const std::string& field, const std::string& valueText) {
    valid.erase(field);
    std::string text = valid.dump();
    if (valueText.empty()) return text;
    text.pop_back();  // the closing brace
    return text + ",\"" + field + "\":" + valueText + "}";
}

std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string deepObject(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
}
std::string hugeText(std::size_t bytes) { return "\"" + std::string(bytes, 'a') + "\""; }

struct MalformedCase {
    std::string label;
    std::string text;
};

// Every way a field can be wrong: another type, null, nested, too long, missing.
std::vector<MalformedCase> fieldCases(const pf::Json& valid, const std::string& field, bool isText,
                                      std::size_t longest) {
    std::vector<std::pair<std::string, std::string>> values = {
        {"number", "5"},         {"negative", "-1.5"},  {"null", "null"},         {"array", "[\"x\"]"},
        {"object", "{\"a\":1}"}, {"empty array", "[]"}, {"nested", nestedArrays(20000)},
        {"huge", hugeText(900 * 1024)},
    };
    if (isText) {
        values.push_back({"boolean", "true"});
        values.push_back({"too long", hugeText(longest + 1)});
        values.push_back({"missing", ""});
    } else {
        values.push_back({"text", "\"yes\""});
        values.push_back({"two", "2"});
        values.push_back({"zero", "0"});
    }
    std::vector<MalformedCase> cases;
    std::string type = valid["type"];
    for (const auto& [label, value] : values) cases.push_back({type + "." + field + " " + label, withField(valid, field, value)});
    return cases;
}

// Not a message at all, or no text type.
std::vector<MalformedCase> wholeMessageCases() {
    return {{"not JSON", "{\"type\":"},
            {"empty", ""},
            {"array", "[1,2]"},
            {"text", "\"connect\""},
            {"number", "42"},
            {"null", "null"},
            {"no type", "{}"},
            {"type number", "{\"type\":7}"},
            {"type null", "{\"type\":null}"},
            {"type array", "{\"type\":[\"connect\"]}"},
            {"type object", "{\"type\":{\"connect\":true}}"},
            {"type nested", "{\"type\":" + nestedArrays(20000) + "}"},
            {"nested document", nestedArrays(200000)},
            {"deep object", deepObject(50000)}};
}

// Sends each case and expects an error frame of that code naming request.
void expectErrors(WireClient& client, const std::vector<MalformedCase>& cases, int code, const std::string& request) {
    for (const auto& c : cases) {
        ASSERT_TRUE(client.sendText(c.text)) << c.label;
        auto error = client.await("error");
        ASSERT_TRUE(error) << c.label;
        EXPECT_EQ((*error)["code"], code) << c.label << ": " << error->dump();
        EXPECT_TRUE((*error)["message"].is_string()) << c.label;
        EXPECT_EQ((*error)["request"], request) << c.label;
    }
}

TEST_F(VideoHubHostileTest, EveryMalformedMessageIsAnsweredWithAnErrorAndHarmsNobody) {
    // The stranger connects only at the end, after all the cases: on a slow build they take longer
    // than the default time a connection has to connect, which is not what this test is about.
    openHub({{"connect_timeout_ms", 120000}});
    WatchedStream room = watchedStream("uidAnna", "uidBruno");
    ASSERT_TRUE(room.frameArrives("before"));
    auto stranger = this->stranger();
    auto carla = member("uidCarla");

    const pf::Json connect = connectMessage("uidDora");
    std::vector<MalformedCase> connectCases;
    for (const char* field : {"key", "sessionId", "token"})
        for (auto& c : fieldCases(connect, field, true, 4096)) connectCases.push_back(std::move(c));
    expectErrors(*stranger, connectCases, VideoHub::kBadMessage, "connect");
    expectErrors(*stranger, wholeMessageCases(), VideoHub::kBadMessage, "");
    // Before connecting, every other type is refused whatever its fields.
    for (const char* type : {"publish", "unpublish", "subscribe", "unsubscribe", "flags"})
        expectErrors(*stranger, {{type, pf::Json{{"type", type}, {"streamId", 5}, {"hasAudio", "yes"}}.dump()}},
                     VideoHub::kNotConnected, type);

    expectErrors(*carla, wholeMessageCases(), VideoHub::kBadMessage, "");
    expectErrors(*carla, {{"unknown type", R"({"type":"teleport"})"}}, VideoHub::kBadMessage, "teleport");
    expectErrors(*carla, {{"huge unknown type", "{\"type\":" + hugeText(900 * 1024) + "}"}}, VideoHub::kBadMessage, "");
    expectErrors(*carla, {{"connect again, malformed", withField(connect, "key", "5")}}, VideoHub::kBadMessage, "connect");
    for (const char* type : {"subscribe", "unsubscribe"})
        expectErrors(*carla, fieldCases({{"type", type}, {"streamId", room.streamId}}, "streamId", true, 64),
                     VideoHub::kBadMessage, type);
    for (const char* field : {"hasAudio", "hasVideo"}) {
        expectErrors(*carla, fieldCases({{"type", "publish"}, {"hasAudio", true}, {"hasVideo", true}}, field, false, 0),
                     VideoHub::kBadMessage, "publish");
        // The publisher's own flags: a bad one changes neither flag.
        expectErrors(*room.publisher,
                     fieldCases({{"type", "flags"}, {"hasAudio", true}, {"hasVideo", true}}, field, false, 0),
                     VideoHub::kBadMessage, "flags");
    }

    // Everyone is still there and works.
    EXPECT_FALSE(stranger->ended());
    EXPECT_FALSE(carla->ended());
    EXPECT_EQ(hub->stats().connections, 4u);
    EXPECT_TRUE(room.frameArrives("after"));
    stranger->sendText(connectMessage("uidDora").dump());
    EXPECT_TRUE(stranger->await("connected"));
    carla->sendText(pf::Json{{"type", "subscribe"}, {"streamId", room.streamId}}.dump());
    EXPECT_TRUE(carla->await("subscribed"));
    carla->sendText(R"({"type":"publish","hasVideo":false})");
    auto published = carla->await("published");
    ASSERT_TRUE(published);
    EXPECT_EQ((*published)["stream"]["hasVideo"], false);
    EXPECT_EQ((*published)["stream"]["hasAudio"], true);
}

// Should a check still throw, only the connection that led to it ends.
TEST_F(VideoHubHostileTest, AnErrorInOneConnectionEndsOnlyThatConnection) {
    settings = backend::SettingsFile::open(dir.path());
    VideoHub::Checks checks = hub_wire::memberChecks();
    auto plain = checks.tokenMember;
    checks.tokenMember = [plain](const std::string& token, const std::string& session) -> std::optional<std::string> {
        if (token == "member-boom") throw std::runtime_error("a failing check");
        return plain(token, session);
    };
    hub = VideoHub::open(settings, checks);
    ASSERT_TRUE(hub);
    WatchedStream room = watchedStream("uidAnna", "uidBruno");
    auto doomed = stranger();
    doomed->sendText(connectMessage("boom").dump());
    EXPECT_TRUE(doomed->closedWithin(Millis(3000)));
    EXPECT_TRUE(room.frameArrives("still here"));
    EXPECT_TRUE(member("uidCarla"));
}

// A client that sends without ever reading piles up replies: once they pass
// the limit it is dropped, and what it held is given back.
TEST_F(VideoHubHostileTest, AClientThatNeverReadsIsDropped) {
    constexpr std::size_t kMaxReplyBytes = 16 * 1024;
    openHub({{"max_queued_replies", 64}, {"max_queued_reply_bytes", kMaxReplyBytes}});
    WatchedStream room = watchedStream("uidAnna", "uidBruno");
    auto flooder = member("uidMallory", 4096);

    // Each of these earns an error frame. 200,000 of them would queue about
    // 18 MB of replies for a client that never reads.
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += WireClient::frame(hub_wire::kTextOpcode, R"({"type":"teleport"})");
    std::size_t maxQueued = 0;
    auto deadline = hub_wire::Clock::now() + Millis(20000);
    for (int round = 0; round < 200 && flooder->pushWithoutReading(batch, deadline); ++round)
        maxQueued = std::max(maxQueued, hub->stats().queuedReplyBytes);
    maxQueued = std::max(maxQueued, hub->stats().queuedReplyBytes);
    EXPECT_TRUE(statsBecome([](const VideoHub::Stats& s) { return s.connections == 2; }))
        << "the client that does not read is still connected";
    EXPECT_LE(maxQueued, 2 * kMaxReplyBytes);
    EXPECT_TRUE(statsBecome([](const VideoHub::Stats& s) { return s.queuedReplyBytes == 0; }));
    EXPECT_TRUE(statsBecome([](const VideoHub::Stats& s) { return s.connectionsAlive == 2; }))
        << "the dropped connection was not freed";
    EXPECT_TRUE(room.frameArrives("meanwhile"));
    EXPECT_TRUE(member("uidCarla"));
}

// A connection must connect within connect_timeout_ms; one that did stays.
TEST_F(VideoHubHostileTest, AnIdleConnectionThatNeverConnectsIsClosed) {
    openHub({{"connect_timeout_ms", 300}});
    auto silent = std::make_unique<WireClient>(hub->port());  // not even the upgrade
    auto upgraded = stranger();
    auto chatty = stranger();  // talks, but never connects
    chatty->sendText(R"({"type":"publish"})");
    EXPECT_TRUE(chatty->await("error"));
    auto anna = member("uidAnna");

    EXPECT_TRUE(silent->closedWithin(Millis(3000)));
    auto notice = upgraded->await("error", Millis(3000));
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["code"], VideoHub::kNotConnected);
    EXPECT_EQ((*notice)["request"], "connect");
    EXPECT_TRUE(upgraded->closedWithin(Millis(3000)));
    EXPECT_TRUE(chatty->closedWithin(Millis(3000)));

    anna->sendText(R"({"type":"publish"})");
    EXPECT_TRUE(anna->await("published"));
    EXPECT_FALSE(anna->ended());
    EXPECT_TRUE(statsBecome([](const VideoHub::Stats& s) { return s.connections == 1 && s.connectionsAlive == 1; }));
}

// Waits (bounded) for one byte on fd; 0 when none came.
char readByte(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || ::read(fd, &byte, 1) != 1) return 0;
    return byte;
}

// One client holds at most max_connections_per_client connections; beyond that
// it is answered 503 and closed while other clients, and members, connect.
TEST_F(VideoHubHostileTest, ConnectionsBeyondTheCapAreRefused) {
    openHub({{"max_connections_per_client", 3}});
    // Another local account (a forked child that drops to "nobody") fills its
    // cap with idle connections and holds them while members come and go.
    pid_t child = -1;
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    if (::geteuid() == 0) {
        int port = hub->port();
        child = ::fork();
        if (child == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            std::vector<std::unique_ptr<WireClient>> held;
            bool admitted = true;
            for (int i = 0; i < 3; ++i) {
                held.push_back(std::make_unique<WireClient>(port));
                admitted = admitted && held.back()->handshake() == 101;
            }
            WireClient beyond(port);
            char verdict = !admitted ? 'a' : beyond.handshake() == 503 && beyond.closedWithin(Millis(3000)) ? 'r' : 'x';
            (void)!::write(ready[1], &verdict, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        EXPECT_EQ(readByte(ready[0], Millis(10000)), 'r') << "the fourth connection of another account was admitted";
    } else {
        std::printf("not root: another account's connections are not tried\n");
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(release[0]);

    WatchedStream room = watchedStream("uidAnna", "uidBruno");
    EXPECT_TRUE(room.frameArrives("while the cap is held"));
    auto third = member("uidCarla");
    WireClient fourth(hub->port());
    EXPECT_EQ(fourth.handshake(), 503);
    EXPECT_TRUE(fourth.closedWithin(Millis(3000)));
    third.reset();  // a slot is free again once one closes
    bool admitted = false;
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        WireClient again(hub->port());
        admitted = again.handshake() == 101;
        if (!admitted) std::this_thread::sleep_for(Millis(20));
    }
    EXPECT_TRUE(admitted);
    EXPECT_TRUE(room.frameArrives("after"));

    ::close(release[1]);
    if (child > 0) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// User plus system CPU time of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The lowest descriptor limit that leaves `spare` numbers free.
rlim_t limitLeaving(int spare) {
    rlim_t limit = 0;
    for (int freeBelow = 0; freeBelow < spare; ++limit)
        if (::fcntl(static_cast<int>(limit), F_GETFD) == -1) ++freeBelow;
    return limit;
}

// With the process out of descriptors, accepting fails; the hub then waits
// instead of retrying in a loop, and takes connections again once some are
// freed. The hub runs in a forked child whose descriptor limit is lowered.
// Under UBSan (GCC 12) the child prints "object has invalid vptr" for valid
// objects while it has no descriptor left: the check reads the vtable through
// a probe that opens a pipe, and takes the failed probe for a bad object.
TEST_F(VideoHubHostileTest, OutOfDescriptorsTheAcceptLoopPausesAndRecovers) {
    int portPipe[2], release[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    ASSERT_EQ(::pipe(release), 0);
    std::string folder = dir.path();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(portPipe[0]);
        ::close(release[1]);
        auto childSettings = backend::SettingsFile::open(folder);
        childSettings->updateSection("video_hub", {{"connect_timeout_ms", 60000}, {"max_connections_per_client", 1000}});
        auto childHub = VideoHub::open(childSettings, hub_wire::memberChecks());
        if (!childHub) ::_exit(2);
        rlimit few{limitLeaving(4), limitLeaving(4)};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
        int port = childHub->port();
        (void)!::write(portPipe[1], &port, sizeof port);
        char ignored;
        (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
        ::_exit(0);
    }
    ::close(portPipe[1]);
    ::close(release[0]);
    int port = 0;
    pollfd p{portPipe[0], POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

    // More connections than the child has descriptors left: the kernel
    // completes them all, the hub can take only a few.
    std::vector<std::unique_ptr<WireClient>> crowd;
    for (int i = 0; i < 12; ++i) crowd.push_back(std::make_unique<WireClient>(port));
    std::this_thread::sleep_for(Millis(300));
    double before = cpuSeconds(child);
    std::this_thread::sleep_for(Millis(1000));
    double spent = cpuSeconds(child) - before;
    EXPECT_LT(spent, 0.3) << "the hub spent " << spent << " s of CPU in a second without descriptors";

    crowd.clear();
    bool answered = false;
    for (int attempt = 0; attempt < 5 && !answered; ++attempt) {
        WireClient late(port);
        if (late.handshake(Millis(3000)) != 101) continue;
        late.sendText(R"({"type":"connect","key":"wrong","sessionId":"room:lab","token":"member-x"})");
        auto error = late.await("error");
        answered = error && (*error)["code"] == VideoHub::kWrongKey;
    }
    EXPECT_TRUE(answered) << "the hub did not take connections again";

    ::close(release[1]);
    ::close(portPipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The hub's limits are read like every other setting: one of the wrong type
// stops the back end at start, naming it.
TEST(VideoHubSettings, AWrongTypedLimitStopsTheBackEnd) {
    for (const char* name :
         {"connect_timeout_ms", "max_connections_per_client", "max_queued_replies", "max_queued_reply_bytes"}) {
        testing_support::TempDir folder;
        std::ofstream(folder.file("settings.json")) << pf::Json{{"video_hub", {{name, "5"}}}}.dump();
        backend::useFastPasswordHashing(folder.path());
        pf::OptError error;
        EXPECT_FALSE(backend::Backend::open(folder.path(), {}, &error)) << name;
        ASSERT_TRUE(error) << name;
        EXPECT_NE(error->description.find(std::string("video_hub.") + name + " must be a whole number"),
                  std::string::npos)
            << error->description;
    }
}

}  // namespace
