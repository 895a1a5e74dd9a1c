// The application: the main queue runs inside Qt's event loop, requests to
// open addresses are recorded and only http(s) ones are handed over, the icon
// badge number is kept.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <thread>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/timer.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"

namespace {

// Runs Qt's own event loop (no test pumping) until `done` quits it; the guard
// timer only ends a broken run.
void runQtLoop(QEventLoop& loop) {
    // The loop is passed as the timer's context, so the pending shot is dropped when the loop is
    // destroyed. Without that, the shot could call quit() on a loop that has already left the
    // caller's stack.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
}

TEST(Application, MainQueueWorkPostedFromAnotherThreadRunsInQtsLoop) {
    // Called for its effect: Qt's event loops and timers need an application object, so this comes
    // before the loop.
    ui::Application::shared();
    QEventLoop loop;
    bool ranOnMain = false;
    std::thread poster([&] {
        pf::mainQueue().async([&] {
            ranOnMain = pf::isMainThread();
            loop.quit();
        });
    });
    // The loop has to run before the join, since the posted work runs on this thread. The join
    // must still come before the return, because the thread's lambda refers to locals of this
    // test.
    runQtLoop(loop);
    poster.join();
    EXPECT_TRUE(ranOnMain);
}

TEST(Application, MainRunLoopTimersFireInQtsLoop) {
    ui::Application::shared();
    QEventLoop loop;
    int fires = 0;
    // The timer repeats every 10 ms and stops itself on the third fire. If it fired too seldom,
    // the guard would end the loop and the count would be below 3.
    auto timer = pf::Timer::scheduledTimer(pf::Millis(10), true, [&](pf::Timer& t) {
        if (++fires == 3) {
            t.invalidate();
            loop.quit();
        }
    });
    runQtLoop(loop);
    EXPECT_EQ(fires, 3);
}

TEST(Application, OnlyWebAddressesAreOpened) {
    ui::Application& app = ui::Application::shared();
    std::vector<std::string> handed;
    // This opener accepts whatever it is given, so a false result in the table below comes from
    // the address check and not from the opener.
    app.setURLOpener([&](const std::string& url) {
        handed.push_back(url);
        return true;
    });
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"https://apps.example.org/pendrake", true},
        {"http://example.org/download?x=1", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"tel:+390000000", false},
        {"mailto:info@example.org?subject=Hello", true},
        {"mailto:", false},
        {"itms-services://?action=download-manifest", false},
        {"https://", false},
        {"", false},
        {"not an address", false},
    };
    // The application is shared between tests and may already hold requests, so only the growth is
    // compared.
    std::size_t before = app.openURLRequests().size();
    for (const auto& c : cases) {
        EXPECT_EQ(app.openURL(c.url), c.opens) << c.url;
        // The later count also shows that canOpenURL() records nothing: each case calls both
        // methods but adds one request.
        EXPECT_EQ(ui::Application::canOpenURL(c.url), c.opens) << c.url;
    }
    EXPECT_EQ(app.openURLRequests().size() - before, cases.size());  // every request is seen
    std::vector<std::string> expected;
    for (const auto& c : cases)
        if (c.opens) expected.push_back(c.url);
    // The opener gets the four accepted addresses in table order and unaltered, with the capitals
    // of the third kept.
    EXPECT_EQ(handed, expected);
}

TEST(Application, IconBadgeNumberIsKept) {
    ui::Application& app = ui::Application::shared();
    app.setApplicationIconBadgeNumber(8);
    EXPECT_EQ(app.applicationIconBadgeNumber(), 8);
    // A negative number is stored as 0; it neither stays negative nor leaves the earlier 8 in
    // place.
    app.setApplicationIconBadgeNumber(-3);
    EXPECT_EQ(app.applicationIconBadgeNumber(), 0);
}

TEST(Application, DriverRecordsOpenedAddressesWithoutABrowser) {
    ui::TestDriver driver;
    std::size_t before = driver.openedURLs().size();
    EXPECT_TRUE(ui::Application::shared().openURL("https://example.org/app"));
    ASSERT_EQ(driver.openedURLs().size(), before + 1);
    EXPECT_EQ(driver.openedURLs().back(), "https://example.org/app");
}

}  // namespace

namespace {

// Writes its calls into a vector owned by the test, because the delegate itself is handed over to
// ApplicationMain and cannot be asked afterwards.
class RecordingDelegate : public ui::ApplicationDelegate {
public:
    // The vector is borrowed and must outlive the delegate.
    explicit RecordingDelegate(std::vector<std::string>* calls) : calls_(calls) {}
    bool didFinishLaunching(ui::Application& app) override {
        calls_->push_back("launched");
        // The loop runs after launching: this is its first work.
        pf::mainQueue().async([&app] { app.quit(7); });
        return true;
    }
    void willTerminate(ui::Application&) override { calls_->push_back("terminate"); }

private:
    std::vector<std::string>* calls_;
};

TEST(Application, MainLaunchesTheDelegateThenRunsTheLoop) {
    std::vector<std::string> calls;
    // Laid out like the arguments of main(): writable characters and a closing null pointer. They
    // are static because Qt's application object keeps referring to its arguments.
    static char arg0[] = "pendrake";
    static char* argv[] = {arg0, nullptr};
    // Returns once the loop has ended, with the code given to quit() in didFinishLaunching().
    int rc = ui::ApplicationMain(1, argv, std::make_unique<RecordingDelegate>(&calls));
    EXPECT_EQ(rc, 7);
    EXPECT_EQ(calls, std::vector<std::string>({"launched", "terminate"}));
    // The shared application outlives the run but no longer points to the delegate.
    EXPECT_EQ(ui::Application::shared().delegate(), nullptr);
}

}  // namespace
