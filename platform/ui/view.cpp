/*
 * Keeps a tree of views and a matching tree of Qt widgets in step, so that a change to the
 * hierarchy, geometry or appearance of a view reaches its widget at once. Each view owns its
 * widget, and a property on the widget leads back to the view. Frames pass through placeWidget,
 * which turns them into widget positions. A change of size runs autoresizing, the rounded mask and
 * layoutSubviews in that order, while setNeedsLayout defers a pass to the main queue. Hooks may
 * change the tree while it is being walked, so several walks run over copies or watch an edit
 * counter.
 */
#include "platform/ui/view.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>

#include "platform/foundation/dispatch.h"
#include "platform/ui/animation_p.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/text_p.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/view_p.h"
#include "platform/ui/window.h"

namespace ui {

namespace detail {
// Widgets need Qt's application object: the first view makes it.
void ensureApplication() {
    if (!QApplication::instance()) Application::shared();
}
}  // namespace detail

View::View() { init(detail::makeWidget<detail::Backing<QWidget>>(), Rect{}); }

View::View(Rect frame) { init(detail::makeWidget<detail::Backing<QWidget>>(), frame); }

View::View(std::unique_ptr<QWidget> widget, Rect frame) { init(std::move(widget), frame); }

// The view takes over the widget here and deletes it in the destructor. The frame is stored as
// given, without the clamping to zero that setFrame does, and no layout runs.
void View::init(std::unique_ptr<QWidget> widget, Rect frame) {
    widget_ = widget.release();
    // This raw pointer is what fromWidget reads, so it must be cleared before the view goes away.
    widget_->setProperty(detail::kViewProperty, QVariant::fromValue(static_cast<void*>(this)));
    widget_->setAttribute(Qt::WA_NoSystemBackground);
    widget_->setAutoFillBackground(false);
    widget_->setFocusPolicy(widget_->focusPolicy());
    frame_ = frame;
    widget_->setGeometry(detail::toQRect(frame));
}

View::~View() {
    // Subviews may outlive this view (others can hold them): take their widgets
    // back before ours is deleted, since Qt deletes child widgets with their parent.
    for (auto& sub : subviews_) {
        sub->superview_ = nullptr;
        sub->widget_->setParent(nullptr);
    }
    subviews_.clear();
    // Recognizers are shared and may outlive the view, so their back pointers are cleared.
    for (auto& r : recognizers_) r->view_ = nullptr;
    // An invalid QVariant removes the property, so a fromWidget call made while Qt tears the
    // widget down passes over this half-destroyed view and goes on to the parents.
    widget_->setProperty(detail::kViewProperty, QVariant());
    delete widget_;
}

View* View::fromWidget(const QWidget* widget) {
    // A plain Qt widget inside a view's widget has no such property, so the walk goes up to the
    // nearest ancestor that has one.
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        QVariant v = w->property(detail::kViewProperty);
        if (v.isValid()) {
            if (auto* view = static_cast<View*>(v.value<void*>())) return view;
        }
    }
    return nullptr;
}

// ---- hierarchy -----------------------------------------------------------------

void View::addSubview(std::shared_ptr<View> view) { insertSubview(std::move(view), subviews_.size()); }

void View::insertSubview(std::shared_ptr<View> view, std::size_t index) {
    // A null view, the view itself and one of its own ancestors are refused; the last two would
    // close a loop in the tree, and the walks up the superviews would not end.
    if (!view || view.get() == this || isDescendantOf(view.get())) return;
    // Read before any relinking, so the end of the method can tell a real change of window from a
    // mere reordering.
    Window* oldWindow = view->window();
    if (view->superview_ == this) {
        // Moving within the same superview: only the order changes.
        auto it = std::find(subviews_.begin(), subviews_.end(), view);
        subviews_.erase(it);
        ++subviewEdits_;
    } else if (view->superview_) {
        auto keep = view;
        view->removeFromSuperview();
    }
    // The index counts places after the view was taken out of its old one. With subviews A, B, C,
    // moving A to index 3 first leaves B, C, so 3 is cut to 2 and the order becomes B, C, A.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + std::ptrdiff_t(index), view);
    ++subviewEdits_;
    view->superview_ = this;
    // The widget must have its new parent before the stacking below, since Qt stacks a widget
    // under another only when both are siblings.
    view->attachWidget();
    // Widget stacking follows the subview order.
    if (index + 1 < subviews_.size())
        view->widget_->stackUnder(subviews_[index + 1]->widget_);
    else
        view->widget_->raise();
    // The mask depends on whether there are subviews, so the first one added may switch it on.
    applyClip();
    view->didMoveToSuperview();
    if (view->window() != oldWindow) view->notifyMovedToWindow();
    setNeedsLayout();
    view->setNeedsLayout();
}

void View::attachWidget() {
    // Qt hides a widget when its parent changes, which is why the visibility is set again from
    // hidden_ after placing it.
    widget_->setParent(superview_ ? superview_->widget_ : nullptr);
    placeWidget();
    if (superview_) widget_->setVisible(!hidden_);
}

void View::removeFromSuperview() {
    if (!superview_) return;
    View* parent = superview_;
    // Found through the superview chain, so it has to be read before superview_ is cleared.
    Window* oldWindow = window();
    auto self = shared_from_this();  // keep alive while detaching
    auto it = std::find(parent->subviews_.begin(), parent->subviews_.end(), self);
    superview_ = nullptr;
    widget_->setParent(nullptr);  // also hides it
    if (it != parent->subviews_.end()) parent->subviews_.erase(it);
    ++parent->subviewEdits_;
    parent->applyClip();
    // The hooks run after the links are cut, so they see a view with no superview. The former
    // parent hears of it last, when its list is already up to date.
    didMoveToSuperview();
    if (oldWindow) notifyMovedToWindow();
    parent->didRemoveSubview();
}

void View::bringSubviewToFront(View* view) {
    // The last subview is the front-most, so moving the entry to the end and raising the widget
    // keep both orders equal. A view that is not a direct subview is ignored.
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.push_back(keep);
    ++subviewEdits_;
    keep->widget_->raise();
}

void View::sendSubviewToBack(View* view) {
    auto it = std::find_if(subviews_.begin(), subviews_.end(), [&](auto& s) { return s.get() == view; });
    if (it == subviews_.end()) return;
    auto keep = *it;
    subviews_.erase(it);
    subviews_.insert(subviews_.begin(), keep);
    ++subviewEdits_;
    keep->widget_->lower();
}

// A view counts as its own descendant.
bool View::isDescendantOf(const View* other) const {
    for (const View* v = this; v; v = v->superview_)
        if (v == other) return true;
    return false;
}

// The question climbs to the top of the tree; the answer is null unless a class on the way
// overrides this method to name a window.
Window* View::window() const { return superview_ ? superview_->window() : nullptr; }

void View::notifyMovedToWindow() {
    // The view itself is told before its subviews. They are walked over a copy, which also keeps
    // them alive, because the hook may add or remove some.
    didMoveToWindow();
    for (auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) sub->notifyMovedToWindow();
}

// ---- geometry ------------------------------------------------------------------

void View::placeWidget() {
    // Only the translation of the transform counts here. A frame at x 100 with a translation of
    // 10, in a superview whose bounds origin is at x 30, puts the widget at x 80.
    Rect r = frame_;
    r.origin.x += transform_.tx;
    r.origin.y += transform_.ty;
    if (superview_) {
        r.origin.x -= superview_->boundsOrigin_.x;
        r.origin.y -= superview_->boundsOrigin_.y;
    }
    // Qt walks up the parents even for the geometry a widget already has (reused cells often keep theirs).
    QRect target = detail::toQRect(r);
    // A window on screen stays where its member (or the window manager) put it: only its size follows.
    if (widget_->isWindow() && widget_->isVisible()) {
        if (target.size() != widget_->size()) widget_->resize(target.size());
        return;
    }
    if (target != widget_->geometry()) widget_->setGeometry(target);
}

void View::setTransform(const AffineTransform& transform) {
    // The frame stays as it is, so a new transform moves the widget without autoresizing or
    // layout.
    if (transform == transform_) return;
    transform_ = transform;
    placeWidget();
    transformDidChange();
}

void View::setFrame(const Rect& frame) {
    Rect oldFrame = frame_;
    Size oldSize = frame_.size;
    frame_ = frame;
    // Negative sizes become zero, for instance when autoresizing shrinks a small view by more than
    // its width.
    frame_.size.width = std::max(0.0, frame_.size.width);
    frame_.size.height = std::max(0.0, frame_.size.height);
    placeWidget();
    // A change of origin alone skips this block. Autoresizing comes before layoutSubviews, so the
    // frames set by layoutSubviews have the last word.
    if (frame_.size != oldSize) {
        applyAutoresizing(oldSize);
        applyClip();
        // Cleared before the layout runs, so a request made during it stays pending. A pass queued
        // earlier finds this view done.
        needsLayout_ = false;
        runLayoutSubviews();
    }
    if (frame_ != oldFrame) detail::viewFrameChanged(*this, oldFrame);
}

void View::setBoundsOrigin(Point origin) {
    if (origin == boundsOrigin_) return;
    boundsOrigin_ = origin;
    // Scrolling moves the subviews' widgets but leaves their frames alone, so no layout is needed.
    for (auto& sub : subviews_) sub->placeWidget();
    widget_->update();
}

void View::setCenter(Point center) {
    setFrame(Rect(center.x - frame_.width() / 2, center.y - frame_.height() / 2, frame_.width(), frame_.height()));
}

// Transforms are not counted. A point (5, 5) in a view at (20, 10), whose superview is the top
// view scrolled to (0, 50), becomes (25, 15) in the superview and (25, -35) in the window.
Point View::convertPointToView(Point point, const View* to) const {
    // Up to the top view's widget coordinates (the window's), then down into `to`.
    Point p = point;
    const View* v = this;
    for (; v->superview_; v = v->superview_) {
        p.x += v->frame_.x() - v->boundsOrigin_.x;
        p.y += v->frame_.y() - v->boundsOrigin_.y;
    }
    // The top view's own frame is left out, since it is a place on the screen and not inside the
    // window.
    p.x -= v->boundsOrigin_.x;
    p.y -= v->boundsOrigin_.y;
    if (!to) return p;
    // Each step is a plain shift, so subtracting where the origin of the target lands undoes its
    // part of the way. Both views need the same top view for the result to mean anything.
    Point origin = to->convertPointToView(Point{0, 0}, nullptr);
    return Point{p.x - origin.x, p.y - origin.y};
}

Rect View::convertRectToView(const Rect& rect, const View* to) const {
    return Rect(convertPointToView(rect.origin, to), rect.size);
}

// Splits a change of size equally among the flexible parts of each axis, whatever their current
// lengths. If the width grows by 30 and all three horizontal parts are flexible, the subview moves
// by 10 and widens by 10, and the other 10 fall to the right margin by themselves.
void View::applyAutoresizing(Size oldSize) {
    double dw = frame_.width() - oldSize.width;
    double dh = frame_.height() - oldSize.height;
    for (auto& sub : subviews_) {
        unsigned m = sub->autoresizingMask_;
        if (m == AutoresizingNone) continue;
        Rect f = sub->frame_;
        auto share = [](double delta, bool a, bool b, bool c, double& pos, double& len) {
            int flex = int(a) + int(b) + int(c);
            if (!flex) return;
            double part = delta / flex;
            if (a) pos += part;
            if (b) len += part;
        };
        share(dw, m & FlexibleLeftMargin, m & FlexibleWidth, m & FlexibleRightMargin, f.origin.x, f.size.width);
        share(dh, m & FlexibleTopMargin, m & FlexibleHeight, m & FlexibleBottomMargin, f.origin.y, f.size.height);
        // Goes through setFrame, so a subview whose size changes passes the change on to its own
        // subviews.
        sub->setFrame(f);
    }
}

Size View::sizeThatFits(Size) const { return frame_.size; }

void View::sizeToFit() {
    // Overrides of sizeThatFits are asked with 0 by 0 here, not with the current size.
    Size s = sizeThatFits(Size{0, 0});
    setFrame(Rect(frame_.origin, s));
}

void View::setNeedsLayout() {
    needsLayout_ = true;
    // Several requests before the queue runs share one queued pass. It holds the view weakly, so a
    // view that is gone by then is skipped.
    if (layoutScheduled_) return;
    auto weak = weak_from_this();
    if (weak.expired()) return;  // not shared: layoutIfNeeded or a resize lays it out
    layoutScheduled_ = true;
    pf::mainQueue().async([weak] {
        if (auto self = weak.lock()) {
            // Reset before the layout, so that a request made during it can queue another pass.
            self->layoutScheduled_ = false;
            self->layoutIfNeeded();
        }
    });
}

void View::runLayoutSubviews() {
    // The controller's hooks run around its root view's layout, as the kit does.
    std::shared_ptr<ViewController> controller = controller_ ? controller_->weak_from_this().lock() : nullptr;
    // The local reference above keeps a shared controller alive if one of these calls drops its
    // last owner. controller_ is read again after layoutSubviews, which may have unlinked it.
    if (controller_) controller_->viewWillLayoutSubviews();
    layoutSubviews();
    if (controller_) controller_->viewDidLayoutSubviews();
}

// Subviews are visited even when this view has nothing pending, since a request on a subview does
// not mark its superviews.
void View::layoutIfNeeded() {
    if (needsLayout_) {
        needsLayout_ = false;
        runLayoutSubviews();
    }
    // Walked in place (a copy per view is most of the walk's cost); if a layout changes the
    // subviews, the walk goes on over a copy of them (a second pass over a view does nothing).
    auto edits = subviewEdits_;
    for (std::size_t i = 0; i < subviews_.size(); ++i) {
        // Held strongly, as the layout may remove this subview from the list.
        std::shared_ptr<View> sub = subviews_[i];
        sub->layoutIfNeeded();
        // Comparing a counter and not the size also catches a removal made up for by an insertion.
        if (subviewEdits_ != edits) {
            for (auto& rest : std::vector<std::shared_ptr<View>>(subviews_)) rest->layoutIfNeeded();
            return;
        }
    }
}

// ---- appearance ----------------------------------------------------------------

void View::setBackgroundColor(Color color) {
    backgroundColor_ = color;
    widget_->update();
}

void View::setAlpha(double alpha) {
    double oldAlpha = alpha_;
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    if (alpha_ >= 1.0) {
        // Qt deletes the effect when it is replaced by null. A fully opaque view goes without one,
        // as an effect makes Qt draw the widget into a buffer first.
        if (widget_->graphicsEffect()) widget_->setGraphicsEffect(nullptr);
    } else {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget_->graphicsEffect());
        if (!effect) {
            effect = new QGraphicsOpacityEffect(widget_);  // owned by the widget
            widget_->setGraphicsEffect(effect);
        }
        effect->setOpacity(alpha_);
    }
    // Touch handling changes only when 0.01 is crossed: going from 0.5 to 0.005 does so, going on
    // from 0.005 to 0 does not.
    if ((alpha_ < 0.01) != (oldAlpha < 0.01)) updateTouchable();
    if (alpha_ != oldAlpha) detail::viewAlphaChanged(*this, oldAlpha);
}

void View::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    // Kept even without a superview; attachWidget applies it once there is one.
    hidden_ = hidden;
    // A widget without a parent would become a top-level window when shown;
    // windows show themselves.
    if (superview_) widget_->setVisible(!hidden);
}

bool View::isVisibleOnScreen() const {
    for (const View* v = this; v; v = v->superview_) {
        if (v->hidden_ || v->alpha_ <= 0.0) return false;
        // Qt counts any widget without a parent as a window, including that of a detached view, so
        // it must also be shown.
        if (!v->superview_) return v->widget_->isWindow() && v->widget_->isVisible();
    }
    return false;
}

void View::setCornerRadius(double radius) {
    cornerRadius_ = std::max(0.0, radius);
    applyClip();
    widget_->update();
}

void View::setClipsToBounds(bool clips) {
    clipsToBounds_ = clips;
    applyClip();
    widget_->update();
}

void View::makeCircular() {
    // The radius is taken from the current width and does not follow later changes of size. The
    // shape is a circle only if the view is square: 40 by 40 gives a radius of 20.
    setCornerRadius(frame_.width() / 2);
    setClipsToBounds(true);
}

void View::setBorder(double width, Color color) {
    borderWidth_ = std::max(0.0, width);
    borderColor_ = color;
    widget_->update();
}

void View::applyClip() {
    // Own drawing is rounded by the painter (smooth edges); a mask is needed only
    // to round what subviews draw.
    if (clipsToBounds_ && cornerRadius_ > 0 && !subviews_.empty()) {
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, frame_.width(), frame_.height()), cornerRadius_, cornerRadius_);
        widget_->setMask(QRegion(path.toFillPolygon().toPolygon()));
        masked_ = true;
    } else if (masked_) {
        // Runs only when a mask was set here, which spares Qt the work on plain views.
        widget_->clearMask();
        masked_ = false;
    }
}

Color View::tintColor() const {
    for (const View* v = this; v; v = v->superview_)
        if (v->tintColor_) return *v->tintColor_;
    return Color::systemBlue();
}

void View::setTintColor(std::optional<Color> color) {
    tintColor_ = color;
    notifyTintChanged();
}

void View::notifyTintChanged() {
    tintColorDidChange();
    // A subview with its own tint stops the walk, since neither it nor the views below it that
    // inherit from it see a change.
    for (auto& sub : subviews_)
        if (!sub->tintColor_) sub->notifyTintChanged();
}

void View::setNeedsDisplay() {
    widget_->update();
    updateAccessibleName();  // a shown text changes through here
}

void View::paintBackground(QPainter& painter) {
    bool rounded = cornerRadius_ > 0;
    if (rounded) painter.setRenderHint(QPainter::Antialiasing);
    QRectF r(0, 0, frame_.width(), frame_.height());
    if (!backgroundColor_.isClear()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(detail::toQColor(backgroundColor_));
        if (rounded)
            painter.drawRoundedRect(r, cornerRadius_, cornerRadius_);
        else
            painter.drawRect(r);
    }
    if (borderWidth_ > 0) {
        QPen pen(detail::toQColor(borderColor_));
        pen.setWidthF(borderWidth_);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // A pen draws half its width on either side of the line. Moving the line in by half keeps
        // the whole border inside: a width of 4 drawn at an inset of 2 covers 0 to 4.
        QRectF inner = r.adjusted(borderWidth_ / 2, borderWidth_ / 2, -borderWidth_ / 2, -borderWidth_ / 2);
        if (rounded)
            painter.drawRoundedRect(inner, cornerRadius_, cornerRadius_);
        else
            painter.drawRect(inner);
    }
    // The clip stays on the painter after the return, so what the caller draws next with it is
    // rounded too.
    if (rounded && clipsToBounds_) {
        QPainterPath path;
        path.addRoundedRect(r, cornerRadius_, cornerRadius_);
        painter.setClipPath(path);
    }
}

// ---- identity and interaction ----------------------------------------------------

View* View::viewWithTag(int tag) {
    // Searches depth first, starting with this view. Tags are 0 by default, so a search for 0
    // usually ends at the first view.
    if (tag_ == tag) return this;
    for (auto& sub : subviews_)
        if (View* found = sub->viewWithTag(tag)) return found;
    return nullptr;
}

void View::setAccessibilityIdentifier(std::string name) {
    accessibilityIdentifier_ = std::move(name);
    widget_->setObjectName(detail::qs(accessibilityIdentifier_));
}

void View::setAccessibilityLabel(std::string label) {
    // Kept as far as its name reaches: a row of a member's megabyte text held a copy of it in its label.
    if (label.size() > detail::kAccessibleNameBytes)
        label.resize(detail::utf8Start(label, detail::kAccessibleNameBytes).size());
    accessibilityLabel_ = std::move(label);
    updateAccessibleName();
}

void View::updateAccessibleName() {
    // Its start only, marks cut as shown (text_p.h).
    const std::string whole = accessibilityLabel_.empty() ? displayedText() : accessibilityLabel_;
    QString name = detail::shownForm(detail::qs(detail::utf8Start(whole, detail::kAccessibleNameBytes)),
                                     detail::kAccessibleNameClusters);
    // setNeedsDisplay comes through here on each call, so an unchanged name is not set again,
    // which would send needless accessibility events.
    if (widget_->accessibleName() != name) widget_->setAccessibleName(name);
}

void View::setUserInteractionEnabled(bool enabled) {
    userInteractionEnabled_ = enabled;
    updateTouchable();
}

// A view takes touches when interaction is on and it can be seen: one faded out (alpha below 0.01) lets
// them through, as a hidden one does.
void View::updateTouchable() {
    // Qt applies this attribute to child widgets as well, so the subviews stop taking the mouse
    // too.
    widget_->setAttribute(Qt::WA_TransparentForMouseEvents, !userInteractionEnabled_ || alpha_ < 0.01);
}

void View::addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer) {
    if (!recognizer) return;
    // A recognizer has one view at a time, so it leaves its former view first; the parameter keeps
    // it alive meanwhile.
    if (recognizer->view_ && recognizer->view_ != this) recognizer->view_->removeGestureRecognizer(recognizer.get());
    recognizer->view_ = this;
    recognizers_.push_back(std::move(recognizer));
}

void View::removeGestureRecognizer(GestureRecognizer* recognizer) {
    auto it = std::find_if(recognizers_.begin(), recognizers_.end(), [&](auto& r) { return r.get() == recognizer; });
    if (it == recognizers_.end()) return;
    (*it)->view_ = nullptr;
    recognizers_.erase(it);
}

bool View::endEditing(bool) {
    if (isFirstResponder()) resignFirstResponder();
    // Walked over a copy, because resigning may change the tree. The argument is not read, and the
    // result is true whether or not something was being edited.
    for (auto& sub : std::vector<std::shared_ptr<View>>(subviews_)) sub->endEditing(true);
    return true;
}

}  // namespace ui
