/*
 * Hand-builds the smallest header of each picture format and checks that pf::readImageInfo reports
 * the right format and size, or nothing at all. The byte writers append to a buffer, the format
 * builders use them to lay out one header each, and the tests feed the results to the reader. No
 * builder adds pixel data, so a size can only come from the header. For a JPEG the expected size
 * is the one after its EXIF orientation is applied.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/image_info.h"

using pf::ImageFormat;
using Bytes = std::vector<std::uint8_t>;

namespace {

void put(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}
void be16(Bytes& b, unsigned v) {
    b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)});
}
void le16(Bytes& b, unsigned v) {
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
}
void be32(Bytes& b, std::uint32_t v) {
    be16(b, v >> 16), be16(b, v & 0xFFFF);
}
void le32(Bytes& b, std::uint32_t v) {
    le16(b, v & 0xFFFF), le16(b, v >> 16);
}

// The two sizes sit at bytes 16 to 23, after the signature, the chunk length and the chunk name.
// The truncation test below relies on that layout.
Bytes png(std::uint32_t w, std::uint32_t h) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    be32(b, 13);
    put(b, "IHDR");
    be32(b, w);
    be32(b, h);
    b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});  // depth, colour, ..., CRC (unchecked)
    return b;
}

Bytes gif(unsigned w, unsigned h) {
    Bytes b;
    put(b, "GIF89a");
    le16(b, w);
    le16(b, h);
    b.insert(b.end(), {0, 0, 0});
    return b;
}

// A negative height marks rows stored top-down. The cast keeps its two's complement bits, so -20
// is written as 0xFFFFFFEC and must be read back as 20.
Bytes bmp(std::int32_t w, std::int32_t h) {
    Bytes b;
    put(b, "BM");
    le32(b, 0);
    le32(b, 0);
    le32(b, 54);
    le32(b, 40);
    le32(b, static_cast<std::uint32_t>(w));
    le32(b, static_cast<std::uint32_t>(h));
    b.resize(54, 0);
    return b;
}

// JPEG with an optional EXIF orientation and a baseline frame header after an APP0 segment.
Bytes jpeg(unsigned w, unsigned h, int orientation = 0, bool bigEndianExif = false) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0};
    // A segment length counts its own two bytes: 2 + 14 bytes of payload = 16.
    be16(b, 16);
    // The explicit count is needed because the literal contains zero bytes; without it the string
    // would end after "JFIF".
    put(b, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
    if (orientation) {
        // Offsets inside the EXIF block count from the start of this buffer, so the 8 below points
        // just past the 8-byte TIFF header, at the directory with its single entry.
        Bytes tiff;
        if (bigEndianExif) {
            put(tiff, "MM");
            be16(tiff, 42);
            be32(tiff, 8);
            be16(tiff, 1);
            // Tag 0x0112 is the orientation, type 3 a 16-bit value, count 1. A short value fills
            // the front of its 4-byte field in either byte order, so the padding comes after it.
            be16(tiff, 0x0112), be16(tiff, 3), be32(tiff, 1), be16(tiff, orientation), be16(tiff, 0);
            be32(tiff, 0);
        } else {
            put(tiff, "II");
            le16(tiff, 42);
            le32(tiff, 8);
            le16(tiff, 1);
            le16(tiff, 0x0112), le16(tiff, 3), le32(tiff, 1), le16(tiff, orientation), le16(tiff, 0);
            le32(tiff, 0);
        }
        b.insert(b.end(), {0xFF, 0xE1});
        // Two length bytes, the 6-byte "Exif" identifier and 26 bytes of TIFF data give 34.
        be16(b, static_cast<unsigned>(2 + 6 + tiff.size()));
        put(b, std::string("Exif\0\0", 6));
        b.insert(b.end(), tiff.begin(), tiff.end());
    }
    b.insert(b.end(), {0xFF, 0xC0});
    be16(b, 17);
    b.push_back(8);
    // A frame header stores the height before the width.
    be16(b, h);
    be16(b, w);
    b.insert(b.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

Bytes webpLossy(unsigned w, unsigned h) {
    Bytes b;
    put(b, "RIFF");
    le32(b, 0);
    put(b, "WEBPVP8 ");
    le32(b, 10);
    b.insert(b.end(), {0, 0, 0, 0x9D, 0x01, 0x2A});
    le16(b, w);
    le16(b, h);
    return b;
}

// Each size is stored less one in 14 bits, the width lowest: 300 x 150 packs as 299 | (149 << 14).
Bytes webpLossless(unsigned w, unsigned h) {
    Bytes b;
    put(b, "RIFF");
    le32(b, 0);
    put(b, "WEBPVP8L");
    le32(b, 5);
    b.push_back(0x2F);
    le32(b, (w - 1) | ((h - 1) << 14));
    return b;
}

// Sizes are stored less one in 24 bits, low byte first. A width of 70000 becomes 69999, bytes 6F
// 11 01, so the case below fails if the third byte is ignored.
Bytes webpExtended(unsigned w, unsigned h) {
    Bytes b;
    put(b, "RIFF");
    le32(b, 0);
    put(b, "WEBPVP8X");
    le32(b, 10);
    le32(b, 0);
    b.insert(b.end(), {std::uint8_t(w - 1), std::uint8_t((w - 1) >> 8), std::uint8_t((w - 1) >> 16)});
    b.insert(b.end(), {std::uint8_t(h - 1), std::uint8_t((h - 1) >> 8), std::uint8_t((h - 1) >> 16)});
    return b;
}

TEST(ImageInfo, ReadsSizeOfEachFormat) {
    struct Case {
        const char* what;
        Bytes bytes;
        ImageFormat format;
        int width, height;
    };
    // Orientations 6 and 8 are quarter turns and swap width and height; 1 and 3 leave them as
    // stored.
    const Case cases[] = {
        {"png", png(200, 100), ImageFormat::PNG, 200, 100},
        {"gif", gif(320, 7), ImageFormat::GIF, 320, 7},
        {"bmp", bmp(640, 480), ImageFormat::BMP, 640, 480},
        {"bmp top-down", bmp(30, -20), ImageFormat::BMP, 30, 20},
        {"jpeg", jpeg(1024, 768), ImageFormat::JPEG, 1024, 768},
        {"jpeg upright exif", jpeg(1024, 768, 1), ImageFormat::JPEG, 1024, 768},
        {"jpeg upside down", jpeg(1024, 768, 3, true), ImageFormat::JPEG, 1024, 768},
        {"jpeg turned (exif little endian)", jpeg(1024, 768, 6), ImageFormat::JPEG, 768, 1024},
        {"jpeg turned (exif big endian)", jpeg(1024, 768, 8, true), ImageFormat::JPEG, 768, 1024},
        {"webp lossy", webpLossy(300, 150), ImageFormat::WebP, 300, 150},
        {"webp lossless", webpLossless(300, 150), ImageFormat::WebP, 300, 150},
        {"webp extended", webpExtended(70000, 3), ImageFormat::WebP, 70000, 3},
    };
    for (const auto& c : cases) {
        auto info = pf::readImageInfo(c.bytes);
        ASSERT_TRUE(info.has_value()) << c.what;
        EXPECT_EQ(info->format, c.format) << c.what;
        EXPECT_EQ(info->width, c.width) << c.what;
        EXPECT_EQ(info->height, c.height) << c.what;
    }
}

TEST(ImageInfo, RejectsWhatItCannotRead) {
    Bytes truncatedJpeg = jpeg(10, 10);
    // 25 bytes end just after the frame header's precision byte, before the height.
    truncatedJpeg.resize(25);
    Bytes truncatedPng = png(10, 10);
    // 20 bytes keep the width but cut off the height.
    truncatedPng.resize(20);
    Bytes text;
    put(text, "not a picture at all, just text");
    // The oversized width, 0x80000000, is one more than a 32-bit signed int can hold.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"text", text},
        {"zero-size png", png(0, 10)},
        {"oversized png", png(0x80000000u, 10)},
        {"truncated png", truncatedPng},
        {"truncated jpeg", truncatedJpeg},
        {"zero-size gif", gif(0, 0)},
        {"jpeg signature only", {0xFF, 0xD8}},
        {"riff without webp", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}},
    };
    for (const auto& [what, bytes] : cases) EXPECT_FALSE(pf::readImageInfo(bytes).has_value()) << what;
    EXPECT_FALSE(pf::readImageInfo(nullptr, 10).has_value());
}

TEST(ImageInfo, CorruptExifIsIgnored) {
    // The index below adds up to 34, the low byte of the little-endian directory offset. It
    // changes from 8 to 240, while the TIFF block is only 26 bytes long.
    Bytes b = jpeg(40, 20, 6);
    // Point IFD0 far past the segment: the orientation reads as upright.
    b[2 + 2 + 16 + 2 + 2 + 6 + 4] = 0xF0;
    auto info = pf::readImageInfo(b);
    ASSERT_TRUE(info.has_value());
    // Orientation 6 would have given 20 x 40, so the unswapped size shows the orientation was
    // dropped while the frame header was still read.
    EXPECT_EQ(info->width, 40);
    EXPECT_EQ(info->height, 20);
}

}  // namespace
