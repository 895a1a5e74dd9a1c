// The screens' picture and view helpers: decorations on the views, turned
// pictures as they are drawn, the delayed animated turn, the preview
// screen's rotate button, and the pictures of pending and failed messages.
#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QWidget>
#include <cstdlib>

#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_image_preview_vc.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_message_cells.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/snapshot.h"
#include "platform/ui/test_driver.h"

namespace {

using chat::ChatImageViewUtil;

// Two halves: red on the left, blue on the right.
ui::Image halves(double width, double height, QRgb left = qRgb(255, 0, 0), QRgb right = qRgb(0, 0, 255)) {
    QImage q(int(width), int(height), QImage::Format_ARGB32);
    for (int y = 0; y < q.height(); ++y)
        for (int x = 0; x < q.width(); ++x) q.setPixel(x, y, x < q.width() / 2 ? left : right);
    return ui::Image(q);
}
ui::Image redBlue(double width, double height) {
    return halves(width, height);
}

TEST(ChatImageViewUtilTest, DecorationsSetTheLayerAsTheToolkitDoes) {
    ui::Application::shared();
    ui::View shadowed(ui::Rect(0, 0, 100, 40));
    shadowed.setClipsToBounds(true);
    ChatImageViewUtil::drawViewShadow(shadowed);
    EXPECT_FALSE(shadowed.clipsToBounds());
    auto* shadow = dynamic_cast<QGraphicsDropShadowEffect*>(shadowed.widget()->graphicsEffect());
    ASSERT_TRUE(shadow);
    EXPECT_EQ(shadow->offset(), QPointF(0, 1));
    EXPECT_EQ(shadow->color().alpha(), 128);

    ui::View rounded(ui::Rect(0, 0, 60, 30));
    ChatImageViewUtil::arroundImage(6, 1.5, rounded);
    EXPECT_TRUE(rounded.clipsToBounds());
    EXPECT_EQ(rounded.cornerRadius(), 6);
    EXPECT_EQ(rounded.borderWidth(), 1.5);
    EXPECT_EQ(rounded.borderColor(), ui::Color::lightGrayColor());

    ui::View icon(ui::Rect(0, 0, 50, 36));
    ChatImageViewUtil::customIcon(icon);
    EXPECT_TRUE(icon.clipsToBounds());
    EXPECT_EQ(icon.cornerRadius(), 18);  // half the height, not the width
    EXPECT_EQ(icon.borderWidth(), 0.1);
}

TEST(ChatImageViewUtilTest, QuarterTurnsSwapTheTurnedBoundsAndHalfTurnsKeepThem) {
    ui::Application::shared();
    struct Case {
        double degrees;
        double width, height;  // of the turned 40 x 20 bounds
    } cases[] = {{0, 40, 20}, {90, 20, 40}, {180, 40, 20}, {270, 20, 40}, {-90, 20, 40}};
    for (const auto& c : cases) {
        ui::View view(ui::Rect(0, 0, 40, 20));
        ChatImageViewUtil::rotateImageView(view, c.degrees);
        const auto& t = view.transform();
        double minX = 1e9, maxX = -1e9, minY = 1e9, maxY = -1e9;
        for (auto corner : {ui::Point{0, 0}, ui::Point{40, 0}, ui::Point{0, 20}, ui::Point{40, 20}}) {
            auto p = t.apply(corner);
            minX = std::min(minX, p.x), maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y), maxY = std::max(maxY, p.y);
        }
        EXPECT_NEAR(maxX - minX, c.width, 1e-9) << c.degrees;
        EXPECT_NEAR(maxY - minY, c.height, 1e-9) << c.degrees;
        EXPECT_NEAR(std::remainder(ChatImageViewUtil::rotationDegrees(t) - c.degrees, 360.0), 0, 1e-9) << c.degrees;
    }
    EXPECT_TRUE(ChatImageViewUtil::rotation(360).isIdentity());
}

TEST(ChatImageViewUtilTest, ATurnedImageViewDrawsItsPictureTurnedAndFitted) {
    ui::Application::shared();
    // A landscape picture in a portrait view: a quarter turn fills the view.
    ui::ImageView view(ui::Rect(0, 0, 20, 40), redBlue(40, 20));
    view.setContentMode(ui::ContentMode::ScaleAspectFit);
    auto upright = ui::snapshotImage(view);
    EXPECT_LT(upright.pixelAt(10, 5).alpha, 0.1);  // letterboxed: nothing drawn at the top

    ChatImageViewUtil::rotateImageView(view, 90);
    auto turned = ui::snapshotImage(view);
    EXPECT_EQ(turned.pixelAt(10, 5), ui::Color::redColor());    // the left half is on top
    EXPECT_EQ(turned.pixelAt(10, 35), ui::Color::blueColor());  // the right half below
}

TEST(ChatImageViewUtilTest, TheAnimatedTurnWaitsThenEndsAtTheAngle) {
    ui::TestDriver driver;
    auto view = std::make_shared<ui::View>(ui::Rect(0, 0, 40, 20));
    ChatImageViewUtil::rotateImageViewWithAnimation(view, 0.2, 90);
    EXPECT_TRUE(view->transform().isIdentity());  // the turn starts after its delay
    ASSERT_TRUE(driver.runUntil([&] { return view->transform() == ChatImageViewUtil::rotation(90); }));
    // Back by the shorter way to upright.
    ChatImageViewUtil::rotateImageViewWithAnimation(view, 0.1, 0);
    ASSERT_TRUE(driver.runUntil([&] { return view->transform().isIdentity(); }));
}

TEST(ChatImageViewUtilTest, ThePreviewsRotateButtonTurnsThePictureThatIsSent) {
    ui::TestDriver driver;
    auto preview = std::make_shared<chat::ChatImagePreviewVC>();
    // A landscape held sideways: the sky on the left.
    const QRgb sky = qRgb(135, 206, 235), grass = qRgb(76, 153, 51);
    preview->image = halves(600, 300, sky, grass);
    preview->recipientFullname = "Bob Builder";
    std::optional<ui::Image> sent;
    preview->unwindToMessagesVC = [&](chat::ChatImagePreviewVC& source) { sent = source.image; };
    auto root = std::make_shared<ui::ViewController>();
    driver.showWindow(root);
    root->presentViewController(std::make_shared<ui::NavigationController>(preview), false);
    ASSERT_TRUE(driver.runUntil([&] { return driver.findByName("rotateImage") != nullptr; }));
    auto* shown = driver.findAs<ui::ImageView>("previewImage");
    ASSERT_TRUE(shown);

    ASSERT_TRUE(driver.tap("rotateImage"));
    ASSERT_TRUE(driver.runUntil([&] { return shown->transform() == ChatImageViewUtil::rotation(90); }));
    driver.runFor(0.35);
    // The docs' picture of the turned preview: PENDRAKE_TOUR_DIR=docs.
    if (const char* out = std::getenv("PENDRAKE_TOUR_DIR"); out && *out) {
        EXPECT_FALSE(driver.saveScreenshot(std::string(out) + "/engine-image-preview-turned.png"));
    }
    ASSERT_TRUE(preview->image);
    EXPECT_EQ(preview->image->size(), (ui::Size{300, 600}));
    EXPECT_EQ(preview->image->qimage().pixel(150, 20), sky);  // the sky is on top now

    ASSERT_TRUE(driver.tap("sendImage"));
    ASSERT_TRUE(driver.runUntil([&] { return sent.has_value(); }));
    EXPECT_EQ(sent->size(), (ui::Size{300, 600}));
}

TEST(ChatImageViewUtilTest, PicturesOfMessagesOnTheirWayOutAreDimmedAndFailedOnesTinted) {
    ui::Application::shared();
    auto picture = ui::Image::filled(ui::Size{20, 10}, ui::Color::whiteColor());
    struct Case {
        std::int32_t status;
        bool changed;
    } cases[] = {{chat::status::kSending, true},       {chat::status::kUploading, true},
                 {chat::status::kQueued, true},        {chat::status::kFailed, true},
                 {chat::status::kSent, false},         {chat::status::kServerReceived, false},
                 {chat::status::kRecipientSeen, false}};
    for (const auto& c : cases) {
        auto shown = ChatImageViewUtil::pictureForStatus(picture, c.status);
        ASSERT_TRUE(shown) << c.status;
        // Same picture, same shape; a tinted one is drawn at the screen scale.
        double scale = c.status == chat::status::kFailed ? chat::ChatImageUtil::screenScale() : 1;
        EXPECT_EQ(shown->size(), (ui::Size{20 * scale, 10 * scale})) << c.status;
        EXPECT_EQ(!(*shown == picture), c.changed) << c.status;
    }
    // Dimmed: white under the grey veil; failed: white turned the failure colour.
    auto dimmed = ChatImageViewUtil::pictureForStatus(picture, chat::status::kSending)->pixelAt(5, 5);
    EXPECT_LT(dimmed.red, 0.9);
    EXPECT_NEAR(dimmed.red, dimmed.blue, 0.01);
    auto failed = ChatImageViewUtil::pictureForStatus(picture, chat::status::kFailed)->pixelAt(5, 5);
    EXPECT_GT(failed.red, failed.blue + 0.2);
    EXPECT_FALSE(ChatImageViewUtil::pictureForStatus(std::nullopt, chat::status::kSending));

    // The bubble of a picture message shows it so.
    chat::ChatMessageCell cell(chat::kCellImageRight, true, true, false);
    chat::ChatMessage message;
    message.messageId = "m1";
    message.status = chat::status::kUploading;
    cell.configure(message, {message}, 0, {}, picture);
    ASSERT_TRUE(cell.messageImageView().image());
    EXPECT_LT(cell.messageImageView().image()->pixelAt(5, 5).red, 0.9);
    message.status = chat::status::kSent;
    cell.configure(message, {message}, 0, {}, picture);
    EXPECT_EQ(cell.messageImageView().image(), std::optional(picture));
}

}  // namespace
