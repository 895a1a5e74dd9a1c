#pragma once
// Picture helpers of the engine: upright redraws, fitting, avatars (scaled and
// circular), square crops, blur, PNG files and colours from text. Stateless
// apart from the screen scale that circular and square avatars are drawn at.
// Safe on any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/image/image.h"

namespace chat {

struct ChatSize {
    double width = 0;
    double height = 0;
    bool operator==(const ChatSize&) const = default;
};

struct ChatColor {
    double red = 0, green = 0, blue = 0, alpha = 1;  // 0...1
    bool operator==(const ChatColor&) const = default;
};

class ChatImageUtil {
public:
    // Pixels per point of the screens (2 unless the host says otherwise).
    static double screenScale();
    static void setScreenScale(double scale);

    // Decoding already turns pictures upright; this keeps the picture as it is.
    static pf::image::Image adjustEXIF(const pf::image::Image& image);
    // Scaled down to fit the bounds, never enlarged; each ratio in single precision.
    static ChatSize fitSize(ChatSize size, ChatSize bounds);
    static ChatSize fitSizeWidth(ChatSize size, ChatSize bounds);
    // Drawn at scale 1 into fitSize of its size.
    static pf::image::Image scaleImage(const pf::image::Image& image, ChatSize bounds);
    // As scaleImage of the decoded bytes, shrinking while decoding; nothing for data that is not a picture.
    static std::optional<pf::image::Image> scaledImageFromData(const pf::image::Bytes& bytes, ChatSize bounds);
    // A circle half the shorter side wide (in points, at the screen scale), the
    // whole picture squeezed into it.
    static pf::image::Image circleImage(const pf::image::Image& image);
    // The centred square whose shorter source side becomes side points (at the screen scale).
    static pf::image::Image squareImageFromImage(const pf::image::Image& image, double side);
    // Writes folder/name as PNG, creating the folder; false (and a log line) on failure.
    static bool saveImageAsPNG(const pf::image::Image& image, const std::string& name, const std::string& folder);
    // Gaussian blur; radius 0 means 15.
    static pf::image::Image blur(const pf::image::Image& image, double radius);
    // A canvas of a's size (scale 1): b drawn at the origin, then a over it in
    // multiply blend mode at alpha 0.5 (a dimmed or framed preview of b).
    static pf::image::Image previewThumbOnImage(const pf::image::Image& a, const pf::image::Image& b);
    // The picture at the screen scale with its colours multiplied by the colour
    // where it is drawn (its alpha kept as the mask): one icon in any colour.
    static pf::image::Image tintImage(const pf::image::Image& image, const ChatColor& color);
    // Turned clockwise by a multiple of 90 degrees (others are rounded to the nearest).
    static pf::image::Image rotateImage(const pf::image::Image& image, double degrees);
    // A picture of the size (scale 1) in the colour; 1 x 1 without a size.
    static pf::image::Image imageWithColor(const ChatColor& color, ChatSize size = {1, 1});
    // "#abc", "abc", "#aabbcc" or "aabbcc"; nothing for any other length or a non-hex digit.
    static std::optional<ChatColor> colorWithHexString(const std::string& text);
    static ChatColor colorWithHexValue(std::uint32_t value);
};

}  // namespace chat
