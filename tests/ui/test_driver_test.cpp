// The test driver acting as a member would: taps land on what is on top,
// recognizers and controls share taps as the kit does, containers answer
// taps on their bars, screenshots are PNG files.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/switch.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "platform/ui/window.h"
#include "support/test_support.h"
#include "ui/ui_test_support.h"

namespace {

using ui_testing::RecordingController;

// Drives whole screens through a TestDriver, which looks up views by reference or by name and
// reports whether a tap could land. A test builds a controller, shows it with showWindow, acts
// through the driver, then checks counters, controller state or the log. Controllers from make
// write to one shared log, so events from several of them can be compared as a single ordered
// list. Where a transition has to finish before its result is read, settle comes between the
// action and the check.
class DriverTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingController> make(const std::string& name) { return std::make_shared<RecordingController>(name, log); }
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    ui::TestDriver driver;
};

TEST_F(DriverTest, TapReachesOnlyWhatIsOnTopAndEnabled) {
    auto screen = make("S");
    driver.showWindow(screen);
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(20, 100, 120, 44));
    button->setTitle("Sign in");
    int taps = 0;
    // The counter is a local captured by reference, so the button must not be tapped once the test
    // body has returned.
    button->addTarget(ui::TouchUpInside, [&](ui::Control&) { ++taps; });
    screen->view()->addSubview(button);

    EXPECT_TRUE(driver.tap("Sign in"));
    EXPECT_EQ(taps, 1);
    button->setEnabled(false);
    // The return value is left unchecked here; what matters is that the disabled button fires no
    // action, so the count stays at 1.
    driver.tap(*button);
    EXPECT_EQ(taps, 1);
    button->setEnabled(true);

    // The button spans x 20 to 140 and y 100 to 144, wholly inside this 390 by 300 cover. As the
    // later sibling, the cover lies on top and takes the tap.
    auto cover = std::make_shared<ui::View>(ui::Rect(0, 0, 390, 300));
    screen->view()->addSubview(cover);
    EXPECT_FALSE(driver.tap(*button));
    cover->setUserInteractionEnabled(false);  // touches pass through it
    EXPECT_TRUE(driver.tap(*button));
    EXPECT_EQ(taps, 2);
    button->setHidden(true);
    EXPECT_FALSE(driver.tap(*button));
    // Hiding also removes the button from lookup by name, so a test cannot find a control that a
    // member would not see.
    EXPECT_EQ(driver.find("Sign in"), nullptr);
}

TEST_F(DriverTest, TitlesFollowTheButtonState) {
    auto screen = make("S");
    driver.showWindow(screen);
    auto button = std::make_shared<ui::Button>(ui::ButtonType::Custom, ui::Rect(20, 100, 120, 44));
    button->setTitle("Follow");
    // Only the normal and selected states get a title. The combined selected and disabled state
    // further down therefore has no entry of its own, which is what forces the fallback.
    button->setTitle("Following", ui::StateSelected);
    screen->view()->addSubview(button);
    EXPECT_EQ(button->currentTitle(), "Follow");
    button->setSelected(true);
    EXPECT_EQ(button->currentTitle(), "Following");
    button->setEnabled(false);  // selected and disabled: falls back to the selected title
    EXPECT_EQ(button->currentTitle(), "Following");
    EXPECT_NE(driver.findByText("Following"), nullptr);
}

TEST_F(DriverTest, TapRecognizerEndsEditingAndLeavesControlsTheirTaps) {
    auto screen = make("S");
    driver.showWindow(screen);
    auto field = std::make_shared<ui::TextField>(ui::Rect(20, 100, 300, 40));
    field->setAccessibilityIdentifier("email");
    auto button = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(20, 200, 120, 44));
    button->setTitle("Go");
    int buttonTaps = 0, recognized = 0;
    button->addTarget(ui::TouchUpInside, [&](ui::Control&) { ++buttonTaps; });
    screen->view()->addSubview(field);
    screen->view()->addSubview(button);
    auto tapper = std::make_shared<ui::TapGestureRecognizer>([&](ui::TapGestureRecognizer& r) {
        ++recognized;
        // The recognizer sits on the screen's root view, so ending editing there reaches the field
        // as a descendant.
        r.view()->endEditing(true);
    });
    tapper->setCancelsTouchesInView(false);
    screen->view()->addGestureRecognizer(tapper);

    // Typing makes the field first responder. Both later checks depend on that: the first expects
    // editing to survive, the second expects it to end.
    ASSERT_TRUE(driver.type(*field, "a@b.c"));
    EXPECT_TRUE(field->isFirstResponder());
    ASSERT_TRUE(driver.tap("Go"));
    EXPECT_EQ(buttonTaps, 1);
    // The button is inside the recognizer's view, yet its tap is not recognized as well: the
    // control wins, and so the field keeps focus.
    EXPECT_EQ(recognized, 0);
    EXPECT_TRUE(field->isFirstResponder());
    ASSERT_TRUE(driver.tap(*screen->view()));
    EXPECT_EQ(recognized, 1);
    EXPECT_FALSE(field->isFirstResponder());
}

TEST_F(DriverTest, SwitchFlipsOnTapOnlyAndSaysSo) {
    auto screen = make("S");
    driver.showWindow(screen);
    auto toggle = std::make_shared<ui::Switch>(ui::Rect(20, 100, 51, 31));
    int changes = 0;
    toggle->addTarget(ui::ValueChanged, [&](ui::Control&) { ++changes; });
    screen->view()->addSubview(toggle);
    // Setting the value by code must not send ValueChanged. It also leaves the switch on, so the
    // tap that follows turns it off and gives the first and only change.
    toggle->setOn(true);
    EXPECT_EQ(changes, 0);
    ASSERT_TRUE(driver.tap(*toggle));
    EXPECT_FALSE(toggle->isOn());
    EXPECT_EQ(changes, 1);
}

class TabsDelegate : public ui::TabBarControllerDelegate {
public:
    bool allow = true;
    std::vector<std::string> selected;
    bool shouldSelectViewController(ui::TabBarController&, ui::ViewController&) override { return allow; }
    void didSelectViewController(ui::TabBarController& tabs, ui::ViewController&) override {
        // Reads the index from the controller during the callback, so the recorded value also
        // shows that the selection was already updated when the delegate was told.
        selected.push_back(std::to_string(tabs.selectedIndex()));
    }
};

TEST_F(DriverTest, TabBarItemsAnswerTapsWithTheirBadges) {
    auto tabs = std::make_shared<ui::TabBarController>();
    std::vector<std::shared_ptr<ui::ViewController>> roots;
    // Each root is a navigation controller around a recording controller. The log therefore
    // carries the inner names, and the indexes run from News at 0 to Sponsor at 4.
    for (std::string name : {"News", "Posts", "Chats", "Users", "Sponsor"}) roots.push_back(std::make_shared<ui::NavigationController>(make(name)));
    tabs->setViewControllers(roots);
    TabsDelegate delegate;
    tabs->setDelegate(&delegate);
    tabs->setSelectedIndex(2);
    driver.showWindow(tabs);
    EXPECT_EQ(tabs->tabBar().itemCount(), 5u);
    EXPECT_TRUE(delegate.selected.empty());  // selection by code is not reported

    tabs->viewControllers()[2]->tabBarItem().setBadgeValue("7");
    EXPECT_EQ(tabs->tabBar().itemAt(2)->badgeValue(), std::optional<std::string>("7"));
    // Drops the events from first showing Chats, so the list below holds only those caused by the
    // tap.
    log->clear();
    ASSERT_TRUE(driver.tap("Users"));
    EXPECT_EQ(tabs->selectedIndex(), 3);
    EXPECT_EQ(delegate.selected, std::vector<std::string>({"3"}));
    // Users loads only now because its tab had not been selected before. Both "will" events come
    // before both "did" events, with the outgoing controller first in each pair.
    EXPECT_EQ(*log, std::vector<std::string>({"Users:load", "Chats:willDisappear", "Users:willAppear", "Chats:didDisappear", "Users:didAppear"}));

    delegate.allow = false;
    driver.tap("News");
    EXPECT_EQ(tabs->selectedIndex(), 3);

    // A tap on the selected tab takes its stack back to the root.
    delegate.allow = true;
    auto& usersNav = static_cast<ui::NavigationController&>(*tabs->viewControllers()[3]);
    // Pushed without animation, so the stack already holds two controllers when the tab is tapped
    // again.
    usersNav.pushViewController(make("Profile"), false);
    ASSERT_TRUE(driver.tap("Users"));
    driver.settle();
    EXPECT_EQ(usersNav.viewControllers().size(), 1u);
}

TEST_F(DriverTest, NavigationBarButtonsAndBackButton) {
    auto first = make("First");
    auto nav = std::make_shared<ui::NavigationController>(first);
    driver.showWindow(nav);
    int saves = 0;
    auto second = make("Second");
    second->navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle("Save", [&] { ++saves; }));
    nav->pushViewController(second, true);
    driver.settle();
    // Two controllers are on the stack but only one RecordingController is listed: the description
    // follows what is showing, outermost first.
    EXPECT_EQ(driver.describeScreenStack(), "NavigationController > RecordingController");
    EXPECT_NE(driver.findByText("Second"), nullptr);  // the bar's title
    ASSERT_TRUE(driver.tap("Save"));
    EXPECT_EQ(saves, 1);
    ASSERT_TRUE(driver.tap("Back"));
    driver.settle();
    EXPECT_EQ(nav->topViewController(), first.get());
    nav->setNavigationBarHidden(true);
    // With the bar gone, the content view starts at the very top of its container. The title
    // leaves with the bar, so the text lookup below finds nothing.
    EXPECT_EQ(first->view()->frame().y(), 0);
    EXPECT_EQ(driver.findByText("First"), nullptr);
}

TEST_F(DriverTest, RevealMenuOpensAndATapOnTheFrontClosesIt) {
    auto menu = make("Menu");
    auto front = make("Front");
    auto reveal = std::make_shared<ui::RevealViewController>(menu, front);
    driver.showWindow(reveal);
    reveal->revealToggle(true);
    driver.settle();
    EXPECT_TRUE(reveal->isRearShown());
    // The front view slides right by exactly the menu's width, which keeps the menu uncovered.
    EXPECT_EQ(front->view()->frame().x(), reveal->rearViewRevealWidth());
    ASSERT_TRUE(driver.tap("revealShield"));
    driver.settle();
    EXPECT_FALSE(reveal->isRearShown());
    // Closing must also complete the menu's appearance cycle, not just move the front view back
    // over it.
    EXPECT_EQ(menu->appearanceState(), ui::AppearanceState::Disappeared);
}

TEST_F(DriverTest, ScreenshotIsAPngOfTheWindow) {
    auto screen = make("S");
    driver.showWindow(screen);
    screen->view()->setBackgroundColor(ui::Color::rgb(0x74BD91));
    testing_support::TempDir dir;
    std::string path = dir.file("shot.png");
    // The result is truthy on failure, so false here means the file was written. The last check
    // relies on the same convention.
    ASSERT_FALSE(driver.saveScreenshot(path));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 8u);
    // The hex escape ends at P because P is not a hex digit, so the literal is exactly the eight
    // signature bytes.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    auto image = ui::Image::fromBytes(bytes);
    ASSERT_TRUE(image);
    // Equal sizes mean one image pixel per unit of the screen's bounds, so the pixel coordinates
    // below are also view coordinates.
    EXPECT_EQ(image->size(), ui::Screen::mainBounds().size);
    // PNG is lossless, so the background colour can be compared exactly instead of within a
    // tolerance.
    EXPECT_EQ(image->pixelAt(10, 10), ui::Color::rgb(0x74BD91));
    EXPECT_TRUE(driver.saveScreenshot(dir.file("missing-folder/shot.png")));  // an error, not a crash
}

}  // namespace
