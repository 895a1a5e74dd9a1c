// The media picker on its own navigation stack, with a picker provider that answers with fixture files:
// kinds by extension, thumbnail sizes, captions from file names, the document error, confirm and back,
// the automatic source of message mode, and the chosen picture in its viewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyModifierStringViewController.h"
#include "content_ui/MyMediaPickerViewController.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/media/camera.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/media/video_player_controller.h"
#include "platform/media/video_view.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/test_driver.h"
#include "support/test_support.h"

namespace {

// Answers every pick with the next queued path (nothing: the member cancelled) and counts the picks.
class FixturePicker : public media::PickerProvider {
public:
    // The kind is recorded before the queue is looked at, so a pick that ends as a cancel still
    // counts. Answers leave the queue from the front; with an empty queue the path stays unset,
    // which the picker receives as a cancel.
    void pick(ui::ViewController&, media::PickerKind kind, media::PickDone done) override {
        kinds.push_back(kind);
        std::optional<std::string> path;
        if (!answers.empty()) {
            path = answers.front();
            answers.erase(answers.begin());
        }
        // The answer goes through the main queue, so done runs after pick() has returned and not
        // inside the caller's own call. Both values are captured by copy because the locals are
        // gone by then.
        pf::mainQueue().async([done, path] { done(path); });
    }
    // An entry may itself be empty: it cancels that one pick and is used up, leaving later entries
    // for later picks.
    std::vector<std::optional<std::string>> answers;
    std::vector<media::PickerKind> kinds;
};

// Each test gets a fresh window with a plain home screen at the root of the stack. Reaching home
// again is how the tests recognise that the picker has left, and what it handed over on confirming
// collects in saved.
class MediaPickerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        provider = std::make_shared<FixturePicker>();
        // The provider is installed for the whole process, so it has to be in place before a
        // picker is pushed: in message mode the picker asks for its source without a tap.
        media::Pickers::setProvider(provider);
        home = std::make_shared<ui::ViewController>();
        nav = std::make_shared<ui::NavigationController>(home);
        driver.showWindow(nav);
    }
    void TearDown() override {
        // The global provider is reset first so that it doesn't leak into the next test. A modal
        // left open by a failed test is then closed without animation, and the remaining
        // main-queue work runs while the fixture's members still exist.
        media::Pickers::setProvider(nullptr);
        if (auto* presented = nav->presentedViewController()) presented->dismissViewControllerAnimated(false);
        driver.settle();
        pf::MainRunLoop::drain();
    }
    std::shared_ptr<MyMediaPickerViewController> push(std::shared_ptr<MyMediaPickerViewController> picker) {
        picker->setHidesBottomBarWhenPushed(true);
        // The callback holds a bare pointer to the fixture, so it must not fire once the test
        // object is gone. It is set before the push, since message mode starts working as soon as
        // the screen shows.
        picker->setSavedPressed([this](std::shared_ptr<MyHV_Media> media) { saved.push_back(media); });
        nav->pushViewController(picker, false);
        driver.settle();
        // The caller's shared pointer keeps the picker alive after it is popped, which lets tests
        // look at its state once home is back on top.
        return picker;
    }
    // The encoding follows the flag and not the name, so the caller has to keep the two in step.
    // The write reports an error value, hence the check for false on success.
    std::string picture(const std::string& name, ui::Size size, bool jpeg) {
        auto image = ui::Image::filled(size, ui::Color::rgb(0x3366CC));
        auto bytes = jpeg ? media::encodeJpeg(image) : media::encodePng(image);
        std::string path = scratch.file(name);
        EXPECT_FALSE(pf::writeFileAtomically(path, std::string(bytes.begin(), bytes.end())));
        return path;
    }
    std::string file(const std::string& name, const std::string& contents) {
        std::string path = scratch.file(name);
        EXPECT_FALSE(pf::writeFileAtomically(path, contents));
        return path;
    }
    // This is true at once when no preparation is running, so call it after the pick has been
    // handled; otherwise it can succeed before the work has even begun. It returns false when the
    // wait runs out.
    bool waitReady(MyMediaPickerViewController& picker) {
        return driver.runUntil([&] { return !picker.isPreparing(); });
    }
    std::string alertMessage() const {
        auto* alert = driver.presentedAlert();
        // Without an alert this gives an empty text, so a comparison with the expected message
        // fails cleanly instead of reading through a null pointer.
        return alert ? alert->message() : "";
    }
    // Picks a document through the source sheet, as the member does.
    void pickDocument(const std::string& path) {
        // The answer must be queued before the sheet is answered, because the provider takes it at
        // the moment of the pick. A failed ASSERT in this helper ends the helper but not the
        // calling test, which carries on with its next line.
        provider->answers.push_back(path);
        ASSERT_TRUE(driver.tap("mediaRow"));
        ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
        ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocMediaPicker_PickerMedia_Document")));
        driver.settle();
    }

    // Members are destroyed in reverse order, so the scratch folder, declared first, outlives the
    // driver, the screens and the saved media.
    testing_support::TempDir scratch;
    ui::TestDriver driver;
    std::shared_ptr<FixturePicker> provider;
    std::shared_ptr<ui::ViewController> home;
    std::shared_ptr<ui::NavigationController> nav;
    std::vector<std::shared_ptr<MyHV_Media>> saved;
};

// What counts is the part after the last dot: "x.pdf.txt" ends in txt and is OTHER, and a bare
// "pdf" has no extension at all. GIF is left out of the picture kinds on purpose of the rule
// tested here, so it is OTHER too.
TEST(MediaPickerRules, KindsFollowTheExtensionInAnyLetterCase) {
    const std::pair<const char*, const char*> cases[] = {
        {"report.PDF", "PDF"},     {"a.pdf", "PDF"},       {"photo.JPG", "IMAGE"}, {"b.jpeg", "IMAGE"},
        {"c.png", "IMAGE"},        {"d.Bmp", "IMAGE"},     {"e.gif", "OTHER"},     {"slides.ppt", "OTHER"},
        {"no-extension", "OTHER"}, {"x.pdf.txt", "OTHER"}, {"pdf", "OTHER"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(MyMediaPickerViewController::typeForFileName(name), type) << name;
}

// The scale is 400 divided by the longer side, and it enlarges as well as shrinks: 300x600 is
// scaled by 2/3 to 200x400, while 100x100 grows fourfold to 400x400.
TEST(MediaPickerRules, ThumbnailsHaveALongerSideOf400AndKeepTheAspect) {
    const std::pair<ui::Size, ui::Size> cases[] = {
        {{1000, 500}, {400, 200}}, {{300, 600}, {200, 400}}, {{100, 100}, {400, 400}}, {{4000, 3000}, {400, 300}}};
    for (const auto& [picture, thumbnail] : cases)
        EXPECT_EQ(MyMediaPickerViewController::thumbnailSize(picture), thumbnail)
            << picture.width << "x" << picture.height;
}

TEST_F(MediaPickerTest, APdfDocumentKeepsItsBytesAndItsFileNameAsCaption) {
    auto picker = push(MyMediaPickerViewController::initWithMediaId(""));
    // Apart from its opening characters this is no valid PDF. It is accepted because the kind
    // comes from the extension, and the comparison below shows that the bytes are kept as they
    // were read.
    std::string contents = "%PDF-1.4 not much of a document";
    // A caption is set beforehand to show that choosing a document replaces it with the file name.
    picker->mediaSelected()->setCaption("typed before");
    pickDocument(file("report.PDF", contents));
    const auto& media = *picker->mediaSelected();
    EXPECT_EQ(media.media_type(), "PDF");
    EXPECT_EQ(media.caption(), "report.PDF");
    ASSERT_TRUE(media.data());
    EXPECT_EQ(std::string(media.data()->begin(), media.data()->end()), contents);
    ASSERT_TRUE(media.thumbnail_data());  // the PDF icon
    EXPECT_EQ(media.data_url(), "");
    EXPECT_TRUE(picker->dataChanged());
    // Comparing the whole list checks two things at once: the kind asked for, and that there was
    // exactly one pick.
    EXPECT_EQ(provider->kinds, std::vector<media::PickerKind>{media::PickerKind::Document});

    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    ASSERT_EQ(saved.size(), 1u);
    // The pointers are compared, not the contents: the callback receives the very object the
    // picker holds, so later changes through either one would show in both.
    EXPECT_EQ(saved.front(), picker->mediaSelected());
}

TEST_F(MediaPickerTest, APictureDocumentBecomesAPngWithA400SideThumbnailWithoutCrop) {
    auto picker = push(MyMediaPickerViewController::initWithMediaId(""));
    // The longer side is 1000, so the scale is 400/1000 = 0.4 and the thumbnail comes out at
    // 400x200, while the full picture keeps its 1000x500.
    pickDocument(picture("photo.JPG", {1000, 500}, true));
    // Unlike the PDF case, a picture has to be decoded and encoded again, so its data can be read
    // only after the preparation has ended.
    ASSERT_TRUE(waitReady(*picker));
    EXPECT_EQ(nav->presentedViewController(), nullptr);  // no crop step for documents
    const auto& media = *picker->mediaSelected();
    EXPECT_EQ(media.media_type(), "IMAGE");
    ASSERT_TRUE(media.data() && media.thumbnail_data());
    auto full = ui::Image::fromBytes(*media.data());
    auto thumb = ui::Image::fromBytes(*media.thumbnail_data());
    ASSERT_TRUE(full && thumb);
    EXPECT_EQ(full->size(), (ui::Size{1000, 500}));
    EXPECT_EQ(thumb->size(), (ui::Size{400, 200}));
    // A PNG starts with the byte 0x89 followed by "PNG", whereas the second byte of a JPEG is
    // 0xD8. Index 1 is therefore enough to tell the two apart.
    EXPECT_EQ((*media.data())[1], 'P');  // PNG bytes, whatever came in
    EXPECT_EQ(media.thumbnail_width(), 400);
    EXPECT_EQ(media.thumbnail_height(), 200);
    // The table shows the picture row with the byte count.
    EXPECT_EQ(picker->tableView().numberOfRowsInSection(0), 2);
}

TEST_F(MediaPickerTest, UnsupportedUnreadableAndUndecodableDocumentsGetTheDocumentError) {
    auto picker = push(MyMediaPickerViewController::initWithMediaId(""));
    // Three different failures share one message: an extension that isn't supported, a picture
    // extension on bytes that don't decode, and a supported extension on a file that doesn't
    // exist.
    pickDocument(file("notes.txt", "hello"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), ui::Localized("strlocMediaPicker_Document_Error"));
    // Each error has to be answered before the next pick. pickDocument waits for an alert to be
    // present, and a leftover error would satisfy that wait in place of the source sheet.
    ASSERT_TRUE(driver.answerAlert("Ok"));

    pickDocument(file("broken.png", "these bytes are no picture"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), ui::Localized("strlocMediaPicker_Document_Error"));
    ASSERT_TRUE(driver.answerAlert("Ok"));

    pickDocument(scratch.path() + "/missing.pdf");
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), ui::Localized("strlocMediaPicker_Document_Error"));
    ASSERT_TRUE(driver.answerAlert("Ok"));

    // Checked after all three failures: none of them may leave data behind or mark the picker as
    // changed, or the member could confirm a broken choice.
    EXPECT_FALSE(picker->mediaSelected()->data());
    EXPECT_FALSE(picker->dataChanged());
}

TEST_F(MediaPickerTest, ConfirmWithoutAChoiceAlertsAndBackAsksOnlyWhenAChoiceWouldBeLost) {
    auto picker = push(MyMediaPickerViewController::initWithMediaId(""));
    ASSERT_TRUE(driver.tap("confirmButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(alertMessage(), ui::Localized("strlocMediaPicker_Error_NoDocumentSelected"));
    ASSERT_TRUE(driver.answerAlert("Ok"));

    pickDocument(file("a.pdf", "%PDF-1.4"));
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(driver.presentedAlert()->title(), ui::Localized("strlocConfirmClose"));
    // Cancelling must keep both the screen and the choice, which is why the second tap on back has
    // to ask again.
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocAlertButtonCancel")));
    EXPECT_EQ(nav->topViewController(), picker.get());
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    // The button that confirms carries the same text as the alert's title.
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocConfirmClose")));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    EXPECT_TRUE(saved.empty());

    // Nothing chosen: back pops at once.
    auto empty = push(MyMediaPickerViewController::initWithMediaId(""));
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
}

TEST_F(MediaPickerTest, ModifyModeWithAnUnchangedCaptionConfirmsNothingAndLeavesWithoutAsking) {
    MyHV_Media original;
    original.setMediaId("m1");
    original.setMedia_type("PDF");
    original.setNewData(std::vector<std::uint8_t>{'%', 'P', 'D', 'F'});
    original.setCaption("same");
    auto picker = push(MyMediaPickerViewController::initWithMedia(original));
    // The picker works on a copy, so edits that are given up can't reach the caller's object,
    // which here lives on the test's stack.
    EXPECT_NE(picker->mediaSelected().get(), &original);
    EXPECT_EQ(picker->mediaSelected()->caption(), "same");

    ASSERT_TRUE(driver.tap("captionRow"));
    auto* editor = dynamic_cast<MyModifierStringViewControllerBase*>(nav->topViewController());
    ASSERT_TRUE(editor);
    // Saving the editor is not a change in itself: with "same" saved over "same", captionChanged()
    // has to stay false. The editor belongs to the navigation stack, so the pointer must not be
    // used after the pop.
    editor->savePressed();  // the same text again
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == picker.get(); }));
    EXPECT_FALSE(picker->captionChanged());
    ASSERT_TRUE(driver.tap("confirmButton"));
    driver.settle();
    // With neither data nor caption changed, confirming hands nothing over and keeps the picker on
    // top. Back then has nothing to lose and skips the question.
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(nav->topViewController(), picker.get());
    ASSERT_TRUE(driver.tap("backButton"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() == home.get(); }));
    EXPECT_EQ(driver.presentedAlert(), nullptr);
}

TEST_F(MediaPickerTest, MessageModeOpensItsSourceOnceAndSendsTheChoice) {
    // Queued before the push, because the source opens by itself; an answer added later could come
    // after the pick and the picker would see a cancel.
    provider->answers.push_back(file("minutes.pdf", "%PDF-1.4 minutes"));
    auto picker = push(MyMediaPickerViewController::initForMessage("OTHER"));
    ASSERT_TRUE(driver.runUntil([&] { return picker->dataChanged(); }));
    EXPECT_EQ(provider->kinds.size(), 1u);
    // Covered and shown again: the source does not open a second time.
    ASSERT_TRUE(driver.tap("captionRow"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->topViewController() != picker.get(); }));
    // Popping directly leaves the caption editor without saving, so the picker merely reappears,
    // which is the moment a second automatic pick would show up in the count.
    nav->popViewControllerAnimated(false);
    driver.settle();
    EXPECT_EQ(provider->kinds.size(), 1u);
    // One Send, below; the header's other button leaves without sending, asking first.
    auto texts = driver.visibleTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), ui::Localized("strlocChat_SendButton")), 1);
    ASSERT_TRUE(driver.tap("rightButton"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    EXPECT_EQ(driver.presentedAlert()->title(), ui::Localized("strlocConfirmClose"));
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocAlertButtonCancel")));
    EXPECT_TRUE(saved.empty());
    ASSERT_TRUE(driver.tap("confirmButton"));
    // There is no wait here: the choice is expected to have been handed over by the time the tap
    // returns.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front()->caption(), "minutes.pdf");
}

TEST_F(MediaPickerTest, ALibraryPictureIsCroppedThenShownInTheZoomableViewer) {
    auto picker = push(MyMediaPickerViewController::initWithMediaId(""));
    provider->answers.push_back(picture("wide.png", {600, 300}, false));
    ASSERT_TRUE(driver.tap("mediaRow"));
    ASSERT_TRUE(driver.runUntil([&] { return driver.presentedAlert() != nullptr; }));
    ASSERT_TRUE(driver.answerAlert(ui::Localized("strlocMediaPicker_PickerMedia_Image")));
    media::CropViewController* crop = nullptr;
    ASSERT_TRUE(driver.runUntil([&] {
        // The pointer is looked up afresh on each poll and stays null until the crop screen is
        // presented. Waiting for isAppeared() as well keeps done() from being called in the middle
        // of the presentation.
        crop = dynamic_cast<media::CropViewController*>(picker->presentedViewController());
        return crop && crop->isAppeared();
    }));
    EXPECT_FALSE(crop->resetAspectRatioEnabled());
    EXPECT_FALSE(crop->aspectRatioPickerButtonHidden());
    // The crop area is left untouched, so the 600x300 picture keeps its 2:1 shape and gives a
    // 400x200 thumbnail.
    crop->done();
    ASSERT_TRUE(driver.runUntil([&] { return picker->dataChanged() && !picker->isPreparing(); }));
    // The data being ready doesn't mean the crop screen has gone. It has to be dismissed before
    // the viewer is presented below.
    ASSERT_TRUE(driver.runUntil([&] { return picker->presentedViewController() == nullptr; }));
    EXPECT_EQ(picker->mediaSelected()->thumbnail_width(), 400);
    EXPECT_EQ(picker->mediaSelected()->thumbnail_height(), 200);

    // The picture row opens the viewer: centred vertically, and it zooms.
    driver.settle();
    picker->openMediaSelected();
    media::PictureViewerController* viewer = nullptr;
    ASSERT_TRUE(driver.runUntil([&] {
        // The viewer sits inside a navigation controller of its own, so the cast takes two steps,
        // and either one may give null while the presentation is still under way.
        auto* presented = dynamic_cast<ui::NavigationController*>(nav->presentedViewController());
        viewer = presented ? dynamic_cast<media::PictureViewerController*>(presented->topViewController()) : nullptr;
        return viewer && viewer->isAppeared();
    }));
    ui::Rect shown = viewer->pictureFrame();
    auto* scroll = driver.findByName("pictureScroll");
    ASSERT_TRUE(scroll);
    // The spare height is split evenly: a picture 200 high in a scroll view 600 high leaves 400,
    // so it should start at 200.
    double spare = scroll->bounds().height() - shown.height();
    EXPECT_NEAR(shown.y(), spare / 2, 1.0);
    ASSERT_TRUE(driver.tap("pictureZoomIn"));
    // One tap doubles the width. shown is a copy taken before the zoom, so it still holds the old
    // frame.
    EXPECT_DOUBLE_EQ(viewer->pictureFrame().width(), shown.width() * 2);
    ASSERT_TRUE(driver.tap("pictureClose"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));
}

TEST_F(MediaPickerTest, ALibraryVideoGetsAStillFrameThumbnailAndPlaysInThePlayer) {
    if (!media::canMakeTestPatternClip()) GTEST_SKIP() << "gst-launch-1.0 is not installed (scripts/setup.sh)";
    std::string clip = scratch.file("clip.mov");
    ASSERT_FALSE(media::makeTestPatternClip(clip, 60));
    provider->answers.push_back(clip);
    auto picker = push(MyMediaPickerViewController::initForMessage("VIDEO"));
    // Message mode opens the video library by itself; reading and the still frame happen off the main thread.
    ASSERT_TRUE(driver.runUntil([&] { return picker->dataChanged() && !picker->isPreparing(); }, pf::Millis(15000)));
    EXPECT_EQ(provider->kinds, std::vector<media::PickerKind>{media::PickerKind::VideoLibrary});
    const auto& media = *picker->mediaSelected();
    EXPECT_EQ(media.media_type(), "VIDEO");
    ASSERT_TRUE(media.data() && media.thumbnail_data());
    // Equal sizes show that the clip is stored at its full length; the contents themselves are not
    // compared.
    EXPECT_EQ(media.data()->size(), std::filesystem::file_size(clip));
    EXPECT_EQ(media.thumbnail_width(), 400);  // the 320x240 frame, longer side 400
    // The scale is 400/320 = 1.25, which turns the height of 240 into 300.
    EXPECT_EQ(media.thumbnail_height(), 300);

    picker->openMediaSelected();
    media::VideoPlayerViewController* player = nullptr;
    ASSERT_TRUE(driver.runUntil(
        [&] {
            player = dynamic_cast<media::VideoPlayerViewController*>(nav->presentedViewController());
            // Several frames are required because a single one could be a still picture; five show
            // that playback is moving. The null checks matter since this is polled before the
            // player and its video view exist.
            return player && player->videoView() && player->videoView()->frameCount() >= 5;
        },
        pf::Millis(15000)));
    ASSERT_TRUE(driver.tap("videoClose"));
    ASSERT_TRUE(driver.runUntil([&] { return nav->presentedViewController() == nullptr; }));
}

}  // namespace
