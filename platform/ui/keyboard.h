#pragma once
// The keyboard frame source. When a text input becomes first responder the
// window posts the keyboard's will/did show and will/did change-frame
// notifications, and will/did hide (with change-frame) when no input keeps
// the focus. The user info carries the begin and end frames (window
// coordinates), the duration and the curve under the kit's keys. On a desktop
// the keyboard's height is a setting, 0 by default; the test driver raises and
// lowers a keyboard of any height. Main thread only.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/ui/geometry.h"

namespace ui {

class Window;

inline constexpr const char* KeyboardWillShowNotification = "UIKeyboardWillShowNotification";
inline constexpr const char* KeyboardDidShowNotification = "UIKeyboardDidShowNotification";
inline constexpr const char* KeyboardWillHideNotification = "UIKeyboardWillHideNotification";
inline constexpr const char* KeyboardDidHideNotification = "UIKeyboardDidHideNotification";
inline constexpr const char* KeyboardWillChangeFrameNotification = "UIKeyboardWillChangeFrameNotification";
inline constexpr const char* KeyboardDidChangeFrameNotification = "UIKeyboardDidChangeFrameNotification";
inline constexpr const char* KeyboardFrameBeginUserInfoKey = "UIKeyboardFrameBeginUserInfoKey";
inline constexpr const char* KeyboardFrameEndUserInfoKey = "UIKeyboardFrameEndUserInfoKey";
inline constexpr const char* KeyboardAnimationDurationUserInfoKey = "UIKeyboardAnimationDurationUserInfoKey";
inline constexpr const char* KeyboardAnimationCurveUserInfoKey = "UIKeyboardAnimationCurveUserInfoKey";

// A keyboard notification read back into values.
struct KeyboardTransition {
    std::string name;
    Rect beginFrame;
    Rect endFrame;
    std::optional<double> duration;  // absent when the change was not animated
    int curve = 7;

    static KeyboardTransition from(const pf::Notification& notification);
};

class KeyboardFrameSource {
public:
    static constexpr double kDuration = 0.25;
    static constexpr int kCurve = 7;

    static KeyboardFrameSource& shared();

    // The height a keyboard takes when an input has the focus (the setting).
    double keyboardHeight() const { return height_; }
    void setKeyboardHeight(double height);
    bool isShown() const { return shown_; }
    // The keyboard's frame in the key window now (empty when hidden).
    Rect currentFrame() const { return frame_; }

    // Shows a keyboard of this height over the window's bottom edge (or moves
    // it to the new height); hides it. Called for focus changes and by tests.
    void show(Window& window, double height);
    void hide(Window& window);
    // The window changed size: a shown keyboard keeps to its bottom edge.
    void windowResized(Window& window);

private:
    KeyboardFrameSource();
    void focusChanged();
    enum class Change { Show, Hide, Frame };
    void post(Window& window, Change change, Rect begin, Rect end);

    double height_ = 0;
    bool shown_ = false;
    bool checkPending_ = false;
    Rect frame_;
};

// Keyboard notifications for one owner: removed when the observer goes, so no
// callback reaches a destroyed controller.
class KeyboardObserver {
public:
    using Handler = std::function<void(const KeyboardTransition&)>;
    KeyboardObserver() = default;
    // Every keyboard notification, or only those named.
    explicit KeyboardObserver(Handler handler, std::vector<std::string> names = {});
    KeyboardObserver(KeyboardObserver&&) = default;
    KeyboardObserver& operator=(KeyboardObserver&&) = default;
    void reset() { tokens_.clear(); }

private:
    std::vector<pf::ScopedObserver> tokens_;
};

}  // namespace ui
