// Push topics for clients on other devices: registration, refresh and
// subscriptions over real loopback HTTP with their bounds, and the message
// stream's handler delivering topic messages to an event stream.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "backend/event_stream.h"
#include "backend/served_routes.h"
#include "tests/backend/served_routes_fixture.h"

namespace {

// An event stream that keeps what is sent to it.
class RecordingEventStream : public backend::EventStream {
public:
    // Owns its strings, since send() is given views that need not outlive the call.
    struct Event {
        std::string event, data;
    };
    // Returns false once closed and keeps nothing from then on. The third argument is not
    // recorded, so a test cannot check it here.
    bool send(std::string_view event, std::string_view data, std::string_view) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        events_.push_back({std::string(event), std::string(data)});
        return true;
    }
    // Runs the callback at most once: a second call finds closed_ set and returns.
    void close() override {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            closed_ = true;
            // Moved out under the lock but called after it is released. The callback may call
            // closed() or send(), which take the same non-recursive mutex and would deadlock.
            callback = std::move(onClose_);
        }
        if (callback) callback();
    }
    bool closed() const override {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Holds one callback; a later registration replaces the earlier one. On a stream already
    // closed the callback runs at once on the caller's thread, so an end that came before the
    // registration is not missed.
    void onClose(std::function<void()> callback) override {
        {
            std::lock_guard lock(mutex_);
            // The check and the store share one lock. Otherwise close() could run between them,
            // find no callback, and leave the new one never called.
            if (!closed_) {
                onClose_ = std::move(callback);
                return;
            }
        }
        callback();
    }
    // A copy taken under the lock, so a test can inspect it while later messages are still being
    // added to the stream.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    // Mutable because closed() and events() are const and still have to lock.
    mutable std::mutex mutex_;
    // Goes from false to true once and is never reset.
    bool closed_ = false;
    std::function<void()> onClose_;
    std::vector<Event> events_;
};

class ServedMessagingTest : public served_routes_test::ServedRoutesFixture {
protected:
    // Small bounds let a test reach them in a few requests. They also bind the other tests of this
    // class: one that needs more than four registrations has to raise the number here.
    pf::Json settingsBeforeOpen() const override {
        return {{"messaging", {{"max_topics_per_token", 3}, {"max_registrations_per_client_per_hour", 4}}}};
    }
    // Uses up one of the client's registrations. A refusal is recorded as a failure but does not
    // stop the test, and the caller then gets an empty token if the answer holds none.
    std::string registerToken() {
        auto response = post("/v1/messaging/register", pf::Json::object());
        EXPECT_EQ(response.statusCode, 200) << response.text();
        return jsonOf(response).value("token", "");
    }
    // The error's status name, after checking its shape.
    static std::string statusOf(const pf::http::Response& response) {
        pf::Json json = jsonOf(response);
        // The outer check comes first, so the key is looked up only in an object. Anything else
        // yields the raw text, which then shows up in the failed comparison.
        if (!json.is_object() || !json["error"].is_object()) return "(not an error: " + response.text() + ")";
        // Every caller thereby also checks that the code in the body equals the HTTP status.
        EXPECT_EQ(json["error"].value("code", 0), response.statusCode);
        return json["error"].value("status", "");
    }
    // Opens the message stream for token as the served server would.
    std::pair<backend::HttpResponse, std::shared_ptr<RecordingEventStream>> openStream(const std::string& token) {
        backend::HttpRequest request;
        request.method = "GET";
        request.path = backend::ServedRoutes::kMessagingStreamPath;
        request.params.emplace("token", token);
        auto stream = std::make_shared<RecordingEventStream>();
        // The handler is called directly, without HTTP, so the test can hand it a recording
        // stream.
        auto handler = services().servedRoutes().messagingStreamHandler();
        // The stream is returned with the answer so that the test can read its events and close
        // it.
        return {handler(request, stream), stream};
    }
};

TEST_F(ServedMessagingTest, RegisterSubscribeAndRefreshKeepTheRegistry) {
    std::string token = registerToken();
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(services().messaging().isRegistered(token));
    auto subscribed = post("/v1/messaging/subscribe", {{"token", token}, {"topic", "/topics/conv1"}});
    ASSERT_EQ(subscribed.statusCode, 200) << subscribed.text();
    EXPECT_EQ(subscribed.text(), "{}");
    // Subscribed as "/topics/conv1" and found as "conv1": the prefix is not part of the stored
    // name.
    EXPECT_EQ(services().messaging().subscribers("conv1"), std::vector<std::string>{token});

    auto refreshed = post("/v1/messaging/refresh", {{"token", token}});
    ASSERT_EQ(refreshed.statusCode, 200);
    std::string fresh = jsonOf(refreshed).value("token", "");
    EXPECT_NE(fresh, token);
    // The whole list is compared, so the subscription must have moved to the fresh token and the
    // old one must be gone.
    EXPECT_EQ(services().messaging().subscribers("conv1"), std::vector<std::string>{fresh});
    EXPECT_EQ(statusOf(post("/v1/messaging/refresh", {{"token", token}})), "UNREGISTERED");

    // Without the prefix this time: both spellings name the same topic.
    ASSERT_EQ(post("/v1/messaging/unsubscribe", {{"token", fresh}, {"topic", "conv1"}}).statusCode, 200);
    EXPECT_TRUE(services().messaging().subscribers("conv1").empty());
}

TEST_F(ServedMessagingTest, BadRequestsAndTheBoundsAreRefused) {
    // Counts as the first of the four registrations this test may make.
    std::string token = registerToken();
    struct Case {
        const char* path;
        // Raw text rather than a JSON value, because some bodies are malformed on purpose.
        std::string body;
        long status;
        // Null where only the HTTP status is checked, as for the 70000-byte body, which is refused
        // for its size (413) and not as bad JSON (400).
        const char* name;
    } cases[] = {
        {"/v1/messaging/subscribe", R"({"token":")" + token + R"(","topic":"a b"})", 400, "INVALID_TOPIC_NAME"},
        {"/v1/messaging/subscribe", R"({"token":")" + token + R"(","topic":""})", 400, "INVALID_TOPIC_NAME"},
        {"/v1/messaging/subscribe", R"({"token":")" + token + R"(","topic":")" + std::string(901, 'a') + "\"}", 400,
         "INVALID_TOPIC_NAME"},
        {"/v1/messaging/subscribe", R"({"token":")" + token + R"(","topic":"caf\u00e9"})", 400, "INVALID_TOPIC_NAME"},
        {"/v1/messaging/subscribe", R"({"token":"nope","topic":"conv1"})", 404, "UNREGISTERED"},
        {"/v1/messaging/unsubscribe", R"({"token":"nope","topic":"conv1"})", 404, "UNREGISTERED"},
        {"/v1/messaging/subscribe", R"({"token":7,"topic":"conv1"})", 400, "INVALID_ARGUMENT"},
        {"/v1/messaging/subscribe", R"({"token":")" + token + R"("})", 400, "INVALID_ARGUMENT"},
        {"/v1/messaging/subscribe", "not json", 400, "INVALID_ARGUMENT"},
        {"/v1/messaging/refresh", R"(["x"])", 400, "INVALID_ARGUMENT"},
        {"/v1/messaging/subscribe", std::string(70000, ' '), 413, nullptr},
    };
    for (const auto& c : cases) {
        auto response = send(pf::http::Method::Post, c.path, c.body, {{"Content-Type", "application/json"}});
        // Cut to 80 characters so that the oversized bodies do not flood the failure message.
        EXPECT_EQ(response.statusCode, c.status) << c.path << " " << c.body.substr(0, 80);
        if (c.name) {
            EXPECT_EQ(statusOf(response), c.name) << c.path << " " << c.body.substr(0, 80);
        }
    }
    // No refused request left a subscription behind, so the count of three below starts from zero.
    EXPECT_TRUE(services().messaging().topicsOf(token).empty());

    // Topics per token: three, then refused.
    for (const char* topic : {"t1", "t2", "t3"})
        EXPECT_EQ(post("/v1/messaging/subscribe", {{"token", token}, {"topic", topic}}).statusCode, 200);
    EXPECT_EQ(statusOf(post("/v1/messaging/subscribe", {{"token", token}, {"topic", "t4"}})), "TOO_MANY_TOPICS");
    // The refused fourth topic was not stored.
    EXPECT_EQ(services().messaging().topicsOf(token).size(), 3u);

    // Registrations per client and hour: four (one above), then refused.
    for (int i = 0; i < 3; ++i) registerToken();
    // The fifth registration: one at the start of the test, three in the loop, then this one.
    auto refused = post("/v1/messaging/register", pf::Json::object());
    EXPECT_EQ(refused.statusCode, 429);
    EXPECT_EQ(statusOf(refused), "QUOTA_EXCEEDED");
}

TEST_F(ServedMessagingTest, StreamDeliversTopicMessagesToItsToken) {
    std::string token = registerToken();
    ASSERT_EQ(post("/v1/messaging/subscribe", {{"token", token}, {"topic", "conv9"}}).statusCode, 200);
    auto [opened, stream] = openStream(token);
    ASSERT_EQ(opened.status, 200);

    // The line break in the text is deliberate: it has to survive an event stream, where a line
    // break ends a data field.
    auto sent = services().messaging().sendToTopic("conv9", {{"notification", {{"body", "hello\nthere"}}}});
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->deliveredTo, 1);
    auto events = stream->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "message");
    // The JSON carries the break as an escape, so the data stays on one line, and parsing it below
    // gives the break back.
    EXPECT_EQ(events[0].data.find('\n'), std::string::npos);
    pf::Json payload = pf::Json::parse(events[0].data);
    EXPECT_EQ(payload["notification"]["body"], "hello\nthere");
    // The sender used the bare name, while the receiver sees it with the prefix.
    EXPECT_EQ(payload["from"], "/topics/conv9");
    // Another topic does not reach it.
    services().messaging().sendToTopic("conv10", {{"data", {{"k", "v"}}}});
    EXPECT_EQ(stream->events().size(), 1u);

    // The stream follows its token through a refresh.
    auto refreshed = post("/v1/messaging/refresh", {{"token", token}});
    std::string fresh = jsonOf(refreshed).value("token", "");
    services().messaging().sendToTopic("conv9", {{"data", {{"n", "2"}}}});
    // The stream was opened with the old token and not reopened, yet it gets the message sent
    // after the refresh.
    EXPECT_EQ(stream->events().size(), 2u);

    // A second stream for the token ends the first and takes its messages.
    auto [again, second] = openStream(fresh);
    ASSERT_EQ(again.status, 200);
    EXPECT_TRUE(stream->closed());
    services().messaging().sendToTopic("conv9", {{"data", {{"n", "3"}}}});
    // The first stream keeps its two events and the new one gets only the third message, so
    // nothing is delivered twice or replayed.
    EXPECT_EQ(stream->events().size(), 2u);
    EXPECT_EQ(second->events().size(), 1u);

    // Once the stream ends, messages reach nobody (the receiver is gone).
    second->close();
    // Sending to a topic whose subscriber has no open stream still succeeds, with a count of zero,
    // so the result can be dereferenced.
    EXPECT_EQ(services().messaging().sendToTopic("conv9", {{"data", {{"n", "4"}}}})->deliveredTo, 0);
}

TEST_F(ServedMessagingTest, StreamOfAnUnknownTokenIsRefused) {
    // An empty, an unregistered and a very long token all get the same answer.
    for (std::string token : {std::string(), std::string("nope"), std::string(5000, 'x')}) {
        auto [refused, stream] = openStream(token);
        EXPECT_EQ(refused.status, 404);
        // Parsed here because statusOf() takes the HTTP client's response type, while the handler
        // returns the server's.
        EXPECT_EQ(pf::Json::parse(refused.body)["error"]["status"], "UNREGISTERED");
    }
}

}  // namespace
