#include "platform/ui/table_view_cell.h"

#include <QKeyEvent>
#include <QPainter>
#include <QWidget>

#include "platform/ui/table_view.h"
#include "platform/ui/text_p.h"

namespace ui {

namespace {
constexpr double kAccessoryWidth = 34;
constexpr double kMinimumHeight = 44;

// Rows are reached with Tab, pressed with Return, Enter or Space, and Up and Down move between rows.
class CellKeys : public QObject {
public:
    explicit CellKeys(TableViewCell& cell, QObject* parent) : QObject(parent), cell_(cell) {}
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
            case QEvent::KeyPress: {
                TableView* table = cell_.tableView();
                if (!table) return false;
                switch (static_cast<QKeyEvent*>(event)->key()) {
                    case Qt::Key_Return:
                    case Qt::Key_Enter:
                    case Qt::Key_Space: return TableViewAccess::press(*table, cell_);
                    case Qt::Key_Up: return TableViewAccess::focusNeighbour(*table, cell_, -1);
                    case Qt::Key_Down: return TableViewAccess::focusNeighbour(*table, cell_, +1);
                    default: return false;
                }
            }
            case QEvent::FocusIn:
                if (TableView* table = cell_.tableView())
                    if (auto ip = table->indexPathForCell(cell_))
                        table->scrollToRowAtIndexPath(*ip, ScrollPosition::None, false);
                cell_.setNeedsDisplay();
                return false;
            case QEvent::FocusOut: cell_.setNeedsDisplay(); return false;
            default: return false;
        }
    }

private:
    TableViewCell& cell_;
};
}  // namespace

bool TableViewAccess::press(TableView& table, TableViewCell& cell) { return table.cellTapped(cell); }

bool TableViewAccess::focusNeighbour(TableView& table, TableViewCell& cell, int step) {
    auto ip = table.indexPathForCell(cell);
    if (!ip) return false;
    IndexPath next = *ip;
    // The neighbouring row, across sections and past empty ones.
    for (;;) {
        next.row += step;
        while (next.section >= 0 && next.section < table.numberOfSections() &&
               (next.row < 0 || next.row >= table.numberOfRowsInSection(next.section))) {
            next.section += step;
            if (next.section < 0 || next.section >= table.numberOfSections()) return true;  // stays on the edge row
            next.row = step > 0 ? 0 : table.numberOfRowsInSection(next.section) - 1;
        }
        if (next.section < 0 || next.section >= table.numberOfSections()) return true;
        break;
    }
    table.scrollToRowAtIndexPath(next, ScrollPosition::None, false);
    if (auto* target = table.cellForRowAtIndexPath(next)) target->widget()->setFocus(Qt::TabFocusReason);
    return true;
}

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : View(Rect(0, 0, 320, kMinimumHeight)), style_(style), reuseIdentifier_(std::move(reuseIdentifier)) {
    setBackgroundColor(Color::whiteColor());
    widget()->setFocusPolicy(Qt::TabFocus);
    widget()->installEventFilter(new CellKeys(*this, widget()));
    contentView_ = std::make_shared<View>(bounds());
    addSubview(contentView_);
}

TableViewCell::~TableViewCell() = default;

void TableViewCell::ensureLabels() {
    if (textLabel_) return;
    textLabel_ = std::make_shared<Label>();
    detailTextLabel_ = std::make_shared<Label>();
    detailTextLabel_->setFont(Font::system(style_ == TableViewCellStyle::Subtitle ? 12 : 17));
    detailTextLabel_->setTextColor(style_ == TableViewCellStyle::Subtitle ? Color::blackColor() : Color::grayColor());
    if (style_ == TableViewCellStyle::Value1) detailTextLabel_->setTextAlignment(TextAlignment::Right);
    contentView_->addSubview(textLabel_);
    contentView_->addSubview(detailTextLabel_);
    setNeedsLayout();
}

Label& TableViewCell::textLabel() {
    ensureLabels();
    return *textLabel_;
}

Label& TableViewCell::detailTextLabel() {
    ensureLabels();
    return *detailTextLabel_;
}

ImageView& TableViewCell::imageView() {
    if (!imageView_) {
        imageView_ = std::make_shared<ImageView>();
        imageView_->setContentMode(ContentMode::ScaleAspectFit);
        contentView_->addSubview(imageView_);
        setNeedsLayout();
    }
    return *imageView_;
}

void TableViewCell::setAccessoryType(AccessoryType type) {
    accessoryType_ = type;
    layoutSubviews();
    setNeedsDisplay();
}

void TableViewCell::setAccessoryView(std::shared_ptr<View> view) {
    if (accessoryView_) accessoryView_->removeFromSuperview();
    accessoryView_ = std::move(view);
    if (accessoryView_) addSubview(accessoryView_);
    layoutSubviews();
}

void TableViewCell::setSelected(bool selected, bool) {
    selected_ = selected;
    setNeedsDisplay();
}

void TableViewCell::setEditing(bool editing, bool) { editing_ = editing; }

void TableViewCell::setSeparatorInset(EdgeInsets insets) {
    separatorInset_ = insets;
    setNeedsDisplay();
}

std::string TableViewCell::displayedText() const { return textLabel_ ? textLabel_->text() : std::string(); }

void TableViewCell::layoutSubviews() {
    double w = frame().width(), h = frame().height();
    double accessory = 0;
    if (accessoryView_) {
        Size s = accessoryView_->frame().size;
        if (s.width <= 0 || s.height <= 0) s = accessoryView_->sizeThatFits(Size{});
        accessory = s.width + 16;
        accessoryView_->setFrame(Rect(w - s.width - 8, (h - s.height) / 2, s.width, s.height));
    } else if (accessoryType_ != AccessoryType::None) {
        accessory = kAccessoryWidth;
    }
    contentView_->setFrame(Rect(0, 0, std::max(0.0, w - accessory), h));
    double cw = contentView_->frame().width();
    double x = 15;
    if (imageView_ && imageView_->image()) {
        double side = std::min(h - 8, 40.0);
        imageView_->setFrame(Rect(x, (h - side) / 2, side, side));
        x += side + 12;
    } else if (imageView_) {
        imageView_->setFrame(Rect(x, 0, 0, 0));
    }
    if (!textLabel_) return;
    double right = cw - 15;
    double width = std::max(0.0, right - x);
    switch (style_) {
        case TableViewCellStyle::Subtitle: {
            double th = textLabel_->sizeThatFits(Size{}).height;
            double dh = detailTextLabel_->text().empty() ? 0 : detailTextLabel_->sizeThatFits(Size{}).height;
            double top = (h - th - dh) / 2;
            textLabel_->setFrame(Rect(x, top, width, th));
            detailTextLabel_->setFrame(Rect(x, top + th, width, dh));
            break;
        }
        case TableViewCellStyle::Value1:
        case TableViewCellStyle::Value2: {
            double dw = detailTextLabel_->text().empty() ? 0 : std::min(width / 2, detailTextLabel_->sizeThatFits(Size{}).width);
            textLabel_->setFrame(Rect(x, 0, std::max(0.0, width - dw - 8), h));
            detailTextLabel_->setFrame(Rect(right - dw, 0, dw, h));
            break;
        }
        case TableViewCellStyle::Default:
            textLabel_->setFrame(Rect(x, 0, width, h));
            detailTextLabel_->setFrame(Rect(right, 0, 0, h));
            break;
    }
}

Size TableViewCell::sizeThatFits(Size size) const {
    double w = size.width > 0 ? size.width : frame().width();
    if (!textLabel_) return Size{w, std::max(kMinimumHeight, frame().height())};
    double textWidth = std::max(10.0, w - 30 - (accessoryType_ != AccessoryType::None ? kAccessoryWidth : 0));
    double h = textLabel_->sizeThatFits(Size{textWidth, 0}).height;
    if (style_ == TableViewCellStyle::Subtitle && !detailTextLabel_->text().empty())
        h += detailTextLabel_->sizeThatFits(Size{textWidth, 0}).height;
    return Size{w, std::max(kMinimumHeight, std::ceil(h + 22))};
}

void TableViewCell::draw(QPainter& painter) {
    double w = frame().width(), h = frame().height();
    if (selected_ && selectionStyle_ != CellSelectionStyle::None) painter.fillRect(QRectF(0, 0, w, h), QColor(217, 217, 217));
    QPen pen(QColor(199, 199, 204));
    pen.setWidthF(0.5);
    painter.setPen(pen);
    painter.drawLine(QPointF(separatorInset_.left, h - 0.25), QPointF(w - separatorInset_.right, h - 0.25));
    if (widget()->hasFocus()) {  // the keyboard's row
        QPen ring(detail::toQColor(tintColor()));
        ring.setWidthF(2);
        painter.setPen(ring);
        painter.drawRect(QRectF(1, 1, w - 2, h - 2));
    }
    if (accessoryView_) return;
    QPen mark(QColor(199, 199, 204));
    mark.setWidthF(2);
    double cx = w - kAccessoryWidth / 2 - 4, cy = h / 2;
    switch (accessoryType_) {
        case AccessoryType::DisclosureIndicator:
        case AccessoryType::DetailDisclosureButton:
            painter.setPen(mark);
            painter.drawPolyline(QPolygonF({QPointF(cx - 3, cy - 6), QPointF(cx + 3, cy), QPointF(cx - 3, cy + 6)}));
            break;
        case AccessoryType::Checkmark:
            mark.setColor(detail::toQColor(tintColor()));
            painter.setPen(mark);
            painter.drawPolyline(QPolygonF({QPointF(cx - 7, cy), QPointF(cx - 2, cy + 5), QPointF(cx + 7, cy - 6)}));
            break;
        case AccessoryType::DetailButton:
            mark.setColor(detail::toQColor(tintColor()));
            painter.setPen(mark);
            painter.drawEllipse(QPointF(cx, cy), 9, 9);
            break;
        case AccessoryType::None: break;
    }
}

bool TableViewCell::handleTap(Point) {
    if (!table_) return false;
    return table_->cellTapped(*this);
}

void TableViewCell::pressBegan() {
    if (table_) table_->cellPressed(*this);
}

}  // namespace ui
