#include "platform/foundation/image_decode_budget.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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
    int scans = 0;
    std::int64_t scanBlocks = 0;
};

// The next marker at or after pos: entropy-coded data, stuffed bytes, restart markers and fill bytes
// (and stray bytes between segments, which the decoder skips too) are passed over. n when there is none.
std::size_t nextMarker(const std::uint8_t* p, std::size_t n, std::size_t pos) {
    while (pos < n) {
        const void* ff = std::memchr(p + pos, 0xFF, n - pos);
        if (!ff) return n;
        pos = std::size_t(static_cast<const std::uint8_t*>(ff) - p);
        while (pos + 1 < n && p[pos + 1] == 0xFF) ++pos;
        if (pos + 1 >= n) return n;
        const std::uint8_t marker = p[pos + 1];
        if (marker != 0x00 && !(marker >= 0xD0 && marker <= 0xD7)) return pos;
        pos += 2;
    }
    return n;
}

// The frame header, the first scan's component count, and every scan with the blocks it walks; nothing
// when the frame cannot be read. Counting stops once past kMaxJpegScans.
std::optional<JpegLayout> readJpegLayout(const std::uint8_t* p, std::size_t n) {
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
    auto be16 = [p](std::size_t o) { return std::int64_t((p[o] << 8) | p[o + 1]); };
    JpegLayout layout;
    int components = 0;
    std::array<std::int64_t, 256> blocksOf{};  // by component id
    bool framed = false;
    std::size_t pos = 2;
    while (pos + 2 <= n) {
        if (p[pos] != 0xFF) {
            pos = nextMarker(p, n, pos);
            continue;
        }
        const std::uint8_t marker = p[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (marker == 0xD9 || pos + 2 > n) break;
        const std::size_t len = std::size_t(be16(pos));
        if (len < 2 || len > n - pos) break;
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
                blocksOf[seg[6 + c * 3]] = across * down;
                layout.coefficientBytes += across * down * 64 * 2;
            }
            framed = true;
        } else if (marker == 0xDA) {
            if (!framed || segLen < 1 || segLen < 1 + std::size_t(seg[0]) * 2) return std::nullopt;
            if (layout.scans == 0 && seg[0] < components) layout.wholeBuffer = true;
            ++layout.scans;
            for (int c = 0; c < seg[0]; ++c) layout.scanBlocks += blocksOf[seg[1 + c * 2]];
            if (layout.scans > kMaxJpegScans) break;
            pos = nextMarker(p, n, pos + len);
            continue;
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

std::int64_t fittedBytes(std::int64_t width, std::int64_t height, int fitWidth, int fitHeight,
                         std::int64_t bytesPerPixel = kBytesPerPixel) {
    if (fitWidth <= 0 || fitHeight <= 0 || (fitWidth >= width && fitHeight >= height)) return 0;
    return std::int64_t(fitWidth) * fitHeight * bytesPerPixel;
}

// What the decoders hand out for a pixel of a format other than JPEG: 16-bit PNG samples stay 16-bit
// (8 bytes with alpha); a GIF's or an animated WebP's frames are laid over a canvas kept beside the picture.
std::int64_t bytesPerPixel(const ImageInfo& info, const std::uint8_t* p, std::size_t n) {
    switch (info.format) {
    case ImageFormat::PNG:
        return n > 24 && p[24] == 16 ? 8 : kBytesPerPixel;
    case ImageFormat::GIF:
        return 2 * kBytesPerPixel;
    case ImageFormat::WebP:
        return n > 20 && std::memcmp(p + 12, "VP8X", 4) == 0 && (p[20] & 0x02) ? 2 * kBytesPerPixel
                                                                                : kBytesPerPixel;
    default:
        return kBytesPerPixel;
    }
}

std::atomic<std::int64_t> decodeTimeLimitMs{kDecodeTimeLimit.count()};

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

std::optional<DecodeCost> decodeCost(const std::uint8_t* data, std::size_t size, int fitWidth, int fitHeight) {
    if (!data) return std::nullopt;
    DecodeCost cost;
    if (auto jpeg = readJpegLayout(data, size)) {
        const std::int64_t height = std::max<std::int64_t>(jpeg->height, 1);
        const std::int64_t shrink = jpegShrink(jpeg->width, height, fitWidth, fitHeight);
        const std::int64_t decoded = ceilDiv(jpeg->width, shrink) * ceilDiv(height, shrink) * kBytesPerPixel;
        cost.width = jpeg->width;
        cost.height = height;
        cost.memory = (jpeg->wholeBuffer ? jpeg->coefficientBytes : 0) + decoded +
                      fittedBytes(jpeg->width, height, fitWidth, fitHeight);
        cost.scans = jpeg->scans;
        cost.scanBlocks = jpeg->scanBlocks;
        return cost;
    }
    auto info = readImageInfo(data, size);
    if (!info || info->format == ImageFormat::JPEG) return std::nullopt;
    const std::int64_t perPixel = bytesPerPixel(*info, data, size);
    cost.width = info->width;
    cost.height = info->height;
    cost.memory = cost.width * cost.height * perPixel + fittedBytes(cost.width, cost.height, fitWidth, fitHeight, perPixel);
    return cost;
}

std::optional<std::int64_t> decodeMemory(const std::uint8_t* data, std::size_t size, int fitWidth, int fitHeight) {
    auto cost = decodeCost(data, size, fitWidth, fitHeight);
    if (!cost) return std::nullopt;
    return cost->memory;
}

std::optional<DecodeMemoryReservation> reserveDecode(const std::uint8_t* data, std::size_t size, int fitWidth,
                                                     int fitHeight, DecodeRefusal* refusal) {
    auto refuse = [refusal](DecodeRefusal::Kind kind, std::string why) -> std::optional<DecodeMemoryReservation> {
        if (refusal) *refusal = DecodeRefusal{kind, std::move(why)};
        return std::nullopt;
    };
    const auto cost = decodeCost(data, size, fitWidth, fitHeight);
    if (!cost) return refuse(DecodeRefusal::NotPriced, "not a PNG, JPEG, GIF, BMP or WebP picture whose header can be read");
    if (cost->width * cost->height > kMaxDecodePixels)
        return refuse(DecodeRefusal::Pixels, "the picture claims " + std::to_string(cost->width * cost->height) + " pixels, more than " +
                      std::to_string(kMaxDecodePixels));
    if (cost->scans > kMaxJpegScans || cost->scanBlocks > kMaxJpegScanBlocks)
        return refuse(DecodeRefusal::Scans, "the picture's scans walk more than " + std::to_string(kMaxJpegScanBlocks) +
                      " blocks or number more than " + std::to_string(kMaxJpegScans));
    auto reservation = DecodeMemoryReservation::reserve(cost->memory);
    if (!reservation)
        return refuse(DecodeRefusal::Memory, "decoding the picture would take " + std::to_string(cost->memory) + " bytes, more than " +
                      std::to_string(kMaxDecodeMemory));
    return reservation;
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

DecodeDeadline::DecodeDeadline()
    : end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(decodeTimeLimitMs.load())) {}

bool DecodeDeadline::passed() {
    if (!passed_ && std::chrono::steady_clock::now() >= end_) passed_ = true;
    return passed_;
}

DecodeDeadline::LimitForTests::LimitForTests(std::chrono::milliseconds limit)
    : previous_(decodeTimeLimitMs.exchange(limit.count())) {}

DecodeDeadline::LimitForTests::~LimitForTests() { decodeTimeLimitMs = previous_.count(); }

}  // namespace pf
