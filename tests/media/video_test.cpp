#include <gtest/gtest.h>

#include <filesystem>

#include "media/media_test_support.h"
#include "platform/foundation/file_util.h"
#include "platform/media/camera.h"
#include "platform/media/video_frames.h"
#include "platform/media/video_player_controller.h"
#include "platform/media/video_view.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/test_driver.h"
#include "support/test_support.h"

namespace {

// One generated clip for the whole program: 60 frames of 320x240.
const std::string& clipPath() {
    static testing_support::TempDir* dir = new testing_support::TempDir();  // kept for the program's run
    static std::string path = [] {
        std::string p = dir->file("clip.mov");
        if (media::makeTestPatternClip(p, 60)) return std::string();
        return p;
    }();
    return path;
}

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!media::canMakeTestPatternClip()) GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup.sh)";
        ASSERT_FALSE(clipPath().empty());
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
};

TEST_F(VideoTest, GeneratedClipPlaysAndTheVideoViewCountsFrames) {
    auto player = std::make_shared<media::VideoPlayerViewController>(clipPath());
    root->presentViewController(player, false);
    ASSERT_TRUE(driver.runUntil([&] { return player->videoView() && player->videoView()->frameCount() >= 10; },
                                pf::Millis(15000)))
        << "frames: " << (player->videoView() ? player->videoView()->frameCount() : -1);
    ASSERT_TRUE(player->videoView()->lastFrame());
    EXPECT_EQ(player->videoView()->lastFrame()->size(), (ui::Size{320, 240}));
    EXPECT_FALSE(driver.presentedAlert());
    ASSERT_TRUE(driver.tap("videoClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

TEST_F(VideoTest, ClipWithAacSoundPlays) {
    testing_support::TempDir dir;
    std::string clip = dir.file("sound.mov");
    ASSERT_FALSE(media::makeTestPatternClip(clip, 30, true));
    auto player = std::make_shared<media::VideoPlayerViewController>(clip);
    root->presentViewController(player, false);
    ASSERT_TRUE(driver.runUntil([&] { return player->videoView()->frameCount() >= 5; }, pf::Millis(15000)));
    EXPECT_FALSE(driver.presentedAlert());
    player->close();
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

TEST_F(VideoTest, StillFrameAtZeroHasTheClipSizeAndFitsWhenAsked) {
    std::optional<media::StillFrame> full, fitted;
    media::stillFrame(clipPath(), 0, {}, [&](media::StillFrame f) { full = std::move(f); });
    media::stillFrame(clipPath(), 1.0, {160, 160}, [&](media::StillFrame f) { fitted = std::move(f); });
    ASSERT_TRUE(driver.runUntil([&] { return full && fitted; }, pf::Millis(30000)));
    ASSERT_TRUE(full->image) << full->error->description;
    EXPECT_EQ(full->image->size(), (ui::Size{320, 240}));
    ASSERT_TRUE(fitted->image) << fitted->error->description;
    EXPECT_EQ(fitted->image->size(), (ui::Size{160, 120}));
}

TEST_F(VideoTest, StillFrameOfSomethingThatIsNotAVideoIsAnError) {
    testing_support::TempDir dir;
    std::string junk = dir.file("junk.mov");
    ASSERT_FALSE(pf::writeFileAtomically(junk, "this is not a movie"));
    for (const auto& path : {junk, dir.file("missing.mov")}) {
        std::optional<media::StillFrame> frame;
        media::stillFrame(path, 0, {}, [&](media::StillFrame f) { frame = std::move(f); });
        ASSERT_TRUE(driver.runUntil([&] { return frame.has_value(); }, pf::Millis(30000))) << path;
        EXPECT_FALSE(frame->image) << path;
        EXPECT_TRUE(frame->error) << path;
    }
}

TEST_F(VideoTest, AVideoThatCannotPlayAlertsAndTheScreenDismissesItself) {
    testing_support::TempDir dir;
    std::string junk = dir.file("broken.mov");
    ASSERT_FALSE(pf::writeFileAtomically(junk, "not a movie at all"));
    auto player = std::make_shared<media::VideoPlayerViewController>(junk);
    root->presentViewController(player, false);
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }, pf::Millis(15000)));
    EXPECT_EQ(root->presentedViewController(), driver.presentedAlert());  // the player is gone
    EXPECT_TRUE(driver.answerAlert("Ok"));
}

TEST_F(VideoTest, TemporaryFileIsRemovedWhenThePlayerGoesAway) {
    testing_support::TempDir dir;
    std::string copy = dir.file("viewing-1.mov");
    std::filesystem::copy_file(clipPath(), copy);
    {
        auto player = std::make_shared<media::VideoPlayerViewController>(copy, true);
        root->presentViewController(player, false);
        ASSERT_TRUE(driver.runUntil([&] { return player->videoView()->frameCount() > 0; }, pf::Millis(15000)));
        player->close();
        ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
        EXPECT_TRUE(std::filesystem::exists(copy));  // still held here
    }
    driver.settle();
    EXPECT_FALSE(std::filesystem::exists(copy));
    EXPECT_TRUE(std::filesystem::exists(clipPath()));
}

TEST(Camera, SyntheticSourcesGiveAPictureAndAPlayableClip) {
    media::CameraCapture::setForceSynthetic(true);
    EXPECT_EQ(media::CameraCapture::pictureSource(), media::CaptureSource::Synthetic);
    std::optional<ui::Image> picture;
    media::CameraCapture::capturePicture([&](std::optional<ui::Image> p, pf::OptError) { picture = std::move(p); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return picture.has_value(); }));
    EXPECT_EQ(picture->size(), (ui::Size{1280, 960}));

    if (media::canMakeTestPatternClip()) {
        std::optional<std::string> clip;
        pf::OptError error;
        bool done = false;
        media::CameraCapture::captureVideo(
            0.5, [&](std::optional<std::string> path, pf::OptError e) { clip = path, error = e, done = true; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return done; }, pf::Millis(30000)));
        ASSERT_TRUE(clip) << error->description;
        std::optional<media::StillFrame> frame;
        media::stillFrame(*clip, 0, {}, [&](media::StillFrame f) { frame = std::move(f); });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return frame.has_value(); }, pf::Millis(30000)));
        EXPECT_TRUE(frame->image);
        std::filesystem::remove(*clip);
    }
    media::CameraCapture::setForceSynthetic(false);
}

TEST(Camera, ClipPathsWithPipelineCharactersAreRefused) {
    for (const std::string path : {"/tmp/a b.mov", "/tmp/x.mov ! fakesink", "/tmp/\"q\".mov"}) {
        auto error = media::makeTestPatternClip(path, 1);
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->code, 7) << path;
    }
}

}  // namespace
