// The loopback server's routing, the function hooks' bearer-token check, and
// what it does with hostile clients (huge bodies, many ranges, slow senders),
// probed with raw loopback sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "backend/account_service.h"
#include "backend/functions.h"
#include "backend/http_server.h"
#include "platform/foundation/date.h"
#include "platform/http/http_client.h"
#include "tests/backend/raw_http.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using raw_http::bodySizeOf;
using raw_http::headerOf;
using raw_http::RawConnection;
using raw_http::statusOf;

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = backend::SettingsFile::open(dir.path());
        settings->updateSection("accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 8192}});
        accounts = backend::AccountService::open(dir.path(), settings);
        ASSERT_TRUE(accounts);
        server = std::make_unique<backend::HttpServer>(settings);
        ASSERT_FALSE(server->start());
        functions = std::make_unique<backend::Functions>(*server, *accounts);
    }
    // Restarts the server with other "http" settings (routes are kept).
    void restartWith(const pf::Json& http) {
        server->stop();
        settings->updateSection("http", http);
        ASSERT_FALSE(server->start());
    }
    // A raw request with Connection: close; the whole response.
    std::string rawRequest(const std::string& head, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        RawConnection c(server->port());
        EXPECT_TRUE(c.connected());
        c.send(head);
        return c.readUntilClosed(limit);
    }
    void TearDown() override { pf::setNowSource({}); }

    pf::http::Response call(pf::http::Method method, const std::string& url, const std::string& bearer = {}) {
        pf::http::Request request(url, method);
        if (!bearer.empty()) request.headers.set("Authorization", "Bearer " + bearer);
        return client.perform(request);
    }

    testing_support::TempDir dir;
    std::shared_ptr<backend::SettingsFile> settings;
    std::unique_ptr<backend::AccountService> accounts;
    std::unique_ptr<backend::HttpServer> server;
    std::unique_ptr<backend::Functions> functions;
    pf::http::Client client;
};

TEST_F(HttpServerTest, RoutesMatchMethodAndWholePath) {
    auto id = server->addRoute("GET", "/items/([0-9]+)", [](const backend::HttpRequest& r) {
        return backend::HttpResponse::json(200, {{"id", r.matches.at(0)}, {"q", r.param("q")}});
    });
    auto ok = call(pf::http::Method::Get, server->baseUrl() + "/items/42?q=a%20b");
    ASSERT_EQ(ok.statusCode, 200);
    EXPECT_EQ(pf::Json::parse(ok.text()), (pf::Json{{"id", "42"}, {"q", "a b"}}));
    EXPECT_EQ(call(pf::http::Method::Get, server->baseUrl() + "/items/42/more").statusCode, 404);
    EXPECT_EQ(call(pf::http::Method::Delete, server->baseUrl() + "/items/42").statusCode, 405);
    server->removeRoute(id);
    EXPECT_EQ(call(pf::http::Method::Get, server->baseUrl() + "/items/42").statusCode, 404);
}

TEST_F(HttpServerTest, FunctionHandlersNeedAValidBearerIdToken) {
    std::vector<std::string> callers;
    functions->onRequest("DELETE", "/api/([^/]+)/conversations/([^/]+)", [&](const backend::FunctionRequest& r) {
        callers.push_back(r.caller->uid + ":" + r.http.matches.at(0) + ":" + r.http.matches.at(1));
        return backend::HttpResponse::json(200, {{"ok", true}});
    });
    pf::Date start = pf::now();
    pf::setNowSource([&] { return start; });
    auto session = accounts->createUser("fn@example.com", "secret1");
    ASSERT_TRUE(session);
    std::string url = functions->baseUrl() + "/api/chat/conversations/c1";
    EXPECT_EQ(functions->baseUrl(), server->baseUrl() + "/functions");

    std::string tampered = session->idToken;
    tampered[tampered.find('.') + 3] ^= 1;
    EXPECT_EQ(call(pf::http::Method::Delete, url).statusCode, 401);
    EXPECT_EQ(call(pf::http::Method::Delete, url, tampered).statusCode, 401);
    EXPECT_EQ(call(pf::http::Method::Delete, url, accounts->createCustomToken("x")).statusCode, 401);
    EXPECT_TRUE(callers.empty());

    EXPECT_EQ(call(pf::http::Method::Delete, url, session->idToken).statusCode, 200);
    ASSERT_EQ(callers.size(), 1u);
    EXPECT_EQ(callers[0], session->account.uid + ":chat:c1");

    pf::setNowSource([&] { return pf::Date{start.millis + (accounts->idTokenLifetimeSeconds() + 1) * 1000}; });
    EXPECT_EQ(call(pf::http::Method::Delete, url, session->idToken).statusCode, 401);
}

TEST_F(HttpServerTest, PublicFunctionSeesTheCallerWhenThereIsOne) {
    std::vector<bool> signedIn;
    functions->onRequest("GET", "/ping", [&](const backend::FunctionRequest& r) {
        signedIn.push_back(r.caller.has_value());
        return backend::HttpResponse::json(200, pf::Json::object());
    }, false);
    auto session = accounts->createUser("p@example.com", "secret1");
    EXPECT_EQ(call(pf::http::Method::Get, functions->baseUrl() + "/ping").statusCode, 200);
    EXPECT_EQ(call(pf::http::Method::Get, functions->baseUrl() + "/ping", session->idToken).statusCode, 200);
    EXPECT_EQ(signedIn, (std::vector<bool>{false, true}));
}

// A body larger than the route takes is refused from its Content-Length
// alone: the 200 MB request's body is never sent, yet 413 comes at once.
TEST_F(HttpServerTest, BodyLimitIsCheckedFromContentLengthBeforeReading) {
    restartWith({{"read_timeout_ms", 20000}});
    auto echo = [](const backend::HttpRequest& r) {
        return backend::HttpResponse::json(200, {{"bytes", r.body.size()}});
    };
    server->addRoute("POST", "/small", echo);
    server->addRoute("POST", "/upload", echo, 1024 * 1024);
    struct Case {
        std::string head;
        std::string body;
        int status;
    };
    std::string big(100 * 1024, 'x');
    const Case cases[] = {
        {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 209715200\r\n", "", 413},
        {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n", big, 413},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n", big, 200},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1048577\r\n", "", 413},
        {"POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n", "", 411},
        {"GET /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 209715200\r\n", "", 413},
        {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n", "hello", 200},
    };
    for (const auto& c : cases) {
        auto start = Clock::now();
        auto response = rawRequest(c.head + "Connection: close\r\n\r\n" + c.body);
        EXPECT_EQ(statusOf(response), c.status) << c.head;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << c.head;
    }
    EXPECT_EQ(call(pf::http::Method::Get, server->baseUrl() + "/nowhere").statusCode, 404);
}

// A client that sends a refused body whole, as curl does without "Expect",
// still reads its 413: the server drops the body as it comes before closing,
// since a close with bytes unread resets the connection and a reset can take
// the answer with it. The body comes in paced pieces, so without that the
// client would still be sending when the connection closed.
TEST_F(HttpServerTest, ARefusedBodySentWholeStillGetsItsAnswer) {
    server->addRoute("POST", "/upload", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); },
                     64 * 1024);
    constexpr std::size_t kBody = 4 << 20, kPiece = 64 * 1024;
    RawConnection c(server->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n"));
    const std::string piece(kPiece, 'x');
    for (std::size_t sent = 0; sent < kBody; sent += kPiece) {
        ASSERT_TRUE(c.send(piece)) << "sent " << sent << ": " << std::strerror(errno);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(statusOf(c.readUntilClosed(std::chrono::seconds(10))), 413);
}

// A stored file honours one byte range; several ranges (the 700 overlapping
// ones of a 7 KB request) or a range past the end get a small 416.
TEST_F(HttpServerTest, FileResponsesServeOneBoundedRange) {
    const std::int64_t size = 1024 * 1024;
    std::string file = dir.file("object.bin");
    {
        std::ofstream out(file, std::ios::binary);
        for (std::int64_t i = 0; i < size; ++i) out.put(char('a' + i % 26));
    }
    server->addRoute("GET", "/file", [&](const backend::HttpRequest&) {
        backend::HttpResponse r;
        r.contentType = "text/html";
        r.filePath = file;
        r.fileSize = size;
        return r;
    });
    std::string many = "bytes=0-1048575";
    for (int i = 1; i < 700; ++i) many += ",0-1048575";
    ASSERT_LT(many.size(), 8000u);
    struct Case {
        std::string range;
        int status;
        std::size_t bytes;
        std::string contentRange;
    };
    const Case cases[] = {
        {"", 200, std::size_t(size), ""},
        {"bytes=0-99", 206, 100, "bytes 0-99/1048576"},
        {"bytes=-10", 206, 10, "bytes 1048566-1048575/1048576"},
        {"bytes=1048570-", 206, 6, "bytes 1048570-1048575/1048576"},
        {"bytes=1048570-2000000", 206, 6, "bytes 1048570-1048575/1048576"},
        {"bytes=1048576-", 416, 0, "bytes */1048576"},
        {"bytes=5-1", 416, 0, ""},  // malformed: refused by the library before routing
        {"bytes=0-0,2-2", 416, 0, "bytes */1048576"},
        {many, 416, 0, "bytes */1048576"},
    };
    for (const auto& c : cases) {
        std::string head = "GET /file HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
        if (!c.range.empty()) head += "Range: " + c.range + "\r\n";
        auto response = rawRequest(head + "\r\n");
        std::string label = c.range.substr(0, 40);
        EXPECT_EQ(statusOf(response), c.status) << label;
        EXPECT_EQ(headerOf(response, "X-Content-Type-Options"), "nosniff") << label;
        EXPECT_EQ(headerOf(response, "Content-Range"), c.contentRange) << label;
        if (c.status == 416) {
            EXPECT_LT(response.size(), 4096u) << label;
        } else {
            EXPECT_EQ(bodySizeOf(response), c.bytes) << label;
        }
        if (c.range == "bytes=0-99") { EXPECT_EQ(response.substr(response.size() - 3), "tuv"); }
    }
}

// Eight clients trickling a request head hold a worker each but leave the
// pool room for everyone else; a client silent past the read timeout is
// dropped.
TEST_F(HttpServerTest, SlowClientsDoNotStopTheServer) {
    restartWith({{"read_timeout_ms", 500}});
    server->addRoute("GET", "/ping", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); });
    std::atomic<bool> stop{false};
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i) {
        slow.emplace_back([&] {
            RawConnection c(server->port());
            std::string head = "GET /ping HTTP/1.1\r\nHost: t\r\nX-Pad: ";
            // Trickling until told to stop: a pool they held would keep the quick requests past their limit.
            auto end = Clock::now() + std::chrono::seconds(60);
            for (std::size_t k = 0; !stop && Clock::now() < end; ++k) {
                c.send(std::string(1, k < head.size() ? head[k] : 'p'));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    pf::http::Client quick;
    for (int i = 0; i < 10; ++i) {
        pf::http::Request request(server->baseUrl() + "/ping", pf::http::Method::Get);
        request.timeout = std::chrono::seconds(20);
        EXPECT_EQ(quick.perform(request).statusCode, 200) << i;
    }
    stop = true;
    for (auto& t : slow) t.join();

    RawConnection silent(server->port());
    silent.send("GET /ping HTTP/1.1\r\n");
    bool closed = false;
    silent.readUntilClosed(std::chrono::seconds(30), &closed);
    EXPECT_TRUE(closed);
}

}  // namespace

// A client that trickles its request head, each byte well inside the read
// timeout, is cut off once the head deadline passes in total; others are
// served meanwhile.
TEST_F(HttpServerTest, TricklingHeadIsCutOffAtTheHeadDeadline) {
    restartWith({{"read_timeout_ms", 1000}, {"head_timeout_ms", 1500}});
    server->addRoute("GET", "/ping", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); });
    RawConnection slow(server->port());
    ASSERT_TRUE(slow.connected());
    const std::string head = "GET /ping HTTP/1.1\r\nHost: t\r\nX-Pad: ";
    auto start = Clock::now();
    bool closed = false;
    // Each byte comes within the read timeout, so only the head deadline cuts it before this loop ends.
    for (std::size_t k = 0; Clock::now() - start < std::chrono::seconds(30); ++k) {
        if (!slow.send(std::string(1, k < head.size() ? head[k] : 'p'))) {
            closed = true;  // the server has already reset it
            break;
        }
        slow.readUntilClosed(std::chrono::milliseconds(200), &closed);
        if (closed) break;
        if (k == 3) {
            pf::http::Request request(server->baseUrl() + "/ping", pf::http::Method::Get);
            request.timeout = std::chrono::seconds(20);
            EXPECT_EQ(client.perform(request).statusCode, 200);
        }
    }
    EXPECT_TRUE(closed);
}

// Stopping the server (the app's exit) does not wait for clients still sending: a head trickled within
// the read timeout would hold it until the head deadline, a silent client for the read timeout. Both are
// a minute here, so a stop that waited for either is told apart from a slow machine.
TEST_F(HttpServerTest, StopDoesNotWaitForClientsStillSending) {
    restartWith({{"read_timeout_ms", 60000}, {"head_timeout_ms", 60000}});
    server->addRoute("GET", "/ping", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); });
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        RawConnection c(server->port());
        std::string head = "GET /ping HTTP/1.1\r\nHost: t\r\nX-Pad: ";
        for (std::size_t k = 0; !done && c.send(std::string(1, k < head.size() ? head[k] : 'p')); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    RawConnection silent(server->port());
    silent.send("GET /ping HTTP/1.1\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = Clock::now();
    server->stop();
    auto took = Clock::now() - start;
    done = true;
    trickle.join();
    EXPECT_LT(took, std::chrono::seconds(30));
}

// One client holds at most max_connections_per_client connections: the next
// one gets 503 and is closed, another client is still served, and a slot is
// free again once one of the connections closes.
TEST_F(HttpServerTest, ConnectionsPerClientAreCapped) {
    restartWith({{"max_connections_per_client", 3}, {"read_timeout_ms", 10000}, {"head_timeout_ms", 10000}});
    server->addRoute("GET", "/ping", [](const backend::HttpRequest&) { return backend::HttpResponse::json(200, {}); });
    const std::string ping = "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 3; ++i) {
        // Served once (so it surely holds its slot), then left half-way through a head.
        held.push_back(std::make_unique<RawConnection>(server->port()));
        held.back()->send(ping);
        EXPECT_EQ(statusOf(held.back()->readSome(std::chrono::milliseconds(3000))), 200) << i;
        held.back()->send("GET /ping HTTP/1.1\r\n");
    }
    std::string refused = rawRequest(ping);
    EXPECT_EQ(statusOf(refused), 503);
    EXPECT_EQ(headerOf(refused, "Connection"), "close");

    // Another local account (a forked child that drops to "nobody") is served.
    if (::geteuid() == 0) {
        pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            RawConnection other(server->port());
            other.send("GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
            ::_exit(statusOf(other.readUntilClosed(std::chrono::milliseconds(3000))) == 200 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
        std::printf("not root: the other account's connection is not tried\n");
    }

    held.pop_back();
    std::string served;
    for (int attempt = 0; attempt < 150 && statusOf(served) != 200; ++attempt) {
        if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        served = rawRequest("GET /ping HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    }
    EXPECT_EQ(statusOf(served), 200);
}
