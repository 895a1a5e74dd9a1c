// Life-cycle order of controllers under push, pop, tab switches, the reveal
// container, full-screen presentation and alerts.
#include <gtest/gtest.h>

#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"
#include "ui/ui_test_support.h"

namespace {

using ui_testing::RecordingController;
using Log = std::vector<std::string>;

// Hands one log to all the controllers of a test, so the entries show the order of calls between
// screens and not only within one. Each entry reads "name:call".
struct Screens {
    std::shared_ptr<Log> log = std::make_shared<Log>();
    std::shared_ptr<RecordingController> make(const std::string& name) {
        return std::make_shared<RecordingController>(name, log);
    }
};

// One transition with its expected calls split in two: those made before the action returns, and
// those that come only when the main queue runs. An unanimated transition has an empty second
// part.
struct LifecycleCase {
    std::string name;
    // Builds the root, shows it, clears the log, then acts.
    std::function<std::shared_ptr<ui::ViewController>(Screens&)> build;
    std::function<void(ui::ViewController& root, Screens&)> act;
    Log atOnce;   // right after the action
    Log settled;  // after the main queue ran
};

// The cast is unchecked, so it may be used only where build returned a navigation controller.
// shared_from_this also needs the root to be owned by a shared_ptr, as the builders see to.
std::shared_ptr<ui::NavigationController> navOf(ui::ViewController& root) {
    return std::static_pointer_cast<ui::NavigationController>(root.shared_from_this());
}

class LifecycleTest : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(LifecycleTest, CallsComeInTheKitsOrder) {
    const LifecycleCase& c = GetParam();
    ui::TestDriver driver;
    Screens screens;
    auto root = c.build(screens);
    driver.showWindow(root);
    // Drops the calls made by showing the root, so the expectations hold only what the action
    // causes.
    screens.log->clear();
    c.act(*root, screens);
    EXPECT_EQ(*screens.log, c.atOnce) << "right after the action";
    driver.settle();
    // The log is not cleared between the two checks, so the second one expects both parts in
    // sequence. A call that comes early fails the first check, and one that comes late or twice
    // fails the second.
    Log all = c.atOnce;
    all.insert(all.end(), c.settled.begin(), c.settled.end());
    EXPECT_EQ(*screens.log, all) << "after the transition";
}

// The pattern in these cases is load, the old screen's willDisappear, the new one's willAppear,
// then didDisappear and didAppear in the same order. With animation the two did calls move to the
// settled part. The cases outlive this function, so their callbacks must not refer to its locals.
std::vector<LifecycleCase> cases() {
    auto navWithA = [](Screens& s) { return std::make_shared<ui::NavigationController>(s.make("A")); };
    auto navWithAB = [](Screens& s) {
        auto nav = std::make_shared<ui::NavigationController>(s.make("A"));
        // B is pushed before a window exists, so only B's view loads when the root is shown and
        // A's has to wait for the pop.
        nav->pushViewController(s.make("B"), false);
        return nav;
    };
    auto tabs = [](Screens& s) {
        auto t = std::make_shared<ui::TabBarController>();
        // Two tabs wrap their screen in a navigation controller and the third is a bare screen.
        // The log names the inner screens, so the cases show whether calls get through the
        // containers.
        t->setViewControllers({std::make_shared<ui::NavigationController>(s.make("T0")),
                               std::make_shared<ui::NavigationController>(s.make("T1")), s.make("T2")});
        return t;
    };
    return {
        {"PushAnimated", navWithA, [&](ui::ViewController& r, Screens& s) { navOf(r)->pushViewController(s.make("B"), true); },
         {"B:load", "A:willDisappear", "B:willAppear"}, {"A:didDisappear", "B:didAppear"}},
        {"PushUnanimated", navWithA, [](ui::ViewController& r, Screens& s) { navOf(r)->pushViewController(s.make("B"), false); },
         {"B:load", "A:willDisappear", "B:willAppear", "A:didDisappear", "B:didAppear"}, {}},
        {"PopAnimated", navWithAB, [](ui::ViewController& r, Screens&) { navOf(r)->popViewControllerAnimated(true); },
         // A was never on screen, so its view loads only now.
         {"A:load", "B:willDisappear", "A:willAppear"}, {"B:didDisappear", "A:didAppear"}},
        {"PopToRootSkipsTheMiddle",
         [](Screens& s) {
             auto nav = std::make_shared<ui::NavigationController>(s.make("A"));
             nav->pushViewController(s.make("B"), false);
             // With C on top of B, popping to the root goes straight from C to A. B was never
             // shown, so it gets no calls at all, not even a load.
             nav->pushViewController(s.make("C"), false);
             return nav;
         },
         [](ui::ViewController& r, Screens&) { navOf(r)->popToRootViewControllerAnimated(false); },
         {"A:load", "C:willDisappear", "A:willAppear", "C:didDisappear", "A:didAppear"}, {}},
        {"TabSwitchReachesTheTopOfEachStack", tabs,
         [](ui::ViewController& r, Screens&) { static_cast<ui::TabBarController&>(r).setSelectedIndex(1); },
         {"T1:load", "T0:willDisappear", "T1:willAppear", "T0:didDisappear", "T1:didAppear"}, {}},
        {"PushOnAHiddenTabCallsNothing", tabs,
         [](ui::ViewController& r, Screens& s) {
             auto& t = static_cast<ui::TabBarController&>(r);
             // Tab 1 is not selected, so X goes on a stack that nobody sees: it neither loads nor
             // appears, and both expected lists are empty.
             static_cast<ui::NavigationController&>(*t.viewControllers()[1]).pushViewController(s.make("X"), false);
         },
         {}, {}},
        {"FullScreenPresentCoversThePresenter", tabs,
         [](ui::ViewController& r, Screens& s) { r.presentViewController(std::make_shared<ui::NavigationController>(s.make("M")), true); },
         {"M:load", "T0:willDisappear", "M:willAppear"}, {"T0:didDisappear", "M:didAppear"}},
        {"PresentFromAChildUsesTheRoot", tabs,
         [](ui::ViewController& r, Screens& s) {
             auto& t = static_cast<ui::TabBarController&>(r);
             // The call is made on T0, deep inside the first tab, yet the calls come in the same
             // order as when the root presents.
             static_cast<ui::NavigationController&>(*t.viewControllers()[0]).topViewController()->presentViewController(s.make("M"), false);
         },
         {"M:load", "T0:willDisappear", "M:willAppear", "T0:didDisappear", "M:didAppear"}, {}},
        {"DismissUncoversThePresenter",
         [](Screens& s) { return std::make_shared<ui::NavigationController>(s.make("A")); },
         [](ui::ViewController& r, Screens& s) {
             // Presented without animation, so M is fully on screen before the log is cleared, and
             // what remains is the dismissal alone. A's view is already loaded, so no load is
             // expected for it.
             r.presentViewController(s.make("M"), false);
             s.log->clear();
             r.dismissViewControllerAnimated(true);
         },
         {"M:willDisappear", "A:willAppear"}, {"M:didDisappear", "A:didAppear"}},
        {"AlertLeavesThePresenterAlone", navWithA,
         [](ui::ViewController& r, Screens&) {
             auto alert = ui::AlertController::alertControllerWithTitle("t", "m", ui::AlertControllerStyle::Alert);
             alert->addAction(ui::AlertAction::actionWithTitle("Ok", ui::AlertActionStyle::Default));
             // Neither showing the alert nor performing its action may send A an appearance call,
             // hence two empty lists.
             r.presentViewController(alert, false);
             alert->performAction(*alert->actions()[0]);
         },
         {}, {}},
        {"RevealMenuAppearsWithTheFrontStaying",
         [](Screens& s) { return std::make_shared<ui::RevealViewController>(s.make("Menu"), s.make("Front")); },
         [](ui::ViewController& r, Screens&) { static_cast<ui::RevealViewController&>(r).revealToggle(false); },
         {"Menu:willAppear", "Menu:didAppear"}, {}},
        {"RevealReplacesTheFront",
         [](Screens& s) { return std::make_shared<ui::RevealViewController>(s.make("Menu"), s.make("Front")); },
         [](ui::ViewController& r, Screens& s) {
             auto& reveal = static_cast<ui::RevealViewController&>(r);
             // The menu is opened first, so the push has to both replace the front and close the
             // menu. The menu's two disappearance calls come after the front screens have finished
             // changing places.
             reveal.revealToggle(false);
             s.log->clear();
             reveal.pushFrontViewController(s.make("Other"), false);
         },
         {"Other:load", "Front:willDisappear", "Other:willAppear", "Front:didDisappear", "Other:didAppear",
          "Menu:willDisappear", "Menu:didDisappear"},
         {}},
    };
}

// The case name becomes part of the test name, so it must be unique and made up of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Transitions, LifecycleTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LifecycleBasics, ViewLoadsOnFirstAccessOnly) {
    Screens screens;
    auto a = screens.make("A");
    // Asking whether the view is loaded must not load it, which is why the log is checked right
    // after.
    EXPECT_FALSE(a->isViewLoaded());
    EXPECT_TRUE(screens.log->empty());
    a->view();
    // The second access returns the view that already exists, so the log holds a single load.
    a->view();
    EXPECT_EQ(*screens.log, Log({"A:load"}));
}

TEST(LifecycleBasics, WindowShowsTheRootAndTheRevealMenuLoadsAtLaunch) {
    ui::TestDriver driver;
    Screens screens;
    driver.showWindow(std::make_shared<ui::RevealViewController>(screens.make("Menu"), screens.make("Front")));
    // The menu's view loads with the container, though it appears only when opened.
    EXPECT_EQ(*screens.log, Log({"Menu:load", "Front:load", "Front:willAppear", "Front:didAppear"}));
}

TEST(LifecycleBasics, SecondPresentationFromABusyPresenterIsRefused) {
    ui::TestDriver driver;
    Screens screens;
    auto root = std::make_shared<ui::NavigationController>(screens.make("A"));
    driver.showWindow(root);
    bool firstDone = false, secondDone = false;
    // Without animation the completion runs before the call returns, so firstDone can be checked
    // without settling the driver.
    root->presentViewController(screens.make("M1"), false, [&] { firstDone = true; });
    root->presentViewController(screens.make("M2"), false, [&] { secondDone = true; });
    EXPECT_TRUE(firstDone);
    // A refused presentation drops its completion as well, so a caller cannot count on being
    // called back.
    EXPECT_FALSE(secondDone);
    // The stack reads navigation controller, A, then the presented screen. Both screens are of the
    // same class, so the title check is what tells M1 from M2.
    EXPECT_EQ(driver.describeScreenStack(), "NavigationController > RecordingController > RecordingController");
    EXPECT_EQ(driver.topViewController()->title(), "M1");
}

TEST(LifecycleBasics, DismissOfALowerScreenClosesEverythingAboveIt) {
    ui::TestDriver driver;
    Screens screens;
    auto root = std::make_shared<ui::NavigationController>(screens.make("A"));
    driver.showWindow(root);
    auto m1 = screens.make("M1");
    root->presentViewController(m1, false);
    m1->presentViewController(screens.make("M2"), false);
    screens.log->clear();
    bool done = false;
    // The root dismisses although M1, which it presented, has M2 on top. M1 was already covered,
    // so only M2 disappears and A appears; M1 gets no calls.
    root->dismissViewControllerAnimated(false, [&] { done = true; });
    EXPECT_TRUE(done);
    EXPECT_EQ(*screens.log, Log({"M2:willDisappear", "A:willAppear", "M2:didDisappear", "A:didAppear"}));
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(driver.topViewController()->title(), "A");
}

TEST(LifecycleBasics, AScreenPopsItselfWithWhatItPushedAndNeverAnotherScreen) {
    ui::TestDriver driver;
    Screens screens;
    auto root = std::make_shared<ui::NavigationController>(screens.make("A"));
    driver.showWindow(root);
    auto b = screens.make("B");
    root->pushViewController(b, false);
    root->pushViewController(screens.make("C"), false);
    // B's Back answers late, after C was pushed: B goes with C.
    EXPECT_EQ(root->popScreen(*b, false).size(), 2u);
    EXPECT_EQ(driver.topViewController()->title(), "A");
    // A second Back of B, and a Back of the root, pop nothing.
    root->pushViewController(screens.make("D"), false);
    // B is no longer on the stack, so its request must not take D away in its place.
    EXPECT_TRUE(root->popScreen(*b, false).empty());
    // The first screen of the stack cannot be popped, so the result is empty and D stays on top.
    EXPECT_TRUE(root->popScreen(*root->viewControllers().front(), false).empty());
    EXPECT_EQ(driver.topViewController()->title(), "D");
}

// A screen that closes itself when it shows again, as the login flow does after the loading screen.
class ClosesOnReturn : public ui_testing::RecordingController {
public:
    using RecordingController::RecordingController;
    // Off at first, because the first presentation also calls viewWillAppear and would otherwise
    // close the screen straight away.
    bool closeOnReturn = false;
    void viewWillAppear(bool animated) override {
        // The base class records the appearance before the dismissal starts, so the log keeps its
        // order.
        RecordingController::viewWillAppear(animated);
        if (closeOnReturn) dismissViewControllerAnimated(true);
    }
};

TEST(LifecycleBasics, ScreenUncoveredByADismissCanDismissItselfFromItsAppearance) {
    ui::TestDriver driver;
    Screens screens;
    auto root = std::make_shared<ui::NavigationController>(screens.make("A"));
    driver.showWindow(root);
    auto login = std::make_shared<ClosesOnReturn>("Login", screens.log);
    root->presentViewController(login, true);
    auto loading = screens.make("Loading");
    login->presentViewController(loading, true);
    // Both animated presentations have to finish first; the flag is set after that, so only the
    // return from the loading screen triggers the dismissal.
    driver.settle();
    login->closeOnReturn = true;
    // Uncovering the login screen calls its viewWillAppear, which asks for a second dismissal
    // while this one is still under way. Both must complete and leave A alone on screen.
    loading->dismissViewControllerAnimated(true);
    driver.settle();
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(driver.topViewController()->title(), "A");
    EXPECT_FALSE(login->isAppeared());
}

TEST(LifecycleBasics, ContainerViewOutlivingItsControllerStillLaysOut) {
    Screens screens;
    // Holds only the views, so the three containers are destroyed at the end of the block below
    // while their views live on.
    std::vector<std::shared_ptr<ui::View>> kept;
    {
        auto nav = std::make_shared<ui::NavigationController>(screens.make("A"));
        auto tabs = std::make_shared<ui::TabBarController>();
        auto reveal = std::make_shared<ui::RevealViewController>(screens.make("M"), screens.make("F"));
        kept = {nav->view(), tabs->view(), reveal->view()};
    }
    // Setting a frame makes a container's view lay itself out, which normally involves its
    // controller; here it has to cope with that controller being gone.
    for (auto& v : kept) v->setFrame(ui::Rect(0, 0, 200, 300));  // no controller to call back
    SUCCEED();
}

TEST(LifecycleBasics, HidesBottomBarWhilePushedAndBackOnPop) {
    ui::TestDriver driver;
    Screens screens;
    auto tabs = std::make_shared<ui::TabBarController>();
    auto nav = std::make_shared<ui::NavigationController>(screens.make("Root"));
    tabs->setViewControllers({nav, screens.make("Other")});
    driver.showWindow(tabs);
    EXPECT_FALSE(tabs->tabBar().isHidden());
    auto detail = screens.make("Detail");
    // Set before the push, since the bar is hidden as part of pushing the screen.
    detail->setHidesBottomBarWhenPushed(true);
    nav->pushViewController(detail, true);
    driver.settle();
    EXPECT_TRUE(tabs->tabBar().isHidden());
    // Hiding the bar must also give its space to the stack, whose view now fills the full height
    // of the window.
    EXPECT_EQ(nav->view()->frame().height(), driver.window()->frame().height());
    nav->popViewControllerAnimated(true);
    driver.settle();
    EXPECT_FALSE(tabs->tabBar().isHidden());
}

}  // namespace
