#include <gtest/gtest.h>

#include "media/media_test_support.h"
#include "platform/foundation/dispatch.h"
#include "platform/media/image_tools.h"
#include "platform/ui/application.h"
#include "support/test_support.h"

namespace {

TEST(ImageTools, LongerSideKeepsTheAspectRatioAndEnlargesSmallPictures) {
    struct Case {
        ui::Size in;
        ui::Size out;
    };
    const Case cases[] = {
        {{1000, 500}, {400, 200}},
        {{300, 600}, {200, 400}},
        {{100, 100}, {400, 400}},
    };
    for (const auto& c : cases) {
        ui::Size got = media::sizeWithLongerSide(c.in, 400);
        EXPECT_DOUBLE_EQ(got.width, c.out.width) << c.in.width << "x" << c.in.height;
        EXPECT_DOUBLE_EQ(got.height, c.out.height) << c.in.width << "x" << c.in.height;
    }
}

TEST(ImageTools, FittingNeverEnlarges) {
    EXPECT_EQ(media::sizeFittedInto({50, 40}, {128, 128}), (ui::Size{50, 40}));
    ui::Size tall = media::sizeFittedInto({512, 1024}, {128, 128});
    EXPECT_DOUBLE_EQ(tall.width, 64);
    EXPECT_DOUBLE_EQ(tall.height, 128);
}

TEST(ImageTools, ResizedPngAndJpegDecodeToTheAskedSize) {
    ui::Image source = ui::Image::filled({640, 480}, ui::Color::rgb(0x336699));
    ui::Image resized = media::resizedImage(source, {800, 800});
    auto png = media::decodeImage(media::encodePng(resized));
    ASSERT_TRUE(png.image) << png.error->description;
    EXPECT_EQ(png.image->size(), (ui::Size{800, 800}));
    auto jpeg = media::decodeImage(media::encodeJpeg(media::resizedImage(source, {200, 100}), 80));
    ASSERT_TRUE(jpeg.image);
    EXPECT_EQ(jpeg.image->size(), (ui::Size{200, 100}));
}

TEST(ImageTools, BytesThatAreNotAPictureGiveAnError) {
    const media::Bytes cases[] = {{}, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}, {0x89, 'P', 'N', 'G', 0, 0}};
    for (const auto& bytes : cases) {
        auto decoded = media::decodeImage(bytes);
        EXPECT_FALSE(decoded.image);
        ASSERT_TRUE(decoded.error);
        EXPECT_EQ(decoded.error->domain, media::kImageErrorDomain);
    }
}

TEST(ImageTools, ThumbnailOfAFileFitsAndTheAsyncOneAnswersOnTheMainQueue) {
    testing_support::TempDir dir;
    std::string path = dir.file("big.jpg");
    ASSERT_TRUE(media_testing::writePicture(path, 1200, 900, "JPEG"));
    auto thumb = media::thumbnailFromFile(path, {200, 200});
    ASSERT_TRUE(thumb.image);
    EXPECT_EQ(thumb.image->size(), (ui::Size{200, 150}));

    ui::Application::shared();
    std::optional<media::DecodedImage> answer;
    bool onMain = false;
    media::thumbnailAsync(path, {100, 100}, [&](media::DecodedImage d) {
        onMain = pf::isMainThread();
        answer = std::move(d);
    });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answer.has_value(); }));
    EXPECT_TRUE(onMain);
    ASSERT_TRUE(answer->image);
    EXPECT_EQ(answer->image->size(), (ui::Size{100, 75}));

    std::optional<media::DecodedImage> missing;
    media::thumbnailAsync(dir.file("none.jpg"), {100, 100}, [&](media::DecodedImage d) { missing = std::move(d); });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return missing.has_value(); }));
    EXPECT_FALSE(missing->image);
    EXPECT_TRUE(missing->error);
}

}  // namespace
