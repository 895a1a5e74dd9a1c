// The chat settings and media rows: the sections of each layout, the status text of each member, the mute
// switch (and its failed write), and the media row's formats and marks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "people_ui/MyContactsInviteViewController.h"
#include "screen_parts/SmallCells.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "chat_ui/MyChatSettingsViewController.h"
#include "chat_ui/MyChatSideCells.h"
#include "chats_fixture.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "platform/foundation/date.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/localized.h"
#include "platform/ui/switch.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Media_DBManager.h"

namespace {

using MyHV_Json::text;
using Row = MyChatSettingsViewController::Row;

// Signs Anna in before each test and adds the means to store a group with chosen details and open
// its settings.
class ChatsSettingsTest : public chat_testing::ChatsFixture {
protected:
    void SetUp() override {
        ChatsFixture::SetUp();
        signIn();
    }
    void TearDown() override {
        // The last test installs a provider through a static call; cleared here, it does not carry
        // over into another test.
        media::Pickers::setProvider(nullptr);
        ChatsFixture::TearDown();
    }
    // A stored group whose details and members are as given; Anna's membership open.
    void storeGroup(const std::string& id, const std::string& type, const pf::Json& details, const pf::Json& users) {
        // Goes first because it also writes Anna's open membership, which the second write does
        // not touch. The group's id doubles as its name.
        storeConversation(id, type, id, 1000);
        MyPendrake::dbManager()->conversationsDBManager()->insertUpdateConversation(
            id, pf::Json{{"details", details}, {"users", users}});
    }
    std::shared_ptr<MyChatSettingsViewController> showSettings(const std::string& id) {
        auto settings = show(MyChatSettingsViewController::initWithConversation(id));
        // The controller has no conversation straight after it is shown, so its sections are worth
        // reading only after this wait.
        driver.runUntil([&] { return settings->conversation() != nullptr; });
        driver.settle();
        return settings;
    }
};

// Runs a table of stored groups through the settings screen and compares the sections, the people
// counted and the status texts.
TEST_F(ChatsSettingsTest, SectionsFollowTheTypeAndTheMembersRoleAndStatusTextsFollowEachMember) {
    // One member in each state: Anna in, Bruno invited, Carla gone. The people count of 2 below
    // comes from leaving Carla out.
    const pf::Json members = {{chat_testing::kAnnaId, {{"userId", chat_testing::kAnnaId}, {"status", "ACTIVE"}}},
                              {chat_testing::kBrunoId, {{"userId", chat_testing::kBrunoId}, {"status", "PENDING"}}},
                              {chat_testing::kCarlaId, {{"userId", chat_testing::kCarlaId}, {"status", "LEFT"}}}};
    // The two status fields stay empty for types whose layout has no people section, as the loop
    // does not read them there.
    struct Case {
        std::string id, type;
        pf::Json details;
        std::vector<Row> sections;
        std::string annaStatus, brunoStatus;
    };
    // "-S2" and "-S3" differ in the administrator alone: with Carla in that place Anna gets the
    // Leave section and reads as a plain member. "-S5" and "-S6" do the same for a public group:
    // Anna gets the mute switch on the one she created, but not on Carla's, whose post is not
    // among her favourites.
    const Case cases[] = {
        {"-S1", "1_V_1", {{"with_admin", "ENABLED"}, {"adminId", ""}}, {Row::ImageAndName, Row::Media, Row::Mute}, "", ""},
        {"-S2", "PRIVATE_GROUP", {{"with_admin", "ENABLED"}, {"adminId", chat_testing::kAnnaId}},
         {Row::ImageAndName, Row::Media, Row::People, Row::Mute},
         "strlocChatSettings_UserStatus_Admin", "strlocChatSettings_UserStatus_Pending"},
        {"-S3", "PRIVATE_GROUP", {{"with_admin", "ENABLED"}, {"adminId", chat_testing::kCarlaId}},
         {Row::ImageAndName, Row::Media, Row::People, Row::Mute, Row::Leave},
         "strlocChatSettings_UserStatus_Member", "strlocChatSettings_UserStatus_Pending"},
        // Without an administrator everyone administers, and every member reads so.
        {"-S4", "PRIVATE_GROUP", {{"with_admin", "DISABLED"}, {"adminId", ""}},
         {Row::ImageAndName, Row::Media, Row::People, Row::Mute},
         "strlocChatSettings_UserStatus_Admin", "strlocChatSettings_UserStatus_Admin"},
        {"-S5", "PUBLIC_GROUP", {{"creatorId", chat_testing::kCarlaId}, {"postId", "-NotAFavourite"}},
         {Row::ImageAndName, Row::Media}, "", ""},
        {"-S6", "PUBLIC_GROUP", {{"creatorId", chat_testing::kAnnaId}}, {Row::ImageAndName, Row::Media, Row::Mute}, "", ""},
    };
    for (const auto& c : cases) {
        // A copy, because the table is const and the id, type and creator are still to be filled
        // in.
        pf::Json details = c.details;
        details["conversationId"] = c.id;
        details["conversation_type"] = c.type;
        // storeConversation names Anna as creator. Setting Carla here keeps that from deciding a
        // case that does not mention the creator.
        if (!details.contains("creatorId")) details["creatorId"] = chat_testing::kCarlaId;
        storeGroup(c.id, c.type, details, members);
        auto settings = showSettings(c.id);
        EXPECT_EQ(settings->sections(), c.sections) << c.id;
        if (c.type != "PRIVATE_GROUP") continue;
        EXPECT_EQ(settings->getTotalPeople(), 2) << c.id << ": the member who left is not listed";
        EXPECT_EQ(settings->statusKeyFor(chat_testing::kAnnaId), c.annaStatus) << c.id;
        EXPECT_EQ(settings->statusKeyFor(chat_testing::kBrunoId), c.brunoStatus) << c.id;
        // Read from the expected sections: "-S3" ends with Leave, so Anna does not administer it,
        // while "-S2" ends with Mute, so she does.
        bool administering = c.sections.back() != Row::Leave;
        // Section 2 is the people section in the private layouts. Its two members make two rows,
        // and an administering member has one more for inviting, which makes three.
        EXPECT_EQ(settings->numberOfRowsInSection(settings->tableView(), 2), administering ? 3 : 2) << c.id;
    }
}

// Confirms the picker twice on the same group, first unchanged and then with one id that can be
// invited and one that cannot.
TEST_F(ChatsSettingsTest, InvitingNobodyNewDoesNothingAndAnyFailedInvitationIsAnError) {
    // The demo group: Anna administers, Bruno is in, Carla is invited.
    auto settings = showSettings("-DemoConvGroup0001");
    ASSERT_TRUE(driver.runUntil([&] { return settings->getTotalPeople() == 3; }));
    for (bool withNewPeople : {false, true}) {
        ASSERT_TRUE(driver.tap(ui::Localized("strlocChatSettings_People_Action")));
        auto* picker = waitForTop<MyContactsInviteViewController>();
        ASSERT_TRUE(picker);
        // The picker opens with everybody already in the group selected, the invited Carla
        // included. Confirming it as it stands therefore adds nobody.
        EXPECT_EQ(picker->answer(), (std::vector<std::string>{chat_testing::kAnnaId, chat_testing::kBrunoId,
                                                               chat_testing::kCarlaId}));
        if (withNewPeople) {
            // An ordinary id goes beside the failing one, so the alert below has to come from a
            // partly failed invitation.
            picker->setIdClicked("demoZeno");
            picker->setIdClicked("not.a.member");  // an id no path takes: that invitation fails
        }
        ASSERT_TRUE(driver.tap("confirmButton"));
        if (!withNewPeople) {
            ASSERT_TRUE(waitForTop<MyChatSettingsViewController>());
            // Lets pending work finish first; otherwise an alert that came late would be missed by
            // the next check.
            settleNetwork();
            EXPECT_EQ(driver.presentedAlert(), nullptr) << "nobody new: no operation, no alert";
            continue;
        }
        ASSERT_TRUE(waitForAlert(pf::Millis(15000)));
        // alertText joins the title and the message with " / ", so one comparison covers both.
        EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"))
            << "never success for a part";
        ASSERT_TRUE(driver.answerAlert("Ok"));
    }
}

// The tap changes the switch at once and the write fails afterwards, so both the stored value and
// the switch have to return to where they began.
TEST_F(ChatsSettingsTest, AMuteSwitchWhoseWriteFailsGoesBackAndTellsTheMember) {
    storeConversation("-Mute", "PRIVATE_GROUP", "Muted?", 1000);
    auto settings = showSettings("-Mute");
    auto* mute = driver.findAs<ui::Switch>(ui::Localized("strlocChatSettings_Mute"));
    ASSERT_TRUE(mute);
    EXPECT_FALSE(mute->isOn()) << "notifications enabled: not muted";
    MyPendrake::database()->goOffline();
    // Going offline is not noticed at once. Tapping before the network manager knows could let the
    // write take the path of a connected app.
    ASSERT_TRUE(driver.runUntil([] { return !MyPendrake::networkManager()->isConnected(); }));
    ASSERT_TRUE(driver.tap(*mute));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    driver.settle();
    auto membership = MyChatManagers::userLogged()->getUserLoggedPrivateConversation("-Mute");
    EXPECT_EQ(text(membership->status_notifications()), "ENABLED") << "the stored state is put back";
    // Searched for again, since putting the state back may have rebuilt the row and left the
    // earlier pointer without its switch.
    mute = driver.findAs<ui::Switch>(ui::Localized("strlocChatSettings_Mute"));
    ASSERT_TRUE(mute);
    EXPECT_FALSE(mute->isOn()) << "the switch is put back";
}

// Passes messages through one cell, with stored bytes for two of them, and checks the texts and
// marks against a table.
TEST_F(ChatsSettingsTest, MediaRowFormatsAndMarksFollowTheStoredBytes) {
    auto makeMessage = [](const std::string& id, const std::string& type, const std::string& caption) {
        auto message = std::make_shared<MyHV_Message>();
        message->setRecordServices(MyPendrake::recordServices());
        message->setFromDictionary(pf::Json{
            {"details",
             {{"messageId", id}, {"sender_fullname", "Bruno Bianchi"}, {"message_type", "MEDIA"},
              {"timestamp_creation", 1}}},
            {"media", {{"file_type", type}, {"file_size", "1.2 MB"}, {"caption", caption}}}});
        // Replaces the 1 given in the dictionary. The value counts milliseconds: 1772719620
        // seconds, times 1000.
        message->details()->setTimestamp_creation(std::int64_t(1772719620000));  // 5 March 2026, 14:07 UTC
        return message;
    };
    auto storeBytes = [](const std::string& messageId) {
        MyHV_Media row;
        // The bytes are filed under the media id that the manager derives from the message id, not
        // under the message id itself.
        row.setMediaId(MyHV_Media_Manager::getMessage_MediaId(messageId));
        // Three bytes are no real picture or film; for the marks it is enough that something is
        // stored.
        row.setNewData(MyHV_Media::makeBytes(std::vector<std::uint8_t>{1, 2, 3}));
        MyPendrake::dbManager()->mediaDBManager()->insertUpdateMedia(row);
    };
    storeBytes("mVideoStored");
    storeBytes("mPdfStored");
    struct Case {
        std::string id, type, caption, shownCaption;
        bool play, download;
    };
    // The download mark is the opposite of having the bytes, whatever the type. The play mark
    // needs both a video and its bytes, so "mVideoRemote" shows no play mark but offers the
    // download. Its caption "nUlL" counts as no caption at all.
    const Case cases[] = {
        {"mVideoStored", "VIDEO", "A clip", "A clip", true, false},
        {"mVideoRemote", "VIDEO", "nUlL", "", false, true},
        {"mPdfStored", "PDF", "", "", false, false},
        {"mImageRemote", "IMAGE", "Slide", "Slide", false, true},
    };
    // Both settings apply to the whole process, so the old values are kept for putting back after
    // the loop.
    const auto locale = pf::currentLocale();
    const auto zone = pf::currentTimeZone();
    pf::setCurrentLocale(pf::Locale::withIdentifier("en_GB"));
    // With no offset the stored moment reads 14:07; a zone one hour ahead would show 15:07 and
    // fail the date check.
    pf::setCurrentTimeZone(pf::TimeZone::fixed(0));
    // One cell serves all the cases, as in a scrolling table, so each call must also undo the
    // marks of the message before: the play icon shown for the first case has to be hidden again
    // for the second.
    MyChatMediaTableViewCell cell(MyChatMediaTableViewCell::kReuseIdentifier);
    for (const auto& c : cases) {
        cell.setMessages(makeMessage(c.id, c.type, c.caption));
        EXPECT_EQ(cell.dateLabel().text(), "05 Mar, 14:07");
        EXPECT_EQ(cell.captionLabel().text(), c.shownCaption) << c.id;
        EXPECT_EQ(cell.senderLabel().text(), "Bruno Bianchi") << c.id;
        EXPECT_EQ(!cell.playIcon().isHidden(), c.play) << c.id;
        EXPECT_EQ(!cell.downloadIcon().isHidden(), c.download) << c.id;
        EXPECT_EQ(!cell.downloadInfo().isHidden(), c.download) << c.id;
        // The size gets one space in front and two behind, and the check includes them.
        if (c.download) { EXPECT_EQ(cell.downloadInfo().text(), " 1.2 MB  ") << c.id; }
    }
    // The loop uses EXPECT and not ASSERT, so a failed check still reaches these two lines.
    pf::setCurrentLocale(locale);
    pf::setCurrentTimeZone(zone);
    // An empty cell hides the thumbnail and the play icon but keeps its texts, so the caption is
    // still "Slide" from the last case.
    cell.setMessages(nullptr);
    EXPECT_TRUE(cell.thumbnail().isHidden());
    EXPECT_TRUE(cell.playIcon().isHidden());
    EXPECT_EQ(cell.captionLabel().text(), "Slide") << "nothing else changes";
}

}  // namespace

namespace {

// Stands in for the system's pickers: it answers with the same file whatever kind is asked for,
// and records the kind so the test can see which one was.
class OneFilePicker : public media::PickerProvider {
public:
    explicit OneFilePicker(std::string path) : path_(std::move(path)) {}
    void pick(ui::ViewController&, media::PickerKind kind, media::PickDone done) override {
        kinds.push_back(kind);
        // Answers before pick returns, so the caller's completion runs inside its own call.
        done(path_);
    }
    std::vector<media::PickerKind> kinds;

private:
    std::string path_;
};

// Follows a picture from the attach button through the media picker and the server into the list.
TEST_F(ChatsSettingsTest, APictureAttachedFromTheMediaListIsSentAndListedWhenItArrives) {
    std::string path = dir.path() + "/scan.png";
    {
        auto bytes = media::encodePng(ui::Image::filled(ui::Size{120, 90}, ui::Color::rgb(0x8E44AD)));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    // The test keeps its own pointer, so it can still read the recorded kinds after the provider
    // has been used.
    auto picker = std::make_shared<OneFilePicker>(path);
    media::Pickers::setProvider(picker);
    auto list = show(MyChatMediaViewController::initWithConversation("-DemoConvGroup0001"));
    settleNetwork();
    // The demo group starts with no media, so the one entry found later must be the picture sent
    // here.
    EXPECT_TRUE(list->toShow().empty());
    ASSERT_TRUE(driver.tap("attachButton"));
    ASSERT_TRUE(waitForAlert());
    // Collected in the order the alert holds them, so the comparison also fixes the order, with
    // Cancel first.
    std::vector<std::string> titles;
    for (const auto& action : driver.presentedAlert()->actions()) titles.push_back(action->title());
    EXPECT_EQ(titles, (std::vector<std::string>{
                          ui::Localized("strlocAlertButtonCancel"), ui::Localized("strlocChat_Input_Image"),
                          ui::Localized("strlocChat_Input_Image_Shot"), ui::Localized("strlocChat_Input_Video"),
                          ui::Localized("strlocChat_Input_Video_Shot"), ui::Localized("strlocChat_Input_Document")}));
    // A picture chosen as a document is still sent as a picture (the picker decides).
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocChat_Input_Document")));
    auto* mediaPicker = waitForTop<MyMediaPickerViewController>();
    ASSERT_TRUE(mediaPicker) << driver.describeScreenStack();
    // Both conditions count: the file has been taken over and its preparation has ended. A
    // confirmation before that would come while the picker is still working.
    ASSERT_TRUE(driver.runUntil([&] { return mediaPicker->dataChanged() && !mediaPicker->isPreparing(); },
                                pf::Millis(15000)));
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(driver.runUntil([&] { return list->toShow().size() == 1; }, pf::Millis(20000)));
    // The picker has closed and the list is in front again, without any step of the test to close
    // it.
    EXPECT_EQ(nav->topViewController(), list.get());
    // Exactly one request, for a document: the choice in the alert reached the provider, though
    // the message checked below is an IMAGE.
    EXPECT_EQ(picker->kinds, (std::vector<media::PickerKind>{media::PickerKind::Document}));
    const auto& sent = list->toShow().front();
    EXPECT_EQ(text(sent->media()->file_type()), "IMAGE");
    EXPECT_EQ(text(sent->details()->senderId()), chat_testing::kAnnaId);
}

}  // namespace
