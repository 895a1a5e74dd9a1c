// The saved login and the login manager: sign-in, registration and logout against the embedded back end.
#include <gtest/gtest.h>

#include <cstdint>

#include "model/MyHV_Events.h"
#include "platform/cloud/database.h"
#include "platform/cloud/messaging.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/user_defaults.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_PushManager.h"
#include "services_fixture.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using namespace services_testing;

class SavedLoginTest : public ::testing::Test {
protected:
    testing_support::TempDir dir;
    std::shared_ptr<pf::UserDefaults> defaults = std::make_shared<pf::UserDefaults>(dir.file("defaults.json"));
    std::shared_ptr<pf::CredentialStore> credentials =
        std::make_shared<pf::CredentialStore>(dir.file("private/credentials.json"));
    MyHV_Login_User saved{defaults, credentials};
};

TEST_F(SavedLoginTest, GettersOfAMemberNeverSeen) {
    EXPECT_EQ(saved.getAutoLogin("u9"), "MyHV_USER_AUTO_LOGIN_OFF");
    for (const auto& value : {saved.getName("u9"), saved.getSurname("u9"), saved.getEmail("u9"), saved.getPwd("u9"),
                              saved.getCity("u9"), saved.getAffiliation("u9"), saved.getSpecialization("u9"),
                              saved.getToken("u9"), saved.getCurrentUserIdLoggedIn(), saved.getLastUserIdLoggeidIn()}) {
        EXPECT_EQ(value, "");
    }
}

TEST_F(SavedLoginTest, SignInKeepsThePasswordOutOfTheUserDefaults) {
    saved.saveLoginUser("u1", "a@b.c", "s3cret-Pass");
    EXPECT_EQ(saved.getLastUserIdLoggeidIn(), "u1");
    EXPECT_EQ(saved.getCurrentUserIdLoggedIn(), "u1");
    EXPECT_EQ(saved.getEmail("u1"), "a@b.c");
    EXPECT_EQ(saved.getPwd("u1"), "s3cret-Pass");
    EXPECT_EQ(saved.getAutoLogin("u1"), "MyHV_USER_AUTO_LOGIN_ON");
    EXPECT_EQ(defaults->stringForKey("u1_MY_HV_CURRENT_USER_EMAIL"), "a@b.c");

    // The password is only in the owner-only credential store, under the saved login's key.
    EXPECT_FALSE(defaults->stringForKey("u1_MY_HV_CURRENT_USER_PWD"));
    auto file = pf::readWholeFile(defaults->filePath());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->find("s3cret-Pass"), std::string::npos);
    EXPECT_EQ(credentials->secret("u1_MY_HV_CURRENT_USER_PWD"), "s3cret-Pass");

    saved.saveToken("tok-123", "u1");
    EXPECT_FALSE(defaults->stringForKey("u1_MY_HV_CURRENT_USER_TOKEN"));
    EXPECT_EQ(saved.getToken("u1"), "tok-123");
}

TEST_F(SavedLoginTest, RegistrationLeavesTheCurrentMemberAndAutoLogin) {
    saved.saveLoginUser("u1", "a@b.c", "p1");
    saved.saveRegistrationUser("u2", "Nora", "Neri", "n@b.c", "p2", "Genova", "Galliera", "Tarvessa_ID");
    EXPECT_EQ(saved.getLastUserIdLoggeidIn(), "u2");
    EXPECT_EQ(saved.getCurrentUserIdLoggedIn(), "u1");
    EXPECT_EQ(saved.getAutoLogin("u2"), "MyHV_USER_AUTO_LOGIN_OFF");
    EXPECT_EQ(saved.getName("u2"), "Nora");
    EXPECT_EQ(saved.getSurname("u2"), "Neri");
    EXPECT_EQ(saved.getEmail("u2"), "n@b.c");
    EXPECT_EQ(saved.getPwd("u2"), "p2");
    EXPECT_EQ(saved.getCity("u2"), "Genova");
    EXPECT_EQ(saved.getAffiliation("u2"), "Galliera");
    EXPECT_EQ(saved.getSpecialization("u2"), "Tarvessa_ID");
}

TEST_F(SavedLoginTest, LogoutSwitchesAutoLoginOffAndKeepsTheCredentials) {
    saved.saveLoginUser("u1", "a@b.c", "p1");
    saved.saveLogout();
    EXPECT_EQ(saved.getAutoLogin("u1"), "MyHV_USER_AUTO_LOGIN_OFF");
    EXPECT_EQ(saved.getCurrentUserIdLoggedIn(), "");
    EXPECT_EQ(saved.getLastUserIdLoggeidIn(), "u1");
    EXPECT_EQ(saved.getEmail("u1"), "a@b.c");
    EXPECT_EQ(saved.getPwd("u1"), "p1");
}

class LoginManagerTest : public ServicesFixture {
protected:
    std::shared_ptr<MyHV_Login_User> saved() { return MyPendrake::loginManager()->loginUser(); }
};

TEST_F(LoginManagerTest, NobodySignedIn) {
    auto login = MyPendrake::loginManager();
    EXPECT_FALSE(login->getUserLoggedId());
    EXPECT_EQ(login->getUserLoggedEmail(), "");
    EXPECT_FALSE(login->isUserLogged());
}

TEST_F(LoginManagerTest, SignInSavesTheLoginThenPostsThenCompletes) {
    auto order = std::make_shared<CallLog>();
    EventRecorder events({MyHV_Events::MyHV_EVENT_LOGGED_IN}, order);
    Answer<pf::OptError> answer;
    auto callback = answer.callback();
    MyPendrake::loginManager()->login(kAnnaEmail, kAnnaPassword, [&, callback](pf::OptError error) {
        order->add("completion");
        callback(error);
    });
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(std::get<0>(answer.at(0)));
    EXPECT_EQ(order->calls(), (std::vector<std::string>{"event:MyHV_EVENT_LOGGED_IN", "completion"}));
    EXPECT_EQ(events.events().at(0).userInfo, (pf::Json{{"MyHV_EVENT_USERINFO_USER_ID", kAnnaId}}));

    EXPECT_EQ(saved()->getCurrentUserIdLoggedIn(), kAnnaId);
    EXPECT_EQ(saved()->getLastUserIdLoggeidIn(), kAnnaId);
    EXPECT_EQ(saved()->getEmail(kAnnaId), kAnnaEmail);
    EXPECT_EQ(saved()->getPwd(kAnnaId), kAnnaPassword);
    EXPECT_EQ(saved()->getAutoLogin(kAnnaId), "MyHV_USER_AUTO_LOGIN_ON");
    EXPECT_TRUE(MyPendrake::loginManager()->isUserLogged());
    EXPECT_EQ(MyPendrake::loginManager()->getUserLoggedEmail(), kAnnaEmail);

    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kAnnaPassword), std::string::npos) << line;
}

TEST_F(LoginManagerTest, AFailedSignInPassesTheServiceErrorAndChangesNothing) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    MyPendrake::loginManager()->logout({});
    saved()->saveCurrentUserId(kAnnaId);
    saved()->saveAutoLogin("MyHV_USER_AUTO_LOGIN_ON", kAnnaId);

    EventRecorder events({MyHV_Events::MyHV_EVENT_LOGGED_IN});
    auto error = signIn(kCarlaEmail, "wrong-password");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "FIRAuthErrorDomain");
    EXPECT_EQ(error->code, 17009);
    EXPECT_EQ(saved()->getCurrentUserIdLoggedIn(), kAnnaId);
    EXPECT_EQ(saved()->getAutoLogin(kAnnaId), "MyHV_USER_AUTO_LOGIN_ON");
    EXPECT_EQ(saved()->getEmail("demoCarlaAdmin"), "");
    settle();
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 0u);
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("wrong-password"), std::string::npos) << line;
}

TEST_F(LoginManagerTest, RegistrationSavesTheFormAndSignsTheAccountIn) {
    EventRecorder events({MyHV_Events::MyHV_EVENT_LOGGED_IN});
    std::string id = registerMember("nora.neri@pendrake.demo");
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(saved()->getLastUserIdLoggeidIn(), id);
    EXPECT_EQ(saved()->getName(id), "Nora");
    EXPECT_EQ(saved()->getSurname(id), "Neri");
    EXPECT_EQ(saved()->getEmail(id), "nora.neri@pendrake.demo");
    EXPECT_EQ(saved()->getPwd(id), "fresh-pass-1");
    EXPECT_EQ(saved()->getCity(id), "Genova");
    EXPECT_EQ(saved()->getAffiliation(id), "Ospedale Galliera");
    EXPECT_EQ(saved()->getSpecialization(id), "Tarvessa_ID");
    EXPECT_EQ(saved()->getCurrentUserIdLoggedIn(), "");
    EXPECT_EQ(saved()->getAutoLogin(id), "MyHV_USER_AUTO_LOGIN_OFF");
    // Signed in at the service, not through the login manager.
    EXPECT_EQ(MyPendrake::loginManager()->getUserLoggedId(), id);
    EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
    settle();
    EXPECT_EQ(events.count(MyHV_Events::MyHV_EVENT_LOGGED_IN), 0u);
}

TEST_F(LoginManagerTest, RegistrationErrorsPassThrough) {
    Answer<std::optional<std::string>, pf::OptError> answer;
    MyPendrake::loginManager()->registerNewUser("A", "B", kAnnaEmail, "another-pass", "", "", "", answer.callback());
    ASSERT_TRUE(answer.wait());
    auto [id, error] = answer.at(0);
    EXPECT_FALSE(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "FIRAuthErrorDomain");
    EXPECT_EQ(error->code, 17007);
    EXPECT_EQ(saved()->getLastUserIdLoggeidIn(), "");
}

TEST_F(LoginManagerTest, LogoutRunsItsStepsInOrderAndPostsAfterTheCompletion) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    auto users = MyPendrake::networkManager()->usersNetworkManager();
    ASSERT_GT(users->handlerCount(), 0u);
    MyPendrake::pushManager()->addSubscription("invitations_demoAnnaRossi");

    // What each step sees of the steps after it.
    auto signedIn = [] { return MyPendrake::loginManager()->getUserLoggedId().has_value(); };
    std::vector<std::string> seen;
    later.onInvitationsLogout = [&] {
        seen.push_back(std::string("invitations signed in: ") + (signedIn() ? "yes" : "no"));
    };
    later.onConversationsLogout = [&] {
        seen.push_back(std::string("conversations signed in: ") + (signedIn() ? "yes" : "no"));
    };
    later.log->clear();
    EventRecorder events({MyHV_Events::MyHV_EVENT_LOGGED_OUT}, later.log);
    std::optional<pf::OptError> result;
    MyPendrake::loginManager()->logout([&](pf::OptError error) {
        result = error;
        later.log->add("completion");
        // By now: signed out, observers removed, saved login off, subscriptions emptied.
        EXPECT_FALSE(signedIn());
        EXPECT_EQ(users->handlerCount(), 0u);
        EXPECT_EQ(saved()->getCurrentUserIdLoggedIn(), "");
        EXPECT_TRUE(MyPendrake::pushManager()->subscriptions().empty());
    });
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_EQ(later.log->calls(), (std::vector<std::string>{"invitations.logout", "conversations.logout", "completion",
                                                            "event:MyHV_EVENT_LOGGED_OUT"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"invitations signed in: yes", "conversations signed in: yes"}));
    EXPECT_EQ(saved()->getAutoLogin(kAnnaId), "MyHV_USER_AUTO_LOGIN_OFF");
    EXPECT_EQ(saved()->getEmail(kAnnaId), kAnnaEmail);
    EXPECT_EQ(saved()->getPwd(kAnnaId), kAnnaPassword);
    EXPECT_EQ(MyPendrake::userDefaults()->stringForKey(MyHV_PushManager::KEY_ALL_PUSH_SUBSCRIPTIONS), "");
    EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
}

class LogoutWithManagersTest : public LoginManagerTest {
protected:
    LogoutWithManagersTest() { useRecordingManagers = false; }
    // The position of the first log line that starts with the prefix; SIZE_MAX when there is none.
    std::size_t lineIndex(const std::string& prefix) {
        auto lines = logs.lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(prefix, 0) == 0) return i;
        return SIZE_MAX;
    }
};

TEST_F(LogoutWithManagersTest, TheInvitationsTopicGoesFirstThenEveryOpenConversationsTopic) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    auto push = MyPendrake::pushManager();
    const std::vector<std::string> topics = {"invitations_demoAnnaRossi", "-DemoConvPublic0001"};
    auto listed = [&](const std::string& topic) { return push->isAlreadySubscribed(topic); };
    ASSERT_TRUE(waitFor([&] { return listed(topics[0]) && listed(topics[1]); }));
    auto token = *MyPendrake::messaging()->FCMToken();
    EXPECT_EQ(server->services().messaging().subscribers(topics[1]), std::vector<std::string>{token});

    MyPendrake::loginManager()->logout({});
    EXPECT_TRUE(push->subscriptions().empty());
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return lineIndex("Unsubscribed to channel " + topics[1]) != SIZE_MAX; },
                                          pf::Millis(20000)));
    EXPECT_LT(lineIndex("Unsubscribed to channel " + topics[0]), lineIndex("Unsubscribed to channel " + topics[1]));
    for (const auto& topic : topics) EXPECT_TRUE(server->services().messaging().subscribers(topic).empty()) << topic;
    // The answers that came after the logout left the list empty.
    settle();
    EXPECT_TRUE(push->subscriptions().empty());

    // The next sign-in subscribes them again.
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    ASSERT_TRUE(waitFor([&] { return listed(topics[0]) && listed(topics[1]); }));
}

// Anna signs out and Carla signs in on the same device. Nothing of Anna's runs under Carla's credentials or
// after Anna's were dropped: the back end refuses nothing. What the device keeps for Anna elsewhere (a push
// instance of hers) goes while the logout announces itself, still under her token.
TEST_F(LogoutWithManagersTest, SwitchingMembersLeavesNothingOfTheFirstToBeRefused) {
    ASSERT_FALSE(signIn(kAnnaEmail, kAnnaPassword));
    ASSERT_FALSE(runChain());
    settle();
    auto instance = MyPendrake::database()->reference().child("apps/t1/users/demoAnnaRossi/instances/tok");
    std::optional<pf::OptError> registered;
    instance.setValue({{"platform", "linux"}},
                      [&](const pf::OptError& e, const cloud::DatabaseReference&) { registered = e; });
    ASSERT_TRUE(waitFor([&] { return registered.has_value(); }));
    ASSERT_FALSE(*registered);

    auto& center = *MyPendrake::notificationCenter();
    std::optional<pf::OptError> removed;
    std::optional<pf::Json> announced;
    pf::ScopedObserver announcement(
        center,
        center.addObserver(MyHV_Events::MyHV_EVENT_WILL_LOG_OUT, nullptr, nullptr, [&](const pf::Notification& n) {
            announced = n.userInfo;
            EXPECT_EQ(MyPendrake::loginManager()->getUserLoggedId(), kAnnaId);
            instance.removeValue([&](const pf::OptError& e, const cloud::DatabaseReference&) { removed = e; });
        }));
    MyPendrake::loginManager()->logout({});
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, (pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, kAnnaId}}));
    ASSERT_FALSE(signIn(kCarlaEmail, kCarlaPassword));
    ASSERT_FALSE(runChain());
    settle();
    ASSERT_TRUE(waitFor([&] { return removed.has_value(); }));
    EXPECT_FALSE(*removed);
    EXPECT_TRUE(serverValue("apps/t1/users/demoAnnaRossi/instances/tok").is_null());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("Permission denied"), std::string::npos) << line;
}

TEST_F(LoginManagerTest, PasswordResetAnswersThroughTheService) {
    Answer<pf::OptError> answer;
    MyPendrake::loginManager()->forgotPassword(kAnnaEmail, answer.callback());
    ASSERT_TRUE(answer.wait());
    EXPECT_FALSE(std::get<0>(answer.at(0)));
}

}  // namespace
