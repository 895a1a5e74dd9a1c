// Keys as the keyboard sends them (to the focused widget, from where Qt passes them up): an input made
// first responder while its screen is being opened has the focus once the screen shows, so the first
// keys typed reach it; Escape that no view took goes back from a pushed screen.
#include <gtest/gtest.h>

#include <QWidget>
#include <functional>

#include "platform/ui/growing_text_view.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/window.h"

namespace {

// A screen holding one input, made first responder when the view loads (before it is in a window).
class InputScreen : public ui::ViewController {
public:
    explicit InputScreen(std::function<std::shared_ptr<ui::View>()> make) : make_(std::move(make)) {}
    void viewDidLoad() override {
        input = make_();
        input->setFrame(ui::Rect(10, 100, 250, 40));
        view()->addSubview(input);
        input->becomeFirstResponder();
    }
    bool accessibilityPerformEscape() override {
        ++escapes;
        return takesEscape;
    }
    std::shared_ptr<ui::View> input;
    bool takesEscape = false;
    int escapes = 0;

private:
    std::function<std::shared_ptr<ui::View>()> make_;
};

class ScreenKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the app: a tab bar at the root, a navigation controller in its tab.
        auto home = std::make_shared<ui::ViewController>();
        home->setTitle("Home");
        nav = std::make_shared<ui::NavigationController>(home);
        auto tabs = std::make_shared<ui::TabBarController>();
        tabs->setViewControllers({nav});
        driver.showWindow(tabs);
        driver.settle();
    }
    QWidget* focused() const { return driver.window()->widget()->focusWidget(); }
    std::shared_ptr<InputScreen> push(std::function<std::shared_ptr<ui::View>()> make) {
        auto screen = std::make_shared<InputScreen>(std::move(make));
        nav->pushViewController(screen, true);
        driver.runUntil([&] { return screen->viewIfLoaded() && screen->view()->isVisibleOnScreen(); });
        driver.runFor(0.5);  // the push's animation
        return screen;
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::NavigationController> nav;
};

TEST_F(ScreenKeysTest, AnInputMadeFirstResponderWhileItsScreenOpensTakesTheFirstKeysTyped) {
    struct Case {
        const char* what;
        std::function<std::shared_ptr<ui::View>()> make;
        std::function<std::string(ui::View&)> text;
    };
    const Case cases[] = {
        {"one-line field", [] { return std::make_shared<ui::TextField>(); },
         [](ui::View& v) { return static_cast<ui::TextField&>(v).text(); }},
        {"multi-line text", [] { return std::make_shared<ui::TextView>(); },
         [](ui::View& v) { return static_cast<ui::TextView&>(v).text(); }},
        {"search bar", [] { return std::make_shared<ui::SearchBar>(); },
         [](ui::View& v) { return static_cast<ui::SearchBar&>(v).text(); }},
        {"growing text", [] { return std::make_shared<ui::GrowingTextView>(); },
         [](ui::View& v) { return static_cast<ui::GrowingTextView&>(v).text(); }},
    };
    for (const auto& c : cases) {
        auto screen = push(c.make);
        ASSERT_TRUE(focused()) << c.what;
        EXPECT_TRUE(screen->input->widget()->isAncestorOf(focused()) || screen->input->widget() == focused())
            << c.what << ": the focus is on " << focused()->metaObject()->className();
        EXPECT_TRUE(screen->input->isFirstResponder()) << c.what;
        driver.typeIntoFocus("milano");
        EXPECT_EQ(c.text(*screen->input), "milano") << c.what;
        nav->popViewControllerAnimated(false);
        driver.settle();
    }
}

TEST_F(ScreenKeysTest, EscapeGoesBackFromAPushedScreenUnlessTheScreenTakesIt) {
    struct Case {
        const char* what;
        bool takesEscape;
        bool hidesBackButton;
        bool wentBack;
    };
    const Case cases[] = {
        {"a plain pushed screen", false, false, true},
        {"a screen that closes itself on Escape", true, false, false},
        {"a screen without a back button", false, true, false},
    };
    for (const auto& c : cases) {
        auto screen = push([] { return std::make_shared<ui::TextField>(); });
        screen->takesEscape = c.takesEscape;
        screen->navigationItem().setHidesBackButton(c.hidesBackButton);
        ASSERT_TRUE(focused()) << c.what;
        driver.pressEscape();
        EXPECT_EQ(screen->escapes, 1) << c.what << ": the shown screen is asked first";
        EXPECT_EQ(nav->viewControllers().size() == 1, c.wentBack) << c.what;  // a pop takes the stack at once
        if (!c.wentBack) nav->popViewControllerAnimated(false);
        driver.settle();
    }
    // At the root Escape changes nothing.
    driver.pressEscape();
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

}  // namespace
