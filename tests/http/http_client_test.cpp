/*
 * Checks the HTTP client against servers inside the test process: statuses, headers, redirects,
 * limits on time and size, delivery of callbacks, URL encoding, and media downloads beside other
 * requests. Tests with a parameter run once for each kind of client and expect the same results
 * from both. Synchronous tests read what perform() returns; asynchronous ones start a transfer and
 * run the main loop until a completion has set a flag or counter. Handlers that hold an answer
 * back wait on a condition variable, and the fixtures release them before stopping the servers.
 */
#include "platform/http/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/loopback_server.h"
#include "platform/foundation/dispatch.h"

using namespace pf::http;

namespace {

// Turns text into the type of Response::body, so the two can be compared directly.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Repeats a to z by position, so lost, doubled or swapped bytes show up in a comparison: index 25
// is z, 26 is a again. Server and test each build the same text from the size alone.
std::string payload(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
    return out;
}

// A port on 127.0.0.1 that nothing listens on.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 has the kernel pick a free port, which getsockname reads back. The socket is bound
    // but does not listen, and after the close a connection to that port is refused unless another
    // program takes it in the meantime.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // The address holds the port in network byte order.
    return ntohs(addr.sin_port);
}

// Each case runs on a client of each kind: transfers on threads of their own, or on one loop sharing its
// connections (ClientOptions::multiplex).
class ClientKinds : public ::testing::TestWithParam<bool> {
protected:
    // GetParam() is valid only while a parameterized test runs. Tests that need other options
    // start from this result and change it, or they would lose the kind of client under test.
    static ClientOptions clientOptions() {
        ClientOptions options;
        options.multiplex = GetParam();
        return options;
    }
};

// For failures that need no HTTP server. SetUp of HttpClientTest does not run here, so these tests
// set no_proxy themselves.
class HttpClientErrors : public ClientKinds {};

// Each test gets a server and counters of its own, so hits_ starts at zero and a request still
// held by /slow cannot affect the next test.
class HttpClientTest : public ClientKinds {
protected:

    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& svr = loop_.server();

        svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            // A 204 answer has no body by definition, so only the other statuses get one.
            if (res.status != 204) res.set_content("status " + std::string(req.matches[1]), "text/plain");
        });
        svr.Get("/headers", [this](const httplib::Request& req, httplib::Response& res) {
            // Shows whether a request got as far as the server, which the refused header fields
            // must not.
            ++hits_;
            // httplib looks headers up without regard to case, so this finds the X-Test that the
            // client sends.
            res.set_header("X-Echo", req.get_header_value("x-test"));
            res.set_header("X-Custom-Header", "Value");
            res.set_header("Set-Cookie", "a=1");
            // set_header adds a field and does not replace an earlier one, so two Set-Cookie lines
            // go out.
            res.set_header("Set-Cookie", "b=2");
            res.set_content(req.get_header_value("User-Agent"), "text/plain");
        });
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Method", req.method);
            // The word none marks a header that was not sent, which an empty value could not.
            res.set_header("X-Content-Type",
                           req.has_header("Content-Type") ? req.get_header_value("Content-Type") : std::string("none"));
            res.set_content(req.body, "application/octet-stream");
        };
        svr.Put("/echo", echo);
        svr.Post("/echo", echo);
        svr.Delete("/echo", echo);
        svr.Get("/query", [](const httplib::Request& req, httplib::Response& res) {
            std::string out;
            for (const auto& [k, v] : req.params) out += "[" + k + "=" + v + "]";
            res.set_content(out, "text/plain");
        });
        svr.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // Counts down by one for each hop: /redirect/3 leads to 2, 1 and 0, three redirects
            // before the final answer.
            int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("done", "text/plain");
                return;
            }
            // Set on the redirects but not on the final answer, so a header left over from a hop
            // can be noticed.
            res.set_header("X-Hop", std::to_string(n));
            res.set_redirect("/redirect/" + std::to_string(n - 1));
        });
        svr.Get("/redirect-to-file",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
        svr.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Held until the test ends, far past the client's timeout.
            std::unique_lock lock(slowMutex_);
            // The predicate covers a release that came before the wait began, as well as spurious
            // wake-ups.
            slowCv_.wait_for(lock, std::chrono::seconds(5), [this] { return released_; });
            res.set_content("late", "text/plain");
        });
        svr.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            // The provider runs after this handler has returned, so it shares ownership of the
            // body.
            auto body = std::make_shared<std::string>(payload(std::stoul(req.matches[1])));
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Writes at most 4096 bytes a call, and httplib calls
                                         // again with the next offset until the announced size is
                                         // reached: 10000 bytes go out as 4096, 4096 and 1808.
                                         sink.write(body->data() + offset, std::min<size_t>(length, 4096));
                                         return true;
                                     });
        });
        svr.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            auto body = std::make_shared<std::string>(payload(std::stoul(req.matches[1])));
            res.set_chunked_content_provider("application/octet-stream",
                                             [body](size_t offset, httplib::DataSink& sink) {
                                                 // No length is announced, so the provider itself has
                                                 // to mark the end. For 50000 bytes it writes twelve
                                                 // blocks of 4096 and one of 848; the next call finds
                                                 // offset 50000 and finishes.
                                                 if (offset >= body->size()) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 size_t n = std::min<size_t>(4096, body->size() - offset);
                                                 sink.write(body->data() + offset, n);
                                                 return true;
                                             });
        });
        svr.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
        svr.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
                static const std::string block(64 * 1024, 'x');
                // The write fails once the client has hung up, and that false result is what stops
                // the stream.
                return sink.write(block.data(), block.size());
            });
        });

        ASSERT_TRUE(loop_.start());
    }

    // The release comes before the stop, so a waiting /slow handler returns at once and does not
    // hold its thread for the rest of its five seconds. The drain comes last, to keep work this
    // test left on the main queue out of the next one.
    void TearDown() override {
        {
            std::lock_guard lock(slowMutex_);
            // Changed under the mutex, so a handler between testing the flag and going to sleep
            // cannot miss the notification.
            released_ = true;
        }
        slowCv_.notify_all();
        loop_.stop();
        pf::MainRunLoop::drain();
    }

    std::string url(const std::string& path) const { return loop_.url(path); }

    testing_support::LoopbackServer loop_;
    std::atomic<int> hits_{0};
    std::mutex slowMutex_;
    std::condition_variable slowCv_;
    bool released_ = false;
};

// ---- synchronous requests ---------------------------------------------------------

TEST_P(HttpClientTest, ReportsStatusCodesAndBodiesWithoutTreatingThemAsErrors) {
    Client client(clientOptions());
    for (int status : {200, 201, 204, 400, 404, 500, 503}) {
        Response r = client.perform(Request(url("/status/" + std::to_string(status))));
        // gtest evaluates the streamed message only when the check fails, which is when there is
        // an error to dereference.
        EXPECT_FALSE(r.error) << status << ": " << r.error->description;
        EXPECT_EQ(r.statusCode, status);
        EXPECT_EQ(r.ok(), status < 300) << status;
        if (status != 204) {
            EXPECT_EQ(r.text(), "status " + std::to_string(status));
        }
    }
}

TEST_P(HttpClientTest, SendsRequestHeadersAndReadsResponseHeadersCaseInsensitively) {
    ClientOptions options = clientOptions();
    options.userAgent = "pendrake-test/1";
    Client client(options);
    Request request(url("/headers"));
    request.headers.set("X-Test", "hello there");
    Response r = client.perform(request);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.headers.get("x-echo"), "hello there");
    EXPECT_EQ(r.headers.get("X-CUSTOM-HEADER"), "Value");
    // A field sent more than once keeps its values apart and in order.
    EXPECT_EQ(r.headers.getAll("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_FALSE(r.headers.get("X-Missing"));
    EXPECT_EQ(r.text(), "pendrake-test/1");
    // The length of the user agent string, which the server sends back as the body.
    EXPECT_EQ(r.expectedContentLength(), 15);
}

TEST_P(HttpClientTest, HeaderFieldsWithLineBreaksAreRefusedBeforeSending) {
    Client client(clientOptions());
    // In turn: a line break in the value, a line break in the name, a colon in the name, and an
    // empty name. Written out as they are, the first two would start a header line of their own.
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"X-Test", "a\r\nX-Injected: 1"}, {"X-Test\r\nX-Injected", "1"}, {"X-A: b", "c"}, {"", "v"}}) {
        Request request(url("/headers"));
        request.headers.add(name, value);
        Response r = client.perform(request);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->domain, kErrorDomain);
        EXPECT_EQ(r.error->code, kErrorBadArgument);
    }
    // The refusal happened on the client's side, as the route saw no request at all.
    EXPECT_EQ(hits_.load(), 0);
}

TEST_P(HttpClientTest, BodiesRoundTripForPutPostAndDelete) {
    Client client(clientOptions());
    std::string binary;
    // All 256 byte values, including NUL, CR and LF, so any handling of the body as text would
    // show.
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    struct Case {
        Method method;
        std::string body;
        std::string contentType;  // empty: none set
    } cases[] = {
        {Method::Put, binary, "application/octet-stream"},
        {Method::Post, "{\"a\":1}", "application/json"},
        {Method::Post, payload(200000), ""},  // large enough that libcurl would otherwise wait for 100-continue
        {Method::Put, "", ""},
        {Method::Delete, "gone", "text/plain"},
    };
    for (const auto& c : cases) {
        Request request(url("/echo"), c.method);
        request.setBody(c.body);
        if (!c.contentType.empty()) request.headers.set("Content-Type", c.contentType);
        Response r = client.perform(request);
        ASSERT_FALSE(r.error) << methodName(c.method) << ": " << r.error->description;
        EXPECT_EQ(r.statusCode, 200);
        EXPECT_EQ(r.headers.get("X-Method"), methodName(c.method));
        EXPECT_EQ(r.body, bytesOf(c.body)) << methodName(c.method);
        // No form content type is made up when the caller gave none.
        EXPECT_EQ(r.headers.get("X-Content-Type"), c.contentType.empty() ? "none" : c.contentType);
    }
}

// The server announces 1000 bytes that do not follow a HEAD request. The client must report that
// length without waiting for them.
TEST_P(HttpClientTest, HeadGetsHeadersWithoutBody) {
    Client client(clientOptions());
    Response r = client.perform(Request(url("/bytes/1000"), Method::Head));
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.statusCode, 200);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.expectedContentLength(), 1000);
}

TEST_P(HttpClientTest, RedirectsAreFollowedUpToTheLimit) {
    Client client(clientOptions());

    Response followed = client.perform(Request(url("/redirect/3")));
    ASSERT_FALSE(followed.error);
    EXPECT_EQ(followed.statusCode, 200);
    EXPECT_EQ(followed.text(), "done");
    EXPECT_EQ(followed.effectiveUrl, url("/redirect/0"));
    // Headers are those of the final response only.
    EXPECT_FALSE(followed.headers.get("X-Hop"));

    // Reaching /redirect/0 takes three hops, so a limit of 2 fails at the third.
    Request limited(url("/redirect/3"));
    limited.maxRedirects = 2;
    Response tooMany = client.perform(limited);
    ASSERT_TRUE(tooMany.error);
    EXPECT_EQ(tooMany.error->code, kErrorTooManyRedirects);

    Request notFollowed(url("/redirect/3"));
    notFollowed.followRedirects = false;
    // With following turned off the first redirect is an ordinary answer without an error, and its
    // location stays relative, as the server sent it.
    Response hop = client.perform(notFollowed);
    ASSERT_FALSE(hop.error);
    EXPECT_EQ(hop.statusCode, 302);
    EXPECT_EQ(hop.headers.get("location"), "/redirect/2");
    EXPECT_EQ(hop.headers.get("X-Hop"), "3");
}

TEST_P(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
    Client client(clientOptions());
    Response r = client.perform(Request(url("/redirect-to-file")));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kErrorUnsupportedProtocol);
    // Nothing of the file named by the redirect may end up in the response.
    EXPECT_TRUE(r.body.empty());
}

TEST_P(HttpClientTest, SlowServerEndsInATimeoutError) {
    Client client(clientOptions());
    Request request(url("/slow"));
    // Far below the five seconds for which /slow holds its answer.
    request.timeout = std::chrono::milliseconds(150);
    Response r = client.perform(request);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(isTimeout(r.error)) << r.error->code << " " << r.error->description;
    EXPECT_EQ(r.error->domain, "pf.http");
    // No status line had arrived by the timeout, so the status keeps its zero.
    EXPECT_EQ(r.statusCode, 0);
}

// An answer kept whole holds at most the request's maxBodyBytes, announced or not; the transfer then stops
// with its own error, keeping no more than that.
TEST_P(HttpClientTest, AnAnswersBodyPastTheRequestsCapStopsTheTransfer) {
    struct Case {
        const char* path;
        std::size_t cap;
        bool refused;
    };
    const Case cases[] = {
        {"/bytes/50000", 10000, true},     // the length announced
        {"/chunked/50000", 10000, true},   // no length: counted as it comes
        {"/bytes/10000", 10000, false},    // at the cap
        {"/chunked/10000", 10000, false},
        {"/chunked/50000", 0, false},      // no cap
    };
    // One client serves all the cases, so a transfer stopped at the cap must not spoil the ones
    // after it.
    Client client(clientOptions());
    for (const auto& c : cases) {
        Request request(url(c.path));
        request.maxBodyBytes = c.cap;
        Response r = client.perform(request);
        std::string what = std::string(c.path) + " cap " + std::to_string(c.cap);
        if (c.refused) {
            ASSERT_TRUE(r.error) << what;
            EXPECT_EQ(r.error->code, kErrorBodyTooLarge) << what << ": " << r.error->description;
            // The message has to name the cap that was hit, so its number is searched for in the
            // text.
            EXPECT_NE(r.error->description.find(std::to_string(c.cap)), std::string::npos) << r.error->description;
            EXPECT_LE(r.body.size(), c.cap) << what;
        } else {
            EXPECT_FALSE(r.error) << what << ": " << r.error->description;
            // The expected body is rebuilt from the number after the last slash: /chunked/10000
            // gives payload(10000).
            EXPECT_EQ(r.text(), payload(std::stoul(std::string(c.path).substr(std::string(c.path).rfind('/') + 1))))
                << what;
        }
    }
}

// A server that never ends its answer cannot fill the client's memory: the default cap stops it.
TEST_P(HttpClientTest, AnEndlessAnswerStopsAtTheDefaultCap) {
    Client client(clientOptions());
    // The request sets no maxBodyBytes, so its default is in force.
    Response r = client.perform(Request(url("/endless")));
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, kErrorBodyTooLarge) << r.error->description;
    EXPECT_LE(r.body.size(), Request::kDefaultMaxBodyBytes);
}

// A server whose connection queue is full drops new connection requests, as a host whose network is
// gone does: a stream's request (no overall limit, an idle limit) ends at its connect limit.
TEST_P(HttpClientErrors, AConnectionNobodyAnswersEndsAtTheConnectLimit) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Linux still queues one connection with a backlog of 0. The socket below takes that place,
    // and the client's connection request then goes unanswered.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int queued = ::socket(AF_INET, SOCK_STREAM, 0);  // fills the queue, never accepted
    ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    Client client(clientOptions());
    Request request("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stream");
    // With no overall limit and an idle limit of 45 seconds, an end within the 30 seconds checked
    // below can be put down to the connect limit.
    request.timeout = std::chrono::milliseconds(0);
    request.idleTimeout = std::chrono::seconds(45);
    request.connectTimeout = std::chrono::milliseconds(300);
    auto start = std::chrono::steady_clock::now();
    Response r = client.perform(request);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(isTimeout(r.error)) << r.error->code << " " << r.error->description;
    // Not the system's own limit, which ends it only after about two minutes of retried requests.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ::close(queued);
    ::close(listener);
}

TEST_P(HttpClientErrors, TransportFailuresAreErrorsWithCurlCodes) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    Client client(clientOptions());
    // Only the first case has an address to try, and there nothing listens. The others must fail
    // because of the URL itself.
    struct Case {
        std::string url;
        std::int64_t code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(closedPort()) + "/", kErrorCouldNotConnect},
        {"", kErrorMalformedUrl},
        {"file:///etc/passwd", kErrorUnsupportedProtocol},
        {"ftp://127.0.0.1/x", kErrorUnsupportedProtocol},
    };
    for (const auto& c : cases) {
        Response r = client.perform(Request(c.url));
        ASSERT_TRUE(r.error) << c.url;
        EXPECT_EQ(r.error->domain, kErrorDomain);
        EXPECT_EQ(r.error->code, c.code) << c.url << ": " << r.error->description;
        EXPECT_FALSE(r.error->description.empty());
        EXPECT_EQ(r.statusCode, 0);
        // Zero is below 300 too, so ok() must not go by the upper bound alone.
        EXPECT_FALSE(r.ok());
    }
}

TEST_P(HttpClientTest, QueryBuiltWithEncodingArrivesIntact) {
    Client client(clientOptions());
    // The & and = inside the text value must arrive as part of it and not split it into further
    // parameters, and an empty value must arrive empty and not vanish.
    Response r = client.perform(
        Request(buildUrl(url("/query"), {{"sessionId", "-Nab_c"}, {"text", "a b&c=d/é?"}, {"empty", ""}})));
    ASSERT_FALSE(r.error);
    // The server lists parameters sorted by key.
    EXPECT_EQ(r.text(), "[empty=][sessionId=-Nab_c][text=a b&c=d/é?]");
}

// ---- asynchronous requests ------------------------------------------------------------

TEST_P(HttpClientTest, SendCompletesOnceOnTheMainQueue) {
    Client client(clientOptions());
    // Plain variables are enough, since the completion is expected on the main thread, which is
    // also the one that waits.
    int calls = 0;
    bool onMain = false;
    Response got;
    client.send(Request(url("/status/201")), [&](Response r) {
        ++calls;
        onMain = pf::isMainThread();
        got = std::move(r);
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return calls > 0; }));
    // Runs what is still queued, so that a second completion would be counted before the check.
    pf::MainRunLoop::drain();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(got.statusCode, 201);
}

TEST_P(HttpClientTest, SendDeliversOnTheGivenQueueAndOutlivesTheClient) {
    auto serial = pf::makeSerialQueue("http-test");
    // Atomic because the completion runs on the serial queue while this thread polls.
    std::atomic<int> calls{0};
    std::atomic<bool> onQueue{false};
    std::atomic<long> status{0};
    {
        Client client(clientOptions());
        client.send(
            Request(url("/status/404")),
            [&](Response r) {
                onQueue = serial->isCurrent();
                status = r.statusCode;
                // Counted last: once the waiting thread sees a call, the queue check and the
                // status are already stored.
                ++calls;
            },
            *serial);
    }  // destroyed while the request may still run
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return calls.load() > 0; }));
    EXPECT_TRUE(onQueue.load());
    EXPECT_EQ(status.load(), 404);
}

// Record of one download. It has no lock, so it relies on both callbacks running on the thread
// that polls completed.
struct ProgressLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    bool completed = false;
    bool progressAfterCompletion = false;
    Response response;
};

// The callbacks hold a reference to the log, which must therefore outlive the transfer; the
// callers wait for completed before they read it. Progress that comes after the completion is
// noted as a break of order.
void startDownload(Client& client, const std::string& address, ProgressLog& log) {
    client.download(
        Request(address),
        [&log](std::int64_t received, std::int64_t expected) {
            if (log.completed) log.progressAfterCompletion = true;
            log.calls.emplace_back(received, expected);
        },
        [&log](Response r) {
            log.completed = true;
            log.response = std::move(r);
        });
}

TEST_P(HttpClientTest, DownloadReportsProgressAgainstTheAnnouncedLength) {
    Client client(clientOptions());
    ProgressLog log;
    startDownload(client, url("/bytes/100000"), log);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return log.completed; }));

    ASSERT_FALSE(log.response.error);
    EXPECT_EQ(log.response.body, bytesOf(payload(100000)));
    ASSERT_FALSE(log.calls.empty());
    EXPECT_FALSE(log.progressAfterCompletion);
    std::int64_t previous = 0;
    // The total must stay the same in each report and the received count must not go down, or a
    // progress bar would jump back.
    for (auto [received, expected] : log.calls) {
        EXPECT_EQ(expected, 100000);
        EXPECT_GE(received, previous);
        previous = received;
        auto fraction = progressFraction(received, expected);
        ASSERT_TRUE(fraction);
        EXPECT_LE(*fraction, 1.0);
    }
    // The last report has to cover the whole body, which makes the fraction exactly 1.0.
    EXPECT_EQ(log.calls.back().first, 100000);
    EXPECT_EQ(progressFraction(log.calls.back().first, log.calls.back().second), 1.0);
}

TEST_P(HttpClientTest, DownloadWithoutLengthReportsUnknownTotal) {
    Client client(clientOptions());
    ProgressLog log;
    startDownload(client, url("/chunked/50000"), log);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return log.completed; }));

    ASSERT_FALSE(log.response.error);
    EXPECT_EQ(log.response.body.size(), 50000u);
    // -1 stands for an unknown length, here and in the progress reports, and gives no fraction.
    EXPECT_EQ(log.response.expectedContentLength(), -1);
    ASSERT_FALSE(log.calls.empty());
    for (auto [received, expected] : log.calls) {
        EXPECT_EQ(expected, -1);
        EXPECT_FALSE(progressFraction(received, expected));
    }
    EXPECT_EQ(log.calls.back().first, 50000);
}

TEST_P(HttpClientTest, DownloadOfEmptyBodyOrErrorStatusStillCompletes) {
    Client client(clientOptions());
    ProgressLog empty, missing;
    // Both downloads are under way on one client at the same time, each with a log of its own.
    startDownload(client, url("/empty"), empty);
    startDownload(client, url("/status/404"), missing);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return empty.completed && missing.completed; }));

    EXPECT_FALSE(empty.response.error);
    EXPECT_TRUE(empty.response.body.empty());
    // A length known to be zero, unlike the -1 of an answer that announces none.
    EXPECT_EQ(empty.response.expectedContentLength(), 0);
    // An empty body may or may not bring a progress report. If one comes, its total of zero must
    // give no fraction.
    for (auto [received, expected] : empty.calls) EXPECT_FALSE(progressFraction(received, expected));

    // An error status delivers its body as data, not as an error.
    EXPECT_FALSE(missing.response.error);
    EXPECT_EQ(missing.response.statusCode, 404);
    EXPECT_EQ(missing.response.text(), "status 404");
}

TEST_P(HttpClientErrors, FailedDownloadCompletesWithTheErrorAndNoData) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    Client client(clientOptions());
    ProgressLog log;
    startDownload(client, "http://127.0.0.1:" + std::to_string(closedPort()) + "/file", log);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return log.completed; }));
    ASSERT_TRUE(log.response.error);
    EXPECT_EQ(log.response.error->code, kErrorCouldNotConnect);
    EXPECT_TRUE(log.response.body.empty());
    // No byte arrived, so there was no progress to report before the completion.
    EXPECT_TRUE(log.calls.empty());
}

// ---- helpers -------------------------------------------------------------------------

std::string clientKind(const ::testing::TestParamInfo<bool>& info) {
    // gtest appends this to the test name, so it must differ for each value and hold only letters
    // and digits.
    return info.param ? "Loop" : "OwnThreads";
}
// Without an instantiation gtest does not run the parameterized tests. The value false gives the
// client with threads of its own, true the one that shares a loop.
INSTANTIATE_TEST_SUITE_P(Transfers, HttpClientTest, ::testing::Values(false, true), clientKind);
INSTANTIATE_TEST_SUITE_P(Transfers, HttpClientErrors, ::testing::Values(false, true), clientKind);

// A total that is unknown (-1) or zero gives no fraction. More received than announced is held at
// the top: 150 of 100 gives 1.0 and not 1.5.
TEST(HttpProgress, FractionNeverDividesByZero) {
    struct Case {
        std::int64_t received, expected;
        std::optional<double> fraction;
    } cases[] = {
        {0, -1, std::nullopt}, {500, -1, std::nullopt}, {0, 0, std::nullopt}, {10, 0, std::nullopt},
        {0, 100, 0.0},         {50, 100, 0.5},          {100, 100, 1.0},      {150, 100, 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(progressFraction(c.received, c.expected), c.fraction) << c.received;
}

// Encoding goes byte by byte, so é, two bytes in UTF-8, becomes two escapes. The case with a NUL
// passes its length, as a plain literal would end at the NUL. Each pair is checked in both
// directions.
TEST(HttpUrl, PercentEncodingKeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string plain, encoded;
    } cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"a b", "a%20b"},
        {"a+b&c=d", "a%2Bb%26c%3Dd"},
        {"/?#[]@%", "%2F%3F%23%5B%5D%40%25"},
        {"é", "%C3%A9"},
        {std::string("\0\n", 2), "%00%0A"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentEncode(c.plain), c.encoded);
        EXPECT_EQ(percentDecode(c.encoded), c.plain);
    }
    // Decoding takes lower-case hex digits and leaves a plus sign as it is, without turning it
    // into a space.
    EXPECT_EQ(percentDecode("%c3%a9+"), "é+");
    // An escape cut short or with a digit that is not hex makes the whole text fail, with no
    // partial result.
    for (const char* bad : {"%", "%4", "%G0", "abc%2"}) EXPECT_FALSE(percentDecode(bad)) << bad;
}

// A ? or & goes in only where the base does not already end in one, and the query is put before a
// fragment: /p#top becomes /p?...#top.
TEST(HttpUrl, BuildUrlAppendsTheQueryInPlace) {
    QueryItems items{{"userId", "u 1"}, {"timestamp", "42"}};
    struct Case {
        std::string base, expected;
    } cases[] = {
        {"https://h/p", "https://h/p?userId=u%201&timestamp=42"},
        {"https://h/p?a=1", "https://h/p?a=1&userId=u%201&timestamp=42"},
        {"https://h/p?", "https://h/p?userId=u%201&timestamp=42"},
        {"https://h/p?a=1&", "https://h/p?a=1&userId=u%201&timestamp=42"},
        {"https://h/p#top", "https://h/p?userId=u%201&timestamp=42#top"},
    };
    for (const auto& c : cases) EXPECT_EQ(buildUrl(c.base, items), c.expected);
    // With no items the address comes back unchanged, with no separator added.
    EXPECT_EQ(buildUrl("https://h/p?x=1", {}), "https://h/p?x=1");
}

}  // namespace

// ---- media pool --------------------------------------------------------------------------

// Media servers that answer a byte at a time, and a server of the app's own.
class HttpMediaPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        // A byte every 2 s, five bytes in all, or an answer that stops after its first byte; both end when
        // the test releases them.
        slow_.server().Get(R"(/(drip|stall))", [this](const httplib::Request& req, httplib::Response& res) {
            // Copied into the provider below, which still runs after this handler and its request
            // are gone.
            bool drip = req.matches[1] == "drip";
            res.set_chunked_content_provider("image/png", [this, drip](size_t offset, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                // The first byte goes out without a wait, so the client has an answer under way
                // before the silence begins. Waiting gives up the mutex, so several handlers can
                // wait at once and release() can still take it.
                if (offset > 0 && !released_)
                    cv_.wait_for(lock, drip ? std::chrono::seconds(2) : std::chrono::seconds(60),
                                 [this] { return released_; });
                // A drip sends its bytes at about 0, 2, 4, 6 and 8 seconds and ends at 10, after
                // one more wait.
                if (released_ || offset >= 5) {
                    sink.done();
                    return true;
                }
                return sink.write("x", 1);
            });
        });
        // An endless stream's keep-alives: three bytes every 200 ms, for ten seconds, then the end.
        slow_.server().Get("/trickle", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/event-stream", [this](size_t offset, httplib::DataSink& sink) {
                std::unique_lock lock(mutex_);
                if (offset > 0) cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return released_; });
                // Three bytes a call reach 150 after 50 writes, and at 200 ms each that makes the
                // ten seconds.
                if (released_ || offset >= 150) {
                    sink.done();
                    return true;
                }
                return sink.write(":\n\n", 3);
            });
        });
        own_.server().Get(
            "/token", [](const httplib::Request&, httplib::Response& res) { res.set_content("token", "text/plain"); });
        ASSERT_TRUE(slow_.start());
        ASSERT_TRUE(own_.start());
    }

    // Released first, as a stalled handler would otherwise keep waiting for up to a minute.
    void TearDown() override {
        release();
        slow_.stop();
        own_.stop();
        pf::MainRunLoop::drain();
    }

    // Can be called again without harm: a test may release early and TearDown does it once more,
    // and the flag is not cleared in between.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    testing_support::LoopbackServer slow_;
    testing_support::LoopbackServer own_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool released_ = false;
};

TEST_F(HttpMediaPoolTest, EightSlowMediaDownloadsDoNotDelayTheAppsOwnRequest) {
    Client client;
    // Shared with the completions, which could still run after a failed ASSERT has left the test.
    auto slowDone = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 8; ++i) {
        Request request(slow_.url("/drip"));
        request.media = true;
        client.send(std::move(request), [slowDone](Response) { ++*slowDone; });
    }
    bool ownDone = false;
    Response own;
    client.send(Request(own_.url("/token")), [&](Response r) {
        ownDone = true;
        own = std::move(r);
    });
    // Ends at whichever comes first. If the app's request had to queue behind the downloads, one
    // of them would finish before it, after about ten seconds, and the count checked below would
    // not be zero.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return ownDone || slowDone->load() > 0; }, std::chrono::seconds(60)));
    EXPECT_TRUE(ownDone);
    EXPECT_EQ(slowDone->load(), 0) << "the app's own request waited for media downloads to end";
    EXPECT_EQ(own.text(), "token");
    // Lets the eight downloads end now, so their completions arrive while the test still waits for
    // them.
    release();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return slowDone->load() == 8; }, std::chrono::seconds(60)));
}

TEST_F(HttpMediaPoolTest, AStalledMediaDownloadEndsAtTheStallLimit) {
    // Silent after its first byte, or sending keep-alives of a few bytes: both have stalled.
    for (const char* path : {"/stall", "/trickle"}) {
        ClientOptions options;
        options.mediaStallTimeout = std::chrono::seconds(1);
        Client client(options);
        Request request(slow_.url(path));
        request.media = true;
        // Turns the overall limit off, so that a timeout here comes from the stall limit and not
        // from the request's own.
        request.timeout = std::chrono::milliseconds(0);
        bool done = false;
        Response got;
        client.send(std::move(request), [&](Response r) {
            done = true;
            got = std::move(r);
        });
        // The server holds the answer for a minute (or trickles for ten seconds) unless released.
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, std::chrono::seconds(40))) << path;
        // A release or the server's own end would complete the download without an error, so the
        // message gives the status and size to tell how it ended.
        ASSERT_TRUE(got.error) << path << " ended with " << got.statusCode << " after " << got.body.size() << " bytes";
        EXPECT_TRUE(isTimeout(got.error)) << path << " " << got.error->code << " " << got.error->description;
    }
}
