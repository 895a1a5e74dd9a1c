// Text inputs: the delegate sees every typed change as a UTF-16 range of the
// current text and its replacement, and can refuse it.
#include <gtest/gtest.h>

#include <QWidget>

#include "platform/foundation/unicode.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Checks what text fields and text views offer their delegates as the driver types, deletes and
// presses return. Each keystroke becomes a Change, a range in UTF-16 units plus its replacement,
// which LimitDelegate records and then accepts or refuses. The fixture puts one field on a shown
// screen with that delegate attached, and tests compare the recorded list with the resulting text.
// LimitDelegate keeps its own length count, so a test that sets text by code and then types must
// bring the count into line first.
struct Change {
    ui::TextRange range;
    std::string replacement;
    bool operator==(const Change&) const = default;
};

// Lets a failed comparison print readable changes, for example {1,0 "😀"} for an emoji inserted
// after one character.
std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << "{" << c.range.location << "," << c.range.length << " \"" << c.replacement << "\"}";
}

// Records changes; refuses any that would make the text longer than `limit` UTF-16 units.
class LimitDelegate : public ui::TextFieldDelegate, public ui::TextViewDelegate {
public:
    std::size_t limit = 1000;
    // Length of the text as this delegate believes it to be. It moves only on accepted changes,
    // and one count serves whichever input is attached, so two inputs should not be typed into in
    // turn.
    std::size_t currentUnits = 0;
    std::vector<Change> changes;
    int returns = 0;
    bool answerReturn = false;
    int began = 0, ended = 0;

    bool accept(ui::TextRange range, const std::string& replacement) {
        // Recorded before the limit is checked, so refused changes appear in the list too.
        changes.push_back({range, replacement});
        std::size_t added = pf::unicode::utf16Length(replacement);
        // The arithmetic is unsigned: if the count lags behind the text, deleting one unit from a
        // count of 0 wraps to a huge number and is refused. Normally, an emoji typed after "ab"
        // gives 2 - 0 + 2 = 4.
        std::size_t next = currentUnits - range.length + added;
        if (next > limit) return false;
        currentUnits = next;
        return true;
    }
    bool shouldChangeCharactersInRange(ui::TextField&, ui::TextRange range, const std::string& replacement) override {
        return accept(range, replacement);
    }
    bool shouldChangeTextInRange(ui::TextView&, ui::TextRange range, const std::string& replacement) override {
        return accept(range, replacement);
    }
    // Counts each request. The answer decides whether the field goes on to send
    // EditingDidEndOnExit.
    bool textFieldShouldReturn(ui::TextField&) override {
        ++returns;
        return answerReturn;
    }
    void textFieldDidBeginEditing(ui::TextField&) override { ++began; }
    void textFieldDidEndEditing(ui::TextField&) override { ++ended; }
};

class TextInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        field = std::make_shared<ui::TextField>(ui::Rect(20, 100, 300, 40));
        field->setAccessibilityIdentifier("field");
        field->setDelegate(&delegate);
        screen->view()->addSubview(field);
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::TextField> field;
    LimitDelegate delegate;
};

TEST_F(TextInputTest, TypedEmojiCountAsTwoUnitsAndBackspaceRemovesTheWholePair) {
    ASSERT_TRUE(driver.type(*field, "a😀b"));
    EXPECT_EQ(field->text(), "a😀b");
    // The emoji is a surrogate pair, so "b" lands at 1 + 2 = 3 although it is only the third
    // character.
    std::vector<Change> expected = {{{0, 0}, "a"}, {{1, 0}, "😀"}, {{3, 0}, "b"}};
    EXPECT_EQ(delegate.changes, expected);

    delegate.changes.clear();
    ASSERT_TRUE(driver.pressBackspace(*field, 2));
    EXPECT_EQ(field->text(), "a");
    // Deletions arrive from the end: "b" as one unit at 3, then the emoji as a single change of
    // two units at 1, so no half pair is ever left behind.
    expected = {{{3, 1}, ""}, {{1, 2}, ""}};
    EXPECT_EQ(delegate.changes, expected);
}

TEST_F(TextInputTest, AFlagIsOneKeystrokeOfFourUnits) {
    ASSERT_TRUE(driver.type(*field, "🇮🇹"));
    // A flag is two regional indicator code points of two units each, yet it must be offered
    // whole, as one change.
    std::vector<Change> expected = {{{0, 0}, "🇮🇹"}};
    EXPECT_EQ(delegate.changes, expected);
}

TEST_F(TextInputTest, RefusedChangeLeavesTheTextAsItWas) {
    delegate.limit = 3;
    // Typing still counts as successful when the delegate refuses a character; the driver carries
    // on with the next one.
    ASSERT_TRUE(driver.type(*field, "ab😀c"));
    // "ab" fits, the emoji would make 4 units, "c" fits.
    EXPECT_EQ(field->text(), "abc");
    ASSERT_EQ(delegate.changes.size(), 4u);
    EXPECT_EQ(delegate.changes[2], (Change{{2, 0}, "😀"}));
    // "c" is offered at 2 again because the refused emoji did not move the cursor, and 2 + 1 = 3
    // is still within the limit.
    EXPECT_EQ(delegate.changes[3], (Change{{2, 0}, "c"}));
}

TEST_F(TextInputTest, RepeatedCharacterIsReportedWhereTheCursorIs) {
    field->setText("aa");
    // setText does not go through the delegate, so the count is set by hand to match "aa".
    delegate.currentUnits = 2;
    // The cursor sits at the end after setText: the new "a" is the third one.
    ASSERT_TRUE(driver.type(*field, "a"));
    ASSERT_EQ(delegate.changes.size(), 1u);
    // Comparing "aa" with "aaa" cannot tell which "a" is new, so the location has to come from the
    // cursor.
    EXPECT_EQ(delegate.changes[0], (Change{{2, 0}, "a"}));
}

TEST_F(TextInputTest, TextSetByCodeIsNotOffered) {
    field->setText("preset 😀");
    EXPECT_TRUE(delegate.changes.empty());
    EXPECT_EQ(field->text(), "preset 😀");
}

TEST_F(TextInputTest, ReturnAsksTheDelegateAndEditingEnds) {
    int exits = 0;
    field->addTarget(ui::EditingDidEndOnExit, [&](ui::Control&) { ++exits; });
    ASSERT_TRUE(driver.type(*field, "x"));
    EXPECT_EQ(delegate.began, 1);
    ASSERT_TRUE(driver.pressReturn(*field));
    EXPECT_EQ(delegate.returns, 1);
    EXPECT_EQ(exits, 0);  // the delegate said no
    delegate.answerReturn = true;
    driver.pressReturn(*field);
    EXPECT_EQ(exits, 1);
    screen->view()->endEditing(true);
    // One end is reported in total, across the accepted return and the explicit endEditing.
    EXPECT_EQ(delegate.ended, 1);
    EXPECT_FALSE(field->isFirstResponder());
}

TEST_F(TextInputTest, SecureEntryAndPlaceholder) {
    field->setSecureTextEntry(true);
    field->setPlaceholder("password");
    ASSERT_TRUE(driver.type(*field, "secret"));
    EXPECT_TRUE(field->isSecureTextEntry());
    EXPECT_EQ(field->text(), "secret");
    EXPECT_EQ(field->placeholder(), "password");
    // What shows, and what assistive tools read, is one mark per character, never the password.
    field->setText("s3cret!");
    // Seven marks for the seven characters of "s3cret!".
    EXPECT_EQ(field->displayedText(), "\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(field->widget()->accessibleName().toStdString().find("s3cret"), std::string::npos);
    EXPECT_EQ(driver.findByText("s3cret!"), nullptr);
}

TEST_F(TextInputTest, TextViewOffersChangesAndReportsItsHeight) {
    auto view = std::make_shared<ui::TextView>(ui::Rect(20, 200, 200, 40));
    view->setDelegate(&delegate);
    screen->view()->addSubview(view);
    // Measured while the view is empty, as the baseline for the growth check at the end.
    double oneLine = view->contentHeight();
    ASSERT_TRUE(driver.type(*view, "hi😀"));
    EXPECT_EQ(view->text(), "hi😀");
    std::vector<Change> expected = {{{0, 0}, "h"}, {{1, 0}, "i"}, {{2, 0}, "😀"}};
    EXPECT_EQ(delegate.changes, expected);
    // "hi😀" is already 1 + 1 + 2 = 4 units, so even the newline would make 5 and is refused.
    delegate.limit = 4;
    driver.type(*view, "\nmore");
    EXPECT_EQ(view->text(), "hi😀");  // every further character would pass the limit
    delegate.limit = 1000;
    driver.type(*view, "\nsecond line");
    EXPECT_GT(view->contentHeight(), oneLine);
}

// Records what the input shows while a change is offered.
class SeenTextDelegate : public ui::TextFieldDelegate, public ui::TextViewDelegate {
public:
    std::vector<std::string> seen;
    bool shouldChangeCharactersInRange(ui::TextField& field, ui::TextRange, const std::string&) override {
        // Reads the text back from inside the callback, which would expose an input that applied
        // the change before asking.
        seen.push_back(field.text());
        return true;
    }
    bool shouldChangeTextInRange(ui::TextView& view, ui::TextRange, const std::string&) override {
        seen.push_back(view.text());
        return true;
    }
};

TEST_F(TextInputTest, WhileAChangeIsOfferedTheInputStillShowsTheTextBeforeIt) {
    SeenTextDelegate seen;
    field->setDelegate(&seen);
    ASSERT_TRUE(driver.type(*field, "ab"));
    // One entry per keystroke, each a step behind: empty before "a", then "a" before "b".
    EXPECT_EQ(seen.seen, (std::vector<std::string>{"", "a"}));
    EXPECT_EQ(field->text(), "ab");

    auto view = std::make_shared<ui::TextView>(ui::Rect(20, 200, 300, 100));
    screen->view()->addSubview(view);
    SeenTextDelegate seenInView;
    view->setDelegate(&seenInView);
    ASSERT_TRUE(driver.type(*view, "xy"));
    EXPECT_EQ(seenInView.seen, (std::vector<std::string>{"", "x"}));
    EXPECT_EQ(view->text(), "xy");
    // The inputs outlive these delegates.
    view->setDelegate(nullptr);
    field->setDelegate(&delegate);
}

}  // namespace
