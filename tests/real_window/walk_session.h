#pragma once
// One walk through the app in a real X window: a private Xvfb, the built app started on it with a
// fresh data folder and home, native input, and waits on what the app's UI probe reports.
#include <gtest/gtest.h>

#include <QImage>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "real_window/app_process.h"
#include "real_window/x_display.h"

namespace real_window {

struct Member {
    std::string fullName;
    std::string email;
    std::string password;
};

using ViewMatch = std::function<bool(const ShownView&)>;
ViewMatch withId(const std::string& id);
ViewMatch withLabel(const std::string& label);
ViewMatch withText(const std::string& text);
ViewMatch withLabelPrefix(const std::string& prefix);
ViewMatch ofClass(const std::string& cls);
ViewMatch both(ViewMatch a, ViewMatch b);

using ScreenCheck = std::function<bool(const Screen&)>;
// The front-most screen is of that controller class.
ScreenCheck topIs(const std::string& cls);
// The front-most screen is a tab's first screen, nothing pushed or presented.
bool atTabRoot(const Screen& s);

// The share (0..1) of a picture's pixels that pass.
double pixelShare(const QImage& image, const std::function<bool(QRgb)>& pass);
// Within `tolerance` of a colour on every channel.
bool nearColour(QRgb pixel, QRgb colour, int tolerance);

class WalkSession {
public:
    // How long one step may wait for the app (a wait ends as soon as what it waits for shows).
    static constexpr int kStepMs = 10000;
    // Signing in runs the first synchronisation; the web engine's first page starts its processes.
    static constexpr int kSlowStepMs = 45000;

    // Starts Xvfb and the app (with `extraEnv` on top of its own environment); throws std::runtime_error
    // when that is impossible. A second walk in one run names a subfolder for its screenshots, so it
    // keeps the first one's.
    explicit WalkSession(const std::map<std::string, std::string>& extraEnv = {}, const std::string& subfolder = "");
    ~WalkSession();

    XDisplay& x() { return *x_; }
    AppProcess& app() { return *app_; }
    const std::string& home() const { return home_; }
    // The app's data folder (PENDRAKE_DATA_DIR), fresh for each session.
    std::string dataFolder() const { return temp_ + "/data"; }
    // The latest screen a wait or a click saw.
    const Screen& last() const { return last_; }

    // Polls the probe until the check holds; fails at once when the app has died.
    ::testing::AssertionResult until(const std::string& what, const ScreenCheck& check, int timeoutMs = kStepMs);
    // Clicks the centre of the front-most enabled match, once it stays put (no animation moves it).
    ::testing::AssertionResult click(const std::string& what, const ViewMatch& match, int timeoutMs = kStepMs);
    // The same for the place that where() finds on each look (empty: not there yet).
    using Place = std::function<QRect(const Screen&)>;
    ::testing::AssertionResult clickPlace(const std::string& what, const Place& where, int timeoutMs = kStepMs);
    // Clicks, then waits for the screen of that controller class in front.
    ::testing::AssertionResult open(const std::string& what, const ViewMatch& match, const std::string& screenClass,
                                    int timeoutMs = kStepMs);
    // Clicks into the field, replaces what it holds with the text, key by key, and waits until it shows it.
    ::testing::AssertionResult typeInto(const std::string& what, const ViewMatch& field, const std::string& text);
    // Waits until the part of the screen that region() names passes the pixel check.
    ::testing::AssertionResult untilPixels(const std::string& what, const std::function<QRect(const Screen&)>& region,
                                           const std::function<bool(const QImage&)>& check, int timeoutMs = kStepMs);
    // Watches the app for that long (a crash can come a moment after the step that causes it).
    ::testing::AssertionResult staysAlive(int ms);

    // The app running with the member signed in, on a tab's first screen; restarts the app when a
    // failed step left it dead or somewhere else.
    ::testing::AssertionResult ready(const Member& member);
    ::testing::AssertionResult signIn(const Member& member);
    // Own profile, "Logout", the login screen.
    ::testing::AssertionResult signOut();
    ::testing::AssertionResult openTab(int index, const std::string& rootClass);
    // The back button of the front-most screen, then the screen expected below it.
    ::testing::AssertionResult back(const std::string& expectedClass);
    // A double click on the back button, where the screen below has its own back button too: only the
    // front-most screen goes, and the one below stays (checked again after a moment).
    ::testing::AssertionResult doubleBack(const std::string& expectedClass);
    // Ends the app and starts it again on the same data (what it chose at start is chosen again).
    ::testing::AssertionResult restartApp();

    // A screenshot into the shots folder (PENDRAKE_WALK_SHOTS), when one is set.
    void shot(const std::string& name);
    // A screenshot into the failures folder, for a check that fails without ending its step.
    void failureShot(const std::string& name) { save(failures_, name); }
    // After a failed step: its screenshot and the app's log into the failures folder, the log's tail
    // printed, and a fresh app for the next step.
    void stepFailed(const std::string& step);
    // Where failure screenshots go.
    const std::string& failuresFolder() const { return failures_; }

private:
    ::testing::AssertionResult startApp();
    ::testing::AssertionResult failure(const std::string& what, int timeoutMs) const;
    void save(const std::string& folder, const std::string& name);

    std::string temp_;
    std::string home_;
    std::string failures_;
    std::string shots_;
    int shotCount_ = 0;
    std::unique_ptr<XDisplay> x_;
    std::unique_ptr<AppProcess> app_;
    Screen last_;
    std::string member_;  // e-mail of the member signed in, when known
    bool restartNeeded_ = false;
};

}  // namespace real_window
