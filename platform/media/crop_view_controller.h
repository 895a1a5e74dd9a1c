#pragma once
// The picture cropping screen: a crop frame over the picture, rectangular or
// circular, locked to an aspect ratio or free, turned in quarter turns.
// Done hands the cropped picture, the crop rectangle (in the upright picture's
// pixels, after the turn) and the angle to the delegate; Cancel tells the
// delegate. The delegate dismisses the screen. Main thread only.
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"

namespace ui {
class ImageView;
}

namespace media {

class CropViewController;

enum class CropStyle { Default, Circular };

enum class AspectRatioPreset { Original, Square, R3x2, R5x3, R4x3, R5x4, R7x5, R16x9 };

class CropViewControllerDelegate {
public:
    virtual ~CropViewControllerDelegate() = default;
    virtual void cropViewControllerDidCropToImage(CropViewController& controller, const ui::Image& image,
                                                  ui::Rect cropRect, int angle) {}
    virtual void cropViewControllerDidCropToCircularImage(CropViewController& controller, const ui::Image& image,
                                                          ui::Rect cropRect, int angle) {}
    // When the member cancels; the default dismisses the cropping screen.
    virtual void cropViewControllerDidFinishCancelled(CropViewController& controller, bool cancelled);
};

class CropViewController : public ui::ViewController {
public:
    CropViewController(CropStyle style, ui::Image image);
    ~CropViewController() override;

    CropStyle croppingStyle() const { return style_; }
    const ui::Image& image() const { return image_; }
    void setDelegate(std::weak_ptr<CropViewControllerDelegate> delegate) { delegate_ = std::move(delegate); }

    // The circular style is locked to a square.
    void setAspectRatioPreset(AspectRatioPreset preset, bool animated = false);
    AspectRatioPreset aspectRatioPreset() const { return preset_; }
    bool aspectRatioLockEnabled() const { return aspectLocked_; }
    void setAspectRatioLockEnabled(bool locked) { aspectLocked_ = locked; }
    bool resetAspectRatioEnabled() const { return resetAspectEnabled_; }
    void setResetAspectRatioEnabled(bool enabled);
    bool aspectRatioPickerButtonHidden() const { return aspectPickerHidden_; }
    void setAspectRatioPickerButtonHidden(bool hidden);

    // Crop frame in the turned picture's pixels; clamped into the picture, and
    // shaped to the locked aspect ratio around its centre.
    ui::Rect cropRect() const { return cropRect_; }
    void setCropRect(ui::Rect rect);
    // 0, 90, 180 or 270 (clockwise).
    int angle() const { return angle_; }
    void rotateClockwise();
    // What dragging the frame (by points on screen) and the wheel do; the arrow keys move by 10 points.
    void moveCropByScreenPoints(double dx, double dy);
    void scaleCrop(double factor);
    // Back to the whole picture with the preset's ratio, unturned.
    void reset();

    // The buttons' actions (also for tests and the keyboard).
    void done();
    void cancel();
    void showAspectRatioPicker();

    // Turned picture's size.
    ui::Size rotatedImageSize() const;
    // The crop itself: turn, cut, and for the circular style a circle on a clear square.
    static ui::Image crop(const ui::Image& image, ui::Rect cropRect, int angle, CropStyle style);
    // Width / height of the preset; nothing for Original (the picture's own).
    static std::optional<double> ratioOf(AspectRatioPreset preset);

    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;

private:
    std::optional<double> lockedRatio() const;
    ui::Rect largestCentredRect(std::optional<double> ratio) const;
    void refreshOverlay();
    double screenScale() const;  // screen points per picture pixel

    CropStyle style_;
    ui::Image image_;
    std::weak_ptr<CropViewControllerDelegate> delegate_;
    AspectRatioPreset preset_ = AspectRatioPreset::Original;
    bool aspectLocked_ = false;
    bool resetAspectEnabled_ = true;
    bool aspectPickerHidden_ = false;
    int angle_ = 0;
    ui::Rect cropRect_;
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::View> overlay_;
    std::shared_ptr<ui::View> aspectButton_;
    std::shared_ptr<ui::View> resetButton_;
};

}  // namespace media
