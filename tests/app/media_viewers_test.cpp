/*
 * Opens pictures, videos, PDFs and documents in their viewers and checks what ends up on screen
 * and on disk. The fixture puts a bare root screen in a test window and points the viewing folder
 * at a temporary directory, so files written for a viewing can be listed. A test starts a viewing
 * on that root, runs the event loop through the driver until a condition holds, taps a close
 * button and looks at the files again. Video and PDF bytes held in memory get a file for the
 * viewing that goes afterwards, while a stored file is opened in place and kept.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <filesystem>
#include <memory>
#include <set>

#include <QPainter>
#include <QPdfWriter>

#include "app/MyAppDelegate.h"
#include "screen_parts/MyMediaViewers.h"
#include "model/MyHV_Media.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/media/camera.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/media/pickers.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/media/video_player_controller.h"
#include "platform/media/video_view.h"
#include "platform/media/viewing_files.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/test_driver.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_Pdf.h"
#include "store/MyHV_Video.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// An unreadable file gives a null pointer, so it can be told from an empty one.
MyHV_Media::Bytes fileBytes(const std::string& path) {
    auto contents = pf::readWholeFile(path);
    return contents ? MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents->begin(), contents->end())) : nullptr;
}

// The writer starts with one page and newPage is not called, hence a single page. The painter is
// declared last and so destroyed first, which ends the painting while the writer still exists; the
// file is complete when this returns.
void writeOnePagePdf(const std::string& path) {
    QPdfWriter writer(QString::fromStdString(path));
    QPainter painter(&writer);
    painter.drawText(100, 100, "page");
}

std::vector<std::string> viewingFiles(const std::string& folder) {
    std::vector<std::string> out;
    // The folder must exist, since this iterator throws otherwise. Searching backwards from
    // position 0 can match only at the start of the name: "pendrake-view-1.mov" is listed,
    // "old-pendrake-view-1.mov" is not.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind("pendrake-view-", 0) == 0) out.push_back(entry.path().string());
    return out;
}

// The temporary folders are declared before the driver and the root screen, so they are destroyed
// after them and outlast whatever those still hold open.
class MediaViewersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        media::setViewingFolder(folder.path());
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early, possibly with a viewer still presented, but
        // teardown runs all the same. The viewer is dismissed and settled first, while its folder
        // setting is still in force.
        root->dismissViewControllerAnimated(false);
        driver.settle();
        // The viewing folder is a process-wide setting that outlives the fixture; left alone it
        // would name a deleted directory in the next test.
        media::setViewingFolder(std::nullopt);
        pf::MainRunLoop::drain();
    }
    // Asks the app delegate, not the viewer, so the answer reflects what the window is presenting
    // at the moment of the call.
    unsigned orientations() { return delegate.supportedInterfaceOrientationsForWindow(driver.window()); }
    // Returns an empty path when the clip cannot be made, which callers turn into a skip.
    // makeTestPatternClip returns something true on failure, hence the early return on it. A clip
    // already in the scratch folder is used again.
    std::string makeClip() {
        std::string path = scratch.file("clip.mov");
        if (!fs::exists(path) && media::makeTestPatternClip(path, 30)) return {};
        return path;
    }

    testing_support::TempDir folder;   // where viewing files go
    testing_support::TempDir scratch;  // fixtures
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
    MyAppDelegate delegate;
    // What the app's screens hand the wrappers.
    MyHV_PayloadServicesPtr services = MyMediaViewers::payloadServices();
};

TEST_F(MediaViewersTest, PictureOpensZoomableInItsOwnNavigationAndAllowsLandscape) {
    MyHV_Image image(services);
    // Encoded to PNG so that the viewer has to decode real image bytes; the 300 by 200 size is
    // what must come back out.
    image.setFromData(MyHV_Media::makeBytes(ui::Image::filled({300, 200}, ui::Color::rgb(0x336699)).pngData()));
    image.showImage(root.get());
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() != nullptr; }));
    auto* nav = dynamic_cast<ui::NavigationController*>(root->presentedViewController());
    ASSERT_TRUE(nav);
    auto* viewer = dynamic_cast<media::PictureViewerController*>(nav->topViewController());
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->image().size(), (ui::Size{300, 200}));
    EXPECT_EQ(orientations(), 26u);
    driver.settle();
    // Measured after settling, so that the presentation is over and only the tap can change the
    // frame. One tap doubles the width: 150 would become 300.
    ui::Rect shown = viewer->pictureFrame();
    ASSERT_TRUE(driver.tap("pictureZoomIn"));
    EXPECT_DOUBLE_EQ(viewer->pictureFrame().width(), shown.width() * 2);
    ASSERT_TRUE(driver.tap("pictureClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
}

TEST_F(MediaViewersTest, PictureBytesThatDoNotDecodeAlertAndPresentNothing) {
    // Calls the viewers directly with a hand-made picture, without the MyHV_Image wrapper.
    MyMediaViewers viewers;
    auto junk = std::make_shared<MyHV_Picture>();
    junk->data = MyHV_Media::makeBytes(std::vector<std::uint8_t>{'n', 'o', 'p', 'e'});
    viewers.showImage(root.get(), junk);
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(driver.presentedAlert()->title(), "Error");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(MediaViewersTest, EachVideoViewingPlaysItsOwnFileWhichGoesWhenThePlayerCloses) {
    std::string clip = makeClip();
    if (clip.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup.sh)";
    MyHV_Video video(services);
    video.setFromData(fileBytes(clip));
    std::vector<std::string> seen;
    // The same video object is shown twice, so the second round would reveal a file that was left
    // behind or reused.
    for (int viewing = 0; viewing < 2; ++viewing) {
        video.showVideo(root.get());
        ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() != nullptr; }));
        auto* player = dynamic_cast<media::VideoPlayerViewController*>(root->presentedViewController());
        ASSERT_TRUE(player);
        EXPECT_EQ(orientations(), 26u);
        // A counted frame shows that the file really plays, not merely that the player screen came
        // up.
        ASSERT_TRUE(driver.runUntil([&] { return player->videoView()->frameCount() > 0; }, pf::Millis(15000)));
        ASSERT_EQ(viewingFiles(folder.path()).size(), 1u);
        seen.push_back(viewingFiles(folder.path())[0]);
        ASSERT_TRUE(driver.tap("videoClose"));
        // Both conditions are waited for together, so the test does not depend on whether the
        // screen or the file goes first.
        ASSERT_TRUE(driver.runUntil(
            [&] { return root->presentedViewController() == nullptr && viewingFiles(folder.path()).empty(); }));
    }
    EXPECT_NE(seen[0], seen[1]);
}

TEST_F(MediaViewersTest, AVideoThatCannotBeWrittenAlertsAndPresentsNothing) {
    // Nothing creates this subfolder, so the viewing file cannot be written. Teardown clears the
    // setting again.
    media::setViewingFolder(folder.file("no-such-folder"));
    MyHV_Video video(services);
    video.setFromData(MyHV_Media::makeBytes(std::vector<std::uint8_t>(100, 7)));
    video.showVideo(root.get());
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    ASSERT_TRUE(driver.answerAlert("Ok"));
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(MediaViewersTest, StillFrameForTheVideoThumbnailIsMadeOffTheMainThread) {
    std::string clip = makeClip();
    if (clip.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup.sh)";
    MyHV_Video video(services);
    video.setFromMediaLibrary(clip);
    EXPECT_FALSE(video.getVideoThumbnail());  // the main thread never waits for a player
    MyHV_PicturePtr thumbnail;
    bool done = false;
    pf::globalQueue().async([&] {
        thumbnail = video.getVideoThumbnail();
        // The flag is set on the main queue, the same thread that polls it below. The thumbnail is
        // assigned before this block is queued, so it is ready to read once the flag is seen.
        pf::mainQueue().async([&] { done = true; });
    });
    ASSERT_TRUE(driver.runUntil([&] { return done; }, pf::Millis(30000)));
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->width, 320);
    EXPECT_EQ(thumbnail->height, 240);
}

TEST_F(MediaViewersTest, PdfReaderIsPresentedAndTheFileWrittenForItGoesWithIt) {
    std::string source = scratch.file("doc.pdf");
    writeOnePagePdf(source);
    bool completed = false;
    pf::OptError error;
    MyHV_Pdf::showPdfFromData(services, fileBytes(source), root.get(), "id", [&](pf::OptError e) {
        completed = true;
        error = e;
    });
    ASSERT_TRUE(driver.runUntil([&] { return completed; }));
    EXPECT_FALSE(error);
    auto* reader = dynamic_cast<media::PdfReaderViewController*>(root->presentedViewController());
    ASSERT_TRUE(reader);
    EXPECT_EQ(orientations(), 26u);
    // Copied while the reader is still presented, because the path is needed after closing, when
    // the reader may no longer exist.
    std::string written = reader->path();
    EXPECT_TRUE(fs::exists(written));
    // Waits for rendering to finish, so the reader is closed when idle and at least one page has
    // been drawn.
    ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() > 0 && !reader->isRendering(); }));
    ASSERT_TRUE(driver.tap("pdfClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
    driver.settle();
    EXPECT_FALSE(fs::exists(written));
}

// A member who leaves the screen before the PDF's file is written: nothing is presented from the gone
// screen, the completion still runs, and the file written for the viewing goes at once.
TEST_F(MediaViewersTest, APdfForAScreenThatWentIsNotShownAndItsFileGoes) {
    std::string source = scratch.file("doc.pdf");
    writeOnePagePdf(source);
    const std::string pdfFolder = pf::cachesFolder() + "/pdf";
    // The error code overload gives an empty set when the folder does not exist yet, where the
    // plain one would throw.
    auto filesNow = [&] {
        std::set<std::string> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(pdfFolder, ec)) files.insert(entry.path().string());
        return files;
    };
    // This folder lies in the app's caches, not in the test's temporary directory, and may already
    // hold files. The test therefore compares with a snapshot and does not expect it to be empty.
    const auto before = filesNow();
    auto screen = std::make_shared<ui::ViewController>();
    bool completed = false;
    pf::OptError error;
    MyHV_Pdf::showPdfFromData(services, fileBytes(source), screen.get(), "id", [&](pf::OptError e) {
        completed = true;
        error = e;
    });
    // This was the only owner held here, and the event loop has not been run since the call above.
    // The viewing must cope with its presenting screen having vanished, and the check below
    // expects that not to count as an error.
    screen.reset();  // gone before the file is written
    ASSERT_TRUE(driver.runUntil([&] { return completed; }));
    EXPECT_FALSE(error);
    EXPECT_EQ(root->presentedViewController(), nullptr);
    EXPECT_EQ(filesNow(), before);
}

// Answers the save dialog with a path the test chooses.
struct SaveAnswer : media::PickerProvider {
    // Read at each save request, so a test can change the path between two saves on the same
    // provider. No value is passed on as no location chosen.
    std::optional<std::string> answer;
    std::vector<std::string> suggested;
    void pick(ui::ViewController&, media::PickerKind, media::PickDone done) override { done(std::nullopt); }
    void pickSaveLocation(ui::ViewController&, const std::string& name, media::PickDone done) override {
        suggested.push_back(name);
        done(answer);
    }
};

TEST_F(MediaViewersTest, DocumentsWithoutAViewerAreOfferedForSavingOnly) {
    auto saver = std::make_shared<SaveAnswer>();
    media::Pickers::setProvider(saver);
    std::string target = scratch.file("saved.ppt");
    saver->answer = target;
    // The application object is shared by the whole process, so the test compares counts before
    // and after.
    std::size_t opened = ui::Application::shared().openURLRequests().size();

    MyHV_Document doc(services, "PPT");
    doc.setFromData(MyHV_Media::makeBytes(std::vector<std::uint8_t>{'p', 'p', 't'}));
    // Supplies the suggested name, while the content comes from the bytes set above. The last URL
    // segment is "..%2F..%2Fetc%2Fslides.ppt", which decodes to "../../etc/slides.ppt"; only
    // "slides.ppt" may reach the save dialog.
    doc.setFromUrl("https://files.example/x/..%2F..%2Fetc%2Fslides.ppt");
    doc.showDocument(root.get());
    // Checked without running the loop: the action sheet must be up as soon as showDocument
    // returns.
    ASSERT_TRUE(driver.presentedAlert());
    EXPECT_EQ(driver.presentedAlert()->preferredStyle(), ui::AlertControllerStyle::ActionSheet);
    ASSERT_TRUE(driver.answerAlert("Save as..."));
    ASSERT_TRUE(driver.runUntil([&] { return fs::exists(target); }));
    EXPECT_EQ(pf::readWholeFile(target), "ppt");
    EXPECT_EQ(saver->suggested, std::vector<std::string>{"slides.ppt"});    // a plain name, no folders
    EXPECT_EQ(ui::Application::shared().openURLRequests().size(), opened);  // nothing opened outside
    EXPECT_EQ(root->presentedViewController(), nullptr);

    // Saving where nothing can be written alerts.
    saver->answer = scratch.file("no-such-folder/saved.ppt");
    doc.showDocument(root.get());
    ASSERT_TRUE(driver.answerAlert("Save as..."));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(driver.presentedAlert()->title(), "Error");
    ASSERT_TRUE(driver.answerAlert("Ok"));
    // The provider is global too, so it is cleared for the tests that follow.
    media::Pickers::setProvider(nullptr);
}

// A downloaded document or video is a file of the media cache: the reader and the player open it where it
// is (no copy for the viewing) and leave it when they close; a document without a viewer is saved from it.
TEST_F(MediaViewersTest, AStoredFileIsShownPlayedAndSavedFromWhereItIsAndKept) {
    std::string source = scratch.file("document-abc.pdf");
    writeOnePagePdf(source);
    bool completed = false;
    MyHV_Pdf reading(services);
    // Null bytes with a path: the file is the only source of content, so a viewing that ignored
    // the path would have nothing to show.
    reading.setFrom({nullptr, source});
    reading.showPdf(root.get(), "id", [&](pf::OptError e) {
        EXPECT_FALSE(e);
        completed = true;
    });
    ASSERT_TRUE(driver.runUntil([&] { return completed; }));
    auto* reader = dynamic_cast<media::PdfReaderViewController*>(root->presentedViewController());
    ASSERT_TRUE(reader);
    // The same path, not just equal content, is what proves that no copy was made.
    EXPECT_EQ(reader->path(), source);
    ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() > 0 && !reader->isRendering(); }));
    ASSERT_TRUE(driver.tap("pdfClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
    driver.settle();
    EXPECT_TRUE(fs::exists(source));

    auto saver = std::make_shared<SaveAnswer>();
    media::Pickers::setProvider(saver);
    std::string stored = scratch.file("document-def.ppt"), target = scratch.file("saved.ppt");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(stored) << "slides";
    saver->answer = target;
    MyHV_Document slides(services, "PPT");
    slides.setFrom({nullptr, stored});
    slides.showDocument(root.get());
    ASSERT_TRUE(driver.answerAlert("Save as..."));
    ASSERT_TRUE(driver.runUntil([&] { return fs::exists(target); }));
    EXPECT_EQ(pf::readWholeFile(target), "slides");
    EXPECT_TRUE(fs::exists(stored));
    media::Pickers::setProvider(nullptr);

    // The video part comes last because a skip returns from the test at once; the PDF and document
    // checks have run by then and the picker provider is already cleared.
    std::string clip = makeClip();
    if (clip.empty()) GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup.sh)";
    MyHV_Video video(services);
    video.setFrom({nullptr, clip});
    video.showVideo(root.get());
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() != nullptr; }));
    auto* player = dynamic_cast<media::VideoPlayerViewController*>(root->presentedViewController());
    ASSERT_TRUE(player);
    ASSERT_TRUE(driver.runUntil([&] { return player->videoView()->frameCount() > 0; }, pf::Millis(15000)));
    // Checked while the player is still open, since a copy made for the viewing would be gone
    // after closing.
    EXPECT_TRUE(viewingFiles(folder.path()).empty());
    ASSERT_TRUE(driver.tap("videoClose"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
    driver.settle();
    // Checked after settling, so that a removal queued by the closing player would have had its
    // chance to run.
    EXPECT_TRUE(fs::exists(clip));
}

}  // namespace
