// The account and people screens end to end, as a new member goes through them, with a screenshot of
// every step: login -> registration (a short password first) -> loading screen -> tab bar -> users tab ->
// own profile -> city changed and saved -> member search -> a member's profile -> the conversation.
//
// The screenshots go to $PENDRAKE_TOUR_DIR when set (the README's pictures are made with
// PENDRAKE_TOUR_DIR=docs), else to a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/MyAppTabBarController.h"
#include "people_ui/MyContactProfileViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "people_ui/MyContactsViewController.h"
#include "app/MyLoginViewController.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "people_ui/MyProfileViewController.h"
#include "app/MyRegistrationViewController.h"
#include "member_fixture.h"
#include "model/MyHV_User_Public.h"
#include "platform/ui/localized.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

class AccountTour : public app_testing::MemberFixture {
protected:
    void shot(const std::string& name) { saveTourShot("tour-" + name + ".png"); }
};

TEST_F(AccountTour, FromRegistrationToAConversationWithAnotherMember) {
    auto tabs = std::make_shared<MyAppTabBarController>();
    driver.showWindow(tabs);
    tabs->presentViewController(std::make_shared<ui::NavigationController>(std::make_shared<MyLoginViewController>()),
                                false);
    settleNetwork();
    top<MyLoginViewController>();
    shot("01-login");

    ASSERT_TRUE(driver.tap("noAccountButton"));
    auto& registration = top<MyRegistrationViewController>();
    const std::pair<const char*, const char*> inputs[] = {
        {"nameTextField", "Dario"},
        {"surnamelTextField", "Neri"},
        {"emailTextField", "dario.neri@pendrake.demo"},
        {"pwdTextField", "12345"},
        {"cityTextField", "Pavia"},
    };
    for (const auto& [name, text] : inputs) ASSERT_TRUE(driver.type(name, text)) << name;
    ASSERT_TRUE(driver.type(registration.affiliationTextView(), "Policlinico San Matteo"));
    ASSERT_TRUE(driver.tap("registrationButton"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->message(), ui::LocalizedFormat("strlocLoginPasswordInvalid", 6, 15));
    shot("02-short-password");
    ASSERT_TRUE(driver.answerAlert("Ok"));

    registration.pwdTextField().setText("");
    ASSERT_TRUE(driver.type("pwdTextField", "dario-pwd-1"));
    ASSERT_TRUE(driver.tap("registrationButton"));
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    EXPECT_EQ(driver.presentedAlert()->message(), "Regsitrazione e login effettuati con successo");
    shot("03-registered");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    top<MyLoadingViewController>();
    shot("04-loading");

    ASSERT_TRUE(driver.runUntil([&] { return tabs->presentedViewController() == nullptr; }, pf::Millis(60000)))
        << driver.describeScreenStack();
    shot("05-tabbar");

    ASSERT_TRUE(driver.tap(*tabs->tabBar().buttonAt(MyAppTabBarController::Users)));
    top<MyContactsViewController>();
    shot("06-users-tab");

    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersProfileModify")));
    auto& profile = top<MyProfileViewController>();
    shot("07-own-profile");

    ASSERT_TRUE(driver.tap(ui::Localized("strlocProfileCity") + ": Pavia"));
    auto& editor = top<MyModifierStringOneLineViewController>();
    dynamic_cast<ui::TextField&>(editor.inputField()).setText("");
    ASSERT_TRUE(driver.type(editor.inputField(), "Milano"));
    shot("08-city-editor");
    ASSERT_TRUE(driver.tap("saveButton"));
    top<MyProfileViewController>();
    ASSERT_TRUE(driver.tap("saveButton"));
    ASSERT_TRUE(waitForAlert(pf::Millis(20000)));
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertSuccessTitle") + " / " + ui::Localized("strlocSaveDone"));
    shot("09-profile-saved");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(MyPendrake::dataManager()->userLoggedManager()->getUserLoggedPublicDetails()->city(), "Milano");

    ASSERT_TRUE(waitForHudGone(profile.hudPresenter()));
    ASSERT_TRUE(driver.tap("backButton"));
    top<MyContactsViewController>();
    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersFindUsers")));
    auto& directory = top<MyContactSearchViewController>();
    ASSERT_TRUE(driver.type("searchField", "bianchi"));
    ASSERT_TRUE(driver.pressReturn(directory.searchBar().searchField()));
    ASSERT_TRUE(driver.runUntil([&] { return directory.shown().size() == 1; }, pf::Millis(15000)));
    ASSERT_TRUE(waitForHudGone(directory.hudPresenter()));
    EXPECT_EQ(directory.shown().front()->details()->fullname(), "Bruno Bianchi");
    shot("10-search");

    ASSERT_TRUE(driver.tap("Bruno Bianchi"));
    top<MyContactProfileViewController>();
    shot("11-member-profile");

    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersSendMessage")));
    auto& chat = top<MyConversationChatViewController>();
    EXPECT_FALSE(chat.conversationId().empty());
    shot("12-conversation");
}

}  // namespace
