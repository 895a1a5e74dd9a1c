/*
 * Turns focus changes, direct calls and window resizes into keyboard notifications, and reads such
 * notifications back into values for observers. A focus change queues one check on the main queue,
 * which compares whether an editable input has the focus with shown_ and calls show or hide. Those
 * update shown_ and frame_ first and then post: the will-notifications at once, the
 * did-notifications after the animation's duration. A resize moves a shown keyboard and posts both
 * change-frame notifications together.
 */
#include "platform/ui/keyboard.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <cmath>

#include "platform/foundation/dispatch.h"
#include "platform/ui/application.h"
#include "platform/ui/window.h"

namespace ui {

namespace {

pf::Json rectJson(const Rect& r) { return pf::Json{{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}}; }

// A missing or non-number field reads as 0 and anything but an object as an empty rectangle, so
// incomplete user info still gives a transition.
Rect rectFrom(const pf::Json& j) {
    if (!j.is_object()) return {};
    auto num = [&](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<double>() : 0.0; };
    return Rect(num("x"), num("y"), num("width"), num("height"));
}

// The focus may sit on a child of an editor, so the parents are searched too. The nearest editor
// decides: a read-only one ends the search with false. A null widget gives false.
bool isTextInput(QWidget* w) {
    for (; w; w = w->parentWidget()) {
        if (auto* line = qobject_cast<QLineEdit*>(w)) return !line->isReadOnly();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) return !plain->isReadOnly();
        if (auto* rich = qobject_cast<QTextEdit*>(w)) return !rich->isReadOnly();
    }
    return false;
}

// In window coordinates: height 300 in a 400 x 800 window gives (0, 500, 400, 300).
Rect keyboardRect(const Window& window, double height) {
    Size s = window.frame().size;
    return Rect(0, s.height - height, s.width, height);
}

}  // namespace

// Values missing from the user info keep the struct's defaults, so a change posted by
// windowResized has no duration.
KeyboardTransition KeyboardTransition::from(const pf::Notification& n) {
    KeyboardTransition t;
    t.name = n.name;
    const pf::Json& info = n.userInfo;
    if (!info.is_object()) return t;
    t.beginFrame = rectFrom(info.value(KeyboardFrameBeginUserInfoKey, pf::Json()));
    t.endFrame = rectFrom(info.value(KeyboardFrameEndUserInfoKey, pf::Json()));
    if (info.contains(KeyboardAnimationDurationUserInfoKey) && info[KeyboardAnimationDurationUserInfoKey].is_number())
        t.duration = info[KeyboardAnimationDurationUserInfoKey].get<double>();
    if (info.contains(KeyboardAnimationCurveUserInfoKey) && info[KeyboardAnimationCurveUserInfoKey].is_number_integer())
        t.curve = info[KeyboardAnimationCurveUserInfoKey].get<int>();
    return t;
}

KeyboardFrameSource& KeyboardFrameSource::shared() {
    static KeyboardFrameSource source;
    return source;
}

// The application is asked for first because qApp is the sender here. Focus changes are heard only
// once shared() has been called.
KeyboardFrameSource::KeyboardFrameSource() {
    Application::shared();
    QObject::connect(qApp, &QApplication::focusChanged, qApp, [this](QWidget*, QWidget*) { focusChanged(); });
}

// A keyboard already shown does not move. The next focus check reads the new height, and at 0 it
// hides the keyboard.
void KeyboardFrameSource::setKeyboardHeight(double height) { height_ = std::max(0.0, height); }

void KeyboardFrameSource::focusChanged() {
    // Decided on the next turn, so focus passing from one input to the next
    // does not hide and show the keyboard.
    if (checkPending_) return;
    checkPending_ = true;
    pf::mainQueue().async([this] {
        // Cleared before the work, so a focus change made while this check runs queues another
        // one.
        checkPending_ = false;
        Window* window = Application::shared().keyWindow();
        if (!window) return;
        // A desktop without an on-screen keyboard (height 0) posts nothing.
        bool wanted = height_ > 0 && isTextInput(QApplication::focusWidget());
        if (wanted && !shown_) show(*window, height_);
        if (!wanted && shown_) hide(*window);
    });
}

void KeyboardFrameSource::show(Window& window, double height) {
    // A keyboard coming up starts just below the window's bottom edge.
    Rect begin = shown_ ? frame_ : Rect(0, window.frame().height(), window.frame().width(), height);
    Rect end = keyboardRect(window, std::max(0.0, height));
    bool wasShown = shown_;
    // The state is stored before posting, so an observer that asks isShown() or currentFrame()
    // gets the new values.
    shown_ = true;
    frame_ = end;
    // Showing the same frame again posts nothing. Going from height 300 to 350 in a window 800
    // high moves y from 500 to 450 and posts only the change-frame pair.
    if (wasShown && begin == end) return;
    post(window, wasShown ? Change::Frame : Change::Show, begin, end);
}

void KeyboardFrameSource::hide(Window& window) {
    if (!shown_) return;
    Rect begin = frame_;
    // The keyboard leaves downwards at its full height: from y 500 to y 800 in a window 800 high.
    Rect end(0, window.frame().height(), window.frame().width(), frame_.height());
    shown_ = false;
    frame_ = Rect();
    post(window, Change::Hide, begin, end);
}

void KeyboardFrameSource::windowResized(Window& window) {
    if (!shown_) return;
    Rect begin = frame_;
    Rect end = keyboardRect(window, frame_.height());
    if (begin == end) return;
    frame_ = end;
    pf::Json info{{KeyboardFrameBeginUserInfoKey, rectJson(begin)}, {KeyboardFrameEndUserInfoKey, rectJson(end)}};
    // Follows the window at once: no animation duration.
    auto& center = pf::NotificationCenter::defaultCenter();
    center.post(KeyboardWillChangeFrameNotification, &window, info);
    center.post(KeyboardDidChangeFrameNotification, &window, info);
}

void KeyboardFrameSource::post(Window& window, Change change, Rect begin, Rect end) {
    pf::Json info{{KeyboardFrameBeginUserInfoKey, rectJson(begin)},
                  {KeyboardFrameEndUserInfoKey, rectJson(end)},
                  {KeyboardAnimationDurationUserInfoKey, kDuration},
                  {KeyboardAnimationCurveUserInfoKey, kCurve}};
    auto& center = pf::NotificationCenter::defaultCenter();
    if (change != Change::Frame)
        center.post(change == Change::Show ? KeyboardWillShowNotification : KeyboardWillHideNotification, &window, info);
    center.post(KeyboardWillChangeFrameNotification, &window, info);
    // The did-notifications follow when the keyboard's own animation has ended.
    Window* sender = &window;
    // 0.25 seconds becomes 250 milliseconds. The info is captured by value, so the
    // did-notifications carry this change's frames even if the keyboard has moved again since.
    pf::after(pf::Millis(long(kDuration * 1000)), pf::mainQueue(), [sender, change, info] {
        const auto& windows = Application::shared().windows();
        // The window may be destroyed during the wait, so the pointer is only compared with the
        // open windows until it is found among them.
        if (std::find(windows.begin(), windows.end(), sender) == windows.end()) return;  // the window went
        auto& c = pf::NotificationCenter::defaultCenter();
        if (change != Change::Frame)
            c.post(change == Change::Show ? KeyboardDidShowNotification : KeyboardDidHideNotification, sender, info);
        c.post(KeyboardDidChangeFrameNotification, sender, info);
    });
}

// No names means all six notifications. Each callback holds its own copy of the handler and no
// pointer to this observer, so the registrations in tokens_ can move with it.
KeyboardObserver::KeyboardObserver(Handler handler, std::vector<std::string> names) {
    if (names.empty())
        names = {KeyboardWillShowNotification, KeyboardDidShowNotification, KeyboardWillHideNotification,
                 KeyboardDidHideNotification, KeyboardWillChangeFrameNotification, KeyboardDidChangeFrameNotification};
    auto& center = pf::NotificationCenter::defaultCenter();
    for (auto& name : names) {
        tokens_.emplace_back(center, center.addObserver(name, nullptr, nullptr, [handler](const pf::Notification& n) {
                                 handler(KeyboardTransition::from(n));
                             }));
    }
}

}  // namespace ui
