#include "platform/ui/label.h"

#include <QHash>
#include <QWidget>
#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/ui/text_p.h"

namespace ui {

struct Label::Shaped {
    QString shown;
    bool made = false;
    // The text as last drawn, for the size it was drawn at: a row redrawn (scrolled, a neighbour changed)
    // lays out nothing again.
    detail::PreparedText drawn;
    QSizeF drawnFor;
    bool drawnMade = false;
    // The lines the last measure laid out (labels of several lines), and the width it was given: a row is
    // measured, then drawn in a frame as wide as its widest line or the width, where the lines are the same.
    detail::LaidOutLines laid;
    double laidFor = 0;
};

namespace {

// Sizes of texts measured by labels, by text, font, width and lines: a table reload sets its reused cells
// up with the rows' texts again and measures each, so a row's text is shaped once per width, not at every
// reload, scroll and new message.
class MeasuredTexts {
public:
    static MeasuredTexts& shared() {
        static auto* texts = new MeasuredTexts();
        return *texts;
    }

    // laid gets the lines when they are laid out (not kept here).
    detail::MeasuredText measure(const QString& text, const Font& font, double width, int lines,
                                 detail::LaidOutLines* laid = nullptr) {
        Key key{qHash(text, QHashSeed::globalSeed()), width, lines, detail::toQFont(font).key(), text};
        {
            std::lock_guard lock(mutex_);
            if (auto it = sizes_.find(key); it != sizes_.end()) {
                order_.splice(order_.end(), order_, it->second.second);
                return it->second.first;
            }
        }
        const detail::MeasuredText size = detail::measureTextLines(text, font, width, lines, laid);
        if (text.size() > kLongestKept) return size;
        std::lock_guard lock(mutex_);
        if (sizes_.count(key)) return size;
        order_.push_back(key);
        sizes_.emplace(std::move(key), std::make_pair(size, std::prev(order_.end())));
        if (sizes_.size() > kKept) {
            sizes_.erase(order_.front());
            order_.pop_front();
        }
        return size;
    }

private:
    static constexpr std::size_t kKept = 512;
    static constexpr qsizetype kLongestKept = 64 * 1024;
    struct Key {
        std::size_t hash;
        double width;
        int lines;
        QString font;
        QString text;
        bool operator<(const Key& o) const {
            return std::tie(hash, width, lines, font, text) < std::tie(o.hash, o.width, o.lines, o.font, o.text);
        }
    };
    std::mutex mutex_;
    std::map<Key, std::pair<detail::MeasuredText, std::list<Key>::iterator>> sizes_;
    std::list<Key> order_;  // least recently used first
};

}  // namespace

// Labels and pictures let a touch through to the view below unless a screen turns
// them on: an empty label laid over a picture must not swallow the picture's tap.
Label::Label() : View() { setUserInteractionEnabled(false); }

Label::Label(Rect frame, std::string text) : View(frame), text_(std::move(text)) {
    setUserInteractionEnabled(false);
    updateAccessibleName();
}

void Label::setText(std::string text) {
    if (text == text_) return;
    text_ = std::move(text);
    reshape();
}

void Label::setFont(Font font) {
    font_ = std::move(font);
    redraw();
}

void Label::reshape() {
    if (shaped_) shaped_->made = false;
    redraw();
}

void Label::redraw() {
    if (shaped_) {
        shaped_->drawnMade = false;
        shaped_->laid = {};
    }
    setNeedsDisplay();
}

Label::Shaped& Label::shaped() const {
    if (!shaped_) shaped_ = std::make_shared<Shaped>();
    if (!shaped_->made) {
        const int lines = detail::linesShown(numberOfLines_);
        shaped_->shown = detail::shownFormOfUtf8(text_, lines == 1 ? detail::kOneLineClusters
                                                                   : qsizetype(lines) * detail::kClustersPerLine);
        shaped_->made = true;
    }
    return *shaped_;
}

void Label::setTextColor(Color color) {
    textColor_ = color;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment alignment) {
    alignment_ = alignment;
    redraw();
}

void Label::setNumberOfLines(int lines) {
    if (std::max(0, lines) != numberOfLines_) reshape();
    numberOfLines_ = std::max(0, lines);
    redraw();
}

void Label::setAdjustsFontSizeToFitWidth(bool adjusts) {
    adjustsFontSize_ = adjusts;
    redraw();
}

void Label::setMinimumScaleFactor(double scale) {
    minimumScale_ = std::clamp(scale, 0.1, 1.0);
    redraw();
}

Size Label::sizeThatFits(Size size) const {
    Shaped& shaped = this->shaped();
    detail::LaidOutLines laid;
    const Size fits =
        MeasuredTexts::shared().measure(shaped.shown, font_, size.width, size.width > 0 ? numberOfLines_ : 1, &laid).size;
    if (laid.layout) {
        shaped.laid = std::move(laid);
        shaped.laidFor = size.width;
    }
    return fits;
}

bool Label::cutsTextAt(double width) const {
    if (detail::linesShown(numberOfLines_) < 2 || width <= 0) return false;
    return MeasuredTexts::shared().measure(shaped().shown, font_, width, numberOfLines_).cut;
}

void Label::draw(QPainter& painter) {
    QRectF rect(0, 0, frame().width(), frame().height());
    Shaped& shaped = this->shaped();
    if (!shaped.drawnMade || shaped.drawnFor != rect.size()) {
        const bool measuredLines = shaped.laid.layout && rect.width() <= shaped.laidFor + 0.5 &&
                                   rect.width() >= shaped.laid.width - 0.5 &&
                                   detail::horizontalAlignment(alignment_) == Qt::AlignLeft;
        shaped.drawn = measuredLines ? detail::prepareLines(rect, shaped.laid, detail::toQFont(font_))
                                     : detail::prepareText(rect, shaped.shown, font_, alignment_, numberOfLines_,
                                                           adjustsFontSize_ ? minimumScale_ : 1.0);
        shaped.drawnFor = rect.size();
        shaped.drawnMade = true;
    }
    detail::drawPrepared(painter, shaped.drawn, textColor_);
}

std::string shownText(const std::string& text, int lines) {
    lines = detail::linesShown(lines);
    const QString shown = detail::withShortClusters(
        detail::shownFormOfUtf8(text, lines == 1 ? detail::kOneLineClusters : qsizetype(lines) * detail::kClustersPerLine));
    std::string out = shown.toStdString();
    return out == text ? text : out;
}

std::string shownText(const std::string& text) {
    const QString whole = detail::qs(text);
    const QString shown = detail::shownForm(whole);
    return shown.size() == whole.size() ? text : shown.toStdString();
}

}  // namespace ui
