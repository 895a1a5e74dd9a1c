#pragma once
// The app as launched, on the demo community served over HTTP on loopback in this process (as
// `pendrake-backend serve` serves it), which a test may stop and serve again on the same port.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/MyAppDelegate.h"
#include "app/MyAppTabBarController.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "app_fixture.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_in_process.h"
#include "backend/services.h"
#include "platform/tree/path.h"
#include "platform/ui/application.h"
#include "platform/ui/test_driver.h"
#include "screen_parts/MySystem.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"

namespace app_testing {

class ServedAppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        MySystem::resetForTesting();
        std::string folder = dir.path() + "/backend";
        backend::useFastPasswordHashing(folder);
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(folder, options);
        ASSERT_TRUE(server);
        ASSERT_FALSE(backend::loadDemoDataOnce(*server, backend::defaultDemoFolder()));
        serve(0);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        quitApp();
        stopServing();
        server.reset();
        MySystem::resetForTesting();
        pf::MainRunLoop::drain();
    }

    // As `pendrake-backend serve` does, on the given port (0: any free one).
    void serve(int port) {
        pf::OptError error;
        served = backend::ServedInProcess::start(*server, "127.0.0.1", port, std::nullopt, &error);
        ASSERT_TRUE(served) << (error ? error->description : "");
        url = served->baseUrl();
    }
    void stopServing() { served.reset(); }
    int port() const { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }
    void serverSet(const std::string& at, pf::Json value) {
        server->database().setValue(*backend::db::Path::parse(at), std::move(value));
        server->database().flush();
    }
    pf::Json serverValue(const std::string& at) { return server->database().value(*backend::db::Path::parse(at)); }

    void openInstance() {
        MyPendrake::Options options;
        options.dataFolder = dir.path() + "/app";
        options.backendUrl = url;
        instance = std::make_unique<MyPendrake::Instance>(std::move(options));
    }
    // A first run with the server up: Anna signs in and her first sync ends, as the login flow does it.
    // beforeQuit runs last, while she is still signed in.
    void firstRun(const std::function<void()>& beforeQuit = {}) {
        openInstance();
        MyPendrake::configure();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(15000)));
        signInForFirstOpening(driver, kAnnaEmail, kAnnaPassword);
        ASSERT_FALSE(HasFatalFailure());
        MyPendrake::networkManager()->waitForDeliveries();
        if (beforeQuit) beforeQuit();
        driver.settle();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    // The app as launched, on the same data folder and served address.
    void launchApp() {
        openInstance();
        delegate = std::make_unique<MyAppDelegate>();
        ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
        ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
        tabs = dynamic_cast<MyAppTabBarController*>(delegate->mainViewController().get());
        ASSERT_NE(tabs, nullptr);
    }
    void quitApp() {
        if (auto network = instance ? MyPendrake::networkManager() : nullptr) network->waitForDeliveries();
        driver.settle();
        tabs = nullptr;
        delegate.reset();
        appEnded();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    // After the app's delegate is gone, while its instance still is there.
    virtual void appEnded() {}

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<backend::ServedInProcess> served;
    std::string url;
    std::unique_ptr<MyPendrake::Instance> instance;
    std::unique_ptr<MyAppDelegate> delegate;
    MyAppTabBarController* tabs = nullptr;
    ui::TestDriver driver;
};

}  // namespace app_testing
