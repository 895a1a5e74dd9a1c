#include "platform/text/rich_text_label.h"

#include <QPainter>

#include "platform/foundation/dispatch.h"
#include "platform/text/link_detector.h"
#include "platform/ui/application.h"

namespace text {

namespace {
// One queue for every label's background layouts: they finish in the order asked (an older text
// never outlives the newest one's layout) and never shape text on two threads at once.
pf::DispatchQueue& layoutQueue() {
    static const auto queue = pf::makeSerialQueue("text.layout");
    return *queue;
}
}  // namespace

RichTextLabel::RichTextLabel(ui::Rect frame) : ui::View(frame) {}

RichTextLabel::~RichTextLabel() = default;

TextContainer RichTextLabel::containerFor(ui::Size size) const {
    TextContainer c = TextContainer::withSize(ui::Size{size.width > 0 ? size.width : 1e6, 1e6});
    c.maximumNumberOfRows = numberOfLines_;
    return c;
}

void RichTextLabel::setTextLayout(std::shared_ptr<const TextLayout> layout) {
    ++generation_;
    ++textVersion_;
    layout_ = std::move(layout);
    text_ = layout_ ? layout_->text() : AttributedString();
    setNeedsDisplay();
}

void RichTextLabel::setAttributedText(const AttributedString& text) {
    text_ = text;
    ++textVersion_;
    relayout();
}

void RichTextLabel::relayout() {
    unsigned long generation = ++generation_;
    TextContainer container = containerFor(frame().size);
    if (!async_ && frame().width() <= 0 && !text_.qstring().isEmpty()) {
        // A row's label gets its text before its width: laid out when placed (a long text costs its
        // shaping at every layout).
        layout_.reset();
        setNeedsDisplay();
        return;
    }
    if (!async_) {
        layout_ = TextLayout::make(container, text_);
        setNeedsDisplay();
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    AttributedString text = text_;
    layoutQueue().async([this, alive, generation, container, text] {
        auto made = TextLayout::make(container, text);
        pf::mainQueue().async([this, alive, generation, made] {
            if (alive.expired() || generation != generation_) return;
            layout_ = made;
            setNeedsDisplay();
        });
    });
}

void RichTextLabel::layoutSubviews() {
    if (layout_ ? std::abs(layout_->container().size.width - containerFor(frame().size).size.width) > 0.5
                : !async_ && frame().width() > 0 && !text_.qstring().isEmpty())
        relayout();
}

ui::Size RichTextLabel::sizeThatFits(ui::Size size) const {
    const TextContainer container = containerFor(size);
    Measured& m = measured_;
    if (m.textVersion != textVersion_ || m.width != container.size.width || m.height != container.size.height ||
        m.lines != container.maximumNumberOfRows) {
        m = Measured{textVersion_, container.size.width, container.size.height, container.maximumNumberOfRows,
                     TextLayout::make(container, text_)->boundingSize()};
    }
    return m.size;
}

bool RichTextLabel::tapAt(ui::Point point) {
    if (!layout_) return false;
    if (const Highlight* h = layout_->highlightAt(point)) {
        if (highlightTapAction_) {
            Highlight copy = *h;
            highlightTapAction_(*this, layout_->text(), copy.range, copy);
            return true;
        }
    }
    if (auto link = layout_->linkAt(point)) {
        if (isOpenableLink(link->second)) ui::Application::shared().openLinkURL(link->second);
        return true;  // an address that may not be opened is still a link: nothing else takes the tap
    }
    return false;
}

void RichTextLabel::draw(QPainter& painter) {
    if (layout_) layout_->draw(painter, ui::Point{});
}

}  // namespace text
