#pragma once
// The screens' side of the engine's picture helpers: pictures moved between
// the engine's image layer and the UI kit's, tinted and dimmed pictures, and the view decorations (shadow, rounded
// border, round icon, rotation). Main thread for the view operations; the picture operations are safe on any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_image_util.h"
#include "platform/ui/button.h"
#include "platform/ui/color.h"
#include "platform/ui/image.h"
#include "platform/ui/image_view.h"
#include "platform/ui/transform.h"
#include "platform/ui/view.h"

namespace chat {

class ChatImageViewUtil {
public:
    static std::optional<ui::Image> toUiImage(const std::optional<pf::image::Image>& image);
    static std::optional<pf::image::Image> fromUiImage(const ui::Image& image);
    static ChatColor chatColor(const ui::Color& color);

    // ChatImageUtil's compositing on UI pictures; nothing for a null picture.
    static std::optional<ui::Image> previewThumbOnImage(const ui::Image& a, const ui::Image& b);
    static std::optional<ui::Image> tintImage(const ui::Image& image, const ui::Color& color);
    static std::optional<ui::Image> rotateImage(const ui::Image& image, double degrees);
    // A picture message's picture as its bubble shows it: dimmed under a grey
    // veil while it is on its way out, tinted red (at the screen scale) once it
    // failed, else as it is.
    static std::optional<ui::Image> pictureForStatus(const std::optional<ui::Image>& picture, std::int32_t status);

    // Masks to bounds off, shadow offset (0, 1), radius 1, opacity 0.5.
    static void drawViewShadow(ui::View& view);
    // Masks to bounds, light grey border of the width, the corner radius.
    static void arroundImage(double cornerRadius, double borderWidth, ui::View& layer);
    // A round icon: corner radius half the frame's height, masked, border 0.1.
    static void customIcon(ui::View& view);
    // The view's transform becomes a clockwise rotation by angle degrees.
    static ui::AffineTransform rotation(double degrees);
    static double rotationDegrees(const ui::AffineTransform& transform);
    static void rotateImageView(ui::View& view, double angle);
    // The same rotation reached over duration seconds after 0.5 s, at an even pace.
    static void rotateImageViewWithAnimation(const std::shared_ptr<ui::View>& view, double duration, double angle);

    // A button that turns target a quarter turn clockwise per press (animated)
    // and then tells turned; placed in the bottom right corner of bounds.
    static std::shared_ptr<ui::Button> rotateButton(const ui::Rect& bounds, const std::shared_ptr<ui::View>& target,
                                                    std::function<void()> turned);
};

}  // namespace chat
