#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

#include "media/media_test_support.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"
#include "support/test_support.h"

namespace {

// Answers every pick with the file it holds (or a cancel).
struct FixtureProvider : media::PickerProvider {
    std::optional<std::string> answer;
    std::vector<media::PickerKind> asked;
    void pick(ui::ViewController&, media::PickerKind kind, media::PickDone done) override {
        asked.push_back(kind);
        done(answer);
    }
};

struct CropRecorder : media::CropViewControllerDelegate {
    std::optional<ui::Image> image;
    ui::Rect rect;
    int angle = -1;
    bool circular = false;
    bool cancelled = false;
    void cropViewControllerDidCropToImage(media::CropViewController& c, const ui::Image& i, ui::Rect r,
                                          int a) override {
        image = i, rect = r, angle = a;
        c.dismissViewControllerAnimated(true);
    }
    void cropViewControllerDidCropToCircularImage(media::CropViewController& c, const ui::Image& i, ui::Rect r,
                                                  int a) override {
        circular = true;
        cropViewControllerDidCropToImage(c, i, r, a);
    }
    void cropViewControllerDidFinishCancelled(media::CropViewController& c, bool) override {
        cancelled = true;
        c.dismissViewControllerAnimated(true);
    }
};

class PickerCropTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
        media::Pickers::setProvider(provider);
    }
    void TearDown() override { media::Pickers::setProvider(nullptr); }

    testing_support::TempDir dir;
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
    std::shared_ptr<FixtureProvider> provider = std::make_shared<FixtureProvider>();
};

TEST_F(PickerCropTest, PickedPictureCroppedCircularAndResizedTo800And200Png) {
    std::string fixture = dir.file("portrait.png");
    ASSERT_TRUE(media_testing::writePicture(fixture, 600, 900));
    provider->answer = fixture;

    auto recorder = std::make_shared<CropRecorder>();
    std::shared_ptr<media::CropViewController> cropper;
    media::Pickers::pick(*root, media::PickerKind::PictureLibrary, [&](std::optional<std::string> path) {
        ASSERT_TRUE(path);
        auto picture = ui::Image::fromFile(*path);
        ASSERT_TRUE(picture);
        cropper = std::make_shared<media::CropViewController>(media::CropStyle::Circular, *picture);
        cropper->setAspectRatioPickerButtonHidden(true);
        cropper->setResetAspectRatioEnabled(false);
        cropper->setDelegate(recorder);
        root->presentViewController(cropper, true);
    });
    ASSERT_TRUE(driver.runUntil([&] { return cropper && cropper->isAppeared(); }));
    EXPECT_EQ(provider->asked, std::vector<media::PickerKind>{media::PickerKind::PictureLibrary});
    EXPECT_FALSE(driver.find("cropAspectRatio"));  // the circular style has no ratio choice
    ASSERT_TRUE(driver.tap("cropDone"));
    ASSERT_TRUE(driver.runUntil([&] { return recorder->image && root->presentedViewController() == nullptr; }));

    EXPECT_TRUE(recorder->circular);
    EXPECT_EQ(recorder->angle, 0);
    EXPECT_EQ(recorder->rect, ui::Rect(0, 150, 600, 600));  // the largest centred square
    EXPECT_EQ(recorder->image->size(), (ui::Size{600, 600}));
    EXPECT_EQ(recorder->image->pixelAt(0, 0).alpha, 0);  // outside the circle is clear
    EXPECT_EQ(recorder->image->pixelAt(300, 300).alpha, 1);

    auto big = media::decodeImage(media::encodePng(media::resizedImage(*recorder->image, {800, 800})));
    auto small = media::decodeImage(
        media::encodePng(media::resizedImage(media::resizedImage(*recorder->image, {800, 800}), {200, 200})));
    ASSERT_TRUE(big.image && small.image);
    EXPECT_EQ(big.image->size(), (ui::Size{800, 800}));
    EXPECT_EQ(small.image->size(), (ui::Size{200, 200}));
    EXPECT_EQ(small.image->pixelAt(0, 0).alpha, 0);
}

TEST_F(PickerCropTest, CancelledPickAnswersNothing) {
    provider->answer.reset();
    bool called = false;
    std::optional<std::string> got = "unset";
    media::Pickers::pick(*root, media::PickerKind::Document, [&](std::optional<std::string> path) {
        called = true;
        got = path;
    });
    EXPECT_TRUE(called);
    EXPECT_FALSE(got);
}

TEST_F(PickerCropTest, FileDialogScreenIsOpaqueAndAnswersAfterItHasClosed) {
    media::Pickers::setProvider(nullptr);
    root->view()->setBackgroundColor(ui::Color::rgb(0xFF0000));
    std::string fixture = dir.file("doc.pdf");
    media_testing::writePdf(fixture, 1);
    std::optional<std::string> chosen;
    bool presentedWhenAnswered = true;
    media::Pickers::pick(*root, media::PickerKind::Document, [&](std::optional<std::string> path) {
        chosen = path;
        presentedWhenAnswered = root->presentedViewController() != nullptr;
    });
    auto* dialog = dynamic_cast<media::FileDialogViewController*>(root->presentedViewController());
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(driver.runUntil([&] { return dialog->isAppeared(); }));
    EXPECT_TRUE(driver.findByName("filePicker"));
    // Nothing of the screen below shows through the dialog.
    driver.settle();
    ui::Image shot = driver.window()->snapshot();
    int seeThrough = 0;
    for (int y = 5; y < int(shot.size().height); y += 20)
        for (int x = 5; x < int(shot.size().width); x += 20) {
            ui::Color c = shot.pixelAt(x, y);
            if (c.red > 0.9 && c.green < 0.1 && c.blue < 0.1) ++seeThrough;
        }
    EXPECT_EQ(seeThrough, 0) << "the screen below shows through the file dialog";
    dialog->choose(fixture);
    ASSERT_TRUE(driver.runUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, fixture);
    EXPECT_FALSE(presentedWhenAnswered);
}

TEST_F(PickerCropTest, AspectPresetsShapeTheCropAroundItsCentre) {
    ui::Image picture = ui::Image::filled({1200, 800}, ui::Color::rgb(0x808080));
    struct Case {
        media::AspectRatioPreset preset;
        ui::Rect expected;
    };
    const Case cases[] = {
        {media::AspectRatioPreset::Square, {200, 0, 800, 800}},
        {media::AspectRatioPreset::R16x9, {0, 63, 1200, 675}},
        {media::AspectRatioPreset::R4x3, {67, 0, 1067, 800}},
    };
    for (const auto& c : cases) {
        media::CropViewController cropper(media::CropStyle::Default, picture);
        cropper.setAspectRatioPreset(c.preset);
        cropper.setCropRect(ui::Rect(0, 0, 1200, 800));
        EXPECT_EQ(cropper.cropRect(), c.expected) << int(c.preset);
        EXPECT_TRUE(cropper.aspectRatioLockEnabled());
    }
    // Free cropping keeps the asked rectangle, clamped into the picture.
    media::CropViewController free(media::CropStyle::Default, picture);
    free.setCropRect(ui::Rect(1000, 700, 400, 300));
    EXPECT_EQ(free.cropRect(), ui::Rect(800, 500, 400, 300));
}

TEST_F(PickerCropTest, QuarterTurnsTurnThePictureBeforeTheCut) {
    QImage source(40, 20, QImage::Format_RGB32);
    source.fill(Qt::red);
    for (int y = 0; y < 20; ++y) source.setPixel(0, y, qRgb(0, 0, 255));  // the left column is blue
    auto cropper = std::make_shared<media::CropViewController>(media::CropStyle::Default, ui::Image(source));
    auto recorder = std::make_shared<CropRecorder>();
    cropper->setDelegate(recorder);
    root->presentViewController(cropper, false);
    ASSERT_TRUE(driver.tap("cropRotate"));
    EXPECT_EQ(cropper->angle(), 90);
    EXPECT_EQ(cropper->rotatedImageSize(), (ui::Size{20, 40}));
    ASSERT_TRUE(driver.tap("cropDone"));
    ASSERT_TRUE(driver.runUntil([&] { return recorder->image.has_value(); }));
    EXPECT_EQ(recorder->angle, 90);
    EXPECT_EQ(recorder->image->size(), (ui::Size{20, 40}));
    // Turned clockwise, the left column becomes the top row.
    EXPECT_EQ(recorder->image->pixelAt(10, 0), ui::Color::rgb(0x0000ff));
    EXPECT_EQ(recorder->image->pixelAt(10, 39), ui::Color::rgb(0xff0000));
}

TEST_F(PickerCropTest, ArrowAndSizeKeysMoveAndSizeTheFrameInsideThePicture) {
    auto cropper = std::make_shared<media::CropViewController>(media::CropStyle::Default,
                                                               ui::Image::filled({1200, 800}, ui::Color::whiteColor()));
    cropper->setAspectRatioPreset(media::AspectRatioPreset::Square);
    cropper->reset();
    root->presentViewController(cropper, false);
    ASSERT_EQ(cropper->cropRect(), ui::Rect(200, 0, 800, 800));
    QWidget* frame = driver.findByName("cropFrame")->widget();
    auto key = [&](int code, int times) {
        for (int i = 0; i < times; ++i) {
            QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
            QCoreApplication::sendEvent(frame, &press);
        }
    };
    key(Qt::Key_Right, 1);
    EXPECT_GT(cropper->cropRect().x(), 200);
    EXPECT_EQ(cropper->cropRect().y(), 0);
    key(Qt::Key_Right, 100);  // stops at the picture's edge
    EXPECT_EQ(cropper->cropRect(), ui::Rect(400, 0, 800, 800));
    key(Qt::Key_Minus, 1);
    EXPECT_LT(cropper->cropRect().width(), 800);
    EXPECT_EQ(cropper->cropRect().width(), cropper->cropRect().height());  // still square
    key(Qt::Key_Left, 100);
    EXPECT_EQ(cropper->cropRect().x(), 0);
}

TEST_F(PickerCropTest, CancelTellsTheDelegateAndCropsNothing) {
    auto cropper = std::make_shared<media::CropViewController>(media::CropStyle::Default,
                                                               ui::Image::filled({50, 50}, ui::Color::whiteColor()));
    auto recorder = std::make_shared<CropRecorder>();
    cropper->setDelegate(recorder);
    root->presentViewController(cropper, false);
    ASSERT_TRUE(driver.tap("cropCancel"));
    ASSERT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }));
    EXPECT_TRUE(recorder->cancelled);
    EXPECT_FALSE(recorder->image);
}

TEST(Pickers, SuggestedSaveNamesArePlainFileNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.xls", "report.xls"},
        {"../../etc/passwd", "passwd"},
        {"C:\\Users\\a\\slides.ppt", "slides.ppt"},
        {".hidden", "hidden"},
        {"line\nbreak.doc", "linebreak.doc"},
        {"folder/", "document"},
        {"", "document"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(media::Pickers::plainFileName(in), out) << in;
}

}  // namespace
