#include "platform/ui/image.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QHash>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <list>
#include <map>
#include <mutex>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/image_decode_budget.h"
#include "platform/foundation/image_info.h"
#include "platform/ui/qt_p.h"
#include "platform/ui/resources.h"

namespace ui {

namespace {

const QImage& nullImage() {
    static const QImage* image = new QImage();
    return *image;
}

// A picture's bytes as the decoder reads them: once the decode's time is up the reads stop, the decoder
// sees the data end, and the picture is given up.
class TimedBuffer final : public QBuffer {
public:
    pf::DecodeDeadline deadline;

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (deadline.passed()) return -1;
        return QBuffer::readData(data, maxSize);
    }
};

const char* formatName(pf::ImageFormat format) {
    switch (format) {
    case pf::ImageFormat::PNG: return "png";
    case pf::ImageFormat::JPEG: return "jpeg";
    case pf::ImageFormat::GIF: return "gif";
    case pf::ImageFormat::BMP: return "bmp";
    case pf::ImageFormat::WebP: return "webp";
    }
    return "";
}

std::atomic<std::uint64_t> mainThreadDecodes{0};
std::atomic<std::uint64_t> backgroundDecodes{0};

// The bytes are priced before any pixel is decoded (image_decode_budget.h): a format the budget does
// not price, a picture past the pixel budget, one whose decode would take more memory than a decode may
// or whose scans walk too many blocks is refused, and the decode waits while others hold the memory
// decodes share; it is given up when its time is up. A valid `fitting` decodes straight to that size
// (JPEG shrinks while it decodes); `covering` fills it on both sides (as an aspect-filled view crops it)
// instead of fitting inside.
std::optional<Image> decode(const QByteArray& data, std::optional<Size> fitting = std::nullopt, bool covering = false) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.constData());
    const auto info = pf::readImageInfo(bytes, std::size_t(data.size()));
    if (!info) return std::nullopt;
    TimedBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly | QIODevice::Unbuffered);  // the decoder's reads reach the deadline
    QImageReader reader(&buffer, formatName(info->format));
    reader.setAutoTransform(true);  // apply the EXIF orientation, so pictures are upright
    QSize stored = reader.size();
    QSize scaled;
    if (fitting && stored.isValid() && fitting->width >= 1 && fitting->height >= 1) {
        double w = fitting->width, h = fitting->height;
        if (reader.transformation() & QImageIOHandler::TransformationRotate90) std::swap(w, h);
        double sx = w / stored.width(), sy = h / stored.height();
        double scale = std::min(1.0, covering ? std::max(sx, sy) : std::min(sx, sy));
        if (scale < 1.0) {
            scaled = QSize(std::max(1, int(std::lround(stored.width() * scale))),
                           std::max(1, int(std::lround(stored.height() * scale))));
            reader.setScaledSize(scaled);
        }
    }
    auto reservation = pf::reserveDecode(bytes, std::size_t(data.size()), scaled.width(), scaled.height());
    if (!reservation) return std::nullopt;
    buffer.deadline = pf::DecodeDeadline();  // time waiting for memory is not the decode's
    QImage image = reader.read();
    if (image.isNull() || buffer.deadline.passed()) return std::nullopt;  // ended past its time, too
    return Image(std::move(image));
}

std::optional<Image> decodeCounted(const QByteArray& data, std::optional<Size> fitting = std::nullopt,
                                   bool covering = false) {
    if (pf::isMainThread()) ++mainThreadDecodes;
    return decode(data, fitting, covering);
}

}  // namespace

Image::Image(QImage image) : image_(std::make_shared<const QImage>(std::move(image))) {}

std::optional<Image> Image::fromBytes(std::string_view bytes) {
    if (bytes.empty()) return std::nullopt;
    return decodeCounted(QByteArray(bytes.data(), qsizetype(bytes.size())));
}

std::optional<Image> Image::fromBytes(const std::vector<std::uint8_t>& bytes) {
    return fromBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<Image> Image::fromFile(const std::string& path) {
    QFile file(detail::qs(path));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    return decode(file.readAll());
}

std::optional<Image> Image::fromBytes(std::string_view bytes, Size fitting, bool covering) {
    if (bytes.empty()) return std::nullopt;
    return decodeCounted(QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size())), fitting, covering);
}

namespace {

// Thumbnails decoded in the background, kept by what they were decoded from, and the decodes under way.
// The same picture is often named by many rows (and shown again at every reload and scroll), so it is
// decoded once, by one worker, and kept while it fits the cache; decodes run a few at a time, so rows
// cannot take every worker and the memory of many decodes at once. One sender's pictures run in one
// slot fewer than all: slow pictures of one member leave the others' (and the rest) a slot to run in.
class BackgroundDecodes {
public:
    using Done = std::function<void(std::optional<Image>)>;
    static constexpr int kAtOnce = 2;
    static constexpr int kAtOnceFromOneSource = kAtOnce - 1;
    static constexpr std::int64_t kCacheBytes = 48LL << 20;

    struct Key {
        std::size_t hash = 0;  // of the bytes, seeded per process: another member cannot aim at a collision
        std::size_t size = 0;
        int width = 0, height = 0;
        bool covering = false;
        auto operator<=>(const Key&) const = default;
    };

    static BackgroundDecodes& shared() {
        static auto* decodes = new BackgroundDecodes();  // workers may finish during static destruction
        return *decodes;
    }

    void request(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size fitting, bool covering,
                 std::string source, Done done) {
        Key key;
        if (bytes) {
            key.hash = qHashBits(bytes->data(), bytes->size(), QHashSeed::globalSeed());
            key.size = bytes->size();
        }
        key.width = int(std::lround(fitting.width));
        key.height = int(std::lround(fitting.height));
        key.covering = covering;
        std::lock_guard lock(mutex_);
        if (auto it = cached_.find(key); it != cached_.end()) {
            order_.splice(order_.end(), order_, it->second.place);  // used last
            answer(std::vector<Done>{std::move(done)}, it->second.image);
            return;
        }
        auto [waiting, first] = waiting_.try_emplace(key);
        waiting->second.push_back(std::move(done));
        if (!first) return;
        queued_.push_back({key, std::move(bytes), fitting, covering, std::move(source)});
        startQueued();
    }

    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

private:
    struct Job {
        Key key;
        std::shared_ptr<const std::vector<std::uint8_t>> bytes;
        Size fitting;
        bool covering = false;
        std::string source;  // empty: no sender named
    };
    struct Entry {
        std::optional<Image> image;
        std::int64_t cost = 0;
        std::list<Key>::iterator place;
    };

    static std::int64_t costOf(const std::optional<Image>& image) {
        if (!image) return 64;  // a refused or broken picture is remembered too, so it is not tried again
        return std::int64_t(image->qimage().sizeInBytes()) + 64;
    }

    // The answers go to the main queue, never inline: a caller's callback may touch what it is setting up.
    static void answer(std::vector<Done> dones, const std::optional<Image>& image) {
        pf::mainQueue().async([dones = std::move(dones), image] {
            for (const auto& done : dones) {
                if (done) done(image);
                --backgroundDecodes;
            }
        });
    }

    // With mutex_ held: the first queued job whose sender has a slot left.
    void startQueued() {
        while (running_ < kAtOnce) {
            auto next = std::find_if(queued_.begin(), queued_.end(), [this](const Job& job) {
                auto it = runningFrom_.find(job.source);
                return job.source.empty() || it == runningFrom_.end() || it->second < kAtOnceFromOneSource;
            });
            if (next == queued_.end()) return;
            Job job = std::move(*next);
            queued_.erase(next);
            ++running_;
            if (!job.source.empty()) ++runningFrom_[job.source];
            mostAtOnce_ = std::max(mostAtOnce_, running_);
            pf::globalQueue().async([this, job = std::move(job)] {
                std::optional<Image> image;
                if (job.bytes)
                    image = Image::fromBytes(
                        std::string_view(reinterpret_cast<const char*>(job.bytes->data()), job.bytes->size()),
                        job.fitting, job.covering);
                finished(job.key, job.source, std::move(image));
            });
        }
    }

    void finished(const Key& key, const std::string& source, std::optional<Image> image) {
        std::lock_guard lock(mutex_);
        --running_;
        if (auto it = runningFrom_.find(source); it != runningFrom_.end() && --it->second == 0) runningFrom_.erase(it);
        std::vector<Done> dones;
        if (auto it = waiting_.find(key); it != waiting_.end()) {
            dones = std::move(it->second);
            waiting_.erase(it);
        }
        keep(key, image);
        answer(std::move(dones), image);
        startQueued();
    }

    // With mutex_ held: the least recently used thumbnails go first when the cache is full.
    void keep(const Key& key, const std::optional<Image>& image) {
        const std::int64_t cost = costOf(image);
        if (cost > kCacheBytes / 4) return;
        order_.push_back(key);
        cached_[key] = Entry{image, cost, std::prev(order_.end())};
        bytes_ += cost;
        while (bytes_ > kCacheBytes && !order_.empty()) {
            auto oldest = cached_.find(order_.front());
            bytes_ -= oldest->second.cost;
            cached_.erase(oldest);
            order_.pop_front();
        }
    }

    mutable std::mutex mutex_;
    std::map<Key, Entry> cached_;
    std::list<Key> order_;  // least recently used first
    std::int64_t bytes_ = 0;
    std::map<Key, std::vector<Done>> waiting_;
    std::deque<Job> queued_;
    int running_ = 0;
    std::map<std::string, int> runningFrom_;  // decodes under way by sender
    int mostAtOnce_ = 0;
};

}  // namespace

void Image::decodeInBackground(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size fitting,
                               std::function<void(std::optional<Image>)> done, bool covering, std::string source) {
    ++backgroundDecodes;
    BackgroundDecodes::shared().request(std::move(bytes), fitting, covering, std::move(source), std::move(done));
}

int Image::mostBackgroundDecodesAtOnce() { return BackgroundDecodes::shared().mostAtOnce(); }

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
