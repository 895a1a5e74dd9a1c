#include "platform/ui/image.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/foundation/dispatch.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/resources.h"

namespace ui {

namespace {

const QImage& nullImage() {
    static const QImage* image = new QImage();
    return *image;
}

// Reads the header first: a picture past the pixel budget is refused before any pixel is decoded. A
// valid `fitting` decodes straight to that size (JPEG shrinks while it decodes); `covering` fills it on
// both sides (as an aspect-filled view crops it) instead of fitting inside.
std::optional<Image> read(QImageReader& reader, std::optional<Size> fitting, bool covering = false) {
    reader.setAutoTransform(true);  // apply the EXIF orientation, so pictures are upright
    QSize stored = reader.size();
    if (stored.isValid() && std::int64_t(stored.width()) * stored.height() > Image::kMaxPixels) return std::nullopt;
    if (fitting && stored.isValid() && fitting->width >= 1 && fitting->height >= 1) {
        double w = fitting->width, h = fitting->height;
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) std::swap(w, h);
        double sx = w / stored.width(), sy = h / stored.height();
        double scale = std::min(1.0, covering ? std::max(sx, sy) : std::min(sx, sy));
        if (scale < 1.0)
            reader.setScaledSize(QSize(std::max(1, int(std::lround(stored.width() * scale))),
                                       std::max(1, int(std::lround(stored.height() * scale)))));
    }
    QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    return Image(std::move(image));
}

std::atomic<std::uint64_t> mainThreadDecodes{0};
std::atomic<std::uint64_t> backgroundDecodes{0};

std::optional<Image> decode(const QByteArray& data, std::optional<Size> fitting = std::nullopt, bool covering = false) {
    if (pf::isMainThread()) ++mainThreadDecodes;
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    return read(reader, fitting, covering);
}

}  // namespace

Image::Image(QImage image) : image_(std::make_shared<const QImage>(std::move(image))) {}

std::optional<Image> Image::fromBytes(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    return decode(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

std::optional<Image> Image::fromBytes(const std::vector<std::uint8_t>& bytes) {
    return fromBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Image> Image::fromFile(const std::string& path) {
    QImageReader reader(detail::qs(path));
    return read(reader, std::nullopt);
}

std::optional<Image> Image::fromBytes(std::string_view bytes, Size fitting, bool covering) {
    if (bytes.empty()) return std::nullopt;
    return decode(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), fitting, covering);
}

void Image::decodeInBackground(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size fitting,
                               std::function<void(std::optional<Image>)> done, bool covering) {
    ++backgroundDecodes;
    pf::globalQueue().async([bytes = std::move(bytes), fitting, covering, done = std::move(done)]() mutable {
        std::optional<Image> image;
        if (bytes)
            image = fromBytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), fitting,
                              covering);
        pf::mainQueue().async([image = std::move(image), done = std::move(done)] {
            if (done) done(image);
            --backgroundDecodes;
        });
    });
}

std::uint64_t Image::decodesOnMainThread() { return mainThreadDecodes.load(); }

std::uint64_t Image::decodesInBackground() { return backgroundDecodes.load(); }

std::optional<Image> Image::named(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::optional<Image>> cache;
    std::lock_guard lock(mutex);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
    std::optional<Image> image;
    if (auto path = pathForResource("images", name)) image = fromFile(*path);
    cache.emplace(name, image);
    return image;
}

Image Image::filled(Size size, Color color) {
    QImage image(std::max(1, int(size.width)), std::max(1, int(size.height)), QImage::Format_ARGB32_Premultiplied);
    image.fill(detail::toQColor(color));
    return Image(std::move(image));
}

bool Image::isNull() const { return !image_ || image_->isNull(); }

Size Image::size() const {
    if (isNull()) return {};
    return Size{double(image_->width()), double(image_->height())};
}

std::vector<std::uint8_t> Image::pngData() const {
    if (isNull()) return {};
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image_->save(&buffer, "PNG");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

Image Image::scaledTo(Size size) const {
    if (isNull()) return {};
    return Image(image_->scaled(std::max(1, int(std::ceil(size.width))), std::max(1, int(std::ceil(size.height))),
                                Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}

Color Image::pixelAt(int x, int y) const {
    if (isNull() || !image_->valid(x, y)) return Color::clearColor();
    return detail::fromQColor(image_->pixelColor(x, y));
}

const QImage& Image::qimage() const { return image_ ? *image_ : nullImage(); }

}  // namespace ui
