// Clients of the served back end that break the rules: malformed or slow
// requests, too many connections, streams never read. Each is refused with the
// connection closed, and the server keeps serving everyone else.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <openssl/ssl.h>

#include "platform/http/http_client.h"
#include "served_wire.h"
#include "support/tls_certificates.h"

using namespace served_wire;

namespace {

void smallServedLimits(const std::string& folder) {
    backend::SettingsFile::open(folder)->updateSection("served", {{"head_timeout_ms", 300},
                                                                  {"body_timeout_ms", 300},
                                                                  {"idle_timeout_ms", 2000},
                                                                  {"max_request_line_bytes", 1024},
                                                                  {"max_header_fields", 20},
                                                                  {"max_connections_per_client", 4},
                                                                  {"max_stream_queue_bytes", 64 * 1024}});
    backend::SettingsFile::open(folder)->updateSection("database", {{"max_write_bytes", 100000}});
}

bool servesStill(int port) { return request(port, "GET", "/public/x.json").status == 200; }

// Waits while `going` holds, for 5 s at most (closes and counts settle on the server's threads).
void waitWhile(const std::function<bool()>& going) {
    for (int i = 0; i < 250 && going(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST(ServedHostileClients, MalformedSlowAndOversizedRequestsAreRefusedAndClosed) {
    ServedFixture f(smallServedLimits);
    struct Case {
        const char* what;
        std::string bytes;
        int status;  // 0: a plain close
        int waitMs;
    };
    std::string fields;
    for (int i = 0; i < 30; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
    std::vector<Case> cases = {
        {"a request line past its cap", "GET /" + std::string(2000, 'a') + ".json HTTP/1.1\r\n", 414, 0},
        {"too many fields", "GET /public.json HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n", 431, 0},
        {"a head that never ends", "GET /public.json HTTP/1.1\r\nHost: h\r\n", 408, 800},
        {"a body that never comes", "PUT /public/x.json HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n12", 408, 800},
        {"a body larger than the route takes",
         "PUT /public/x.json HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n", 413, 0},
        {"a chunked body", "PUT /public/x.json HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 411, 0},
        {"two lengths", "PUT /public/x.json HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n1",
         400, 0},
        {"garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400, 0},
        {"a bad escape in the path", "GET /public/%zz.json HTTP/1.1\r\nHost: h\r\n\r\n", 400, 0},
    };
    for (const auto& c : cases) {
        raw_http::RawConnection conn(f.port());
        ASSERT_TRUE(conn.send(c.bytes)) << c.what;
        bool closed = false;
        std::string answer = conn.readUntilClosed(std::chrono::milliseconds(3000 + c.waitMs), &closed);
        EXPECT_TRUE(closed) << c.what;
        if (c.status) {
            EXPECT_EQ(parseReply(answer).status, c.status) << c.what << ": " << answer;
        }
    }
    request(f.port(), "PUT", "/public/x.json?auth=" + f.annaToken, "1");
    EXPECT_TRUE(servesStill(f.port()));
}

// A request refused for its slowness is never served after all when the rest of it comes after the
// answer: what comes then is dropped, not read as the request's (which would apply a write its
// client was told failed).
TEST(ServedHostileClients, TheRestOfARequestRefusedForItsSlownessIsNeverServed) {
    ServedFixture f(smallServedLimits);
    struct Case {
        const char* what;
        std::string first, rest;
    };
    const std::string put = "PUT /public/late.json?auth=" + f.annaToken + " HTTP/1.1\r\nHost: h\r\n";
    const Case cases[] = {
        {"the rest of its body", put + "Content-Length: 3\r\n\r\n1", "23"},
        {"the rest of its head", put, "Content-Length: 1\r\n\r\n7"},
    };
    for (const auto& c : cases) {
        raw_http::RawConnection conn(f.port());
        ASSERT_TRUE(conn.send(c.first)) << c.what;
        EXPECT_EQ(raw_http::statusOf(conn.readSome(std::chrono::seconds(3))), 408) << c.what;
        conn.send(c.rest);
        // Once the server has let the connection go, whatever it did with the rest is done.
        waitWhile([&] { return f.server().connectionCount() > 0; });
        EXPECT_EQ(f.server().connectionCount(), 0u) << c.what;
        EXPECT_EQ(request(f.port(), "GET", "/public/late.json").body, "null") << c.what;
    }
}

// A body refused for its size is usually still on its way when the answer goes out: a client that is
// still sending must get the answer all the same, not a broken connection. (Only the write is
// capped: the connections of earlier attempts that are still dropping their bodies are no subject here.)
TEST(ServedHostileClients, ABodyRefusedForItsSizeStillGetsItsAnswer) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("database", {{"max_write_bytes", 100000}});
    });
    pf::http::Client client;
    std::string body(4 << 20, 'x');
    for (int attempt = 0; attempt < 20; ++attempt) {
        pf::http::Request put("http://127.0.0.1:" + std::to_string(f.port()) + "/public/x.json?auth=" + f.annaToken,
                              pf::http::Method::Put);
        put.setBody(body);
        auto answer = client.perform(put);
        EXPECT_EQ(answer.statusCode, 413) << "attempt " << attempt << ": " << answer.text()
                                          << (answer.error ? answer.error->description : "") << ", "
                                          << f.server().connectionCount() << " connections";
    }
    EXPECT_TRUE(servesStill(f.port()));
}

// A client still sending a refused body at a steady pace is not cut off while it keeps sending
// (a reset would lose it the answer), and a client that stops sending is let go of.
TEST(ServedHostileClients, ARefusedBodyKeepsBeingTakenWhileItKeepsComing) {
    ServedFixture f(smallServedLimits);
    raw_http::RawConnection conn(f.port());
    ASSERT_TRUE(conn.send("PUT /public/x.json HTTP/1.1\r\nHost: h\r\nContent-Length: 20000000\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(conn.readSome(std::chrono::seconds(3))), 413);
    // 2.5 s of sending, each piece well inside the quiet bound (1 s) of the last.
    const std::string piece(16 * 1024, 'x');
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(conn.send(piece)) << "piece " << i << " after the answer was refused";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool closed = false;
    conn.readUntilClosed(std::chrono::seconds(5), &closed);
    EXPECT_TRUE(closed);
}

TEST(ServedHostileClients, OneClientHoldsAtMostItsShareOfConnections) {
    ServedFixture f(smallServedLimits);
    request(f.port(), "PUT", "/public/x.json?auth=" + f.annaToken, "1");
    // The write's own connection has gone, and the server holds all four before the fifth comes (a
    // loaded machine may take a while to accept them).
    waitWhile([&] { return f.server().connectionCount() > 0; });
    std::vector<std::unique_ptr<raw_http::RawConnection>> held;
    for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<raw_http::RawConnection>(f.port()));
    waitWhile([&] { return f.server().connectionCount() < 4; });
    ASSERT_EQ(f.server().connectionCount(), 4u);
    raw_http::RawConnection extra(f.port());
    bool closed = false;
    std::string answer = extra.readUntilClosed(std::chrono::seconds(3), &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(parseReply(answer).status, 503);
    held.clear();
    for (int i = 0; i < 100 && f.server().connectionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(servesStill(f.port()));
}

// A full server makes room for a newcomer by closing the connection that has waited longest without
// a request: first those that never sent one, then those idle between requests; only then the newest
// stream of the member holding most.
TEST(ServedHostileClients, AFullServerClosesTheConnectionWaitingLongestWithoutARequest) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_connections", 4}});
    });
    ASSERT_EQ(request(f.port(), "PUT", "/public/x.json?auth=" + f.annaToken, "1").status, 200);
    auto settle = [&](std::size_t count) {
        waitWhile([&] { return f.server().connectionCount() != count; });
        return f.server().connectionCount();
    };
    ASSERT_EQ(settle(0), 0u);
    raw_http::RawConnection answered(f.port());
    ASSERT_TRUE(answered.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(raw_http::statusOf(answered.readSome(std::chrono::seconds(5))), 200);
    const std::string members = "/public/x.json?auth=" + f.annaToken;
    EventReader stream(f.port(), members);
    ASSERT_TRUE(stream.nextData());
    raw_http::RawConnection silentOlder(f.port());
    ASSERT_EQ(settle(3), 3u);
    raw_http::RawConnection silentNewer(f.port());
    ASSERT_EQ(settle(4), 4u);
    auto closesSoon = [](raw_http::RawConnection& c) {
        bool closed = false;
        c.readUntilClosed(std::chrono::seconds(5), &closed);
        return closed;
    };
    auto stillOpen = [](raw_http::RawConnection& c) {
        pollfd p{c.fd(), POLLIN, 0};
        return ::poll(&p, 1, 200) == 0;
    };
    struct Step {
        const char* what;
        raw_http::RawConnection* closed;
        std::vector<raw_http::RawConnection*> open;
    };
    const Step steps[] = {
        {"the older silent connection first", &silentOlder, {&silentNewer, &answered}},
        {"then the newer silent one", &silentNewer, {&answered}},
        {"then the one idle after its answer", &answered, {}},
    };
    // Each newcomer is answered and stays, idle after its answer, so the server stays full.
    std::vector<std::unique_ptr<raw_http::RawConnection>> newcomers;
    auto arrive = [&] {
        newcomers.push_back(std::make_unique<raw_http::RawConnection>(f.port()));
        newcomers.back()->send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n");
        return raw_http::statusOf(newcomers.back()->readSome(std::chrono::seconds(5)));
    };
    for (const auto& step : steps) {
        EXPECT_EQ(arrive(), 200) << step.what;
        EXPECT_TRUE(closesSoon(*step.closed)) << step.what;
        for (auto* c : step.open) EXPECT_TRUE(stillOpen(*c)) << step.what;
    }
    // Streams take the newcomers' places, the longest idle first; once only streams are left, a
    // newcomer takes the place of the newest stream of the member holding most (all are hers here).
    std::vector<std::unique_ptr<EventReader>> more;
    for (std::size_t i = 0; i < newcomers.size(); ++i) {
        more.push_back(std::make_unique<EventReader>(f.port(), members));
        ASSERT_TRUE(more.back()->nextData()) << i;
        EXPECT_TRUE(closesSoon(*newcomers[i])) << i;
        for (std::size_t k = i + 1; k < newcomers.size(); ++k) EXPECT_TRUE(stillOpen(*newcomers[k])) << i << " " << k;
    }
    EXPECT_EQ(request(f.port(), "GET", "/public/x.json").status, 200);
    EXPECT_TRUE(more.back()->endsWithin(std::chrono::seconds(5)));
    ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse("public/x"), 2));
    auto change = stream.nextData();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->json()["data"], 2);
}

// Strangers' streams (shown no member's token): an address holds at most
// max_signed_out_streams_per_client of them (beyond: 503); a session is a member's once a member
// registers an on-disconnect write on it; a full server closes strangers' streams, the oldest first,
// before a connection idle between requests, and never a member's stream.
TEST(ServedHostileClients, StrangersStreamsAreCappedPerAddressAndGoFirstWhenTheServerIsFull) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_signed_out_streams_per_client", 2}, {"max_connections", 5}});
    });
    auto settle = [&](std::size_t count) {
        waitWhile([&] { return f.server().connectionCount() != count; });
        return f.server().connectionCount();
    };
    auto opened = [&](const std::string& target) {
        auto s = std::make_unique<EventReader>(f.port(), target);
        return s->head().status == 200 && s->nextData() ? std::move(s) : nullptr;
    };
    auto older = opened("/public/x.json");
    ASSERT_TRUE(older);
    EventReader session(f.port(), "/.session");
    auto hello = session.nextData();
    ASSERT_TRUE(hello);
    EXPECT_EQ(EventReader(f.port(), "/public/x.json").head().status, 503);

    // Her on-disconnect write makes the session hers: the address may open another stranger's stream.
    std::string id = hello->json().value("id", "");
    ASSERT_EQ(request(f.port(), "PUT", "/public/x/on.json?auth=" + f.annaToken + "&onDisconnect=" + id, "1").status,
              200);
    std::unique_ptr<EventReader> newer;
    for (int i = 0; i < 250 && !newer; ++i) {
        newer = opened("/public/x.json");
        if (!newer) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(newer);
    auto hers = opened("/public/x.json?auth=" + f.annaToken);
    ASSERT_TRUE(hers);
    raw_http::RawConnection idle(f.port());
    ASSERT_TRUE(idle.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(raw_http::statusOf(idle.readSome(std::chrono::seconds(5))), 200);
    ASSERT_EQ(settle(5), 5u);

    auto closesSoon = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until)
            if (::poll(&p, 1, 200) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
        return false;
    };
    struct Step {
        const char* what;
        int closed;
    };
    const Step steps[] = {
        {"the older stranger's stream first", older->fd()},
        {"then the newer one", newer->fd()},
        {"then the connection idle after its answer", idle.fd()},
    };
    // Each newcomer is answered and stays, idle after its answer, so the server stays full.
    std::vector<std::unique_ptr<raw_http::RawConnection>> newcomers;
    for (const auto& step : steps) {
        newcomers.push_back(std::make_unique<raw_http::RawConnection>(f.port()));
        newcomers.back()->send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_EQ(raw_http::statusOf(newcomers.back()->readSome(std::chrono::seconds(5))), 200) << step.what;
        EXPECT_TRUE(closesSoon(step.closed)) << step.what;
    }
    ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse("public/x/z"), 3));
    auto change = hers->nextData();
    ASSERT_TRUE(change);
    EXPECT_EQ(change->json()["path"], "/z");
    EXPECT_FALSE(session.endsWithin(std::chrono::milliseconds(300)));
}

TEST(ServedHostileClients, AFloodOfPipelinedRequestsIsServedInOrderWithoutStoppingOthers) {
    ServedFixture f(smallServedLimits);
    request(f.port(), "PUT", "/public/x.json?auth=" + f.annaToken, "1");
    raw_http::RawConnection flood(f.port());
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += "GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n";
    burst += "GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE(flood.send(burst));
    EXPECT_TRUE(servesStill(f.port()));
    bool closed = false;
    std::string all = flood.readUntilClosed(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    std::size_t answers = 0;
    for (std::size_t at = all.find("HTTP/1.1 200"); at != std::string::npos; at = all.find("HTTP/1.1 200", at + 1))
        ++answers;
    EXPECT_EQ(answers, 201u);
}

TEST(ServedHostileClients, AStreamNeverReadIsClosedOnceItsQueuePassesTheBound) {
    ServedFixture f(smallServedLimits);
    // A client that reads takes an event larger than the bound.
    {
        EventReader reader(f.port(), "/public/big.json");
        ASSERT_TRUE(reader.nextData());
        std::string large = "\"" + std::string(90000, 'z') + "\"";
        ASSERT_EQ(request(f.port(), "PUT", "/public/big.json?auth=" + f.annaToken, large).status, 200);
        auto e = reader.nextData();
        ASSERT_TRUE(e);
        EXPECT_EQ(e->data.size(), large.size() + std::string(R"({"path":"/","data":})").size());
    }
    for (int i = 0; i < 100 && f.database().openStreams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Events smaller than the bound, and larger ones (one of them is taken beside the bound's worth).
    for (std::size_t size : {20000, 90000}) {
        SCOPED_TRACE(size);
        EventReader lazy(f.port(), "/public/big.json");
        ASSERT_EQ(lazy.head().status, 200);
        for (int i = 0; i < 100 && f.database().openStreams() != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(f.database().openStreams(), 1u);
        // Far more than the socket buffers hold; the client reads none of it.
        std::string value = "\"" + std::string(size, 'x') + "\"";
        for (int i = 0; i < 2000 && f.database().openStreams() > 0; ++i) {
            value[1 + (i % 1000)] = 'y';
            ASSERT_EQ(request(f.port(), "PUT", "/public/big.json?auth=" + f.annaToken + "&print=silent", value).status,
                      204);
        }
        for (int i = 0; i < 100 && f.database().openStreams() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(f.database().openStreams(), 0u);
        EXPECT_TRUE(servesStill(f.port()));
    }
}

// Each write of a stream is timed from when it began: a client that keeps reading outlives many
// write timeouts, one whose writes wait longer than the timeout is closed, below its queue bound.
TEST(ServedHostileClients, AStreamWhoseWriteWaitsPastTheWriteTimeoutIsClosed) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"write_timeout_ms", 300}, {"max_stream_queue_bytes", 256 * 1024 * 1024}});
    });
    EventReader reader(f.port(), "/public/w.json");
    ASSERT_TRUE(reader.nextData());
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(request(f.port(), "PUT", "/public/w.json?auth=" + f.annaToken, std::to_string(i)).status, 200);
        ASSERT_TRUE(reader.nextData()) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    reader.close();
    for (int i = 0; i < 100 && f.database().openStreams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EventReader stalled(f.port(), "/public/w.json");
    ASSERT_EQ(stalled.head().status, 200);
    int small = 4096;
    ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    for (int i = 0; i < 100 && f.database().openStreams() != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(f.database().openStreams(), 1u);
    // More than the socket buffers hold, far less than the queue bound; the client reads none of it.
    std::string value = "\"" + std::string(1000000, 'x') + "\"";
    for (int i = 0; i < 12 && f.database().openStreams() > 0; ++i) {
        value[1 + i] = 'y';
        ASSERT_EQ(request(f.port(), "PUT", "/public/w.json?auth=" + f.annaToken + "&print=silent", value).status, 204);
    }
    for (int i = 0; i < 150 && f.database().openStreams() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(f.database().openStreams(), 0u);
    EXPECT_TRUE(servesStill(f.port()));
}

// One client's slow requests (an expensive read, a sign-in's password hash) hold at most its share of
// the handlers: another client is answered while they run.
TEST(ServedHostileClients, OneClientsSlowRequestsLeaveHandlersForOthers) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served",
                                                           {{"handler_threads", 4}, {"max_handlers_per_client", 2}});
    });
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int running = 0;
    f.server().addRoute("GET", "/slow", [&](const backend::HttpRequest&) {
        std::unique_lock lock(mutex);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return backend::HttpResponse::json(200, nullptr);
    });
    // Twice as many slow requests as there are handlers, from one address.
    std::vector<std::unique_ptr<raw_http::RawConnection>> slow;
    for (int i = 0; i < 8; ++i) {
        slow.push_back(std::make_unique<raw_http::RawConnection>(f.port(), "127.0.0.2"));
        ASSERT_TRUE(slow.back()->send("GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return running == 2; }));
    }
    auto other = request(f.port(), "GET", "/public/x.json");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(running, 2);  // the client's others wait for its share
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(other.status, 200);
    for (auto& c : slow) EXPECT_EQ(raw_http::statusOf(c->readUntilClosed(std::chrono::seconds(10))), 200);
}

// Large requests (a body or an answer of a megabyte or more) run on at most three in four handlers,
// whichever addresses send them: a small read is answered while every one of those is held, and a
// large answer built on them comes out whole.
TEST(ServedHostileClients, LargeRequestsFromManyClientsLeaveHandlersForSmallReads) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served",
                                                           {{"handler_threads", 4}, {"max_handlers_per_client", 2}});
    });
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    int running = 0;
    f.server().addRoute(
        "POST", "/slow",
        [&](const backend::HttpRequest&) {
            std::unique_lock lock(mutex);
            ++running;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            return backend::HttpResponse::json(200, nullptr);
        },
        2 << 20);
    // One large request from each of as many addresses as there are handlers.
    const std::string body(1 << 20, 'b');
    std::vector<std::unique_ptr<raw_http::RawConnection>> large;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        large.push_back(std::make_unique<raw_http::RawConnection>(f.port(), from));
        ASSERT_TRUE(large.back()->send("POST /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body));
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return running == 3; }));
    }
    auto small = request(f.port(), "GET", "/public/x.json");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(running, 3) << "the fourth large request waits";
        released = true;
    }
    cv.notify_all();
    EXPECT_EQ(small.status, 200) << "a small read waits for no large request";
    for (auto& c : large) EXPECT_EQ(raw_http::statusOf(c->readUntilClosed(std::chrono::seconds(20))), 200);

    pf::Json big = pf::Json::object();
    for (int i = 0; i < 20000; ++i) big["k" + std::to_string(i)] = "child " + std::to_string(i);
    ASSERT_EQ(request(f.port(), "PUT", "/public/big.json?print=silent&auth=" + f.annaToken, big.dump()).status, 204);
    auto whole = request(f.port(), "GET", "/public/big.json");
    ASSERT_EQ(whole.status, 200);
    EXPECT_EQ(whole.json(), big);
    auto shallow = request(f.port(), "GET", "/public/big.json?shallow=true");
    ASSERT_EQ(shallow.status, 200);
    EXPECT_EQ(shallow.json().size(), 20000u);
}

// Sign-ins hash passwords on a pool of their own, never on the handlers that answer reads: a member's
// reads are answered while sixteen addresses sign in as fast as they can, and the flood is answered too
// (200, or 503 with Retry-After past the pool's queue).
TEST(ServedHostileClients, ASignInFloodDoesNotHoldUpAMembersReads) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"handler_threads", 2}, {"max_queued_password_requests", 8}});
        // A few times what interactive hashing costs, so that the flood would hold the handlers for
        // seconds on a fast machine too; no rate per address, so that it goes on hashing.
        backend::SettingsFile::open(folder)->updateSection(
            "accounts", {{"pwhash_opslimit", 16},
                         {"pwhash_memlimit", 32 * 1024 * 1024},
                         {"max_password_requests_per_client_per_minute", 1000000}});
    });
    ASSERT_EQ(request(f.port(), "PUT", "/public/x.json?auth=" + f.annaToken, "1").status, 200);
    std::string body = R"({"email":"anna@example.com","password":"anna-password"})";
    std::string signIn = "POST /v1/accounts:signInWithPassword HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body;
    std::atomic<bool> stop{false};
    std::atomic<int> signedIn{0}, busy{0}, other{0};
    std::vector<std::thread> flood;
    for (int address = 0; address < 16; ++address)
        for (int k = 0; k < 4; ++k)
            flood.emplace_back([&, from = "127.0.1." + std::to_string(address + 1)] {
                while (!stop.load()) {
                    raw_http::RawConnection c(f.port(), from.c_str());
                    c.send(signIn);
                    auto reply = parseReply(c.readUntilClosed(std::chrono::seconds(60)));
                    if (reply.status == 200) ++signedIn;
                    else if (reply.status == 503 && reply.header("retry-after") == "1") ++busy;
                    else ++other;
                }
            });
    // The flood is under way once its first answers have come.
    for (int i = 0; i < 3000 && signedIn.load() + busy.load() + other.load() < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int read = 0; read < 8; ++read) {
        raw_http::RawConnection member(f.port(), "127.0.0.2");
        ASSERT_TRUE(member.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(raw_http::statusOf(member.readUntilClosed(std::chrono::seconds(2))), 200) << read;
    }
    stop = true;
    for (auto& t : flood) t.join();
    EXPECT_GT(signedIn.load(), 0);
    EXPECT_EQ(other.load(), 0);
}

// The password work is shared by address: while sixteen addresses guess passwords four at a time
// each, a member signing in from another address once a second takes a place in the queue from the
// address with the most there, and waits behind one request of each other address at most. Counted in
// guesses answered while she waits, not in time, which depends on the machine.
TEST(ServedHostileClients, ASignInFloodDoesNotKeepAMemberFromSigningIn) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "accounts", {{"pwhash_opslimit", 1}, {"pwhash_memlimit", 32 * 1024 * 1024}});
    });
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::atomic<int> checked{0};  // guesses whose password was hashed (refused as wrong, not as busy)
    std::vector<std::thread> flood;
    for (int address = 0; address < 16; ++address)
        for (int k = 0; k < 4; ++k)
            flood.emplace_back([&, address, k, from = "127.0.1." + std::to_string(address + 1)] {
                for (int n = 0; !stop.load(); ++n) {
                    std::string body = R"({"email":"guess-)" + std::to_string(address) + "-" + std::to_string(k) +
                                       "-" + std::to_string(n) + R"(@example.com","password":"wrong-password"})";
                    raw_http::RawConnection c(f.port(), from.c_str());
                    c.send("POST /v1/accounts:signInWithPassword HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
                    // An address past its failures is refused before any hashing (a fast machine gets
                    // there within the test): not counted.
                    const std::string reply = c.readUntilClosed(std::chrono::seconds(60));
                    if (raw_http::statusOf(reply) == 400 && reply.find("TOO_MANY_ATTEMPTS") == std::string::npos)
                        ++checked;
                    ++answers;
                }
            });
    for (int i = 0; i < 3000 && answers.load() < 64; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string body = R"({"email":"anna@example.com","password":"anna-password"})";
    int signedIn = 0;
    std::vector<int> statuses, ahead;
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        raw_http::RawConnection member(f.port(), "127.0.0.2");
        ASSERT_TRUE(member.send("POST /v1/accounts:signInWithPassword HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body));
        const int before = checked.load();
        statuses.push_back(raw_http::statusOf(member.readUntilClosed(std::chrono::seconds(60))));
        signedIn += statuses.back() == 200;
        ahead.push_back(checked.load() - before);
        std::this_thread::sleep_until(next);
    }
    stop = true;
    for (auto& t : flood) t.join();
    // Ahead of her: the two being hashed and one of each other address, and a few answered as she was let in;
    // a queue held by the flood has her behind its 32.
    EXPECT_EQ(signedIn, 10) << ::testing::PrintToString(statuses);
    EXPECT_LE(*std::max_element(ahead.begin(), ahead.end()), 24)
        << ::testing::PrintToString(ahead) << " guesses answered while she waited";
}

// A sign-in on a connection, with the device mark a client shows (if any); the connection closes after it.
Reply signInOn(raw_http::RawConnection& c, const std::string& email, const std::string& password,
               const std::string& mark = {}) {
    std::string body = pf::Json{{"email", email}, {"password", password}}.dump();
    c.send("POST /v1/accounts:signInWithPassword HTTP/1.1\r\nHost: h\r\nConnection: close\r\n" +
           (mark.empty() ? std::string() : "X-Pendrake-Device-Mark: " + mark + "\r\n") +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return parseReply(c.readUntilClosed(std::chrono::seconds(20)));
}

// A sign-in from an address, on a connection of its own.
Reply signInFrom(int port, const char* from, const std::string& email, const std::string& password,
                 const std::string& mark = {}) {
    raw_http::RawConnection c(port, from);
    return signInOn(c, email, password, mark);
}

// Strangers do not lock a member out of her own device: she signed in there before, slips once, then
// twenty addresses make five wrong guesses each at her account; her device, showing the mark it was
// given, still signs her in. The guessers' addresses wait.
TEST(ServedHostileClients, GuessesFromManyAddressesDoNotLockAMemberOutOfHerDevice) {
    ServedFixture f;
    auto first = signInFrom(f.port(), "127.0.0.2", "anna@example.com", "anna-password");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string mark = first.header("x-pendrake-device-mark");
    EXPECT_EQ(signInFrom(f.port(), "127.0.0.2", "anna@example.com", "mistyped", mark).status, 400);
    for (int address = 1; address <= 20; ++address)
        for (int i = 0; i < 5; ++i)
            signInFrom(f.port(), ("127.0.2." + std::to_string(address)).c_str(), "anna@example.com", "guess");
    auto guesser = signInFrom(f.port(), "127.0.2.1", "anna@example.com", "anna-password");
    EXPECT_EQ(guesser.json()["error"].value("message", ""), "TOO_MANY_ATTEMPTS_TRY_LATER") << guesser.body;
    auto hers = signInFrom(f.port(), "127.0.0.2", "anna@example.com", "anna-password", mark);
    EXPECT_EQ(hers.status, 200) << hers.body;
}

// A listen's first put of a large location is formatted off the thread that delivers every member's
// data: a member's read is answered while many such listens are being opened, not after them.
TEST(ServedHostileClients, ListensOfALargeLocationDoNotHoldUpOtherMembersReads) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"handler_threads", 32}});
    });
    pf::Json big = pf::Json::object();
    for (int i = 0; i < 100000; ++i) big["k" + std::to_string(i)] = "some text of a child " + std::to_string(i);
    std::string bigPath = "/users/" + f.annaUid + "/big.json?auth=" + f.annaToken;
    // 3.8 MB of 100,000 children: about 1 s, but 9-20 s and more under ThreadSanitizer on a busy machine.
    ASSERT_EQ(request(f.port(), "PUT", bigPath + "&print=silent", big.dump(), {}, std::chrono::seconds(120)).status, 204);
    ASSERT_EQ(request(f.port(), "PUT", "/public/x.json?auth=" + f.brunoToken, "1").status, 200);
    // Four listens from each of six addresses, read as they come.
    constexpr int kListens = 24;
    std::vector<std::unique_ptr<raw_http::RawConnection>> listens;
    std::vector<std::string> got(kListens);
    for (int i = 0; i < kListens; ++i) {
        std::string from = "127.0.0." + std::to_string(2 + i / 4);
        listens.push_back(std::make_unique<raw_http::RawConnection>(f.port(), from.c_str()));
        ASSERT_TRUE(listens.back()->send("GET " + bigPath + " HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n"));
    }
    for (int i = 0; i < 500 && f.database().openStreams() < kListens; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(f.database().openStreams(), std::size_t(kListens));
    raw_http::RawConnection reader(f.port());
    ASSERT_TRUE(reader.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    auto firstPutIn = [](const std::string& text) {
        auto put = text.find("event: put");
        return put != std::string::npos && text.find("\n\n", put) != std::string::npos;
    };
    std::string answer;
    int putsBeforeAnswer = -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[64 * 1024];
    while (std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> fds;
        for (auto& c : listens) fds.push_back({c->fd(), POLLIN, 0});
        fds.push_back({reader.fd(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (int i = 0; i < kListens; ++i)
            if (fds[i].revents) {
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n > 0 && !firstPutIn(got[i])) got[i].append(buf, std::size_t(n));
            }
        if (fds.back().revents && putsBeforeAnswer < 0) {
            ssize_t n = ::recv(reader.fd(), buf, sizeof buf, 0);
            if (n > 0) answer.append(buf, std::size_t(n));
            if (n <= 0) putsBeforeAnswer = int(std::count_if(got.begin(), got.end(), firstPutIn));
        }
        if (putsBeforeAnswer >= 0 && std::all_of(got.begin(), got.end(), firstPutIn)) break;
    }
    EXPECT_EQ(parseReply(answer).status, 200) << answer;
    EXPECT_GE(putsBeforeAnswer, 0);
    EXPECT_LT(putsBeforeAnswer, kListens / 2);
    // And every listen still gets its whole first put.
    for (int i = 0; i < kListens; ++i) EXPECT_TRUE(firstPutIn(got[i])) << i;
}

// A client that asks for large answers on many connections and reads none gets no more of them made
// once its unread bytes pass its bound; others are served meanwhile, and it is again once they go.
TEST(ServedHostileClients, AClientThatNeverReadsGetsNoMoreAnswersPastItsUnsentBound) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_unsent_bytes_per_client", 1024 * 1024}});
    });
    std::atomic<int> made{0};
    f.server().addRoute("GET", "/large", [&](const backend::HttpRequest&) {
        ++made;
        backend::HttpResponse out;
        out.contentType = "application/octet-stream";
        out.body.assign(8 * 1024 * 1024, 'x');
        return out;
    });
    constexpr int kAsks = 20;
    std::vector<std::unique_ptr<raw_http::RawConnection>> asks;
    for (int i = 0; i < kAsks; ++i) {
        asks.push_back(std::make_unique<raw_http::RawConnection>(f.port(), "127.0.0.2"));
        int small = 4096;
        ::setsockopt(asks.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(asks.back()->send("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
    }
    // Until no more are made for a while.
    for (int last = -1; last != made.load();) {
        last = made.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_LT(made.load(), kAsks / 2);
    EXPECT_TRUE(servesStill(f.port()));
    // Gone, what it was sent is let go, and the rest are made.
    asks.clear();
    for (int i = 0; i < 500 && made.load() < kAsks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(made.load(), kAsks);
    raw_http::RawConnection again(f.port(), "127.0.0.2");
    ASSERT_TRUE(again.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(again.readUntilClosed(std::chrono::seconds(10))), 200);
}

// Sends a request head asking for "100 Continue": true once the server has read it and takes its body
// (it answers 100 then), false when it answers otherwise; *status is that answer's.
bool headTaken(raw_http::RawConnection& c, const std::string& head, int* status = nullptr) {
    if (!c.send(head)) return false;
    std::string answer = c.readSome(std::chrono::seconds(10));
    int got = raw_http::statusOf(answer);
    if (status) *status = got;
    return got == 100;
}

std::string slowPut(std::size_t length, const std::string& token = "") {
    return "PUT /public/x.json" + (token.empty() ? "" : "?auth=" + token) +
           " HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

bool closesWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until)
        if (::poll(&p, 1, 200) == 1 && ::recv(fd, buf, sizeof buf, 0) <= 0) return true;
    return false;
}

// A request is whole when its body is. A connection whose body is still coming waits as one that
// never sent a request does: a full server closes it (the oldest first) to take a newcomer. And a body
// slower than the floor rate is ended (408) long before the body deadline.
TEST(ServedHostileClients, SlowBodiesGoFirstWhenTheServerIsFullAndAreEndedBelowTheFloorRate) {
    {
        ServedFixture f([](const std::string& folder) {
            backend::SettingsFile::open(folder)->updateSection(
                "served", {{"max_connections", 4}, {"min_body_bytes_per_second", 0}});
        });
        std::vector<std::unique_ptr<raw_http::RawConnection>> slow;
        for (int i = 0; i < 4; ++i) {
            slow.push_back(std::make_unique<raw_http::RawConnection>(f.port(), "127.0.7.1"));
            ASSERT_TRUE(headTaken(*slow.back(), slowPut(100000))) << i;
            ASSERT_TRUE(slow.back()->send("x")) << i;
        }
        // Each newcomer is answered and stays, idle after its answer, so the server stays full.
        std::vector<std::unique_ptr<raw_http::RawConnection>> members;
        for (int attempt = 0; attempt < 3; ++attempt) {
            members.push_back(std::make_unique<raw_http::RawConnection>(f.port(), "127.0.7.2"));
            ASSERT_TRUE(members.back()->send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n"));
            EXPECT_EQ(raw_http::statusOf(members.back()->readSome(std::chrono::seconds(10))), 200)
                << "attempt " << attempt;
            EXPECT_TRUE(closesWithin(slow[attempt]->fd(), std::chrono::seconds(5))) << "the oldest, " << attempt;
        }
        EXPECT_FALSE(closesWithin(slow[3]->fd(), std::chrono::milliseconds(300)));
    }
    {
        // The deadline is a minute; the floor's grace 300 ms, then 1,000 bytes a second on average.
        ServedFixture f([](const std::string& folder) {
            backend::SettingsFile::open(folder)->updateSection(
                "served", {{"head_timeout_ms", 300}, {"body_timeout_ms", 60000}, {"min_body_bytes_per_second", 1000}});
        });
        struct Case {
            const char* what;
            std::size_t sent;  // of 20,000 bytes, the rest never
            int status;
        };
        const Case cases[] = {
            {"a body sent whole", 20000, 200},
            {"a body stopped after 500 bytes", 500, 408},
        };
        for (const auto& c : cases) {
            raw_http::RawConnection conn(f.port());
            ASSERT_TRUE(headTaken(conn, slowPut(20000, f.annaToken))) << c.what;
            ASSERT_TRUE(conn.send(std::string("\"") + std::string(c.sent - (c.sent == 20000 ? 2 : 1), 'x') +
                                  (c.sent == 20000 ? "\"" : "")))
                << c.what;
            std::string answer = conn.readSome(std::chrono::seconds(20));
            EXPECT_EQ(raw_http::statusOf(answer), c.status) << c.what << ": " << answer;
        }
    }
}

// Request bodies read into memory are bounded per address and in all: one that would pass either is
// refused (503) before it is read, and a body's place is given back once its request is answered. The
// last quarter of all is kept for addresses holding little, so large bodies from many addresses
// leave room for a member's small write.
TEST(ServedHostileClients, BodiesInMemoryAreBoundedPerAddressAndInAll) {
    // 200,000 per address, 400,000 in all, of which 100,000 are kept for addresses holding at most 50,000.
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_body_bytes_per_client", 200000}, {"max_body_bytes", 400000}});
        backend::SettingsFile::open(folder)->updateSection("database", {{"max_write_bytes", 100000}});
    });
    std::vector<std::unique_ptr<raw_http::RawConnection>> held;
    struct Step {
        const char* what;
        const char* from;
        std::size_t bytes;
        bool taken;
    };
    const Step steps[] = {
        {"the address's first", "127.0.8.1", 100000, true},
        {"its second", "127.0.8.1", 100000, true},
        {"its third, past its bound", "127.0.8.1", 100000, false},
        {"another address's first", "127.0.8.2", 100000, true},
        {"its second, into the share kept for addresses holding little", "127.0.8.2", 100000, false},
        {"a third address's small body, from that share", "127.0.8.3", 1000, true},
    };
    for (const auto& step : steps) {
        held.push_back(std::make_unique<raw_http::RawConnection>(f.port(), step.from));
        int status = 0;
        EXPECT_EQ(headTaken(*held.back(), slowPut(step.bytes, f.annaToken), &status), step.taken) << step.what;
        if (!step.taken) {
            EXPECT_EQ(status, 503) << step.what;
        }
    }
    // The first body comes whole and is answered: its place is free again.
    std::string body = "\"" + std::string(100000 - 2, 'y') + "\"";
    ASSERT_TRUE(held[0]->send(body));
    EXPECT_EQ(raw_http::statusOf(held[0]->readSome(std::chrono::seconds(20))), 200);
    raw_http::RawConnection again(f.port(), "127.0.8.4");
    EXPECT_TRUE(headTaken(again, slowPut(90000, f.annaToken)));
    EXPECT_TRUE(servesStill(f.port()));
}

// Push streams need only a registration, which any address makes: one whose request shows no
// member's ID token is a stranger's, capped per address and the first to close when the server is
// full; one that shows a member's token is hers.
TEST(ServedHostileClients, PushStreamsOfNoMemberAreStrangersStreams) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_signed_out_streams_per_client", 2}, {"max_connections", 3}});
    });
    f.carryServedRoutes();
    auto token = [&] {
        auto registered = request(f.port(), "POST", "/v1/messaging/register", "{}");
        EXPECT_EQ(registered.status, 200) << registered.body;
        return registered.json().value("token", "");
    };
    auto settle = [&](std::size_t count) {
        waitWhile([&] { return f.server().connectionCount() != count; });
        return f.server().connectionCount();
    };
    auto push = [&](const std::map<std::string, std::string>& headers = {}) {
        // The registration's own connection let go first: still counted, it would fill the server and
        // the stream would take a stranger's place (its close runs on whichever I/O thread holds it).
        std::size_t open = f.server().connectionCount();
        std::string t = token();
        settle(open);
        return std::make_unique<EventReader>(f.port(), "/v1/messaging/stream?token=" + t, headers, "127.0.9.1");
    };
    auto first = push(), second = push();
    ASSERT_EQ(first->head().status, 200);
    ASSERT_EQ(second->head().status, 200);
    EXPECT_EQ(push()->head().status, 503);
    ASSERT_EQ(settle(2), 2u);
    auto hers = push({{"Authorization", "Bearer " + f.annaToken}});
    ASSERT_EQ(hers->head().status, 200);
    ASSERT_EQ(settle(3), 3u);
    // Full now: a member's request takes the oldest stranger's place, never hers.
    raw_http::RawConnection member(f.port(), "127.0.9.2");
    ASSERT_TRUE(member.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(member.readSome(std::chrono::seconds(10))), 200);
    EXPECT_TRUE(closesWithin(first->fd(), std::chrono::seconds(5)));
    EXPECT_FALSE(closesWithin(hers->fd(), std::chrono::milliseconds(300)));
}

// One member's streams are capped per account, whatever the addresses they come from, and a member
// holding a quarter of her cap opens no more while fewer than a quarter of the places are free: the
// others, holding few, still find a place.
TEST(ServedHostileClients, AMembersStreamsAreCappedPerAccountAndLeaveAShareForOthers) {
    struct Case {
        const char* what;
        int maxConnections, perMember;
        int hersOpen;  // of those asked from several addresses, before refusals
        int hisOpen;   // then the other member's
    };
    const Case cases[] = {
        {"her cap, from three addresses", 20, 4, 4, 4},
        {"the share kept for members holding few", 8, 8, 6, 2},
    };
    for (const auto& c : cases) {
        ServedFixture f([&](const std::string& folder) {
            backend::SettingsFile::open(folder)->updateSection(
                "served", {{"max_connections", c.maxConnections}, {"max_streams_per_member", c.perMember}});
        });
        std::vector<std::unique_ptr<EventReader>> held;
        auto open = [&](const std::string& token, int i) {
            std::string from = "127.0.10." + std::to_string(1 + i % 3);
            held.push_back(std::make_unique<EventReader>(f.port(), "/public/x.json?auth=" + token,
                                                         std::map<std::string, std::string>{}, from.c_str()));
            return held.back()->head().status;
        };
        for (int i = 0; i < c.hersOpen; ++i) ASSERT_EQ(open(f.annaToken, i), 200) << c.what << ", hers " << i;
        int refused = open(f.annaToken, c.hersOpen);
        EXPECT_EQ(refused, 503) << c.what;
        held.pop_back();
        waitWhile([&] { return f.server().connectionCount() != std::size_t(c.hersOpen); });
        for (int i = 0; i < c.hisOpen; ++i) EXPECT_EQ(open(f.brunoToken, i), 200) << c.what << ", his " << i;
        ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse("public/x"), 5));
        EXPECT_TRUE(held.front()->nextData()) << c.what;
    }
}

}  // namespace

namespace {

// A session becomes a member's once she registers an on-disconnect write on it: from then on it is
// counted under her cap like every other stream of hers, and a registration past it is refused
// (503), the session staying a stranger's, capped per address.
TEST(ServedHostileClients, ASessionThatBecomesAMembersCountsUnderHerCap) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_streams_per_member", 3}});
    });
    std::vector<std::unique_ptr<EventReader>> sessions;
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        std::string from = "127.0.11." + std::to_string(1 + i % 3);
        sessions.push_back(std::make_unique<EventReader>(f.port(), "/.session", std::map<std::string, std::string>{},
                                                         from.c_str()));
        auto hello = sessions.back()->nextData();
        ASSERT_TRUE(hello) << i;
        ids.push_back(hello->json().value("id", ""));
    }
    auto registerOn = [&](int i) {
        return request(f.port(), "PUT",
                       "/users/" + f.annaUid + "/od/x" + std::to_string(i) + ".json?auth=" + f.annaToken +
                           "&onDisconnect=" + ids[std::size_t(i)],
                       "1");
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(registerOn(i).status, 200) << i;
    auto refused = registerOn(3);
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(refused.json().value("error", ""), "Too many streams of this account.");
    EXPECT_EQ(EventReader(f.port(), "/public/x.json?auth=" + f.annaToken).head().status, 503);
    // One of hers ends: her place is free again, and the refused session becomes hers.
    sessions.front()->close();
    int again = 0;
    for (int i = 0; i < 250 && again != 200; ++i) {
        again = registerOn(3).status;
        if (again != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(again, 200);
    EXPECT_FALSE(sessions.back()->endsWithin(std::chrono::milliseconds(100)));
}

// Whatever ends a stream gives its place back: here a stream ended before it opened (its events
// passed the backlog bound while its handler ran), a member's and a stranger's. Each time its
// member (or address) may open the next, however many went so before.
TEST(ServedHostileClients, AStreamEndedBeforeItOpenedGivesItsPlaceBack) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served",
            {{"max_streams_per_member", 2}, {"max_signed_out_streams_per_client", 2}, {"max_stream_queue_bytes", 4096}});
    });
    const std::string event(3000, 'x');
    f.server().addStreamRoute("/flood/(member|stranger)/(open|flood)",
                              [&](const backend::HttpRequest& r, const std::shared_ptr<backend::EventStream>& s) {
                                  if (r.matches[0] == "member")
                                      s->setMember("m");
                                  else
                                      s->setStranger(true);
                                  if (r.matches[1] == "flood")
                                      for (int i = 0; i < 3; ++i) s->send("e", event);
                                  return backend::HttpResponse::json(200, nullptr);
                              });
    for (const char* who : {"member", "stranger"}) {
        for (int i = 0; i < 5; ++i) {
            raw_http::RawConnection c(f.port(), "127.0.12.1");
            ASSERT_TRUE(c.send(std::string("GET /flood/") + who + "/flood HTTP/1.1\r\nHost: h\r\n\r\n"));
            c.readUntilClosed(std::chrono::seconds(10));
        }
        std::vector<std::unique_ptr<EventReader>> open;
        for (int i = 0; i < 2; ++i) {
            open.push_back(std::make_unique<EventReader>(f.port(), std::string("/flood/") + who + "/open",
                                                         std::map<std::string, std::string>{}, "127.0.12.1"));
            EXPECT_EQ(open.back()->head().status, 200) << who << " " << i;
        }
    }
}

// A 64 KiB stream bound, and a listen's first data in one piece however large.
void smallQueueFirstDataWhole(const std::string& folder) {
    backend::SettingsFile::open(folder)->updateSection(
        "served", {{"max_stream_queue_bytes", 64 * 1024}, {"listen_piece_bytes", 64 * 1024 * 1024}});
}

// Listens on a node of about 8 MB (more than the sockets' buffers take while the client reads none of it)
// until its head has come, the first put behind it unread; the node's path.
std::string listenBehindUnreadFirstData(ServedFixture& f, raw_http::RawConnection& listen) {
    pf::Json big = pf::Json::object();
    for (int i = 0; i < 200000; ++i) big["k" + std::to_string(i)] = "some text of a child " + std::to_string(i);
    const std::string at = "/users/" + f.annaUid + "/big";
    EXPECT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse(at.substr(1)), big));
    EXPECT_TRUE(listen.send("GET " + at + ".json?auth=" + f.annaToken +
                            " HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n"));
    pollfd p{listen.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 20000), 1);
    return at;
}

// What the stream sends until `last` has come or it closed (then `closed`).
std::string readUntil(raw_http::RawConnection& listen, const std::string& last, bool& closed) {
    std::string got;
    closed = false;
    for (int i = 0; i < 60 && got.find(last) == std::string::npos && !closed; ++i)
        got += listen.readUntilClosed(std::chrono::seconds(1), &closed);
    return got;
}

// A listen's first data is no backlog: changes that come while a large first value is still being
// written wait behind it and follow it, instead of closing the stream as a client that does not read.
TEST(ServedHostileClients, AListensFirstDataIsNoBacklog) {
    ServedFixture f(smallQueueFirstDataWhole);
    raw_http::RawConnection listen(f.port());
    const std::string at = listenBehindUnreadFirstData(f, listen);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(request(f.port(), "PUT", at + "/k" + std::to_string(i) + ".json?auth=" + f.annaToken,
                          "\"changed " + std::to_string(i) + "\"")
                      .status,
                  200);
    bool closed = false;
    const std::string got = readUntil(listen, "changed 2", closed);
    EXPECT_FALSE(closed) << got.size() << " bytes, then the stream closed";
    EXPECT_NE(got.find("\"k199999\""), std::string::npos);
    EXPECT_NE(got.find("event: put\nid: "), std::string::npos);
    EXPECT_NE(got.find("\"path\":\"/k2\""), std::string::npos);
}

// A change larger than the bound is one event, not a backlog: the small changes that come behind it before
// it has left (here behind a first data not read yet, then all sent at once) follow it, and the stream stays.
TEST(ServedHostileClients, ALargeChangeAndTheSmallOnesBehindItAreNoBacklog) {
    ServedFixture f(smallQueueFirstDataWhole);
    raw_http::RawConnection listen(f.port());
    const std::string at = listenBehindUnreadFirstData(f, listen);
    const std::string text = std::string(90000, 't');
    ASSERT_EQ(request(f.port(), "PUT", at + "/k0.json?auth=" + f.annaToken + "&print=silent", "\"" + text + "\"").status,
              204);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(request(f.port(), "PUT", at + "/k" + std::to_string(i) + ".json?auth=" + f.annaToken + "&print=silent",
                          "\"changed " + std::to_string(i) + "\"")
                      .status,
                  204);
    bool closed = false;
    const std::string got = readUntil(listen, "changed 3", closed);
    EXPECT_FALSE(closed) << got.size() << " bytes, then the stream closed";
    EXPECT_NE(got.find(text), std::string::npos);
    EXPECT_NE(got.find("\"path\":\"/k3\""), std::string::npos);
}

// Changes held behind a listen's first data count with its queue under its member until they go: a member
// cannot hold more behind unread first data than in her streams' queues.
TEST(ServedHostileClients, ChangesHeldBehindAListensFirstDataCountUnderItsMember) {
    ServedFixture f(smallQueueFirstDataWhole);
    raw_http::RawConnection listen(f.port());
    const std::string at = listenBehindUnreadFirstData(f, listen);
    // The first data's write waits whole (it leaves the count once all of it is written).
    const std::size_t before = f.server().queuedStreamBytes(f.annaUid);
    EXPECT_GT(before, 0u);
    const std::string text = std::string(200000, 't');
    ASSERT_EQ(
        request(f.port(), "PUT", at + "/k0.json?auth=" + f.annaToken + "&print=silent", "\"" + text + "\"").status,
        204);
    EXPECT_GE(f.server().queuedStreamBytes(f.annaUid), before + text.size() - 16 * 1024);
    bool closed = false;
    readUntil(listen, "\"path\":\"/k0\"", closed);
    ASSERT_FALSE(closed);
    waitWhile([&] { return f.server().queuedStreamBytes(f.annaUid) > 0; });
    EXPECT_EQ(f.server().queuedStreamBytes(f.annaUid), 0u);
}

// A full server of members' streams, each holder under every cap, takes a newcomer's place from the
// holder holding most (its newest stream), never refusing it; the others' streams stay.
TEST(ServedHostileClients, AFullServerTakesAPlaceFromTheHolderHoldingMost) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_connections", 6}, {"max_streams_per_member", 8}});
    });
    auto& accounts = f.backend().services().accounts();
    std::vector<std::string> tokens{f.annaToken, f.brunoToken, f.brunoToken};
    for (const char* who : {"carla", "dario", "elena"}) {
        auto made = accounts.createUser(std::string(who) + "@example.com", "some-password");
        ASSERT_TRUE(made) << who;
        tokens.push_back(made->idToken);
    }
    std::vector<std::unique_ptr<EventReader>> held;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        held.push_back(std::make_unique<EventReader>(f.port(), "/public/x.json?auth=" + tokens[i],
                                                     std::map<std::string, std::string>{},
                                                     ("127.0.13." + std::to_string(1 + i)).c_str()));
        ASSERT_EQ(held.back()->head().status, 200) << i;
        ASSERT_TRUE(held.back()->nextData()) << i;
    }
    waitWhile([&] { return f.server().connectionCount() != 6; });
    raw_http::RawConnection member(f.port(), "127.0.13.9");
    ASSERT_TRUE(member.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(member.readUntilClosed(std::chrono::seconds(10))), 200);
    // Bruno held two: his newer one went.
    EXPECT_TRUE(held[2]->endsWithin(std::chrono::seconds(5)));
    ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse("public/x"), 7));
    for (std::size_t i : {0, 1, 3, 4, 5}) EXPECT_TRUE(held[i]->nextData()) << i;
}

// A full server's newcomer takes the place of a connection waiting for its request only from an
// address holding at least as many as its own: a member's one connection, on its way to sending its
// request, stays when a flooding address's newcomer comes; a stream of the holder holding most goes.
TEST(ServedHostileClients, AFloodsNewcomerDoesNotTakeAMembersConnectionOnItsWay) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_connections", 4}, {"max_streams_per_member", 8}});
    });
    std::vector<std::unique_ptr<EventReader>> flood;
    for (int i = 0; i < 3; ++i) {
        flood.push_back(std::make_unique<EventReader>(f.port(), "/public/x.json?auth=" + f.brunoToken,
                                                      std::map<std::string, std::string>{}, "127.0.17.1"));
        ASSERT_EQ(flood.back()->head().status, 200) << i;
    }
    raw_http::RawConnection member(f.port(), "127.0.17.2");
    waitWhile([&] { return f.server().connectionCount() != 4; });
    raw_http::RawConnection newcomer(f.port(), "127.0.17.1");
    ASSERT_TRUE(newcomer.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(newcomer.readUntilClosed(std::chrono::seconds(10))), 200);
    EXPECT_TRUE(flood.back()->endsWithin(std::chrono::seconds(5))) << "the newest of the holder holding most";
    ASSERT_TRUE(member.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(raw_http::statusOf(member.readUntilClosed(std::chrono::seconds(10))), 200);
}

// Accounts signed up from one address within the day hold together what one member may: streams and
// uploads past it are refused, whichever of them asks. And a quarter of the upload places is kept for
// holders holding few.
TEST(ServedHostileClients, NewAccountsOfOneAddressHoldTogetherWhatOneMemberMay) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_streams_per_member", 4}, {"max_uploads_per_member", 4}, {"max_uploads", 8}});
    });
    f.carryServedRoutes();
    std::vector<std::string> made;
    for (int i = 0; i < 3; ++i) {
        std::string body = pf::Json{{"email", "new" + std::to_string(i) + "@example.com"},
                                    {"password", "new-password"},
                                    {"returnSecureToken", true}}
                               .dump();
        raw_http::RawConnection c(f.port(), "127.0.14.1");
        c.send("POST /v1/accounts:signUp HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Type: "
               "application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto reply = parseReply(c.readUntilClosed(std::chrono::seconds(20)));
        ASSERT_EQ(reply.status, 200) << reply.body;
        made.push_back(reply.json().value("idToken", ""));
    }
    {
        std::vector<std::unique_ptr<EventReader>> held;
        auto open = [&](const std::string& token, int i) {
            held.push_back(std::make_unique<EventReader>(f.port(), "/public/x.json?auth=" + token,
                                                         std::map<std::string, std::string>{},
                                                         ("127.0.14." + std::to_string(2 + i)).c_str()));
            return held.back()->head().status;
        };
        for (int i = 0; i < 4; ++i) ASSERT_EQ(open(made[std::size_t(i % 3)], i), 200) << i;
        EXPECT_EQ(open(made[1], 4), 503);
        EXPECT_EQ(open(f.annaToken, 5), 200);
    }
    std::string bucket = f.backend().services().storage().defaultBucket();
    struct Step {
        const char* what;
        std::string token;
        int status;  // 100: taken, its body awaited
    };
    const Step steps[] = {
        {"the new accounts' first", made[0], 100},      {"their second", made[1], 100},
        {"their third", made[2], 100},                  {"their fourth", made[0], 100},
        {"their fifth, past what one member may", made[1], 503},
        {"Bruno's first", f.brunoToken, 100},           {"his second", f.brunoToken, 100},
        {"his third, from the places kept for holders holding few", f.brunoToken, 503},
        {"Anna's first, from those places", f.annaToken, 100},
    };
    std::vector<std::unique_ptr<raw_http::RawConnection>> uploads;
    int n = 0;
    for (const auto& step : steps) {
        uploads.push_back(std::make_unique<raw_http::RawConnection>(f.port()));
        ASSERT_TRUE(uploads.back()->send("POST /v0/b/" + bucket + "/o?name=images%2Fu" + std::to_string(n++) +
                                         ".bin HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
                                         "Content-Length: 1000\r\nExpect: 100-continue\r\nAuthorization: Bearer " +
                                         step.token + "\r\n\r\n"));
        std::string answer = uploads.back()->readSome(std::chrono::seconds(10));
        EXPECT_EQ(raw_http::statusOf(answer), step.status) << step.what << ": " << answer;
    }
}

// Password work of a member goes ahead of that of addresses that only fail: while forty addresses guess
// passwords of unknown accounts two at a time each (more than the queue's places, so each holds about
// one, as she does), a member signing in from her device (showing its mark) or from an address with no
// failures waits for the hashing under way only, not for a turn of each guessing address. Counted in
// guesses answered while she waits, not in time, from when she asks on a connection already taken in:
// the guessers' new connections waiting to be accepted ahead of hers are no turn of the password work,
// and how long the server takes to accept them is the machine's speed.
TEST(ServedHostileClients, AMembersSignInGoesAheadOfAddressesThatOnlyFail) {
    // A guess's hashing, the count's unit, is long beside serving a request even where the server's own
    // code runs many times slower than the hashing (a sanitizer's build, a loaded machine).
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "accounts", {{"pwhash_opslimit", 3},
                         {"pwhash_memlimit", 32 * 1024 * 1024},
                         {"signin_max_failures_per_client", 1000000},
                         {"max_password_requests_per_client_per_minute", 1000000}});
    });
    f.carryServedRoutes();
    auto first = signInFrom(f.port(), "127.0.15.1", "anna@example.com", "anna-password");
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string mark = first.header("x-pendrake-device-mark");
    std::atomic<bool> stop{false};
    std::atomic<int> checked{0};
    std::vector<std::thread> flood;
    for (int address = 0; address < 40; ++address)
        for (int k = 0; k < 2; ++k)
            flood.emplace_back([&, address, k, from = "127.0.16." + std::to_string(address + 1)] {
                for (int n = 0; !stop.load(); ++n) {
                    auto reply = signInFrom(f.port(), from.c_str(),
                                            "guess-" + std::to_string(address) + "-" + std::to_string(k) + "-" +
                                                std::to_string(n) + "@example.com",
                                            "wrong-password");
                    if (reply.body.find("EMAIL_NOT_FOUND") != std::string::npos) ++checked;
                }
            });
    // Every guessing address has failed by now, and what each queued before its first failure is done.
    for (int i = 0; i < 6000 && checked.load() < 120; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct Case {
        const char* what;
        const char* from;
        std::string mark;
    };
    const Case cases[] = {
        {"her device, showing its mark", "127.0.15.1", mark},
        {"a new device, from an address with no failures", "127.0.15.2", ""},
    };
    for (const auto& c : cases) {
        std::vector<int> ahead;
        for (int attempt = 0; attempt < 3; ++attempt) {
            raw_http::RawConnection connection(f.port(), c.from);
            EXPECT_TRUE(connection.send("GET /public/x.json HTTP/1.1\r\nHost: h\r\n\r\n"));
            EXPECT_EQ(raw_http::statusOf(connection.readSome(std::chrono::seconds(20))), 200) << c.what;
            const int before = checked.load();
            auto reply = signInOn(connection, "anna@example.com", "anna-password", c.mark);
            ahead.push_back(checked.load() - before);
            EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
        }
        // The two being hashed when she came, and one that ends while hers is hashed; behind a turn of
        // each address she would wait for thirty and more.
        EXPECT_LE(*std::max_element(ahead.begin(), ahead.end()), 6)
            << c.what << ": " << ::testing::PrintToString(ahead) << " guesses answered while she waited";
    }
    stop = true;
    for (auto& t : flood) t.join();
}

// A TLS connection from the address: its handshake made, then request sent (if any) and its answer's
// status read (0 when none); -1 when the handshake failed. *shaken, if given, counts the handshake.
int tlsRequest(SSL_CTX* tls, int port, const char* from, const std::string& request,
               std::atomic<int>* shaken = nullptr) {
    raw_http::RawConnection c(port, from);
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, c.fd());
    int status = -1;
    if (c.connected() && SSL_connect(ssl) == 1) {
        if (shaken) ++*shaken;
        status = 0;
        if (!request.empty() && SSL_write(ssl, request.data(), int(request.size())) > 0) {
            char buf[4096];
            int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) status = raw_http::statusOf(std::string(buf, std::size_t(n)));
        }
    }
    SSL_free(ssl);
    return status;
}

// TLS handshakes of addresses that never sent a request run one per I/O thread at once; a member's
// address, which sent one before, starts its own at once: while twelve addresses make handshakes as fast
// as they can, few of theirs complete while hers is made, not a turn of each. Counted in handshakes.
TEST(ServedHostileClients, HandshakesOfAddressesThatOnlyConnectGoAfterMembers) {
    ServedFixture f;
    auto files = tls_files::makeSelfSignedCertificate(f.folder(), "served", "IP:127.0.0.1");
    ASSERT_FALSE(files.certificate.empty());
    backend::ServedServer server(backend::ServedLimits::fromSettings(f.backend().services().settings()),
                                 &f.backend().services().httpServer());
    backend::ServedDatabase database(f.backend(), server);
    ASSERT_FALSE(server.start("127.0.0.1", 0, backend::ServedServer::Tls{files.certificate, files.key}));
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    const std::string get = "GET /public/x.json HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(tlsRequest(tls.get(), server.port(), "127.0.19.2", get), 200);
    std::atomic<bool> stop{false};
    std::atomic<int> shaken{0};
    std::vector<std::thread> flood;
    for (int address = 0; address < 12; ++address)
        for (int k = 0; k < 4; ++k)
            flood.emplace_back([&, from = "127.0.20." + std::to_string(address + 1)] {
                while (!stop.load()) tlsRequest(tls.get(), server.port(), from.c_str(), "", &shaken);
            });
    for (int i = 0; i < 3000 && shaken.load() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<int> ahead;
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int before = shaken.load();
        raw_http::RawConnection c(server.port(), "127.0.19.2");
        SSL* ssl = SSL_new(tls.get());
        SSL_set_fd(ssl, c.fd());
        EXPECT_EQ(SSL_connect(ssl), 1) << attempt;
        ahead.push_back(shaken.load() - before);
        SSL_free(ssl);
    }
    stop = true;
    for (auto& t : flood) t.join();
    server.stop();
    // The two under way when she came, and a few that end while hers is made; behind every handshake
    // under way she would wait for tens.
    std::sort(ahead.begin(), ahead.end());
    EXPECT_LE(ahead[ahead.size() / 2], 6) << ::testing::PrintToString(ahead) << " handshakes made while she waited";
}

}  // namespace

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedStreamQueues);

// A connection whose client reads nothing after the head it asks for: a small receive buffer and small
// segments from its start, so the server's socket takes about 100 KB of what it is sent, not megabytes.
class UnreadConnection {
public:
    UnreadConnection(int port, const std::string& target, const char* from) : c_(port, from, 4096, 1024) {
        if (!c_.connected() ||
            !c_.send("GET " + target + " HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n"))
            return;
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{c_.fd(), POLLIN, 0};
            char c;
            if (::poll(&p, 1, 10000) <= 0 || ::recv(c_.fd(), &c, 1, 0) != 1) return;
            head += c;
        }
        status_ = raw_http::statusOf(head);
    }
    int status() const { return status_; }

private:
    raw_http::RawConnection c_;
    int status_ = 0;
};

// Event streams of one account whose client reads none of what comes: connections taking next to nothing
// over HTTP/1.1, streams of one connection whose windows stay shut over HTTP/2.
class UnreadStreams {
public:
    UnreadStreams(int port, const std::string& target, int count, const char* from) {
        if (currentTransport() == Transport::Http2) {
            h2_ = std::make_unique<h2_wire::Connection>(
                port, from, std::vector<nghttp2_settings_entry>{{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
            std::vector<std::int32_t> ids;
            for (int i = 0; i < count; ++i)
                ids.push_back(h2_->submit("GET", target, "", {{"accept", "text/event-stream"}}));
            h2_->pumpUntil([&] {
                return std::all_of(ids.begin(), ids.end(),
                                   [&](std::int32_t id) { return h2_->stream(id).status != 0; });
            });
            for (auto id : ids) opened_ += h2_->stream(id).status == 200;
            return;
        }
        for (int i = 0; i < count; ++i) {
            connections_.push_back(std::make_unique<UnreadConnection>(port, target, from));
            opened_ += connections_.back()->status() == 200;
        }
    }
    int opened() const { return opened_; }

private:
    std::unique_ptr<h2_wire::Connection> h2_;
    std::vector<std::unique_ptr<UnreadConnection>> connections_;
    int opened_ = 0;
};

// A member reading a location on a thread of its own: the events that come, in order, until `expected`
// have come and then `last`, or the stream ends.
class ReadingMember {
public:
    ReadingMember(int port, const std::string& target, std::vector<std::string> expected, std::string last)
        : thread_([this, port, target, expected = std::move(expected), last = std::move(last)] {
              EventReader reader(port, target);
              bool first = reader.head().status == 200 && reader.nextData();
              {
                  std::lock_guard lock(mutex_);
                  ready_ = true;
                  open_ = first;
              }
              cv_.notify_all();
              if (!first) return;
              for (const auto& part : expected) {
                  auto e = reader.nextData(std::chrono::seconds(60));
                  if (!e || e->data.find(part) == std::string::npos) return;
                  ++got_;
              }
              auto e = reader.nextData(std::chrono::seconds(60));
              sawLast_ = e && e->data.find(last) != std::string::npos;
          }) {}
    ~ReadingMember() { join(); }
    // Once its stream has its first data; false when it did not open.
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return ready_; });
        return open_;
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int got() const { return got_; }
    bool sawLast() const { return sawLast_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false, open_ = false;
    std::atomic<int> got_{0};
    std::atomic<bool> sawLast_{false};
    std::thread thread_;
};

// Twenty accounts, each with five streams that never read, while texts are written to what they listen to:
// each account holds its bound of unsent bytes at most (its streams holding most are closed), members' streams
// hold the bound in all at most (the accounts holding most give theirs up), and two members who read the same
// texts get every one and keep their streams. Once every client went, nothing is counted.
TEST_P(ServedStreamQueues, AccountsThatDoNotReadHoldTheirBoundAndMembersWhoReadKeepTheirStreams) {
    constexpr std::size_t kPerMember = 2 << 20, kInAll = 32 << 20, kText = 64000, kEvent = kText + 100;
    constexpr int kAccounts = 20, kStreams = 5, kTexts = 14;
    // Each account's streams would hold about 4.5 MB, each stream below its own bound; a member who reads holds
    // less than every account not reading, whatever her pace, when all pass the bound's shared three quarters.
    static_assert(kStreams * kTexts * kEvent > 2 * kPerMember && kTexts * kEvent < 1 << 20);
    static_assert(kAccounts * kPerMember > kInAll && (kAccounts + 2) * kTexts * kEvent < kInAll * 3 / 4);
    ServedFixture f([&](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_stream_queue_bytes_per_member", kPerMember},
                                                                      {"max_members_stream_queue_bytes", kInAll},
                                                                      {"write_timeout_ms", 600000}});
    });
    const std::string at = "/public/flood.json";
    auto& accounts = f.backend().services().accounts();
    std::vector<std::string> uids;
    std::vector<std::unique_ptr<UnreadStreams>> unread;
    for (int i = 0; i < kAccounts; ++i) {
        auto made = accounts.createUser("unread" + std::to_string(i) + "@example.com", "some-password");
        ASSERT_TRUE(made) << i;
        uids.push_back(made->account.uid);
        const std::string from = "127.0.22." + std::to_string(1 + i);
        unread.push_back(
            std::make_unique<UnreadStreams>(f.port(), at + "?auth=" + made->idToken, kStreams, from.c_str()));
        ASSERT_EQ(unread.back()->opened(), kStreams) << i;
    }
    std::vector<std::string> texts;
    for (int i = 0; i < kTexts; ++i)
        texts.push_back("\"text " + std::to_string(i) + " " + std::string(kText, 'x') + "\"");
    std::vector<std::string> parts;
    for (int i = 0; i < kTexts; ++i) parts.push_back("\"text " + std::to_string(i) + " ");
    ReadingMember anna(f.port(), at + "?auth=" + f.annaToken, parts, "\"done\"");
    ReadingMember bruno(f.port(), at + "?auth=" + f.brunoToken, parts, "\"done\"");
    ASSERT_TRUE(anna.waitOpen());
    ASSERT_TRUE(bruno.waitOpen());
    for (const auto& text : texts) {
        ASSERT_EQ(request(f.port(), "PUT", at + "?auth=" + f.annaToken + "&print=silent", text).status, 204);
        EXPECT_LE(f.server().queuedStreamBytes(), kInAll);
        std::size_t mostOfOne = 0;
        for (const auto& uid : uids) mostOfOne = std::max(mostOfOne, f.server().queuedStreamBytes(uid));
        EXPECT_LE(mostOfOne, kPerMember + kEvent);
    }
    ASSERT_EQ(request(f.port(), "PUT", at + "?auth=" + f.annaToken + "&print=silent", "\"done\"").status, 204);
    anna.join();
    bruno.join();
    EXPECT_EQ(anna.got(), kTexts);
    EXPECT_EQ(bruno.got(), kTexts);
    EXPECT_TRUE(anna.sawLast());
    EXPECT_TRUE(bruno.sawLast());
    // Each account lost one stream at least.
    const std::size_t most = 2 + kAccounts * (kStreams - 1);
    waitWhile([&] { return f.database().openStreams() > most; });
    EXPECT_LE(f.database().openStreams(), most);
    EXPECT_TRUE(servesStill(f.port()));
    unread.clear();
    waitWhile([&] { return f.server().queuedStreamBytes() > 0; });
    EXPECT_EQ(f.server().queuedStreamBytes(), 0u);
}

// A listen's first data still to send (a large location goes in pieces as the client takes them) counts under
// its member as one event: one listen of it read to its end is no backlog, but a member opening listens of
// it that she never reads held every one's whole first data, uncounted, and kept every stream.
TEST(ServedHostileClients, AListensFirstDataStillToSendCountsUnderItsMember) {
    constexpr std::size_t kPerMember = 1 << 20;
    ServedFixture f([&](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"listen_piece_bytes", 64 * 1024}, {"max_stream_queue_bytes_per_member", kPerMember}});
    });
    pf::Json big = pf::Json::object();
    for (int i = 0; i < 200000; ++i) big["k" + std::to_string(i)] = "some text of a child " + std::to_string(i);
    const std::string at = "/users/" + f.annaUid + "/big";
    ASSERT_FALSE(f.backend().database().setValueAndWait(*pf::tree::Path::parse(at.substr(1)), big));
    const std::size_t whole = big.dump().size();
    {
        raw_http::RawConnection reading(f.port());
        ASSERT_TRUE(reading.send("GET " + at + ".json?auth=" + f.annaToken +
                                 " HTTP/1.1\r\nHost: h\r\nAccept: text/event-stream\r\n\r\n"));
        bool closed = false;
        const std::string got = readUntil(reading, "\"k199999\"", closed);
        EXPECT_FALSE(closed) << got.size() << " bytes, then the stream closed";
        EXPECT_NE(got.find("\"k199999\""), std::string::npos) << "read to its end, it all comes";
    }
    waitWhile([&] { return f.database().openStreams() > 0; });
    std::vector<std::unique_ptr<UnreadConnection>> unread;
    for (int i = 0; i < 3; ++i) {
        unread.push_back(std::make_unique<UnreadConnection>(f.port(), at + ".json?auth=" + f.annaToken, "127.0.24.1"));
        ASSERT_EQ(unread.back()->status(), 200) << i;
        EXPECT_LE(f.server().queuedStreamBytes(f.annaUid), kPerMember + whole) << i;
    }
    EXPECT_GT(f.server().queuedStreamBytes(f.annaUid), whole / 2) << "the first data still to send is counted";
    waitWhile([&] { return f.database().openStreams() > 1; });
    EXPECT_EQ(f.database().openStreams(), 1u) << "her streams holding most closed";
    EXPECT_TRUE(servesStill(f.port()));
    unread.clear();
    waitWhile([&] { return f.server().queuedStreamBytes() > 0; });
    EXPECT_EQ(f.server().queuedStreamBytes(), 0u);
}

// Signed-out streams of one address that never read, while texts are written to the public location they
// listen to: together they hold what one member may at most (their streams holding most are closed), each
// below its own bound; a member who reads the same texts gets every one. Strangers' streams were counted
// nowhere: an address held sixteen streams' bounds, and many addresses as much each.
TEST_P(ServedStreamQueues, StrangersOfOneAddressHoldTogetherWhatOneMemberMay) {
    constexpr std::size_t kPerMember = 2 << 20, kText = 64000, kEvent = kText + 100;
    constexpr int kStreams = 12, kTexts = 14;
    static_assert(kStreams * kTexts * kEvent > 2 * kPerMember && kTexts * kEvent < 1 << 20);
    ServedFixture f([&](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection(
            "served", {{"max_stream_queue_bytes_per_member", kPerMember}, {"write_timeout_ms", 600000}});
    });
    const std::string at = "/public/flood.json";
    const char* from = "127.0.25.1";
    UnreadStreams strangers(f.port(), at, kStreams, from);
    ASSERT_EQ(strangers.opened(), kStreams);
    std::vector<std::string> parts;
    for (int i = 0; i < kTexts; ++i) parts.push_back("\"text " + std::to_string(i) + " ");
    ReadingMember anna(f.port(), at + "?auth=" + f.annaToken, parts, "\"done\"");
    ASSERT_TRUE(anna.waitOpen());
    std::size_t most = 0;
    for (int i = 0; i < kTexts; ++i) {
        const std::string text = "\"text " + std::to_string(i) + " " + std::string(kText, 'x') + "\"";
        ASSERT_EQ(request(f.port(), "PUT", at + "?auth=" + f.annaToken + "&print=silent", text).status, 204);
        const std::size_t held = f.server().queuedStrangerStreamBytes(from);
        EXPECT_LE(held, kPerMember + kEvent) << i;
        most = std::max(most, held);
    }
    EXPECT_GT(most, kPerMember / 2) << "what they hold is counted";
    ASSERT_EQ(request(f.port(), "PUT", at + "?auth=" + f.annaToken + "&print=silent", "\"done\"").status, 204);
    anna.join();
    EXPECT_EQ(anna.got(), kTexts);
    EXPECT_TRUE(anna.sawLast());
    // Some of the strangers' streams closed; hers stays until she leaves.
    waitWhile([&] { return f.database().openStreams() >= std::size_t(kStreams); });
    EXPECT_LT(f.database().openStreams(), std::size_t(kStreams));
    EXPECT_TRUE(servesStill(f.port()));
}

// A member's app holds about forty streams, a few of them on a group, while seventy texts of a megabyte are
// written there one after another: reading them as they come, it keeps every stream with the bounds as they
// ship. (Over HTTP/2 all on one connection, with the windows a client taking large texts opens.)
TEST_P(ServedStreamQueues, AReadingAppKeepsItsStreamsThroughABurstOfLargeTexts) {
    ServedFixture f;
    constexpr int kStreams = 40, kOnGroup = 6, kTexts = 70;
    const std::string group = "/public/group/texts.json?auth=" + f.annaToken;
    const std::string idle = "/users/" + f.annaUid + "/profile.json?auth=" + f.annaToken;
    // Per stream: the events it got, in order (each text's mark found once), and whether it ended.
    struct Seen {
        int texts = 0;
        bool done = false, ended = false;
    };
    std::vector<Seen> seen(kStreams);
    std::mutex mutex;
    std::condition_variable changed;
    int opened = 0;  // streams whose first data (over HTTP/2: whose head) has come
    bool stop = false;
    auto note = [&](int i, const std::string& data) {
        std::lock_guard lock(mutex);
        Seen& s = seen[std::size_t(i)];
        if (data.find("\"path\":\"/t" + std::to_string(s.texts) + "\"") != std::string::npos) ++s.texts;
        if (data.find("\"done\"") != std::string::npos) s.done = true;
        changed.notify_all();
    };
    auto target = [&](int i) { return i < kOnGroup ? group : idle; };
    std::vector<std::thread> app;
    if (GetParam() == Transport::Http1) {
        // One connection per stream, each read as it comes.
        for (int i = 0; i < kStreams; ++i)
            app.emplace_back([&, i] {
                EventReader reader(f.port(), target(i));
                {
                    std::lock_guard lock(mutex);
                    if (!reader.nextData()) seen[std::size_t(i)].ended = true;
                    ++opened;
                    changed.notify_all();
                }
                for (;;) {
                    if (auto e = reader.nextData(std::chrono::milliseconds(100))) {
                        note(i, e->data);
                        continue;
                    }
                    std::lock_guard lock(mutex);
                    if (stop) return;
                    if (reader.endsWithin(std::chrono::milliseconds(1))) {
                        seen[std::size_t(i)].ended = true;
                        changed.notify_all();
                        return;
                    }
                }
            });
    } else {
        app.emplace_back([&] {
            h2_wire::Connection c(f.port(), nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}});
            c.openWindow(0, 64 << 20);
            std::vector<std::int32_t> ids;
            for (int i = 0; i < kStreams; ++i)
                ids.push_back(c.submit("GET", target(i), "", {{"accept", "text/event-stream"}}));
            // What each stream's DATA held of an event not whole yet.
            std::vector<std::string> partial(kStreams);
            auto take = [&] {
                for (int i = 0; i < kStreams; ++i) {
                    auto& s = c.stream(ids[std::size_t(i)]);
                    partial[std::size_t(i)] += s.body;
                    s.body.clear();
                    for (auto end = partial[std::size_t(i)].find("\n\n"); end != std::string::npos;
                         end = partial[std::size_t(i)].find("\n\n")) {
                        note(i, partial[std::size_t(i)].substr(0, end));
                        partial[std::size_t(i)].erase(0, end + 2);
                    }
                    if (s.ended) {
                        std::lock_guard lock(mutex);
                        seen[std::size_t(i)].ended = true;
                    }
                }
            };
            c.pumpUntil([&] {
                return std::all_of(ids.begin(), ids.end(), [&](std::int32_t id) { return c.stream(id).status != 0; });
            });
            {
                std::lock_guard lock(mutex);
                opened = kStreams;
                changed.notify_all();
            }
            for (;;) {
                c.pumpUntil([] { return false; }, std::chrono::milliseconds(20));
                take();
                std::lock_guard lock(mutex);
                if (stop || c.closed()) break;
            }
        });
    }
    struct Joined {
        std::function<void()> join;
        ~Joined() { join(); }
    } joined{[&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        for (auto& t : app) t.join();
        app.clear();
    }};
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return opened == kStreams; }));
    }
    // The first data of each has come (its head over HTTP/2): the texts follow.
    for (int i = 0; i < kTexts; ++i) {
        std::string text = "\"" + std::to_string(i) + " " + std::string(1000000, 'x') + "\"";
        ASSERT_EQ(
            request(f.port(), "PUT",
                    "/public/group/texts/t" + std::to_string(i) + ".json?auth=" + f.brunoToken + "&print=silent", text)
                .status,
            204)
            << i;
    }
    for (const std::string& at : {"/public/group/texts/done.json?auth=" + f.brunoToken,
                                  "/users/" + f.annaUid + "/profile.json?auth=" + f.annaToken})
        ASSERT_EQ(request(f.port(), "PUT", at + "&print=silent", "\"done\"").status, 204) << at;
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(120), [&] {
            return std::all_of(seen.begin(), seen.end(), [](const Seen& s) { return s.done || s.ended; });
        });
    }
    joined.join();
    for (int i = 0; i < kStreams; ++i) {
        EXPECT_FALSE(seen[std::size_t(i)].ended) << i;
        EXPECT_TRUE(seen[std::size_t(i)].done) << i;
        if (i < kOnGroup) {
            EXPECT_EQ(seen[std::size_t(i)].texts, kTexts) << i;
        }
    }
}

}  // namespace
