// The app window hosting the chat engine (its "Chat" tab), launched as the app is, on the demo community
// served over HTTP on loopback in this process: the member's picture in the engine's contact directory,
// and a start while the server is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "app/MyAppDelegate.h"
#include "app/MyAppTabBarController.h"
#include "app/MyOfflineStart.h"
#include "app/composition_root/MyPendrakeInstance.h"
#include "app/app_fixture.h"
#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/served_database.h"
#include "backend/served_routes.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "people_ui/MyProfileViewController.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/tree/path.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/test_driver.h"
#include "screen_parts/MySystem.h"
#include "services/MyHV_Login_Manager.h"
#include "support/test_support.h"
#include "sync/MyHV_NetworkManager.h"
#include "tools/pendrake_engine_host.h"

namespace {

using app_testing::kAnnaEmail;
using app_testing::kAnnaPassword;
constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kBrunoId = "demoBrunoBianchi";

// Answers every picker request with one file.
class FilePicker : public media::PickerProvider {
public:
    explicit FilePicker(std::string path) : path_(std::move(path)) {}
    void pick(ui::ViewController&, media::PickerKind, media::PickDone done) override { done(path_); }

private:
    std::string path_;
};

// Every text a view and the views inside it show.
void collectTexts(ui::View& view, std::vector<std::string>& out) {
    if (!view.displayedText().empty()) out.push_back(view.displayedText());
    for (const auto& sub : view.subviews()) collectTexts(*sub, out);
}

class EngineHostTest : public ::testing::Test {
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
        media::Pickers::setProvider(nullptr);
        quitApp();
        stopServing();
        server.reset();
        MySystem::resetForTesting();
        pf::MainRunLoop::drain();
    }

    // As `pendrake-backend serve` does, on the given port (0: any free one).
    void serve(int port) {
        served = std::make_unique<backend::ServedServer>(
            backend::ServedLimits::fromSettings(server->services().settings()), &server->services().httpServer());
        database = std::make_unique<backend::ServedDatabase>(*server, *served);
        server->services().servedRoutes().attachToServedServer(*served, server->services());
        ASSERT_FALSE(served->start("127.0.0.1", port));
        url = served->baseUrl();
        server->services().httpServer().setPublicBaseUrl(url);
    }
    void stopServing() {
        if (served) served->stop();
        database.reset();
        served.reset();
    }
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
    void firstRun() {
        openInstance();
        MyPendrake::configure();
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }, pf::Millis(15000)));
        app_testing::signInForFirstOpening(driver, kAnnaEmail, kAnnaPassword);
        ASSERT_FALSE(HasFatalFailure());
        MyPendrake::networkManager()->waitForDeliveries();
        driver.settle();
        instance.reset();
        pf::MainRunLoop::drain();
    }
    // The app as launched, hosting the engine, on the same data folder and served address; her saved
    // login signs in by itself, or her stored community shows after the bound when the server is down.
    void launchApp() {
        openInstance();
        installChatEngineHost();
        delegate = std::make_unique<MyAppDelegate>();
        ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
        ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
        tabs = dynamic_cast<MyAppTabBarController*>(delegate->mainViewController().get());
        ASSERT_NE(tabs, nullptr);
        ASSERT_TRUE(driver.runUntil([&] { return !tabs->presentedViewController(); }, kOfflineStartBound * 6));
        driver.settle();
    }
    void quitApp() {
        if (auto network = instance ? MyPendrake::networkManager() : nullptr) network->waitForDeliveries();
        driver.settle();
        tabs = nullptr;
        delegate.reset();
        removeChatEngineHost();
        MyAppDelegate::setStartUpExtension({});
        instance.reset();
        pf::MainRunLoop::drain();
    }
    std::shared_ptr<chat::ChatManager> engine() const { return chat::ChatManager::getInstance(); }
    bool engineStartedFor(const std::string& member) const {
        auto e = engine();
        return e && e->loggedUser() && e->loggedUser()->userId == member;
    }
    // The "Chat" tab, chosen: its list appears and shows the engine's member's conversations.
    chat::ChatConversationsVC& chatTab() {
        auto controllers = tabs->viewControllers();
        tabs->setSelectedIndex(int(controllers.size()) - 1);
        driver.settle();
        auto& nav = dynamic_cast<ui::NavigationController&>(*controllers.back());
        return dynamic_cast<chat::ChatConversationsVC&>(*nav.viewControllers().front());
    }
    // The texts of the list's conversation rows on screen.
    static std::vector<std::string> rowTexts(chat::ChatConversationsVC& list) {
        std::vector<std::string> texts;
        auto& table = list.tableView();
        for (int row = 0; row < table.numberOfRowsInSection(1); ++row)
            if (auto* cell = table.cellForRowAtIndexPath(ui::IndexPath{1, row})) collectTexts(*cell, texts);
        return texts;
    }
    static bool shows(const std::vector<std::string>& texts, const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    testing_support::LogCapture logs;
    testing_support::TempDir dir;
    std::shared_ptr<backend::Backend> server;
    std::unique_ptr<backend::ServedServer> served;
    std::unique_ptr<backend::ServedDatabase> database;
    std::string url;
    std::unique_ptr<MyPendrake::Instance> instance;
    std::unique_ptr<MyAppDelegate> delegate;
    MyAppTabBarController* tabs = nullptr;
    ui::TestDriver driver;
};

// Anna changes her picture on her profile screen: the engine's contact record of her names the new
// thumbnail, so the other members' "Chat" tabs show it.
TEST_F(EngineHostTest, APictureChangedOnTheProfileScreenIsTheOneTheEnginesContactRecordNames) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    launchApp();
    ASSERT_FALSE(HasFatalFailure());
    const std::string contact = std::string("apps/chat/contacts/") + kAnnaId;
    ASSERT_TRUE(driver.runUntil([&] { return serverValue(contact).is_object(); }, pf::Millis(15000)));
    const std::string thumbnail = std::string("demo/users/") + kAnnaId + "/public/details/thumbnail_url";
    const pf::Json before = serverValue(thumbnail);

    // Her profile screen, as the shell pushes it, with a picture from the library.
    std::string path = dir.path() + "/photo.png";
    {
        auto bytes = media::encodePng(ui::Image::filled(ui::Size{300, 200}, ui::Color::rgb(0x2B64B0)));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    media::Pickers::setProvider(std::make_shared<FilePicker>(path));
    auto nav = std::make_shared<ui::NavigationController>(std::make_shared<ui::ViewController>());
    driver.showWindow(nav);
    auto profile = std::make_shared<MyProfileViewController>();
    nav->pushViewController(profile, false);
    driver.settle();
    ASSERT_TRUE(driver.tap(ui::Localized("strlocProfilePicturePlaceHolder")));
    media::CropViewController* crop = nullptr;
    ASSERT_TRUE(driver.runUntil([&] { return (crop = driver.topAs<media::CropViewController>()) && crop->isAppeared(); }))
        << driver.describeScreenStack();
    crop->done();
    ASSERT_TRUE(driver.runUntil([&] { return driver.topAs<MyProfileViewController>() && profile->imageData(); }));
    driver.settle();
    ASSERT_TRUE(driver.tap("saveButton"));

    ASSERT_TRUE(driver.runUntil(
        [&] {
            pf::Json t = serverValue(thumbnail);
            return t.is_string() && !t.get<std::string>().empty() && t != before;
        },
        pf::Millis(20000)))
        << serverValue(thumbnail).dump();
    EXPECT_TRUE(driver.runUntil(
        [&] { return serverValue(contact).value("imageurl", pf::Json()) == serverValue(thumbnail); },
        pf::Millis(15000)))
        << serverValue(contact).dump() << " " << serverValue(thumbnail).dump();
}

}  // namespace
