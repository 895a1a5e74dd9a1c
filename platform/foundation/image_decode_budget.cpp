#include "platform/foundation/image_decode_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/foundation/image_info.h"

namespace pf {

namespace {

constexpr std::int64_t kBytesPerPixel = 4;  // decoders hand out RGBA (or RGB32) pictures

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

struct JpegLayout {
    std::int64_t width = 0, height = 0;
    // Coefficients of the whole picture kept while it decodes: progressive, or a first scan that does not
    // hold every component (the decoder then buffers the picture until its last scan).
    bool wholeBuffer = false;
    std::int64_t coefficientBytes = 0;
};

// The frame header and the first scan's component count; nothing when they cannot be read.
std::optional<JpegLayout> readJpegLayout(const std::uint8_t* p, std::size_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    auto be16 = [p](std::size_t o) { return std::int64_t((p[o] << 8) | p[o + 1]); };
    JpegLayout layout;
    int components = 0;
    bool framed = false;
    std::size_t pos = 2;
    while (pos + 2 <= n) {
        if (p[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = p[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (marker == 0xD9 || pos + 2 > n) return std::nullopt;
        const std::size_t len = std::size_t(be16(pos));
        if (len < 2 || len > n - pos) return std::nullopt;
        const std::uint8_t* seg = p + pos + 2;
        const std::size_t segLen = len - 2;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && !framed) {
            if (segLen < 6) return std::nullopt;
            layout.height = (seg[1] << 8) | seg[2];
            layout.width = (seg[3] << 8) | seg[4];
            components = seg[5];
            if (components < 1 || segLen < 6 + std::size_t(components) * 3 || layout.width <= 0) return std::nullopt;
            // Baseline and extended sequential Huffman frames may decode scan by scan; every other kind
            // (progressive, lossless, arithmetic) is counted as buffered whole.
            layout.wholeBuffer = !(marker == 0xC0 || marker == 0xC1);
            int hMax = 1, vMax = 1;
            for (int c = 0; c < components; ++c) {
                hMax = std::max(hMax, seg[6 + c * 3 + 1] >> 4);
                vMax = std::max(vMax, seg[6 + c * 3 + 1] & 0x0F);
            }
            const std::int64_t height = std::max<std::int64_t>(layout.height, 1);  // 0: told later (DNL)
            for (int c = 0; c < components; ++c) {
                const int h = std::max(1, seg[6 + c * 3 + 1] >> 4), v = std::max(1, seg[6 + c * 3 + 1] & 0x0F);
                // Blocks of the component, rounded up to whole units of its sampling as the decoder keeps them.
                const std::int64_t across = ceilDiv(ceilDiv(ceilDiv(layout.width * h, hMax), 8), h) * h;
                const std::int64_t down = ceilDiv(ceilDiv(ceilDiv(height * v, vMax), 8), v) * v;
                layout.coefficientBytes += across * down * 64 * 2;
            }
            framed = true;
        } else if (marker == 0xDA) {
            if (!framed || segLen < 1) return std::nullopt;
            if (seg[0] < components) layout.wholeBuffer = true;
            return layout;
        }
        pos += len;
    }
    // Cut short before its first scan: count it as costly as its kind may be.
    if (!framed) return std::nullopt;
    return layout;
}

// The largest shrink by 1, 2, 4 or 8 that keeps the picture at least as large as the fitted size.
std::int64_t jpegShrink(std::int64_t width, std::int64_t height, int fitWidth, int fitHeight) {
    if (fitWidth <= 0 || fitHeight <= 0) return 1;
    const std::int64_t most = std::min(width / fitWidth, height / fitHeight);
    std::int64_t shrink = 1;
    while (shrink < 8 && shrink * 2 <= most) shrink *= 2;
    return shrink;
}

std::int64_t fittedBytes(std::int64_t width, std::int64_t height, int fitWidth, int fitHeight) {
    if (fitWidth <= 0 || fitHeight <= 0 || (fitWidth >= width && fitHeight >= height)) return 0;
    return std::int64_t(fitWidth) * fitHeight * kBytesPerPixel;
}

struct Budget {
    std::mutex mutex;
    std::condition_variable freed;
    std::int64_t reserved = 0;
};

Budget& budget() {
    static auto* b = new Budget();  // lives for the process: decodes may run during static destruction
    return *b;
}

}  // namespace

std::optional<std::int64_t> decodeMemory(const std::uint8_t* data, std::size_t size, int fitWidth, int fitHeight) {
    if (!data) return std::nullopt;
    if (auto jpeg = readJpegLayout(data, size)) {
        const std::int64_t height = std::max<std::int64_t>(jpeg->height, 1);
        const std::int64_t shrink = jpegShrink(jpeg->width, height, fitWidth, fitHeight);
        const std::int64_t decoded = ceilDiv(jpeg->width, shrink) * ceilDiv(height, shrink) * kBytesPerPixel;
        return (jpeg->wholeBuffer ? jpeg->coefficientBytes : 0) + decoded +
               fittedBytes(jpeg->width, height, fitWidth, fitHeight);
    }
    auto info = readImageInfo(data, size);
    if (!info) return std::nullopt;
    const std::int64_t width = info->width, height = info->height;
    return width * height * kBytesPerPixel + fittedBytes(width, height, fitWidth, fitHeight);
}

std::optional<DecodeMemoryReservation> DecodeMemoryReservation::reserve(std::int64_t bytes) {
    if (bytes > kMaxDecodeMemory) return std::nullopt;
    bytes = std::max<std::int64_t>(bytes, 0);
    auto& b = budget();
    std::unique_lock lock(b.mutex);
    b.freed.wait(lock, [&] { return b.reserved == 0 || b.reserved + bytes <= kDecodeMemoryAtOnce; });
    b.reserved += bytes;
    return DecodeMemoryReservation(bytes);
}

DecodeMemoryReservation& DecodeMemoryReservation::operator=(DecodeMemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        bytes_ = other.bytes_;
        other.bytes_ = 0;
    }
    return *this;
}

DecodeMemoryReservation::~DecodeMemoryReservation() { release(); }

void DecodeMemoryReservation::release() {
    if (bytes_ == 0) return;
    auto& b = budget();
    {
        std::lock_guard lock(b.mutex);
        b.reserved -= bytes_;
    }
    bytes_ = 0;
    b.freed.notify_all();
}

std::int64_t DecodeMemoryReservation::reservedNow() {
    std::lock_guard lock(budget().mutex);
    return budget().reserved;
}

}  // namespace pf
