#pragma once
// A full-screen picture viewer: the picture fitted to the screen and centred,
// zoom in and out (1x to 4x) and Done. Main thread only.
#include <memory>

#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"

namespace ui {
class ImageView;
class ScrollView;
}  // namespace ui

namespace media {

class PictureViewerController : public ui::ViewController {
public:
    explicit PictureViewerController(ui::Image image);
    ~PictureViewerController() override;

    const ui::Image& image() const { return image_; }
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    void zoomIn() { setZoom(zoom_ * 2); }
    void zoomOut() { setZoom(zoom_ / 2); }
    void close();
    // Escape closes the viewer, as its close button does.
    bool accessibilityPerformEscape() override {
        close();
        return true;
    }
    // Where the picture is shown, in the scroll view's content.
    ui::Rect pictureFrame() const;

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    void layoutPicture();
    ui::Image image_;
    double zoom_ = 1;
    std::shared_ptr<ui::ScrollView> scrollView_;
    std::shared_ptr<ui::ImageView> imageView_;
};

}  // namespace media
