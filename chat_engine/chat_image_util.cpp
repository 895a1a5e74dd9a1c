#include "chat_engine/chat_image_util.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"

namespace chat {

namespace {
std::atomic<double> gScreenScale{2.0};

int pixels(double points) { return std::max(1, static_cast<int>(std::lround(points))); }
}  // namespace

double ChatImageUtil::screenScale() { return gScreenScale.load(); }
void ChatImageUtil::setScreenScale(double scale) { gScreenScale.store(scale > 0 ? scale : 1.0); }

pf::image::Image ChatImageUtil::adjustEXIF(const pf::image::Image& image) { return image; }

ChatSize ChatImageUtil::fitSize(ChatSize size, ChatSize bounds) {
    if (size.width > bounds.width) {
        double r = static_cast<float>(bounds.width / size.width);
        size.width *= r;
        size.height *= r;
    }
    if (size.height > bounds.height) {
        double r = static_cast<float>(bounds.height / size.height);
        size.width *= r;
        size.height *= r;
    }
    return size;
}

ChatSize ChatImageUtil::fitSizeWidth(ChatSize size, ChatSize bounds) {
    double height = size.height > 0 ? size.height * bounds.width / size.width : bounds.height;
    return {bounds.width, height};
}

pf::image::Image ChatImageUtil::scaleImage(const pf::image::Image& image, ChatSize bounds) {
    if (!image.isValid()) return image;
    ChatSize fitted = fitSize({double(image.width()), double(image.height())}, bounds);
    return pf::image::resize(image, pixels(fitted.width), pixels(fitted.height));
}

std::optional<pf::image::Image> ChatImageUtil::scaledImageFromData(const pf::image::Bytes& bytes, ChatSize bounds) {
    auto image = pf::image::thumbnail(bytes, pixels(bounds.width), pixels(bounds.height));
    if (!image) return std::nullopt;
    return image;
}

pf::image::Image ChatImageUtil::circleImage(const pf::image::Image& image) {
    if (!image.isValid()) return image;
    float half = static_cast<float>(std::min(image.width(), image.height())) / 2.0f;
    int side = pixels(half * screenScale());
    return pf::image::circleMask(pf::image::resize(image, side, side));
}

pf::image::Image ChatImageUtil::squareImageFromImage(const pf::image::Image& image, double side) {
    if (!image.isValid()) return image;
    int px = pixels(side * screenScale());
    return pf::image::resize(pf::image::squareCrop(image), px, px);
}

bool ChatImageUtil::saveImageAsPNG(const pf::image::Image& image, const std::string& name, const std::string& folder) {
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) pf::logLine("error creating cache folder (" + folder + "): " + ec.message());
    }
    std::string path = folder + "/" + name;
    pf::logLine("Image path: " + path);
    pf::OptError error;
    auto png = pf::image::encodePNG(image, &error);
    if (png) error = pf::writeFileAtomically(path, std::string(png->begin(), png->end()));
    if (error) pf::logLine("Error saving image to cache path? (" + path + ") - " + error->description);
    bool saved = !error && std::filesystem::exists(path, ec);
    pf::logLine(saved ? "Image saved to cache path." : "Error. Image not saved.");
    return saved;
}

pf::image::Image ChatImageUtil::blur(const pf::image::Image& image, double radius) {
    return pf::image::blur(image, radius == 0 ? 15.0 : radius);
}

pf::image::Image ChatImageUtil::previewThumbOnImage(const pf::image::Image& a, const pf::image::Image& b) {
    return pf::image::multiplyOver(a, b, 0.5);
}

pf::image::Image ChatImageUtil::tintImage(const pf::image::Image& image, const ChatColor& color) {
    if (!image.isValid()) return image;
    double scale = screenScale();
    auto scaled = pf::image::resize(image, pixels(image.width() * scale), pixels(image.height() * scale));
    return pf::image::tint(scaled, color.red, color.green, color.blue, color.alpha);
}

pf::image::Image ChatImageUtil::rotateImage(const pf::image::Image& image, double degrees) {
    return pf::image::rotate(image, static_cast<int>(std::lround(degrees / 90.0)));
}

pf::image::Image ChatImageUtil::imageWithColor(const ChatColor& color, ChatSize size) {
    auto channel = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return pf::image::solid(pixels(size.width), pixels(size.height), channel(color.red), channel(color.green),
                            channel(color.blue));
}

std::optional<ChatColor> ChatImageUtil::colorWithHexString(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (c != '#') digits += c;
    }
    if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
    if (digits.size() != 6) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : digits) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<std::uint32_t>(v);
    }
    return colorWithHexValue(value);
}

ChatColor ChatImageUtil::colorWithHexValue(std::uint32_t value) {
    return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0, 1.0};
}

}  // namespace chat
