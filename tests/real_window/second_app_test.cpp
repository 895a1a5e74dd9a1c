// A second app on a data folder in use: started from a menu there is no terminal to read, so it says why
// in a window as well (one alert) and ends with 1 once the alert is answered; headless it only prints.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/foundation/folder_lock.h"
#include "real_window/app_process.h"
#include "real_window/x_display.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kInUse = "is in use by";

bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
    for (auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
}

TEST(SecondApp, OnAFolderInUseSaysWhyInAWindowTooAndEndsOnceAnswered) {
    testing_support::TempDir dir;
    std::string data = dir.file("data");
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(dir.file("runtime"));
    std::filesystem::permissions(dir.file("runtime"), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    std::string holder;
    auto held = pf::FolderLock::acquire(data, &holder);  // the first app
    ASSERT_TRUE(held) << holder;
    real_window::XDisplay x(600, 900);

    for (std::string platform : {"xcb", "offscreen"}) {
        std::string log = dir.file("second-" + platform + ".log");
        std::string probe = dir.file("probe-" + platform + ".sock");
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},       {"HOME", dir.path()},
            {"DISPLAY", x.name()},           {"QT_QPA_PLATFORM", platform},
            {"LANG", "C.UTF-8"},             {"XDG_RUNTIME_DIR", dir.file("runtime")},
            {"PENDRAKE_DATA_DIR", data},     {"PENDRAKE_UI_PROBE", probe},
        };
        real_window::AppProcess app(PENDRAKE_APP_PROGRAM, {}, env, log, probe);
        app.start();
        if (platform == "xcb") {
            const real_window::ShownView* ok = nullptr;
            real_window::Screen screen;
            ASSERT_TRUE(waitFor(
                [&] {
                    if (!app.alive()) return true;
                    screen = app.screen(1000);
                    bool says = screen.find([](const real_window::ShownView& v) {
                        return v.text.find(kInUse) != std::string::npos;
                    });
                    ok = screen.byText("Ok");
                    return says && ok && ok->clickable();
                },
                std::chrono::seconds(60)));
            ASSERT_TRUE(app.alive()) << "ended without a window (" << app.howItEnded() << ")\n" << app.logTail(20);
            ASSERT_TRUE(ok) << screen.describe();
            x.click(ok->center().x(), ok->center().y());
        }
        EXPECT_TRUE(waitFor([&] { return !app.alive(); }, std::chrono::seconds(30))) << platform << ": still running";
        EXPECT_EQ(app.howItEnded(), "exited with 1") << platform;
        EXPECT_NE(app.logTail(20).find(kInUse), std::string::npos) << platform << ": not said on stderr";
    }
}

}  // namespace
