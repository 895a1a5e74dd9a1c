/*
 * Checks the app's root screen, a side menu behind a front screen: which screen a chosen row
 * brings forward, the unread badges, the reuse of row cells and the login shown after a logout.
 * The fixture builds the menu, wraps it together with its news screen in a reveal container and
 * shows that in the driver's window. Tests then open the menu, select rows or post an event, and
 * run the main loop until the screen has caught up. Unread counts are read in the background, so a
 * test has to wait for that read to end before it looks at a badge.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <string>

#include "app/MyLateralMenuViewController.h"
#include "app/MyLoginViewController.h"
#include "app_fixture.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "support/test_support.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/localized.h"
#include "services/MyPendrake.h"

namespace {

class LateralMenuRootTest : public app_testing::AppFixture {
protected:
    // The container needs the menu's news controller and the menu needs the container. The menu is
    // therefore constructed first, the container made from it, and initWith closes the circle
    // before the window shows anything.
    void SetUp() override {
        AppFixture::SetUp();
        menu = std::make_shared<MyLateralMenuViewController>();
        reveal = std::make_shared<ui::RevealViewController>(std::make_shared<ui::NavigationController>(menu),
                                                            menu->newsNavigationController());
        menu->initWith(reveal);
        driver.showWindow(reveal);
        // The menu starts out hidden behind the news. Loading its view here gives tests that never
        // open it a table to work on.
        menu->loadViewIfNeeded();
        driver.settle();
    }
    std::shared_ptr<MyLateralMenuViewController> menu;
    std::shared_ptr<ui::RevealViewController> reveal;
};

TEST(LateralMenuCell, BadgeHiddenBelowOne) {
    // This test has no fixture to bring up the application, so it is fetched here before a cell is
    // built.
    ui::Application::shared();
    MyLateralMenuMainTableViewCell cell;
    // Zero is the edge, as 1 is the smallest count that shows a badge; a negative count has to be
    // hidden too and not printed as "-3".
    for (std::int64_t count : {0, -3}) {
        cell.setUnreadNum(count);
        EXPECT_TRUE(cell.unreadLabel().isHidden()) << count;
    }
    cell.setUnreadNum(12);
    EXPECT_FALSE(cell.unreadLabel().isHidden());
    EXPECT_EQ(cell.unreadLabel().text(), "12");
}

TEST_F(LateralMenuRootTest, StartsOnTheNewsAndAChosenRowComesToTheFrontWithTheMenuClosed) {
    EXPECT_EQ(reveal->frontViewController(), menu->newsNavigationController().get());
    menu->openMenu();
    driver.settle();
    EXPECT_TRUE(reveal->isRearShown());
    // The rows start right below the menu's bar (the table once slid up under it).
    EXPECT_EQ(menu->tableView().frame(), menu->view()->bounds());
    // The row's cell may not exist as soon as the menu is open, so the loop runs until the table
    // has made it.
    ASSERT_TRUE(driver.runUntil([&] { return menu->cellAt(MyLateralMenuViewController::Chats) != nullptr; }));
    // Calls the selection handler directly, so the outcome does not depend on where the row lies
    // on the screen.
    menu->didSelectRowAtIndexPath(menu->tableView(), ui::IndexPath::forRow(0, MyLateralMenuViewController::Chats));
    driver.settle();
    EXPECT_EQ(reveal->frontViewController(), menu->navigationControllerAt(MyLateralMenuViewController::Chats).get());
    EXPECT_FALSE(reveal->isRearShown());
    // Nobody signed in: no row shows a badge.
    for (int row = 0; row < 5; ++row) {
        auto* cell = menu->cellAt(row);
        ASSERT_NE(cell, nullptr) << row;
        EXPECT_TRUE(cell->unreadLabel().isHidden()) << row;
        EXPECT_TRUE(cell->iconImageView().image() && !cell->iconImageView().image()->isNull()) << "icon of row " << row;
    }
}

TEST_F(LateralMenuRootTest, RowsShowTheMembersCountsReadOffTheMainThread) {
    app_testing::signInForFirstOpening(driver, app_testing::kAnnaEmail, app_testing::kAnnaPassword);
    driver.settle();
    // Created after the sign-in has settled, so that the reads made while signing in are not
    // counted.
    testing_support::LogCapture log;
    menu->openMenu();
    ASSERT_TRUE(driver.runUntil([&] { return !menu->isReading() && menu->cellAt(MyLateralMenuViewController::News); }));
    // The flag chooses between calls on the main thread and calls off it. Zero on the main thread
    // would also be the result if nothing had been read, so the next check demands at least one
    // call in the background.
    EXPECT_EQ(log.callsOf("MyHV_Posts_DBManager:getAllPostsForSection", true), 0);
    EXPECT_GT(log.callsOf("MyHV_Posts_DBManager:getAllPostsForSection", false), 0);
    auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
        MyPendrake::dataManager()->unreadMessageManager());
    ASSERT_TRUE(unread);
    // The demo data leaves new posts and unread messages in the public group for a new member.
    const std::pair<int, std::int64_t> rows[] = {
        {MyLateralMenuViewController::News, unread->getNewsBadge()},
        {MyLateralMenuViewController::Discussions, unread->getUnreadMessages_PublicConversations()}};
    for (auto [row, count] : rows) {
        // A count of zero would rightly hide the badge, so the test stops here if the demo data
        // gives nothing to show.
        ASSERT_GT(count, 0) << row;
        auto* cell = menu->cellAt(row);
        ASSERT_NE(cell, nullptr) << row;
        EXPECT_FALSE(cell->unreadLabel().isHidden()) << row;
        EXPECT_EQ(cell->unreadLabel().text(), std::to_string(count)) << row;
    }
}

TEST_F(LateralMenuRootTest, ReusedRowCellsAreResetBeforeTheyAreFilled) {
    // Takes a cell out by hand and leaves on it what an earlier use could have left: a detail text
    // and disabled touches.
    auto cell = menu->tableView().dequeueReusableCell(MyLateralMenuMainTableViewCell::kReuseIdentifier);
    ASSERT_TRUE(cell);
    cell->detailTextLabel().setText("stale");
    cell->setUserInteractionEnabled(false);
    // Give the stale cell back to the pool by reloading: the table hands pooled cells out first.
    menu->tableView().reloadData();
    menu->tableView().layoutIfNeeded();
    for (int row = 0; row < 5; ++row) {
        auto* c = menu->cellAt(row);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->detailTextLabel().text(), "") << row;
        EXPECT_TRUE(c->isUserInteractionEnabled()) << row;
        // The titles stand in row order, from the news in row 0 to the settings in row 4, and are
        // picked by the row number.
        EXPECT_EQ(c->myTextLabel().text(), ui::Localized(std::vector<std::string>{
                                               "strloc_tabbar_news", "strloc_tabbar_post", "strloc_tabbar_chats",
                                               "strloc_tabbar_users", "strloc_tabbar_settings"}[row]));
    }
}

TEST_F(LateralMenuRootTest, LogoutPresentsTheLoginOverTheRevealContainer) {
    // Posts the event by itself with nobody signed in, so only the reaction to it is tested and
    // not the sign-out work.
    MyPendrake::notificationCenter()->post(MyHV_Events::MyHV_EVENT_LOGGED_OUT);
    ASSERT_TRUE(driver.runUntil([&] { return reveal->presentedViewController() != nullptr; }));
    auto* nav = dynamic_cast<ui::NavigationController*>(reveal->presentedViewController());
    ASSERT_NE(nav, nullptr);
    EXPECT_NE(dynamic_cast<MyLoginViewController*>(nav->viewControllers().front().get()), nullptr);
}

}  // namespace
