// HTTP/2's own attacks on the served port: each ends the attacker's stream or connection, nothing
// else, and two members are answered after it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "served_wire.h"

using namespace served_wire;
using namespace h2_wire;

namespace {

void smallH2Limits(const std::string& folder) {
    backend::SettingsFile::open(folder)->updateSection("served", {{"head_timeout_ms", 300},
                                                                  {"body_timeout_ms", 300},
                                                                  {"idle_timeout_ms", 1500},
                                                                  {"max_request_line_bytes", 1024},
                                                                  {"max_header_fields", 20},
                                                                  {"max_streams_per_connection", 8},
                                                                  {"max_stream_queue_bytes", 64 * 1024}});
}

// Anna and Bruno each read their own node, over HTTP/2 on connections of their own from addresses of
// their own.
void expectMembersAnswered(ServedFixture& f, const std::string& after) {
    for (auto [uid, token, from] : {std::tuple{f.annaUid, f.annaToken, "127.0.0.2"},
                                    std::tuple{f.brunoUid, f.brunoToken, "127.0.0.3"}}) {
        Connection c(f.port(), from);
        EXPECT_EQ(c.request("GET", "/users/" + uid + ".json?auth=" + token).status, 200) << after;
    }
}

std::string headersFrame(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
                         std::uint8_t flags = kEndHeaders | kEndStream) {
    return frame(kHeaders, flags, stream, headerBlock(fields));
}

std::string rstFrame(std::uint32_t stream) { return frame(kRstStream, 0, stream, std::string("\0\0\0\x08", 4)); }

// The server's error code in a RST_STREAM or GOAWAY frame.
std::uint32_t codeOf(const FrameSeen& f) {
    std::size_t at = f.type == kGoaway ? 4 : 0;
    if (f.payload.size() < at + 4) return ~0u;
    return (std::uint8_t(f.payload[at]) << 24) | (std::uint8_t(f.payload[at + 1]) << 16) |
           (std::uint8_t(f.payload[at + 2]) << 8) | std::uint8_t(f.payload[at + 3]);
}

// Sends until the server closes the connection (true) or limit passes, without reading a byte.
bool floodUntilClosed(raw_http::RawConnection& c, const std::string& unit, std::chrono::milliseconds limit) {
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    std::string burst;
    while (burst.size() < 64 * 1024) burst += unit;
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        ssize_t n = ::send(c.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
        if (n < 0) {
            // The server stopped reading, or closed: a close shows as an error or an end on recv's side.
            pollfd p{c.fd(), POLLOUT, 0};
            ::poll(&p, 1, 50);
            if (p.revents & (POLLERR | POLLHUP)) return true;
        }
    }
    return false;
}

// More streams at once than the connection carries: the ones past the cap are refused, the others served.
TEST(ServedH2Hostile, StreamsPastTheConnectionsCapAreRefused) {
    ServedFixture f(smallH2Limits);
    raw_http::RawConnection c(f.port());
    std::string bytes = preface();
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto fields = getFields("/public/t.json");
        fields.emplace_back("accept", "text/event-stream");
        bytes += headersFrame(1 + 2 * i, fields);
    }
    ASSERT_TRUE(c.send(bytes));
    FrameReader reader(c);
    std::set<std::uint32_t> opened, refused;
    reader.until([&](const FrameSeen& fr) {
        if (fr.type == kHeaders) opened.insert(fr.stream);
        if (fr.type == kRstStream && codeOf(fr) == NGHTTP2_REFUSED_STREAM) refused.insert(fr.stream);
        return opened.size() + refused.size() == 10;
    });
    EXPECT_EQ(opened.size(), 8u);
    EXPECT_EQ(refused, (std::set<std::uint32_t>{17, 19}));
    EXPECT_FALSE(reader.closed());
    expectMembersAnswered(f, "streams past the cap");
}

// Heads past today's caps are refused on their stream (414, 431) and the connection serves on; a header
// table larger than the server announced ends the connection.
TEST(ServedH2Hostile, HeadsPastTheHeadCapsAreRefusedOnTheirStream) {
    ServedFixture f(smallH2Limits);
    Connection c(f.port());
    std::map<std::string, std::string> many, large, huge;
    for (int i = 0; i < 30; ++i) many["x-f" + std::to_string(i)] = "1";
    large["x-large"] = std::string(9000, 'v');
    for (int i = 0; i < 18; ++i) huge["x-h" + std::to_string(i)] = std::string(4000, 'v');
    struct Case {
        const char* what;
        std::string target;
        std::map<std::string, std::string> headers;
        int status;
    };
    std::vector<Case> cases = {
        {"a target past the request line's cap", "/public/" + std::string(2000, 'a') + ".json", {}, 414},
        {"too many fields", "/public/t.json", many, 431},
        {"a field past its cap", "/public/t.json", large, 431},
        {"a head past its cap", "/public/t.json", huge, 431},
    };
    for (const auto& k : cases) {
        auto seen = c.request("GET", k.target, "", k.headers);
        EXPECT_EQ(seen.status, k.status) << k.what;
        EXPECT_EQ(c.request("GET", "/public/t.json").status, 200) << k.what;
    }
    EXPECT_FALSE(c.closed());

    raw_http::RawConnection raw(f.port());
    // A dynamic table size update past the 4,096 bytes announced: 0x3f, then 1 MiB - 31 in 7-bit groups.
    std::string update = "\x3f\xe1\xff\x3f";
    ASSERT_TRUE(raw.send(preface() + frame(kHeaders, kEndHeaders | kEndStream, 1,
                                           update + headerBlock(getFields("/public/t.json")))));
    FrameReader reader(raw);
    auto away = reader.until([](const FrameSeen& fr) { return fr.type == kGoaway; });
    ASSERT_TRUE(away);
    EXPECT_EQ(codeOf(*away), NGHTTP2_COMPRESSION_ERROR);
    EXPECT_TRUE(reader.closesWithin(5s));
    expectMembersAnswered(f, "heads past the caps");
}

// A header block that never ends: HEADERS and CONTINUATION frames without end. The connection ends.
TEST(ServedH2Hostile, AContinuationFloodEndsTheConnection) {
    ServedFixture f(smallH2Limits);
    raw_http::RawConnection c(f.port());
    std::string bytes = preface() + frame(kHeaders, 0, 1, headerBlock(getFields("/public/t.json")));
    for (int i = 0; i < 200; ++i) bytes += frame(kContinuation, 0, 1, headerBlock({{"x-c", "1"}}));
    c.send(bytes);
    FrameReader reader(c);
    EXPECT_TRUE(reader.closesWithin(10s));
    expectMembersAnswered(f, "a CONTINUATION flood");
}

// Streams opened and reset at once, thousands of them: the connection ends, and the work it asked for
// never passed what its open streams could ask.
TEST(ServedH2Hostile, RapidResetsEndTheConnection) {
    ServedFixture f(smallH2Limits);
    raw_http::RawConnection c(f.port());
    std::string bytes = preface();
    for (std::uint32_t i = 0; i < 5000; ++i) {
        std::uint32_t id = 1 + 2 * i;
        bytes += headersFrame(id, getFields("/public/t.json")) + rstFrame(id);
    }
    c.send(bytes);
    FrameReader reader(c);
    auto away = reader.until([](const FrameSeen& fr) { return fr.type == kGoaway; }, 20s);
    ASSERT_TRUE(away);
    EXPECT_TRUE(reader.closesWithin(10s));
    expectMembersAnswered(f, "rapid resets");
}

// SETTINGS and PING frames whose answers are never read: the connection ends.
TEST(ServedH2Hostile, SettingsAndPingFloodsEndTheConnection) {
    ServedFixture f(smallH2Limits);
    for (const auto& [what, unit] : {std::pair{"PING", frame(kPing, 0, 0, std::string(8, 'p'))},
                                     std::pair{"SETTINGS", settingsFrame({{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}})}}) {
        raw_http::RawConnection c(f.port());
        int small = 4096;
        ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(c.send(preface()));
        EXPECT_TRUE(floodUntilClosed(c, unit, 60s)) << what;
        expectMembersAnswered(f, what);
    }
}

// A stream whose window is never opened: its events wait, the stream ends once they pass the stream's
// bound, and the connection serves on.
TEST(ServedH2Hostile, AStreamWhoseWindowNeverOpensEndsAtItsQueueBound) {
    ServedFixture f(smallH2Limits);
    Connection c(f.port(), nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    auto listen = c.submit("GET", "/public/q.json", "", {{"accept", "text/event-stream"}});
    ASSERT_TRUE(c.pumpUntil([&] { return c.stream(listen).status == 200; }));
    for (int i = 0; i < 10 && !c.stream(listen).ended; ++i) {
        std::string value = "\"" + std::string(20000, 'x') + std::to_string(i) + "\"";
        EXPECT_EQ(request(f.port(), "PUT", "/public/q/v.json?auth=" + f.annaToken, value).status, 200);
        c.pumpUntil([&] { return c.stream(listen).ended; }, 200ms);
    }
    ASSERT_TRUE(c.pumpUntil([&] { return c.stream(listen).ended; }, 20s));
    EXPECT_TRUE(c.stream(listen).reset);
    // The connection serves a request whose window it opens.
    auto read = c.submit("GET", "/public/t.json");
    c.openWindow(read, 1 << 20);
    ASSERT_TRUE(c.pumpUntil([&] { return c.stream(read).ended; }));
    EXPECT_EQ(c.stream(read).status, 200);
    EXPECT_FALSE(c.closed());
    expectMembersAnswered(f, "a window never opened");
}

// A connection that never sends its preface, or whose preface never ends, or that sends nothing more, or
// whose body stops: the connection (the stream, for the body) ends at its deadline.
TEST(ServedH2Hostile, SilentPrefacesIdleConnectionsAndStalledBodiesEndAtTheirDeadlines) {
    ServedFixture f(smallH2Limits);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"half a preface", "PRI * HTTP/2.0\r\n"},
        {"the preface's first line without its settings", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
        {"a preface and nothing more (idle)", preface()},
    };
    for (const auto& k : cases) {
        raw_http::RawConnection c(f.port());
        ASSERT_TRUE(c.send(k.bytes)) << k.what;
        FrameReader reader(c);
        EXPECT_TRUE(reader.closesWithin(10s)) << k.what;
    }
    // A body that stops: 408 on its stream, and the connection serves on.
    raw_http::RawConnection c(f.port());
    auto fields = getFields("/public/t.json");
    fields[0].second = "PUT";
    fields.emplace_back("content-length", "10");
    ASSERT_TRUE(c.send(preface() + headersFrame(1, fields, kEndHeaders) + frame(kData, 0, 1, "12")));
    FrameReader reader(c);
    auto answered = reader.until([](const FrameSeen& fr) { return fr.type == kHeaders && fr.stream == 1; });
    ASSERT_TRUE(answered);
    auto ended = reader.until([](const FrameSeen& fr) { return fr.type == kRstStream && fr.stream == 1; });
    EXPECT_TRUE(ended);
    ASSERT_TRUE(c.send(headersFrame(3, getFields("/public/t.json"))));
    EXPECT_TRUE(reader.until([](const FrameSeen& fr) { return fr.type == kHeaders && fr.stream == 3; }));
    expectMembersAnswered(f, "silent prefaces");
}

// Streams on one connection count as the streams of their account and of their address, as connections of
// their own do: each bound refuses the stream past it (503 on that stream), and a stream's end gives its
// place back.
TEST(ServedH2Hostile, StreamsOnOneConnectionCountAsTheirAccountsAndTheirAddresss) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_streams_per_member", 4},
                                                                      {"max_signed_out_streams_per_client", 2},
                                                                      {"max_connections_per_client", 8}});
    });
    Connection c(f.port());
    auto listen = [&](const std::string& target) {
        auto id = c.submit("GET", target, "", {{"accept", "text/event-stream"}});
        c.pumpUntil([&] { return c.stream(id).status != 0; });
        return std::pair{id, c.stream(id).status};
    };
    std::vector<std::int32_t> hers;
    for (int i = 0; i < 4; ++i) {
        auto [id, status] = listen("/public/x.json?auth=" + f.annaToken);
        ASSERT_EQ(status, 200) << i;
        hers.push_back(id);
    }
    auto [pastHers, pastHersStatus] = listen("/public/x.json?auth=" + f.annaToken);
    EXPECT_EQ(pastHersStatus, 503);
    c.pumpUntil([&] { return c.stream(pastHers).ended; });
    EXPECT_NE(c.stream(pastHers).body.find("Too many streams of this account."), std::string::npos);
    EXPECT_EQ(listen("/public/x.json").second, 200);
    EXPECT_EQ(listen("/public/x.json").second, 200);
    auto [pastStrangers, pastStrangersStatus] = listen("/public/x.json");
    EXPECT_EQ(pastStrangersStatus, 503);
    c.pumpUntil([&] { return c.stream(pastStrangers).ended; });
    EXPECT_NE(c.stream(pastStrangers).body.find("signed-out streams"), std::string::npos);
    // Her streams and the strangers' take 6 of the address's 8 places, the connection one: Bruno's
    // first stream takes the last, his second finds none.
    EXPECT_EQ(listen("/public/x.json?auth=" + f.brunoToken).second, 200);
    EXPECT_EQ(listen("/public/x.json?auth=" + f.brunoToken).second, 503);
    // One of hers ends: its places (the account's, the address's) are free again.
    c.reset(hers.front());
    bool reopened = false;
    for (int i = 0; i < 100 && !reopened; ++i) reopened = listen("/public/x.json?auth=" + f.annaToken).second == 200;
    EXPECT_TRUE(reopened);
    EXPECT_FALSE(c.closed());
    expectMembersAnswered(f, "streams on one connection");
}

// A full server makes room by closing a stranger's connection, never by resetting a stranger's stream on
// an HTTP/2 connection, which would free no connection.
TEST(ServedH2Hostile, AFullServerMakesRoomWithAStrangersConnectionNotAStream) {
    ServedFixture f([](const std::string& folder) {
        backend::SettingsFile::open(folder)->updateSection("served", {{"max_connections", 3}});
    });
    Connection shared(f.port(), "127.0.0.4");
    auto older = shared.submit("GET", "/public/x.json", "", {{"accept", "text/event-stream"}});
    ASSERT_TRUE(shared.pumpUntil([&] { return shared.stream(older).body.find("event: put") != std::string::npos; }));
    EventReader own(f.port(), "/public/x.json", {}, "127.0.0.5");
    ASSERT_TRUE(own.nextData());
    EventReader hers(f.port(), "/public/x.json?auth=" + f.annaToken, {}, "127.0.0.6");
    ASSERT_TRUE(hers.nextData());
    for (int i = 0; i < 250 && f.server().connectionCount() != 3; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(f.server().connectionCount(), 3u);
    Connection newcomer(f.port(), "127.0.0.7");
    EXPECT_EQ(newcomer.request("GET", "/public/x.json").status, 200);
    EXPECT_TRUE(own.endsWithin(5s));
    EXPECT_FALSE(shared.pumpUntil([&] { return shared.stream(older).ended; }, 300ms));
    EXPECT_LE(f.server().connectionCount(), 3u);
}

// What a member's streams hold unsent counts under her from when each opens (what its handler queued
// too) until it is written or the stream ends, and a stranger's stream counts under its address until it
// becomes hers; a stream refused after its handler queued events counts for nothing. Each stream's bytes are counted in
// steps of 16 KiB. (Over HTTP/2 with windows kept shut, what waits is exactly what was sent.)
TEST(ServedH2Hostile, WhatAMembersStreamsHoldCountsUnderHerUntilItIsSentOrTheyEnd) {
    ServedFixture f;
    const std::string event(100000, 'e');
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<backend::EventStream>> kept;
    f.server().addStreamRoute("/held/(member|stranger|refused)/(.+)",
                              [&](const backend::HttpRequest& r, const std::shared_ptr<backend::EventStream>& s) {
                                  if (r.matches[0] == "stranger")
                                      s->setStranger(true);
                                  else
                                      s->setMember("m");
                                  s->send("e", event);
                                  if (r.matches[0] == "refused") return backend::HttpResponse::error(403, "No.");
                                  std::lock_guard lock(mutex);
                                  kept[r.matches[1]] = s;
                                  return backend::HttpResponse::json(200, nullptr);
                              });
    auto stream = [&](const std::string& name) {
        std::lock_guard lock(mutex);
        return kept.at(name);
    };
    constexpr std::size_t kStep = 16 * 1024;
    const std::size_t one = (event.size() + 17) / kStep * kStep;  // "event: e\ndata: ...\n\n"
    const std::size_t two = (2 * (event.size() + 17)) / kStep * kStep;
    auto counted = [&](std::size_t expected) {
        for (int i = 0; i < 250 && f.server().queuedStreamBytes("m") != expected; ++i)
            std::this_thread::sleep_for(20ms);
        return f.server().queuedStreamBytes("m");
    };
    Connection c(f.port(), nullptr, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
    auto open = [&](const std::string& target) {
        auto id = c.submit("GET", target, "", {{"accept", "text/event-stream"}});
        c.pumpUntil([&] { return c.stream(id).status != 0; });
        return id;
    };
    auto hers = open("/held/member/a");
    ASSERT_EQ(c.stream(hers).status, 200);
    EXPECT_EQ(f.server().queuedStreamBytes("m"), one) << "what its handler queued";
    EXPECT_TRUE(stream("a")->send("e", event));
    EXPECT_EQ(f.server().queuedStreamBytes("m"), two) << "an event queued";
    auto refused = open("/held/refused/b");
    EXPECT_EQ(c.stream(refused).status, 403);
    EXPECT_EQ(f.server().queuedStreamBytes(), two) << "a stream refused after its handler queued";
    auto strangers = open("/held/stranger/c");
    ASSERT_EQ(c.stream(strangers).status, 200);
    EXPECT_EQ(f.server().queuedStrangerStreamBytes("127.0.0.1"), one) << "a stranger's, under its address";
    EXPECT_EQ(f.server().queuedStreamBytes(), two + one);
    EXPECT_TRUE(stream("c")->setMember("m"));
    EXPECT_EQ(f.server().queuedStreamBytes("m"), two + one) << "a stranger's become hers";
    EXPECT_EQ(f.server().queuedStrangerStreamBytes("127.0.0.1"), 0u);
    EXPECT_EQ(f.server().queuedStreamBytes(), two + one) << "moved, not counted twice";
    c.openWindow(0, 1 << 20);
    c.openWindow(hers, 1 << 20);
    ASSERT_TRUE(c.pumpUntil([&] { return c.stream(hers).body.size() >= 2 * (event.size() + 17); }));
    EXPECT_EQ(counted(one), one) << "written";
    c.reset(strangers);
    EXPECT_EQ(counted(0), 0u) << "ended";
    EXPECT_EQ(f.server().queuedStreamBytes(), 0u);
}

}  // namespace
