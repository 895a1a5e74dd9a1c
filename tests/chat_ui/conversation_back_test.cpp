// Back on the conversation screen pops that screen and nothing else: not a screen pushed while the leave of
// a visited public group ran, and not the screen below on a second Back. Escape goes back as Back does.
#include <gtest/gtest.h>

#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyConversationOpening.h"
#include "conversation_fixture.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "support/test_support.h"

namespace {

constexpr const char* kVisitedGroup = "-DemoConvPublic0001";  // a post's discussion Carla is no member of

class ConversationBack : public chat_testing::ConversationFixture {
protected:
    // Carla visits the public group of the first demo post, as the post details screen lets her.
    std::string visitPublicGroup() {
        signIn("carla.admin@pendrake.demo", "carla-demo-3");
        auto conversations =
            std::dynamic_pointer_cast<MyHV_Conversations_Manager>(MyPendrake::dataManager()->conversationsManager());
        bool done = false;
        conversations->joinTempPublicConversation(kVisitedGroup, [&](pf::OptError) { done = true; });
        EXPECT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(15000)));
        settleNetwork();
        return kVisitedGroup;
    }
    // A root screen, a screen over it, and the conversation on top.
    std::shared_ptr<MyConversationChatViewController> openOverTwoScreens(const std::string& conversationId) {
        root = std::make_shared<ui::ViewController>();
        middle = std::make_shared<ui::ViewController>();
        show(root);
        nav->pushViewController(middle, false);
        auto chat = std::make_shared<MyConversationChatViewController>(conversationId);
        nav->pushViewController(chat, false);
        EXPECT_TRUE(driver.runUntil([&] { return chat->isLoaded() && chat->conversation() && !chat->isFetchingNext(); },
                                    pf::Millis(15000)));
        settleNetwork();
        return chat;
    }
    // Until the stack is what is expected and has stayed so once the network has answered.
    ::testing::AssertionResult stackBecomes(const std::vector<ui::ViewController*>& expected) {
        auto now = [&] {
            std::vector<ui::ViewController*> stack;
            for (const auto& c : nav->viewControllers()) stack.push_back(c.get());
            return stack;
        };
        driver.runUntil([&] {
            settleNetwork();
            return now() == expected;
        }, pf::Millis(10000));
        settleNetwork();
        driver.runFor(0.5);
        if (now() == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << driver.describeScreenStack();
    }
    std::string membershipStatus(const std::string& conversationId) {
        auto m = MyPendrake::dataManager()->userLoggedManager()->getUserLoggedPrivateConversation(conversationId);
        return m ? MyHV_Json::text(m->status()) : "<none>";
    }

    std::shared_ptr<ui::ViewController> root, middle;
};

TEST_F(ConversationBack, LeavingAVisitedGroupPopsTheConversationWithWhatWasPushedMeanwhile) {
    auto chat = openOverTwoScreens(visitPublicGroup());
    chat->onClick_back();  // the leave answers later...
    openConversationSettings(*chat, kVisitedGroup);  // ...after the member opened the settings
    ASSERT_TRUE(dynamic_cast<MyChatSettingsViewController*>(nav->topViewController()));
    EXPECT_TRUE(stackBecomes({root.get(), middle.get()}));
    EXPECT_EQ(membershipStatus(kVisitedGroup), "LEFT");
}

// Back pressed twice before the first one has taken the screen away: one screen goes.
TEST_F(ConversationBack, ASecondBackOnAOneToOnePopsNothingMore) {
    signIn();
    auto chat = openOverTwoScreens(conversationWithBruno());
    chat->onClick_back();
    chat->onClick_back();
    EXPECT_TRUE(stackBecomes({root.get(), middle.get()}));
}

TEST_F(ConversationBack, ASecondBackOnAVisitedGroupLeavesOnceAndPopsNothingMore) {
    auto chat = openOverTwoScreens(visitPublicGroup());
    chat->onClick_back();
    chat->onClick_back();
    EXPECT_TRUE(stackBecomes({root.get(), middle.get()}));
    EXPECT_EQ(membershipStatus(kVisitedGroup), "LEFT");
}

// Escape as the keyboard sends it (to the focused widget, from where Qt passes it up) goes back as the
// back button does: a group only visited is left.
TEST_F(ConversationBack, EscapeGoesBackAndLeavesAVisitedGroup) {
    auto chat = openOverTwoScreens(visitPublicGroup());
    testing_support::LogCapture log;
    driver.pressEscape();
    EXPECT_TRUE(stackBecomes({root.get(), middle.get()}));
    EXPECT_TRUE(log.contains("MyHV_Conversations_Manager:leaveConversation")) << "the visit was not ended";
}

}  // namespace
