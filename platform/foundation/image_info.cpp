/*
 * Finds a picture's format and pixel size from header fields alone. readImageInfo wraps the bytes
 * in a Reader and tries one parser after another; each checks its signature first and returns
 * nothing on a mismatch, so the next gets its turn. Sizes found pass through make, which refuses
 * empty or oversized ones. JPEG needs a walk along its segments, because its size sits at no fixed
 * offset, and the walk picks up the EXIF orientation on the way.
 */
#include "platform/foundation/image_info.h"

#include <cstring>
#include <limits>

namespace pf {
namespace {

// A view of bytes it does not own. The be and le getters do not check bounds, so a caller must
// first cover the range with has; matches checks for itself.
struct Reader {
    const std::uint8_t* p;
    std::size_t n;
    // Subtracts instead of adding off + len, which could wrap for huge offsets. With n = 10, off =
    // 8 and len = 4, it compares 4 <= 2 and refuses.
    bool has(std::size_t off, std::size_t len) const { return off <= n && len <= n - off; }
    std::uint32_t be16(std::size_t o) const { return (p[o] << 8) | p[o + 1]; }
    std::uint32_t le16(std::size_t o) const { return p[o] | (p[o + 1] << 8); }
    std::uint32_t be32(std::size_t o) const {
        return (std::uint32_t(p[o]) << 24) | (std::uint32_t(p[o + 1]) << 16) | (std::uint32_t(p[o + 2]) << 8) |
               p[o + 3];
    }
    std::uint32_t le32(std::size_t o) const {
        return p[o] | (std::uint32_t(p[o + 1]) << 8) | (std::uint32_t(p[o + 2]) << 16) |
               (std::uint32_t(p[o + 3]) << 24);
    }
    std::uint32_t le24(std::size_t o) const {
        return p[o] | (std::uint32_t(p[o + 1]) << 8) | (std::uint32_t(p[o + 2]) << 16);
    }
    bool matches(std::size_t o, const char* text) const {
        std::size_t len = std::strlen(text);
        return has(o, len) && std::memcmp(p + o, text, len) == 0;
    }
};

// Takes 64-bit sides so that an unsigned 32-bit header value above the int range is refused here
// instead of turning negative in the cast.
std::optional<ImageInfo> make(ImageFormat f, std::int64_t w, std::int64_t h) {
    constexpr std::int64_t kMax = std::numeric_limits<int>::max();
    if (w <= 0 || h <= 0 || w > kMax || h > kMax) return std::nullopt;
    return ImageInfo{f, static_cast<int>(w), static_cast<int>(h)};
}

std::optional<ImageInfo> readPng(const Reader& r) {
    static const std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The signature takes 8 bytes and the chunk length 4, which puts the IHDR type at 12, the
    // width at 16 and the height at 20, ending at byte 24.
    if (!r.has(0, 24) || std::memcmp(r.p, kSig, 8) != 0 || !r.matches(12, "IHDR")) return std::nullopt;
    return make(ImageFormat::PNG, r.be32(16), r.be32(20));
}

std::optional<ImageInfo> readGif(const Reader& r) {
    if (!r.has(0, 10) || !(r.matches(0, "GIF87a") || r.matches(0, "GIF89a"))) return std::nullopt;
    return make(ImageFormat::GIF, r.le16(6), r.le16(8));
}

std::optional<ImageInfo> readBmp(const Reader& r) {
    if (!r.has(0, 18) || !r.matches(0, "BM")) return std::nullopt;
    // The info header's own size tells the layouts apart: 12 means unsigned 16-bit sides, the
    // larger ones hold signed 32-bit sides.
    const std::uint32_t dib = r.le32(14);
    if (dib == 12) {
        if (!r.has(0, 22)) return std::nullopt;
        return make(ImageFormat::BMP, r.le16(18), r.le16(20));
    }
    if (dib < 16 || !r.has(0, 26)) return std::nullopt;
    const auto w = static_cast<std::int32_t>(r.le32(18));
    const auto h = static_cast<std::int32_t>(r.le32(22));  // negative: rows stored top-down
    // Widened before negating, since -2147483648 has no positive 32-bit counterpart; make then
    // refuses the result as too large. A negative width is refused there too.
    return make(ImageFormat::BMP, w, h < 0 ? -static_cast<std::int64_t>(h) : h);
}

std::optional<ImageInfo> readWebp(const Reader& r) {
    if (!r.has(0, 16) || !r.matches(0, "RIFF") || !r.matches(8, "WEBP")) return std::nullopt;
    if (r.matches(12, "VP8 ")) {
        if (!r.has(0, 30) || r.p[23] != 0x9D || r.p[24] != 0x01 || r.p[25] != 0x2A) return std::nullopt;
        // The low 14 bits are the side; the top two hold a scaling hint and are masked off.
        return make(ImageFormat::WebP, r.le16(26) & 0x3FFF, r.le16(28) & 0x3FFF);
    }
    if (r.matches(12, "VP8L")) {
        if (!r.has(0, 25) || r.p[20] != 0x2F) return std::nullopt;
        // Both sides are stored less one, 14 bits each, width lowest. 0x4C03F gives 63 + 1 = 64
        // wide and 19 + 1 = 20 high.
        const std::uint32_t bits = r.le32(21);
        return make(ImageFormat::WebP, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (r.matches(12, "VP8X")) {
        if (!r.has(0, 30)) return std::nullopt;
        return make(ImageFormat::WebP, std::int64_t(r.le24(24)) + 1, std::int64_t(r.le24(27)) + 1);
    }
    return std::nullopt;
}

// EXIF orientation (tag 0x0112 of IFD0) inside an APP1 segment; 1 when absent.
int exifOrientation(const Reader& seg) {
    if (!seg.matches(0, "Exif") || !seg.has(0, 6 + 8)) return 1;
    // Offsets inside the TIFF data count from its own start, after "Exif" and two more bytes,
    // hence a second Reader.
    const Reader tiff{seg.p + 6, seg.n - 6};
    bool little;
    if (tiff.matches(0, "II"))
        little = true;
    else if (tiff.matches(0, "MM"))
        little = false;
    else
        return 1;
    auto u16 = [&](std::size_t o) { return little ? tiff.le16(o) : tiff.be16(o); };
    auto u32 = [&](std::size_t o) { return little ? tiff.le32(o) : tiff.be32(o); };
    if (u16(2) != 42) return 1;
    const std::size_t ifd = u32(4);
    if (!tiff.has(ifd, 2)) return 1;
    const std::size_t count = u16(ifd);
    for (std::size_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count: with ifd = 8, entry 1 starts at
        // 22. A directory cut short yields 1, so damaged EXIF data does not cost the picture its
        // size.
        const std::size_t e = ifd + 2 + i * 12;
        if (!tiff.has(e, 12)) return 1;
        // Type 3 is a 16-bit value, stored in the first two bytes of the entry's value field in
        // either byte order.
        if (u16(e) == 0x0112 && u16(e + 2) == 3) {
            const int v = static_cast<int>(u16(e + 8));
            return v >= 1 && v <= 8 ? v : 1;
        }
    }
    return 1;
}

std::optional<ImageInfo> readJpeg(const Reader& r) {
    if (!r.has(0, 3) || r.p[0] != 0xFF || r.p[1] != 0xD8) return std::nullopt;
    int orientation = 1;
    std::size_t pos = 2;
    // At the top of each round pos stands on a marker's 0xFF; any other byte there means the chain
    // is broken.
    while (r.has(pos, 2)) {
        if (r.p[pos] != 0xFF) return std::nullopt;
        const std::uint8_t marker = r.p[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no payload
        if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame header before the scan
        if (!r.has(pos, 2)) return std::nullopt;
        // The length counts its own two bytes, so less than 2 is invalid, and the payload is len -
        // 2 bytes from pos + 2.
        const std::size_t len = r.be16(pos);
        if (len < 2 || !r.has(pos, len)) return std::nullopt;
        const Reader seg{r.p + pos + 2, len - 2};
        // 0xC0 to 0xCF start a frame, except C4 (Huffman tables), C8 (reserved) and CC (arithmetic
        // coding conditioning).
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!seg.has(0, 5)) return std::nullopt;
            std::int64_t h = seg.be16(1), w = seg.be16(3);
            // Orientations 5 to 8 include a quarter turn: 4000 x 3000 stored with orientation 6 is
            // reported as 3000 x 4000.
            if (orientation >= 5) std::swap(w, h);
            return make(ImageFormat::JPEG, w, h);
        }
        // Once an orientation other than 1 is found, later APP1 segments, which may hold no EXIF
        // at all, cannot reset it.
        if (marker == 0xE1 && orientation == 1) orientation = exifOrientation(seg);
        pos += len;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ImageInfo> readImageInfo(const std::uint8_t* data, std::size_t size) {
    if (!data) return std::nullopt;
    const Reader r{data, size};
    if (auto i = readPng(r)) return i;
    if (auto i = readJpeg(r)) return i;
    if (auto i = readGif(r)) return i;
    if (auto i = readWebp(r)) return i;
    return readBmp(r);
}

std::optional<ImageInfo> readImageInfo(const std::vector<std::uint8_t>& bytes) {
    return readImageInfo(bytes.data(), bytes.size());
}

}  // namespace pf
