#include <gtest/gtest.h>

#include <vips/vips.h>

#include "platform/foundation/image_decode_budget.h"
#include "platform/image/image.h"
#include "support/hostile_pictures.h"

namespace {

using namespace pf::image;

Image roundTrip(const Image& image) {
    auto png = encodePNG(image);
    EXPECT_TRUE(png);
    auto back = decode(*png);
    EXPECT_TRUE(back);
    return *back;
}

TEST(ImageTest, FitSquareCropAndBlurKeepTheirSizes) {
    Image wide = roundTrip(solid(200, 100, 10, 200, 30));
    EXPECT_EQ(wide.width(), 200);
    EXPECT_EQ(wide.height(), 100);

    struct Case {
        int maxW, maxH, w, h;
    } cases[] = {{50, 50, 50, 25}, {400, 400, 200, 100}, {100, 10, 20, 10}};
    for (const auto& c : cases) {
        Image f = fit(wide, c.maxW, c.maxH);
        EXPECT_EQ(f.width(), c.w) << c.maxW << "x" << c.maxH;
        EXPECT_EQ(f.height(), c.h) << c.maxW << "x" << c.maxH;
    }
    Image square = squareCrop(wide);
    EXPECT_EQ(square.width(), 100);
    EXPECT_EQ(square.height(), 100);
    Image blurred = blur(wide, 3);
    EXPECT_EQ(blurred.width(), 200);
    EXPECT_NEAR(blurred.pixel(100, 50)[1], 200, 3);  // integer mask rounding
}

TEST(ImageTest, CircleIsTransparentOutside) {
    Image c = circle(solid(200, 100, 255, 0, 0));
    ASSERT_EQ(c.bands(), 4);
    EXPECT_EQ(c.width(), 100);
    EXPECT_EQ(c.pixel(0, 0)[3], 0);
    EXPECT_EQ(c.pixel(50, 50)[3], 255);
    EXPECT_EQ(c.pixel(50, 50)[0], 255);
    Image again = roundTrip(c);
    EXPECT_EQ(again.bands(), 4);
    auto jpeg = encodeJPEG(c);  // flattened: JPEG has no alpha
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(decode(*jpeg)->bands(), 3);
}

// JPEG bytes of the picture tagged with an EXIF orientation.
Bytes jpegWithOrientation(const Image& image, int orientation) {
    VipsImage* tagged = nullptr;
    EXPECT_EQ(vips_copy(static_cast<VipsImage*>(image.raw()), &tagged, nullptr), 0);
    vips_image_set_int(tagged, "orientation", orientation);
    void* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(vips_jpegsave_buffer(tagged, &buf, &len, nullptr), 0);
    g_object_unref(tagged);
    Bytes bytes(static_cast<std::uint8_t*>(buf), static_cast<std::uint8_t*>(buf) + len);
    g_free(buf);
    return bytes;
}

TEST(ImageTest, DecodeTurnsThePictureUpright) {
    Bytes bytes = jpegWithOrientation(solid(40, 20, 0, 0, 255), 6);  // rotate 90 degrees to show
    auto upright = decode(bytes);
    ASSERT_TRUE(upright);
    EXPECT_EQ(upright->width(), 20);
    EXPECT_EQ(upright->height(), 40);
}

TEST(ImageTest, NonPicturesAreErrors) {
    pf::OptError error;
    EXPECT_FALSE(decode(Bytes{'<', 'h', 't', 'm', 'l', '>'}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "image");
    error.reset();
    EXPECT_FALSE(decode(Bytes{}, &error));
    EXPECT_TRUE(error);
    EXPECT_FALSE(encodePNG(Image{}));
}

}  // namespace

namespace {

TEST(ImageTest, ResizeSqueezesAndCircleMaskKeepsTheWholePicture) {
    Image wide = solid(120, 80, 0, 255, 0);
    Image squeezed = resize(wide, 80, 80);
    EXPECT_EQ(squeezed.width(), 80);
    EXPECT_EQ(squeezed.height(), 80);
    Image odd = resize(solid(1000, 500, 1, 2, 3), 120, 60);
    EXPECT_EQ(odd.width(), 120);
    EXPECT_EQ(odd.height(), 60);

    Image masked = circleMask(squeezed);
    ASSERT_EQ(masked.bands(), 4);
    EXPECT_EQ(masked.width(), 80);
    EXPECT_EQ(masked.pixel(0, 0)[3], 0);
    EXPECT_EQ(masked.pixel(79, 79)[3], 0);
    EXPECT_EQ(masked.pixel(40, 40)[3], 255);
    EXPECT_EQ(masked.pixel(40, 40)[1], 255);
}

TEST(ImageTest, ThumbnailFitsWithoutEnlargingAndTurnsUpright) {
    Bytes jpeg = jpegWithOrientation(solid(400, 200, 9, 9, 9), 6);

    struct Case {
        int maxW, maxH, w, h;
    } cases[] = {{120, 120, 60, 120}, {1000, 1000, 200, 400}, {50, 400, 50, 100}};
    for (const auto& c : cases) {
        auto t = thumbnail(jpeg, c.maxW, c.maxH);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->width(), c.w) << c.maxW << "x" << c.maxH;
        EXPECT_EQ(t->height(), c.h) << c.maxW << "x" << c.maxH;
    }
    pf::OptError error;
    EXPECT_FALSE(thumbnail(Bytes{'n', 'o', 'p', 'e'}, 10, 10, &error));
    EXPECT_TRUE(error);
}

}  // namespace

namespace {

// A JPEG whose frame header is rewritten to claim width x height, cut after `keep` bytes of its data.
Bytes jpegClaiming(int width, int height, std::size_t keep) {
    auto jpeg = encodeJPEG(solid(64, 64, 200, 10, 10));
    EXPECT_TRUE(jpeg);
    Bytes bytes = *jpeg;
    for (std::size_t i = 0; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = std::uint8_t(height >> 8), bytes[i + 6] = std::uint8_t(height);
            bytes[i + 7] = std::uint8_t(width >> 8), bytes[i + 8] = std::uint8_t(width);
            break;
        }
    }
    if (keep < bytes.size()) bytes.resize(keep);
    return bytes;
}

// A picture's header is read before its pixels: one claiming more than the budget is refused at once, and
// data that is broken or cut short is an error rather than a grey picture, for a decode and a thumbnail.
TEST(ImageTest, PicturesPastThePixelBudgetOrCutShortAreRefused) {
    Bytes whole = *encodeJPEG(solid(64, 64, 200, 10, 10));
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"whole", whole, true},
        {"header bomb", jpegClaiming(12000, 12000, 800), false},
        {"header bomb, data whole", jpegClaiming(12000, 12000, SIZE_MAX), false},
        {"cut short", jpegClaiming(64, 64, whole.size() / 2), false},
    };
    for (const auto& c : cases) {
        pf::OptError error;
        auto decoded = decode(c.bytes, &error);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.what;
        EXPECT_EQ(error.has_value(), !c.ok) << c.what;
        error.reset();
        auto small = thumbnail(c.bytes, 100, 100, &error);
        EXPECT_EQ(small.has_value(), c.ok) << c.what;
        EXPECT_EQ(error.has_value(), !c.ok) << c.what;
    }
}

}  // namespace

namespace {

// A small file can cost far more to decode than its pixels: a progressive picture keeps every component's
// coefficients for the whole picture while it decodes, whatever size it is shown at. Such a picture past
// what one decode may take is refused from its header; the same kind, smaller, still decodes.
TEST(ImageTest, PicturesCostlierToDecodeThanTheBudgetAreRefused) {
    const Bytes costly = testing_support::progressiveJpeg(6200, 6400, 4);  // 622 KB, 317 MB to decode
    const Bytes modest = testing_support::progressiveJpeg(640, 660, 4);
    ASSERT_FALSE(costly.empty());
    ASSERT_LT(costly.size(), 1'000'000u);
    pf::OptError error;
    EXPECT_FALSE(thumbnail(costly, 240, 240, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 3) << error->description;
    error.reset();
    EXPECT_FALSE(decode(costly, &error));
    EXPECT_TRUE(error);
    auto small = thumbnail(modest, 240, 240);
    ASSERT_TRUE(small);
    EXPECT_LE(std::max(small->width(), small->height()), 240);
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

}  // namespace

namespace {

// A small file can take minutes to decode: each scan of a JPEG walks every block of the picture, and the
// same scan may be sent again and again. Past the scans' bounds, a picture is refused before it decodes,
// as a picture in a format the budget does not price (a drawing of many shapes can render for a minute)
// is. Every decode stops at its time limit.
TEST(ImageTest, PicturesSlowToDecodeAreRefusedAndDecodesEndAtTheirTimeLimit) {
    const Bytes ok = *encodeJPEG(solid(64, 64, 200, 10, 10));
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='64'>";
    for (int i = 0; i < 20; ++i) svg += "<circle cx='32' cy='32' r='" + std::to_string(i + 1) + "'/>";
    svg += "</svg>";
    struct Case {
        const char* what;
        Bytes bytes;
        int code;
    } cases[] = {
        {"one scan sent 60 times more over 40 megapixels", testing_support::repeatedScanJpeg(6200, 6400, 60), 4},
        {"a small picture's scan sent 120 times more", testing_support::repeatedScanJpeg(64, 64, 120), 4},
        {"a drawing", Bytes(svg.begin(), svg.end()), 1},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.what;
        pf::OptError error;
        EXPECT_FALSE(thumbnail(c.bytes, 240, 240, &error)) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, c.code) << c.what << ": " << error->description;
        error.reset();
        EXPECT_FALSE(decode(c.bytes, &error)) << c.what;
        EXPECT_TRUE(error) << c.what;
    }
    // The same kind of picture with the scans an encoder writes decodes.
    EXPECT_TRUE(thumbnail(testing_support::repeatedScanJpeg(6200, 6400, 0), 240, 240));
    {
        pf::DecodeDeadline::LimitForTests none(std::chrono::milliseconds(0));
        pf::OptError error;
        EXPECT_FALSE(thumbnail(ok, 32, 32, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 5) << error->description;
        error.reset();
        EXPECT_FALSE(decode(ok, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, 5) << error->description;
    }
    EXPECT_TRUE(thumbnail(ok, 32, 32));
    EXPECT_TRUE(decode(ok));
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

}  // namespace
