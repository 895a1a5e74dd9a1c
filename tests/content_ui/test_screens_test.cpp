// The developer test screens on the demo back end: the video-room test screen with a token from the
// loopback route (another member joining and leaving, the sample clip while alone), the video-session
// test screen with three incoming streams, and the PDF test viewer with and without bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "screen_parts/MyMediaViewers.h"
#include "backend/video_hub_rooms.h"
#include "content_ui/MyPdfViewController.h"
#include "content_ui/MyTestViewController.h"
#include "platform/media/camera.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/video/video_capture.h"
#include "services/MyHV_Constants_Manager.h"
#include "store/MyHV_Pdf.h"
#include "video_room_fixture.h"

namespace {

using app_testing::kBrunoId;
using app_testing::kCarlaId;

class TestScreensTest : public content_testing::VideoRoomFixture {
protected:
    video_test::Member& join(const std::string& room, const std::string& uid) {
        return joinWith(pf::video::Room::sessionIdForRoom(room),
                        backend::videoRoomToken(server->services().liveStream(), uid), uid);
    }
    bool showsFrames(ui::View& box) { return shownIn(box) != nullptr; }

    testing_support::TempDir scratch;
};

TEST_F(TestScreensTest, RoomTestScreenFetchesItsTokenAndFollowsTheParticipants) {
    bool withClip = media::canMakeTestPatternClip();
    if (withClip) {
        std::string clip = scratch.file("sample.avi");
        ASSERT_FALSE(media::makeTestPatternClip(clip, 30));
        MyTestViewController::setSampleVideoPath(clip);
    }
    auto screen = std::make_shared<MyTestViewController>();
    nav->pushViewController(screen, false);
    driver.settle();
    EXPECT_EQ(screen->interfaceState(), 0);
    EXPECT_EQ(screen->accessToken(), MyTestViewController::kTokenPlaceholder);
    ASSERT_TRUE(driver.type("roomTextField", "lab"));
    ASSERT_TRUE(driver.tap("connectButton"));
    EXPECT_EQ(screen->interfaceState(), 1);
    // Alone in the room: the token came from the loopback route, the sample clip plays behind.
    ASSERT_TRUE(driver.runUntil([&] { return screen->room() && screen->room()->isConnected(); }, pf::Millis(10000)));
    EXPECT_NE(screen->accessToken(), MyTestViewController::kTokenPlaceholder);
    EXPECT_EQ(screen->room()->localIdentity(), app_testing::kAnnaId);
    if (withClip) { EXPECT_TRUE(driver.runUntil([&] { return screen->isSampleVideoPlaying(); })); }

    // Bruno joins: slot 1 shows his camera, the clip stops.
    join("lab", kBrunoId);
    ASSERT_TRUE(driver.runUntil([&] { return screen->interfaceState() == 2; }));
    EXPECT_FALSE(screen->isSampleVideoPlaying());
    EXPECT_EQ(screen->slotIdentity(1), kBrunoId);
    ASSERT_TRUE(showsFrames(screen->video01()));

    // He leaves: his slot is emptied and the clip comes back.
    others.clear();
    ASSERT_TRUE(driver.runUntil([&] { return screen->interfaceState() == 1; }));
    EXPECT_TRUE(screen->video01().subviews().empty());
    EXPECT_EQ(screen->slotIdentity(1), "");
    if (withClip) { EXPECT_TRUE(driver.runUntil([&] { return screen->isSampleVideoPlaying(); })); }

    ASSERT_TRUE(driver.tap("disconnectButton"));
    ASSERT_TRUE(driver.runUntil([&] { return screen->interfaceState() == 0; }));
    EXPECT_FALSE(screen->isSampleVideoPlaying());
    MyTestViewController::setSampleVideoPath("");
}

TEST_F(TestScreensTest, RoomTestScreenGoesBackToItsFirstStateWhenNoTokenComes) {
    // The token route is unreachable.
    serverSet("demo/constants/CREATE_TOKEN_URL/details/value", "http://127.0.0.1:1/livestream/token");
    settleNetwork();
    ASSERT_TRUE(driver.runUntil([] {
        auto url = MyPendrake::dataManager()->constantsManager()->getConstantValue("CREATE_TOKEN_URL");
        return url && url->find(":1/") != std::string::npos;
    }));
    auto screen = std::make_shared<MyTestViewController>();
    nav->pushViewController(screen, false);
    driver.settle();
    ASSERT_TRUE(driver.type("roomTextField", "lab"));
    ASSERT_TRUE(driver.tap("connectButton"));
    ASSERT_TRUE(driver.runUntil([&] { return screen->interfaceState() == 0; }, pf::Millis(20000)));
    EXPECT_EQ(screen->room(), nullptr);
    EXPECT_EQ(screen->accessToken(), MyTestViewController::kTokenPlaceholder);
    EXPECT_TRUE(logs.contains("Error retrieving the access token"));
}

TEST_F(TestScreensTest, SessionTestScreenShowsTwoStreamsAndSubscribesAThirdWithoutShowingIt) {
    auto screen = std::make_shared<MyFilesViewController>();
    nav->pushViewController(screen, false);
    ASSERT_TRUE(
        driver.runUntil([&] { return screen->publisher() && screen->publisher()->stream(); }, pf::Millis(10000)));
    EXPECT_TRUE(driver.findByName("publisherView"));
    for (const char* uid : {kBrunoId, kCarlaId, "demoGuest1"}) join(MyFilesViewController::kTestRoom, uid);
    ASSERT_TRUE(driver.runUntil([&] { return screen->subscriberCount() == 3; }));
    EXPECT_TRUE(showsFrames(screen->subscriber01()));
    EXPECT_TRUE(showsFrames(screen->subscriber02()));
    EXPECT_EQ(screen->subscriber01().subviews().size(), 1u);
    EXPECT_EQ(screen->subscriber02().subviews().size(), 1u);
    // Every other member sees this screen's camera too.
    EXPECT_TRUE(others.front()->watchFirstStream());
}

TEST_F(TestScreensTest, PdfViewerShowsItsOwnFileAndRemovesIt) {
    MyHV_Pdf pdf(MyMediaViewers::payloadServices());
    pdf.setFromData(MyHV_Media::makeBytes(MyPdfViewController::samplePdf()));
    auto viewer = std::make_shared<MyPdfViewController>(pdf);
    ASSERT_TRUE(viewer->targetPath());
    std::string path = *viewer->targetPath();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    home->presentViewController(std::make_shared<ui::NavigationController>(viewer), false);
    driver.settle();
    ASSERT_TRUE(viewer->webView());
    // The file is what the web view loads (whether this engine draws PDF pages is its own business).
    EXPECT_EQ(viewer->requestedAddress(), "file://" + path);
    viewer->backButtonPressed();
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));
    viewer.reset();
    driver.settle();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(TestScreensTest, PdfViewerWithoutBytesShowsNoOlderFileAndCloses) {
    MyHV_Pdf pdf(MyMediaViewers::payloadServices());  // its download failed: no bytes
    auto viewer = std::make_shared<MyPdfViewController>(pdf);
    EXPECT_FALSE(viewer->targetPath());
    EXPECT_TRUE(logs.contains("Pdf was not successfully saved."));
    home->presentViewController(std::make_shared<ui::NavigationController>(viewer), false);
    ASSERT_TRUE(waitForAlert());
    EXPECT_EQ(alertText().rfind(ui::Localized("strlocAlertErrorTitle"), 0), 0u);
    // The viewer went before the alert came.
    EXPECT_EQ(viewer->appearanceState(), ui::AppearanceState::Disappeared);
    EXPECT_EQ(dynamic_cast<ui::NavigationController*>(nav->presentedViewController()), nullptr);
    EXPECT_EQ(viewer->requestedAddress(), "");
}

}  // namespace
