// The app window hosting the chat engine (its "Chat" tab), launched as the app is, on the demo community
// served over HTTP on loopback in this process: the member's picture in the engine's contact directory,
// and a start while the server is down.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "app/MyOfflineStart.h"
#include "app/member_fixture.h"
#include "app/served_app_fixture.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "people_ui/MyProfileViewController.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "services/MyHV_Login_Manager.h"
#include "tools/pendrake_engine_host.h"

namespace {

constexpr const char* kAnnaId = "demoAnnaRossi";
constexpr const char* kBrunoId = "demoBrunoBianchi";

// Every text a view and the views inside it show.
void collectTexts(ui::View& view, std::vector<std::string>& out) {
    if (!view.displayedText().empty()) out.push_back(view.displayedText());
    for (const auto& sub : view.subviews()) collectTexts(*sub, out);
}

class EngineHostTest : public app_testing::ServedAppFixture {
protected:
    void TearDown() override {
        media::Pickers::setProvider(nullptr);
        ServedAppFixture::TearDown();
    }
    // The app hosting the engine; her saved login signs in by itself, or her stored community shows after
    // the bound when the server is down.
    void launchHostingApp() {
        installChatEngineHost();
        launchApp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(driver.runUntil([&] { return !tabs->presentedViewController(); }, kOfflineStartBound * 6));
        driver.settle();
    }
    void appEnded() override {
        removeChatEngineHost();
        MyAppDelegate::setStartUpExtension({});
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
};

// Anna changes her picture on her profile screen: the engine's contact record of her names the new
// thumbnail, so the other members' "Chat" tabs show it.
TEST_F(EngineHostTest, APictureChangedOnTheProfileScreenIsTheOneTheEnginesContactRecordNames) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    launchHostingApp();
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
    media::Pickers::setProvider(std::make_shared<app_testing::FilePicker>(path));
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

// Anna starts the app while the server is down: her "Chat" tab lists the conversations her engine stored,
// not connected; when the server is back she is signed in, the engine connects and new messages arrive.
TEST_F(EngineHostTest, StartedWithoutTheServerTheChatTabListsTheStoredConversationsAndConnectsWhenItReturns) {
    firstRun();
    ASSERT_FALSE(HasFatalFailure());
    // A run with the server up, in which her engine stores her conversations.
    launchHostingApp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(driver.runUntil([&] { return shows(rowTexts(chatTab()), "Bruno Bianchi"); }, pf::Millis(15000)))
        << testing::PrintToString(rowTexts(chatTab()));
    engine()->chatDB()->waitForWrites();
    quitApp();

    int at = port();
    stopServing();
    launchHostingApp();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(MyPendrake::loginManager()->isUserLogged());
    ASSERT_TRUE(driver.runUntil([&] { return engineStartedFor(kAnnaId); }));
    auto& list = chatTab();
    EXPECT_TRUE(driver.runUntil([&] { return shows(rowTexts(list), "Bruno Bianchi"); }))
        << testing::PrintToString(rowTexts(list));
    EXPECT_FALSE(engine()->signedInServicesStarted());
    EXPECT_TRUE(driver.runUntil([&] { return list.statusLabel->text() == chat::ChatLocal::translate("ChatDisconnected"); }))
        << list.statusLabel->text();

    serve(at);
    ASSERT_TRUE(driver.runUntil([&] { return MyPendrake::loginManager()->isUserLogged(); }, pf::Millis(30000)));
    EXPECT_TRUE(driver.runUntil([&] { return engine()->signedInServicesStarted(); }, pf::Millis(15000)));
    EXPECT_TRUE(driver.runUntil([&] { return list.statusLabel->text() == chat::ChatLocal::translate("ChatConnected"); },
                                pf::Millis(15000)))
        << list.statusLabel->text();
    // Bruno writes (his message as his engine sets it; the server's chat functions deliver it to her).
    const std::string text = "Back online, Anna?";
    serverSet(std::string("apps/chat/users/") + kBrunoId + "/messages/" + kAnnaId + "/-NhostTest0001",
              {{"type", "text"}, {"text", text}, {"channel_type", "direct"}, {"sender_fullname", "Bruno Bianchi"},
               {"recipient_fullname", "Anna Rossi"}, {"timestamp", server->database().serverTimeMillis()}});
    EXPECT_TRUE(driver.runUntil([&] { return shows(rowTexts(list), text); }, pf::Millis(20000)))
        << testing::PrintToString(rowTexts(list));
    EXPECT_FALSE(logs.contains("Permission denied"));
}

// A fresh device on the back end of this device: the login screen changes to the served server while nobody
// is signed in, and the member who then signs in there has the engine started for her, as after a start on
// that server.
TEST_F(EngineHostTest, AfterAServerChangeWithoutRestartTheEngineStartsForTheMemberWhoSignsInThere) {
    MyPendrake::Options options;
    options.dataFolder = dir.path() + "/fresh";
    instance = std::make_unique<MyPendrake::Instance>(std::move(options));
    installChatEngineHost();
    delegate = std::make_unique<MyAppDelegate>();
    ASSERT_TRUE(delegate->didFinishLaunching(ui::Application::shared()));
    ASSERT_TRUE(driver.runUntil([&] { return delegate->isStarted(); }));
    tabs = dynamic_cast<MyAppTabBarController*>(delegate->mainViewController().get());
    ASSERT_EQ(MyPendrake::backendUrl(), "");
    ASSERT_TRUE(MyPendrake::switchBackend(url, ""));
    ASSERT_FALSE(app_testing::signInMember(driver, app_testing::kAnnaEmail, app_testing::kAnnaPassword));
    EXPECT_TRUE(driver.runUntil([&] { return engineStartedFor(kAnnaId); }, pf::Millis(20000)))
        << "the engine follows the accounts of the old back end";
}

}  // namespace
