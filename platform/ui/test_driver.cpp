#include "platform/ui/test_driver.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextBoundaryFinder>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <optional>

#include "platform/ui/alert_controller.h"
#include "platform/ui/collection_view.h"
#include "platform/ui/gestures.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/application.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/table_view.h"
#include "platform/ui/text_view.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

using Clock = std::chrono::steady_clock;

void sendKey(QWidget* target, int key, const QString& text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(target, &release);
}

}  // namespace

TestDriver::TestDriver() {
    Application::shared().setURLOpener([](const std::string&) { return true; });
}

TestDriver::~TestDriver() {
    if (window_) {
        window_->endEditing(true);
        window_->setRootViewController(nullptr);
        window_->widget()->hide();
        settle();
    }
}

Window& TestDriver::showWindow(std::shared_ptr<ViewController> root) {
    window_ = std::make_shared<Window>(Screen::mainBounds());
    window_->setRootViewController(std::move(root));
    window_->makeKeyAndVisible();
    settle();
    return *window_;
}

bool TestDriver::runUntil(const std::function<bool()>& pred, pf::Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        Application::shared().processEvents();
        if (pred()) return true;
        if (Clock::now() >= deadline) return pred();
        // Wakes as soon as main-queue work is posted; Qt events are seen within a few ms.
        pf::MainRunLoop::runUntil([] { return pf::MainRunLoop::pending() > 0; }, pf::Millis(3));
    }
}

void TestDriver::settle() {
    for (int round = 0; round < 100; ++round) {
        Application::shared().processEvents();
        if (pf::MainRunLoop::pending() == 0) {
            Application::shared().processEvents();
            if (pf::MainRunLoop::pending() == 0) return;
        }
    }
}

// ---- finding ----------------------------------------------------------------------------

void TestDriver::collectVisible(View& view, std::vector<View*>& out) const {
    if (view.isHidden() || view.alpha() <= 0) return;
    // Front-most first: later subviews lie on top.
    const auto& subs = view.subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) collectVisible(**it, out);
    out.push_back(&view);
}

std::vector<View*> TestDriver::visibleViews() const {
    std::vector<View*> out;
    if (window_) collectVisible(*window_, out);
    return out;
}

View* TestDriver::findByName(const std::string& name) const {
    for (View* v : visibleViews())
        if (v->accessibilityIdentifier() == name || v->accessibilityLabel() == name) return v;
    return nullptr;
}

View* TestDriver::findByText(const std::string& text) const {
    for (View* v : visibleViews())
        if (!text.empty() && v->displayedText() == text) return v;
    return nullptr;
}

View* TestDriver::find(const std::string& nameOrText) const {
    if (View* v = findByName(nameOrText)) return v;
    return findByText(nameOrText);
}

std::vector<std::string> TestDriver::visibleTexts() const {
    std::vector<std::string> out;
    for (View* v : visibleViews()) {
        std::string t = v->displayedText();
        if (!t.empty()) out.push_back(std::move(t));
    }
    return out;
}

namespace {

void sendMouse(QWindow* handle, QEvent::Type type, QPointF p) {
    Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, p, p, handle->mapToGlobal(p), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(handle, &event);
}

// The view's centre in window coordinates, when a touch there reaches the view: it lands on the
// view or inside it, or on an ancestor because the view (or a view between them) lets touches through,
// as a tap on a row's label reaches the row.
std::optional<QPointF> touchPoint(View& view) {
    Window* w = view.window();
    if (!w || !view.isVisibleOnScreen() || !w->widget()->windowHandle()) return std::nullopt;
    Point c = view.convertPointToView(Point{view.bounds().midX(), view.bounds().midY()}, nullptr);
    QWidget* hit = w->widget()->childAt(QPoint(int(c.x), int(c.y)));
    View* hitView = View::fromWidget(hit ? hit : w->widget());
    if (!hitView) return std::nullopt;
    if (hitView == &view || hitView->isDescendantOf(&view)) return QPointF(c.x, c.y);
    if (!view.isDescendantOf(hitView)) return std::nullopt;  // something else covers it
    for (View* v = &view; v && v != hitView; v = v->superview())
        if (!v->isUserInteractionEnabled()) return QPointF(c.x, c.y);
    return std::nullopt;
}

}  // namespace

// ---- acting -------------------------------------------------------------------------------

bool TestDriver::tap(View& view) {
    auto p = touchPoint(view);
    if (!p) return false;
    Window* w = view.window();
    QWindow* handle = w->widget()->windowHandle();
    sendMouse(handle, QEvent::MouseButtonPress, *p);
    sendMouse(handle, QEvent::MouseButtonRelease, *p);
    w->deliverPendingGestures();
    return true;
}

bool TestDriver::tap(const std::string& nameOrText) {
    View* v = find(nameOrText);
    return v && tap(*v);
}

bool TestDriver::type(View& input, const std::string& text) {
    if (!dynamic_cast<TextField*>(&input) && !dynamic_cast<TextView*>(&input)) return false;
    if (!input.isVisibleOnScreen()) return false;
    input.becomeFirstResponder();
    QString all = detail::qs(text);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, all);
    qsizetype start = 0;
    for (qsizetype end = graphemes.toNextBoundary(); end != -1; end = graphemes.toNextBoundary()) {
        QString piece = all.mid(start, end - start);
        int key = piece == "\n" ? int(Qt::Key_Return) : int(Qt::Key_unknown);
        sendKey(input.widget(), key, piece);
        start = end;
    }
    Application::shared().processEvents();
    return true;
}

bool TestDriver::type(const std::string& nameOrText, const std::string& text) {
    View* v = find(nameOrText);
    return v && type(*v, text);
}

namespace {

QWidget* keyTarget(Window* window) {
    if (!window) return nullptr;
    QWidget* focus = window->widget()->focusWidget();
    return focus ? focus : window->widget();
}

}  // namespace

void TestDriver::typeIntoFocus(const std::string& text) {
    for (QChar c : detail::qs(text)) {
        // Qt's key codes of the ASCII letters and digits are their upper-case codes.
        int key = c.unicode() < 128 && c.isLetterOrNumber() ? int(c.toUpper().unicode()) : int(Qt::Key_unknown);
        if (QWidget* target = keyTarget(window_.get())) sendKey(target, key, QString(c));
    }
    settle();
}

void TestDriver::pressEscape() {
    if (QWidget* target = keyTarget(window_.get())) sendKey(target, Qt::Key_Escape, QString());
    settle();
}

bool TestDriver::pressReturn(View& input) {
    if (!input.isVisibleOnScreen()) return false;
    sendKey(input.widget(), Qt::Key_Return, "\r");
    Application::shared().processEvents();
    return true;
}

bool TestDriver::pressBackspace(View& input, int times) {
    if (!input.isVisibleOnScreen()) return false;
    for (int i = 0; i < times; ++i) sendKey(input.widget(), Qt::Key_Backspace, QString());
    Application::shared().processEvents();
    return true;
}

void TestDriver::scroll(ScrollView& view, double dy) {
    QWidget* w = view.widget();
    QPointF p(w->width() / 2.0, w->height() / 2.0);
    QWheelEvent wheel(p, w->mapToGlobal(p), QPoint(0, int(-dy)), QPoint(0, int(-dy * 4)), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &wheel);
    Application::shared().processEvents();
}

void TestDriver::pullToRefresh(TableView& table) {
    table.beginDragging();
    table.dragBy(table.minOffsetY() - table.contentOffset().y - RefreshControl::kHeight - 20);
    table.endDragging();
    Application::shared().processEvents();
}

// ---- reading --------------------------------------------------------------------------------

std::vector<ViewController*> TestDriver::screenStack() const {
    return window_ ? window_->screenStack() : std::vector<ViewController*>{};
}

std::string TestDriver::describeScreenStack() const {
    std::string out;
    for (ViewController* vc : screenStack()) {
        if (!out.empty()) out += " > ";
        std::string name = vc->className();
        if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
        out += name;
    }
    return out;
}

ViewController* TestDriver::topViewController() const {
    auto stack = screenStack();
    return stack.empty() ? nullptr : stack.back();
}

AlertController* TestDriver::presentedAlert() const { return dynamic_cast<AlertController*>(topViewController()); }

bool TestDriver::answerAlert(const std::string& actionTitle) {
    AlertController* alert = presentedAlert();
    if (!alert || !alert->viewIfLoaded()) return false;
    View* button = nullptr;
    std::vector<View*> all;
    collectVisible(*alert->viewIfLoaded(), all);
    for (View* v : all)
        if (v->accessibilityIdentifier() == "alertAction:" + actionTitle) button = v;
    if (!button || !tap(*button)) return false;
    settle();
    return true;
}

const std::vector<std::string>& TestDriver::openedURLs() const { return Application::shared().openURLRequests(); }

pf::OptError TestDriver::saveScreenshot(const std::string& path) const {
    if (!window_) return pf::Error{"ui.driver", 1, "no window"};
    return window_->saveScreenshot(path);
}

// ---- gestures, keyboard, window size, menus, lists ------------------------------------------

std::vector<IndexPath> TestDriver::visibleItems(const CollectionView& view) const { return view.indexPathsForVisibleItems(); }

void TestDriver::raiseKeyboard(double height) {
    if (!window_) return;
    KeyboardFrameSource::shared().show(*window_, height);
    runFor(KeyboardFrameSource::kDuration);
}

void TestDriver::lowerKeyboard() {
    if (!window_) return;
    KeyboardFrameSource::shared().hide(*window_);
    runFor(KeyboardFrameSource::kDuration);
}

void TestDriver::resizeWindow(Size size) {
    if (!window_) return;
    window_->widget()->resize(int(size.width), int(size.height));
    runUntil([&] { return window_->frame().size == size; }, pf::Millis(2000));
    settle();
}


bool TestDriver::longPress(View& view) {
    auto p = touchPoint(view);
    if (!p) return false;
    QWindow* handle = view.window()->widget()->windowHandle();
    sendMouse(handle, QEvent::MouseButtonPress, *p);
    runFor(0.6);
    sendMouse(handle, QEvent::MouseButtonRelease, *p);
    view.window()->deliverPendingGestures();
    settle();
    return true;
}

bool TestDriver::swipe(View& view, unsigned direction) {
    auto p = touchPoint(view);
    if (!p) return false;
    QWindow* handle = view.window()->widget()->windowHandle();
    QPointF d(direction & SwipeRight ? 120 : direction & SwipeLeft ? -120 : 0,
              direction & SwipeDown ? 120 : direction & SwipeUp ? -120 : 0);
    sendMouse(handle, QEvent::MouseButtonPress, *p);
    sendMouse(handle, QEvent::MouseMove, *p + d / 2);
    sendMouse(handle, QEvent::MouseButtonRelease, *p + d);
    view.window()->deliverPendingGestures();
    settle();
    return true;
}

bool TestDriver::answerPopupMenu(const std::string& title) {
    PopupMenu* menu = PopupMenu::shownMenu();
    if (!menu) return false;
    // Tapped for real, so a menu hidden under something else cannot be answered.
    for (View* v : visibleViews())
        if (v->accessibilityLabel() == title && v->superview() && v->superview()->accessibilityIdentifier() == "popupMenu")
            return tap(*v);
    return false;
}

void TestDriver::runFor(double seconds) {
    auto until = Clock::now() + std::chrono::microseconds(long(seconds * 1e6)) + std::chrono::milliseconds(20);
    runUntil([&] { return Clock::now() >= until; }, pf::Millis(long(seconds * 1000) + 1000));
    settle();
}

}  // namespace ui
