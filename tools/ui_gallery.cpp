// Screenshots of the UI kit's list, text and carousel pieces for the README:
//   QT_QPA_PLATFORM=offscreen build/tools/pendrake-gallery docs
// writes gallery-chat-list.png and gallery-carousel.png into the folder.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/text/link_detector.h"
#include "platform/text/markdown.h"
#include "platform/text/rich_text_label.h"
#include "platform/ui/application.h"
#include "platform/ui/carousel_view.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/growing_text_view.h"
#include "platform/ui/label.h"
#include "platform/ui/search_bar.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/window.h"

namespace {

// Builds two screens in one window and saves each to a PNG, the chat first and then the carousel.
// Message data lives in Chat and goes through bubbleText twice: BubbleLayout measures it to set
// row heights, and BubbleCell lays it out again to size and draw the bubble. The two passes agree
// only while they use the same text, width and 0.7 factor. Slides feeds the carousel in the same
// data-source manner. main drives it all in sequence, letting the test driver settle before it
// reads a computed height or takes a picture.
constexpr double kWidth = 390;

struct Message {
    std::string text;
    bool mine;
};

// Shared by measuring and drawing, so a change of font or parsing here alters row heights and
// bubbles together. Link detection runs on the string the Markdown parser has already processed,
// and uses the parser's link colour so both kinds of link match.
text::AttributedString bubbleText(const Message& m) {
    text::AttributedString s(m.text, ui::Font::system(16), m.mine ? ui::Color::whiteColor() : ui::Color::blackColor());
    text::MarkdownParser markdown;
    // Own bubbles have a systemBlue background, on which systemBlue links would vanish, hence the
    // pale blue.
    markdown.linkTextColor = m.mine ? ui::Color::rgb(0xDDEEFF) : ui::Color::systemBlue();
    markdown.parseText(s);
    text::addDetectedLinks(s, markdown.linkTextColor);
    return s;
}

// A chat bubble: a rich-text label on a rounded background, right for mine.
class BubbleCell : public ui::CollectionViewCell {
public:
    BubbleCell() {
        bubble = std::make_shared<ui::View>();
        bubble->setCornerRadius(14);
        bubble->setClipsToBounds(true);
        label = std::make_shared<text::RichTextLabel>();
        bubble->addSubview(label);
        contentView().addSubview(bubble);
    }
    // Sets every property that depends on the message, so a reused cell keeps nothing from its
    // previous row.
    void show(const Message& m, double width) {
        // Text wraps at 70% of the row, 273 for a width of 390; the height of 1e6 is in effect no
        // limit.
        auto layout = text::TextLayout::make(text::TextContainer::withSize({width * 0.7, 1e6}), bubbleText(m));
        ui::Size s = layout->boundingSize();
        // The 36 is 24 of side padding plus a 12 margin. For text 100 wide in a 390 row, x is 254
        // and the bubble ends at 254 + 124 = 378, which mirrors the left margin of 12 on the other
        // side.
        double x = m.mine ? width - s.width - 36 : 12;
        bubble->setFrame(ui::Rect(x, 4, s.width + 24, s.height + 16));
        bubble->setBackgroundColor(m.mine ? ui::Color::systemBlue() : ui::Color::rgb(0xE9E9EB));
        label->setFrame(ui::Rect(12, 8, s.width, s.height));
        label->setTextLayout(layout);
    }
    std::shared_ptr<ui::View> bubble;
    std::shared_ptr<text::RichTextLabel> label;
};

// Rows as tall as their bubbles, stacked from item 0 (the newest, shown at the bottom when flipped).
class BubbleLayout : public ui::CollectionViewLayout {
public:
    // Keeps a reference, not a copy, so the vector must outlive the layout.
    explicit BubbleLayout(const std::vector<Message>& messages) : messages_(messages) {}
    // Rebuilds the frames and total size that the query methods below read, so it has to run
    // before them and again whenever the messages or the width change.
    void prepareLayout() override {
        frames_.clear();
        double y = 8, w = collectionView()->bounds().width();
        for (const auto& m : messages_) {
            // The 24 is the bubble's 16 of vertical padding plus 4 above and 4 below it. Text 20
            // high gives a row of 44 holding a bubble of 36, and neighbouring bubbles end up 8
            // apart.
            double h = text::sizeThatFits(bubbleText(m), {w * 0.7, 1e6}).height + 24;
            frames_.push_back(ui::Rect(0, y, w, h));
            y += h;
        }
        size_ = ui::Size{w, y + 8};
    }
    ui::Size collectionViewContentSize() const override { return size_; }
    std::vector<ui::LayoutAttributes> layoutAttributesForElementsInRect(const ui::Rect& rect) const override {
        std::vector<ui::LayoutAttributes> out;
        for (std::size_t i = 0; i < frames_.size(); ++i)
            if (frames_[i].intersects(rect)) out.push_back(attributes(int(i)));
        return out;
    }
    std::optional<ui::LayoutAttributes> layoutAttributesForItemAtIndexPath(ui::IndexPath ip) const override {
        // A row without a prepared frame gives no attributes, which also covers calls made while
        // frames_ is empty.
        if (ip.row < 0 || ip.row >= int(frames_.size())) return std::nullopt;
        return attributes(ip.row);
    }

private:
    ui::LayoutAttributes attributes(int row) const {
        ui::LayoutAttributes a;
        // The section is fixed at 0, and the row doubles as the index into frames_.
        a.indexPath = ui::IndexPath{0, row};
        a.frame = frames_[std::size_t(row)];
        return a;
    }

    const std::vector<Message>& messages_;
    std::vector<ui::Rect> frames_;
    ui::Size size_;
};

class Chat : public ui::CollectionViewDataSource {
public:
    // Newest first: item 0 gets the smallest y in the layout, and the flipped list puts it at the
    // bottom, with the greeting, the oldest, uppermost.
    std::vector<Message> messages = {
        {"See you at **eight** then 👍", true},
        {"Perfect. The agenda is at https://example.org/agenda, call +39 055 123 4567 if you are late.", false},
        {"Can we move the meeting to *eight*?", true},
        {"Sure, write to `office@example.org` or just reply here.", false},
        {"Hello! Are you coming tonight?", false},
    };
    int numberOfItemsInSection(ui::CollectionView&, int) override { return int(messages.size()); }
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView& cv, ui::IndexPath ip) override {
        // The static cast checks nothing at run time; it relies on main registering BubbleCell
        // under this same "bubble" identifier.
        auto cell = std::static_pointer_cast<BubbleCell>(cv.dequeueReusableCell("bubble", ip));
        // This width has to equal the bounds width used in prepareLayout, or the text could wrap
        // into more lines than the row has room for.
        cell->show(messages[std::size_t(ip.row)], cv.frame().width());
        return cell;
    }
};

class Slides : public ui::CarouselDataSource {
public:
    int numberOfItemsInCarousel(ui::CarouselView&) override { return 7; }
    std::shared_ptr<ui::View> viewForItemAtIndex(ui::CarouselView&, int index, std::shared_ptr<ui::View> reusing) override {
        // The cast gives null both when there is no view to reuse and when it is not a Label;
        // either way a new one is made. All the styling below is applied to reused labels too, so
        // none of it carries over from another slide.
        auto label = std::dynamic_pointer_cast<ui::Label>(reusing);
        if (!label) label = std::make_shared<ui::Label>(ui::Rect(0, 0, 170, 230));
        static const unsigned colours[] = {0x5AC8FA, 0xFF9500, 0x4CD964, 0xFF2D55, 0x5856D6, 0xFFCC00, 0x8E8E93};
        label->setBackgroundColor(ui::Color::rgb(colours[index % 7]));
        label->setCornerRadius(12);
        label->setTextAlignment(ui::TextAlignment::Center);
        label->setTextColor(ui::Color::whiteColor());
        label->setFont(ui::Font::boldSystem(22));
        label->setText("Slide " + std::to_string(index + 1));
        return label;
    }
};

}  // namespace

int main(int argc, char** argv) {
    pf::QueueShutdown queueShutdown;  // pool work stops before static destruction
    // The final 0 keeps a value already set in the environment, so the caller can pick another
    // platform. It must be set before Qt starts up and reads it.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::string folder = argc > 1 ? argv[1] : "docs";
    pf::MainRunLoop::bindToCurrentThread();
    ui::Screen::setMainBounds(ui::Rect(0, 0, kWidth, 700));
    ui::TestDriver driver;

    // The chat list: search bar, an inverted list of rich-text bubbles, the growing input.
    Chat chat;
    auto screen = std::make_shared<ui::ViewController>();
    driver.showWindow(screen);
    auto root = screen->view();
    root->setBackgroundColor(ui::Color::whiteColor());
    auto search = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, kWidth, 0));
    search->setPlaceholder("Search messages");
    root->addSubview(search);
    // Spans y from 44 to 600, leaving the top strip to the search bar and the bottom 100 to the
    // input.
    auto list = std::make_shared<ui::CollectionView>(ui::Rect(0, 44, kWidth, 700 - 44 - 100),
                                                     std::make_shared<BubbleLayout>(chat.messages));
    list->registerClass<BubbleCell>("bubble");
    list->setTransform(ui::AffineTransform::verticalFlip());
    // The list is given the address of a local, so chat must stay alive while the list can still
    // ask for cells.
    list->setDataSource(&chat);
    root->addSubview(list);
    auto input = std::make_shared<ui::GrowingTextView>(ui::Rect(10, 700 - 90, kWidth - 20, 36));
    input->setAnimateHeightChange(false);
    input->setBorder(1, ui::Color::lightGrayColor());
    input->setCornerRadius(8);
    input->setPlaceholder("Message");
    root->addSubview(input);
    driver.settle();
    driver.type(input->internalTextView(), "A reply that is long enough to wrap onto a second line");
    // Lets the typed text wrap and the input grow before its height is read below.
    driver.settle();
    // Moves the grown input so its bottom edge sits at 690, 10 above the window's edge. A height
    // of 56, for example, puts its top at 634.
    input->setFrame(ui::Rect(10, 700 - 10 - input->frame().height(), kWidth - 20, input->frame().height()));
    driver.settle();
    int failures = 0;
    if (auto err = driver.saveScreenshot(folder + "/gallery-chat-list.png")) {
        std::fprintf(stderr, "%s\n", err->description.c_str());
        // A failed save is counted rather than ending the run, so the second picture is still
        // attempted.
        ++failures;
    }

    // The carousel and a rich-text label with links and a highlight.
    Slides slides;
    auto second = std::make_shared<ui::ViewController>();
    // Replaces the chat in the same window, so the first screenshot has to be saved before this.
    driver.window()->setRootViewController(second);
    second->view()->setBackgroundColor(ui::Color::whiteColor());
    auto carousel = std::make_shared<ui::CarouselView>(ui::Rect(0, 40, kWidth, 300));
    carousel->setDataSource(&slides);
    // Indexes start at 0, so this selects the label reading "Slide 3", with neighbours on both
    // sides.
    carousel->setCurrentItemIndex(2);
    second->view()->addSubview(carousel);
    text::AttributedString about(
        "Slide shows turn with a swipe. **Tap** a slide to open it, or read more at https://example.org/slides "
        "and mail questions to help@example.org.",
        ui::Font::system(17));
    text::MarkdownParser().parseText(about);
    text::addDetectedLinks(about, ui::Color::systemBlue());
    // The range covers "Slide shows", 11 characters. It lies ahead of the ** markers, so Markdown
    // parsing does not shift it.
    about.addHighlight(text::Highlight::over(text::Range{0, 11}, nullptr, ui::Color::rgb(0xFFF3B0)));
    auto label = std::make_shared<text::RichTextLabel>(ui::Rect(20, 380, kWidth - 40, 200));
    label->setAttributedText(about);
    second->view()->addSubview(label);
    driver.settle();
    if (auto err = driver.saveScreenshot(folder + "/gallery-carousel.png")) {
        std::fprintf(stderr, "%s\n", err->description.c_str());
        ++failures;
    }
    // Any failed screenshot makes the exit status 1, so a calling script can notice it.
    return failures ? 1 : 0;
}
