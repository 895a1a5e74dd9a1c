/*
 * Decodes, resizes and encodes pictures. The decoding calls all end in readBytes, which gives back
 * either an image or an error; the file variant first reads the whole file into memory. When a
 * size limit is given, the picture's header is read first so the decoder can be asked for the
 * final size. The async calls run their synchronous counterparts on the global queue and post the
 * result to the main queue. Nothing is shared between calls.
 */
#include "platform/media/image_tools.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QFile>
#include <QImageWriter>
#include <cmath>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/image_info.h"

namespace media {

namespace {

// Code 1 means the bytes gave no picture, 2 that the file could not be opened.
pf::Error imageError(int code, std::string description) {
    return pf::Error{kImageErrorDomain, code, std::move(description)};
}

// A null image and a failed write both give an empty vector, so callers must test for empty before
// using the result.
std::vector<std::uint8_t> encode(const ui::Image& image, const char* format, int quality) {
    if (image.isNull()) return {};
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image.qimage())) return {};
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Through ui::Image, so every decode here is priced and bounded in time as the screens' are.
DecodedImage readBytes(const Bytes& bytes, std::optional<ui::Size> maxSize) {
    if (bytes.empty()) return {std::nullopt, imageError(1, "no picture bytes")};
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto info = pf::readImageInfo(bytes);
    if (!maxSize || !info) {
        auto decoded = ui::Image::fromBytes(view);
        if (!decoded) return {std::nullopt, imageError(1, "not a picture, or past the decode budget")};
        return {std::move(decoded), std::nullopt};
    }
    // The header's size is upright (the orientation may swap the sides), as the decoded picture is.
    ui::Size target = sizeFittedInto(ui::Size{double(info->width), double(info->height)}, *maxSize);
    // Rounding can reach zero for very long shapes: 4000x10 fitted into 100x100 is 100x0.25, which
    // rounds to a height of 0 and is raised to 1.
    int w = std::max(1, int(std::lround(target.width))), h = std::max(1, int(std::lround(target.height)));
    auto decoded = ui::Image::fromBytes(view, ui::Size{double(w), double(h)});
    if (!decoded) return {std::nullopt, imageError(1, "not a picture, or past the decode budget")};
    // The size passed to the decoder is compared with what came back, and a second scaling is paid
    // for only when they differ.
    if (decoded->size().width != w || decoded->size().height != h) decoded = resizedImage(*decoded, {double(w), double(h)});
    return {std::move(decoded), std::nullopt};
}

}  // namespace

ui::Image resizedImage(const ui::Image& image, ui::Size size) {
    if (image.isNull()) return image;
    int w = std::max(1, int(std::lround(size.width))), h = std::max(1, int(std::lround(size.height)));
    return ui::Image(image.qimage().scaled(w, h, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

// 400x200 with side 100 has r = 2 and gives 100x50; 200x400 has r = 0.5 and gives 50x100. An empty
// size has no ratio, so it becomes a square.
ui::Size sizeWithLongerSide(ui::Size size, double side) {
    if (size.width <= 0 || size.height <= 0) return {side, side};
    float r = float(size.width / size.height);
    if (size.width > size.height) return {side, double(float(side) / r)};
    return {double(r * float(side)), side};
}

// The height test sees the height already scaled by the width step. 400x300 into 200x100 first
// becomes 200x150, then about 133x100.
ui::Size sizeFittedInto(ui::Size size, ui::Size bounds) {
    double w = size.width, h = size.height;
    if (w > bounds.width) {
        double r = double(float(bounds.width / w));
        w *= r;
        h *= r;
    }
    if (h > bounds.height) {
        double r = double(float(bounds.height / h));
        w *= r;
        h *= r;
    }
    return {w, h};
}

std::vector<std::uint8_t> encodePng(const ui::Image& image) {
    // Quality -1 leaves the setting to Qt's default.
    return encode(image, "png", -1);
}

std::vector<std::uint8_t> encodeJpeg(const ui::Image& image, int quality) {
    return encode(image, "jpeg", quality);
}

DecodedImage decodeImage(const Bytes& bytes) {
    return readBytes(bytes, std::nullopt);
}

DecodedImage thumbnailFromBytes(const Bytes& bytes, ui::Size maxSize) {
    return readBytes(bytes, maxSize);
}

DecodedImage thumbnailFromFile(const std::string& path, ui::Size maxSize) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return {std::nullopt, imageError(2, "cannot read the picture file: " + path)};
    const QByteArray data = file.readAll();
    return readBytes(Bytes(data.begin(), data.end()), maxSize);
}

void decodeImageAsync(std::shared_ptr<const Bytes> bytes, std::function<void(DecodedImage)> done) {
    // The task owns its share of the bytes, so the caller may drop its pointer at once.
    pf::globalQueue().async([bytes = std::move(bytes), done = std::move(done)] {
        DecodedImage result =
            bytes ? decodeImage(*bytes) : DecodedImage{std::nullopt, imageError(1, "no picture bytes")};
        pf::mainQueue().async([result = std::move(result), done] { done(result); });
    });
}

void thumbnailAsync(std::string path, ui::Size maxSize, std::function<void(DecodedImage)> done) {
    pf::globalQueue().async([path = std::move(path), maxSize, done = std::move(done)] {
        DecodedImage result = thumbnailFromFile(path, maxSize);
        pf::mainQueue().async([result = std::move(result), done] { done(result); });
    });
}

}  // namespace media
