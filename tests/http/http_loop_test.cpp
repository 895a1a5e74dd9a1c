// A multiplexing client's loop (ClientOptions::multiplex) against an HTTP/1.1 server: every transfer under
// way needs a connection of its own there, and none may wait for another; one ended by its caller or its
// idle limit ends alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "http/loopback_server.h"
#include "platform/foundation/dispatch.h"
#include "platform/http/http_client.h"
#include "support/test_support.h"
#include "support/tls_certificates.h"

using namespace pf::http;
using namespace std::chrono_literals;

namespace {

// Event streams held open until released, each sending a first line at once; the connections they came on
// are told apart by their client ports. Over https it offers HTTP/1.1 alone in its TLS handshake.
class StreamServer {
public:
    explicit StreamServer(int threads, bool secure = false) {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        if (secure) {
            files_ = tls_files::makeSelfSignedCertificate(dir_.path(), "streams", "IP:127.0.0.1");
            EXPECT_FALSE(files_.certificate.empty());
            loop_ = std::make_unique<testing_support::LoopbackServer>(
                std::make_unique<httplib::SSLServer>(files_.certificate.c_str(), files_.key.c_str()), "https");
        }
        auto& svr = loop_->server();
        svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
        // "/open": a line, then silence until released; "/alive": a keep-alive every 100 ms until released.
        svr.Get(R"(/(open|alive)/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            bool alive = req.matches[1] == "alive";
            res.set_chunked_content_provider("text/event-stream", [this, alive](size_t offset, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("data: open\n\n", 12);
                std::unique_lock lock(mutex_);
                changed_.wait_for(lock, alive ? 100ms : 60s, [this] { return released_; });
                if (!released_) return sink.write(":\n\n", 3);
                sink.write("data: end\n\n", 11);
                sink.done();
                return true;
            });
        });
        svr.Get("/plain", [this](const httplib::Request& req, httplib::Response& res) {
            note(req);
            res.set_content("plain", "text/plain");
        });
        EXPECT_TRUE(loop_->start());
    }
    ~StreamServer() {
        release();
        loop_->stop();
    }

    std::string url(const std::string& path) const { return loop_->url(path); }
    // What a client trusts the server by (empty over http).
    const std::string& authority() const { return files_.authority; }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::size_t connections() {
        std::lock_guard lock(mutex_);
        return ports_.size();
    }
    // The User-Agent of every request so far: which client sent them.
    std::set<std::string> agents() {
        std::lock_guard lock(mutex_);
        return agents_;
    }

private:
    void note(const httplib::Request& req) {
        std::lock_guard lock(mutex_);
        ports_.insert(req.remote_port);
        agents_.insert(req.get_header_value("User-Agent"));
    }

    testing_support::TempDir dir_;
    tls_files::CertificateFiles files_;
    std::unique_ptr<testing_support::LoopbackServer> loop_ = std::make_unique<testing_support::LoopbackServer>();
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::set<int> ports_;
    std::set<std::string> agents_;
};

// What a stream brought, read on the loop's thread and on the main queue.
struct StreamLog {
    std::atomic<int> opened{0};
    std::atomic<int> ended{0};
    std::atomic<int> completed{0};
};

Request streamRequest(const std::string& url, const std::shared_ptr<StreamLog>& log) {
    Request request(url);
    request.timeout = 0ms;
    request.onBodyChunk = [log](const Response&, std::string_view chunk) {
        if (chunk.find("data: open") != std::string_view::npos) ++log->opened;
        if (chunk.find("data: end") != std::string_view::npos) ++log->ended;
        return true;
    };
    return request;
}

// Over plain http, and over https where the loop learns from a first handshake what the server speaks.
class HttpLoopOverHttp11 : public ::testing::TestWithParam<bool> {};

TEST_P(HttpLoopOverHttp11, ManyStreamsAtOnceEachHaveAConnectionAndNoneWaits) {
    constexpr int kStreams = 60;  // more than a member's listens
    StreamServer server(kStreams + 8, GetParam());
    ClientOptions options;
    options.multiplex = true;
    options.caBundlePath = server.authority();
    Client client(options);
    std::vector<std::shared_ptr<StreamLog>> logs;
    for (int i = 0; i < kStreams; ++i) logs.push_back(std::make_shared<StreamLog>());
    auto sum = [&](auto count) {
        int n = 0;
        for (const auto& log : logs) n += count(*log);
        return n;
    };
    // The test server takes connections from a backlog of five: one it drops on a loaded machine is
    // tried again, as the transports do.
    std::function<void(int)> open = [&](int i) {
        client.send(streamRequest(server.url("/open/" + std::to_string(i)), logs[i]), [&, i](Response r) {
            if (r.error && logs[i]->opened.load() == 0) return open(i);
            EXPECT_FALSE(r.error) << r.error->description;
            ++logs[i]->completed;
        });
    };
    for (int i = 0; i < kStreams; ++i) open(i);
    // All open at once: each has its first line while none has ended.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return sum([](auto& l) { return l.opened.load(); }) == kStreams; }, 60s))
        << sum([](auto& l) { return l.opened.load(); }) << " of " << kStreams << " streams opened";
    EXPECT_GE(server.connections(), std::size_t(kStreams));
    server.release();
    ASSERT_TRUE(
        pf::MainRunLoop::runUntil([&] { return sum([](auto& l) { return l.completed.load(); }) == kStreams; }, 60s));
    EXPECT_EQ(sum([](auto& l) { return l.ended.load(); }), kStreams);
}

INSTANTIATE_TEST_SUITE_P(Schemes, HttpLoopOverHttp11, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(HttpLoop, AStreamCancelledOrIdleEndsAloneAndTheOthersGoOn) {
    StreamServer server(8);
    ClientOptions options;
    options.multiplex = true;
    Client client(options);
    struct Case {
        const char* name;
        const char* path;
        bool cancel;
        std::chrono::seconds idle;
    } cases[] = {
        {"cancelled", "/alive/1", true, 0s},
        {"idle", "/open/2", false, 1s},
        {"kept", "/alive/3", false, 5s},  // keep-alives: never idle
    };
    std::vector<std::shared_ptr<StreamLog>> logs;
    std::vector<std::shared_ptr<Response>> answers;
    auto control = std::make_shared<TransferControl>();
    for (const auto& c : cases) {
        auto log = std::make_shared<StreamLog>();
        auto answer = std::make_shared<Response>();
        auto request = streamRequest(server.url(c.path), log);
        request.idleTimeout = c.idle;
        if (c.cancel) request.control = control;
        client.send(std::move(request), [log, answer](Response r) {
            *answer = std::move(r);
            ++log->completed;
        });
        logs.push_back(log);
        answers.push_back(answer);
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil(
        [&] { return std::all_of(logs.begin(), logs.end(), [](auto& l) { return l->opened.load() == 1; }); }, 30s));
    control->cancel();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return logs[0]->completed && logs[1]->completed; }, 60s));
    EXPECT_TRUE(isAborted(answers[0]->error)) << cases[0].name;
    EXPECT_TRUE(isTimeout(answers[1]->error)) << cases[1].name;
    EXPECT_EQ(logs[2]->completed.load(), 0) << "the kept stream ended with the others";
    server.release();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return logs[2]->completed.load() == 1; }, 30s));
    EXPECT_FALSE(answers[2]->error);
    EXPECT_EQ(logs[2]->ended.load(), 1);
}

TEST(HttpLoop, RequestsOneAfterAnotherShareAConnectionAndOneMadeOnTheLoopRunsBesideIt) {
    StreamServer server(8);
    ClientOptions options;
    options.multiplex = true;
    Client client(options);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.perform(Request(server.url("/plain"))).text(), "plain");
    EXPECT_EQ(server.connections(), 1u);
    // A transfer's callback runs on the loop: a request it waits for cannot wait for that loop.
    std::string inner;
    auto log = std::make_shared<StreamLog>();
    auto request = streamRequest(server.url("/open/1"), log);
    request.onBodyChunk = [&](const Response&, std::string_view) {
        if (inner.empty()) inner = client.perform(Request(server.url("/plain"))).text();
        return false;
    };
    Response outer = client.perform(request);
    EXPECT_TRUE(isAborted(outer.error));
    EXPECT_EQ(inner, "plain");
}

// Pictures on an origin a multiplexing client carries go on its loop, whichever client is asked, within
// the carrier's media limits (at most so many at once to a host, a stall ends one); its handle gone, they
// go on the asked client's own media pool again.
TEST(HttpLoop, MediaOfACarriedOriginRunOnTheCarriersLoopWithinItsLimits) {
    StreamServer server(8);
    ClientOptions carrierOptions;
    carrierOptions.multiplex = true;
    carrierOptions.userAgent = "carrier";
    carrierOptions.mediaTransfersPerHost = 2;
    Client carrier(carrierOptions);
    auto carried = carrier.carryMediaFrom(server.url("/"));
    ASSERT_TRUE(carried);
    Client asked;  // as Client::shared()
    constexpr int kPictures = 4;
    auto log = std::make_shared<StreamLog>();
    std::vector<Response> answers;
    for (int i = 0; i < kPictures; ++i) {
        auto request = streamRequest(server.url("/open/" + std::to_string(i)), log);
        request.media = true;
        asked.download(std::move(request), nullptr, [&](Response r) { answers.push_back(std::move(r)); });
    }
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return log->opened.load() >= 2; }, 30s));
    pf::MainRunLoop::drain();
    EXPECT_EQ(log->opened.load(), 2) << "more than the carrier's two at once to one host";
    server.release();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.size() == std::size_t(kPictures); }, 60s));
    for (const auto& answer : answers) EXPECT_FALSE(answer.error) << answer.error->description;
    EXPECT_EQ(log->ended.load(), kPictures);
    EXPECT_EQ(server.agents(), std::set<std::string>{"carrier"});

    // The latest carrier of an origin takes its media, with its own stall limit.
    StreamServer silent(4);
    ClientOptions stallingOptions = carrierOptions;
    stallingOptions.mediaStallTimeout = 1s;
    stallingOptions.userAgent = "latest carrier";
    Client stalling(stallingOptions);
    auto first = carrier.carryMediaFrom(silent.url("/"));
    auto latest = stalling.carryMediaFrom(silent.url("/"));
    auto request = streamRequest(silent.url("/open/9"), std::make_shared<StreamLog>());
    request.media = true;
    Response stalled = asked.perform(Request(silent.url("/plain")));  // not media: the asked client's own
    EXPECT_EQ(stalled.text(), "plain");
    bool done = false;
    asked.send(std::move(request), [&](Response r) {
        stalled = std::move(r);
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, 40s));
    EXPECT_TRUE(isTimeout(stalled.error)) << (stalled.error ? stalled.error->description : "no error");
    EXPECT_EQ(silent.agents(), (std::set<std::string>{"latest carrier", "pendrake"}));

    carried.reset();
    Request own(server.url("/plain"));
    own.media = true;
    done = false;
    asked.send(std::move(own), [&](Response r) {
        EXPECT_EQ(r.text(), "plain");
        done = true;
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, 30s));
    EXPECT_EQ(server.agents(), (std::set<std::string>{"carrier", "pendrake"}));
}

}  // namespace
