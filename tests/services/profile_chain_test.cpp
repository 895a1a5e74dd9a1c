// The post-login profile chain against the embedded back end: what it writes, in which order, what it
// starts, and each of its error paths.
#include <gtest/gtest.h>

#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "platform/cloud/messaging.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services_fixture.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using namespace services_testing;

class ProfileChainTest : public ServicesFixture {
protected:
    void SetUp() override {
        ServicesFixture::SetUp();
        // Every change of a member's nodes on the server, in write order, as "<part>" (the member's id
        // dropped), e.g. "public/details" or "search".
        const char* parts[] = {"public/details",   "public/status",    "public/counters",
                               "private/details",  "private/counters", "private/conversations/{c}",
                               "private/posts/{p}"};
        for (const char* part : parts) {
            std::string name = part;
            if (auto brace = name.find("/{"); brace != std::string::npos) name = name.substr(0, brace);
            triggers.push_back(server->database().addTrigger(
                std::string("demo/users/{uid}/") + part,
                [this, name](const backend::TriggerChange& change) { writes->add(name); }));
        }
        triggers.push_back(server->database().addTrigger(
            "demo/users_search/{uid}", [this](const backend::TriggerChange&) { writes->add("search"); }));
        // What the later managers do once the chain starts them, as far as the push topics go.
        later.onInitializeInvitation = [] {
            auto uid = MyPendrake::loginManager()->getUserLoggedId();
            MyPendrake::pushManager()->registerForPushChannel("invitations_" + uid.value_or(""));
        };
        later.onInitializePosts = [] { MyPendrake::pushManager()->initializePushToken(""); };
    }
    void TearDown() override {
        for (auto id : triggers) server->database().removeTrigger(id);
        ServicesFixture::TearDown();
    }

    std::vector<std::string> writesAfter(std::size_t from) {
        auto all = writes->calls();
        return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                        all.end());
    }
    static std::size_t indexOf(const std::vector<std::string>& list, const std::string& value) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == value) return i;
        return list.size();
    }
    std::size_t count(const std::string& value) {
        std::size_t n = 0;
        for (const auto& w : writes->calls()) n += w == value;
        return n;
    }
    std::shared_ptr<MyHV_Users_NetworkManager> users() { return MyPendrake::networkManager()->usersNetworkManager(); }

    // Runs the chain, recording its completion among the server writes.
    std::optional<pf::OptError> runRecordedChain() {
        Answer<pf::OptError> answer;
        auto callback = answer.callback();
        MyPendrake::dataManager()->initializeProfileJustLoggedIn([this, callback](pf::OptError error) {
            server->database().flush();
            writes->add("completion");
            later.log->add("completion");
            callback(error);
        });
        if (!answer.wait()) return std::nullopt;
        return std::get<0>(answer.at(0));
    }

    std::shared_ptr<CallLog> writes = std::make_shared<CallLog>();
    std::vector<std::uint64_t> triggers;
};

const std::vector<std::string> kStarted = {"invitations.initializeInvitation", "conversations.initializeConversations",
                                           "sections.initializeSections", "posts.initializePosts", "completion"};

TEST_F(ProfileChainTest, FirstSignInOfANewAccountWritesBothNodesStartsEverythingAndMarksOnline) {
    std::string uid = registerMember("nora.neri@pendrake.demo");
    ASSERT_FALSE(uid.empty());
    auto result = runRecordedChain();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    ASSERT_TRUE(waitFor([&] { return count("public/status") >= 2; }));
    server->database().flush();
    settle();

    // Public node first (created from the bootstrap row, then its search copy), then the private node with
    // its placeholders, then the online mark after the completion.
    auto seq = writes->calls();
    std::size_t publicAt = indexOf(seq, "public/details");
    std::size_t searchAt = indexOf(seq, "search");
    std::size_t privateAt = indexOf(seq, "private/details");
    std::size_t completionAt = indexOf(seq, "completion");
    ASSERT_LT(completionAt, seq.size());
    EXPECT_LT(publicAt, searchAt);
    EXPECT_LT(searchAt, privateAt);
    EXPECT_LT(privateAt, completionAt);
    EXPECT_LT(indexOf(seq, "private/conversations"), completionAt);
    EXPECT_LT(indexOf(seq, "private/posts"), completionAt);
    EXPECT_EQ(seq.back(), "public/status");
    EXPECT_EQ(count("public/status"), 2u);  // the creation, then the online mark

    pf::Json details = serverValue("demo/users/" + uid + "/public/details");
    EXPECT_EQ(details["userId"], uid);
    EXPECT_EQ(details["email"], "nora.neri@pendrake.demo");
    EXPECT_EQ(details["firstname"], "Nora");
    EXPECT_EQ(details["lastname"], "Neri");
    EXPECT_EQ(details["city"], "Genova");
    EXPECT_EQ(details["affiliation"], "Ospedale Galliera");
    EXPECT_EQ(details["specialization"], "Tarvessa_ID");
    EXPECT_EQ(serverValue("demo/users_search/" + uid + "/lastname"), "neri");
    pf::Json privateNode = serverValue("demo/users/" + uid + "/private");
    EXPECT_EQ(privateNode["conversations"]["___INITIALIZATION___"]["status"], "DELETED");
    EXPECT_EQ(privateNode["posts"]["___INITIALIZATION___"]["status"], "NONE");
    EXPECT_TRUE(privateNode["details"]["language"].is_string());
    EXPECT_GT(serverValue("demo/users/" + uid + "/public/status/last_online_timestamp").get<std::int64_t>(), 0);

    // The five services start in order, before the completion (constants are this layer's own).
    EXPECT_EQ(later.log->calls(), kStarted);
    auto constants = MyPendrake::dataManager()->constantsManager();
    ASSERT_TRUE(waitFor([&] { return constants->getConstant("ADMIN_EMAILS") != nullptr; }));
    // Observers of both own nodes are registered.
    EXPECT_GE(users()->handlerCount(), 7u);

    // Topics, in the order they were asked for: invitations, own news, all news.
    ASSERT_TRUE(waitFor([] { return MyPendrake::pushManager()->subscriptions().size() == 3; }));
    EXPECT_EQ(MyPendrake::pushManager()->subscriptions(),
              (std::vector<std::string>{"invitations_" + uid, "demo_news_Tarvessa_ID", "demo_news_ALL"}));
    auto token = MyPendrake::messaging()->FCMToken();
    ASSERT_TRUE(token);
    auto topics = server->services().messaging().topicsOf(*token);
    EXPECT_EQ(topics.size(), 3u);
}

TEST_F(ProfileChainTest, SignInOfAKnownMemberReadsBothNodesAndWritesOnlyTheOnlineMark) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    pf::Json before = serverValue("demo/users/demoAnnaRossi/private");
    auto result = runRecordedChain();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    ASSERT_TRUE(waitFor([&] { return count("public/status") >= 1; }));
    server->database().flush();

    // The public node is read; only its search copy and the online mark are written.
    auto seq = writes->calls();
    EXPECT_EQ(indexOf(seq, "public/details"), seq.size());
    EXPECT_EQ(indexOf(seq, "private/details"), seq.size());
    EXPECT_EQ(serverValue("demo/users/demoAnnaRossi/private"), before);
    EXPECT_LT(indexOf(seq, "completion"), indexOf(seq, "public/status"));
    EXPECT_EQ(later.log->calls(), kStarted);

    // The store holds what was read; the bootstrap made no rows of its own.
    auto logged = MyPendrake::dataManager()->userLoggedManager();
    ASSERT_TRUE(logged->getUserLoggedPublicDetails());
    EXPECT_EQ(logged->getUserLoggedPublicDetails()->firstname(), "Anna");
    EXPECT_EQ(logged->getUserLoggedPrivateDetails()->language(), "ITALIAN");
    ASSERT_TRUE(logged->getUserLoggedPrivateConversation("-DemoConvPublic0001"));

    // A second sign-in repeats every step and changes nothing it read.
    later.log->clear();
    auto again = runRecordedChain();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(later.log->calls(), kStarted);
}

TEST_F(ProfileChainTest, AFailedPublicReadEndsTheChainWithItsError) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    server->database().setRule("demo/users/{uid}/public", backend::Access::Denied, backend::Access::Denied);
    auto result = runRecordedChain();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_NE((*result)->code, 99);
    settle();
    server->database().flush();
    // Nothing observed, nothing started, no online mark.
    EXPECT_EQ(users()->handlerCount(), 0u);
    EXPECT_EQ(later.log->calls(), std::vector<std::string>{"completion"});
    EXPECT_EQ(writes->calls(), std::vector<std::string>{"completion"});
}

TEST_F(ProfileChainTest, AFailedPrivateReadReportsItsErrorStartsNothingAndStillMarksOnline) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    server->database().setRule("demo/users/{uid}/private", backend::Access::Denied, backend::Access::Denied);
    auto result = runRecordedChain();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_NE((*result)->code, 99);
    ASSERT_TRUE(waitFor([&] { return count("public/status") >= 1; }));
    settle();
    EXPECT_EQ(later.log->calls(), std::vector<std::string>{"completion"});
    EXPECT_TRUE(MyPendrake::pushManager()->subscriptions().empty());
    // Only the public node's observers (status, counters, details).
    EXPECT_EQ(users()->handlerCount(), 3u);
    auto seq = writes->calls();
    EXPECT_LT(indexOf(seq, "completion"), indexOf(seq, "public/status"));
}

TEST_F(ProfileChainTest, AnAbsentPrivateNodeWhoseCreationFailsStillStartsEverything) {
    std::string uid = registerMember("dario.neri@pendrake.demo", "Dario");
    // The private node may be read (it is absent) but not written.
    server->database().setRule("demo/users/{uid}/private", backend::Access::SignedIn, backend::Access::Denied);
    auto result = runRecordedChain();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);  // the write's error
    ASSERT_TRUE(waitFor([&] { return count("public/status") >= 2; }));
    EXPECT_TRUE(serverValue("demo/users/" + uid + "/private").is_null());
    EXPECT_EQ(later.log->calls(), kStarted);
    auto seq = writes->calls();
    EXPECT_LT(indexOf(seq, "completion"), seq.size() - 1);
    EXPECT_EQ(seq.back(), "public/status");
}

}  // namespace

namespace {

using namespace services_testing;

class ProfileChainWithManagersTest : public ServicesFixture {
protected:
    ProfileChainWithManagersTest() { useRecordingManagers = false; }
};

TEST_F(ProfileChainWithManagersTest, AFreshAccountGetsItsMailboxPlaceholderNewsAndInvitationsTopics) {
    std::string uid = registerMember("fabio.neri@pendrake.demo", "Fabio");
    ASSERT_FALSE(runChain());
    ASSERT_TRUE(waitFor([&] {
        return serverValue("demo/mailbox/" + uid + "/invitations/___INITIALIZATION___/details/status") == "REJECTED";
    }));
    ASSERT_TRUE(waitFor([&] { return MyPendrake::pushManager()->subscriptions().size() == 3; }));
    auto token = *MyPendrake::messaging()->FCMToken();
    EXPECT_EQ(server->services().messaging().subscribers("invitations_" + uid), std::vector<std::string>{token});
    // The news topics are asked for as the posts start; the invitations topic once the placeholder is
    // written. No membership of the new member is open yet: no conversation topic.
    EXPECT_EQ(MyPendrake::pushManager()->subscriptions(),
              (std::vector<std::string>{"demo_news_Tarvessa_ID", "demo_news_ALL", "invitations_" + uid}));
}

TEST_F(ProfileChainWithManagersTest, AKnownMemberGetsTheTopicAndMessagesOfItsOpenConversation) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    ASSERT_TRUE(waitFor([] { return MyPendrake::pushManager()->isAlreadySubscribed("-DemoConvPublic0001"); }));
    ASSERT_TRUE(waitFor([] {
        return !MyPendrake::dbManager()
                    ->messagesDBManager()
                    ->getMessagesForConversation("-DemoConvPublic0001", 0)
                    .empty();
    }));
}

}  // namespace
