// The growing text view grows line by line up to its limit and tells its
// delegate before each height change; the search bar reports typing, Return
// and Cancel.
#include "platform/ui/growing_text_view.h"

#include <gtest/gtest.h>

#include "platform/ui/search_bar.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Both delegate roles write into one events list, so an expectation on that list fixes the order
// of the calls as well as their content.
class Recorder : public ui::GrowingTextViewDelegate, public ui::SearchBarDelegate {
public:
    std::vector<std::string> events;
    std::vector<double> heights;
    // Compares the view's current height with the announced one, so a call that comes after the
    // resize, or one that announces the height the view already has, fails inside the callback.
    void growingTextViewWillChangeHeight(ui::GrowingTextView& v, double h) override {
        heights.push_back(h);
        events.push_back("willChangeHeight");
        EXPECT_NE(v.frame().height(), h) << "told after the change";
    }
    void growingTextViewDidChange(ui::GrowingTextView& v) override { events.push_back("changed:" + v.text()); }
    // Refuses a change only when the replacement text is exactly "#"; other text, including an
    // empty string, is let through.
    bool growingTextViewShouldChangeTextInRange(ui::GrowingTextView&, ui::TextRange, const std::string& t) override {
        return t != "#";
    }
    void searchBarTextDidChange(ui::SearchBar&, const std::string& t) override { events.push_back("search:" + t); }
    void searchBarSearchButtonClicked(ui::SearchBar& b) override { events.push_back("go:" + b.text()); }
    void searchBarCancelButtonClicked(ui::SearchBar&) override { events.push_back("cancel"); }
};

class GrowingTextViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        screen = std::make_shared<ui::ViewController>();
        driver.showWindow(screen);
        input = std::make_shared<ui::GrowingTextView>(ui::Rect(10, 300, 200, 36));
        input->setAccessibilityIdentifier("composer");
        input->setPlaceholder("Message");
        // Without animation the tests can read the new frame height straight after typing.
        input->setAnimateHeightChange(false);
        input->setDelegate(&recorder);
        screen->view()->addSubview(input);
        // The 36 points passed in need not match the height of one line of text. Fitting the view
        // here, before the lists are cleared, keeps that first adjustment out of what the tests
        // record.
        input->refreshHeight();
        driver.settle();
        recorder.events.clear();
        recorder.heights.clear();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> screen;
    std::shared_ptr<ui::GrowingTextView> input;
    Recorder recorder;
};

TEST_F(GrowingTextViewTest, GrowsLineByLineUpToTheLimitAndShrinksBack) {
    // Heights are measured and compared with each other instead of with fixed numbers, so the test
    // does not depend on the font.
    double one = input->frame().height();
    EXPECT_TRUE(driver.findByText("Message")) << "placeholder shown while empty";
    input->setMaxNumberOfLines(3);
    ASSERT_TRUE(driver.type(input->internalTextView(), "first"));
    EXPECT_FALSE(driver.findByText("Message"));
    EXPECT_EQ(input->frame().height(), one);
    driver.type(input->internalTextView(), "\nsecond");
    double two = input->frame().height();
    EXPECT_GT(two, one);
    // This makes five lines against a limit of three, so only "third" still adds height.
    driver.type(input->internalTextView(), "\nthird\nfourth\nfifth");
    double capped = input->frame().height();
    EXPECT_NEAR(capped - two, two - one, 1) << "three lines at most";
    // "first" fits the starting height and "fourth" and "fifth" lie past the limit, so exactly two
    // height changes are announced.
    EXPECT_EQ(recorder.heights, (std::vector<double>{two, capped}));
    EXPECT_EQ(recorder.events.back(), "changed:first\nsecond\nthird\nfourth\nfifth");

    input->setText("");
    EXPECT_EQ(input->frame().height(), one);
    EXPECT_TRUE(driver.findByText("Message"));
}

TEST_F(GrowingTextViewTest, SelectedRangeRefusedChangesAndResigning) {
    driver.type(input->internalTextView(), "héllo 👋");
    input->setSelectedRange(ui::TextRange{1, 4});
    EXPECT_EQ(input->selectedRange(), (ui::TextRange{1, 4}));
    // The text is 8 units long, 6 before the emoji and 2 for it, so a range starting at 6 keeps a
    // length of 8 - 6 = 2.
    input->setSelectedRange(ui::TextRange{6, 100});  // clipped to the end (the emoji is two units)
    EXPECT_EQ(input->selectedRange(), (ui::TextRange{6, 2}));
    driver.type(input->internalTextView(), "#");  // the delegate refuses it
    EXPECT_EQ(input->text(), "héllo 👋");
    EXPECT_TRUE(input->isFirstResponder());
    input->resignFirstResponder();
    driver.settle();
    EXPECT_FALSE(input->isFirstResponder());
}

TEST_F(GrowingTextViewTest, SearchBarReportsTypingReturnAndCancel) {
    // The height of 0 is deliberate: the bar must take its own fixed height whatever the frame
    // says.
    auto bar = std::make_shared<ui::SearchBar>(ui::Rect(0, 100, 390, 0));
    EXPECT_EQ(bar->frame().height(), ui::SearchBar::kHeight);
    bar->setDelegate(&recorder);
    bar->setPlaceholder("Search");
    screen->view()->addSubview(bar);
    EXPECT_FALSE(driver.find("searchCancel"));
    bar->setShowsCancelButton(true);
    ASSERT_TRUE(driver.type("searchField", "ab"));
    driver.pressReturn(bar->searchField());
    ASSERT_TRUE(driver.tap("searchCancel"));
    bar->setText("by code");  // not reported
    // Each typed character gives its own report with the whole text so far, and Cancel adds no
    // text change of its own.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"search:a", "search:ab", "go:ab", "cancel"}));
    EXPECT_EQ(bar->text(), "by code");
}

}  // namespace
