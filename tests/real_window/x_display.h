#pragma once
// A private X server (Xvfb on a display it picks itself) and native input on it through XTest:
// pointer motion, button presses and key presses reach the app exactly as a member's would.
#include <sys/types.h>
#include <QImage>
#include <QRect>
#include <chrono>
#include <string>

struct _XDisplay;

namespace real_window {

class XDisplay {
public:
    // Starts Xvfb (24-bit, width x height) and connects to it; throws std::runtime_error with the
    // reason when Xvfb is missing or does not come up.
    XDisplay(int width, int height);
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // ":N", for the app's DISPLAY.
    const std::string& name() const { return name_; }

    void moveTo(int x, int y);
    void click(int x, int y);
    void doubleClick(int x, int y);
    // Presses and lets go of a plain text's keys one by one (shift where the layout needs it).
    void type(const std::string& text);
    // One key by its X name ("Return", "BackSpace", "Escape"...).
    void key(const std::string& keysymName);

    // The screen as a picture (the whole screen, or a part of it).
    QImage grab() const;
    QImage grab(const QRect& part) const;

private:
    void shutdown();
    void sync() const;
    void pressKeysym(unsigned long keysym);
    _XDisplay* display_ = nullptr;
    pid_t server_ = -1;
    std::string name_;
    std::chrono::steady_clock::time_point lastClick_;
    int width_;
    int height_;
};

// Where the Xvfb program lives (searched on PATH), or empty.
std::string findXvfb();

}  // namespace real_window
