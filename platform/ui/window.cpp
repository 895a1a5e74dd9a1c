#include "platform/ui/window.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QPointer>
#include <QResizeEvent>
#include <QStyleHints>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/gestures.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/text_field.h"
#include "platform/ui/text_view.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/view_controller.h"
#include "platform/ui/view_p.h"

namespace ui {

namespace {

// Marks a window's subview that a presented screen or alert covers.
constexpr char kCoveredProperty[] = "pendrakeCovered";
constexpr char kWindowProperty[] = "pendrakeWindow";

// A window's accessibility node lists only the subviews no presented screen covers, so assistive
// tools never walk into a screen the member cannot reach.
class WindowAccessible : public QAccessibleWidget {
public:
    explicit WindowAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}

    int childCount() const override { return int(reachable().size()); }
    QAccessibleInterface* child(int index) const override {
        auto children = reachable();
        return index >= 0 && index < children.size() ? QAccessible::queryAccessibleInterface(children[index]) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(reachable().indexOf(qobject_cast<QWidget*>(child->object()))) : -1;
    }

private:
    QList<QWidget*> reachable() const {
        QList<QWidget*> children;
        for (QObject* o : widget()->children()) {
            auto* w = qobject_cast<QWidget*>(o);
            if (w && !w->isWindow() && !w->property(kCoveredProperty).toBool()) children.append(w);
        }
        return children;
    }
};

QAccessibleInterface* windowAccessible(const QString& className, QObject* object) {
    if (className != QLatin1String("QWidget") || !object || !object->property(kWindowProperty).toBool())
        return nullptr;
    return new WindowAccessible(static_cast<QWidget*>(object));
}

// A touch that moves this far (in x plus y) from where it went down is no tap: it swipes or drags.
constexpr double kTapSlop = 10;

// The views under a window point, innermost first, controls included.
std::vector<View*> viewsAt(Window& window, QPointF p) {
    QWidget* top = window.widget();
    QWidget* hit = top->childAt(p.toPoint());
    std::vector<View*> views;
    for (View* v = View::fromWidget(hit ? hit : top); v; v = v->superview()) views.push_back(v);
    return views;
}

// The scroll view a vertical drag from that point pans: the innermost one that can move up and down.
// None when the drag starts on a text input, which selects text with it.
std::shared_ptr<ScrollView> verticalPanAt(Window& window, QPointF p) {
    for (View* v : viewsAt(window, p)) {
        if (dynamic_cast<TextField*>(v) || dynamic_cast<TextView*>(v)) return nullptr;
        auto* scroll = dynamic_cast<ScrollView*>(v);
        if (scroll && scroll->pansVertically())
            return std::dynamic_pointer_cast<ScrollView>(scroll->weak_from_this().lock());
    }
    return nullptr;
}

// Moves a dragged scroll view's content with the pointer (dy in window points, down positive). Past an
// end the content follows at half the pointer's pace, as a rubber band.
void panBy(ScrollView& scroll, double dy) {
    if (dy == 0) return;  // a sideways wobble: keep the speed the last step measured
    // Under a vertical flip (inverted lists) the content offset runs the other way on screen.
    double d = scroll.transform().isVerticalFlip() ? dy : -dy;
    double lo = scroll.minOffsetY(), hi = scroll.maxOffsetY();
    auto unstretched = [&](double y) { double in = std::clamp(y, lo, hi); return in + 2 * (y - in); };
    auto stretched = [&](double y) { double in = std::clamp(y, lo, hi); return in + (y - in) / 2; };
    double o = scroll.contentOffset().y;
    scroll.dragBy(stretched(unstretched(o) + d) - o);
}

}  // namespace

// Watches the window's resizes and its mouse input. Taps are recognized from
// the events that reach the Qt window, once per touch; the widgets still get
// every event, except the rest of a touch that drags a list. What a gesture does runs after the event has been delivered:
// an action may replace the native window (a web view switches it to OpenGL)
// or close screens, and Qt still uses the receiving window once the filters
// have returned.
class Window::EventFilter : public QObject {
public:
    explicit EventFilter(Window* window) : window_(window) {}

    // The native window is made anew when its surface type changes (e.g. when
    // the first web view appears): follow it, or no touch is recognized again.
    void followHandle() {
        QWindow* handle = window_->widget()->windowHandle();
        if (handle == handle_.data()) return;
        if (handle_) handle_->removeEventFilter(this);
        handle_ = handle;
        if (handle_) handle_->installEventFilter(this);
    }

    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == window_->widget()) {
            if (event->type() == QEvent::Resize) {
                auto* re = static_cast<QResizeEvent*>(event);
                window_->windowResized(Size{double(re->size().width()), double(re->size().height())});
            } else if (event->type() == QEvent::WinIdChange) {
                followHandle();
            } else if (event->type() == QEvent::KeyPress) {
                // No view took the key (the focus may even lie outside the front-most screen).
                return window_->keyNotTaken(static_cast<QKeyEvent*>(event)->key());
            }
            return false;
        }
        if (forwarding_) return false;
        if (isSecondClickOnAnotherScreen(event)) return true;
        if (event->type() == QEvent::MouseButtonPress) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                if (panning_) {  // the last drag's release never came (the window lost the mouse): it stops there
                    auto scroll = panned_.lock();
                    endPan(0);
                    if (scroll) scroll->stopScrolling();
                }
                pressed_ = true;
                longPressed_ = false;
                panDecided_ = false;
                pressPosition_ = me->position();
                lastPosition_ = pressPosition_;
                pressTime_ = std::chrono::steady_clock::now();
                // Outermost first: a table forgets an earlier press before its cell notes this one.
                auto under = viewsAt(*window_, pressPosition_);
                for (auto v = under.rbegin(); v != under.rend(); ++v) ViewAccess::pressBegan(**v);
                // A touch on a gliding list stops it, and is no tap.
                stoppedGlide_ = false;
                for (View* v : viewsAt(*window_, pressPosition_))
                    if (auto* scroll = dynamic_cast<ScrollView*>(v); scroll && scroll->isDecelerating()) {
                        scroll->stopScrolling();
                        stoppedGlide_ = true;
                    }
                // A press still held, and held still, after the delay is a long press.
                unsigned press = ++pressCount_;
                pf::after(pf::Millis(500), pf::mainQueue(), [this, press, alive = std::weak_ptr<bool>(alive_)] {
                    if (alive.expired() || press != pressCount_ || !pressed_ || panning_) return;
                    QPointF d = lastPosition_ - pressPosition_;
                    if (std::abs(d.x()) + std::abs(d.y()) >= kTapSlop) return;
                    auto touch = window_->touchAt(Point{pressPosition_.x(), pressPosition_.y()});
                    longPressed_ = touch && window_->longPress(*touch, true);
                });
            }
        } else if (event->type() == QEvent::MouseMove) {
            if (!pressed_) return false;
            auto* me = static_cast<QMouseEvent*>(event);
            QPointF step = me->position() - lastPosition_;
            lastPosition_ = me->position();
            if (panning_) {
                if (auto scroll = panned_.lock()) panBy(*scroll, step.y());
                return true;  // the widgets under the pointer no longer follow this touch
            }
            return startPan(object, me);
        } else if (event->type() == QEvent::MouseButtonRelease) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton && pressed_) {
                pressed_ = false;
                if (panning_) {
                    endPan(me->position().y() - lastPosition_.y());
                    return true;  // the widgets' press was cancelled when the drag began
                }
                QPointF d = me->position() - pressPosition_;
                Point at{pressPosition_.x(), pressPosition_.y()};
                // What lies under the touch is found now; what it does runs later.
                if (longPressed_) {
                    if (auto touch = window_->touchAt(at))
                        defer([touch = std::move(*touch)](Window& w) { w.longPress(touch, false); });
                } else if (std::abs(d.x()) + std::abs(d.y()) < kTapSlop) {
                    if (stoppedGlide_) return false;
                    if (auto touch = window_->touchAt(Point{me->position().x(), me->position().y()}))
                        defer([touch = std::move(*touch)](Window& w) { w.tap(touch); });
                } else if (std::max(std::abs(d.x()), std::abs(d.y())) >= SwipeGestureRecognizer::kMinimumDistance &&
                           std::chrono::steady_clock::now() - pressTime_ < std::chrono::milliseconds(500)) {
                    bool horizontal = std::abs(d.x()) >= std::abs(d.y());
                    unsigned direction = horizontal ? (d.x() > 0 ? SwipeRight : SwipeLeft) : (d.y() > 0 ? SwipeDown : SwipeUp);
                    if (auto touch = window_->touchAt(at))
                        defer([touch = std::move(*touch), direction](Window& w) { w.swipe(touch, direction); });
                }
            }
        }
        return false;
    }

    // Runs the gestures recognized so far, in order.
    void deliverPending() {
        auto keep = window_->weak_from_this().lock();
        auto pending = std::move(pending_);
        pending_.clear();
        for (auto& gesture : pending) gesture(*window_);
    }

private:
    // The first move past the tap slop decides, once per touch, whether it drags a list: up or down
    // over a scroll view that can move that way. Sideways strokes stay swipes (going back, row actions,
    // pages). A drag takes the touch from the widgets under it (a pressed button lets go without a click)
    // and from the tap, long-press and swipe recognizers. True when the drag began.
    bool startPan(QObject* handle, QMouseEvent* me) {
        QPointF d = me->position() - pressPosition_;
        if (panDecided_ || longPressed_ || std::abs(d.x()) + std::abs(d.y()) < kTapSlop) return false;
        panDecided_ = true;
        if (std::abs(d.y()) <= std::abs(d.x())) return false;
        auto scroll = verticalPanAt(*window_, pressPosition_);
        if (!scroll) return false;
        // Released far outside, the pressed widget drops its press without acting.
        QPointF away = pressPosition_ + QPointF(-1e5, -1e5);
        QMouseEvent cancel(QEvent::MouseButtonRelease, away, away, me->globalPosition() + (away - me->position()),
                           Qt::LeftButton, Qt::NoButton, me->modifiers());
        forwarding_ = true;
        QCoreApplication::sendEvent(handle, &cancel);
        forwarding_ = false;
        panning_ = true;
        panned_ = scroll;
        scroll->beginDragging();
        panBy(*scroll, d.y());
        return true;
    }

    void endPan(double lastStep) {
        panning_ = false;
        if (auto scroll = panned_.lock()) {
            panBy(*scroll, lastStep);
            scroll->endDragging();
        }
        panned_.reset();
    }

    // The second click of a double click belongs to the screen its first click was on: when the first
    // one opened or closed a screen (a double click on Back), the second would act on the next screen,
    // so it goes nowhere, up to and with its release. A double click is told the way Qt tells it: a
    // press soon after the last one, near it (events without a time, sent by programs, never are).
    bool isSecondClickOnAnotherScreen(QEvent* event) {
        auto type = event->type();
        if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick && type != QEvent::MouseButtonRelease)
            return false;
        auto* me = static_cast<QMouseEvent*>(event);
        if (me->button() != Qt::LeftButton) return false;
        if (type == QEvent::MouseButtonRelease) {
            bool swallowed = swallowingClick_;
            swallowingClick_ = false;
            return swallowed;
        }
        if (type == QEvent::MouseButtonDblClick) return swallowingClick_;
        const QStyleHints* hints = QGuiApplication::styleHints();
        QPointF d = me->position() - firstClickAt_;
        bool second = me->timestamp() != 0 && firstClickTime_ != 0 &&
                      me->timestamp() - firstClickTime_ < ulong(hints->mouseDoubleClickInterval()) &&
                      std::abs(d.x()) + std::abs(d.y()) <= hints->mouseDoubleClickDistance();
        unsigned screens = Application::shared().screenChanges();
        if (!second) {
            firstClickTime_ = me->timestamp();
            firstClickAt_ = me->position();
            screensAtFirstClick_ = screens;
            swallowingClick_ = false;
            return false;
        }
        firstClickTime_ = 0;  // a third click starts a new pair
        swallowingClick_ = screens != screensAtFirstClick_;
        return swallowingClick_;
    }

    void defer(std::function<void(Window&)> gesture) {
        pending_.push_back(std::move(gesture));
        if (pending_.size() > 1) return;  // a delivery is already on its way
        pf::mainQueue().async([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) deliverPending();
        });
    }

    Window* window_;
    QPointer<QWindow> handle_;  // cleared when Qt deletes the native window's object
    bool pressed_ = false;
    bool longPressed_ = false;
    bool panDecided_ = false;
    bool panning_ = false;
    bool stoppedGlide_ = false;
    bool forwarding_ = false;  // sending our own event to the window
    std::weak_ptr<ScrollView> panned_;
    ulong firstClickTime_ = 0;
    QPointF firstClickAt_;
    unsigned screensAtFirstClick_ = 0;
    bool swallowingClick_ = false;
    unsigned pressCount_ = 0;
    QPointF pressPosition_;
    QPointF lastPosition_;
    std::chrono::steady_clock::time_point pressTime_;
    std::vector<std::function<void(Window&)>> pending_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

Window::Window(Rect frame) : View(frame) {
    static const bool accessibleWindows = (QAccessible::installFactory(windowAccessible), true);
    (void)accessibleWindows;
    QWidget* w = widget();
    w->setProperty(kWindowProperty, true);
    w->setWindowTitle("Pendrake");
    w->setAttribute(Qt::WA_NoSystemBackground, false);
    setBackgroundColor(Color::whiteColor());
    filter_ = std::make_unique<EventFilter>(this);
    w->installEventFilter(filter_.get());
    Application::shared().registerWindow(this);
}

Window::~Window() {
    widget()->removeEventFilter(filter_.get());
    if (QWindow* handle = widget()->windowHandle()) handle->removeEventFilter(filter_.get());
    Application::shared().unregisterWindow(this);
}

void Window::deliverPendingGestures() { filter_->deliverPending(); }

void Window::setRootViewController(std::shared_ptr<ViewController> root) {
    if (root == root_) return;
    bool shown = isShown();
    auto old = root_;
    if (old && shown) old->beginAppearanceTransition(false, false);
    if (old && old->viewIfLoaded()) old->viewIfLoaded()->removeFromSuperview();
    root_ = std::move(root);
    if (root_) {
        auto view = root_->view();
        view->setAutoresizingMask(FlexibleSize);
        view->setFrame(bounds());
        insertSubview(view, 0);
        if (shown) root_->beginAppearanceTransition(true, false);
    }
    if (old && shown) old->endAppearanceTransition();
    if (root_ && shown) root_->endAppearanceTransition();
}

void Window::makeKeyAndVisible() {
    QWidget* w = widget();
    w->resize(detail::toQRect(frame()).size());
    w->show();
    filter_->followHandle();
    w->activateWindow();
    Application::shared().makeKey(this);
    if (root_) {
        root_->beginAppearanceTransition(true, false);
        root_->endAppearanceTransition();
    }
}

std::vector<ViewController*> Window::screenStack() const {
    auto shownChild = [](ViewController* vc) -> ViewController* {
        if (auto* nav = dynamic_cast<NavigationController*>(vc)) return nav->topViewController();
        if (auto* tabs = dynamic_cast<TabBarController*>(vc)) return tabs->selectedViewController();
        if (auto* reveal = dynamic_cast<RevealViewController*>(vc))
            return reveal->isRearShown() ? reveal->rearViewController() : reveal->frontViewController();
        return nullptr;
    };
    std::vector<ViewController*> out;
    for (ViewController* vc = root_.get(); vc;) {
        ViewController* treeRoot = vc;
        for (ViewController* c = vc; c; c = shownChild(c)) out.push_back(c);
        vc = treeRoot->presentedViewController();
    }
    return out;
}

bool Window::keyNotTaken(int key) {
    ViewController* front = root_.get();
    while (front && front->presentedViewController()) front = front->presentedViewController();
    if (!front) return false;
    // An alert in front answers Escape, Return and Enter.
    if (auto* alert = dynamic_cast<AlertController*>(front)) return alert->answerKey(key);
    if (key != Qt::Key_Escape) return false;
    // Escape goes to the screens of the front-most tree, the shown one first: a screen may close itself,
    // a navigation controller goes back.
    auto stack = screenStack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if ((*it)->accessibilityPerformEscape()) return true;
        if (*it == front) break;
    }
    return false;
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

bool Window::isShown() const { return widget()->isVisible(); }

void Window::setTitle(const std::string& title) { widget()->setWindowTitle(detail::qs(title)); }

Image Window::snapshot() const { return Image(widget()->grab().toImage()); }

pf::OptError Window::saveScreenshot(const std::string& path) const {
    QImage image = widget()->grab().toImage();
    if (image.isNull() || !image.save(detail::qs(path), "PNG"))
        return pf::Error{"ui.window", 1, "the screenshot could not be written to " + path};
    return std::nullopt;
}

void Window::addPresentedView(std::shared_ptr<View> view, bool alertLevel, bool modal) {
    // Drop alert views that are gone.
    std::erase_if(alertViews_, [&](auto& w) {
        auto v = w.lock();
        return !v || v->superview() != this;
    });
    if (alertLevel || alertViews_.empty()) {
        addSubview(view);
    } else {
        // Below the first alert-level view.
        auto firstAlert = alertViews_.front().lock();
        auto it = std::find(subviews().begin(), subviews().end(), firstAlert);
        insertSubview(view, std::size_t(it - subviews().begin()));
    }
    if (alertLevel) alertViews_.push_back(view);
    if (modal) presentedViews_.push_back(view);
    updateModality();
}

void Window::updateModality() {
    std::erase_if(presentedViews_, [&](auto& w) {
        auto v = w.lock();
        return !v || v->superview() != this;
    });
    // The front-most presented view by stacking order.
    View* front = nullptr;
    for (auto it = subviews().rbegin(); it != subviews().rend() && !front; ++it)
        for (auto& w : presentedViews_)
            if (w.lock() == *it) front = it->get();
    bool covered = front != nullptr;
    for (const auto& sub : subviews()) {
        if (sub.get() == front) covered = false;
        // A covered screen leaves the focus chain and the accessibility tree.
        QWidget* w = sub->widget();
        w->setEnabled(!covered);
        if (w->property(kCoveredProperty).toBool() == covered) continue;
        w->setProperty(kCoveredProperty, covered);
        QAccessibleEvent event(w, covered ? QAccessible::ObjectHide : QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    }
    View* active = front ? front : (subviews().empty() ? nullptr : subviews().front().get());
    if (!active) return;
    QWidget* focus = widget()->focusWidget();
    if (focus && active->widget()->isAncestorOf(focus)) return;
    // The screen itself takes the focus; Tab goes on to its controls.
    active->widget()->setFocus(Qt::OtherFocusReason);
}

void Window::windowResized(Size size) {
    if (size == frame().size) return;
    // The screens hear of the new size first, then it is applied with what they
    // asked to run along; completions follow on the main queue.
    TransitionCoordinator coordinator;
    for (ViewController* vc = root_.get(); vc; vc = vc->presentedViewController())
        vc->viewWillTransitionToSize(size, coordinator);
    setFrame(Rect(frame().origin, size));
    for (auto& animation : coordinator.animations_) animation();
    for (auto& completion : coordinator.completions_) pf::mainQueue().async(completion);
    KeyboardFrameSource::shared().windowResized(*this);
}

std::optional<Window::Touch> Window::touchAt(Point location) {
    QWidget* top = widget();
    QWidget* hit = top->childAt(QPoint(int(location.x), int(location.y)));
    View* view = View::fromWidget(hit ? hit : top);
    if (!view) return std::nullopt;
    Touch touch{location, {}};
    for (View* v = view; v; v = v->superview()) {
        if (v->handlesOwnTouches()) return std::nullopt;  // the control takes the touch
        if (auto shared = v->weak_from_this().lock()) touch.chain.push_back(std::move(shared));
    }
    return touch;
}

std::vector<std::shared_ptr<GestureRecognizer>> Window::recognizersOf(const Touch& touch) const {
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
    for (const auto& v : touch.chain) {
        if (v->window() != this) continue;  // taken off screen since the touch
        for (auto& r : v->gestureRecognizers())
            if (r->isEnabled()) recognizers.push_back(r);
    }
    return recognizers;
}

bool Window::longPress(const Touch& touch, bool began) {
    for (auto& r : recognizersOf(touch)) {
        auto* press = dynamic_cast<LongPressGestureRecognizer*>(r.get());
        if (!press || !press->view()) continue;
        if (began)
            press->recognized(touch.location);
        else
            press->ended(touch.location);
        return true;  // the innermost long press takes it
    }
    return false;
}

bool Window::swipe(const Touch& touch, unsigned direction) {
    for (auto& r : recognizersOf(touch)) {
        auto* swipe = dynamic_cast<SwipeGestureRecognizer*>(r.get());
        if (swipe && swipe->view() && swipe->simulateSwipe(SwipeDirection(direction), touch.location)) return true;
    }
    return false;
}

bool Window::tap(const Touch& touch) {
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers;
    for (auto& r : recognizersOf(touch))
        if (dynamic_cast<TapGestureRecognizer*>(r.get())) recognizers.push_back(r);
    bool cancelled = false;
    for (auto& r : recognizers) {
        if (!r->view()) continue;  // removed by an earlier action
        r->recognized(touch.location);
        cancelled = cancelled || r->cancelsTouchesInView();
    }
    if (cancelled) return true;
    for (const auto& v : touch.chain) {
        if (v->window() != this) break;  // an action took it off screen
        Point origin = v->convertPointToView(Point{}, nullptr);
        if (ViewAccess::handleTap(*v, Point{touch.location.x - origin.x, touch.location.y - origin.y})) break;
    }
    return false;
}

}  // namespace ui
