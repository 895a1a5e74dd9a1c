#pragma once
// Shows a picture with a content mode. Rounded corners with clipping give a
// smooth round picture; a rotation set as the transform turns the picture
// about the centre (a quarter turn fits it to the turned bounds). It lets touches
// through to the view below unless user interaction is turned on.
#include <optional>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace ui {

class ImageView : public View {
public:
    ImageView();
    explicit ImageView(Rect frame, std::optional<Image> image = std::nullopt);

    const std::optional<Image>& image() const { return image_; }
    void setImage(std::optional<Image> image);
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
    ContentMode contentMode_ = ContentMode::ScaleToFill;
};

}  // namespace ui
