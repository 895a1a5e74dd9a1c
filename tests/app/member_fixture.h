#pragma once
// Account and people screens on the demo back end: a demo member signed in as at the end of the login
// flow (post-login chain run, first opening recorded), and the screen under test at the root of a
// navigation controller in the window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "app_fixture.h"
#include "platform/media/pickers.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_hud.h"
#include "screen_parts/MySystem.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "store/MyHV_DBManager.h"

namespace app_testing {

inline constexpr const char* kAnnaId = "demoAnnaRossi";
inline constexpr const char* kBrunoId = "demoBrunoBianchi";
inline constexpr const char* kCarlaId = "demoCarlaAdmin";

// Answers every picker request with one file.
class FilePicker : public media::PickerProvider {
public:
    explicit FilePicker(std::string path) : path_(std::move(path)) {}
    void pick(ui::ViewController&, media::PickerKind, media::PickDone done) override { done(path_); }

private:
    std::string path_;
};

class MemberFixture : public AppFixture {
protected:
    // Signs the member in and runs the post-login chain until the store is quiet.
    void signIn(const std::string& email = kAnnaEmail, const std::string& password = kAnnaPassword) {
        signInForFirstOpening(driver, email, password);
    }
    // The screen as the root of a navigation controller filling the window, with what it reads off the main
    // thread on first showing read.
    template <class Screen>
    std::shared_ptr<Screen> show(std::shared_ptr<Screen> screen) {
        nav = std::make_shared<ui::NavigationController>(screen);
        driver.showWindow(nav);
        driver.settle();
        if constexpr (requires { screen->isReading(); }) {
            EXPECT_TRUE(driver.runUntil([&] { return !screen->isReading(); }));
            driver.settle();
        }
        return screen;
    }
    // Waits for the database's answers and for what they schedule.
    void settleNetwork() {
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        driver.settle();
    }
    // Until the screen's waiting indicator has faded out (it covers the screen while it shows).
    bool waitForHudGone(ui::HUDPresenter& hud) {
        return driver.runUntil([&] { return !hud.hud() || !hud.hud()->isShown(); });
    }
    bool waitForAlert(pf::Millis timeout = pf::Millis(10000)) {
        return driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, timeout);
    }
    template <class T>
    T* waitForTop(pf::Millis timeout = pf::Millis(10000)) {
        T* found = nullptr;
        // Appeared: an animated push has finished and the screen takes taps.
        driver.runUntil([&] { return (found = driver.topAs<T>()) != nullptr && found->isAppeared(); }, timeout);
        return found;
    }
    // The screen on top once it has appeared; a screen that never shows fails the test and leaves it.
    template <class T>
    T& top() {
        auto* screen = waitForTop<T>(pf::Millis(20000));
        EXPECT_TRUE(screen) << driver.describeScreenStack();
        if (!screen) throw std::runtime_error("screen missing");
        return *screen;
    }
    // Where tours save their screenshots: $PENDRAKE_TOUR_DIR when set (docs/ is made that way), else the
    // test's temporary folder.
    std::string tourFolder() const {
        const char* out = std::getenv("PENDRAKE_TOUR_DIR");
        return out && *out ? out : dir.path();
    }
    // Saves the window as tourFolder()/file once fades and transitions have ended.
    void saveTourShot(const std::string& file, double settleSeconds = 0.35) {
        driver.runFor(settleSeconds);
        auto error = driver.saveScreenshot(tourFolder() + "/" + file);
        EXPECT_FALSE(error) << file << ": " << (error ? error->description : "");
    }

    std::shared_ptr<ui::NavigationController> nav;
};

// A member signed in on a back end whose layout is the lateral menu, the layout read afresh for the test.
class LateralMenuMemberFixture : public MemberFixture {
protected:
    void SetUp() override {
        MemberFixture::SetUp();
        serverSet("demo/constants/ARCHITECTURE_MODE/details/value", "LATERAL_MENU");
        signIn();
        MySystem::resetForTesting();
    }
    void TearDown() override {
        MySystem::resetForTesting();
        MemberFixture::TearDown();
    }
};

}  // namespace app_testing
