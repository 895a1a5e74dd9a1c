// The push-messaging client: token with refresh callback, topic completions
// reflected in the back end's registry, incoming messages to the delegate only.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "platform/cloud/messaging.h"
#include "platform/foundation/dispatch.h"
#include "support/test_support.h"

namespace {

// Runs the push-messaging client against an in-process back end opened on a temporary directory. A
// recording delegate collects the tokens and payloads the client hands over, and the fixture turns
// each completion-style call into a blocking one by running the main loop until it answers. The
// tests then compare what the client and its delegate saw with the back end's own registry of
// topics and tokens. The delegate is set right after the client opens and before the main loop
// runs, so the first token is recorded too.
struct RecordingDelegate : cloud::MessagingDelegate {
    std::vector<std::string> tokens;
    std::vector<pf::Json> messages;
    void didReceiveRegistrationToken(cloud::Messaging&, const std::string& token) override {
        EXPECT_TRUE(pf::isMainThread());
        tokens.push_back(token);
    }
    void didReceiveMessage(cloud::Messaging& m, const pf::Json& payload) override {
        EXPECT_TRUE(pf::isMainThread());
        messages.push_back(payload);
        // The override replaces the base behaviour, so it calls the base itself; the topic test
        // looks for the message id in the captured log.
        MessagingDelegate::didReceiveMessage(m, payload);  // logs
    }
};

class MessagingClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        b = backend::Backend::open(dir.path());
        ASSERT_TRUE(b);
    }
    // Runs what is still queued while the back end and its directory exist; the fixture's members
    // are destroyed only after this.
    void TearDown() override { pf::MainRunLoop::drain(); }

    // Hands start a completion, then runs the main loop until that completion has set done. An
    // empty result means success, which is why callers write EXPECT_FALSE(run(...)).
    pf::OptError run(const std::function<void(cloud::Messaging::ErrorCompletion)>& start) {
        pf::OptError error;
        bool done = false;
        start([&](pf::OptError e) {
            EXPECT_TRUE(pf::isMainThread());
            error = e;
            done = true;
        });
        EXPECT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }));
        return error;
    }

    // Declared before the back end so that it is destroyed after it: members go in reverse order.
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> b;
};

TEST_F(MessagingClientTest, TokenArrivesAndTopicOperationsWaitForIt) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto messaging = cloud::Messaging::open(backend::inProcessMessaging(b));
    messaging->setDelegate(delegate);
    // Asked before the token exists: runs once it does.
    EXPECT_FALSE(run([&](auto c) { messaging->subscribeToTopic("demo_news_ALL", c); }));
    // Exactly one token: waiting for it and subscribing did not bring a second.
    ASSERT_EQ(delegate->tokens.size(), 1u);
    EXPECT_EQ(messaging->FCMToken(), delegate->tokens[0]);
    auto& registry = b->services().messaging();
    // The registry lists subscribers by token, so the client's token is what identifies it here.
    EXPECT_EQ(registry.subscribers("demo_news_ALL"), std::vector<std::string>{delegate->tokens[0]});

    EXPECT_FALSE(run([&](auto c) { messaging->subscribeToTopic("invitations_u1", c); }));
    // Leaving one topic must not touch the other, which the two registry checks below tell apart.
    EXPECT_FALSE(run([&](auto c) { messaging->unsubscribeFromTopic("demo_news_ALL", c); }));
    EXPECT_TRUE(registry.subscribers("demo_news_ALL").empty());
    EXPECT_EQ(registry.topicsOf(*messaging->FCMToken()), std::vector<std::string>{"invitations_u1"});
    EXPECT_EQ(run([&](auto c) { messaging->subscribeToTopic("bad topic", c); })->code, 8);
}

TEST_F(MessagingClientTest, RefreshCallsTheDelegateAndKeepsSubscriptions) {
    auto delegate = std::make_shared<RecordingDelegate>();
    auto messaging = cloud::Messaging::open(backend::inProcessMessaging(b));
    messaging->setDelegate(delegate);
    EXPECT_FALSE(run([&](auto c) { messaging->subscribeToTopic("conv1", c); }));
    // The subscription was made under the first token. The registry must afterwards list the
    // second token alone, so the old one has to be gone, not merely joined by the new one.
    EXPECT_FALSE(run([&](auto c) { messaging->refreshToken(c); }));
    ASSERT_EQ(delegate->tokens.size(), 2u);
    EXPECT_NE(delegate->tokens[0], delegate->tokens[1]);
    EXPECT_EQ(b->services().messaging().subscribers("conv1"), std::vector<std::string>{delegate->tokens[1]});
}

TEST_F(MessagingClientTest, TopicMessagesReachOnlySubscribedClientsDelegates) {
    auto d1 = std::make_shared<RecordingDelegate>();
    auto d2 = std::make_shared<RecordingDelegate>();
    auto m1 = cloud::Messaging::open(backend::inProcessMessaging(b));
    auto m2 = cloud::Messaging::open(backend::inProcessMessaging(b));
    m1->setDelegate(d1);
    m2->setDelegate(d2);
    EXPECT_FALSE(run([&](auto c) { m1->subscribeToTopic("conv9", c); }));
    // Waits for the second client's token as well, so that its silence later comes from not being
    // subscribed and not from being unregistered.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return m2->FCMToken().has_value(); }));

    testing_support::LogCapture log;
    auto sent = b->services().messaging().sendToTopic("conv9", {{"notification", {{"body", "hello"}}}});
    ASSERT_TRUE(sent);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return d1->messages.size() == 1; }));
    // Gives a message wrongly queued for the second delegate its chance to arrive before the check
    // that there is none.
    pf::MainRunLoop::drain();
    EXPECT_TRUE(d2->messages.empty());
    EXPECT_EQ(d1->messages[0]["gcm.message_id"], sent->messageId);
    EXPECT_TRUE(log.contains(sent->messageId));
    EXPECT_EQ(b->services().messaging().sentMessages().size(), 1u);
}

TEST_F(MessagingClientTest, OfflineBackEndDelaysTheTokenAndRefusesTopics) {
    b->setOnline(false);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto messaging = cloud::Messaging::open(backend::inProcessMessaging(b));
    messaging->setDelegate(delegate);
    // Lets the loop run for a while, so that a token given out despite the offline back end would
    // show up.
    pf::MainRunLoop::runFor(pf::Millis(50));
    EXPECT_FALSE(messaging->FCMToken());
    b->setOnline(true);
    // The test makes no new request here: the client gets its token by itself once the back end is
    // online again.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return !delegate->tokens.empty(); }));
    // The token exists by now, so the refusal with code 4 comes from the back end being offline
    // and not from a subscription still waiting for a token.
    b->setOnline(false);
    EXPECT_EQ(run([&](auto c) { messaging->subscribeToTopic("conv1", c); })->code, 4);
    b->setOnline(true);
}

}  // namespace
