// Push topics of the back end: tokens, the topic registry (persisted),
// recorded topic messages and hand-over to live receivers only.
#include <gtest/gtest.h>

#include <algorithm>

#include "backend/messaging_service.h"
#include "support/test_support.h"

namespace {

using backend::MessagingService;
namespace messagingCode = backend::messaging_error;

// Gives each test its own service over its own temporary directory; since gtest builds a new
// fixture per test, tokens, topics and recorded messages don't carry over from one test to the
// next.
class MessagingServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        service = MessagingService::open(dir.path());
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the
        // service without checking it for null.
        ASSERT_TRUE(service);
    }
    // Declared before the service because members are destroyed in reverse order: the service goes
    // first, while its directory object still exists.
    testing_support::TempDir dir;
    std::unique_ptr<MessagingService> service;
};

TEST_F(MessagingServiceTest, TopicNames) {
    for (const char* good : {"demo_news_Tarvessa_ID", "demo_news_ALL", "invitations_Ab12", "-NjEtLV-Ab3xY9zz_kQz",
                             "/topics/a.b~c%d"}) {
        EXPECT_TRUE(backend::isValidTopicName(good)) << good;
    }
    // A slash passes only as part of the leading "/topics/": "/topics/a.b~c%d" is accepted above,
    // while "a/b" and the bare prefix with no name after it are refused.
    for (const char* bad : {"", "with space", "a/b", "é", "/topics/"}) EXPECT_FALSE(backend::isValidTopicName(bad)) << bad;
    // The letter itself is allowed, so only the length of 901 can cause the refusal.
    EXPECT_FALSE(backend::isValidTopicName(std::string(901, 'a')));
}

TEST_F(MessagingServiceTest, RegistryFollowsSubscriptionsAndSurvivesRestart) {
    std::string t1 = service->registerClient();
    std::string t2 = service->registerClient();
    EXPECT_NE(t1, t2);
    // The calls return an optional error, so false here means success.
    EXPECT_FALSE(service->subscribe(t1, "demo_news_ALL"));
    EXPECT_FALSE(service->subscribe(t1, "demo_news_ALL"));  // twice: once in the registry
    // The prefixed form must land in the same topic as the bare name, which the lookup of
    // "demo_news_ALL" below confirms by finding both tokens.
    EXPECT_FALSE(service->subscribe(t2, "/topics/demo_news_ALL"));
    EXPECT_FALSE(service->subscribe(t1, "invitations_u1"));
    EXPECT_FALSE(service->unsubscribe(t2, "not_subscribed"));  // no effect, no error

    auto subscribers = service->subscribers("demo_news_ALL");  // in no particular order
    std::sort(subscribers.begin(), subscribers.end());
    auto expected = std::vector<std::string>{t1, t2};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subscribers, expected);
    EXPECT_EQ(service->topicsOf(t1), (std::vector<std::string>{"demo_news_ALL", "invitations_u1"}));
    EXPECT_FALSE(service->unsubscribe(t1, "demo_news_ALL"));
    EXPECT_EQ(service->subscribers("demo_news_ALL"), std::vector<std::string>{t2});

    // The first service is destroyed before the directory is opened again, so what the second one
    // knows can only come from storage.
    service.reset();
    auto reopened = MessagingService::open(dir.path());
    auto registry = reopened->registry();
    // Two topics remain: "demo_news_ALL" with t2 and "invitations_u1" with t1. The unsubscribe
    // from "not_subscribed" must not have created a third.
    EXPECT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry["invitations_u1"], std::vector<std::string>{t1});
}

TEST_F(MessagingServiceTest, ErrorsForUnknownTokensAndBadTopics) {
    std::string t = service->registerClient();
    EXPECT_EQ(service->subscribe(t, "bad topic")->code, messagingCode::kInvalidTopicName);
    // The topic is valid here, so the token alone causes the error.
    EXPECT_EQ(service->subscribe("unknown-token", "demo_news_ALL")->code, messagingCode::kAuthentication);
    EXPECT_EQ(service->subscribe(t, "bad topic")->domain, "com.google.fcm");
    EXPECT_EQ(service->sendToTopic("bad topic", pf::Json::object()).error->code, messagingCode::kInvalidTopicName);
    // A lone 0xE9 byte is not valid UTF-8, so the payload is refused as a value here and as a key
    // below.
    EXPECT_EQ(service->sendToTopic("conv1", {{"data", {{"text", "caf\xe9"}}}}).error->code,
              messagingCode::kInvalidRequest);
    EXPECT_EQ(service->sendToTopic("conv1", {{"caf\xe9", 1}}).error->code, messagingCode::kInvalidRequest);
}

TEST_F(MessagingServiceTest, RefreshMovesSubscriptionsAndDeleteDropsThem) {
    std::string old = service->registerClient();
    service->subscribe(old, "conv1");
    auto fresh = service->refreshToken(old);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(service->isRegistered(old));
    // Comparing the whole list shows that the subscription moved and was not copied: the old token
    // is gone from it.
    EXPECT_EQ(service->subscribers("conv1"), std::vector<std::string>{*fresh});
    EXPECT_EQ(service->refreshToken(old).error->code, messagingCode::kAuthentication);
    EXPECT_FALSE(service->deleteToken(*fresh));
    EXPECT_TRUE(service->subscribers("conv1").empty());
}

TEST_F(MessagingServiceTest, SentMessagesAreRecordedAndReachOnlySubscribedReceivers) {
    std::string subscribed = service->registerClient();
    std::string other = service->registerClient();
    service->subscribe(subscribed, "conv1");
    // The receivers write to these locals by reference, so nothing may be sent after the test body
    // ends.
    std::vector<pf::Json> got, gotOther;
    service->attachReceiver(subscribed, [&](const pf::Json& p) { got.push_back(p); });
    service->attachReceiver(other, [&](const pf::Json& p) { gotOther.push_back(p); });

    auto sent = service->sendToTopic("/topics/conv1", {{"notification", {{"title", "Hi"}, {"body", "there"}}}});
    ASSERT_TRUE(sent);
    // Checked straight after the send without running a loop, so delivery has to happen inside
    // sendToTopic.
    EXPECT_EQ(sent->deliveredTo, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(gotOther.empty());
    EXPECT_EQ(got[0]["gcm.message_id"], sent->messageId);
    EXPECT_EQ(got[0]["notification"]["title"], "Hi");

    // Removes just the receiver, with no unsubscribe, so the next send has a topic but nobody live
    // to hand it to.
    service->detachReceiver(subscribed);
    service->sendToTopic("conv1", {{"data", {{"k", "v"}}}});
    EXPECT_EQ(got.size(), 1u);
    auto log = service->sentMessages();
    ASSERT_EQ(log.size(), 2u);
    // The message was sent to "/topics/conv1"; the log keeps the name without the prefix, oldest
    // message first.
    EXPECT_EQ(log[0].topic, "conv1");
    // A message that reaches nobody is still recorded, with a count of zero.
    EXPECT_EQ(log[1].deliveredTo, 0);
    EXPECT_EQ(log[1].payload["data"]["k"], "v");
}

}  // namespace
