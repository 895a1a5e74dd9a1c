/*
 * Checks the event stream parser on fixed text, and the HTTP client on streamed, patched and
 * uploaded bodies. The parser tests cut a text into pieces, feed them in turn and compare a flat
 * rendering of the events that come out. The transfer tests start a loopback server for each test;
 * bytes go from a route's handler through the client to onBodyChunk, and in the first of them on
 * into a parser whose callback collects the events. A transfer ends early when that handler
 * returns false, when a control is cancelled from another thread, or when the request's own
 * predicate says so.
 */
#include "platform/http/event_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/loopback_server.h"
#include "platform/http/http_client.h"

using namespace pf::http;

namespace {

// Puts name, data and id into one string, so a single comparison checks order, count and fields.
// An event put with data x and id 7 gives put[x]#7; and without an id the # part is left out.
std::string describeEvents(const std::vector<ServerSentEvent>& events) {
    std::string out;
    for (const auto& e : events) out += e.event + "[" + e.data + "]" + (e.id ? "#" + *e.id : "") + ";";
    return out;
}

// Feeds the text in pieces of `step` bytes (0: all at once).
std::string parsed(std::string_view text, std::size_t step) {
    // One parser takes all the pieces, since a line cut between two feeds can only be joined from
    // state kept between the calls.
    EventStreamParser parser;
    std::vector<ServerSentEvent> events;
    auto keep = [&](const ServerSentEvent& e) { events.push_back(e); };
    if (step == 0) {
        parser.feed(text, keep);
    } else {
        // substr shortens the last piece to what is left: 12 bytes with a step of 5 go in as 5, 5
        // and 2.
        for (std::size_t i = 0; i < text.size(); i += step) parser.feed(text.substr(i, step), keep);
    }
    return describeEvents(events);
}

// Small steps make the cuts fall inside field names, between CR and LF, and between the two line
// ends that close an event; none of these may change the result.
TEST(EventStreamParser, SplitsEventsAlikeWhateverTheChunks) {
    struct Case {
        const char* stream;
        const char* events;
    } cases[] = {
        {"event: put\ndata: {\"path\":\"/\"}\nid: 7\n\n", "put[{\"path\":\"/\"}]#7;"},
        {"data: a\ndata: b\n\n", "message[a\nb];"},
        {"event: keep-alive\r\ndata: null\r\n\r\n", "keep-alive[null];"},
        {"event: x\rdata: y\r\r", "x[y];"},
        {": comment\nevent: put\ndata:no-space\n\n", "put[no-space];"},
        {"event: put\n\n", ""},  // no data: dropped
        {"data: one\n\ndata: two\n", "message[one];"},  // the second event is not finished
        {"event: a\ndata: 1\n\nevent: b\ndata: 2\nid: 3\n\n", "a[1];b[2]#3;"},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {0, 1, 2, 5}) {
            EXPECT_EQ(parsed(c.stream, step), c.events) << c.stream << " in pieces of " << step;
        }
    }
}

// The first piece is 6 + 10 = 16 bytes without a line end, exactly the bound, and is accepted. Six
// more bytes pass it, and the refusal lasts: the well-formed event fed afterwards is turned down
// too.
TEST(EventStreamParser, RefusesALineWithoutEndPastItsBound) {
    EventStreamParser parser;
    parser.maxPendingBytes = 16;
    EXPECT_TRUE(parser.feed("data: 0123456789", {}));
    EXPECT_FALSE(parser.feed("abcdef\n\n", {}));
    EXPECT_FALSE(parser.feed("data: x\n\n", {}));
}

class StreamingTransferTest : public ::testing::Test {
protected:
    // no_proxy comes first, so that a proxy named in the environment is not asked for loopback
    // addresses. A failed start is fatal here, which makes gtest skip the test body.
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& svr = loop_.server();
        // An event every 50 ms until the client goes.
        svr.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::string e = "event: tick\ndata: " + std::to_string(++ticks_) + "\n\n";
                // httplib calls the provider again until it returns false, so the failed write
                // after the client has gone is what ends this stream.
                return sink.write(e.data(), e.size());
            });
        });
        // Says nothing at all (a stream between keep-alives).
        svr.Get("/silent", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // With nothing written there is no failed write to notice, so the provider has to
                // ask whether the client is still there.
                return sink.is_writable();
            });
        });
        svr.Get("/refused", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content("{\"error\":\"Permission denied\"}", "application/json");
        });
        svr.Patch("/merge", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.method + " " + req.body, "text/plain");
        });
        svr.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
            // Answers with the size alone, enough to show that the whole body arrived without
            // sending it back.
            res.set_content(std::to_string(req.body.size()), "text/plain");
        });
        ASSERT_TRUE(loop_.start());
    }

    testing_support::LoopbackServer loop_;
    // Counts the events made by /events. Atomic because the handler runs on a server thread while
    // the test reads it.
    std::atomic<int> ticks_{0};
};

TEST_F(StreamingTransferTest, BodyChunksArriveAsTheyComeWithTheStatus) {
    Client client;
    Request request(loop_.url("/events"));
    std::vector<ServerSentEvent> events;
    EventStreamParser parser;
    long status = 0;
    request.onBodyChunk = [&](const Response& head, std::string_view chunk) {
        status = head.statusCode;
        parser.feed(chunk, [&](const ServerSentEvent& e) { events.push_back(e); });
        // Returning false ends a stream that would otherwise go on, and the client reports that as
        // an abort.
        return events.size() < 3;  // enough
    };
    auto response = client.perform(request);
    EXPECT_TRUE(isAborted(response.error));
    EXPECT_EQ(status, 200);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].event, "tick");
    // The chunks went to the handler, so none of them are kept in the response.
    EXPECT_TRUE(response.body.empty());
}

// A 401 is an answer and not a transport error. Its body takes the same path as stream data, so
// the status passed with each chunk is what tells the two apart.
TEST_F(StreamingTransferTest, ARefusalReachesTheChunkHandlerWithItsStatus) {
    Client client;
    Request request(loop_.url("/refused"));
    std::string body;
    request.onBodyChunk = [&](const Response& head, std::string_view chunk) {
        EXPECT_EQ(head.statusCode, 401);
        body.append(chunk);
        return true;
    };
    auto response = client.perform(request);
    EXPECT_FALSE(response.error);
    EXPECT_EQ(response.statusCode, 401);
    EXPECT_EQ(body, "{\"error\":\"Permission denied\"}");
}

// A stream that waits for its next event must stop at once when cancelled, not at its next byte or
// the next progress poll: reconnecting and shutting down wait on it.
TEST_F(StreamingTransferTest, ControlStopsAWaitingStreamAtOnce) {
    Client client;
    Request request(loop_.url("/silent"));
    // Zero means no overall limit, which leaves the cancel below as the end of this transfer.
    request.timeout = std::chrono::milliseconds(0);
    request.control = std::make_shared<TransferControl>();
    request.onBodyChunk = [](const Response&, std::string_view) { return true; };
    // Atomic because this thread reads it during the transfer. The response needs no such care, as
    // it is read only after join().
    std::atomic<bool> finished{false};
    Response response;
    std::thread transfer([&] {
        response = client.perform(request);
        finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Had the transfer already ended by itself, the cancel would prove nothing.
    EXPECT_FALSE(finished.load());
    auto cancelledAt = std::chrono::steady_clock::now();
    request.control->cancel();
    transfer.join();
    auto took = std::chrono::steady_clock::now() - cancelledAt;
    EXPECT_TRUE(isAborted(response.error)) << (response.error ? response.error->description : "no error");
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST_F(StreamingTransferTest, ACancelledControlRefusesToStart) {
    Client client;
    Request request(loop_.url("/events"));
    request.control = std::make_shared<TransferControl>();
    request.control->cancel();
    auto response = client.perform(request);
    EXPECT_TRUE(isAborted(response.error));
    // No event was made, so the client did not start the stream and then drop it.
    EXPECT_EQ(ticks_.load(), 0);
}

TEST_F(StreamingTransferTest, PatchSendsItsBody) {
    Client client;
    Request request(loop_.url("/merge"), Method::Patch);
    request.setBody("{\"a\":1}");
    request.headers.set("Content-Type", "application/json");
    auto response = client.perform(request);
    EXPECT_EQ(response.statusCode, 200);
    EXPECT_EQ(response.text(), "PATCH {\"a\":1}");
}

TEST_F(StreamingTransferTest, UploadReportsProgressAndCanBeCancelled) {
    Client client;
    Request request(loop_.url("/upload"), Method::Post);
    request.body.assign(4 * 1024 * 1024, 'x');
    // Starting from zero, these also catch a progress callback that is not called: the final
    // checks would then find 0 and not 4194304.
    std::int64_t lastSent = 0, lastTotal = 0;
    request.onUploadProgress = [&](std::int64_t sent, std::int64_t total) {
        EXPECT_GE(sent, lastSent);
        lastSent = sent;
        lastTotal = total;
    };
    auto response = client.perform(request);
    EXPECT_EQ(response.text(), std::to_string(4 * 1024 * 1024));
    EXPECT_EQ(lastTotal, 4 * 1024 * 1024);
    EXPECT_EQ(lastSent, 4 * 1024 * 1024);

    Request cancelled(loop_.url("/upload"), Method::Post);
    cancelled.body.assign(4 * 1024 * 1024, 'x');
    // True from the first time it is asked, so the upload must end as an abort.
    cancelled.cancelled = [] { return true; };
    EXPECT_TRUE(isAborted(client.perform(cancelled).error));
}

}  // namespace
