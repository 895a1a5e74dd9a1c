#pragma once
// The engine's screens over two members on one embedded back end: Alice runs
// the default engine instance (with an account, so the archive calls carry
// her token) in a headless window whose tab bar hosts the engine's list;
// Bob is a second engine instance without screens.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "backend/inprocess_transport.h"
#include "backend/services.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/test_driver.h"
#include "support/test_support.h"

namespace engine_ui_testing {

class EngineScreensFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        backend::BackendOptions options;
        options.durable = false;
        server = backend::Backend::open(dir.file("backend"), options);
        ASSERT_TRUE(server);
        server->services().chatFunctions("chat");
        database = cloud::Database::open(backend::inProcessDatabase(server));
        auth = cloud::Auth::open(backend::inProcessAuth(server));
        auth->attachDatabase(database);
        bool done = false;
        auth->createUserWithEmail("alice@example.com", "secret-password-1", [&](std::optional<cloud::User> u, pf::OptError) {
            if (u) alice = u->uid;
            done = true;
        });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, pf::Millis(20000)));
        ASSERT_FALSE(alice.empty());
        chat::ChatUIManager::resetInstance();
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : logs.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
        tabs.reset();
        driver.settle();
        chat::ChatUIManager::resetInstance();
        chat::ChatManager::resetInstance();
        bob.reset();
        server->database().flush();
        pf::MainRunLoop::drain();
    }

    // Alice's engine (the default instance) started, and Bob's.
    void startEngines(chat::ChatInfo info) {
        chat::ChatManager::Services services;
        services.database = database;
        services.auth = auth;
        services.storage = cloud::Storage::open(aliceStorage ? aliceStorage : backend::inProcessStorage(server), auth);
        services.documentsFolder = dir.file("alice");
        services.removalBound = removalBound;
        std::filesystem::create_directories(services.documentsFolder);
        auto engine = chat::ChatManager::configure(info, services);
        ASSERT_TRUE(engine->startWithUser(chat::ChatUser(alice, "Alice Liddell")));

        bob = startMember("bob", "Bob Builder");
        ASSERT_TRUE(bob);
    }
    // Another member's engine without screens (signed in as uid on the database only); null when it cannot start.
    std::shared_ptr<chat::ChatManager> startMember(const std::string& uid, const std::string& name) {
        auto memberDatabase = cloud::Database::open(backend::inProcessDatabase(server));
        backend::signInDatabase(*server, *memberDatabase, uid);
        chat::ChatManager::Services memberServices;
        memberServices.database = memberDatabase;
        memberServices.documentsFolder = dir.file(uid);
        std::filesystem::create_directories(memberServices.documentsFolder);
        auto engine = std::make_shared<chat::ChatManager>(chat::ChatInfo{}, memberServices);
        return engine->startWithUser(chat::ChatUser(uid, name)) ? engine : nullptr;
    }
    chat::ChatInfo backendInfo() {
        return chat::ChatInfo::forBackend(server->services().chatAddresses(), dir.file("absent.json"));
    }

    // Alice's window: a home tab and the engine's tab (the engine's tab index).
    void showAliceApp() {
        tabs = std::make_shared<ui::TabBarController>();
        auto home = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
        auto chats = chat::ChatUIManager::getInstance().getConversationsViewController();
        tabs->setViewControllers({home, chats});
        chat::ChatUIManager::getInstance().tabBarIndex = 1;
        driver.showWindow(tabs);
        tabs->setSelectedIndex(1);
        driver.settle();
    }
    chat::ChatConversationsVC& list() {
        auto* nav = dynamic_cast<ui::NavigationController*>(tabs->viewControllers()[1].get());
        return *dynamic_cast<chat::ChatConversationsVC*>(nav->viewControllers().front().get());
    }
    ui::NavigationController& chatNavigation() {
        return *dynamic_cast<ui::NavigationController*>(tabs->viewControllers()[1].get());
    }
    void bobSends(const std::string& text) {
        auto handler = bob->getConversationHandlerForRecipient(chat::ChatUser(alice, "Alice Liddell"));
        handler->connect();
        bool sent = false;
        handler->sendTextMessage(text, [&](const chat::ChatMessage&, const pf::OptError&) { sent = true; });
        ASSERT_TRUE(driver.runUntil([&] { return sent; }, pf::Millis(10000)));
    }
    // Saves the window to $PENDRAKE_TOUR_DIR (the docs' pictures are made with PENDRAKE_TOUR_DIR=docs),
    // else to the test's folder.
    void shot(const std::string& name) {
        driver.runFor(0.35);  // transitions end
        const char* out = std::getenv("PENDRAKE_TOUR_DIR");
        auto error = driver.saveScreenshot(std::string(out && *out ? out : dir.path().c_str()) + "/" + name + ".png");
        EXPECT_FALSE(error) << name;
    }
    pf::Json tree(const std::string& path) { return server->database().value(*backend::db::Path::parse(path)); }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<cloud::Auth> auth;
    std::string alice;
    std::shared_ptr<chat::ChatManager> bob;
    // Alice's file storage when a test needs another (set before startEngines).
    std::shared_ptr<cloud::StorageTransport> aliceStorage;
    // How long Alice's engine waits for a member's removal to be answered (set before startEngines).
    pf::Millis removalBound{15000};
    ui::TestDriver driver;
    std::shared_ptr<ui::TabBarController> tabs;
};

}  // namespace engine_ui_testing
