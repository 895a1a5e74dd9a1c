// The group chat screens end to end on the embedded back end, as three members use them, with screenshots
// of the chats tab and the settings screen: Anna creates "Journal club" with a picked and cropped picture
// and Bruno and Carla -> it is listed; Bruno sees the invitation row and accepts -> the group is listed
// with its unread badge and green time; the settings show the administrator, member and invited rows, the
// mute switch toggles, the media list shows a stored picture message and opens it; Anna, administering,
// renames the group and changes its picture.
//
// The screenshots go to $PENDRAKE_TOUR_DIR when set (docs/ holds the committed ones), else to a temporary
// folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "app/MyAppTabBarController.h"
#include "people_ui/MyContactsInviteViewController.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "chat_ui/MyChatCreatorViewController.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "chat_ui/MyChatSettingsModifyViewController.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyChatSideCells.h"
#include "chat_ui/MyChatsRowCells.h"
#include "chat_ui/MyChatsViewController.h"
#include "chats_fixture.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/switch.h"
#include "platform/ui/tab_bar_controller.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

using MyHV_Json::text;

using app_testing::FilePicker;

// Adds to the fixture what the long flow repeats: making a picture file, passing it through the
// picker and the crop screen, and finding a group by name in a chats tab.
class ChatsFlowTest : public chat_testing::ChatsFixture {
protected:
    void TearDown() override {
        // The provider is set through a static call and would outlive the test; cleared here, no
        // later test is handed a file from this test's folder.
        media::Pickers::setProvider(nullptr);
        ChatsFixture::TearDown();
    }
    // "01-group-creator" becomes "chats-01-group-creator.png"; the numbers keep the pictures in
    // the order of the flow.
    void shot(const std::string& name) { saveTourShot("chats-" + name + ".png"); }
    // The picture is wider than high, so a circular crop cannot keep all of it. The stream is a
    // temporary that closes at the end of its statement, so the file is complete before the path
    // is returned.
    std::string pictureFile(const std::string& name, std::uint32_t colour) {
        std::string path = dir.path() + "/" + name;
        auto bytes = media::encodePng(ui::Image::filled(ui::Size{300, 200}, ui::Color::rgb(colour)));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }
    // Picks the file and confirms the circular crop.
    void choosePicture(const std::string& rowText, const std::string& path) {
        // The provider must be in place before the tap, because the tap is what leads to the
        // picker. The ASSERT lines leave this helper but not the calling test, which goes on with
        // its next line.
        media::Pickers::setProvider(std::make_shared<FilePicker>(path));
        ASSERT_TRUE(driver.tap(rowText));
        auto* crop = waitForTop<media::CropViewController>();
        ASSERT_TRUE(crop) << driver.describeScreenStack();
        EXPECT_EQ(crop->croppingStyle(), media::CropStyle::Circular);
        // Confirms the crop as it was first offered, without moving or scaling the picture.
        crop->done();
        driver.settle();
    }
    // Takes the root of the Chats tab's navigation stack, so it finds the list even with other
    // screens pushed above it. A root of another type makes the reference cast throw.
    MyChatsViewController& chatsTab(MyAppTabBarController& tabs) {
        return dynamic_cast<MyChatsViewController&>(
            *tabs.navigationControllerAt(MyAppTabBarController::Chats)->viewControllers().front());
    }
    // Compares the whole name and returns the first match. Null means not listed yet, which lets
    // the waits below use the result as their condition.
    static std::shared_ptr<MyHV_Conversation> listed(MyChatsViewController& tab, const std::string& name) {
        for (const auto& c : tab.conversations())
            if (text(c->details()->name()) == name) return c;
        return nullptr;
    }

};

// Two app instances share one server: Anna's runs through the whole test, Bruno's lives in the
// inner block. The parts build on each other, so their order is fixed: the group id from the first
// part is used in the two that follow, and the member counts rely on the two invitations sent at
// creation.
TEST_F(ChatsFlowTest, AGroupFromCreationToInvitationSettingsMediaAndEditing) {
    signIn();
    // Kept so that Anna's managers can still be reached while the static calls serve Bruno's
    // instance.
    auto anna = instance->session();

    // Anna creates the group from her chats tab.
    auto tabs = std::make_shared<MyAppTabBarController>();
    driver.showWindow(tabs);
    settleNetwork();
    // The reference stays good while the creator screens open above it, since tabs holds the whole
    // stack.
    auto& annaTab = top<MyChatsViewController>();
    ASSERT_TRUE(driver.tap("createThreadButton"));
    auto& creator = top<MyChatCreatorViewController>();
    ASSERT_TRUE(driver.tap(ui::Localized("strlocChatCreator_Name_Command")));
    auto& editor = top<MyModifierStringOneLineViewController>();
    ASSERT_TRUE(driver.type(editor.inputField(), "Journal club"));
    ASSERT_TRUE(driver.tap("saveButton"));
    // The returned screen is not needed; the call stands for the check that the editor has closed
    // and the creator is in front again.
    top<MyChatCreatorViewController>();
    choosePicture(ui::Localized("strlocChatCreator_Image_Command"), pictureFile("group.png", 0x2B64B0));
    ASSERT_TRUE(creator.conversationImage().has_value());
    ASSERT_TRUE(driver.tap(ui::Localized("strlocChatCreator_User_Command")));
    auto& picker = top<MyContactsInviteViewController>();
    // Selects by id on the picker itself instead of tapping rows, so the step does not depend on
    // which contacts are scrolled into view.
    picker.setIdClicked(chat_testing::kBrunoId);
    picker.setIdClicked(chat_testing::kCarlaId);
    ASSERT_TRUE(driver.tap("confirmButton"));
    top<MyChatCreatorViewController>();
    // Bruno and Carla: the creator is not counted here, whereas the settings screen below counts
    // three.
    EXPECT_EQ(creator.getTotalPeople(), 2);
    shot("01-group-creator");
    ASSERT_TRUE(driver.tap("confirmButton"));
    // The long limit covers the upload of the picture as well as the creation of the group, both
    // of which must be over before the checks that follow.
    ASSERT_TRUE(driver.runUntil([&] { return listed(annaTab, "Journal club") != nullptr; }, pf::Millis(30000)))
        << driver.describeScreenStack();
    auto group = listed(annaTab, "Journal club");
    const std::string groupId = text(group->details()->conversationId());
    EXPECT_FALSE(text(group->details()->thumbnail_url()).empty()) << "the picture was uploaded";
    // An empty screen replaces Anna's tabs before the instance changes, so none of her screens is
    // on show while the static calls answer for Bruno.
    driver.showWindow(std::make_shared<ui::ViewController>());
    driver.settle();

    {
        // Bruno, on his own device, sees the invitation and accepts it.
        MyPendrake::Options options;
        // A folder of his own gives Bruno a separate store, while the shared server below is how
        // Anna's group reaches him.
        options.dataFolder = dir.path() + "/bruno";
        options.backend = server;
        // Declared ahead of the screens in this block, so it is destroyed after them. When the
        // block ends the test is back with Anna, as the administering check further down shows.
        auto bruno = std::make_unique<MyPendrake::Instance>(std::move(options));
        MyPendrake::configure();
        // The sign-in needs the server, so it waits for the connection.
        ASSERT_TRUE(driver.runUntil([] { return MyPendrake::networkManager()->isConnected(); }));
        signIn("bruno.bianchi@pendrake.demo", "bruno-demo-2");
        auto brunoTabs = std::make_shared<MyAppTabBarController>();
        driver.showWindow(brunoTabs);
        settleNetwork();
        auto& tab = chatsTab(*brunoTabs);
        ASSERT_TRUE(driver.runUntil([&] { return tab.invitations().size() == 1; }, pf::Millis(20000)));
        // While an invitation is waiting, section 0 carries it, under the invitation title.
        EXPECT_EQ(tab.titleForHeaderInSection(tab.tableView(), 0), ui::Localized("strlocChat_Invitation_Title"));
        // Waited for apart from the invitation: that the list holds an invitation does not yet
        // mean the group's name is on the screen.
        ASSERT_TRUE(driver.runUntil([&] { return driver.find("Journal club") != nullptr; }, pf::Millis(10000)));
        shot("02-invitation");
        ASSERT_TRUE(driver.tap("Journal club"));
        ASSERT_TRUE(waitForAlert());
        ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocChat_Invitation_Accept")));
        // Both halves must hold at the same moment, the invitation gone and the group listed, so a
        // state halfway between the two does not end the wait.
        ASSERT_TRUE(driver.runUntil([&] { return tab.invitations().empty() && listed(tab, "Journal club"); },
                                    pf::Millis(20000)));

        // Anna writes twice, a text and a picture: Bruno's row shows the badge and the green time.
        auto annaMessages =
            std::dynamic_pointer_cast<MyHV_Messages_Manager>(anna->dataManager()->messagesManager());
        // The callbacks set this flag by reference while runUntil keeps the app going, so it has
        // to outlive both sends.
        bool sent = false;
        annaMessages->sendMessageText("Welcome to the journal club!", groupId,
                                      [&](std::shared_ptr<MyHV_Message>, pf::OptError e) {
                                          EXPECT_FALSE(e);
                                          sent = true;
                                      });
        ASSERT_TRUE(driver.runUntil([&] { return sent; }));
        // The slide and its thumbnail differ in size, 640 by 480 against 160 by 120, which is how
        // the viewer check below can tell which one was opened.
        auto slide = media::encodePng(ui::Image::filled(ui::Size{640, 480}, ui::Color::rgb(0xC0392B)));
        auto thumb = media::encodePng(ui::Image::filled(ui::Size{160, 120}, ui::Color::rgb(0xC0392B)));
        // Without this reset the wait for the picture would end at once on the flag left by the
        // text message.
        sent = false;
        annaMessages->sendMessageMedia("Figure 2 of this week's paper", slide, thumb, "IMAGE", groupId,
                                       [&](std::shared_ptr<MyHV_Message>, pf::OptError e) {
                                           EXPECT_FALSE(e);
                                           sent = true;
                                       });
        ASSERT_TRUE(driver.runUntil([&] { return sent; }, pf::Millis(20000)));
        // Looked up afresh on each poll, as a reload may put another cell in this place; the
        // checks after the wait use the last one found.
        auto* row = static_cast<MyChatsTableViewCell*>(nullptr);
        ASSERT_TRUE(driver.runUntil(
            [&] {
                settleNetwork();
                // Conversations stay in section 1 even now that section 0 has no invitation left.
                row = dynamic_cast<MyChatsTableViewCell*>(tab.tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 1)));
                // The text and the picture make two. Waiting for exactly "2" lets a badge that
                // shows "1" for a moment pass by.
                return row && !row->unreadLabel().isHidden() && row->unreadLabel().text() == "2";
            },
            pf::Millis(20000)));
        EXPECT_EQ(row->titleLabel().text(), "Journal club");
        EXPECT_EQ(row->dateLabel().textColor(), MyUtils::colorFromHexString("74BD91"));
        // The chats row puts a colon after the sender's name; the media row further down shows the
        // same name without one.
        EXPECT_EQ(row->senderNameLabel().text(), "Anna Rossi:");
        shot("03-chats-tab");

        // The settings: administrator, member, invited; the mute switch.
        auto settings = MyChatSettingsViewController::initWithConversation(groupId);
        settings->setHidesBottomBarWhenPushed(true);
        brunoTabs->navigationControllerAt(MyAppTabBarController::Chats)->pushViewController(settings, false);
        settleNetwork();
        // Anna, Bruno and Carla: somebody invited who has not answered yet is counted too.
        ASSERT_TRUE(driver.runUntil([&] { return settings->getTotalPeople() == 3; }));
        EXPECT_FALSE(settings->isAdministering());
        // Bruno does not administer, so his last section is the one for leaving. The
        // administrator's layout ends with the mute section instead.
        EXPECT_EQ(settings->sections().back(), MyChatSettingsViewController::Row::Leave);
        // Three members, three different reasons for the text: Anna is the administrator, Bruno
        // has accepted and Carla has not answered.
        EXPECT_EQ(settings->statusKeyFor(chat_testing::kAnnaId), "strlocChatSettings_UserStatus_Admin");
        EXPECT_EQ(settings->statusKeyFor(chat_testing::kBrunoId), "strlocChatSettings_UserStatus_Member");
        EXPECT_EQ(settings->statusKeyFor(chat_testing::kCarlaId), "strlocChatSettings_UserStatus_Pending");
        ASSERT_TRUE(driver.runUntil([&] { return driver.find("Carla Verdi") != nullptr; }));
        // The keys above came from the controller; this looks for their translated texts on the
        // screen itself.
        for (const char* key : {"strlocChatSettings_UserStatus_Admin", "strlocChatSettings_UserStatus_Member",
                                "strlocChatSettings_UserStatus_Pending"})
            EXPECT_NE(driver.find(ui::Localized(key)), nullptr) << key;
        auto* mute = driver.findAs<ui::Switch>(ui::Localized("strlocChatSettings_Mute"));
        ASSERT_TRUE(mute);
        EXPECT_FALSE(mute->isOn());
        shot("04-settings");
        ASSERT_TRUE(driver.tap(*mute));
        settleNetwork();
        EXPECT_TRUE(mute->isOn());
        // The stored switch, once the echoes of the writes are stored too (an older one may pass through).
        auto storedSwitch = [&] {
            auto membership = MyChatManagers::userLogged()->getUserLoggedPrivateConversation(groupId);
            return membership ? text(membership->status_notifications()) : std::string("<none>");
        };
        // The switch and the stored value run opposite ways: mute on is stored as notifications
        // DISABLED.
        EXPECT_TRUE(driver.runUntil([&] { return storedSwitch() == "DISABLED"; })) << storedSwitch();
        // The second tap takes the stored value back to ENABLED, so both directions of the write
        // are covered.
        ASSERT_TRUE(driver.tap(*mute));
        settleNetwork();
        EXPECT_TRUE(driver.runUntil([&] { return storedSwitch() == "ENABLED"; })) << storedSwitch();

        // The media list shows the picture message and opens it.
        ASSERT_TRUE(driver.tap(ui::Localized("strlocChatSettings_Media")));
        auto& mediaList = top<MyChatMediaViewController>();
        // Two messages were sent, but the text message does not belong in this list.
        ASSERT_EQ(mediaList.toShow().size(), 1u);
        auto* mediaRow = dynamic_cast<MyChatMediaTableViewCell*>(
            mediaList.tableView().cellForRowAtIndexPath(ui::IndexPath::forRow(0, 0)));
        ASSERT_TRUE(mediaRow);
        EXPECT_EQ(mediaRow->senderLabel().text(), "Anna Rossi");
        EXPECT_EQ(mediaRow->captionLabel().text(), "Figure 2 of this week's paper");
        settleNetwork();
        shot("05-media-list");
        // Calls the table's selection method directly, which stands for a tap on the row.
        mediaList.didSelectRowAtIndexPath(mediaList.tableView(), ui::IndexPath::forRow(0, 0));
        // The wait is long because the picture may have to be fetched first; the download mark is
        // gone once it has been opened.
        ASSERT_TRUE(driver.runUntil([&] { return brunoTabs->presentedViewController() != nullptr; }, pf::Millis(20000)))
            << driver.describeScreenStack();
        // The viewer is presented over the tabs inside a navigation controller of its own, so it
        // has to be taken out of that before its picture can be read.
        auto* viewerNav = dynamic_cast<ui::NavigationController*>(brunoTabs->presentedViewController());
        ASSERT_TRUE(viewerNav);
        auto* viewer = dynamic_cast<media::PictureViewerController*>(viewerNav->topViewController());
        ASSERT_TRUE(viewer);
        // The full slide, not the 160 by 120 thumbnail.
        EXPECT_EQ(viewer->image().size(), (ui::Size{640, 480}));
        brunoTabs->dismissViewControllerAnimated(false);
        driver.settle();
        EXPECT_TRUE(mediaRow->downloadIcon().isHidden()) << "the bytes are on the device now";

        // Bruno's screens leave the window before the block ends and his instance goes with it.
        driver.showWindow(std::make_shared<ui::ViewController>());
        driver.settle();
    }

    // Anna, administering, renames the group and changes its picture.
    auto settings = show(MyChatSettingsViewController::initWithConversation(groupId));
    settleNetwork();
    // The same three people as on Bruno's device, now read from Anna's own store.
    ASSERT_TRUE(driver.runUntil([&] { return settings->getTotalPeople() == 3; }));
    EXPECT_TRUE(settings->isAdministering());
    EXPECT_NE(driver.find(ui::Localized("strlocChatSettings_People_Action")), nullptr);
    ASSERT_TRUE(driver.tap("imageAndNameRow"));
    auto& modify = top<MyChatSettingsModifyViewController>();
    ASSERT_TRUE(driver.tap("nameRow"));
    auto& nameEditor = top<MyModifierStringViewController>();
    // The old name is cleared first, so that the typed text is the whole new name and not an
    // addition to "Journal club".
    dynamic_cast<ui::TextView&>(nameEditor.inputField()).setText("");
    ASSERT_TRUE(driver.type(nameEditor.inputField(), "Journal club (cardiology)"));
    ASSERT_TRUE(driver.tap("saveButton"));
    top<MyChatSettingsModifyViewController>();
    // Copied into a string before the picture changes, so a later update of the group's record
    // cannot alter the value it is compared with.
    const std::string oldThumbnail = text(group->details()->thumbnail_url());
    choosePicture(ui::Localized("strlocChatCreator_Image_Command"), pictureFile("new.png", 0x27AE60));
    ASSERT_TRUE(driver.tap("confirmButton"));
    // Coming back to the settings screen marks the end of the save. If it does not happen, the
    // alert text is printed as well, since an error would show there.
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == settings.get(); }, pf::Millis(20000)))
        << driver.describeScreenStack() << alertText();
    (void)modify;
    // The new name is checked in two places: through Anna's conversations manager here, and in the
    // server's database below, which proves that the change left the device.
    auto stored = MyChatManagers::conversations()->getConversation(groupId, nullptr);
    ASSERT_TRUE(stored);
    EXPECT_EQ(text(stored->details()->name()), "Journal club (cardiology)");
    EXPECT_NE(text(stored->details()->thumbnail_url()), oldThumbnail);
    EXPECT_EQ(server->database().value(*backend::db::Path::parse("demo/conversations/" + groupId + "/info/details/name")),
              pf::Json("Journal club (cardiology)"));
}

}  // namespace
