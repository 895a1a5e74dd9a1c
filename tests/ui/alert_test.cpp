// Alerts and action sheets: what tests read, how they are answered, the queue
// of plain alerts, and what the covered screen leaves to an alert (keys, focus,
// the accessibility tree).
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QKeyEvent>
#include <QWidget>
#include <functional>
#include <set>

#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/text_field.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"
#include "ui/ui_test_support.h"

namespace {

using ui::AlertAction;
using ui::AlertActionStyle;
using ui::AlertController;
using ui::AlertControllerStyle;

// Every object an assistive tool reaches by walking the accessibility tree down from the node.
void collectReachable(QAccessibleInterface* node, std::set<QObject*>& out) {
    // A null node ends the branch, and an object already in the set is not entered again, so the
    // walk ends even if nodes lead back to each other.
    if (!node || !out.insert(node->object()).second) return;
    for (int i = 0; i < node->childCount(); ++i) collectReachable(node->child(i), out);
}

// Each test starts with a recording screen inside a navigation controller shown in the driver's
// window, and presents its alerts from nav. The log is shared with the controllers that write to
// it. Members are destroyed in reverse order, so the log, declared first, goes last.
class AlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui_testing::RecordingController>("Screen", log);
        nav = std::make_shared<ui::NavigationController>(screen);
        driver.showWindow(nav);
        // Drops whatever showing the window logged, so that a test sees only the calls its own
        // steps cause.
        log->clear();
    }
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    ui::TestDriver driver;
    std::shared_ptr<ui_testing::RecordingController> screen;
    std::shared_ptr<ui::NavigationController> nav;
};

TEST_F(AlertTest, ReadAndAnswerRunsTheChosenHandlerOnceAfterClosing) {
    std::vector<std::string> ran;
    auto alert = AlertController::alertControllerWithTitle("Error", "Something failed", AlertControllerStyle::Alert);
    alert->addAction(AlertAction::actionWithTitle("Cancel", AlertActionStyle::Cancel, [&](AlertAction&) { ran.push_back("cancel"); }));
    alert->addAction(AlertAction::actionWithTitle("Retry", AlertActionStyle::Default, [&](AlertAction& a) {
        // The alert is gone when the handler runs.
        EXPECT_EQ(driver.presentedAlert(), nullptr);
        // Records the title from the action passed in, which also shows that the handler receives
        // the action that was chosen.
        ran.push_back(a.title());
    }));
    nav->presentViewController(alert, true);
    // The alert is presented with animation, so the driver settles before anything is read from
    // it.
    driver.settle();

    AlertController* shown = driver.presentedAlert();
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->title(), "Error");
    EXPECT_EQ(shown->message(), "Something failed");
    // Stops the test here on a wrong count, since the next line indexes into the list. The actions
    // are kept in the order they were added.
    ASSERT_EQ(shown->actions().size(), 2u);
    EXPECT_EQ(shown->actions()[0]->style(), AlertActionStyle::Cancel);
    EXPECT_NE(driver.findByText("Something failed"), nullptr);
    // The screen under the alert cannot be reached.
    EXPECT_FALSE(driver.tap(*screen->view()));

    ASSERT_TRUE(driver.answerAlert("Retry"));
    // One entry means that only the chosen handler ran, and only once. The second answer below is
    // refused because no alert is left, so it cannot add another.
    EXPECT_EQ(ran, std::vector<std::string>({"Retry"}));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    EXPECT_FALSE(driver.answerAlert("Retry"));
    EXPECT_TRUE(log->empty()) << "an alert gives the screen under it no life-cycle calls";
}

TEST_F(AlertTest, TextFieldsAreTypedIntoAndReadByTheHandler) {
    std::string recovered;
    auto alert = AlertController::alertControllerWithTitle("Forgot", "Your e-mail", AlertControllerStyle::Alert);
    alert->addTextFieldWithConfigurationHandler([](ui::TextField& f) { f.setPlaceholder("email"); });
    // The alert holds its actions and they hold their handlers. A shared pointer captured here
    // would close that circle and keep the alert alive for good, so the handler takes a weak one
    // and locks it when it runs.
    std::weak_ptr<AlertController> weak = alert;
    alert->addAction(AlertAction::actionWithTitle("Recover", AlertActionStyle::Default, [&, weak](AlertAction&) {
        if (auto a = weak.lock()) recovered = a->textFields()[0]->text();
    }));
    nav->presentViewController(alert, false);
    ASSERT_EQ(alert->textFields().size(), 1u);
    EXPECT_EQ(alert->textFields()[0]->placeholder(), "email");
    ASSERT_TRUE(driver.type(*alert->textFields()[0], "anna@pendrake.demo"));
    ASSERT_TRUE(driver.answerAlert("Recover"));
    EXPECT_EQ(recovered, "anna@pendrake.demo");
}

TEST_F(AlertTest, ActionSheetPutsCancelLastAndTakesNoTextFields) {
    auto sheet = AlertController::alertControllerWithTitle("", "", AlertControllerStyle::ActionSheet);
    // A sheet ignores the request instead of failing, so the list of fields stays empty.
    sheet->addTextFieldWithConfigurationHandler({});
    EXPECT_TRUE(sheet->textFields().empty());
    std::string chosen;
    // Cancel is added first on purpose: its place at the bottom must then come from its style, not
    // from the order of adding.
    sheet->addAction(AlertAction::actionWithTitle("Decline", AlertActionStyle::Cancel, [&](AlertAction&) { chosen = "decline"; }));
    sheet->addAction(AlertAction::actionWithTitle("Accept", AlertActionStyle::Default, [&](AlertAction&) { chosen = "accept"; }));
    sheet->popoverPresentationController().sourceView = screen->view().get();
    nav->presentViewController(sheet, true);
    driver.settle();
    ui::View* decline = driver.findByText("Decline");
    ui::View* accept = driver.findByText("Accept");
    ASSERT_TRUE(decline && accept);
    // Both origins are converted with the same null target, so they compare in one coordinate
    // space even if the buttons have different parents. y grows downwards, so the larger value is
    // the lower button.
    EXPECT_GT(decline->convertPointToView({}, nullptr).y, accept->convertPointToView({}, nullptr).y);
    ASSERT_TRUE(driver.answerAlert("Decline"));
    EXPECT_EQ(chosen, "decline");
}

TEST_F(AlertTest, HandlerMayPresentTheNextAlertFromTheSamePresenter) {
    auto first = AlertController::alertControllerWithTitle("One", "", AlertControllerStyle::Alert);
    // Presents from inside the first alert's handler, which works only if nav has already let go
    // of the first alert by then.
    first->addAction(AlertAction::actionWithTitle("Next", AlertActionStyle::Default, [this](AlertAction&) {
        auto second = AlertController::alertControllerWithTitle("Two", "", AlertControllerStyle::Alert);
        second->addAction(AlertAction::actionWithTitle("Ok", AlertActionStyle::Default));
        nav->presentViewController(second, false);
    }));
    nav->presentViewController(first, false);
    ASSERT_TRUE(driver.answerAlert("Next"));
    ASSERT_NE(driver.presentedAlert(), nullptr);
    // The title tells the second alert from a first one that failed to close.
    EXPECT_EQ(driver.presentedAlert()->title(), "Two");
}

TEST_F(AlertTest, PlainAlertsWaitForTheOneShownAndGoOverModalScreens) {
    auto modal = std::make_shared<ui_testing::RecordingController>("Modal", log);
    nav->presentViewController(modal, false);
    // Both are asked for before the driver settles, so the second request arrives while the first
    // still has to be answered. No presenter is passed: the alert must find the modal screen by
    // itself, as nav is already covered by it.
    AlertController::showPlainAlert("A", "first");
    AlertController::showPlainAlert("B", "second");
    driver.settle();
    ASSERT_NE(driver.presentedAlert(), nullptr);
    EXPECT_EQ(driver.presentedAlert()->presentingViewController(), modal.get());
    EXPECT_EQ(driver.presentedAlert()->title(), "A");
    EXPECT_EQ(driver.presentedAlert()->message(), "first");
    // showPlainAlert was given no action, so the single "Ok" answered below is one it adds itself.
    ASSERT_EQ(driver.presentedAlert()->actions().size(), 1u);
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // Answering the first is enough to bring up the second, with no further call from the test.
    ASSERT_NE(driver.presentedAlert(), nullptr);
    EXPECT_EQ(driver.presentedAlert()->title(), "B");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    // With the queue empty the modal screen is on top again: answering closes the alert and not
    // the screen that presented it.
    EXPECT_EQ(driver.topViewController(), modal.get());
}

// While an alert shows, it alone takes keys: it has the focus, Tab stays inside it, the screen below is out of
// the focus chain, and Escape answers with the cancel action.
TEST_F(AlertTest, AlertTakesTheKeyboardAndEscapeRunsItsCancelAction) {
    // Gives the covered screen a widget that could take the focus, so a Tab leaving the alert
    // would have somewhere to go. It also serves as a node deeper in the screen for the
    // accessibility checks.
    auto field = std::make_shared<ui::TextField>(ui::Rect(10, 100, 200, 30));
    screen->view()->addSubview(field);
    std::vector<std::string> ran;
    auto alert = AlertController::alertControllerWithTitle("Leave?", "Unsaved text", AlertControllerStyle::Alert);
    alert->addAction(AlertAction::actionWithTitle("Stay", AlertActionStyle::Cancel, [&](AlertAction&) { ran.push_back("stay"); }));
    alert->addAction(AlertAction::actionWithTitle("Leave", AlertActionStyle::Destructive, [&](AlertAction&) { ran.push_back("leave"); }));
    nav->presentViewController(alert, false);
    QWidget* top = driver.window()->widget();
    QWidget* alertWidget = alert->view()->widget();
    // Asks the window's widget for its focus widget, not the application, so the answer does not
    // depend on the window being active on the desktop. isAncestorOf is false for the widget
    // itself, hence the separate comparison.
    auto insideAlert = [&] {
        QWidget* f = top->focusWidget();
        return f && (f == alertWidget || alertWidget->isAncestorOf(f));
    };
    EXPECT_TRUE(insideAlert());
    // Qt skips disabled widgets when Tab moves the focus, and disabling a parent disables its
    // children, so this covers the text field as well.
    EXPECT_FALSE(nav->view()->widget()->isEnabled()) << "the covered screen leaves the focus chain";
    // Walks the tree anew on each call, since it differs while the alert is up and after it has
    // closed.
    auto reachable = [&] {
        std::set<QObject*> objects;
        collectReachable(QAccessible::queryAccessibleInterface(top), objects);
        return objects;
    };
    auto seen = reachable();
    EXPECT_TRUE(seen.count(alertWidget)) << "the alert is in the accessibility tree";
    EXPECT_FALSE(seen.count(nav->view()->widget())) << "the covered screen leaves the accessibility tree";
    EXPECT_FALSE(seen.count(field->widget()));
    std::set<QWidget*> reached;
    // Six presses are more than the two buttons, so the focus has to come round again and not run
    // out of the alert at the end. Each press goes to the widget that holds the focus at that
    // moment.
    for (int i = 0; i < 6; ++i) {
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(top->focusWidget(), &tab);
        EXPECT_TRUE(insideAlert()) << "Tab " << i;
        reached.insert(top->focusWidget());
    }
    // Without this, a Tab that did nothing would pass the loop too, as the focus would simply stay
    // inside the alert.
    EXPECT_GE(reached.size(), 2u) << "both action buttons are reached with Tab";
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers at once and leaves the event with the caller, so an event on the stack is
    // fine.
    QApplication::sendEvent(top->focusWidget(), &escape);
    driver.settle();
    // "leave" must be absent: Escape picks the action by its cancel style and runs no other.
    EXPECT_EQ(ran, std::vector<std::string>{"stay"});
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    // Closing the alert has to undo both effects on the screen, otherwise it would stay dead to
    // keys and to assistive tools.
    EXPECT_TRUE(nav->view()->widget()->isEnabled());
    seen = reachable();
    EXPECT_TRUE(seen.count(nav->view()->widget())) << "uncovered, the screen is back in the accessibility tree";
    EXPECT_TRUE(seen.count(field->widget()));
}

// Labels, buttons, fields and tabs expose their text as the accessible name unless they have a label of their own.
TEST(Accessibility, ShownTextsAreTheAccessibleNames) {
    // This test has no fixture to show a window, so it creates the application itself. Qt needs
    // one before the first widget is made.
    ui::Application::shared();
    ui::Label label(ui::Rect(0, 0, 100, 20), "Welcome");
    EXPECT_EQ(label.widget()->accessibleName().toStdString(), "Welcome");
    label.setText("Bye");
    // The name follows later changes of the text and is not fixed when the label is made.
    EXPECT_EQ(label.widget()->accessibleName().toStdString(), "Bye");
    ui::Button button(ui::ButtonType::System, ui::Rect(0, 0, 100, 40));
    button.setTitle("Sign in");
    EXPECT_EQ(button.widget()->accessibleName().toStdString(), "Sign in");
    EXPECT_NE(button.widget()->focusPolicy() & Qt::TabFocus, 0) << "buttons are reached with Tab";
    // The label is set between two titles: "Go" arrives last and still must not replace it as the
    // name.
    button.setAccessibilityLabel("Sign in to the community");
    button.setTitle("Go");
    EXPECT_EQ(button.widget()->accessibleName().toStdString(), "Sign in to the community");
    ui::TextField field(ui::Rect(0, 0, 100, 30));
    field.setText("anna");
    EXPECT_EQ(field.widget()->accessibleName().toStdString(), "anna");
    ui::TabBarController tabs;
    auto first = std::make_shared<ui::ViewController>();
    first->setTitle("News");
    tabs.setViewControllers({first});
    // Builds the tab bar's views without showing them in a window, so that there is a tree to
    // search below.
    tabs.loadViewIfNeeded();
    ui::View* tab = nullptr;
    // A std::function, because a lambda held in auto cannot call itself by name. It visits the
    // whole subtree and leaves tab null if nothing matches, which the assertion after the search
    // catches.
    std::function<void(ui::View&)> find = [&](ui::View& v) {
        if (v.accessibilityIdentifier() == "tab0") tab = &v;
        for (auto& s : v.subviews()) find(*s);
    };
    find(*tabs.view());
    ASSERT_NE(tab, nullptr);
    EXPECT_EQ(tab->widget()->accessibleName().toStdString(), "News");
}

}  // namespace

namespace {

// The keyboard answers an alert as a tap would; a key that names no action leaves it up.
TEST_F(AlertTest, KeysAnswerWithTheCancelOrTheOnlyAction) {
    // One key press against one set of actions. The actions are added in the order listed, and the
    // first of them is used to close an alert that the key left up.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, AlertActionStyle>> actions;
        int key;
        std::string answered;  // empty: the alert stays
    };
    // Escape takes the cancel action, or the only action if there is just one. Return and Enter
    // answer only when there is a single action. With "Keep" and "Delete", Escape finds neither a
    // cancel action nor a sole one, so the alert stays.
    const Case cases[] = {
        {"one button, Escape", {{"Ok", AlertActionStyle::Default}}, Qt::Key_Escape, "Ok"},
        {"one button, Return", {{"Ok", AlertActionStyle::Default}}, Qt::Key_Return, "Ok"},
        {"one button, Enter", {{"Ok", AlertActionStyle::Default}}, Qt::Key_Enter, "Ok"},
        {"cancel and retry, Escape",
         {{"Cancel", AlertActionStyle::Cancel}, {"Retry", AlertActionStyle::Default}},
         Qt::Key_Escape,
         "Cancel"},
        {"cancel and retry, Return",
         {{"Cancel", AlertActionStyle::Cancel}, {"Retry", AlertActionStyle::Default}},
         Qt::Key_Return,
         ""},
        {"two choices, Escape",
         {{"Keep", AlertActionStyle::Default}, {"Delete", AlertActionStyle::Destructive}},
         Qt::Key_Escape,
         ""},
    };
    // All cases run in the same window, so each pass must end with its alert closed before the
    // next is presented.
    for (const auto& c : cases) {
        std::string answered;
        auto alert = AlertController::alertControllerWithTitle("Title", "Message", AlertControllerStyle::Alert);
        for (const auto& [title, style] : c.actions)
            alert->addAction(AlertAction::actionWithTitle(title, style, [&](AlertAction& a) { answered = a.title(); }));
        nav->presentViewController(alert, true);
        driver.settle();
        // The key goes to whatever widget the alert gave the focus to, as a real key press would.
        QWidget* focus = driver.window()->widget()->focusWidget();
        ASSERT_TRUE(focus) << c.name;
        QKeyEvent key(QEvent::KeyPress, c.key, Qt::NoModifier);
        QApplication::sendEvent(focus, &key);
        driver.settle();
        EXPECT_EQ(answered, c.answered) << c.name;
        // Both sides must agree: the alert is gone exactly when an answer was expected. This also
        // catches a handler that ran while its alert stayed up.
        EXPECT_EQ(driver.presentedAlert() == nullptr, !c.answered.empty()) << c.name;
        // Clears away an alert that the key rightly left up. The handler now sets answered, but
        // only after it was checked, and the next pass starts with a fresh string.
        if (driver.presentedAlert()) {
            ASSERT_TRUE(driver.answerAlert(c.actions.front().first));
        }
    }
}

// A key the focused widget does not take still reaches the alert in front, wherever the focus was left.
TEST_F(AlertTest, KeysReachTheAlertInFrontAlsoWithTheFocusOutsideIt) {
    // The keys are cast to int because QKeyEvent takes an int, and a failure then prints the plain
    // number.
    for (int key : {int(Qt::Key_Escape), int(Qt::Key_Return)}) {
        // A counter, not a flag: a key handled both by a focused widget and by the window would
        // give 2.
        int answered = 0;
        auto alert = AlertController::alertControllerWithTitle("Saved", "", AlertControllerStyle::Alert);
        alert->addAction(AlertAction::actionWithTitle("Ok", AlertActionStyle::Default, [&](AlertAction&) { ++answered; }));
        nav->presentViewController(alert, true);
        driver.settle();
        QWidget* top = driver.window()->widget();
        // Moves the focus from the alert to the window's own widget, the situation under test.
        top->setFocus(Qt::OtherFocusReason);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // Qt passes an unhandled key up to the parents, never down to children. Sent to the top
        // widget, it reaches the alert only if the window hands it on.
        QApplication::sendEvent(top, &press);
        driver.settle();
        EXPECT_EQ(answered, 1) << key;
        EXPECT_EQ(driver.presentedAlert(), nullptr) << key;
    }
}

// Whole button titles: two buttons sit side by side only when both titles fit their half; a sheet with
// neither title nor message starts with its first action.
TEST_F(AlertTest, ButtonTitlesStayWholeAndSheetsHaveNoEmptyHeader) {
    // Collects the action buttons of the alert now shown by the start of their identifier. rfind
    // with position 0 matches only at the beginning. The pointers belong to that alert's views, so
    // the list is fetched again for each alert.
    auto buttonsOf = [&] {
        std::vector<ui::View*> buttons;
        for (ui::View* v : driver.visibleViews())
            if (v->accessibilityIdentifier().rfind("alertAction:", 0) == 0) buttons.push_back(v);
        return buttons;
    };
    auto alert = AlertController::alertControllerWithTitle("Unsaved changes", "Leave anyway?", AlertControllerStyle::Alert);
    alert->addAction(AlertAction::actionWithTitle("Cancel", AlertActionStyle::Cancel));
    alert->addAction(AlertAction::actionWithTitle("Leave without saving", AlertActionStyle::Destructive));
    nav->presentViewController(alert, true);
    driver.settle();
    auto buttons = buttonsOf();
    ASSERT_EQ(buttons.size(), 2u);
    for (ui::View* b : buttons) {
        auto* button = dynamic_cast<ui::Button*>(b);
        ASSERT_TRUE(button);
        // Allows the frame to be up to 16 points narrower than the size the button asks for: one
        // that asks for 180 passes at 164 or wider. Below that the title counts as cut.
        EXPECT_LE(button->sizeThatFits(ui::Size{}).width - 16, button->frame().width()) << button->title();
    }
    // Differing y values mean stacked buttons. "Leave without saving" does not fit half the box,
    // and one title that is too long is enough to stack both.
    EXPECT_NE(buttons[0]->frame().y(), buttons[1]->frame().y()) << "a long title puts the buttons one above the other";
    // Closed before the next alert is presented, so that buttonsOf finds the buttons of one alert
    // only.
    ASSERT_TRUE(driver.answerAlert("Cancel"));

    auto shortOnes = AlertController::alertControllerWithTitle("Delete?", "", AlertControllerStyle::Alert);
    shortOnes->addAction(AlertAction::actionWithTitle("No", AlertActionStyle::Cancel));
    shortOnes->addAction(AlertAction::actionWithTitle("Yes", AlertActionStyle::Default));
    nav->presentViewController(shortOnes, true);
    driver.settle();
    buttons = buttonsOf();
    ASSERT_EQ(buttons.size(), 2u);
    // The counterpart of the check above: stacking must depend on the titles and not happen for
    // every pair.
    EXPECT_EQ(buttons[0]->frame().y(), buttons[1]->frame().y()) << "short titles stay side by side";
    ASSERT_TRUE(driver.answerAlert("No"));

    // Title and message are both empty, the one combination in which no header is expected.
    auto sheet = AlertController::alertControllerWithTitle("", "", AlertControllerStyle::ActionSheet);
    sheet->addAction(AlertAction::actionWithTitle("Photo", AlertActionStyle::Default));
    sheet->addAction(AlertAction::actionWithTitle("Cancel", AlertActionStyle::Cancel));
    nav->presentViewController(sheet, true);
    driver.settle();
    buttons = buttonsOf();
    // Guards the call to front() below, which is undefined on an empty list.
    ASSERT_FALSE(buttons.empty());
    double top = buttons.front()->frame().y();
    // Takes the smallest y over all buttons, so the result does not rest on the order in which the
    // driver lists the views. The y is relative to the button's parent, so 0 is that parent's top
    // edge.
    for (ui::View* b : buttons) top = std::min(top, b->frame().y());
    EXPECT_EQ(top, 0) << "no empty band above the first action";
    ASSERT_TRUE(driver.answerAlert("Cancel"));
}

// A member's megabyte in an alert's title or message (a name, a text quoted back) shows its start, and the
// box with its buttons stays within the window.
TEST_F(AlertTest, AMegabyteTitleAndMessageShowTheirStartWithinTheWindow) {
    // Grows by 12 characters at a time until it reaches a million, ending at 1,000,008. The spaces
    // leave room for ordinary wrapping, so the text would run to a great many rows if it were laid
    // out whole.
    std::string words;
    while (words.size() < 1'000'000) words += "tachycardia ";
    // The same text serves as title and message, so the two together must leave room for the
    // button.
    auto alert = AlertController::alertControllerWithTitle(words, words, AlertControllerStyle::Alert);
    alert->addAction(AlertAction::actionWithTitle("OK", AlertActionStyle::Default));
    nav->presentViewController(alert, true);
    driver.settle();
    // The box belongs to the alert, so it is measured before the alert is answered.
    const ui::View* box = driver.find("alertBox");
    ASSERT_TRUE(box);
    // The limit is the height of the root view, which fills the window, so no fixed number of
    // points is assumed.
    EXPECT_LE(box->frame().height(), driver.window()->rootViewController()->view()->frame().height());
    EXPECT_TRUE(driver.find("alertAction:OK"));
    // The button must still work, not only exist: an alert that could not be answered would block
    // the screen under it.
    ASSERT_TRUE(driver.answerAlert("OK"));
}

}  // namespace
