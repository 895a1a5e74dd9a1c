#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/MyAppDelegate.h"
#include "app/MyLateralMenuViewController.h"
#include "app/MyShellNavigation.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "member_fixture.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_User_Public.h"
#include "people_ui/MyContactProfileViewController.h"
#include "people_ui/MyContactsInviteViewController.h"
#include "people_ui/MyWebViewViewController.h"
#include "platform/foundation/file_util.h"
#include "platform/ui/reveal_view_controller.h"
#include "screen_parts/MySystem.h"
#include "screen_parts/MyUtils.h"
#include "services/MyPendrake.h"

namespace {

using app_testing::kBrunoId;
using app_testing::kCarlaId;

class ShellNavigationTest : public app_testing::MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
    }
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        MySystem::resetForTesting();  // the delegate's start-up chose the root layout
        MemberFixture::TearDown();
    }
    // A fresh stack whose root asks; the screen on top afterwards.
    ui::ViewController* ask(const std::function<void(ui::ViewController& from)>& request) {
        auto from = show(std::make_shared<ui::ViewController>());
        request(*from);
        driver.settle();
        auto* top = nav->topViewController();
        return top == from.get() ? nullptr : top;
    }
    static std::shared_ptr<MyHV_Conversation> conversationRecord(const std::string& id) {
        auto conversation = std::make_shared<MyHV_Conversation>();
        conversation->setFromDictionary({{"details", {{"conversationId", id}, {"conversation_type", "PRIVATE_GROUP"}}}});
        return conversation;
    }
    static std::shared_ptr<MyHV_User_Public> memberRecord(const std::string& id, const std::string& first,
                                                          const std::string& last) {
        auto user = std::make_shared<MyHV_User_Public>();
        user->setRecordServices(MyPendrake::recordServices());
        user->setDetails(std::make_shared<MyHV_User_Public_Details>());
        user->details()->setUserId(id);
        user->details()->setFirstname(first);
        user->details()->setLastname(last);
        return user;
    }

    MyShellNavigation navigation;
};

TEST_F(ShellNavigationTest, EachRequestPushesTheScreenOfTheLibraryThatHasIt) {
    struct Case {
        const char* request;
        std::function<void(ui::ViewController& from)> ask;
        std::function<bool(ui::ViewController& top)> shows;
        bool hidesBottomBar;
    };
    const Case cases[] = {
        {"a conversation", [&](auto& from) { navigation.openConversation(from, conversationRecord("-DemoConvGroup0001")); },
         [](auto& top) {
             auto* chat = dynamic_cast<MyConversationChatViewController*>(&top);
             return chat && chat->conversationId() == "-DemoConvGroup0001";
         },
         true},
        {"a conversation's settings", [&](auto& from) { navigation.openConversationSettings(from, "-DemoConvGroup0001"); },
         [](auto& top) { return dynamic_cast<MyChatSettingsViewController*>(&top) != nullptr; }, true},
        {"a conversation's media", [&](auto& from) { navigation.openConversationMedia(from, "-DemoConvGroup0001"); },
         [](auto& top) { return dynamic_cast<MyChatMediaViewController*>(&top) != nullptr; }, true},
        {"a member's profile with the send row",
         [&](auto& from) { navigation.openMemberProfile(from, memberRecord(kBrunoId, "Bruno", "Bianchi"), true); },
         [](auto& top) {
             auto* profile = dynamic_cast<MyContactProfileViewController*>(&top);
             return profile && profile->profileName().text() == "Bruno Bianchi" &&
                    profile->tableView().numberOfSections() == 4;
         },
         true},
        {"a member's profile without it",
         [&](auto& from) { navigation.openMemberProfile(from, memberRecord(kBrunoId, "Bruno", "Bianchi"), false); },
         [](auto& top) {
             auto* profile = dynamic_cast<MyContactProfileViewController*>(&top);
             return profile && profile->tableView().numberOfSections() == 3;
         },
         true},
        {"a web page", [&](auto& from) { navigation.openWebPage(from, "not-an-address", "Calculator"); },
         [](auto& top) {
             auto* page = dynamic_cast<MyWebViewViewController*>(&top);
             return page && page->titlePage().text() == "Calculator";
         },
         false},
        {"members for a new group",
         [&](auto& from) { navigation.pickMembers(from, MyScreenNavigation::MemberPick::Group, {kCarlaId}, {}); },
         [](auto& top) {
             auto* picker = dynamic_cast<MyContactsInviteViewController*>(&top);
             return picker && picker->isSelected(kCarlaId) && !picker->isSelected(kBrunoId);
         },
         true},
        {"members to invite",
         [&](auto& from) { navigation.pickMembers(from, MyScreenNavigation::MemberPick::Invitation, {kBrunoId}, {}); },
         [](auto& top) {
             auto* picker = dynamic_cast<MyContactsInviteViewController*>(&top);
             if (!picker) return false;
             picker->setIdClicked(kBrunoId);  // locked: stays in
             return picker->answer() == std::vector<std::string>{kBrunoId};
         },
         true},
    };
    for (const auto& c : cases) {
        auto* top = ask(c.ask);
        ASSERT_TRUE(top) << c.request << " opened nothing";
        EXPECT_TRUE(c.shows(*top)) << c.request << ": " << driver.describeScreenStack();
        EXPECT_EQ(top->hidesBottomBarWhenPushed(), c.hidesBottomBar) << c.request;
    }
}

TEST_F(ShellNavigationTest, ThePickersHandTheirAnswerToTheAskingScreen) {
    std::vector<std::string> members;
    auto* memberPicker = dynamic_cast<MyContactsInviteViewController*>(ask([&](auto& from) {
        navigation.pickMembers(from, MyScreenNavigation::MemberPick::Group, {kBrunoId},
                               [&](const std::vector<std::string>& ids) { members = ids; });
    }));
    ASSERT_TRUE(memberPicker);
    memberPicker->setIdClicked(kCarlaId);
    memberPicker->savePressed();
    EXPECT_EQ(members, (std::vector<std::string>{kBrunoId, kCarlaId}));

    std::string path = dir.path() + "/minutes.pdf";
    ASSERT_FALSE(pf::writeFileAtomically(path, "%PDF-1.4 minutes"));
    media::Pickers::setProvider(std::make_shared<app_testing::FilePicker>(path));
    std::vector<std::shared_ptr<MyHV_Media>> media;
    auto* mediaPicker = dynamic_cast<MyMediaPickerViewController*>(ask([&](auto& from) {
        navigation.pickMessageMedia(from, "OTHER", false, [&](std::shared_ptr<MyHV_Media> medium) { media.push_back(medium); });
    }));
    ASSERT_TRUE(mediaPicker);
    EXPECT_TRUE(mediaPicker->isForMessage());
    ASSERT_TRUE(driver.runUntil([&] { return mediaPicker->dataChanged() && !mediaPicker->isPreparing(); }));
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(media.front()->caption(), "minutes.pdf");
}

TEST_F(ShellNavigationTest, TheMenuSlidesOpenAndTheWindowTintFollowsASystemDialog) {
    auto menu = MyLateralMenuViewController::instance();
    auto reveal = std::make_shared<ui::RevealViewController>(std::make_shared<ui::NavigationController>(menu),
                                                            menu->newsNavigationController());
    menu->initWith(reveal);
    driver.showWindow(reveal);
    driver.settle();
    EXPECT_FALSE(reveal->isRearShown());
    navigation.openLateralMenu();
    driver.settle();
    EXPECT_TRUE(reveal->isRearShown());
    menu->closeMenu();
    driver.settle();

    MyAppDelegate delegate;
    ASSERT_TRUE(delegate.didFinishLaunching(ui::Application::shared()));
    ASSERT_TRUE(driver.runUntil([&] { return delegate.isStarted(); }));
    auto* window = delegate.window();
    ASSERT_TRUE(window);
    navigation.setSystemDialogShown(true);
    EXPECT_EQ(window->tintColor(), ui::Color::blackColor());
    navigation.setSystemDialogShown(false);
    EXPECT_EQ(window->tintColor(), MyUtils::colorFromHexString("#74BD91"));
}

TEST_F(ShellNavigationTest, TheAppsStartUpGivesItsScreensTheShellsNavigation) {
    MyPendrake::setNavigation(nullptr);
    MyAppDelegate delegate;
    ASSERT_TRUE(delegate.didFinishLaunching(ui::Application::shared()));
    ASSERT_TRUE(driver.runUntil([&] { return delegate.isStarted(); }));
    EXPECT_TRUE(std::dynamic_pointer_cast<MyShellNavigation>(MyPendrake::navigation()));
}

}  // namespace
