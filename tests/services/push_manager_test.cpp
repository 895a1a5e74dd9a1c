// The push manager: token, topics at the embedded back end's messaging service, the subscription list.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/cloud/messaging.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/user_defaults.h"
#include "services/MyHV_PushManager.h"
#include "services_fixture.h"

namespace {

using namespace services_testing;

// Drives the push manager against the embedded messaging service and compares what each step
// leaves in three places: the comma-separated list in the user defaults, the topics the service
// holds for this device's token, and the log lines written when a subscribe request is answered.
// Requests run asynchronously, so a test first asks, then waits for the log line, and only then
// reads the list or the topics. The list changes on confirmation, not on request.
class PushManagerTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        push = MyPendrake::pushManager();
        // serviceTopics() looks topics up by this token, and the next line dereferences the
        // optional, so the test body must not start without it.
        ASSERT_TRUE(waitFor([] { return MyPendrake::messaging()->FCMToken().has_value(); }));
        token = *MyPendrake::messaging()->FCMToken();
    }
    std::string storedList() {
        // A missing key and an empty list both read as "".
        return MyPendrake::userDefaults()->stringForKey(MyHV_PushManager::KEY_ALL_PUSH_SUBSCRIPTIONS).value_or("");
    }
    std::vector<std::string> serviceTopics() { return server->services().messaging().topicsOf(token); }
    // Counts by prefix: asking for "conv1" would also count lines for "conv12", so topics waited
    // for in one test must not begin with one another. Refused requests are counted too, because
    // their line is logged as well.
    std::size_t requestsLogged(const std::string& topic) {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) n += line.rfind("Subscribed to channel " + topic, 0) == 0;
        return n;
    }
    // Every request made so far has been answered.
    void waitForService(std::size_t subscribeAnswers, const std::string& topic) {
        // The count covers the whole test, so a second request for the same topic has to wait for
        // 2; waiting for 1 would return at once.
        ASSERT_TRUE(waitFor([&] { return requestsLogged(topic) >= subscribeAnswers; }));
        settle();
    }

    std::shared_ptr<MyHV_PushManager> push;
    std::string token;
};

TEST_F(PushManagerTest, ATopicIsAskedForOnceAndListedOnceConfirmed) {
    push->registerForPushChannel("conv1");
    push->registerForPushChannel("conv1");  // while the first request runs
    EXPECT_EQ(storedList(), "");            // not confirmed yet
    waitForService(1, "conv1");
    EXPECT_EQ(storedList(), "conv1");
    push->registerForPushChannel("conv1");
    settle();
    // Three calls, one request: the second was held back while the first was running, the third
    // because the topic was already listed.
    EXPECT_EQ(requestsLogged("conv1"), 1u);
    EXPECT_EQ(serviceTopics(), std::vector<std::string>{"conv1"});
}

TEST_F(PushManagerTest, ARefusedSubscriptionIsNotListed) {
    push->registerForPushChannel("bad topic!");  // not a valid topic name at the service
    waitForService(1, "bad topic!");
    EXPECT_EQ(storedList(), "");
    EXPECT_TRUE(serviceTopics().empty());
    push->registerForPushChannel("ok-topic");
    waitForService(1, "ok-topic");
    EXPECT_EQ(storedList(), "ok-topic");
}

TEST_F(PushManagerTest, WholeEntriesAreComparedNeverPartsOfLongerTopics) {
    // "conv1" starts the first entry and ends the second, so a plain substring search would
    // wrongly find it, and cutting it out as text would damage both neighbours.
    MyPendrake::userDefaults()->setString("conv12,xconv1", MyHV_PushManager::KEY_ALL_PUSH_SUBSCRIPTIONS);
    EXPECT_FALSE(push->isAlreadySubscribed("conv1"));
    EXPECT_FALSE(push->isAlreadySubscribed("onv1"));
    EXPECT_TRUE(push->isAlreadySubscribed("conv12"));
    push->registerForPushChannel("conv1");
    waitForService(1, "conv1");
    EXPECT_EQ(storedList(), "conv12,xconv1,conv1");
    push->removeSubscription("conv1");
    EXPECT_EQ(storedList(), "conv12,xconv1");
}

TEST_F(PushManagerTest, ListUpdates) {
    struct Case {
        const char* list;
        const char* op;  // "+" add, "-" remove
        const char* topic;
        const char* expected;
    };
    // "null" and "NULL" count as an empty list, adding a listed topic changes nothing, and removal
    // drops every occurrence: "a,b,a" without "a" leaves "b". Removing "a" from "ab,b" leaves it
    // untouched.
    const Case cases[] = {
        {"", "+", "a", "a"},      {"null", "+", "a", "a"},    {"NULL", "+", "a", "a"},      {"a", "+", "b", "a,b"},
        {"a,b", "+", "a", "a,b"}, {"a,b,c", "-", "b", "a,c"}, {"a,b", "-", "a", "b"},       {"a,b", "-", "b", "a"},
        {"a", "-", "a", ""},      {"ab,b", "-", "a", "ab,b"}, {"ab,abc", "-", "ab", "abc"}, {"a,b,a", "-", "a", "b"},
        {"x", "-", "y", "x"},
    };
    for (const auto& c : cases) {
        MyPendrake::userDefaults()->setString(c.list, MyHV_PushManager::KEY_ALL_PUSH_SUBSCRIPTIONS);
        // Converted to std::string so that the text is compared, not the pointers.
        if (std::string(c.op) == "+") {
            push->addSubscription(c.topic);
        } else {
            push->removeSubscription(c.topic);
        }
        EXPECT_EQ(storedList(), c.expected) << c.list << " " << c.op << " " << c.topic;
    }
}

TEST_F(PushManagerTest, UnsubscribingAsksTheServiceAndDelistsOnceConfirmed) {
    push->registerForPushChannel("conv1");
    push->registerForPushChannel("conv2");
    // Requests are answered in order, so conv2's answer means conv1's is in as well.
    waitForService(1, "conv2");
    ASSERT_EQ(storedList(), "conv1,conv2");

    push->unRegisterForPushChannel("conv1");
    push->unRegisterForPushChannel("never-listed");  // asked all the same
    // The last topic asked for is the one to wait for; conv1's answer comes before it.
    ASSERT_TRUE(waitFor([&] { return logs.contains("Unsubscribed to channel never-listed"); }));
    settle();
    EXPECT_EQ(storedList(), "conv2");
    EXPECT_EQ(serviceTopics(), std::vector<std::string>{"conv2"});

    // Unsubscribed, then subscribed again: requests go in order, so the topic ends subscribed.
    push->unRegisterForPushChannel("conv2");
    push->registerForPushChannel("conv2");
    waitForService(2, "conv2");
    EXPECT_EQ(storedList(), "conv2");
    EXPECT_EQ(serviceTopics(), std::vector<std::string>{"conv2"});
}

TEST_F(PushManagerTest, TokenAndNewsTopicsFollowTheStoredSpecialization) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());  // stores Anna's details (specialization "Tarvessa_ID")
    // Replaces the list with one foreign entry, which shows that the news topics are appended and
    // existing entries kept.
    MyPendrake::userDefaults()->setString("earlier", MyHV_PushManager::KEY_ALL_PUSH_SUBSCRIPTIONS);

    push->initializePushToken("tok-1");
    EXPECT_EQ(push->getPushToken(), "tok-1");
    waitForService(1, "demo_news_ALL");
    EXPECT_EQ(storedList(), "earlier,demo_news_Tarvessa_ID,demo_news_ALL");

    // An empty token keeps the one held; listed topics are not asked for again.
    push->initializePushToken("");
    // The text "null" is treated like an empty token.
    push->initializePushToken("null");
    settle();
    EXPECT_EQ(push->getPushToken(), "tok-1");
    EXPECT_EQ(requestsLogged("demo_news_ALL"), 1u);
}

TEST_F(PushManagerTest, WithoutAStoredSpecializationOnlyTheAllNewsTopicIsSubscribed) {
    push->initializePushToken("");
    waitForService(1, "demo_news_ALL");
    EXPECT_EQ(storedList(), "demo_news_ALL");
    // The topic was subscribed although no token was handed over, so subscribing does not depend
    // on the token held here.
    EXPECT_EQ(push->getPushToken(), "");
}

TEST_F(PushManagerTest, TheBuiltInDelegateHandsTheTokenOverAndPostsIt) {
    // Must exist before the registration, since the event is posted during that call and checked
    // without waiting.
    EventRecorder events({MyHV_PushManager::FCMToken});
    push->registerForPushNotifications();
    EXPECT_EQ(push->getPushToken(), token);
    ASSERT_EQ(events.count(MyHV_PushManager::FCMToken), 1u);
    EXPECT_EQ(events.events().at(0).userInfo["token"], token);
    waitForService(1, "demo_news_ALL");
    // The token itself never reaches the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(PushManagerTest, LogoutEmptiesTheListAndLaterAnswersDoNotRefillIt) {
    push->registerForPushChannel("conv1");
    waitForService(1, "conv1");
    push->registerForPushChannel("conv2");
    push->logout();  // before conv2's answer
    EXPECT_EQ(storedList(), "");
    // conv2's answer arrives after the logout and must not put the topic back into the emptied
    // list.
    waitForService(1, "conv2");
    EXPECT_EQ(storedList(), "");
    // The next sign-in subscribes again.
    push->registerForPushChannel("conv1");
    // The earlier conv1 request already logged one line, so the new one is the second.
    waitForService(2, "conv1");
    EXPECT_EQ(storedList(), "conv1");
}

TEST_F(PushManagerTest, TopicSenderUsesItsSettingsAndRefusesWithoutThem) {
    std::atomic<int> calls{0};
    std::string authorization, body;
    std::mutex mutex;
    auto route = server->services().httpServer().addRoute("POST", "/fcm/send", [&](const backend::HttpRequest& r) {
        {
            // The strings are filled under the lock before the counter rises, so a test that sees
            // calls at 1 finds both complete.
            std::lock_guard lock(mutex);
            for (const auto& [name, value] : r.headers)
                if (name == "Authorization") authorization = value;
            body = r.body;
        }
        ++calls;
        // Lets the waiting main loop check its condition again.
        wakeMainLoop();
        return backend::HttpResponse{};
    });
    const std::string key = "AAAA-bbbb_CCCC-dddd_EEEE-ffff_GGGG-hhhh";  // 39 characters
    ASSERT_EQ(key.size(), 39u);

    push->sendPushTopic("demo_news_ALL", "Text", "Title", "id");  // no settings
    MyPendrake::userDefaults()->setString(server->services().baseUrl() + "/fcm/send",
                                          MyHV_PushManager::kSenderUrlSetting);
    // The address is now set, so only the key can hold the request back: it is too short and
    // contains a line break, which would split the Authorization header.
    ASSERT_FALSE(MyPendrake::credentialStore()->setSecret(MyHV_PushManager::kServerKeySetting, "short\r\nX: y"));
    push->sendPushTopic("demo_news_ALL", "Text", "Title", "id");  // malformed key
    // A request that never comes gives nothing to wait for, so the loop runs for a fixed time that
    // covers both refused sends.
    pf::MainRunLoop::runFor(pf::Millis(200));
    EXPECT_EQ(calls.load(), 0);

    ASSERT_FALSE(MyPendrake::credentialStore()->setSecret(MyHV_PushManager::kServerKeySetting, key));
    push->sendPushTopic("demo_news_ALL", "Text", "Title", "id");
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(authorization, "key=" + key);
    pf::Json sent = pf::Json::parse(body);
    EXPECT_EQ(sent, (pf::Json{{"topic", "/topics/demo_news_ALL"},
                              {"priority", "high"},
                              {"notification", {{"body", "Text"}, {"title", "Title"}}}}));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(key), std::string::npos) << line;
    // The handler refers to local variables of this test, so the route is removed before they go
    // out of scope.
    server->services().httpServer().removeRoute(route);
}

}  // namespace
