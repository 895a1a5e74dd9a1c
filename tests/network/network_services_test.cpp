// The accounts, storage and push-topic transports against an in-test server that answers as the
// served back end's routes do.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http/loopback_server.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/messaging.h"
#include "platform/cloud/network_transport.h"
#include "platform/cloud/storage.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Fixture whose routes answer from its fields. Server threads read accountStatus_, accountAnswer_
// and answerMark_ without a lock, so a test changes them only between calls, and it looks at
// authorization_ only once the upload has reported back.
class NetworkServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        auto& svr = loop_.server();
        // Each message stream keeps a worker busy for as long as it stays open, so the pool needs
        // more threads than there are streams, or the other routes would wait for one.
        svr.new_task_queue = [] { return new httplib::ThreadPool(16); };
        svr.Post("/v1/accounts:signInWithPassword", [this](const httplib::Request& req, httplib::Response& res) {
            {
                // The handler runs on a server thread while the test reads the mark on its own,
                // hence the lock on both sides.
                std::lock_guard lock(shownMarkMutex_);
                shownMark_ = req.get_header_value("X-Pendrake-Device-Mark");
            }
            res.status = accountStatus_;
            // An empty answerMark_ stands for an answer with no mark header at all, not for a
            // header with an empty value.
            if (!answerMark_.empty()) res.set_header("X-Pendrake-Device-Mark", answerMark_);
            res.set_content(accountAnswer_, "application/json");
        });
        // The new token is built from the refresh token that was sent, so "r1" gives "fresh-r1"
        // and a test can tell which one the client used. The answer carries no email.
        svr.Post("/v1/token", [](const httplib::Request& req, httplib::Response& res) {
            auto body = pf::Json::parse(req.body);
            res.set_content(pf::Json{{"id_token", "fresh-" + body.value("refresh_token", "")},
                                     {"refresh_token", "r2"},
                                     {"expires_in", "3600"},
                                     {"user_id", "u1"},
                                     {"token_type", "Bearer"}}
                                .dump(),
                            "application/json");
        });
        // Echoes the object name, bucket, content type and body length of the request, so the
        // metadata a test gets back shows what really arrived. The size goes out as a decimal
        // string, which the client has to turn into a number.
        svr.Post(R"(/v0/b/([^/]+)/o)", [this](const httplib::Request& req, httplib::Response& res) {
            authorization_ = req.get_header_value("Authorization");
            res.set_content(pf::Json{{"name", req.get_param_value("name")},
                                     {"bucket", std::string(req.matches[1])},
                                     {"contentType", req.get_header_value("Content-Type")},
                                     {"size", std::to_string(req.body.size())},
                                     {"timeCreated", "2026-12-14T10:00:00.250Z"},
                                     {"updated", "2026-12-14T10:00:00.250Z"},
                                     {"downloadTokens", "tok1"}}
                                .dump(),
                            "application/json");
        });
        // One route serves both kinds of request for an object: with alt=media it gives the
        // content, without it a refusal. A read therefore succeeds where a metadata call for the
        // same object gets a 403.
        svr.Get(R"(/v0/b/([^/]+)/o/(.+))", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("alt") == "media") return res.set_content(std::string(1000, 'x'), "image/jpeg");
            res.status = 403;
            res.set_content("{\"error\":{\"code\":403,\"message\":\"Permission denied.\"}}", "application/json");
        });
        svr.Get("/v1/config", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"storageBucket\":\"bucket-from-config\"}", "application/json");
        });
        svr.Post("/v1/messaging/subscribe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        });
        svr.Get("/v1/messaging/stream", [this](const httplib::Request&, httplib::Response& res) {
            // Numbers the streams from 1, and the number travels in the payload, so a receiver can
            // tell a message of the reopened stream from one of the first.
            int stream = ++messageStreams_;
            // The provider is called again and again with the count of bytes written so far:
            // offset 0 means the event is still to be sent, anything above that means it has gone
            // out.
            res.set_chunked_content_provider("text/event-stream", [stream](std::size_t offset, httplib::DataSink& sink) {
                if (offset > 0) {
                    // The first stream ends after its message, as when the server goes away.
                    if (stream == 1) return false;
                    // Later streams stay open without sending more. The pause keeps this from
                    // spinning, and the writable check ends the stream once the client has gone,
                    // which frees its worker.
                    std::this_thread::sleep_for(50ms);
                    return sink.is_writable();
                }
                // The blank line at the end completes a server-sent event; without it the client
                // would go on waiting for more fields.
                std::string e = "event: message\ndata: {\"n\":" + std::to_string(stream) + "}\n\n";
                return sink.write(e.data(), e.size());
            });
        });
        ASSERT_TRUE(loop_.start());
        options_.baseUrl = loop_.url("");
        // Short delays, so that the reconnect fits easily into the 10 s the stream test waits.
        options_.reconnectMin = 50ms;
        options_.reconnectMax = 200ms;
    }

    testing_support::LoopbackServer loop_;
    cloud::NetworkOptions options_;
    int accountStatus_ = 200;
    std::string accountAnswer_;
    std::string authorization_;
    // Atomic because each stream request may be handled on a different worker.
    std::atomic<int> messageStreams_{0};
    std::mutex shownMarkMutex_;
    std::string shownMark_;   // the device mark the last sign-in showed
    std::string answerMark_;  // the one its answer gives
};

// Runs one table of answers through a single transport, so each refusal must also leave it fit for
// the next sign-in. The WEAK_PASSWORD row has an explanation after the code, so comparing the
// whole message with the bare code would not match it. A body that is not JSON and a 200 without a
// token both end as 17999.
TEST_F(NetworkServicesTest, AccountErrorsReachTheClientWithTheServiceCodes) {
    struct Case {
        int status;
        std::string answer;
        std::int64_t code;
    } cases[] = {
        {400, R"({"error":{"code":400,"message":"EMAIL_NOT_FOUND"}})", 17011},
        {400, R"({"error":{"code":400,"message":"INVALID_PASSWORD"}})", 17009},
        {400, R"({"error":{"code":400,"message":"WEAK_PASSWORD : Password should be at least 6 characters"}})", 17026},
        {400, R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER"}})", 17010},
        {500, "not json", 17999},
        {200, R"({"localId":"u1"})", 17999},  // no token: not a session
    };
    auto auth = cloud::networkAuth(options_);
    for (const auto& c : cases) {
        // Set before the call goes out, since the handler reads both fields when the request
        // arrives.
        accountStatus_ = c.status;
        accountAnswer_ = c.answer;
        std::promise<pf::OptError> done;
        auth->signIn("a@b.c", "pw", [&](std::optional<cloud::AuthSession> s, pf::OptError e) {
            EXPECT_FALSE(s);
            done.set_value(e);
        });
        // Blocks until the callback has run, which also keeps the promise it captured by reference
        // in scope until then.
        auto error = done.get_future().get();
        // An assertion rather than an expectation, because the next lines dereference the error.
        ASSERT_TRUE(error) << c.answer;
        EXPECT_EQ(error->domain, cloud::kAuthErrorDomain);
        EXPECT_EQ(error->code, c.code) << c.answer;
    }

    cloud::NetworkOptions away = options_;
    // Nothing is expected to listen on port 1 of the loopback address, so the connection is
    // refused at once and no timeout has to pass.
    away.baseUrl = "http://127.0.0.1:1";
    std::promise<pf::OptError> unreachable;
    // The transport handle is a temporary that is gone when this statement ends, so the callback
    // has to come even if the answer arrives later; otherwise the wait below would never return.
    cloud::networkAuth(away)->signIn("a@b.c", "pw", [&](auto, pf::OptError e) { unreachable.set_value(e); });
    auto error = unreachable.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, cloud::auth_error::kNetworkError);
}

// Signs in, then refreshes with the session received. The token route knows nothing of the email,
// so it can reach the refreshed session only from the one passed in.
TEST_F(NetworkServicesTest, ASessionAndItsRefreshKeepTheMember) {
    accountAnswer_ = R"({"localId":"u1","email":"a@b.c","idToken":"t1","refreshToken":"r1","expiresIn":"3600","registered":true})";
    auto auth = cloud::networkAuth(options_);
    std::promise<std::optional<cloud::AuthSession>> signedIn;
    auth->signIn("a@b.c", "pw", [&](auto s, auto) { signedIn.set_value(s); });
    auto session = signedIn.get_future().get();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->uid, "u1");
    EXPECT_EQ(session->idToken, "t1");
    std::promise<std::optional<cloud::AuthSession>> refreshed;
    auth->refreshSession(*session, [&](auto s, auto) { refreshed.set_value(s); });
    auto fresh = refreshed.get_future().get();
    ASSERT_TRUE(fresh);
    // Shows that the refresh sent the session's refresh token "r1" and took the ID token from the
    // answer, in place of "t1".
    EXPECT_EQ(fresh->idToken, "fresh-r1");
    EXPECT_EQ(fresh->email, "a@b.c");
}

// The device mark a sign-in's answer carries goes with the next sign-ins to that account, from the
// credential store given (so an app started again shows it too), and with no other account's. A mark
// that could not be a header value is not kept.
TEST_F(NetworkServicesTest, TheDeviceMarkOfASignInGoesWithTheNextSignInsToThatAccount) {
    testing_support::TempDir dir;
    // Both transports below get this same store object through options_, so a mark the second one
    // shows cannot have been kept in the first.
    options_.deviceMarks = std::make_shared<pf::CredentialStore>(dir.file("credentials.json"));
    // What the sign-in showed; its answer gives `mark`.
    auto signIn = [&](cloud::AuthTransport& auth, const std::string& email, const std::string& mark) {
        // No expiresIn here: a session must come about without it, as the lambda expects each
        // sign-in to succeed.
        accountAnswer_ = pf::Json{{"localId", "u1"}, {"email", email}, {"idToken", "t1"}, {"refreshToken", "r1"}}.dump();
        answerMark_ = mark;
        std::promise<bool> done;
        auth.signIn(email, "pw", [&](auto session, auto) { done.set_value(session.has_value()); });
        EXPECT_TRUE(done.get_future().get());
        std::lock_guard lock(shownMarkMutex_);
        // The return value is copied while the lock is still held.
        return shownMark_;
    };
    auto auth = cloud::networkAuth(options_);
    // Nothing is stored yet, so no mark is shown; the answer then gives one for this account.
    EXPECT_EQ(signIn(*auth, "Anna@b.c", "m1.x_y-z"), "");
    // The address now begins with a small letter and still brings the mark, so accounts are
    // matched without regard to case.
    EXPECT_EQ(signIn(*auth, "anna@b.c", ""), "m1.x_y-z");
    // Checks that Anna's mark does not go to another account, while the answer offers a value that
    // must not be stored. The next call shows that it was not.
    EXPECT_EQ(signIn(*auth, "other@b.c", "not a header's token"), "");
    EXPECT_EQ(signIn(*auth, "other@b.c", ""), "");
    auto restarted = cloud::networkAuth(options_);
    // The mark has outlived the earlier sign-in whose answer gave none: an absent mark leaves the
    // stored one in place, while "m2" here replaces it, as the last call shows.
    EXPECT_EQ(signIn(*restarted, "anna@b.c", "m2"), "m1.x_y-z");
    EXPECT_EQ(signIn(*restarted, "anna@b.c", ""), "m2");
}

TEST_F(NetworkServicesTest, UploadCarriesTheTokenReportsProgressAndAnswersMetadata) {
    auto storage = cloud::networkStorage(options_);
    // With no bucket in the options, the name has to come from the /v1/config route.
    EXPECT_EQ(storage->bucket(), "bucket-from-config");
    auto data = std::make_shared<std::vector<std::uint8_t>>(3 * 1024 * 1024, 7);
    // Atomic because the progress callback may run on another thread than the test's.
    std::atomic<std::int64_t> lastProgress{0};
    std::promise<std::optional<cloud::StorageMetadata>> done;
    storage->upload(
        "demo/users/u1/pic.jpg", std::string("t1"), "image/jpeg", data, 256 * 1024,
        [&](std::int64_t sent) { lastProgress = sent; }, [] { return false; },
        [&](auto meta, pf::OptError e) {
            EXPECT_FALSE(e);
            done.set_value(meta);
        });
    auto meta = done.get_future().get();
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->fullPath, "demo/users/u1/pic.jpg");
    // The name is the last segment of the path, although the server sends only the full one.
    EXPECT_EQ(meta->name, "pic.jpg");
    EXPECT_EQ(meta->size, 3 * 1024 * 1024);
    // The answer's timestamp in epoch milliseconds: 1797242400 whole seconds, then 250 for the
    // .250 fraction, which a parser of whole seconds would lose.
    EXPECT_EQ(meta->timeCreated, 1797242400250);
    // The last progress report must equal the full size, 3145728 bytes, and must come before the
    // completion callback.
    EXPECT_EQ(lastProgress.load(), 3 * 1024 * 1024);
    EXPECT_EQ(authorization_, "Bearer t1");

    std::promise<pf::OptError> cancelled;
    // The cancel check says yes from its first call, so the upload has to end with the cancelled
    // code instead of metadata. The null progress callback shows that progress reports are
    // optional.
    storage->upload("demo/x.jpg", std::string("t1"), "image/jpeg", data, 256 * 1024, nullptr, [] { return true; },
                    [&](auto, pf::OptError e) { cancelled.set_value(e); });
    auto error = cancelled.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -13040);
}

// The object holds 1000 bytes, between the two limits tried: a limit of 100 must give an error and
// no data, one of 5000 the whole content.
TEST_F(NetworkServicesTest, ReadStopsAtTheMaximumSizeAndRefusalsMapToStorageCodes) {
    auto storage = cloud::networkStorage(options_);
    std::promise<pf::OptError> tooLarge;
    storage->read("demo/a.jpg", std::string("t1"), 100, [&](auto data, pf::OptError e) {
        EXPECT_FALSE(data);
        tooLarge.set_value(e);
    });
    EXPECT_TRUE(tooLarge.get_future().get());
    std::promise<std::size_t> whole;
    // A failed read is turned into size 0, so it shows up as a wrong number and not as a wait
    // without end.
    storage->read("demo/a.jpg", std::string("t1"), 5000, [&](auto data, auto) { whole.set_value(data ? data->size() : 0); });
    EXPECT_EQ(whole.get_future().get(), 1000u);
    std::promise<pf::OptError> refused;
    // The metadata request has no alt=media, so the route answers 403, which must reach the caller
    // as -13021.
    storage->metadata("demo/a.jpg", std::string("t1"), [&](auto, pf::OptError e) { refused.set_value(e); });
    auto error = refused.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -13021);
}

// The message stream ends (the server went away): it is opened again by itself, and the reconnect
// listener hears that the back end can be reached again.
TEST_F(NetworkServicesTest, TheMessageStreamReconnectsAndTellsTheListener) {
    auto messaging = cloud::networkMessaging(options_);
    std::atomic<int> reconnects{0};
    messaging->setReconnectListener([&] { ++reconnects; });
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> received;
    messaging->attachReceiver("tok", [&](const pf::Json& payload) {
        // Messages arrive on a thread of the transport, so the list is guarded and the waiting
        // test is woken after each one.
        std::lock_guard lock(mutex);
        received.push_back(payload.value("n", 0));
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate is checked before sleeping too, so messages that came before the wait began
    // still count. Two are needed: the first from stream 1, the second only after a reconnect.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return received.size() >= 2; }));
    EXPECT_EQ(received[0], 1);
    EXPECT_EQ(received[1], 2);
    // The receiver takes this mutex for every message; holding it through the loop below could
    // block the transport's thread.
    lock.unlock();
    // The listener may be told a little after the message arrives, so this polls for up to 100
    // times 20 ms, about 2 s.
    for (int i = 0; i < 100 && reconnects == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_GE(reconnects.load(), 1);
    messaging->detachReceiver("tok");

    std::promise<pf::OptError> invalid;
    // The subscribe route answers 200 to everything, so the error must come from the client's own
    // check of the topic name, which here holds a space and an exclamation mark.
    messaging->subscribe("tok", "bad topic!", [&](pf::OptError e) { invalid.set_value(e); });
    auto error = invalid.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 8);
}

// The session's end stops the messaging while its outage probe waits on a server that does not answer:
// the stop must not wait for the probe (it would, up to its own limit of 3 s).
TEST(NetworkMessagingStop, StoppingDoesNotWaitForTheOutageProbe) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::LoopbackServer loop;
    // Config requests held by the handler below each occupy a worker, so the stream route needs
    // others to go on answering.
    loop.server().new_task_queue = [] { return new httplib::ThreadPool(8); };
    std::atomic<int> probes{0};
    std::atomic<bool> release{false};
    // Refusing each stream makes the transport see an outage, which is what starts the probe.
    loop.server().Get("/v1/messaging/stream", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    // Counts the probe's request, then holds it unanswered until the test sets the release flag.
    loop.server().Get("/v1/config", [&](const httplib::Request&, httplib::Response& res) {
        ++probes;
        while (!release) std::this_thread::sleep_for(10ms);
        res.set_content("{}", "application/json");
    });
    ASSERT_TRUE(loop.start());
    cloud::NetworkOptions options;
    options.baseUrl = loop.url("");
    options.reconnectMin = 50ms;
    options.reconnectMax = 200ms;
    auto messaging = cloud::networkMessaging(options);
    messaging->attachReceiver("tok", [](const pf::Json&) {});
    // Waits up to 250 times 20 ms, about 5 s, for a probe to be under way; a stop before that
    // would prove nothing.
    for (int i = 0; i < 250 && probes == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_GT(probes.load(), 0) << "no outage probe began";
    auto start = std::chrono::steady_clock::now();
    // Dropping the handle destroys the transport while its probe is still unanswered; this is the
    // step being timed.
    messaging.reset();
    auto took = std::chrono::steady_clock::now() - start;
    // Must come before the test ends: a handler still looping would keep its worker from finishing
    // when the server is torn down.
    release = true;
    // The bound of 1 s lies well below the probe's own limit of 3 s, so a stop that waited for the
    // probe would fail here.
    EXPECT_LT(took, 1000ms);
}

// Storage calls that need the bucket while the server's configuration is slow to come wait for the one fetch
// under way, never one after another behind a lock: each answers within about one fetch's limit (5 s),
// and a fetch that failed is tried again by the next call.
TEST(NetworkStorageBucket, CallersAtOnceWaitForOneFetchOfTheConfiguration) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::LoopbackServer loop;
    loop.server().new_task_queue = [] { return new httplib::ThreadPool(8); };
    std::atomic<int> fetches{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;
    loop.server().Get("/v1/config", [&](const httplib::Request&, httplib::Response& res) {
        ++fetches;
        std::unique_lock lock(mutex);
        // Holds the answer for longer than the client's fetch limit, so the first fetch fails. The
        // wait is bounded all the same, so a failing test cannot hold the server for good.
        changed.wait_for(lock, 30s, [&] { return answering; });
        res.set_content("{\"storageBucket\":\"bucket-from-config\"}", "application/json");
    });
    ASSERT_TRUE(loop.start());
    cloud::NetworkOptions options;
    options.baseUrl = loop.url("");
    auto storage = cloud::networkStorage(options);
    auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::pair<std::string, std::chrono::steady_clock::duration>>> calls;
    // Each call gets a thread of its own; without the async policy they could be deferred and run
    // one after another inside get().
    for (int i = 0; i < 4; ++i)
        calls.push_back(std::async(std::launch::async, [&] {
            auto bucket = storage->bucket();
            return std::make_pair(bucket, std::chrono::steady_clock::now() - start);
        }));
    for (auto& call : calls) {
        auto [bucket, took] = call.get();
        // An empty name is how a failed fetch shows itself to the callers of bucket().
        EXPECT_EQ(bucket, "");
        // One fetch ends after about 5 s. Two in a row would already take about 10 s and four
        // about 20 s, so 9 s tells a shared fetch from queued ones.
        EXPECT_LT(took, 9s);
    }
    EXPECT_EQ(fetches.load(), 1);
    {
        std::lock_guard lock(mutex);
        answering = true;
    }
    changed.notify_all();
    // The failure was not remembered, so this call fetches again and succeeds; the next one is
    // served from the stored name, which leaves the count at 2.
    EXPECT_EQ(storage->bucket(), "bucket-from-config");
    EXPECT_EQ(storage->bucket(), "bucket-from-config");
    EXPECT_EQ(fetches.load(), 2);
}

// A storage call made before the bucket is known returns at once: the server's configuration is read off the
// caller's thread (the main thread when the member's token is at hand, which a server that does not answer
// would hold for the read's whole limit), and the call goes out with the bucket once it comes.
TEST(NetworkStorageBucket, ACallReturnsBeforeTheConfigurationComesAndGoesOutWithItsBucket) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::LoopbackServer loop;
    loop.server().new_task_queue = [] { return new httplib::ThreadPool(8); };
    std::mutex mutex;
    std::condition_variable changed;
    bool answering = false;
    loop.server().Get("/v1/config", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return answering; });
        res.set_content("{\"storageBucket\":\"bucket-from-config\"}", "application/json");
    });
    std::string uploadedTo;
    // The bucket part of the pattern may be empty, so an upload sent too early with no bucket
    // would still land here and show up as a wrong name.
    loop.server().Post(R"(/v0/b/([^/]*)/o)", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            uploadedTo = req.matches[1];
        }
        res.set_content(pf::Json{{"name", req.get_param_value("name")},
                                 {"bucket", std::string(req.matches[1])},
                                 {"size", std::to_string(req.body.size())}}
                            .dump(),
                        "application/json");
    });
    ASSERT_TRUE(loop.start());
    cloud::NetworkOptions options;
    options.baseUrl = loop.url("");
    auto storage = cloud::networkStorage(options);
    std::promise<pf::OptError> done;
    storage->upload(
        "demo/x.jpg", std::string("t1"), "image/jpeg", std::make_shared<std::vector<std::uint8_t>>(10, 7), 256 * 1024,
        nullptr, [] { return false; }, [&](auto, pf::OptError e) { done.set_value(e); });
    // Only now does the configuration come: a call that waited for it has given up on it by then.
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the handler cannot miss the change between checking its
        // predicate and going to sleep.
        answering = true;
    }
    changed.notify_all();
    auto answer = done.get_future();
    // A bounded wait, so a callback that never comes fails the test and does not hang it.
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(answer.get());
    std::lock_guard lock(mutex);
    EXPECT_EQ(uploadedTo, "bucket-from-config");
}

// A storage call whose bucket cannot be learnt (the server does not answer for its configuration) is told
// failed as one to an unreachable server, and never goes out: with no bucket in its address it would reach
// another route and be refused as something it is not (an upload told "quota exceeded").
TEST(NetworkStorageBucket, ACallWhoseBucketCannotBeLearntFailsAsUnreachableAndNeverGoesOut) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    testing_support::LoopbackServer loop;
    // Fails at once, so the bucket stays unknown without any fetch having to run into its time
    // limit.
    loop.server().Get("/v1/config", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    std::atomic<int> sent{0};
    // Counts any storage request that gets out, and answers 413 so that its caller would see
    // another error than the expected one.
    auto count = [&](const httplib::Request&, httplib::Response& res) {
        ++sent;
        res.status = 413;
    };
    loop.server().Get(R"(/v0/.*)", count);
    loop.server().Post(R"(/v0/.*)", count);
    loop.server().Delete(R"(/v0/.*)", count);
    ASSERT_TRUE(loop.start());
    cloud::NetworkOptions options;
    options.baseUrl = loop.url("");
    auto storage = cloud::networkStorage(options);
    const cloud::StorageTransport::IdToken token = std::string("t1");
    using Call = std::function<void(std::function<void(pf::OptError)>)>;
    // Gives the five operations, whose callbacks differ, one shape that passes on only the error,
    // so a single loop can check them all. The names label failures.
    const std::pair<const char*, Call> calls[] = {
        {"upload",
         [&](auto told) {
             storage->upload("demo/x.png", token, "image/png", std::make_shared<std::vector<std::uint8_t>>(10, 7),
                             256 * 1024, nullptr, [] { return false; }, [told](auto, pf::OptError e) { told(e); });
         }},
        {"metadata", [&](auto told) { storage->metadata("demo/x.png", token, [told](auto, pf::OptError e) { told(e); }); }},
        {"download address",
         [&](auto told) { storage->downloadUrl("demo/x.png", token, [told](auto, pf::OptError e) { told(e); }); }},
        {"read", [&](auto told) { storage->read("demo/x.png", token, 100, [told](auto, pf::OptError e) { told(e); }); }},
        {"remove", [&](auto told) { storage->remove("demo/x.png", token, [told](pf::OptError e) { told(e); }); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        // The callback shares ownership of the promise, so one that comes after a timed-out wait
        // has left the test still has a promise to fulfil.
        auto done = std::make_shared<std::promise<pf::OptError>>();
        call([done](pf::OptError e) { done->set_value(e); });
        auto answer = done->get_future();
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
        auto error = answer.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, -13030) << error->description;
    }
    // The error code alone could come from a request that went out and failed; the zero count
    // shows that none reached the storage routes.
    EXPECT_EQ(sent.load(), 0);
}

}  // namespace
