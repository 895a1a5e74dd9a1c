#include "real_window/walk_session.h"

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#ifndef PENDRAKE_APP_PROGRAM
#error "PENDRAKE_APP_PROGRAM must name the built pendrake program (tests/CMakeLists.txt passes it)"
#endif

namespace fs = std::filesystem;

namespace real_window {

namespace {

using WalkClock = std::chrono::steady_clock;

// Big enough for the app window (390 x 844 at the top-left) and small enough to grab quickly.
constexpr int kWalkScreenWidth = 480;
constexpr int kWalkScreenHeight = 900;
// How often a wait asks the probe again.
constexpr auto kWalkPollInterval = std::chrono::milliseconds(40);

const std::set<std::string>& tabRootClasses() {
    static const std::set<std::string> roots{"MyNewsViewController",    "MySectionsViewController",
                                             "MyChatsViewController",   "MyContactsViewController",
                                             "MySponsorViewController", "ChatConversationsVC"};
    return roots;
}

std::string walkEnv(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Code points, as the fields count what a backspace removes.
std::size_t codePoints(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

}  // namespace

// ---- matching -----------------------------------------------------------------------------------

ViewMatch withId(const std::string& id) {
    return [id](const ShownView& v) { return v.id == id; };
}
ViewMatch withLabel(const std::string& label) {
    return [label](const ShownView& v) { return v.label == label; };
}
ViewMatch withText(const std::string& text) {
    return [text](const ShownView& v) { return v.text == text; };
}
ViewMatch withLabelPrefix(const std::string& prefix) {
    return [prefix](const ShownView& v) { return v.label.rfind(prefix, 0) == 0; };
}
ViewMatch ofClass(const std::string& cls) {
    return [cls](const ShownView& v) { return v.cls == cls; };
}
ViewMatch both(ViewMatch a, ViewMatch b) {
    return [a = std::move(a), b = std::move(b)](const ShownView& v) { return a(v) && b(v); };
}

ScreenCheck topIs(const std::string& cls) {
    return [cls](const Screen& s) { return s.top == cls; };
}

bool atTabRoot(const Screen& s) {
    if (s.stack.size() != 3 || s.stack[0] != "MyAppTabBarController" || !tabRootClasses().count(s.stack[2]))
        return false;
    const ShownView* tab = s.byId("tab0");
    return tab && tab->clickable();
}

double pixelShare(const QImage& image, const std::function<bool(QRgb)>& pass) {
    if (image.isNull()) return 0;
    long hits = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (pass(image.pixel(x, y))) ++hits;
    return double(hits) / (double(image.width()) * image.height());
}

bool nearColour(QRgb pixel, QRgb colour, int tolerance) {
    return std::abs(qRed(pixel) - qRed(colour)) <= tolerance && std::abs(qGreen(pixel) - qGreen(colour)) <= tolerance &&
           std::abs(qBlue(pixel) - qBlue(colour)) <= tolerance;
}

// ---- the session --------------------------------------------------------------------------------

WalkSession::WalkSession(const std::map<std::string, std::string>& extraEnv, const std::string& subfolder) {
    std::string pattern = (fs::temp_directory_path() / "pendrake-walk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temp folder");
    temp_ = pattern;
    try {
        home_ = temp_ + "/home";
        fs::create_directories(home_ + "/Pictures");  // where the picture picker starts
        fs::create_directories(temp_ + "/data");
        fs::create_directories(temp_ + "/runtime");
        fs::permissions(temp_ + "/runtime", fs::perms::owner_all, fs::perm_options::replace);

        failures_ = walkEnv("PENDRAKE_WALK_FAILURES");
        if (failures_.empty()) failures_ = (fs::current_path() / "real_window_failures").string();
        if (!subfolder.empty()) failures_ += "/" + subfolder;
        fs::create_directories(failures_);
        for (const auto& entry : fs::directory_iterator(failures_))  // only what an earlier walk left
            if (entry.path().extension() == ".png" || entry.path().extension() == ".log") fs::remove(entry.path());
        shots_ = walkEnv("PENDRAKE_WALK_SHOTS");
        if (!shots_.empty() && !subfolder.empty()) shots_ += "/" + subfolder;
        if (!shots_.empty()) {
            fs::create_directories(shots_);
            for (const auto& entry : fs::directory_iterator(shots_)) {  // an earlier walk's numbered shots
                std::string name = entry.path().filename().string();
                if (entry.path().extension() == ".png" && name.size() > 3 && std::isdigit((unsigned char)name[0]) &&
                    std::isdigit((unsigned char)name[1]) && name[2] == '-')
                    fs::remove(entry.path());
            }
        }
        std::cout << "[ walk     ] failure screenshots and logs go to " << failures_ << std::endl;
        if (!shots_.empty()) std::cout << "[ walk     ] every step's screenshots go to " << shots_ << std::endl;

        x_ = std::make_unique<XDisplay>(kWalkScreenWidth, kWalkScreenHeight);

        // The app sees only this environment: its own display, home, data folder and probe.
        std::map<std::string, std::string> env{
            {"PATH", walkEnv("PATH").empty() ? "/usr/bin:/bin" : walkEnv("PATH")},
            {"HOME", home_},
            {"DISPLAY", x_->name()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"LANG", "C.UTF-8"},
            {"XDG_RUNTIME_DIR", temp_ + "/runtime"},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_DATA_HOME", home_ + "/.local/share"},
            {"XDG_CACHE_HOME", home_ + "/.cache"},
            {"PENDRAKE_DATA_DIR", temp_ + "/data"},
            {"PENDRAKE_UI_PROBE", temp_ + "/probe.sock"},
            {"QTWEBENGINE_DISABLE_SANDBOX", "1"},
        };
        for (const char* passed : {"LD_LIBRARY_PATH", "PENDRAKE_RESOURCES_DIR", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                   "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (!walkEnv(passed).empty()) env[passed] = walkEnv(passed);
        for (const auto& [name, value] : extraEnv) env[name] = value;
        std::string program =
            walkEnv("PENDRAKE_WALK_APP").empty() ? PENDRAKE_APP_PROGRAM : walkEnv("PENDRAKE_WALK_APP");
        app_ = std::make_unique<AppProcess>(program, std::vector<std::string>{"-v"}, std::move(env),
                                            temp_ + "/pendrake.log", temp_ + "/probe.sock");
        if (auto started = startApp(); !started) throw std::runtime_error(started.message());
    } catch (...) {
        app_.reset();
        x_.reset();
        std::error_code ignored;
        fs::remove_all(temp_, ignored);
        throw;
    }
}

WalkSession::~WalkSession() {
    app_.reset();
    x_.reset();
    std::error_code ignored;
    fs::remove_all(temp_, ignored);
}

::testing::AssertionResult WalkSession::startApp() {
    app_->start();
    auto deadline = WalkClock::now() + std::chrono::milliseconds(kSlowStepMs);
    while (WalkClock::now() < deadline) {
        if (!app_->alive())
            return ::testing::AssertionFailure() << "the app ended at start (" << app_->howItEnded() << ")\n"
                                                 << app_->logTail(40);
        if (auto pong = app_->ask("ping", 1000); pong && pong->value("ok", false)) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(kWalkPollInterval);
    }
    return ::testing::AssertionFailure() << "the app's probe did not answer within " << kSlowStepMs / 1000 << " s\n"
                                         << app_->logTail(40);
}

::testing::AssertionResult WalkSession::failure(const std::string& what, int timeoutMs) const {
    return ::testing::AssertionFailure() << "waited " << timeoutMs / 1000.0 << " s for " << what << "\n"
                                         << last_.describe();
}

::testing::AssertionResult WalkSession::until(const std::string& what, const ScreenCheck& check, int timeoutMs) {
    auto deadline = WalkClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (!app_->alive())
            return ::testing::AssertionFailure()
                   << "the app died (" << app_->howItEnded() << ") while waiting for " << what;
        Screen s = app_->screen(2000);
        if (s.ok) {  // a look the probe could not answer keeps the last one for the failure message
            last_ = std::move(s);
            if (check(last_)) return ::testing::AssertionSuccess();
        }
        if (WalkClock::now() >= deadline) return failure(what, timeoutMs);
        std::this_thread::sleep_for(kWalkPollInterval);
    }
}

::testing::AssertionResult WalkSession::click(const std::string& what, const ViewMatch& match, int timeoutMs) {
    return clickPlace(
        what,
        [&](const Screen& s) {
            const ShownView* v = s.find([&](const ShownView& v) { return v.clickable() && match(v); });
            return v ? v->shown : QRect();
        },
        timeoutMs);
}

::testing::AssertionResult WalkSession::clickPlace(const std::string& what, const Place& where, int timeoutMs) {
    QRect seen;
    auto found = until(
        what + " to click (enabled, on screen and still)",
        [&](const Screen& s) {
            // A progress HUD over the window takes every click while it shows; so would a view mid-animation.
            const ShownView* hud = s.byId("progressHUD");
            QRect now = (hud && !hud->hidden) || s.animations > 0 ? QRect() : where(s);
            bool still = !now.isEmpty() && now == seen;  // the same place in two looks in a row
            seen = now;
            return still;
        },
        timeoutMs);
    if (!found) return found;
    x_->click(seen.center().x(), seen.center().y());
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WalkSession::open(const std::string& what, const ViewMatch& match,
                                             const std::string& screenClass, int timeoutMs) {
    if (auto clicked = click(what, match); !clicked) return clicked;
    return until(screenClass + " after clicking " + what, topIs(screenClass), timeoutMs);
}

::testing::AssertionResult WalkSession::typeInto(const std::string& what, const ViewMatch& field,
                                                 const std::string& text) {
    if (auto clicked = click(what, field); !clicked) return clicked;
    auto focused = until(what + " to take the keyboard focus",
                         [](const Screen& s) { return s.focusClass == "TextField" || s.focusClass == "TextView"; });
    if (!focused) return focused;
    const ShownView* current = last_.find(field);
    std::size_t old = current ? codePoints(current->text) : 0;
    x_->key("End");
    for (std::size_t i = 0; i < old; ++i) x_->key("BackSpace");
    x_->type(text);
    // A password field shows one mark per character.
    return until(what + " to show \"" + text + "\"", [&](const Screen& s) {
        const ShownView* v = s.find(field);
        return v && (v->text == text || (v->text == std::string(codePoints(text), '*') && !text.empty()));
    });
}

::testing::AssertionResult WalkSession::untilPixels(const std::string& what,
                                                    const std::function<QRect(const Screen&)>& region,
                                                    const std::function<bool(const QImage&)>& check, int timeoutMs) {
    return until(
        what,
        [&](const Screen& s) {
            QRect r = region(s);
            return !r.isEmpty() && check(x_->grab(r));
        },
        timeoutMs);
}

::testing::AssertionResult WalkSession::staysAlive(int ms) {
    auto end = WalkClock::now() + std::chrono::milliseconds(ms);
    while (WalkClock::now() < end) {
        if (!app_->alive()) return ::testing::AssertionFailure() << "the app died (" << app_->howItEnded() << ")";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!app_->ask("ping", 2000)) return ::testing::AssertionFailure() << "the app stopped answering its probe";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WalkSession::ready(const Member& member) {
    if (restartNeeded_ || !app_->alive()) {
        std::cout << "[ walk     ] starting the app again ("
                  << (app_->alive() ? "the last step failed" : app_->howItEnded()) << ")" << std::endl;
        app_->stop();
        restartNeeded_ = false;
        if (auto started = startApp(); !started) return started;
    }
    if (member_.empty()) {
        // Nobody signed in yet: the login screen, or (after an unknown member's sign-in) a tab.
        auto settled = until(
            "the login screen or a tab",
            [](const Screen& s) { return s.top == "MyLoginViewController" || atTabRoot(s); }, kSlowStepMs);
        if (!settled) {
            restartNeeded_ = true;  // somewhere a step left it; the next one starts afresh
            return settled;
        }
        if (last_.top == "MyLoginViewController") return signIn(member);
    } else {
        // A saved login shows the login screen for a moment before it signs the member in again; one that
        // stays means the login was not saved after all.
        auto settled = until("a tab (the saved login signs in)", atTabRoot, kSlowStepMs);
        if (!settled && last_.top == "MyLoginViewController") return signIn(member);
        if (!settled) {
            restartNeeded_ = true;
            return settled;
        }
    }
    if (member_ != member.email) {
        if (auto out = signOut(); !out) return out;
        return signIn(member);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WalkSession::signIn(const Member& member) {
    if (auto r = until("the login screen", topIs("MyLoginViewController"), kSlowStepMs); !r) return r;
    if (auto r = typeInto("the e-mail field", withId("usernameField"), member.email); !r) return r;
    if (auto r = typeInto("the password field", withId("passwordField"), member.password); !r) return r;
    if (auto r = click("Login", withId("loginButton")); !r) return r;
    // From here a restarted app may sign this member in by itself (the login is saved).
    member_ = member.email;
    return until("the tab bar after signing in as " + member.fullName, atTabRoot, kSlowStepMs);
}

::testing::AssertionResult WalkSession::signOut() {
    if (auto r = openTab(3, "MyContactsViewController"); !r) return r;
    if (auto r = open("the own profile row", withLabel("Edit profile"), "MyProfileViewController"); !r) return r;
    if (auto r = open("Logout", withLabel("Logout"), "MyLoginViewController"); !r) return r;
    member_.clear();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WalkSession::openTab(int index, const std::string& rootClass) {
    if (auto r = click("tab " + std::to_string(index), withId("tab" + std::to_string(index))); !r) return r;
    return until(rootClass + " on tab " + std::to_string(index),
                 [&](const Screen& s) { return atTabRoot(s) && s.stack[2] == rootClass; });
}

::testing::AssertionResult WalkSession::back(const std::string& expectedClass) {
    return open(
        "the back button", [](const ShownView& v) { return v.id == "backButton" || v.id == "Back"; }, expectedClass);
}

::testing::AssertionResult WalkSession::doubleBack(const std::string& expectedClass) {
    QRect seen;
    auto found = until("the back button to double-click", [&](const Screen& s) {
        const ShownView* b =
            s.find([](const ShownView& v) { return v.clickable() && (v.id == "backButton" || v.id == "Back"); });
        const ShownView* hud = s.byId("progressHUD");  // takes every click while it shows, as in clickPlace
        QRect now = b && s.animations == 0 && !(hud && !hud->hidden) ? b->shown : QRect();
        bool still = !now.isEmpty() && now == seen;
        seen = now;
        return still;
    });
    if (!found) return found;
    // Near its left end, where the back buttons of the screens below lie too.
    x_->doubleClick(seen.left() + 20, seen.center().y());
    if (auto r = until(expectedClass + " after a double click on Back", topIs(expectedClass)); !r) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return until(expectedClass + " still, a moment after the double click", topIs(expectedClass));
}

::testing::AssertionResult WalkSession::restartApp() {
    app_->stop();
    restartNeeded_ = false;
    return startApp();
}

void WalkSession::save(const std::string& folder, const std::string& name) {
    QRect window = last_.ok && !last_.window.isEmpty() ? last_.window : QRect(0, 0, 390, 844);
    QImage picture = x_->grab(window);
    std::string path = folder + "/" + name + ".png";
    if (picture.isNull() || !picture.save(QString::fromStdString(path), "PNG"))
        std::cout << "[ walk     ] could not save " << path << std::endl;
    else
        std::cout << "[ walk     ] screenshot " << path << std::endl;
}

void WalkSession::shot(const std::string& name) {
    if (shots_.empty()) return;
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02d-", ++shotCount_);
    save(shots_, prefix + name);
}

void WalkSession::stepFailed(const std::string& step) {
    save(failures_, step + "-failed");
    std::error_code ignored;
    fs::copy_file(app_->logPath(), failures_ + "/" + step + "-pendrake.log", fs::copy_options::overwrite_existing,
                  ignored);
    std::cout << "[ walk     ] " << step << " failed; the app " << (app_->alive() ? "is running" : app_->howItEnded())
              << "; its log (" << failures_ << "/" << step << "-pendrake.log) ends:\n"
              << app_->logTail(40) << std::endl;
    restartNeeded_ = true;
}

}  // namespace real_window
