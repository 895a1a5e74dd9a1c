// A member saved as signed in starts the app while the served back end is down: her stored community shows
// after a short bound, and once the server is back the minimum-version check and the sign-in follow by
// themselves. The back end is served over HTTP on loopback in this process and stopped between the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/MyLoginViewController.h"
#include "app/MyOfflineStart.h"
#include "app/MyShellNavigation.h"
#include "chat_ui/MyChatsViewController.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "model/MyHV_Message.h"
#include "sync/MyHV_NetworkManager.h"
#include "served_app_fixture.h"

namespace {

constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kAnnaGroup = "-DemoConvGroup0001";  // her private group in the demo data

class OfflineStartTest : public app_testing::ServedAppFixture {
protected:
    bool loginFlowShown() const {
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->presentedViewController());
        return nav && dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get());
    }
    // The app makes its own window: the front-most presented screen, when it is an alert.
    ui::AlertController* alertShown() const {
        ui::ViewController* front = tabs;
        while (front->presentedViewController()) front = front->presentedViewController();
        return dynamic_cast<ui::AlertController*>(front);
    }
    MyChatsViewController& chatsTab() const {
        auto& nav = *tabs->navigationControllerAt(MyAppTabBarController::Chats);
        return dynamic_cast<MyChatsViewController&>(*nav.viewControllers().front());
    }
    bool chatsListsHerGroup() const {
        for (const auto& c : chatsTab().conversations())
            if (MyHV_Json::text(c->details()->conversationId()) == kAnnaGroup) return true;
        return false;
    }
};

TEST_F(OfflineStartTest, StoredCommunityShowsWithoutTheServerAndTheVersionCheckActsWhenItReturns) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        pf::Json minimumVersion;
        bool signsIn;  // otherwise the login flow comes back with the forced-update question
    };
    const Case cases[] = {{101, true}, {102, false}};
    for (const auto& c : cases) {
        serverSet("demo/public/APP_MIN_VERSION_ALLOWED", c.minimumVersion);
        const pf::Json onlineBefore = serverValue(std::string("demo/users/") + kAnnaId + "/public/status");
        int at = port();
        stopServing();
        launchApp();
        ASSERT_TRUE(driver.runUntil([&] { return loginFlowShown(); }));
        std::weak_ptr<ui::ViewController> loginScreen =
            dynamic_cast<ui::NavigationController&>(*tabs->presentedViewController()).viewControllers().front();
        // The stored community after the bound, not a spinner over the filled-in login screen.
        ASSERT_TRUE(driver.runUntil([&] { return !tabs->presentedViewController(); }, kOfflineStartBound * 6));
        driver.settle();
        // Gone with its flow: its own sign-in, still waiting for the server, never runs beside the one left here.
        EXPECT_TRUE(loginScreen.expired());
        EXPECT_FALSE(MyPendrake::networkManager()->isConnected());
        EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
        EXPECT_EQ(MyPendrake::dataManager()->getUserLoggedId(), kAnnaId);
        EXPECT_TRUE(driver.runUntil([&] { return chatsListsHerGroup(); })) << c.minimumVersion.dump();
        // Her stored unread message counts on the tab.
        EXPECT_EQ(tabs->navigationControllerAt(MyAppTabBarController::Chats)->tabBarItem().badgeValue(), "1");

        serve(at);
        if (c.signsIn) {
            // Signed in and the post-login chain run (it marks her online on the server); the tabs stay.
            EXPECT_TRUE(driver.runUntil(
                [&] {
                    return MyPendrake::loginManager()->isUserLogged() &&
                           serverValue(std::string("demo/users/") + kAnnaId + "/public/status") != onlineBefore;
                },
                pf::Millis(30000)));
            EXPECT_FALSE(tabs->presentedViewController());
            // Her group is observed: what the tabs asked to observe while nobody was signed in went out
            // with her token, not refused for nobody signed in.
            const std::string renamed = "Echo lab " + c.minimumVersion.dump();
            serverSet(std::string("demo/conversations/") + kAnnaGroup + "/info/details/name", renamed);
            EXPECT_TRUE(driver.runUntil(
                [&] {
                    auto stored = MyPendrake::dbManager()->conversationsDBManager()->getConversationById(kAnnaGroup);
                    return stored && stored->details() && MyHV_Json::text(stored->details()->name()) == renamed;
                },
                pf::Millis(15000)));
            EXPECT_FALSE(logs.contains("Permission denied"));
        } else {
            ASSERT_TRUE(driver.runUntil([&] { return alertShown() != nullptr; }, pf::Millis(30000)));
            EXPECT_EQ(alertShown()->message(), ui::Localized("strloc_error_app_version_old"));
            EXPECT_TRUE(loginFlowShown());
        }
        quitApp();
    }
}

// The server stops answering in the middle of her automatic sign-in (the sign-in meets no server): no alert
// over the filled-in login screen, the sign-in is tried again, and she is in once the server answers.
TEST_F(OfflineStartTest, AnAutomaticSignInThatMeetsNoServerIsTriedAgainWithoutAnAlert) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    auto& accounts = server->services().httpServer();
    accounts.setRefusing(true);
    launchApp();
    ASSERT_TRUE(driver.runUntil([&] { return loginFlowShown(); }));
    bool alerted = false;
    auto watch = [&] {
        alerted |= alertShown() != nullptr;
        return false;
    };
    // The sign-in met the refusing server, and is tried again while it refuses.
    ASSERT_TRUE(driver.runUntil(
        [&] {
            watch();
            const auto lines = logs.lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                       return line.find("Firebase Auth error") != std::string::npos;
                   }) >= 2;
        },
        pf::Millis(60000)));
    accounts.setRefusing(false);
    EXPECT_TRUE(driver.runUntil(
        [&] {
            watch();
            return MyPendrake::loginManager()->isUserLogged() && !tabs->presentedViewController();
        },
        pf::Millis(30000)));
    EXPECT_FALSE(alerted);
}

// Her own texts the app was stopped in the middle of sending: started while the server is still away, each
// shows failed once a send would have been given up, not spinning for as long as the server is away; the one
// the server took turns sent once it is back.
TEST_F(OfflineStartTest, OwnTextsLeftSendingShowFailedWhileTheServerIsAwayAndSentIfItHadThem) {
    const std::string messages = std::string("demo/conversations/") + kAnnaGroup + "/messages/";
    auto text = [&](const std::string& id) {
        return pf::Json{{"details",
                         {{"messageId", id},
                          {"conversationId", kAnnaGroup},
                          {"conversation_type", "PRIVATE_GROUP"},
                          {"message_type", "TEXT"},
                          {"senderId", kAnnaId},
                          {"sender_fullname", "Anna Rossi"},
                          {"timestamp_creation", 1000},
                          {"text", id}}}};
    };
    auto stored = [](const std::string& id) {
        auto m = MyPendrake::dbManager()->messagesDBManager()->getMessageById(id);
        return m ? m->status() : std::string("<none>");
    };
    // Her app stopped while these two were on their way: the server took one of them.
    firstRun([&] {
        for (const char* id : {"-LeftTaken", "-LeftLost"}) {
            MyHV_Message message;
            message.setFromDictionary(text(id));
            MyPendrake::dbManager()->messagesDBManager()->insertUpdateMessage(message);
            EXPECT_EQ(stored(id), "SENDING") << id;
        }
    });
    ASSERT_FALSE(HasFatalFailure());
    serverSet(messages + "-LeftTaken", text("-LeftTaken"));

    int at = port();
    stopServing();
    launchApp();
    MyPendrake::networkManager()->setGuardedWriteBound(std::chrono::seconds(2));
    ASSERT_TRUE(driver.runUntil([&] { return !tabs->presentedViewController(); }, kOfflineStartBound * 6));
    for (const char* id : {"-LeftTaken", "-LeftLost"})
        EXPECT_TRUE(driver.runUntil([&] { return stored(id) == "FAILED"; }, pf::Millis(20000))) << id << " " << stored(id);
    serve(at);
    EXPECT_TRUE(driver.runUntil([&] { return stored("-LeftTaken") == "SENT"; }, pf::Millis(30000))) << stored("-LeftTaken");
    EXPECT_EQ(stored("-LeftLost"), "FAILED");
    EXPECT_TRUE(serverValue(messages + "-LeftLost").is_null());
    quitApp();
}

}  // namespace
