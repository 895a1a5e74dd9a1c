// The served server's routing: the loopback server's routes answered on the
// served address, stream routes of other services, and the served address
// named in what the back end hands out.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "served_wire.h"

using namespace served_wire;

namespace {

SERVED_OVER_EACH_TRANSPORT(ServedServerRoutes);

TEST_P(ServedServerRoutes, AnswersTheLoopbackServersRoutesIncludingFilesAndRanges) {
    ServedFixture f;
    auto& http = f.backend().services().httpServer();
    std::string file = f.folder() + "/served-file.bin";
    {
        std::ofstream out(file, std::ios::binary);
        out << "0123456789";
    }
    http.addRoute("POST", "/v1/echo/(\\w+)", [](const backend::HttpRequest& r) {
        return backend::HttpResponse::json(200, {{"word", r.matches.at(0)}, {"body", r.body}, {"q", r.param("q")}});
    });
    http.addRoute("GET", "/v1/file", [file](const backend::HttpRequest&) {
        backend::HttpResponse out;
        out.contentType = "application/octet-stream";
        out.filePath = file;
        out.fileSize = 10;
        return out;
    });
    auto echo = request(f.port(), "POST", "/v1/echo/hello?q=a%20b+c", "payload");
    EXPECT_EQ(echo.status, 200) << echo.body;
    EXPECT_EQ(echo.json(), (pf::Json{{"word", "hello"}, {"body", "payload"}, {"q", "a b c"}}));
    EXPECT_EQ(request(f.port(), "GET", "/v1/nothing").status, 404);
    EXPECT_EQ(request(f.port(), "GET", "/v1/echo/x").status, 405);
    auto whole = request(f.port(), "GET", "/v1/file");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, "0123456789");
    auto part = request(f.port(), "GET", "/v1/file", "", {{"Range", "bytes=2-4"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, "234");
    EXPECT_EQ(part.header("content-range"), "bytes 2-4/10");
    EXPECT_EQ(request(f.port(), "GET", "/v1/file", "", {{"Range", "bytes=20-"}}).status, 416);
    // A client that waits for "100 Continue" before its body gets it, then the answer to the request.
    {
        raw_http::RawConnection c(f.port());
        ASSERT_TRUE(c.send("POST /v1/echo/later HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 7\r\n"
                           "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
        EXPECT_EQ(raw_http::statusOf(c.readSome(std::chrono::seconds(5))), 100);
        ASSERT_TRUE(c.send("payload"));
        auto later = parseReply(c.readUntilClosed(std::chrono::seconds(5)));
        EXPECT_EQ(later.status, 200) << later.body;
        EXPECT_EQ(later.json().value("body", ""), "payload");
    }
    // Bodies larger than the loopback route takes are refused before they are read.
    auto big = request(f.port(), "POST", "/v1/echo/x", std::string(backend::HttpServer::kDefaultMaxBodyBytes + 1, 'a'));
    EXPECT_EQ(big.status, 413);
    // Offline, the loopback routes answer 503 here as there.
    f.backend().services().httpServer().setRefusing(true);
    EXPECT_EQ(request(f.port(), "POST", "/v1/echo/x", "b").status, 503);
}

TEST_P(ServedServerRoutes, StreamRoutesOfOtherServicesSendTheirEventsInOrder) {
    ServedFixture f;
    std::shared_ptr<backend::EventStream> kept;
    std::atomic<bool> closed{false};
    f.server().addStreamRoute("/v1/ticks", [&](const backend::HttpRequest& r, const std::shared_ptr<backend::EventStream>& s) {
        if (r.param("token") != "t") return backend::HttpResponse::error(401, "no");
        // Events sent before the handler returns come after the stream's head, in order.
        s->send("message", "1");
        s->send("message", "2", "7");
        // A burst queued at once goes out whole and in order.
        for (int i = 0; i < 300; ++i) s->send("burst", std::to_string(i));
        s->onClose([&] { closed = true; });
        kept = s;
        return backend::HttpResponse::json(200, nullptr);
    });
    EXPECT_EQ(EventReader(f.port(), "/v1/ticks?token=x").head().status, 401);
    EventReader reader(f.port(), "/v1/ticks?token=t");
    ASSERT_EQ(reader.head().status, 200);
    auto one = reader.next();
    auto two = reader.next();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->data, "1");
    EXPECT_EQ(two->data, "2");
    EXPECT_EQ(two->id, "7");
    for (int i = 0; i < 300; ++i) {
        auto e = reader.next();
        ASSERT_TRUE(e) << i;
        ASSERT_EQ(e->data, std::to_string(i));
    }
    reader.close();
    for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(closed.load());
    EXPECT_FALSE(kept->send("message", "3"));
}

// Routes that count per client (sign-in throttling, push registrations) see the peer's address, never a
// header the client writes.
TEST_P(ServedServerRoutes, RoutesSeeThePeersAddress) {
    ServedFixture f;
    f.backend().services().httpServer().addRoute("GET", "/v1/peer", [](const backend::HttpRequest& r) {
        return backend::HttpResponse::json(200, {{"peer", r.remoteAddress}});
    });
    for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
        raw_http::RawConnection c(f.port(), from);
        ASSERT_TRUE(c.send("GET /v1/peer HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For: 192.0.2.1\r\n"
                           "Connection: close\r\n\r\n"));
        EXPECT_EQ(parseReply(c.readUntilClosed(std::chrono::seconds(5))).json(), (pf::Json{{"peer", from}})) << from;
    }
}

// The push message stream is an event stream, which only the served server carries.
TEST_P(ServedServerRoutes, CarriesThePushMessageStream) {
    ServedFixture f;
    f.carryServedRoutes();
    auto registered = request(f.port(), "POST", "/v1/messaging/register", "{}");
    ASSERT_EQ(registered.status, 200) << registered.body;
    std::string token = registered.json().value("token", "");
    ASSERT_EQ(request(f.port(), "POST", "/v1/messaging/subscribe", pf::Json{{"token", token}, {"topic", "news"}}.dump())
                  .status,
              200);
    EXPECT_EQ(EventReader(f.port(), "/v1/messaging/stream?token=unknown").head().status, 404);
    EventReader stream(f.port(), "/v1/messaging/stream?token=" + token);
    ASSERT_EQ(stream.head().status, 200);
    ASSERT_TRUE(f.backend().services().messaging().sendToTopic("news", {{"text", "hello"}}));
    auto message = stream.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->event, "message");
    EXPECT_EQ(message->json().value("text", ""), "hello");
}

TEST_P(ServedServerRoutes, HandsOutTheServedAddress) {
    ServedFixture f;
    auto& services = f.backend().services();
    services.httpServer().setPublicBaseUrl(f.server().baseUrl());
    EXPECT_EQ(services.baseUrl(), f.server().baseUrl());
    auto chat = services.chatAddresses();
    EXPECT_EQ(chat.value("base-url", "").rfind(f.server().baseUrl(), 0), 0u) << chat.dump();
    EXPECT_EQ(chat.value("profile-image-base-url", "").rfind(f.server().baseUrl(), 0), 0u) << chat.dump();
}

}  // namespace
