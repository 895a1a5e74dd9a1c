// The full-screen viewers from the keyboard and the zoom buttons: Escape closes them as their close button
// does, and zooming keeps the middle of the picture in the middle of the screen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QWidget>

#include "media/media_test_support.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/scroll_view.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/window.h"
#include "support/test_support.h"

namespace {

class ViewerKeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::shared();
        root = std::make_shared<ui::ViewController>();
        driver.showWindow(root);
    }
    // Escape as the keyboard sends it: to the focused widget, from where Qt passes it up.
    void pressEscape() {
        QWidget* top = driver.window()->widget();
        QWidget* target = top->focusWidget() ? top->focusWidget() : top;
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(target, &escape);
        driver.settle();
    }
    ui::TestDriver driver;
    std::shared_ptr<ui::ViewController> root;
    testing_support::TempDir dir;
};

TEST_F(ViewerKeysTest, EscapeClosesThePictureAndThePdfViewers) {
    // The picture viewer as the app shows it: inside a navigation controller of its own.
    auto picture = std::make_shared<media::PictureViewerController>(ui::Image::filled({400, 300}, ui::Color::rgb(0x336699)));
    root->presentViewController(std::make_shared<ui::NavigationController>(picture), false);
    driver.settle();
    ASSERT_NE(root->presentedViewController(), nullptr);
    pressEscape();
    EXPECT_EQ(root->presentedViewController(), nullptr) << "the picture viewer is still open";

    std::string pdf = dir.file("note.pdf");
    media_testing::writePdf(pdf, 1);
    auto reader = std::make_shared<media::PdfReaderViewController>(pdf);
    root->presentViewController(reader, false);
    ASSERT_TRUE(driver.runUntil([&] { return reader->renderedPages() >= 1 && !reader->isRendering(); }));
    pressEscape();
    EXPECT_TRUE(driver.runUntil([&] { return root->presentedViewController() == nullptr; }))
        << "the PDF reader is still open";

    pressEscape();  // nothing presented: the key changes nothing
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(ViewerKeysTest, ZoomKeepsTheMiddleOfThePictureInTheMiddle) {
    auto picture = std::make_shared<media::PictureViewerController>(ui::Image::filled({400, 300}, ui::Color::rgb(0x336699)));
    root->presentViewController(picture, false);
    driver.settle();
    auto* scroll = dynamic_cast<ui::ScrollView*>(driver.findByName("pictureScroll"));
    ASSERT_TRUE(scroll);
    const ui::Size box = scroll->frame().size;
    auto middleOfScreenInPicture = [&] {
        ui::Rect shown = picture->pictureFrame();
        ui::Point offset = scroll->contentOffset();
        return ui::Point{(offset.x + box.width / 2 - shown.x()) / shown.width(),
                         (offset.y + box.height / 2 - shown.y()) / shown.height()};
    };
    for (int step = 0; step < 2; ++step) {
        ASSERT_TRUE(driver.tap("pictureZoomIn"));
        ui::Point middle = middleOfScreenInPicture();
        EXPECT_NEAR(middle.x, 0.5, 0.01) << "zoom " << picture->zoom();
        EXPECT_NEAR(middle.y, 0.5, 0.01) << "zoom " << picture->zoom();
    }
    ASSERT_TRUE(driver.tap("pictureZoomOut"));
    EXPECT_NEAR(middleOfScreenInPicture().x, 0.5, 0.01);
}

}  // namespace
