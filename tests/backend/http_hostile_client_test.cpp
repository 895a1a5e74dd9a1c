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
// one, until `stopFd` is readable (a byte or its other end closed). Connects
// without blocking, so one slow connect never starves the others, and at most
// four at a time, so they fit the listening socket's backlog; single-threaded,
// so a forked child may run it. Once `count` heads have gone out (the attack
// holds its share of the pool), writes one byte to `readyFd`.
void slowBodies(int port, int count, int stopFd, int readyFd) {
    const std::string head = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n";
    struct Slow {
        int fd = -1;
        bool started = false;  // its head is sent
    };
    std::vector<Slow> open(static_cast<std::size_t>(count));
    int heads = 0;
    for (;;) {
        pollfd stop{stopFd, POLLIN, 0};
        if (::poll(&stop, 1, 0) != 0) break;
        int connects = 0;
        for (auto& c : open) {
            if (c.fd >= 0) {
                pollfd p{c.fd, POLLOUT, 0};
                bool ready = ::poll(&p, 1, 0) > 0 && !(p.revents & (POLLERR | POLLHUP));
                const std::string& bytes = c.started ? std::string("x") : head;
                if (!ready && !c.started) continue;  // still connecting
                if (ready && ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == ssize_t(bytes.size())) {
                    if (!c.started && ++heads == count) (void)!::write(readyFd, "r", 1);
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

// A slow-bodies attack in threads or forked processes: it runs from start()
// until stop(), however long the checks in between take on a busy machine.
class SlowBodiesAttack {
public:
    SlowBodiesAttack() {
        EXPECT_EQ(::pipe(stop_), 0);
        EXPECT_EQ(::pipe(ready_), 0);
    }
    ~SlowBodiesAttack() {
        stop();
        for (int fd : {stop_[0], ready_[0], ready_[1]}) ::close(fd);
    }
    // `attackers` threads of this process, each holding `count` connections.
    void startThreads(int port, int attackers, int count) {
        for (int i = 0; i < attackers; ++i)
            threads_.emplace_back([this, port, count] { slowBodies(port, count, stop_[0], ready_[1]); });
        expected_ += attackers;
    }
    // One child process per account, each holding `count` connections as that account.
    void startAccounts(int port, const std::vector<uid_t>& accounts, int count) {
        for (uid_t uid : accounts) {
            pid_t child = ::fork();
            if (child == 0) {
                ::close(stop_[1]);  // so that the parent's end closing (or the parent ending) stops it
                if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
                slowBodies(port, count, stop_[0], ready_[1]);
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            children_.push_back(child);
        }
        expected_ += static_cast<int>(accounts.size());
    }
    // Every attacker has sent its first `count` heads; generous, the machine may be busy.
    bool waitUntilHolding() {
        auto end = Clock::now() + std::chrono::seconds(60);
        for (int got = 0; got < expected_;) {
            auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
            pollfd p{ready_[0], POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) return false;
            char c;
            if (::read(ready_[0], &c, 1) == 1) ++got;
        }
        return true;
    }
    // Ends the attack; the children's exit statuses, 0 when all went well.
    std::vector<int> stop() {
        if (stop_[1] >= 0) {
            ::close(stop_[1]);
            stop_[1] = -1;
        }
        for (auto& t : threads_) t.join();
        threads_.clear();
        std::vector<int> statuses;
        for (pid_t child : children_) {
            int status = 0;
            if (::waitpid(child, &status, 0) != child) status = -1;
            statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
        children_.clear();
        return statuses;
    }

private:
    int stop_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
    int expected_ = 0;
    std::vector<std::thread> threads_;
    std::vector<pid_t> children_;
};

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

    // While an attack holds the pool: normal requests, each answered. A server the attack stops would
    // answer none before the body deadline (kSlowBodyDeadline); the requests' own limit is far below it
    // and far above what a busy machine takes to serve them.
    void expectAnsweredDuringAttack(SlowBodiesAttack& attack) {
        ASSERT_TRUE(attack.waitUntilHolding());
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(normalRequest(milliseconds(20000)), 200) << i;
            std::this_thread::sleep_for(milliseconds(300));  // spread over the attack, not a wait for it
        }
    }
    static constexpr int kSlowBodyDeadline = 120000;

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
// pool; a normal client is still answered, long before the body deadline
// would free a worker. First from this process alone (one client, allowed
// more connections than the pool has workers), then, where the test may
// change accounts, from two other local accounts at once, each at its own
// cap, on the settings that let two accounts stop the server before. Each
// attack holds more connections than the pool has workers from before the
// first request until after the last one.
TEST_F(HostileClientTest, SlowBodiesDoNotStopTheServer) {
    startWith({{"worker_threads", 12}, {"max_connections_per_client", 1000}, {"read_timeout_ms", 5000},
               {"body_timeout_ms", kSlowBodyDeadline}});
    {
        SlowBodiesAttack attack;
        attack.startThreads(server->port(), 2, 12);
        expectAnsweredDuringAttack(attack);
        attack.stop();
    }

    if (::geteuid() != 0) {
        std::printf("not root: the other accounts' connections are not tried\n");
        return;
    }
    startWith({{"worker_threads", 32}, {"max_connections_per_client", 24}, {"read_timeout_ms", 5000},
               {"body_timeout_ms", kSlowBodyDeadline}});
    SlowBodiesAttack attack;
    attack.startAccounts(server->port(), {65534u, 65533u}, 24);
    expectAnsweredDuringAttack(attack);
    EXPECT_EQ(attack.stop(), (std::vector<int>{0, 0}));
}

}  // namespace hostile_http
