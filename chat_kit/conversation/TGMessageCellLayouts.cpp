/*
 * Turns one chat message into styled strings, a stretchable background and a set of frames, so
 * that a cell only has to copy them. Constructors prepare the strings first and call
 * calculateLayout last, because it measures what they prepared. For bubbles, measure() collects
 * widths and flags, textMessageGeometry or pictureMessageGeometry turns those numbers into frames,
 * and applyGeometry stores them with the row height. System and day rows skip that path and centre
 * a single label through placeCentred. Calling calculateLayout again reuses the stored strings; it
 * does not read the message's text again.
 */
#include "chat_kit/conversation/TGMessageCellLayouts.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include <QImage>
#include <QPainter>

#include "screen_parts/MyUtils.h"
#include "chat_kit/ORVOrvane.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/date.h"
#include "platform/foundation/json_text.h"
#include "platform/text/link_detector.h"
#include "platform/text/markdown.h"
#include "platform/ui/image.h"
#include "platform/ui/text_size.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyPendrake.h"

namespace chat_kit {

namespace {

using pf::textOf;

// Single precision, as the stored numbers are read.
double numberOf(const pf::Json& value) {
    // Anything that is not a JSON number becomes 0, which pictureSize then treats as a side
    // without a usable ratio.
    return value.is_number() ? double(float(value.get<double>())) : 0;
}

// No limit in either direction, so that sender names and times are measured at their natural,
// unwrapped width.
const ui::Size kHuge{DBL_MAX, DBL_MAX};

ui::ResizableImage bubblePicture(const std::string& name) {
    // A picture that cannot be found gives an empty image instead of a failure. The caps keep 15
    // at top and bottom and 17 at each side unstretched, which preserves the corners when the
    // bubble grows.
    auto image = ui::Image::named(name + ".png");
    return ui::resizableImageWithCapInsets(image.value_or(ui::Image()), ui::EdgeInsets{15, 17, 15, 17});
}

}  // namespace

// MARK: - Line spacing

double TGTextLinePositionModifier::heightForLineCount(unsigned count) const {
    // Without this case, no rows would still yield the padding plus one line. For two rows at 17
    // points the sum is 4 + 17 + 22.78 = 43.78. The 0.86 share is the part above the first
    // baseline, as in baselineOfRow, and the 0.14 share lies below the last one, so the two
    // functions must change together.
    if (count == 0) return 0;
    double p = pointSize;
    return paddingTop + paddingBottom + 0.86 * p + 0.14 * p + (count - 1) * p * lineHeightMultiple;
}

// Each line is moved so that its baseline, not its top, lands on the grid. Lines with different
// ascents therefore keep equal spacing: at 17 points the first baselines are at 16.62 and 39.4.
void TGTextLinePositionModifier::modifyLines(std::vector<text::Line>& lines) const {
    for (std::size_t row = 0; row < lines.size(); ++row) {
        auto& line = lines[row];
        line.rect.origin.y = baselineOfRow(int(row)) - line.ascent;
    }
}

text::TextContainer TGTextLinePositionModifier::container(ui::Size size) const {
    auto container = text::TextContainer::withSize(size);
    // The hook captures a copy, because callers build the modifier as a local and the container
    // may outlive it.
    TGTextLinePositionModifier self = *this;
    container.linePositionModifier = [self](std::vector<text::Line>& lines, const text::TextContainer&) {
        self.modifyLines(lines);
    };
    return container;
}

// MARK: - Geometry

double bubbleLeftInset(bool outgoing) {
    return outgoing ? 10 : 15;
}
double bubbleRightInset(bool outgoing) {
    return outgoing ? 15 : 10;
}
double maxTextWidth(double width, bool outgoing) {
    // The two insets add up to 25 in either direction, so a 400 wide cell allows 300 - 25 = 275
    // for incoming and outgoing text alike.
    return std::ceil(0.75 * width) - bubbleLeftInset(outgoing) - bubbleRightInset(outgoing);
}

// Works on plain numbers only. The bubble frame is in cell coordinates, while the text, time and
// status frames count from the bubble's corner. Example: an outgoing, not failed message in a 400
// wide cell, text 100.2 wide on two rows at 17 points, time 30 wide, margins 4 above and below and
// 2 at the sides. The text box is 101 x 44, the bubble 10 + 101 + 15 = 126 wide and 44 + 35 = 79
// high, its left edge is at 400 - 2 - 126 = 272, and the row is 87 high.
TGBubbleGeometry textMessageGeometry(const TGBubbleMeasure& m) {
    TGBubbleGeometry g;
    const double l = bubbleLeftInset(m.outgoing), r = bubbleRightInset(m.outgoing);
    const double x = maxTextWidth(m.width, m.outgoing);
    double uw = m.showsUsername ? m.usernameWidth : 0;
    double uh = m.showsUsername ? 18 : 0;
    double b = std::ceil(m.textWidth);
    // Only outgoing messages that have not failed reserve the 15 x 15 status mark; otherwise its
    // frame collapses to zero size and the time moves right.
    double s = (m.outgoing && !m.failed) ? 15 : 0;
    uw = std::min(uw, x);
    g.usernameLabelFrame = ui::Rect(l, m.margin.top, uw, uh);
    // The content is as wide as the widest of text, sender name and time row, but never wider than
    // the limit. The time row counts 8 + 4 of spacing plus the mark, so a one-letter message still
    // has room for its time: 30 + 12 + 15 = 57.
    double c = std::min(std::max({b, uw, m.timeWidth + 8 + 4 + s}), x);
    TGTextLinePositionModifier modifier;
    modifier.pointSize = m.pointSize;
    // The height comes from the row count and not from the measured text, so it agrees with the
    // baselines the modifier sets.
    double t = std::ceil(modifier.heightForLineCount(unsigned(std::max(0, m.rowCount))));
    g.textLabelFrame = ui::Rect(l, uh + 8, c, t);
    double bw = l + c + r;
    // Placed from the right edge backwards: inset, status mark, gap of 4, then the time. In the
    // example above this gives 126 - 15 - 15 - 4 - 30 = 62, and a top of 44 + 12 = 56.
    double tx = bw - r - s - 4 - m.timeWidth, ty = uh + t + 8 + 4;
    g.timeLabelFrame = ui::Rect(tx, ty, m.timeWidth, 15);
    g.deliveryStatusViewFrame = ui::Rect(tx + m.timeWidth + 4, ty, s, s);
    double bh = uh + t + 8 + 4 + 15 + 8;
    double bx = m.outgoing ? m.width - m.margin.right - bw : m.margin.left;
    g.bubbleViewFrame = ui::Rect(bx, m.margin.top, bw, bh);
    g.bubbleImageViewFrame = ui::Rect(0, 0, bw, bh);
    g.height = m.margin.top + bh + m.margin.bottom;
    return g;
}

ui::Size pictureSize(double w0, double h0, double maxWidth, double usernameWidth) {
    // A missing, zero, negative or unreadable side has no aspect ratio: the square box stands in.
    bool usable = std::isfinite(w0) && std::isfinite(h0) && w0 > 0 && h0 > 0;
    double a = usable ? w0 / h0 : 1;
    ui::Size box = (!usable || (w0 < 200 && h0 < 200)) ? ui::Size{200, 200} : ui::Size{w0, h0};
    // An 800 x 600 picture with a limit of 275 becomes 275 x 206.25.
    if (box.width > maxWidth) box = ui::Size{maxWidth, maxWidth / a};
    // A 90 x 300 picture under a name 120 wide becomes 120 x 400. This step comes last and could
    // exceed maxWidth by itself; both callers prevent that by capping the name's width at the same
    // limit first.
    if (box.width < usernameWidth) box = ui::Size{usernameWidth, usernameWidth / a};
    return box;
}

// The picture sets the bubble's width, and the caption and the time row are stacked below it. For
// an outgoing 275 x 206.25 picture without caption the bubble is 10 + 275 + 8 + 15 = 308 wide and
// 206.25 + 31 = 237.25 high.
TGBubbleGeometry pictureMessageGeometry(const TGBubbleMeasure& m, ui::Size thumbnail, double captionWidth,
                                        double captionHeight) {
    TGBubbleGeometry g;
    const double l = bubbleLeftInset(m.outgoing), r = bubbleRightInset(m.outgoing);
    // This limit and the pictureSize call below must match those in
    // TGMediaImageMessageCellLayout::calculateLayout, which wraps the caption to the same picture
    // width. If they differed, the caption would no longer fit under its picture.
    const double x = double(float(maxTextWidth(m.width, m.outgoing)));
    double s = (m.outgoing && !m.failed) ? 15 : 0;
    double uw = m.showsUsername ? std::min(m.usernameWidth, x) : 0;
    double uh = m.showsUsername ? 18 : 0;
    ui::Size p = pictureSize(thumbnail.width, thumbnail.height, x, uw);
    g.usernameLabelFrame = ui::Rect(l, m.margin.top, uw, uh);
    double bw = l + p.width + 8 + r;
    double bh = uh + p.height + 8 + 8 + 15 + captionHeight;
    double bx = m.outgoing ? m.width - m.margin.right - bw : m.margin.left;
    g.bubbleViewFrame = ui::Rect(bx, m.margin.top, bw, bh);
    g.bubbleImageViewFrame = ui::Rect(0, 0, bw, bh);
    g.thumbnailImageViewFrame = ui::Rect(l, uh + 8, p.width, p.height);
    g.textLabelFrame = ui::Rect(l, uh + 8 + p.height, captionWidth, captionHeight);
    // Measured up from the bubble's bottom, the time starts 4 below the end of the caption, or
    // below the picture when the caption height is 0.
    double tx = bw - r - s - 8 - m.timeWidth, ty = bh - 15 - 4;
    g.timeLabelFrame = ui::Rect(tx, ty, m.timeWidth, 15);
    g.deliveryStatusViewFrame = ui::Rect(tx + m.timeWidth + 4, ty, s, s);
    g.height = m.margin.top + bh + m.margin.bottom;
    return g;
}

// MARK: - Bubble layouts

TGBaseMessageCellLayout::TGBaseMessageCellLayout(MessagePtr message, double cellWidth,
                                                 std::weak_ptr<ORVChatViewController> controller)
    : message_(std::move(message)) {
    // A default that the derived constructors replace with their own identifier. The width has to
    // be set here, before any of them calls calculateLayout.
    setReuseIdentifier("TGBaseMessageCell");
    setVc(std::move(controller));
    setWidth(cellWidth);
}

// Decided by comparing the sender with the logged-in user at the moment of the call. Without a
// data manager, a logged-in user or a message the answer is false, so the message is laid out as
// incoming.
bool TGBaseMessageCellLayout::isOutgoing() const {
    MyHV_Utils::logCurrentMethod("TGBaseMessageCellLayout:isOutgoing");
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->getUserLoggedId() : std::nullopt;
    return logged && message_ && textOf(message_->details()->senderId()) == *logged;
}

ui::Font TGTextMessageCellLayout::textFont() {
    // The point size of this font also drives the line spacing, through measure() and the position
    // modifier.
    return ui::preferredFont(ui::TextStyle::Body);
}

ui::Font TGTextMessageCellLayout::timeFont() {
    ui::Font font = ui::Font::system(12);
    font.italic = true;
    return font;
}

ui::Color TGTextMessageCellLayout::usernameColor() {
    return MyUtils::colorFromHexString(std::string("#74BD91"));
}

// The message must not be null, since the setup steps read its details unchecked. hasTail has to
// be set before the bubble picture is chosen. The calculateLayout call runs this class's version
// even while a picture layout is being constructed, because virtual calls in a constructor do not
// reach the derived class.
TGTextMessageCellLayout::TGTextMessageCellLayout(MessagePtr message, double cellWidth,
                                                 std::weak_ptr<ORVChatViewController> controller)
    : TGBaseMessageCellLayout(std::move(message), cellWidth, std::move(controller)) {
    MyHV_Utils::logCurrentMethod("TGTextMessageCellLayout:initWithMessage");
    setReuseIdentifier("TGTextMessageCell");
    setupAttributedText();
    setupAttributedTime();
    setupAttributedUsername();
    hasTail = true;
    setupBubbleImage();
    calculateLayout();
}

void TGTextMessageCellLayout::setupAttributedText() {
    MyHV_Utils::logCurrentMethod("TGTextMessageCellLayout:setupAttributedText");
    std::string body = textOf(message_->details()->text());
    text::AttributedString text(body, textFont(), textColor());
    // Only a body that is exactly "start" becomes a command: the whole text is coloured as a link
    // and carries {"command": "start"} as its highlight data. "Start" or "start now" stays
    // ordinary text.
    if (body == "start") {
        text.setColor(linkColor());
        text::Highlight highlight = text::Highlight::over(text.fullRange(), pf::Json{{"command", body}}, linkBackgroundColor());
        highlight.insets = ui::EdgeInsets{-2, 0, -2, 0};
        highlight.cornerRadius = 2;
        text.addHighlight(highlight);
    }
    attributedText_ = text;
    // Parsing works on a copy, so a failed parse leaves the plain styled text in place. Link
    // detection follows, because its ranges must refer to whichever string was kept.
    text::AttributedString parsed = attributedText_;
    text::MarkdownParser parser;
    parser.linkTextColor = ui::Color::systemBlue();
    if (parser.parseText(parsed)) attributedText_ = parsed;
    // Addresses in the text become links; the label opens only web, mail and phone ones.
    text::addDetectedLinks(attributedText_, ui::Color::systemBlue());
}

void TGTextMessageCellLayout::setupAttributedTime() {
    MyHV_Utils::logCurrentMethod(std::string(dynamic_cast<TGMediaImageMessageCellLayout*>(this)
                                                 ? "TGMediaImageMessageCellLayout"
                                                 : "TGTextMessageCellLayout") +
                                 ":setupAttributedTime");
    // The wording and colour are fixed at this point; a later calculateLayout measures this string
    // again but does not renew it.
    attributedTime = text::AttributedString(
        MyHV_Utils::timeFromNowToString(message_->details()->timestamp_creation_AsDate()), timeFont(),
        isOutgoing() ? outgoingTimeColor() : incomingTimeColor());
}

void TGTextMessageCellLayout::setupAttributedUsername() {
    MyHV_Utils::logCurrentMethod("TGTextMessageCellLayout:setupAttributedUsername");
    // Prepared for outgoing and one-to-one messages as well; measure() decides whether the name
    // takes up any room.
    attributedUsername =
        text::AttributedString(textOf(message_->details()->sender_fullname()), usernameFont(), usernameColor());
}

void TGTextMessageCellLayout::setupBubbleImage() {
    MyHV_Utils::logCurrentMethod("TGTextMessageCellLayout:setupBubbleImage");
    bool out = isOutgoing();
    // An outgoing bubble with a tail loads "TGBubbleOutgoingFull.png" and, for its highlighted
    // state, "TGBubbleOutgoingFullHL.png".
    std::string kind = std::string(out ? "TGBubbleOutgoing" : "TGBubbleIncoming") + (hasTail ? "Full" : "Partial");
    // Pictures are loaded once per process and shared (the image cache keeps them).
    bubbleImage = bubblePicture(kind);
    highlightBubbleImage = bubblePicture(kind + "HL");
}

// Leaves textWidth and rowCount at 0, since they are known only after the text has been laid out;
// the text layout fills them in itself. The username width stays 0 when no name is shown.
TGBubbleMeasure TGTextMessageCellLayout::measure() const {
    TGBubbleMeasure m;
    m.width = width();
    m.outgoing = isOutgoing();
    m.failed = message_->isStatusFailed();
    m.showsUsername = !m.outgoing && textOf(message_->details()->conversation_type()) != "1_V_1";
    if (m.showsUsername) m.usernameWidth = orv_sizeThatFits(attributedUsername, kHuge).width;
    m.timeWidth = orv_sizeThatFits(attributedTime, kHuge).width;
    m.pointSize = textFont().pointSize;
    m.margin = bubbleViewMargin;
    return m;
}

void TGTextMessageCellLayout::calculateLayout() {
    MyHV_Utils::logCurrentMethod("TGTextMessageCellLayout:calculateLayout");
    // Everything is cleared first, so that the early returns below leave a row of zero height with
    // empty frames and no values from an earlier pass.
    setHeight(0);
    bubbleViewFrame = bubbleImageViewFrame = textLabelFrame = usernameLabelFrame = timeLabelFrame =
        deliveryStatusViewFrame = ui::Rect();
    textLayout.reset();
    if (attributedText_.length() == 0) return;
    // Applied again on each pass, so a changed preferred text size takes effect without building
    // the string anew.
    attributedText_.setFont(textFont());
    TGBubbleMeasure m = measure();
    TGTextLinePositionModifier modifier;
    modifier.pointSize = m.pointSize;
    textLayout = text::TextLayout::make(modifier.container(ui::Size{maxTextWidth(m.width, m.outgoing), DBL_MAX}),
                                        attributedText_);
    if (!textLayout) return;
    m.textWidth = textLayout->boundingSize().width;
    m.rowCount = textLayout->rowCount();
    applyGeometry(textMessageGeometry(m));
}

// Leaves out the thumbnail frame, which only the picture layout has and copies for itself.
void TGTextMessageCellLayout::applyGeometry(const TGBubbleGeometry& g) {
    bubbleViewFrame = g.bubbleViewFrame;
    bubbleImageViewFrame = g.bubbleImageViewFrame;
    textLabelFrame = g.textLabelFrame;
    timeLabelFrame = g.timeLabelFrame;
    usernameLabelFrame = g.usernameLabelFrame;
    deliveryStatusViewFrame = g.deliveryStatusViewFrame;
    setHeight(g.height);
}

TGMediaImageMessageCellLayout::TGMediaImageMessageCellLayout(MessagePtr message, double cellWidth,
                                                             std::weak_ptr<ORVChatViewController> controller)
    : TGTextMessageCellLayout(std::move(message), cellWidth, std::move(controller)) {
    MyHV_Utils::logCurrentMethod("TGMediaImageMessageCellLayout:initWithMessage");
    setReuseIdentifier("TGMediaImageMessageCell");
    // By now the base constructor has laid out the message's body text. The caption replaces that
    // string, and the second calculateLayout replaces the frames computed from it.
    setupCaption();
    calculateLayout();
}

// Requires the message to have media. Captions get Markdown only: neither the "start" command nor
// the link detection of body texts applies here.
void TGMediaImageMessageCellLayout::setupCaption() {
    MyHV_Utils::logCurrentMethod("TGMediaImageMessageCellLayout:setupAttributedText");
    text::AttributedString text(textOf(message_->media()->caption()), textFont(), textColor());
    text::AttributedString parsed = text;
    text::MarkdownParser parser;
    parser.linkTextColor = ui::Color::systemBlue();
    attributedText_ = parser.parseText(parsed) ? parsed : text;
}

void TGMediaImageMessageCellLayout::calculateLayout() {
    MyHV_Utils::logCurrentMethod("TGMediaImageMessageCellLayout:calculateLayout");
    setHeight(0);
    bubbleViewFrame = bubbleImageViewFrame = thumbnailImageViewFrame = timeLabelFrame = deliveryStatusViewFrame =
        textLabelFrame = ui::Rect();
    textLayout.reset();
    // An empty caption does not end the pass as an empty text does in the base class, because the
    // picture still needs its bubble.
    if (attributedText_.length() > 0) attributedText_.setFont(textFont());
    TGBubbleMeasure m = measure();
    ui::Size thumbnail{numberOf(message_->media()->thumbnail_width()), numberOf(message_->media()->thumbnail_height())};
    double x = double(float(maxTextWidth(m.width, m.outgoing)));
    // The picture has to be sized before the caption, whose lines wrap at the picture's width.
    ui::Size picture = pictureSize(thumbnail.width, thumbnail.height, x, m.showsUsername ? std::min(m.usernameWidth, x) : 0);
    double cw = 0, ch = 0;
    if (attributedText_.length() > 0) {
        TGMediaImageTextLinePositionModifier modifier;
        modifier.pointSize = m.pointSize;
        textLayout = text::TextLayout::make(modifier.container(ui::Size{picture.width, DBL_MAX}), attributedText_);
        // If the caption cannot be laid out, its width and height stay 0 and the bubble is sized
        // as if there were none.
        if (textLayout) {
            cw = std::ceil(textLayout->boundingSize().width);
            ch = std::ceil(modifier.heightForLineCount(unsigned(textLayout->rowCount())));
        }
    }
    TGBubbleGeometry g = pictureMessageGeometry(m, thumbnail, cw, ch);
    applyGeometry(g);
    thumbnailImageViewFrame = g.thumbnailImageViewFrame;
}

// MARK: - System and day layouts

TGSystemMessageCellLayout::TGSystemMessageCellLayout(MessagePtr message, double cellWidth,
                                                     std::weak_ptr<ORVChatViewController> controller,
                                                     const char* reuseIdentifier, ui::EdgeInsets insets)
    : message_(std::move(message)), textLabelInsets_(insets) {
    // This shared constructor neither sets the text nor calculates; each public constructor does
    // both afterwards, with its own font and insets.
    setReuseIdentifier(reuseIdentifier);
    setVc(std::move(controller));
    setWidth(cellWidth);
    backgroundImage = systemMessageBackground();
}

TGSystemMessageCellLayout::TGSystemMessageCellLayout(MessagePtr message, double cellWidth,
                                                     std::weak_ptr<ORVChatViewController> controller)
    : TGSystemMessageCellLayout(std::move(message), cellWidth, std::move(controller), "TGSystemMessageCell",
                                ui::EdgeInsets{2, 7, 2, 5}) {
    // The time stands on its own line above the text. The line break alone keeps the string from
    // being empty, so a system message without text still gets a visible row.
    attributedText = text::AttributedString(
        MyHV_Utils::timeFromNowToString(message_->details()->timestamp_creation_AsDate()) + "\n" +
            textOf(message_->details()->text()),
        textFont(), textColor());
    calculateLayout();
}

ui::ResizableImage TGSystemMessageCellLayout::generateSystemMessageBackground() {
    // A 20 x 20 round of the background colour; stretched from its middle its ends keep their shape.
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this the corners outside the round would
    // show garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    ui::Color fill = textBackgroundColor();
    painter.setBrush(QColor::fromRgbF(float(fill.red), float(fill.green), float(fill.blue), float(fill.alpha)));
    painter.setPen(Qt::NoPen);
    painter.drawRoundedRect(QRectF(0, 0, 20, 20), 10, 10);
    // The painter has to let go of the image before it is handed on.
    painter.end();
    // Caps of 9 leave the middle band that stretches.
    return ui::resizableImageWithCapInsets(ui::Image(image), ui::EdgeInsets{9, 9, 9, 9});
}

const ui::ResizableImage& TGSystemMessageCellLayout::systemMessageBackground() {
    // A local static is initialised exactly once even when several threads arrive together, which
    // matters because layouts are built off the main thread.
    static const ui::ResizableImage background = generateSystemMessageBackground();
    return background;
}

// With a width of 400, text of 100 x 30 and insets of 7 left, 5 right and 2 above and below, the
// text starts at (150, 4), the background is 112 x 34 at (143, 2), and the row height is 34 + 8 =
// 42.
void TGSystemMessageCellLayout::placeCentred(double width, ui::Size textSize, ui::EdgeInsets insets,
                                             ui::Rect& textFrame, ui::Rect& backgroundFrame, double& height) {
    textFrame = ui::Rect(width / 2 - textSize.width / 2, 4, textSize.width, textSize.height);
    backgroundFrame = ui::Rect(textFrame.x() - insets.left, textFrame.y() - insets.top,
                               textFrame.width() + insets.left + insets.right,
                               textFrame.height() + insets.top + insets.bottom);
    height = backgroundFrame.height() + 8;
}

void TGSystemMessageCellLayout::calculateLayout() {
    setHeight(0);
    backgroundImageViewFrame = textLabelFrame = ui::Rect();
    if (attributedText.length() == 0) return;
    // Text wraps at three quarters of the cell, 300 of 400. The insets are added outside that
    // limit, so the background can be wider than it.
    ui::Size size = orv_sizeThatFits(attributedText, ui::Size{std::ceil(0.75 * width()), DBL_MAX});
    double height = 0;
    placeCentred(width(), size, textLabelInsets_, textLabelFrame, backgroundImageViewFrame, height);
    setHeight(height);
}

std::string TGDateMessageCellLayout::formatDate(std::int64_t millis) {
    // The month name is English whatever the user's language, but the day follows the current time
    // zone, so one instant can give different days in different zones. The year is not shown.
    return pf::formatDate(pf::Date::fromMillis(millis), "MMMM dd", pf::Locale::withIdentifier("en_US"),
                          pf::currentTimeZone());
}

TGDateMessageCellLayout::TGDateMessageCellLayout(MessagePtr message, double cellWidth,
                                                 std::weak_ptr<ORVChatViewController> controller)
    : TGSystemMessageCellLayout(std::move(message), cellWidth, std::move(controller), "TGDateMessageCell",
                                ui::EdgeInsets{2, 10, 2, 10}) {
    // Only the message's creation time is used; its text does not appear in the marker.
    attributedText = text::AttributedString(formatDate(message_->details()->timestamp_creation_AsDate().millis),
                                            orv_mediumSystemFontOfSize(13), ui::Color::whiteColor());
    calculateLayout();
}

}  // namespace chat_kit
