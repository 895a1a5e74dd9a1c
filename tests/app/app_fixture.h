#pragma once
// Screens on the embedded back end with the demo data: an isolated instance configured as at launch (with
// the shell's navigation between the screens) and a headless window whose root presents what the test asks
// for.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/MyShellNavigation.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "store/MyHV_DBManager.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace app_testing {

inline constexpr const char* kAnnaEmail = "anna.rossi@pendrake.demo";
inline constexpr const char* kAnnaPassword = "anna-demo-1";

// Signs the member in with the login manager, as the login screen does, and answers its error.
inline pf::OptError signInMember(ui::TestDriver& driver, const std::string& email, const std::string& password) {
    bool done = false;
    pf::OptError error;
    MyPendrake::loginManager()->login(email, password, [&](pf::OptError e) {
        error = e;
        done = true;
    });
    if (!driver.runUntil([&] { return done; }, pf::Millis(15000))) return pf::Error{"test", 0, "no answer"};
    return error;
}

// The end of a member's first login flow: signed in, the post-login chain run until the store is quiet,
// the first opening recorded.
inline void signInForFirstOpening(ui::TestDriver& driver, const std::string& email, const std::string& password) {
    auto error = signInMember(driver, email, password);
    ASSERT_FALSE(error) << error->description;
    MyPendrake::dbManager()->startUpdateAfterLogin();
    bool done = false;
    MyPendrake::dataManager()->initializeProfileJustLoggedIn([&](pf::OptError e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(15000)));
    ASSERT_FALSE(error) << error->description;
    ASSERT_TRUE(driver.runUntil([] { return MyPendrake::dbManager()->isCalm(); }, pf::Millis(30000)));
    MyPendrake::setFirstOpeningDone();
}

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        std::string backendFolder = dir.path() + "/backend";
        backend::useFastPasswordHashing(backendFolder);
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(backendFolder, options);
        ASSERT_TRUE(server);
        ASSERT_FALSE(backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()));
        MyPendrake::Options instanceOptions;
        instanceOptions.dataFolder = dir.path() + "/app";
        instanceOptions.backend = server;
        instanceOptions.backendLink = backendLink;
        instance = std::make_unique<MyPendrake::Instance>(std::move(instanceOptions));
        MyPendrake::configure();
        MyPendrake::setNavigation(std::make_shared<MyShellNavigation>());
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }));
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        if (auto network = MyPendrake::networkManager()) network->waitForDeliveries();
        driver.settle();
        instance.reset();
        server.reset();
        pf::MainRunLoop::drain();
    }
    void serverSet(const std::string& at, pf::Json value) {
        server->database().setValue(*backend::db::Path::parse(at), std::move(value));
        server->database().flush();
    }
    // The presented alert's title and message, "" when none shows.
    std::string alertText() const {
        auto* alert = driver.presentedAlert();
        return alert ? alert->title() + " / " + alert->message() : "";
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    // How the instance reaches the back end (set before SetUp); nothing: the composition root's.
    std::shared_ptr<MyHV_BackendLink> backendLink;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> instance;
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
};

}  // namespace app_testing
