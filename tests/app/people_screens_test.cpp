// The users tab, the member directory and its search, a member's profile and the member multi-select, on
// the demo back end signed in as Anna Rossi.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/MyAppTabBarController.h"
#include "people_ui/MyContactProfileViewController.h"
#include "chat_ui/MyConversationChatViewController.h"
#include "people_ui/MyContactsInviteViewController.h"
#include "people_ui/MyContactsViewController.h"
#include "people_ui/MyProfileViewController.h"
#include "screen_parts/MySystem.h"
#include "people_ui/MyUserSearch.h"
#include "member_fixture.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Events.h"
#include "platform/cloud/database.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/localized.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"

namespace {

using app_testing::kAnnaId;
using app_testing::kBrunoId;
using app_testing::kCarlaId;
using app_testing::MemberFixture;

// Builds a member in memory only; nothing is stored on the server. The details must exist before
// the id and names can be set on them, so they are created when the new record has none.
std::shared_ptr<MyHV_User_Public> member(const std::string& id, const std::string& first, const std::string& last) {
    auto user = std::make_shared<MyHV_User_Public>();
    user->setRecordServices(MyPendrake::recordServices());  // the signed-in member's session
    if (!user->details()) user->setDetails(std::make_shared<MyHV_User_Public_Details>());
    user->details()->setUserId(id);
    user->details()->setFirstname(first);
    user->details()->setLastname(last);
    return user;
}

// Keeps the order of the list, so comparing two results also compares their sorting. Every record
// must have details with a text id.
std::vector<std::string> idsOf(const std::vector<MyUserSearch::UserPtr>& users) {
    std::vector<std::string> ids;
    for (const auto& u : users) ids.push_back(u->details()->userId().get<std::string>());
    return ids;
}

TEST(MemberSearchRules, KeywordsAreTheFirstTwoLowerCasedPieces) {
    struct Case {
        std::string text;
        std::vector<std::string> keywords;
    };
    // The text is cut at each single blank and only two pieces are kept, empty ones included. A
    // leading blank therefore makes the first keyword empty, and in "anna  rossi" the second blank
    // uses up the second place, so "rossi" is lost. The last case needs lower-casing that knows
    // letters beyond ASCII.
    const Case cases[] = {
        {"Bianchi", {"bianchi"}},
        {"BRUNO Bianchi", {"bruno", "bianchi"}},
        {"anna maria rossi", {"anna", "maria"}},
        {" rossi", {"", "rossi"}},
        {"anna  rossi", {"anna", ""}},
        {"\xC3\x89LODIE", {"\xC3\xA9lodie"}},
    };
    for (const auto& c : cases) EXPECT_EQ(MyUserSearch::keywordsFor(c.text), c.keywords) << c.text;
    for (const char* text : {"", "null", "NULL", "Null"}) EXPECT_TRUE(MyUserSearch::restoresFullList(text)) << text;
    // The text is compared whole and untrimmed: a blank alone, or one before "null", makes it an
    // ordinary search.
    for (const char* text : {" ", "nul", " null", "a"}) EXPECT_FALSE(MyUserSearch::restoresFullList(text)) << text;
}

TEST(MemberSearchRules, MembersAreSortedByLastNameLiterally) {
    // Last names are compared by character code: A is 65, Z is 90 and b is 98, which gives Alpha,
    // Zeta, Zeta, bianchi. Members 2 and 4 share a name and show that the sort is stable.
    auto sorted = MyUserSearch::sortedByLastName(
        {member("1", "x", "bianchi"), member("2", "x", "Zeta"), member("3", "x", "Alpha"), member("4", "x", "Zeta")});
    EXPECT_EQ(idsOf(sorted), (std::vector<std::string>{"3", "2", "4", "1"}))
        << "upper-case Z before lower-case b; equal names keep their order";
}

// Searches answer later than the call that starts them. A test that starts one must go through
// settleAnswers, or search, which calls it, before it reads shown() or the note.
class PeopleScreensTest : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        signIn();
    }
    // Goes through the users tab as a member would. The result shares ownership, so the directory
    // stays valid after another screen covers or replaces it. It is null when the directory did
    // not open; a function with a return value cannot use ASSERT, so the caller has to check.
    std::shared_ptr<MyContactSearchViewController> openDirectory() {
        auto tab = show(std::make_shared<MyContactsViewController>());
        EXPECT_TRUE(driver.tap(ui::Localized("strlocUsersFindUsers")));
        auto* directory = waitForTop<MyContactSearchViewController>();
        EXPECT_TRUE(directory) << driver.describeScreenStack();
        return directory ? std::static_pointer_cast<MyContactSearchViewController>(directory->shared_from_this())
                         : nullptr;
    }
    // Types the text and presses the search button, then waits for the database's answers.
    void search(ui::SearchBar& bar, ui::HUDPresenter& hud, const std::string& text) {
        // Removes the text of the search before, which would otherwise stand in front of the new
        // one.
        bar.setText("");
        ASSERT_TRUE(driver.type(bar.searchField(), text));
        ASSERT_TRUE(driver.pressReturn(bar.searchField()));
        settleAnswers(hud);
    }
    void settleAnswers(ui::HUDPresenter& hud) {
        settleNetwork();
        // The short run lets timers and follow-up requests started by the first answers begin; the
        // second settling then waits for those.
        driver.runFor(0.3);
        settleNetwork();
        EXPECT_TRUE(waitForHudGone(hud));
    }
};

TEST_F(PeopleScreensTest, UsersTabIsTheFourthTabAndOpensTheOwnProfile) {
    MySystem::resetForTesting();  // the demo's stored layout: the tab bar
    auto tabs = std::make_shared<MyAppTabBarController>();
    driver.showWindow(tabs);
    driver.settle();
    // Hides the fixture's nav: in this test the name means the users tab's own stack, inside the
    // tab bar that now fills the window.
    auto& nav = *tabs->navigationControllerAt(MyAppTabBarController::Users);
    ASSERT_TRUE(dynamic_cast<MyContactsViewController*>(nav.viewControllers().front().get()));
    tabs->setSelectedIndex(MyAppTabBarController::Users);
    driver.settle();
    auto* tab = dynamic_cast<MyContactsViewController*>(nav.topViewController());
    EXPECT_TRUE(tab->buttonLeft().isHidden()) << "no menu button in the tab-bar layout";
    EXPECT_TRUE(tab->badgeLateralMenu().isHidden());
    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersProfileModify")));
    ASSERT_TRUE(driver.runUntil([&] { return dynamic_cast<MyProfileViewController*>(nav.topViewController()); }));
    EXPECT_TRUE(nav.hidesBottomBar()) << "pushed screens hide the tab bar";
}

using UsersTabLateralTest = app_testing::LateralMenuMemberFixture;

TEST_F(UsersTabLateralTest, TheMenuButtonShowsAndTheDotFollowsTheUnreadCount) {
    // A precondition: in the tab-bar layout the button and the dot are hidden, and the checks
    // below would fail for another reason.
    ASSERT_TRUE(MySystem::withLateralMenu());
    auto tab = show(std::make_shared<MyContactsViewController>());
    EXPECT_FALSE(tab->buttonLeft().isHidden());
    auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
        MyPendrake::dataManager()->unreadMessageManager());
    ASSERT_TRUE(unread);
    // The dot is hidden at a total of 0 and shown from 1 up. The next check makes sure that the
    // demo data is on the shown side, which the event further down depends on as well.
    EXPECT_EQ(tab->badgeLateralMenu().isHidden(), unread->getTotalBadge() < 1);
    EXPECT_GE(unread->getTotalBadge(), 1) << "the demo's new posts count";
    // Hidden by hand, shown again by the next unread event while the tab is on screen.
    tab->badgeLateralMenu().setHidden(true);
    // The count itself has not changed, so the screen has to work out the dot again from the
    // current total when the event arrives.
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED);
    EXPECT_TRUE(driver.runUntil([&] { return !tab->badgeLateralMenu().isHidden(); }));
}

TEST_F(PeopleScreensTest, SearchListsMatchingMembersOnceAndNeverTheSignedInMember) {
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    auto all = idsOf(directory->shown());
    EXPECT_EQ(std::count(all.begin(), all.end(), kAnnaId), 0) << "the full list leaves the signed-in member out";

    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    // Either keyword is enough for a match: "verdi bianchi" finds Bruno and Carla, in last-name
    // order and not in the order typed. Bruno matches both words of "BRUNO bianchi" and is still
    // listed once. The cases share one directory, so each answer must also replace the one before.
    const Case cases[] = {
        {"bianchi", {kBrunoId}},
        {"BRUNO bianchi", {kBrunoId}},
        {"rossi", {}},  // only Anna matches, and she is never listed
        {"nobody-matches-this", {}},
        {"verdi bianchi", {kBrunoId, kCarlaId}},
    };
    for (const auto& c : cases) {
        search(directory->searchBar(), directory->hudPresenter(), c.text);
        EXPECT_EQ(idsOf(directory->shown()), c.ids) << c.text;
        // An empty answer says so, with what was searched.
        EXPECT_EQ(directory->emptyNote(), c.ids.empty() ? ui::LocalizedFormat("strlocUsersSearchNoMatch", c.text) : "")
            << c.text;
        auto* hud = directory->hudPresenter().hud();
        // The indicator exists only once something has asked for it, so null here would mean that
        // the search never showed it.
        ASSERT_NE(hud, nullptr) << c.text;
        EXPECT_TRUE(driver.runUntil([&] { return !hud->isShown(); })) << c.text;
    }
    search(directory->searchBar(), directory->hudPresenter(), "null");
    // The expected list comes from the manager through the same sort, so this checks the order as
    // well as the members. It also leaves out the signed-in member.
    EXPECT_EQ(idsOf(directory->shown()), idsOf(MyUserSearch::sortedByLastName(
                                             MyPendrake::dataManager()->usersPublicManager()->getAllUsersOnDBExceptMyUser())))
        << "\"null\" restores the full list";
    EXPECT_EQ(directory->emptyNote(), "");
}

TEST_F(PeopleScreensTest, AnswersOfAnOlderSearchAreDropped) {
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    // Both searches start before any database answer comes in: only the second one's answers count.
    directory->searchWithText("bianchi");
    // Nothing runs between the two calls, so the first search is still open when the second
    // starts. Bruno matches only the first one and would appear in the list if its answers were
    // still taken.
    directory->searchWithText("verdi");
    settleAnswers(directory->hudPresenter());
    EXPECT_EQ(idsOf(directory->shown()), std::vector<std::string>{kCarlaId});
}

// The empty search pressed before a keyword search answered restores the full list and uncovers it: the
// keyword search's answers, which would have hidden the indicator, no longer count.
TEST_F(PeopleScreensTest, TheEmptySearchUncoversTheListWhileAKeywordSearchIsUnanswered) {
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    auto picker = MyContactsInviteViewController::initWithIdAlreadyInvited({});
    struct Case {
        const char* what;
        // Does not own the screen; directory and picker above keep both alive through the loop.
        MyUserListViewController* screen;
        // What a tap on Carla's row must bring about: the directory opens her profile, the picker
        // marks her as selected.
        std::function<bool()> rowAnswered;
    };
    const Case cases[] = {
        {"directory", directory.get(),
         [&] { return driver.runUntil([&] { return waitForTop<MyContactProfileViewController>() != nullptr; }); }},
        {"member picker", picker.get(), [&] { return picker->isSelected(kCarlaId); }},
    };
    for (const auto& c : cases) {
        // The directory is already on screen from openDirectory. The picker has to be shown when
        // its turn comes, since the driver works on what is visible.
        if (c.screen != directory.get()) show(picker);
        auto& field = c.screen->searchBar().searchField();
        // Offline, the database answers the search only once the connection is back.
        MyPendrake::database()->goOffline();
        c.screen->searchBar().setText("");
        ASSERT_TRUE(driver.type(field, "zzqx")) << c.what;
        ASSERT_TRUE(driver.pressReturn(field)) << c.what;
        // The second search is the empty one. It starts while the first is held back by the
        // missing connection, which fixes the order of events that this test needs.
        c.screen->searchBar().setText("");
        ASSERT_TRUE(driver.pressReturn(field)) << c.what;
        MyPendrake::database()->goOnline();
        settleNetwork();
        driver.runFor(0.3);
        settleNetwork();
        EXPECT_TRUE(waitForHudGone(c.screen->hudPresenter())) << c.what << ": the list stays covered";
        EXPECT_EQ(c.screen->emptyNote(), "") << c.what;
        ASSERT_TRUE(driver.tap("Carla Verdi")) << c.what;
        EXPECT_TRUE(c.rowAnswered()) << c.what << ": the rows answer";
    }
}

TEST_F(PeopleScreensTest, MemberProfileOpensTheOneToOneConversationOnceCreated) {
    auto directory = openDirectory();
    ASSERT_TRUE(directory);
    search(directory->searchBar(), directory->hudPresenter(), "bianchi");
    ASSERT_TRUE(driver.tap("Bruno Bianchi"));
    auto* profile = waitForTop<MyContactProfileViewController>();
    ASSERT_TRUE(profile) << driver.describeScreenStack();
    EXPECT_EQ(profile->profileName().text(), "Bruno Bianchi");
    // Searching backwards from position 0 can only match at the start, so this checks the
    // beginning of the line and leaves out the changing time after it.
    EXPECT_EQ(profile->profileAffiliation().text().rfind(ui::Localized("strlocChat_Header_LastOnline") + ": ", 0), 0u);
    // The send row has a section of its own, the last of the four. The next test opens the profile
    // without it and counts three.
    EXPECT_EQ(profile->tableView().numberOfSections(), 4);
    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersSendMessage")));
    // A longer wait than usual, as the conversation is first created on the back end.
    auto* chat = waitForTop<MyConversationChatViewController>(pf::Millis(15000));
    ASSERT_TRUE(chat) << driver.describeScreenStack() << " " << alertText();
    // Copied now, because chat is a plain pointer and its screen goes away with the back button
    // below. The pointer is set anew before it is used again.
    std::string first = chat->conversationId();
    EXPECT_FALSE(first.empty());
    ASSERT_TRUE(waitForHudGone(chat->hudPresenter()));
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(waitForTop<MyContactProfileViewController>());
    // The profile's own indicator has to be gone before the send row can be tapped a second time.
    ASSERT_TRUE(waitForHudGone(profile->hudPresenter()));
    ASSERT_TRUE(driver.tap(ui::Localized("strlocUsersSendMessage")));
    chat = waitForTop<MyConversationChatViewController>(pf::Millis(15000));
    ASSERT_TRUE(chat);
    EXPECT_EQ(chat->conversationId(), first) << "the second time opens the same conversation";
}

TEST_F(PeopleScreensTest, ProfileWithoutTheSendRowOrWithoutAMemberRecord) {
    auto bruno = member(kBrunoId, "Bruno", "Bianchi");
    auto profile = show(std::make_shared<MyContactProfileViewController>(bruno, false));
    EXPECT_EQ(profile->tableView().numberOfSections(), 3);
    // Called directly and not by tapping, so each section's first row is sure to be chosen
    // whatever it shows.
    for (int section = 0; section < 3; ++section) profile->didSelectRowAtIndexPath(profile->tableView(), {section, 0});
    // A null indicator means that none of the rows began any work.
    EXPECT_EQ(profile->hudPresenter().hud(), nullptr) << "the other rows start nothing";
    EXPECT_EQ(nav->viewControllers().size(), 1u);

    // A member that could not be read: placeholder picture, empty name, and the send row answers an error.
    auto nobody = show(std::make_shared<MyContactProfileViewController>(nullptr, true));
    EXPECT_EQ(nobody->profileName().text(), "");
    EXPECT_TRUE(nobody->profileImage().image().has_value());
    // Section 3 is the fourth one, there because the screen was opened with true. Without a member
    // it must answer with the alert and must not start a conversation.
    nobody->didSelectRowAtIndexPath(nobody->tableView(), {3, 0});
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(nav->viewControllers().size(), 1u) << "nothing is pushed";
}

TEST_F(PeopleScreensTest, MultiSelectAnswersByMode) {
    struct Case {
        const char* what;
        MyContactsInviteViewController::Mode mode;
        std::vector<std::string> given;
        std::vector<std::string> taps;  // member ids, in order
        std::string searchAfter;        // a search run before confirming
        std::vector<std::string> answer;
    };
    using Mode = MyContactsInviteViewController::Mode;
    // In an invitation the given ids are locked: the tap on Bruno does nothing and Carla is added
    // behind him. In a group they can be taken out: from x1, Bruno, x2 the taps remove Bruno and
    // append Carla and y, giving x1, x2, Carla, y. Given ids keep their order, new ones follow in
    // the order tapped, and ids that match no listed member are handed back too.
    const Case cases[] = {
        {"invitation, untouched", Mode::Invitation, {kBrunoId, "someoneElse"}, {}, "", {kBrunoId, "someoneElse"}},
        {"invitation, locked rows do not change", Mode::Invitation, {kBrunoId}, {kBrunoId, kCarlaId}, "",
         {kBrunoId, kCarlaId}},
        {"group, unselect one and select two", Mode::Group, {"x1", kBrunoId, "x2"}, {kBrunoId, kCarlaId, "y"}, "",
         {"x1", "x2", kCarlaId, "y"}},
        {"group, a selection hidden by a search stays", Mode::Group, {}, {kCarlaId}, "bianchi", {kCarlaId}},
    };
    for (const auto& c : cases) {
        auto picker = show(std::make_shared<MyContactsInviteViewController>(c.mode, c.given));
        // Stays empty until the block runs, so a Confirm that never calls back is told apart from
        // one that answers with an empty list.
        std::optional<std::vector<std::string>> answer;
        picker->setSavedPressed([&](const std::vector<std::string>& ids) { answer = ids; });
        for (const auto& id : c.taps) picker->setIdClicked(id);
        if (!c.searchAfter.empty()) {
            picker->searchWithText(c.searchAfter);
            settleAnswers(picker->hudPresenter());
            // Only Bruno is listed now, while the chosen Carla is out of sight. The answer must
            // still hold her, so it cannot be gathered from the visible rows.
            EXPECT_EQ(idsOf(picker->shown()), std::vector<std::string>{kBrunoId}) << c.what;
        }
        ASSERT_TRUE(driver.tap("confirmButton")) << c.what;
        EXPECT_EQ(answer, c.answer) << c.what;
    }
}

// Choosing a new group's people, the screen says that two are needed while fewer are chosen, and Confirm
// still hands back what was chosen (the creator refuses too few on its own Confirm).
TEST_F(PeopleScreensTest, MultiSelectSaysANewGroupNeedsTwoPeopleWhileFewerAreChosen) {
    const std::string needsTwo = ui::Localized("strlocUsers_ContactsInvite_GroupMinimum");
    using Mode = MyContactsInviteViewController::Mode;
    struct Case {
        const char* what;
        Mode mode;
        std::vector<std::string> given;
        std::vector<std::string> taps;  // member ids, in order
        bool says;
    };
    // What counts is the number chosen at the end, given ids included: two given and one taken out
    // leaves one, so the line comes back. An invitation does not show it, even with nobody new.
    const Case cases[] = {
        {"group, nobody chosen", Mode::Group, {}, {}, true},
        {"group, one chosen", Mode::Group, {}, {kCarlaId}, true},
        {"group, two chosen", Mode::Group, {}, {kCarlaId, kBrunoId}, false},
        {"group, two given, one unselected", Mode::Group, {kBrunoId, kCarlaId}, {kBrunoId}, true},
        {"invitation, nobody new", Mode::Invitation, {kBrunoId}, {}, false},
    };
    for (const auto& c : cases) {
        auto picker = show(std::make_shared<MyContactsInviteViewController>(c.mode, c.given));
        std::optional<std::vector<std::string>> answer;
        picker->setSavedPressed([&](const std::vector<std::string>& ids) { answer = ids; });
        for (const auto& id : c.taps) picker->setIdClicked(id);
        // Gives the screen time to redraw the line after the taps, before it is looked for.
        driver.settle();
        EXPECT_EQ(driver.find(needsTwo) != nullptr, c.says) << c.what << ": the line shows over Confirm";
        auto* confirm = driver.findAs<ui::Button>("confirmButton");
        ASSERT_TRUE(confirm) << c.what;
        EXPECT_TRUE(confirm->isEnabled()) << c.what;
        ASSERT_TRUE(driver.tap(*confirm)) << c.what << ": the line leaves Confirm uncovered";
        // Only the call itself is checked here; what it hands back is covered by
        // MultiSelectAnswersByMode.
        EXPECT_TRUE(answer.has_value()) << c.what;
    }
}

TEST_F(PeopleScreensTest, MultiSelectRowsShowTheirCheckMarks) {
    auto picker = show(MyContactsInviteViewController::initWithIdAlreadyInvited({kBrunoId}));
    ASSERT_FALSE(picker->shown().empty());
    // An id that is already invited counts as selected from the start, before any tap.
    EXPECT_TRUE(picker->isSelected(kBrunoId));
    EXPECT_FALSE(picker->isSelected(kCarlaId));
    ASSERT_TRUE(driver.tap("Carla Verdi"));
    EXPECT_TRUE(picker->isSelected(kCarlaId));
    // Back discards the selection: the block is never called.
    bool called = false;
    picker->setSavedPressed([&](const std::vector<std::string>&) { called = true; });
    // Carla is selected at this point, so there is a real choice to throw away.
    picker->onClick_Back();
    EXPECT_FALSE(called);
}

}  // namespace
