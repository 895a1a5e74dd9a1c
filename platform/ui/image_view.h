#pragma once
// Shows a picture with a content mode. Rounded corners with clipping give a
// smooth round picture; a rotation set as the transform turns the picture
// about the centre (a quarter turn fits it to the turned bounds). It lets touches
// through to the view below unless user interaction is turned on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

class ImageView : public View {
public:
    ImageView();
    explicit ImageView(Rect frame, std::optional<Image> image = std::nullopt);

    const std::optional<Image>& image() const { return image_; }
    void setImage(std::optional<Image> image);
    // Shows a member's picture once decoded on a worker to the size shown (`points`, at two pixels a point):
    // never decoded on the main thread nor kept larger than shown. The view keeps what it shows until then;
    // a later setImage or showDecoded wins over a decode still running, so a reused cell never shows its
    // previous row's picture. `shown` runs after the picture is set. Main thread only.
    void showDecoded(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size points,
                     std::function<void(ImageView&)> shown = {});
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode mode);
    // The picture's size.
    Size sizeThatFits(Size size) const override;
    // Where the picture is drawn in bounds for the content mode (tests, hit areas).
    Rect imageRect() const;

protected:
    void draw(QPainter& painter) override;
    // A rotation in the transform turns the picture about the view's centre.
    void transformDidChange() override { setNeedsDisplay(); }

private:
    std::optional<Image> image_;
    // The rounded picture's brush, kept while the picture, the bounds and where it goes stay the same:
    // scaling it smoothly each paint cost a list of round pictures milliseconds per frame.
    struct RoundedCanvas;
    std::shared_ptr<RoundedCanvas> rounded_;
    std::uint64_t shows_ = 0;  // counts setImage and showDecoded calls: the latest wins
    ContentMode contentMode_ = ContentMode::ScaleToFill;
};

}  // namespace ui
