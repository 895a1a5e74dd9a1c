// The live room in the app window, with other members on the same conversation's session as in-process
// clients of the back end's video hub: layouts follow the participants, each side sees the other's test
// pattern, swapping, leaving, and a token the hub refuses.
//
// The room's screenshot goes to $PENDRAKE_TOUR_DIR when set (docs/live-room.png is made with
// PENDRAKE_TOUR_DIR=docs), else to a temporary folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/livestream_service.h"
#include "content_ui/MyLiveRoom.h"
#include "content_ui/MyLiveStreamingViewController.h"
#include "platform/ui/localized.h"
#include "platform/video/video_capture.h"
#include "services/MyHV_Constants_Manager.h"
#include "video_room_fixture.h"

namespace {

using app_testing::kAnnaId;
using app_testing::kBrunoId;
using app_testing::kCarlaId;

constexpr const char* kConversation = "-DemoConvPublic0001";

class LiveRoomTest : public content_testing::VideoRoomFixture {
protected:
    void SetUp() override {
        VideoRoomFixture::SetUp();
        const char* out = std::getenv("PENDRAKE_TOUR_DIR");
        folder = out && *out ? out : dir.path();
    }

    // Opens the room as the conversation screen's video button does, and waits until it publishes.
    MyLiveStreamingViewController& openRoom() {
        presentLiveRoom(*home, kConversation);
        auto* room = waitForTop<MyLiveStreamingViewController>(pf::Millis(20000));
        if (!room) throw std::runtime_error("no room: " + driver.describeScreenStack());
        EXPECT_TRUE(driver.runUntil([&] { return room->hasSentJoinMessage(); }, pf::Millis(10000)));
        EXPECT_TRUE(waitForHudGone(room->hudPresenter()));
        return *room;
    }
    std::string sessionId() { return server->services().liveStream().sessionFor(kConversation).value_or(""); }
    // Another member joins the conversation's session and publishes the synthetic camera.
    video_test::Member& join(const std::string& uid) {
        return joinWith(sessionId(), server->services().liveStream().issueToken(sessionId(), uid), uid);
    }
    bool waitForStreams(MyLiveStreamingViewController& room, std::size_t n) {
        return driver.runUntil([&] { return room.streams().size() == n; }, pf::Millis(10000));
    }
    // A view's frame in the room's body (the stage and the toolbar).
    static ui::Rect inBody(const ui::View& view, const ui::View& body) {
        ui::Rect r = view.frame();
        for (const ui::View* up = view.superview(); up && up != &body; up = up->superview()) {
            r.origin.x += up->frame().origin.x;
            r.origin.y += up->frame().origin.y;
        }
        return r;
    }
    static bool overlap(ui::Rect a, ui::Rect b) {
        return a.origin.x < b.origin.x + b.size.width && b.origin.x < a.origin.x + a.size.width &&
               a.origin.y < b.origin.y + b.size.height && b.origin.y < a.origin.y + a.size.height;
    }
    static ui::Color centreOf(const pf::video::VideoFrameView& view) {
        const ui::Image& frame = *view.lastFrame();
        return frame.pixelAt(frame.size().width / 2, frame.size().height / 2);
    }

    std::string folder;
};

TEST_F(LiveRoomTest, LayoutsFollowTheParticipantsAndEachSideSeesTheOther) {
    auto& room = openRoom();
    EXPECT_EQ(room.currentVisualizationType(), 1);
    EXPECT_FALSE(room.container(1).isHidden());
    EXPECT_EQ(room.slotLabel(1, 1).text(), "");
    EXPECT_EQ(room.partecepantsTableView().numberOfRowsInSection(0), 0);
    EXPECT_FALSE(room.myStream().subviews().empty());
    // Alone: the empty slot says whom it waits for and offers no sheet, the own camera is as large as the
    // slot beside it, and no empty participant list takes room.
    driver.settle();
    const ui::View& body = *room.myTile().superview();
    EXPECT_EQ(room.slotNote(1, 1).text(), ui::Localized("strlocStreaming_Waiting"));
    EXPECT_FALSE(room.slotNote(1, 1).isHidden());
    EXPECT_EQ(driver.findByName("info_button_01_c01"), nullptr);
    EXPECT_TRUE(room.partecepantsTableView().isHidden());
    ui::Rect slot = inBody(room.slotView(1, 1), body), own = inBody(room.myTile(), body);
    EXPECT_FALSE(overlap(slot, own));
    EXPECT_EQ(own.size.width, slot.size.width);
    EXPECT_GT(own.size.width, body.bounds().size.width * 0.9);
    EXPECT_NEAR(own.size.height, (own.size.width + 2) * 3 / 4 - 2, 1);

    // One other member: one slot, labelled with the member's full name, showing the member's test pattern.
    auto& bruno = join(kBrunoId);
    ASSERT_TRUE(waitForStreams(room, 1));
    auto* brunoView = shownIn(room.slotStream(1, 1));
    ASSERT_TRUE(brunoView);
    EXPECT_TRUE(driver.runUntil([&] { return room.slotLabel(1, 1).text() == "Bruno Bianchi"; }));
    EXPECT_LE(video_test::colourDistance(centreOf(*brunoView), pf::video::memberColor(kBrunoId)), 12);
    EXPECT_TRUE(room.slotNote(1, 1).isHidden());
    // Bruno's camera off: his slot says so instead of holding his last picture.
    bruno.publisher->setPublishVideo(false);
    EXPECT_TRUE(driver.runUntil([&] { return !room.slotNote(1, 1).isHidden(); }));
    EXPECT_EQ(room.slotNote(1, 1).text(), ui::Localized("strlocStreaming_CameraOff"));
    EXPECT_TRUE(brunoView->isHidden());
    bruno.publisher->setPublishVideo(true);
    EXPECT_TRUE(driver.runUntil([&] { return room.slotNote(1, 1).isHidden() && !brunoView->isHidden(); }));
    // And Bruno sees Anna's.
    auto* annaAtBruno = bruno.watchFirstStream();
    ASSERT_TRUE(annaAtBruno);
    EXPECT_EQ(annaAtBruno->stream()->name(), kAnnaId);
    EXPECT_LE(video_test::colourDistance(
                  annaAtBruno->view()->lastFrame()->pixelAt(annaAtBruno->view()->lastFrame()->size().width / 2,
                                                            annaAtBruno->view()->lastFrame()->size().height / 2),
                  pf::video::memberColor(kAnnaId)),
              12);

    // Two: four slots, the empty ones without a name.
    join(kCarlaId);
    ASSERT_TRUE(waitForStreams(room, 2));
    EXPECT_TRUE(driver.runUntil([&] { return room.currentVisualizationType() == 4; }));
    EXPECT_TRUE(room.container(1).isHidden());
    EXPECT_FALSE(room.container(4).isHidden());
    ASSERT_TRUE(shownIn(room.slotStream(4, 2)));
    EXPECT_EQ(room.slotLabel(4, 3).text(), "");

    // Seven: six slots, the seventh listed and not subscribed, so it receives no frames.
    for (int i = 1; i <= 5; ++i) join("demoGuest" + std::to_string(i));
    ASSERT_TRUE(waitForStreams(room, 7));
    EXPECT_TRUE(
        driver.runUntil([&] { return room.currentVisualizationType() == 6 && room.streamsNotShown().size() == 1; }));
    EXPECT_EQ(room.partecepantsTableView().numberOfRowsInSection(0), 1);
    auto listed = room.streamsNotShown().front();
    EXPECT_EQ(listed->getUserId(), "demoGuest5");
    EXPECT_EQ(listed->getSubscriber(), nullptr);
    for (int k = 1; k <= 6; ++k) EXPECT_TRUE(shownIn(room.slotStream(6, k))) << "slot " << k;
    // Nobody's video lies under the own tile, and the one listed row sits under the tiles, above the toolbar.
    driver.settle();
    ui::Rect ownTile = inBody(room.myTile(), body);
    for (int k = 1; k <= 6; ++k) EXPECT_FALSE(overlap(inBody(room.slotView(6, k), body), ownTile)) << "slot " << k;
    EXPECT_FALSE(room.partecepantsTableView().isHidden());
    ui::Rect list = room.partecepantsTableView().frame();
    EXPECT_EQ(list.size.height, 30);
    EXPECT_GE(list.origin.y, ownTile.origin.y + ownTile.size.height);
    EXPECT_LE(list.origin.y + list.size.height, driver.findByName("my_audio_button_on")->frame().origin.y);
    driver.runFor(0.4);
    ASSERT_FALSE(driver.saveScreenshot(folder + "/live-room.png"));

    // Swapping: the listed member moves to position 1, the first one is listed instead.
    auto first = room.streams().front();
    room.didSelectRowAtIndexPath(room.partecepantsTableView(), ui::IndexPath{0, 0});
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->actions().size(), 2u + 6u);
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedFormat("strlocStreaming_Options_Switch_To_Pos", 1)));
    ASSERT_TRUE(driver.runUntil([&] {
        auto notShown = room.streamsNotShown();
        return notShown.size() == 1 && notShown.front()->getId() == first->getId();
    }));
    EXPECT_EQ(room.streams().front()->getId(), listed->getId());
    auto* guestView = shownIn(room.slotStream(6, 1));
    ASSERT_TRUE(guestView);
    EXPECT_EQ(guestView, listed->getSubscriber()->view().get());
    EXPECT_EQ(first->getSubscriber(), nullptr);

    // Leaving destroys Anna's stream for the others and takes the room off the stack.
    std::size_t destroyedBefore = bruno.destroyed.size();
    ASSERT_TRUE(driver.tap("backButton"));
    EXPECT_TRUE(driver.runUntil([&] { return bruno.destroyed.size() == destroyedBefore + 1; }));
    EXPECT_EQ(bruno.destroyed.back()->name(), kAnnaId);
    EXPECT_TRUE(driver.runUntil([&] { return driver.topViewController() == home.get(); }));
}

TEST_F(LiveRoomTest, AChosenLayoutStaysAndTheSheetsSwapWhoIsShown) {
    auto& room = openRoom();
    // The own toggles follow the publisher.
    ASSERT_TRUE(driver.tap("my_audio_button_on"));
    EXPECT_FALSE(room.publisher()->publishAudio());
    EXPECT_TRUE(driver.findByName("my_audio_button_off"));
    // The own preview goes with the camera, and says so.
    ASSERT_TRUE(driver.tap("my_video_button_on"));
    EXPECT_FALSE(room.publisher()->publishVideo());
    EXPECT_TRUE(room.myStream().isHidden());
    EXPECT_FALSE(room.myNote().isHidden());
    EXPECT_EQ(room.myNote().text(), ui::Localized("strlocStreaming_CameraOff"));
    ASSERT_TRUE(driver.tap("my_video_button_off"));
    EXPECT_TRUE(room.publisher()->publishVideo());
    EXPECT_FALSE(room.myStream().isHidden());
    EXPECT_TRUE(room.myNote().isHidden());

    for (const char* uid : {kBrunoId, kCarlaId, "demoGuest1"}) join(uid);
    ASSERT_TRUE(waitForStreams(room, 3));
    ASSERT_TRUE(driver.runUntil([&] { return room.currentVisualizationType() == 4; }));
    ASSERT_TRUE(driver.runUntil([&] { return room.slotLabel(4, 2).text() == "Carla Verdi"; }));
    ASSERT_TRUE(driver.tap("visualization_Button_01"));
    ASSERT_TRUE(driver.runUntil([&] { return room.streamsNotShown().size() == 2; }));
    EXPECT_EQ(room.currentVisualizationType(), 1);
    EXPECT_EQ(room.partecepantsTableView().numberOfRowsInSection(0), 2);
    join("demoGuest2");
    ASSERT_TRUE(waitForStreams(room, 4));
    ASSERT_TRUE(driver.runUntil([&] { return room.streamsNotShown().size() == 3; }));
    EXPECT_EQ(room.currentVisualizationType(), 1);

    // Info button 5 with four streams does nothing; a stream swapped with itself stays where it is.
    room.onClick_Info(5);
    driver.settle();
    EXPECT_EQ(driver.presentedAlert(), nullptr);
    auto first = room.streams().front();
    room.switchPositionOfStream(first, first);
    driver.settle();
    EXPECT_EQ(room.streams().front(), first);

    // The shown member's sheet offers the listed members it knows by name: Carla comes to slot 1.
    ASSERT_TRUE(driver.tap("info_button_01_c01"));
    ASSERT_TRUE(waitForAlert());
    ASSERT_TRUE(driver.answerAlert(ui::LocalizedFormat("strlocStreaming_Options_Switch_Here_Person", "Carla Verdi")));
    ASSERT_TRUE(driver.runUntil([&] { return room.streams().front()->getUserId() == kCarlaId; }));
    EXPECT_TRUE(driver.runUntil([&] { return room.slotLabel(1, 1).text() == "Carla Verdi"; }));
    auto listed = room.streamsNotShown();
    EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& e) { return e->getUserId() == kBrunoId; }));
}

TEST_F(LiveRoomTest, JoiningSendsTheJoinedMessageOnceConnectedAndPublished) {
    auto& room = openRoom();
    ASSERT_NE(room.publisher(), nullptr);
    ASSERT_NE(room.publisher()->stream(), nullptr);
    EXPECT_EQ(room.publisher()->stream()->name(), kAnnaId);
    // The conversation now holds the system message about the live session.
    std::string root = "demo/conversations/" + std::string(kConversation) + "/messages";
    EXPECT_TRUE(driver.runUntil(
        [&] {
            auto messages = server->database().value(*backend::db::Path::parse(root));
            for (const auto& [key, message] : messages.items())
                if (message.value("details", pf::Json::object()).value("message_type", "") == "SYSTEM" &&
                    message.dump().find("Anna Rossi joined the live session") != std::string::npos)
                    return true;
            return false;
        },
        pf::Millis(10000)));
}

TEST_F(LiveRoomTest, ATokenTheHubRefusesAlertsAndLeaves) {
    settleNetwork();
    // A session the service knows, a token it never issued.
    auto& first = openRoom();
    std::string session = sessionId();
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.topViewController() == home.get(); }));
    (void)first;

    auto room = std::make_shared<MyLiveStreamingViewController>(hub(), session, "not-a-token", kConversation);
    nav->pushViewController(room, true);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText(), ui::Localized("strlocAlertErrorTitle") + " / " + ui::Localized("strlocErrorConnection"));
    EXPECT_TRUE(!room->hudPresenter().hud() || !room->hudPresenter().hud()->isShown() ||
                room->hudPresenter().hud()->isFading());
    EXPECT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    EXPECT_FALSE(room->hasSentJoinMessage());
}

TEST_F(LiveRoomTest, AHubThatNeverAnswersDoesNotKeepTheMemberWaiting) {
    // Takes connections into its backlog and never says a word.
    int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    pf::video::HubConfig quiet{"ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "key", ""};

    MyLiveStreamingViewController::setConnectTimeout(std::chrono::milliseconds(400));
    auto room = std::make_shared<MyLiveStreamingViewController>(quiet, "session", "token", kConversation);
    nav->pushViewController(room, true);
    driver.settle();
    // Not connected yet: no publisher, so the own toggles change nothing and show "off".
    room->onClick_AudioOff();
    room->onClick_VideoOff();
    EXPECT_EQ(room->publisher(), nullptr);
    EXPECT_TRUE(driver.findByName("my_audio_button_off") && driver.findByName("my_video_button_off"));
    EXPECT_FALSE(driver.findByName("my_audio_button_on") || driver.findByName("my_video_button_on"));
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->message(), ui::Localized("strlocErrorConnection"));
    EXPECT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    EXPECT_TRUE(!room->hudPresenter().hud() || !room->hudPresenter().hud()->isShown() ||
                room->hudPresenter().hud()->isFading());
    MyLiveStreamingViewController::setConnectTimeout(std::chrono::milliseconds(20000));
    ::close(silent);
}

TEST_F(LiveRoomTest, WithoutAHubKeyTheRoomDoesNotOpen) {
    serverSet("demo/constants/STREAMING_API_KEY/details/value", "");
    settleNetwork();
    ASSERT_TRUE(driver.runUntil([] {
        auto constants = MyPendrake::dataManager()->constantsManager();
        auto key = constants->getConstantValue("STREAMING_API_KEY");
        return !key || key->empty();
    }));
    presentLiveRoom(*home, kConversation);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->message(), ui::Localized("strlocErrorConnection"));
    driver.settle();
    EXPECT_EQ(nav->topViewController(), home.get());
}

TEST_F(LiveRoomTest, AStreamThatCannotBeSubscribedIsRetriedWithPausesAndAlertedOnce) {
    auto& room = openRoom();
    // A stream the session never announced: every subscription is refused.
    auto ghost = std::make_shared<pf::video::Stream>("ghost-stream", kBrunoId, true, true);
    room.streamCreated(*room.session(), ghost);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(driver.presentedAlert()->message(),
              ui::LocalizedFormat("strlocStreaming_SubscriberError", "Bruno Bianchi"));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // Tries go on, further and further apart, without another alert.
    driver.runFor(2.0);
    auto entry = room.streams().front();
    EXPECT_GE(entry->failures, 2);
    EXPECT_LE(entry->failures, 4);
    EXPECT_EQ(driver.presentedAlert(), nullptr);
}

TEST(LiveRoomStage, TilesKeepTheCamerasShapeAndTheBlockFitsTheStage) {
    using Room = MyLiveStreamingViewController;
    struct Case {
        int slots, listed;
        int columns, rows;
        double listHeight;
    };
    const double width = 390, stage = 724;  // the app window's stage
    const Case cases[] = {
        {1, 0, 1, 2, 0},    // a slot above the own tile
        {1, 3, 1, 2, 90},   // the one-slot layout chosen with three more listed
        {4, 0, 2, 3, 0},    // four slots and the own tile centred under them
        {6, 1, 2, 4, 30},   // six and the own tile, one listed
        {6, 9, 2, 4, 120},  // the list stops growing at four rows (it scrolls)
    };
    for (const auto& c : cases) {
        auto g = Room::stageGeometry(c.slots, c.listed, width, stage);
        std::string what = std::to_string(c.slots) + " slots, " + std::to_string(c.listed) + " listed";
        EXPECT_EQ(g.columns, c.columns) << what;
        EXPECT_EQ(g.rows, c.rows) << what;
        EXPECT_EQ(g.listHeight, c.listHeight) << what;
        EXPECT_NEAR(g.tileHeight, g.tileWidth * 3 / 4, 0.01) << what;
        EXPECT_NEAR(g.tileWidth, width / c.columns, 0.01) << what;
        EXPECT_GE(g.top, 0) << what;
        EXPECT_LE(g.top + g.rows * g.tileHeight + g.listHeight, stage + 0.01) << what;
        // Centred: as much stage above the block as below it.
        EXPECT_NEAR(g.top, stage - (g.top + g.rows * g.tileHeight + g.listHeight), 0.01) << what;
    }
    // A short stage shrinks the tiles rather than overlapping the toolbar.
    auto squeezed = Room::stageGeometry(6, 4, width, 400);
    EXPECT_LE(squeezed.rows * squeezed.tileHeight + squeezed.listHeight, 400.01);
    // The own tile alone in the last row sits in its middle.
    auto four = Room::stageGeometry(4, 0, width, stage);
    ui::Rect own = four.tile(4, 5, width);
    EXPECT_NEAR(own.origin.x + own.size.width / 2, width / 2, 0.01);
}

TEST(LiveRoomRetry, PausesGrowAndAreCapped) {
    const std::pair<int, int> cases[] = {{1, 500}, {2, 1000}, {3, 2000}, {4, 4000}, {5, 8000}, {6, 10000}, {40, 10000}};
    for (const auto& [failures, millis] : cases)
        EXPECT_EQ(MyLiveStreamingViewController::retryDelay(failures).count(), millis) << failures;
}

}  // namespace
