// The HTTP server against clients that mean it harm: heads that never end,
// bodies that never end, refused requests that go on sending, ambiguous
// framing. Each attack runs on real loopback sockets, bounded in bytes and
// time, while a normal client is served beside it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "backend/http_server.h"
#include "platform/http/http_client.h"
#include "support/peak_memory.h"
#include "support/test_support.h"
#include "tests/backend/raw_http.h"

namespace hostile_http {

using raw_http::Clock;
using raw_http::RawConnection;
using raw_http::statusOf;
using std::chrono::milliseconds;

using testing_support::PeakMemory;

struct FloodResult {
    std::string response;  // what the server answered
    bool closed = false;   // the server ended the connection
    Clock::duration lasted{};
    std::size_t sent = 0;
};

// Sends `start`, then `unit` over and over (in bursts of about burstBytes, one
// every `pace`, or as fast as the socket takes them when pace is zero) until
// the server ends the connection, 6 s pass or 512 MB are sent, reading what
// the server answers meanwhile.
FloodResult flood(int port, const std::string& start, const std::string& unit, std::size_t burstBytes,
                  milliseconds pace) {
    FloodResult r;
    RawConnection c(port);
    std::string burst;
    while (burst.size() < burstBytes) burst += unit;
    auto begin = Clock::now();
    c.send(start);
    auto nextBurst = begin;
    char buf[16 * 1024];
    while (Clock::now() - begin < std::chrono::seconds(6) && r.sent < std::size_t{512} << 20) {
        bool sendNow = Clock::now() >= nextBurst;
        pollfd p{c.fd(), short(POLLIN | (sendNow ? POLLOUT : 0)), 0};
        ::poll(&p, 1, 5);
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                r.response.append(buf, std::size_t(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                r.closed = true;
                break;
            }
        }
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(c.fd(), burst.data(), burst.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                r.closed = true;
                break;
            }
            if (n > 0) r.sent += std::size_t(n);
            if (pace.count() > 0) nextBurst = Clock::now() + pace;
        }
    }
    r.lasted = Clock::now() - begin;
    // A reset may come before the answer was read: take what is left.
    for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) r.response.append(buf, std::size_t(n));
    return r;
}

// Keeps `count` connections each sending a request whose 100,000-byte body
// comes one byte every 100 ms, opening a new one whenever the server ends
// one, until `duration` passes. Connects without blocking, so one slow connect
// never starves the others, and at most four at a time, so they fit the
// listening socket's backlog; single-threaded, so a forked child may run it.
void slowBodies(int port, int count, milliseconds duration) {
    const std::string head = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n";
    struct Slow {
        int fd = -1;
        bool started = false;  // its head is sent
    };
    std::vector<Slow> open(static_cast<std::size_t>(count));
    auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        int connects = 0;
        for (auto& c : open) {
            if (c.fd >= 0) {
                pollfd p{c.fd, POLLOUT, 0};
                bool ready = ::poll(&p, 1, 0) > 0 && !(p.revents & (POLLERR | POLLHUP));
                const std::string& bytes = c.started ? std::string("x") : head;
                if (!ready && !c.started) continue;  // still connecting
                if (ready && ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(bytes.size())) {
                    c.started = true;
                    continue;
                }
                ::close(c.fd);
                c.fd = -1;
            }
            if (++connects > 4) continue;
            c = Slow{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), false};
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    for (auto& c : open) ::close(c.fd);
}

class HostileClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = backend::SettingsFile::open(dir.path());
        server = std::make_unique<backend::HttpServer>(settings);
        server->addRoute("GET", "/ping", [this](const backend::HttpRequest&) {
            ++pings;
            return backend::HttpResponse::json(200, pf::Json::object());
        });
        server->addRoute("POST", "/upload", [](const backend::HttpRequest& r) {
            return backend::HttpResponse::json(200, {{"bytes", r.body.size()}});
        }, 1024 * 1024);
    }
    // (Re)starts the server with these "http" settings.
    void startWith(const pf::Json& http) {
        server->stop();
        settings->updateSection("http", http);
        ASSERT_FALSE(server->start());
    }
    // A well-behaved client's request: its status, 0 when it got no answer in time.
    int normalRequest(milliseconds timeout = milliseconds(1500)) {
        pf::http::Request request(server->baseUrl() + "/ping", pf::http::Method::Get);
        request.timeout = timeout;
        return client.perform(request).statusCode;
    }

    // Once an attack has ramped up: normal requests, each answered within 2 s.
    void expectAnsweredDuringAttack() {
        std::this_thread::sleep_for(milliseconds(1500));
        for (int i = 0; i < 6; ++i) {
            auto start = Clock::now();
            EXPECT_EQ(normalRequest(milliseconds(2000)), 200) << i;
            EXPECT_LT(Clock::now() - start, milliseconds(2000)) << i;
            std::this_thread::sleep_for(milliseconds(300));
        }
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    std::unique_ptr<backend::HttpServer> server;
    pf::http::Client client;
    std::atomic<int> pings{0};
};

// A request line or head that never ends is refused as soon as it passes its
// cap (a paced one, below generous caps, at the head deadline), whatever is
// still arriving, with the server's memory barely moving; others are served
// meanwhile.
TEST_F(HostileClientTest, EndlessHeadsEndAtTheirCapOrDeadline) {
    const std::string floodHead = "GET /ping HTTP/1.1\r\nHost: t\r\n";
    const std::string floodField = "X-Flood: 0123456789abcdef\r\n";
    struct Case {
        const char* name;
        pf::Json settings;
        std::string start, unit;
        std::size_t burst;
        milliseconds pace;
        int status;
    };
    const Case cases[] = {
        {"endless request line", pf::Json::object(), "GET /", "a", 64 * 1024, milliseconds(0), 414},
        {"header flood", pf::Json::object(), floodHead, floodField, 64 * 1024, milliseconds(0), 431},
        {"endless field line", pf::Json::object(), floodHead + "X-Long: ", "c", 64 * 1024, milliseconds(0), 431},
        {"paced flood below the caps",
         {{"max_head_bytes", 32 << 20}, {"max_header_fields", 100000}},
         floodHead,
         "X-Flood: " + std::string(190, 'p') + "\r\n",
         16 * 1024,
         milliseconds(5),
         408},
    };
    const int headTimeoutMs = 1500;
    for (const auto& c : cases) {
        pf::Json http = {{"head_timeout_ms", headTimeoutMs}, {"read_timeout_ms", 1000},
                         {"max_head_bytes", 64 * 1024}, {"max_header_fields", 100}};
        http.update(c.settings);
        startWith(http);
        ASSERT_EQ(normalRequest(), 200) << c.name;  // the client's own set-up stays out of the measure
        PeakMemory memory;
        FloodResult result;
        std::thread attacker([&] { result = flood(server->port(), c.start, c.unit, c.burst, c.pace); });
        std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(normalRequest(), 200) << c.name;
        attacker.join();
        std::size_t growth = memory.growth();
        EXPECT_EQ(statusOf(result.response), c.status) << c.name;
        EXPECT_TRUE(result.closed) << c.name << ": " << result.sent << " bytes taken";
        EXPECT_LT(result.lasted, milliseconds(headTimeoutMs + 1000)) << c.name;
        EXPECT_LT(growth, std::size_t{48} << 20) << c.name;
    }
}

// A refused request closes its connection: what the client sends after its
// head is never taken for another request (here a whole second request is
// sent as the refused one's body). A taken request keeps it open.
TEST_F(HostileClientTest, RefusedRequestsCloseTheirConnection) {
    startWith({{"read_timeout_ms", 5000}});
    const std::string next = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
    const std::string upload = "POST /upload HTTP/1.1\r\nHost: t\r\n";
    struct Case {
        std::string request;
        int status;
        int responses;
    };
    const Case cases[] = {
        {upload + "Content-Length: 209715200\r\n\r\n" + next, 413, 1},
        {upload + "Content-Length: 209715200\r\nExpect: 100-continue\r\n\r\n" + next, 413, 1},
        {upload + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, 411, 1},
        {upload + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello" + next, 400, 1},
        {upload + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next, 400, 1},
        {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n" + next, 414, 1},
        {"GET /ping HTTP/1.1\r\nHost: t\r\nX-Bad: a\x01z\r\n\r\n" + next, 400, 1},
        {upload + "Content-Length: 5\r\n\r\nhello" + next, 200, 2},
    };
    for (const auto& c : cases) {
        std::string label = c.request.substr(0, 90);
        int before = pings;
        RawConnection conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << label;
        bool closed = false;
        std::string response = conn.readUntilClosed(milliseconds(c.responses == 1 ? 3000 : 800), &closed);
        int count = 0;
        for (auto at = response.find("HTTP/1.1 "); at != std::string::npos; at = response.find("HTTP/1.1 ", at + 1)) ++count;
        EXPECT_EQ(statusOf(response), c.status) << label;
        EXPECT_EQ(count, c.responses) << label;
        EXPECT_EQ(pings - before, c.responses - 1) << label;
        EXPECT_EQ(closed, c.responses == 1) << label;
        if (c.responses == 1) { EXPECT_EQ(raw_http::headerOf(response, "Connection"), "close") << label; }
    }
}

// How the server takes a request's framing and head syntax: a body is exactly
// one plain decimal Content-Length long (none without one), and every way of
// making that ambiguous is refused.
TEST_F(HostileClientTest, FramingAndHeadSyntax) {
    startWith({{"read_timeout_ms", 3000}});
    auto post = [](const std::string& fields, const std::string& body = {}) {
        return "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + fields + "\r\n" + body;
    };
    struct Case {
        std::string request;
        int status;
        int bytes;  // the body the route saw, when taken
    };
    const Case cases[] = {
        {post("Content-Length: 5\r\n", "hello"), 200, 5},
        {post("Content-Length: 00005\r\n", "hello"), 200, 5},
        {post(""), 200, 0},  // no Content-Length: no body, and no wait for one
        {post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 400, 0},
        {post("Content-Length: 5\r\ncontent-length: 6\r\n", "hello!"), 400, 0},
        {post("Content-Length: 5, 5\r\n", "hello"), 400, 0},
        {post("Content-Length: +5\r\n", "hello"), 400, 0},
        {post("Content-Length: -1\r\n"), 400, 0},
        {post("Content-Length: 0x5\r\n", "hello"), 400, 0},
        {post("Content-Length: %35\r\n", "hello"), 400, 0},
        {post("Content-Length: 5 5\r\n", "hello"), 400, 0},
        {post("Content-Length:\r\n"), 400, 0},
        {post("Content-Length: 99999999999999999999999999\r\n"), 413, 0},
        {post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "5\r\nhello\r\n0\r\n\r\n"), 400, 0},
        {post("Content-Length: 5\r\nTransfer-Encoding: identity\r\n", "hello"), 400, 0},
        {post("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"), 411, 0},
        {post("Content-Length : 5\r\n", "hello"), 400, 0},
        {post("X-Folded: a\r\n  b\r\n"), 400, 0},
        {post(std::string("X-Nul: a\0b\r\n", 12)), 400, 0},
        {"POST /upload HTTP/1.1\nHost: t\nContent-Length: 5\n\nhello", 400, 0},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nX-A: b\rContent-Length: 5\r\n\r\nhello", 400, 0},
        {"POST /upload HTTP/1.1\r\nConnection: close\r\n\r\n", 400, 0},  // no Host
        {"POST /upload HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400, 0},
        {"POST /upload HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi", 200, 2},
        {"POST /upload HTTP/2.0\r\nHost: t\r\n\r\n", 505, 0},
        {"BREW /upload HTTP/1.1\r\nHost: t\r\n\r\n", 501, 0},
        {"POST  /upload HTTP/1.1\r\nHost: t\r\n\r\n", 400, 0},
        {"\r\nPOST /upload HTTP/1.1\r\nHost: t\r\n\r\n", 400, 0},
    };
    for (const auto& c : cases) {
        std::string label = c.request.substr(0, 100);
        auto start = Clock::now();
        RawConnection conn(server->port());
        conn.send(c.request);
        bool closed = false;
        std::string response = conn.readUntilClosed(milliseconds(2500), &closed);
        EXPECT_EQ(statusOf(response), c.status) << label;
        EXPECT_TRUE(closed) << label;
        EXPECT_LT(Clock::now() - start, milliseconds(1500)) << label;
        if (c.status == 200) {
            auto body = pf::Json::parse(response.substr(response.find("\r\n\r\n") + 4), nullptr, false);
            EXPECT_EQ(body.is_object() ? body.value("bytes", -1) : -1, c.bytes) << label;
        }
    }
}

// A body that keeps coming, each byte well inside the read timeout, is cut
// off at the body deadline.
TEST_F(HostileClientTest, BodyDeadlineEndsASteadyTrickle) {
    startWith({{"read_timeout_ms", 1000}, {"body_timeout_ms", 1000}});
    RawConnection conn(server->port());
    ASSERT_TRUE(conn.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
    auto start = Clock::now();
    bool closed = false;
    while (!closed && Clock::now() - start < std::chrono::seconds(5)) {
        if (!conn.send("x")) break;
        conn.readUntilClosed(milliseconds(100), &closed);
    }
    EXPECT_LT(Clock::now() - start, milliseconds(2500));
}

// Clients that hold connections with bodies that barely move fill the worker
// pool; a normal client is still answered within a second or two. First from
// this process alone (one client, allowed more connections than the pool has
// workers), then, where the test may change accounts, from two other local
// accounts at once, each at its own cap, on the settings that let two
// accounts stop the server before.
TEST_F(HostileClientTest, SlowBodiesDoNotStopTheServer) {
    startWith({{"worker_threads", 12}, {"max_connections_per_client", 1000}, {"read_timeout_ms", 5000}});
    {
        std::vector<std::thread> attackers;
        for (int i = 0; i < 2; ++i) attackers.emplace_back([&] { slowBodies(server->port(), 12, milliseconds(5000)); });
        expectAnsweredDuringAttack();
        for (auto& t : attackers) t.join();
    }

    if (::geteuid() != 0) {
        std::printf("not root: the other accounts' connections are not tried\n");
        return;
    }
    startWith({{"worker_threads", 32}, {"max_connections_per_client", 24}, {"read_timeout_ms", 5000}});
    std::vector<pid_t> children;
    for (uid_t uid : {65534u, 65533u}) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            slowBodies(server->port(), 24, milliseconds(5000));
            ::_exit(0);
        }
        ASSERT_GT(child, 0);
        children.push_back(child);
    }
    expectAnsweredDuringAttack();
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

}  // namespace hostile_http
