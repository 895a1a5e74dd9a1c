#pragma once
// Screens on the embedded back end with the demo data: an isolated instance configured as at launch (with
// the shell's navigation between the screens) and a headless window whose root presents what the test asks
// for.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/MyShellNavigation.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/services.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/view_controller.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace app_testing {

inline constexpr const char* kAnnaEmail = "anna.rossi@pendrake.demo";
inline constexpr const char* kAnnaPassword = "anna-demo-1";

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
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<MyPendrake::Instance> instance;
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
};

}  // namespace app_testing
