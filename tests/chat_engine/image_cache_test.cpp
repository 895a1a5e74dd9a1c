// Picture helpers, the message-picture memory cache and the profile image
// cache (keys, sized and circular variants, profile ownership, downloads from
// the embedded back end's stored files).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <set>

#include "backend/services.h"
#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_fixture.h"
#include "chat_engine/chat_image_cache.h"
#include "chat_engine/chat_image_download_manager.h"
#include "chat_engine/chat_image_util.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_uploads_controller.h"
#include "http/loopback_server.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/http/media_origins.h"
#include "support/test_support.h"
#include "support/hostile_pictures.h"

namespace {

using chat::ChatDiskImageCache;
using chat::ChatImageUtil;
using chat::ChatSize;

TEST(ChatImageUtilTest, FittingNeverEnlargesAndRoundsRatiosToSinglePrecision) {
    // The scale is the smaller of the two side ratios, limited to 1. For 1024 x 512 in 128 x 128
    // it is 0.125, giving 128 x 64. For 50 x 40 it would be 2.56, so the size stays as it is.
    struct Case {
        ChatSize size, bounds, expected;
    } cases[] = {
        {{1024, 512}, {128, 128}, {128, 64}},
        {{50, 40}, {128, 128}, {50, 40}},
        {{512, 1024}, {128, 128}, {64, 128}},
        {{1000, 500}, {120, 120}, {1000 * double(0.12f), 500 * double(0.12f)}},
    };
    for (const auto& c : cases) {
        auto fitted = ChatImageUtil::fitSize(c.size, c.bounds);
        EXPECT_DOUBLE_EQ(fitted.width, c.expected.width) << c.size.width << "x" << c.size.height;
        EXPECT_DOUBLE_EQ(fitted.height, c.expected.height) << c.size.width << "x" << c.size.height;
    }
    // In single precision 0.12 is stored slightly below its decimal value, so the width ends just
    // under 120. Code that expects the bound to be hit exactly would be wrong.
    EXPECT_LT(ChatImageUtil::fitSize({1000, 500}, {120, 120}).width, 120);
    // Only the width decides here: 50 / 200 = 0.25, so the height becomes 25 and the bound of 80
    // has no effect. A picture without height has no usable proportions, and the bounds come back
    // unchanged.
    EXPECT_EQ(ChatImageUtil::fitSizeWidth({200, 100}, {50, 80}), (ChatSize{50, 25}));
    EXPECT_EQ(ChatImageUtil::fitSizeWidth({200, 0}, {50, 80}), (ChatSize{50, 80}));

    auto scaled = ChatImageUtil::scaleImage(pf::image::solid(1024, 512, 1, 2, 3), {128, 128});
    EXPECT_EQ(scaled.width(), 128);
    EXPECT_EQ(scaled.height(), 64);
}

TEST(ChatImageUtilTest, CircleSqueezesTheWholePictureIntoHalfTheShorterSide) {
    // The pixel sizes below are points times the screen scale, so they hold for a scale of 2 only.
    ASSERT_EQ(ChatImageUtil::screenScale(), 2.0);
    // 120 x 80: a circle 40 points wide, 80 pixels at scale 2.
    auto circle = ChatImageUtil::circleImage(pf::image::solid(120, 80, 255, 0, 0));
    // The source has three bands. The fourth is the alpha that makes the outside of the circle
    // transparent: 0 in the corner, 255 in the centre.
    ASSERT_EQ(circle.bands(), 4);
    EXPECT_EQ(circle.width(), 80);
    EXPECT_EQ(circle.height(), 80);
    EXPECT_EQ(circle.pixel(0, 0)[3], 0);
    EXPECT_EQ(circle.pixel(40, 40)[3], 255);

    // The side is given in points, so 30 becomes 60 pixels. The result is square even though the
    // source is three times as wide as it is high.
    auto square = ChatImageUtil::squareImageFromImage(pf::image::solid(300, 100, 0, 0, 255), 30);
    EXPECT_EQ(square.width(), 60);
    EXPECT_EQ(square.height(), 60);

    auto blurred = ChatImageUtil::blur(pf::image::solid(40, 30, 9, 9, 9), 0);
    EXPECT_EQ(blurred.width(), 40);
    EXPECT_EQ(blurred.height(), 30);
}

// The leading # is optional. With three digits each one is doubled, so "abc" reads as aa, bb, cc.
// Other lengths, empty text and characters that are not hex digits give no colour instead of a
// default one.
TEST(ChatImageUtilTest, ColoursFromHexText) {
    struct Case {
        const char* text;
        std::optional<chat::ChatColor> expected;
    } cases[] = {
        {"#abc", chat::ChatColor{0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0, 1}},
        {"abc", chat::ChatColor{0xaa / 255.0, 0xbb / 255.0, 0xcc / 255.0, 1}},
        {"#74BD91", chat::ChatColor{0x74 / 255.0, 0xbd / 255.0, 0x91 / 255.0, 1}},
        {"74bd91", chat::ChatColor{0x74 / 255.0, 0xbd / 255.0, 0x91 / 255.0, 1}},
        {"#abcd", std::nullopt},
        {"", std::nullopt},
        {"zzzzzz", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ChatImageUtil::colorWithHexString(c.text), c.expected) << c.text;
    // The numeric form takes red from the highest of its three bytes, and the result is opaque.
    EXPECT_EQ(ChatImageUtil::colorWithHexValue(0xff0000), (chat::ChatColor{1, 0, 0, 1}));
}

// A picture of w x h whose four quadrants have the given RGBA colours
// (top left, top right, bottom left, bottom right).
pf::image::Image quadrants(int w, int h, const std::array<std::array<std::uint8_t, 4>, 4>& colours) {
    pf::image::Bytes rgba;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The index is 2 for the lower half plus 1 for the right half. In a 16 x 16 picture
            // the pixel at (12, 3) gives 0 * 2 + 1 = 1, the top right colour. With odd sides the
            // middle row and column count as lower and right.
            const auto& c = colours[std::size_t((y >= h / 2) * 2 + (x >= w / 2))];
            rgba.insert(rgba.end(), c.begin(), c.end());
        }
    }
    return pf::image::fromRGBA(w, h, rgba);
}

void expectPixel(const pf::image::Image& image, int x, int y, std::array<double, 4> expected, const std::string& what) {
    auto px = image.pixel(x, y);
    // Ends the helper before the loop could read a missing band, so pictures checked here need an
    // alpha band. The comparison below allows a difference of 1, because blending and resampling
    // round.
    ASSERT_EQ(px.size(), 4u) << what;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(px[i], expected[i], 1.0) << what << " band " << i;
}

struct PixelCase {
    const char* what;
    int x, y;
    std::array<double, 4> rgba;
};
void expectPixels(const pf::image::Image& image, std::initializer_list<PixelCase> cases) {
    for (const auto& c : cases) expectPixel(image, c.x, c.y, c.rgba, c.what);
}

TEST(ChatImageUtilTest, TintMultipliesTheColourWhereThePictureIsDrawnAtScreenScale) {
    ASSERT_EQ(ChatImageUtil::screenScale(), 2.0);
    // 16 x 16: white, mid grey, transparent and half-transparent white quadrants.
    auto icon = quadrants(16, 16, {{{255, 255, 255, 255}, {128, 128, 128, 255}, {0, 0, 0, 0}, {255, 255, 255, 128}}});
    // The picture is drawn in points, so 16 pixels become 32 at scale 2. The centres of the
    // quadrants then lie at 8 and 24, which are the positions sampled below.
    auto tinted = ChatImageUtil::tintImage(icon, chat::ChatColor{1, 0.5, 0, 1});
    ASSERT_EQ(tinted.width(), 32);
    ASSERT_EQ(tinted.height(), 32);
    // At half alpha the masked colour c is multiplied over a picture that covers only half. Alpha
    // is 0.5 + 0.5 * 0.5 = 0.75, or 192. Each band is (0.5 * c + 0.25) / 0.75: 1 gives 255, 0.5
    // gives 170 and 0 gives 85.
    expectPixels(tinted, {
                             {"white takes the colour", 8, 8, {255, 128, 0, 255}},
                             {"grey darkens it", 24, 8, {128, 64, 0, 255}},
                             {"nothing drawn stays clear", 8, 24, {0, 0, 0, 0}},
                             // Half covered: the colour's multiply blends with the picture's own half.
                             {"half alpha", 24, 24, {255, 170, 85, 192}},
                         });
    // Half opacity in the colour keeps half of the picture's own colour.
    expectPixel(ChatImageUtil::tintImage(icon, chat::ChatColor{0, 0, 0, 0.5}), 8, 8, {128, 128, 128, 255},
                "half black");
}

TEST(ChatImageUtilTest, PreviewThumbKeepsTheFirstPicturesSizeAndMultipliesItOverTheSecond) {
    auto veil = pf::image::solid(10, 6, 128, 128, 128);
    // The second picture lies in the top left corner at its own size, and the first is multiplied
    // over it at half opacity. Red becomes 255 * (0.5 + 0.5 * 128 / 255), about 192. Beside the 4
    // x 4 thumb only the grey remains, with alpha 128.
    auto thumb = ChatImageUtil::previewThumbOnImage(veil, pf::image::solid(4, 4, 255, 0, 0));
    // The size is kept in pixels here and not multiplied by the screen scale, unlike with
    // tintImage.
    ASSERT_EQ(thumb.width(), 10);
    ASSERT_EQ(thumb.height(), 6);
    expectPixels(thumb, {
                            {"over the thumb: red darkened by half the grey", 1, 1, {192, 0, 0, 255}},
                            {"thumb's last pixel", 3, 3, {192, 0, 0, 255}},
                            {"beside the thumb: the grey at half alpha", 4, 0, {128, 128, 128, 128}},
                            {"below the thumb", 1, 5, {128, 128, 128, 128}},
                        });

    // A second picture larger than the first is cut to the first's size.
    auto cut =
        ChatImageUtil::previewThumbOnImage(pf::image::solid(3, 2, 255, 255, 255), pf::image::solid(50, 40, 0, 0, 255));
    EXPECT_EQ(cut.width(), 3);
    EXPECT_EQ(cut.height(), 2);
    expectPixel(cut, 2, 1, {0, 0, 255, 255}, "white multiplies to the picture below");
}

TEST(ChatImageUtilTest, RotationTurnsClockwiseByQuarterTurns) {
    // 30 x 20 with a white top-left quadrant: where it ends up shows the turn.
    auto picture = quadrants(30, 20, {{{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}}});
    // A clockwise quarter turn moves (x, y) to (height - 1 - y, x), so the mark at (2, 2) in the
    // 30 x 20 picture goes to (17, 2). Angles outside 0 to 359 wrap around: -90 acts as 270 and
    // 450 as 90. 89 is rounded to the nearest quarter turn.
    struct Case {
        double degrees;
        int width, height;
        int markX, markY;  // a pixel inside the turned white quadrant
    } cases[] = {
        {0, 30, 20, 2, 2},    {90, 20, 30, 17, 2},  {180, 30, 20, 27, 17}, {270, 20, 30, 2, 27},
        {-90, 20, 30, 2, 27}, {450, 20, 30, 17, 2}, {89, 20, 30, 17, 2},
    };
    for (const auto& c : cases) {
        auto turned = ChatImageUtil::rotateImage(picture, c.degrees);
        EXPECT_EQ(turned.width(), c.width) << c.degrees;
        EXPECT_EQ(turned.height(), c.height) << c.degrees;
        expectPixel(turned, c.markX, c.markY, {255, 255, 255, 255}, "mark at " + std::to_string(c.degrees));
    }
}

TEST(ChatImageCacheTest, FullCacheEvictsTheEntryReadLongestAgo) {
    chat::ChatImageCache cache;
    auto picture = pf::image::solid(2, 2, 0, 0, 0);
    // Fills the cache exactly to its limit of 50, so nothing has been evicted yet and the next new
    // key has to push one out.
    for (int i = 0; i < 50; ++i) cache.addImage(picture, "k" + std::to_string(i));
    EXPECT_EQ(cache.count(), 50u);
    ASSERT_TRUE(cache.getImage("k0"));  // k0 read now: k1 is the oldest
    EXPECT_FALSE(cache.getImage("absent"));
    cache.addImage(picture, "k50");
    EXPECT_EQ(cache.count(), 50u);
    EXPECT_TRUE(cache.getImage("k0"));
    EXPECT_FALSE(cache.getImage("k1"));
    // The wrapper is shared with the cache. empty() releases the picture inside it too, so code
    // that still holds a wrapper afterwards finds an invalid image and must not draw it.
    auto wrapper = cache.getImage("k50");
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->key, "k50");
    EXPECT_EQ(wrapper->createdTime <= wrapper->lastReadTime, true);
    cache.empty();
    EXPECT_EQ(cache.count(), 0u);
    EXPECT_FALSE(wrapper->image.isValid());
}

TEST(ChatUploadsControllerTest, RegistryByIdAndAge) {
    // Counts calls to cancel, which makes visible which registry operations cancel an upload.
    struct Counting : chat::ChatUpload {
        int cancels = 0;
        void cancel() override { ++cancels; }
    };
    auto registry = std::make_shared<chat::ChatUploadsController>();
    auto first = std::make_shared<Counting>();
    first->uploadId = "u";
    auto second = std::make_shared<Counting>();
    second->uploadId = "u";
    // compare orders uploads by creation date, the earlier one being smaller. The explicit second
    // keeps the two dates from being equal.
    second->creationDate = first->creationDate + std::chrono::seconds(1);
    registry->addDataController(first);
    // Both uploads have the id "u", and the registry holds one upload per id. The later one takes
    // the place of the earlier, so one entry remains.
    registry->addDataController(second);
    ASSERT_EQ(registry->currentUploads().size(), 1u);
    EXPECT_EQ(registry->currentUploads().at("u"), second);
    // Adding an upload also sets its link back to the registry. Finishing clears that link again,
    // as the last check shows.
    EXPECT_EQ(second->uploadsController, registry);
    EXPECT_LT(first->compare(*second), 0);
    EXPECT_GT(second->compare(*first), 0);

    auto stranger = std::make_shared<Counting>();
    stranger->uploadId = "other";
    // Removing an upload that was never registered still cancels it, and the registered one stays
    // where it is.
    registry->removeDataController(stranger);
    EXPECT_EQ(stranger->cancels, 1);
    EXPECT_EQ(registry->currentUploads().size(), 1u);
    // Finishing goes through the same steps as removal: the upload is cancelled once, leaves the
    // registry and loses its link to it.
    registry->didFinishConnection(second, std::nullopt);
    EXPECT_EQ(second->cancels, 1);
    EXPECT_TRUE(registry->currentUploads().empty());
    EXPECT_FALSE(second->uploadsController);
}

TEST(ChatDiskImageCacheTest, KeysHashTheWholeAddress) {
    const std::string photo = "https://h.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media";
    // Two addresses may share a key only if they name the same resource. Scheme, host, port, path
    // encoding and query all count. Letter case in scheme and host, the fragment and a default
    // port do not. The a/b and a_b pair would collide if slashes were simply replaced by
    // underscores.
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {photo, "https://other.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media", false},
        {photo, "http://h.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media", false},
        {photo, "https://h.example/files/o/profiles/u1/photo.jpg?alt=media", false},
        {photo, "https://h.example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media&x=1", false},
        {photo, "https://h.example:8443/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media", false},
        {"https://h.example/a/b", "https://h.example/a_b", false},
        {photo, "HTTPS://H.Example/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media#top", true},
        {photo, "https://h.example:443/files/o/profiles%2Fu1%2Fphoto.jpg?alt=media", true},
        {"http://h.example:80/a", "http://h.example/a", true},
    };
    for (const auto& c : cases) {
        auto a = ChatDiskImageCache::urlAsKey(c.a), b = ChatDiskImageCache::urlAsKey(c.b);
        // Both keys have to exist before they are dereferenced below.
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(*a == *b, c.same) << c.a << " " << c.b;
        // A key is a plain file name.
        EXPECT_EQ(a->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << *a;
    }
    // In turn: no scheme, a scheme other than http or https, no host at all, no host before a
    // path, and an unescaped space. None gets a key, so callers must handle the empty result.
    for (const char* unusable : {"not an address", "file:///etc/passwd", "https://", "https:///a", "https://h.example/a b"})
        EXPECT_EQ(ChatDiskImageCache::urlAsKey(unusable), std::nullopt) << unusable;
    // A variant's key is the picture's key plus its size. The circular form needs a different name
    // at the same size, or one of the two would overwrite the other.
    EXPECT_EQ(ChatDiskImageCache::sizedKey("__a_b", 120), "__a_b_sized_120.png");
    EXPECT_NE(ChatDiskImageCache::sizedKey("__a_b", 120, true), ChatDiskImageCache::sizedKey("__a_b", 120));
}

TEST(ChatDiskImageCacheTest, WithoutADocumentsFolderPicturesStayInMemory) {
    // An empty folder path turns the disk level off, and memory alone answers.
    ChatDiskImageCache cache("");
    EXPECT_EQ(cache.cacheFolderPath(), "");
    cache.addImageToCache(pf::image::solid(200, 100, 5, 5, 5), "__a_b");
    EXPECT_TRUE(cache.getCachedImage("__a_b"));
    EXPECT_FALSE(cache.getCachedImage("__a_b", 120, false));  // variants come from the file
    cache.deleteImageFromCacheWithKey("__a_b");
    EXPECT_FALSE(cache.getCachedImage("__a_b"));
    // Guards against joining the empty folder with the cache's subfolder, which would give a path
    // at the root of the file system.
    EXPECT_FALSE(std::filesystem::exists("/profileImageCache/__a_b"));
}

class ChatDiskImageCacheFileTest : public ::testing::Test {
protected:
    chat::ChatInfo profileInfo() {
        chat::ChatInfo info;
        info.profileImageBaseURL = "https://files.example/v0/b/%@/o";
        info.storageBucket = "B";
        return info;
    }
    bool fileExists(const std::string& name) { return std::filesystem::exists(cache->cacheFolderPath() + "/" + name); }

    // Members are initialised in the order of their declaration, and the cache needs the folder's
    // path. Destruction runs in reverse, so the cache is gone before its folder is.
    testing_support::TempDir dir;
    std::shared_ptr<ChatDiskImageCache> cache = std::make_shared<ChatDiskImageCache>(dir.path(), profileInfo());
};

TEST_F(ChatDiskImageCacheFileTest, SizedAndCircularVariantsAreDerivedOnceAndKeptApart) {
    cache->addImageToCache(pf::image::solid(400, 300, 0, 200, 0), "__a_b");
    EXPECT_TRUE(fileExists("__a_b"));
    // Asking for a size derives the variant from the stored original: 120 / 400 = 0.3, so 400 x
    // 300 becomes 120 x 90. The result is also written to disk under the sized key.
    auto square = cache->getCachedImage("__a_b", 120, false);
    ASSERT_TRUE(square);
    EXPECT_EQ(square->width(), 120);
    EXPECT_EQ(square->height(), 90);
    EXPECT_TRUE(fileExists("__a_b_sized_120.png"));
    auto again = cache->getCachedImage("__a_b", 120, false);
    ASSERT_TRUE(again);
    // The same raw handle means the same picture object: the second request neither decoded the
    // file nor scaled again.
    EXPECT_EQ(again->raw(), square->raw());  // from memory

    // The circular variant of the same size is its own entry.
    auto circle = cache->getCachedImage("__a_b", 120, true);
    ASSERT_TRUE(circle);
    EXPECT_EQ(circle->bands(), 4);
    // The circle spans the shorter side of the 120 x 90 variant: 90 / 2 = 45 points, which is 90
    // pixels at scale 2.
    EXPECT_EQ(circle->width(), 90);
    EXPECT_TRUE(fileExists(ChatDiskImageCache::sizedKey("__a_b", 120, true)));
    // Asked for again after the circle was made: three bands show that the circular entry did not
    // take the plain one's place in memory.
    EXPECT_EQ(cache->getCachedImage("__a_b", 120, false)->bands(), 3);

    // A fresh cache finds the variant on disk.
    ChatDiskImageCache reopened(dir.path());
    auto fromDisk = reopened.getCachedImage("__a_b", 120, true);
    ASSERT_TRUE(fromDisk);
    EXPECT_EQ(fromDisk->width(), 90);
    EXPECT_FALSE(reopened.getCachedImage("__absent", 120, false));
    EXPECT_FALSE(reopened.getCachedImage("__absent"));
}

TEST_F(ChatDiskImageCacheFileTest, RefreshingAProfileDropsOnlyItsOwnEntries) {
    auto info = profileInfo();
    auto keyOf = [&](const std::optional<std::string>& address) { return *ChatDiskImageCache::urlAsKey(*address); };
    auto picture = pf::image::solid(200, 200, 1, 1, 1);
    std::vector<std::string> others;
    // u10 and u1_x begin with the id that is refreshed below. Matching by prefix instead of by the
    // profile's exact keys would delete their pictures as well.
    for (const char* id : {"u10", "u1_x", "u2"}) {
        for (const auto& address : {chat::profileImageURLOf(info, id), chat::profileThumbImageURLOf(info, id)}) {
            cache->addImageToCache(picture, keyOf(address));
            others.push_back(keyOf(address));
        }
        // Called for its side effect: it writes the circular variant's file, which must also
        // survive the refresh of u1.
        cache->getCachedImage(keyOf(chat::profileThumbImageURLOf(info, id)), 120, true);
        others.push_back(ChatDiskImageCache::sizedKey(keyOf(chat::profileThumbImageURLOf(info, id)), 120, true));
    }
    std::string photo = keyOf(chat::profileImageURLOf(info, "u1"));
    std::string thumb = keyOf(chat::profileThumbImageURLOf(info, "u1"));
    cache->addImageToCache(picture, photo);
    cache->getCachedImage(photo, 120, true);
    EXPECT_TRUE(fileExists(ChatDiskImageCache::sizedKey(photo, 120, true)));

    auto fresh = pf::image::solid(50, 50, 0, 0, 255);
    // The new picture replaces both the photo and the thumb of u1, and the variants made from the
    // old one are dropped. A variant left behind would go on showing the old picture at that size.
    cache->updateProfile("u1", fresh);
    EXPECT_FALSE(fileExists(ChatDiskImageCache::sizedKey(photo, 120, true)));
    EXPECT_EQ(cache->getCachedImage(photo)->width(), 50);
    EXPECT_EQ(cache->getCachedImage(thumb)->width(), 50);
    for (const auto& key : others) EXPECT_TRUE(fileExists(key)) << key;
    EXPECT_EQ(cache->getCachedImage(keyOf(chat::profileImageURLOf(info, "u10")))->width(), 200);

    // Memory and disk are cleared by separate calls and both are needed. With only memory cleared,
    // the next getCachedImage would load the picture from its file again.
    cache->deleteObjectsFromMemoryCacheOfProfile("u1");
    cache->deleteFilesFromDiskCacheOfProfile("u1");
    EXPECT_FALSE(cache->getCachedImage(photo));
    EXPECT_FALSE(fileExists(thumb));
    for (const auto& key : others) EXPECT_TRUE(fileExists(key)) << key;
}

class ChatDiskImageDownloadTest : public chat_testing::BackendFixture {
protected:
    // Puts the bytes into the back end's default bucket and returns the address they can be
    // downloaded from. The type is image/png whatever the bytes are, which the failure cases below
    // make use of.
    std::string stored(const std::string& path, const std::vector<std::uint8_t>& bytes) {
        auto& storage = server->services().storage();
        auto meta = storage.putObject(storage.defaultBucket(), path, bytes, "image/png");
        EXPECT_TRUE(meta);
        return server->services().downloadUrl(*meta);
    }
    std::shared_ptr<ChatDiskImageCache> cache = std::make_shared<ChatDiskImageCache>(dir.path());
};

TEST_F(ChatDiskImageDownloadTest, RequestsWhileDownloadingWaitForThePictureAndEachCompletesOnce) {
    auto png = *pf::image::encodePNG(pf::image::solid(300, 200, 200, 0, 0));
    std::string url = stored("avatars/a.png", png);
    std::vector<std::pair<int, std::optional<pf::image::Image>>> answers;
    // The first request starts the download and returns a handle. The next two find it running, so
    // they return nothing and wait for its result. Each asks for a different form: circular, plain
    // at 120, and the original size.
    auto first = cache->getImage(url, 120, true, [&](const std::string& u, const std::optional<pf::image::Image>& i) {
        EXPECT_EQ(u, url);
        answers.push_back({1, i});
    });
    auto second = cache->getImage(url, 120, false, [&](const std::string&, const std::optional<pf::image::Image>& i) {
        answers.push_back({2, i});
    });
    auto third = cache->getImage(url, [&](const std::string&, const std::optional<pf::image::Image>& i) {
        answers.push_back({3, i});
    });
    ASSERT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.size() >= 3; }, pf::Millis(20000)));
    // The loop runs a little longer after the third answer, so that a surplus callback would
    // arrive and be counted.
    pf::MainRunLoop::runFor(pf::Millis(50));
    ASSERT_EQ(answers.size(), 3u);
    std::set<int> who;
    for (const auto& [id, image] : answers) {
        who.insert(id);
        ASSERT_TRUE(image) << id;  // no early nothing for a placeholder
    }
    // Three answers with three different ids mean that each request was completed exactly once.
    EXPECT_EQ(who, (std::set<int>{1, 2, 3}));
    for (const auto& [id, image] : answers) {
        // One download serves all three forms: the circle has an alpha band, the plain variant is
        // 120 wide, and the original keeps its 300.
        if (id == 1) { EXPECT_EQ(image->bands(), 4); }
        if (id == 2) { EXPECT_EQ(image->width(), 120); }
        if (id == 3) { EXPECT_EQ(image->width(), 300); }
    }
    EXPECT_FALSE(cache->isDownloading(url));
    std::string key = *ChatDiskImageCache::urlAsKey(url);
    EXPECT_TRUE(std::filesystem::exists(cache->cacheFolderPath() + "/" + ChatDiskImageCache::sizedKey(key, 120, true)));

    // Cached now: answered at once, on this thread.
    bool atOnce = false;
    // With the variant in the cache there is no download, hence no handle, and the callback has
    // run before getImage returns. Callers have to be ready for a completion inside the call.
    EXPECT_FALSE(cache->getImage(url, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& i) {
        atOnce = i.has_value();
    }));
    EXPECT_TRUE(atOnce);
}

TEST_F(ChatDiskImageDownloadTest, FailuresCompleteOnceWithNothingAndLeaveNoEntry) {
    // Stored and served as a PNG, but the content is text, so the download succeeds and decoding
    // is what fails. The second address fails earlier, because no such object exists.
    std::string notPicture = stored("avatars/page.png", {'<', 'h', 't', 'm', 'l', '>'});
    std::string missing = server->services().baseUrl() + "/v0/b/nope/o/absent.png?alt=media";
    for (const auto& url : {notPicture, missing}) {
        int calls = 0;
        bool gotImage = false;
        ASSERT_TRUE(cache->getImage(url, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& i) {
            ++calls;
            gotImage = i.has_value();
        }));
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return calls > 0; }, pf::Millis(20000))) << url;
        pf::MainRunLoop::runFor(pf::Millis(50));
        // The variables are fresh for each address, so the count covers one request only. Exactly
        // one callback, without a picture, ends it.
        EXPECT_EQ(calls, 1) << url;
        EXPECT_FALSE(gotImage) << url;
        // After a failure nothing is left behind: neither a running download that later requests
        // would wait for, nor a cached entry.
        EXPECT_FALSE(cache->isDownloading(url));
        EXPECT_FALSE(cache->getCachedImage(*ChatDiskImageCache::urlAsKey(url)));
    }
    int calls = 0;
    // An address without a key is answered inside the call, before the main loop runs, and no
    // handle is returned.
    EXPECT_FALSE(cache->getImage("::", [&](const std::string&, const std::optional<pf::image::Image>& i) {
        ++calls;
        EXPECT_FALSE(i);
    }));
    EXPECT_EQ(calls, 1);
}

// Addresses another member chose (her contact's picture, a picture message's source) are fetched only
// from the community's storage: anything else is never requested, also not on this machine.
TEST_F(ChatDiskImageDownloadTest, PicturesOffTheCommunitysStorageAreNeverRequested) {
    auto png = *pf::image::encodePNG(pf::image::solid(64, 64, 0, 0, 255));
    // Atomic, because the server's handlers run on its own threads while the test reads the count
    // on this one.
    std::atomic<int> requests = 0;
    testing_support::LoopbackServer outside;
    outside.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(std::string(png.begin(), png.end()), "image/png");
    });
    outside.server().set_keep_alive_max_count(1);
    ASSERT_TRUE(outside.start());
    chat::ChatInfo info;
    info.profileImageBaseURL = server->services().baseUrl() + "/v0/b/%@/o";
    info.storageBucket = server->services().storage().defaultBucket();
    auto profiles = std::make_shared<ChatDiskImageCache>(dir.file("profiles"), info);

    // Her contact record names her picture outside; so does a picture message's source.
    profiles->setProfileSource("mallory", outside.url("/m.png?who=reader"));
    int answered = 0;
    // The first address belongs to the profile and leads outside through its source, the second
    // points outside directly. Both have to be answered without a picture.
    for (const auto& address : {*chat::profileThumbImageURLOf(info, "mallory"), outside.url("/direct.png")}) {
        profiles->getImage(address, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& i) {
            EXPECT_FALSE(i);
            ++answered;
        });
    }
    auto downloads = std::make_shared<chat::ChatImageDownloadManager>(dir.file("media"));
    chat::ChatMessage message;
    message.messageId = "m1";
    message.storedConversationId = "g1";
    message.mtype = "image";
    message.metadata->src = outside.url("/message.png");
    pf::OptError refused;
    downloads->downloadImage(message, {0, 0}, [&](const chat::ChatIndexPath&, const std::optional<pf::image::Image>& i,
                                                  const pf::OptError& e) {
        EXPECT_FALSE(i);
        refused = e;
        ++answered;
    });
    // Two answers from the profile cache and one from the message download make three.
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answered == 3; }, pf::Millis(20000)));
    EXPECT_TRUE(refused);

    // A picture stored through the storage service still shows.
    std::string url = stored("avatars/kept.png", png);
    std::optional<pf::image::Image> kept;
    profiles->getImage(url, [&](const std::string&, const std::optional<pf::image::Image>& i) { kept = i; });
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return kept.has_value(); }, pf::Millis(20000)));
    EXPECT_EQ(kept->width(), 64);
    // Checked last, after a permitted picture has come through, so a delayed request to the
    // outside server would have had time to arrive.
    EXPECT_EQ(requests.load(), 0);
}

// A member's picture kept elsewhere (the address its contact record names): the profile's addresses
// are served from there, and a new address is a new picture, also for a download already on its way.
TEST_F(ChatDiskImageCacheFileTest, AProfilesPictureComesFromItsSourceAndANewSourceReplacesIt) {
    auto png = [](std::uint8_t r, std::uint8_t b) {
        auto bytes = *pf::image::encodePNG(pf::image::solid(200, 200, r, 0, b));
        return std::string(bytes.begin(), bytes.end());
    };
    std::mutex mutex;
    std::condition_variable released;
    // Guarded by the mutex, since the server's thread reads it while the test changes it. As long
    // as it is true, the red picture's response is held back.
    bool holdRed = true;
    testing_support::LoopbackServer files;
    files.server().Get("/red.png", [&](const httplib::Request&, httplib::Response& res) {
        std::unique_lock lock(mutex);
        // The time limit lets the server thread finish even if the test stops early and never
        // calls release.
        released.wait_for(lock, std::chrono::seconds(20), [&] { return !holdRed; });
        res.set_content(png(255, 0), "image/png");
    });
    files.server().Get("/blue.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(png(0, 255), "image/png");
    });
    files.server().set_keep_alive_max_count(1);  // no connection left open to wait for at the end
    ASSERT_TRUE(files.start());
    // Without this permission the loopback address would count as foreign, and its pictures would
    // be refused.
    auto storage = pf::http::allowMediaFrom(files.url("/"));  // the community's storage here
    auto release = [&] {
        std::lock_guard lock(mutex);
        holdRed = false;
        released.notify_all();
    };
    auto& center = pf::NotificationCenter::defaultCenter();
    std::vector<std::string> told;
    // Declared after the list it writes to, so it is destroyed first and no notice can reach a
    // list that is already gone.
    pf::ScopedObserver observer(center, center.addObserver(ChatDiskImageCache::kProfilePictureChanged, nullptr, nullptr,
                                                           [&](const pf::Notification& n) {
                                                               told.push_back(n.userInfo.value("profileId", ""));
                                                           }));
    auto thumb = *chat::profileThumbImageURLOf(profileInfo(), "u1");
    std::string key = *ChatDiskImageCache::urlAsKey(thumb);
    auto blueIn = [](const std::optional<pf::image::Image>& image) {
        // The centre is sampled because a circular picture's corners are transparent. A missing
        // picture gives an empty list, which the size check turns into false, and the limits 10
        // and 245 leave room for rounding.
        auto pixel = image ? image->pixel(image->width() / 2, image->height() / 2) : std::vector<double>{};
        return pixel.size() >= 3 && pixel[0] < 10 && pixel[2] > 245;
    };

    cache->setProfileSource("u1", files.url("/red.png"));
    std::optional<pf::image::Image> answer;
    bool answered = false;
    cache->getImage(thumb, 120, true, [&](const std::string&, const std::optional<pf::image::Image>& image) {
        answer = image;
        answered = true;
    });
    // A newer picture while the older one is on its way: the request gets the newer one.
    cache->setProfileSource("u1", files.url("/blue.png"));
    // Red is let go only after blue has become the source, so the older download finishes late.
    // Its picture must neither answer the request nor end up in the cache.
    release();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answered; }, pf::Millis(20000)));
    EXPECT_TRUE(blueIn(answer));
    // The picture is kept under the key of the profile's own address, not under that of its
    // source. Views therefore go on using the same address when the source changes.
    EXPECT_TRUE(blueIn(cache->getCachedImage(key)));
    // One notice for each change of source, and none for the download's completion.
    EXPECT_EQ(told, (std::vector<std::string>{"u1", "u1"}));

    // The same address again is the same picture.
    cache->setProfileSource("u1", files.url("/blue.png"));
    EXPECT_EQ(told.size(), 2u);
    // After a restart the files and the address are known.
    ChatDiskImageCache reopened(dir.path(), profileInfo());
    // The new cache object was never told a source, so the address must have come from the folder.
    EXPECT_EQ(reopened.profileSource("u1"), files.url("/blue.png"));
    EXPECT_TRUE(blueIn(reopened.getCachedImage(key)));
    // No picture any more: the profile's entries go.
    cache->setProfileSource("u1", "");
    EXPECT_FALSE(cache->getCachedImage(key));
    EXPECT_FALSE(fileExists(key));
    EXPECT_FALSE(cache->profileSource("u1"));
    // Removing the source is a change as well, and it brings the third notice.
    EXPECT_EQ(told.size(), 3u);
}

}  // namespace

namespace {

// A picture of noise (it does not compress), PNG-encoded.
std::vector<std::uint8_t> noisePng(int width, int height) {
    pf::image::Bytes rgba(std::size_t(width) * height * 4);
    // A fixed start value gives the same noise, and so the same file sizes, on every run. The
    // unsigned arithmetic wraps at 32 bits by definition.
    std::uint32_t state = 12345;
    for (auto& byte : rgba) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after very few
        // steps, and a repeating pattern would compress.
        byte = std::uint8_t(state >> 24);
    }
    return *pf::image::encodePNG(pf::image::fromRGBA(width, height, rgba));
}


TEST(ChatImageCacheTest, TheCacheIsBoundedByBytesToo) {
    chat::ChatImageCache cache;
    // Each picture takes 2000 * 2000 * 3 bytes, or 12 MB. Ten are far below the limit of 50
    // entries, so only the byte limit can evict here.
    for (int i = 0; i < 10; ++i) cache.addImage(pf::image::solid(2000, 2000, 1, 2, 3), "big" + std::to_string(i));
    EXPECT_LT(cache.count(), 10u) << "ten pictures of 12 MB each stay whole";
    EXPECT_LE(cache.bytes(), cache.maxBytes);
    EXPECT_TRUE(cache.getImage("big9"));
    // One picture is removed singly and the rest together. The byte total ends at 0 only if both
    // ways subtract what was added.
    cache.deleteImage("big9");
    cache.empty();
    EXPECT_EQ(cache.bytes(), 0u);
}

// The profile pictures in memory are bounded by count and by bytes, the ones read longest ago going first.
TEST(ChatDiskImageCacheTest, TheMemoryLevelIsBoundedByCountAndBytes) {
    // Without a folder a picture that was evicted cannot come back from disk, so getCachedImage
    // shows exactly what memory holds.
    ChatDiskImageCache cache("");
    for (int i = 0; i < 60; ++i)
        cache.addImageToMemoryCache(pf::image::solid(20, 20, 1, 1, 1), "k" + std::to_string(i));
    EXPECT_EQ(cache.memoryCount(), std::size_t(cache.maxSize));
    EXPECT_TRUE(cache.getCachedImage("k59"));
    EXPECT_FALSE(cache.getCachedImage("k0"));
    ASSERT_TRUE(cache.getCachedImage("k10"));  // read now: it outlives the ones before it
    // Six pictures of 1500 * 1500 * 3 bytes, 6.75 MB each, come to 40.5 MB. The byte limit is now
    // the one that evicts, and the first of them goes while the last stays.
    for (int i = 0; i < 6; ++i)
        cache.addImageToMemoryCache(pf::image::solid(1500, 1500, 1, 1, 1), "b" + std::to_string(i));
    EXPECT_LE(cache.memoryBytes(), cache.maxMemoryBytes);
    EXPECT_TRUE(cache.getCachedImage("b5"));
    EXPECT_FALSE(cache.getCachedImage("b0"));
}

// The folder of pictures is bounded by bytes: the files written longest ago go, the profiles' sources stay.
TEST_F(ChatDiskImageCacheFileTest, TheFolderIsPrunedToItsBudget) {
    // The sources are kept in a file inside the same folder. It is left out of the total below and
    // must survive the pruning, since a profile's address could not be restored without it.
    cache->setProfileSource("u1", "https://files.example/u1.png");
    // A plain colour would compress to almost nothing and never reach the budget. Noise of 100 x
    // 100 pixels has 40,000 raw bytes, so twenty pictures far exceed 200 * 1024 = 204,800.
    auto picture = pf::image::decode(noisePng(100, 100));
    ASSERT_TRUE(picture);
    // Lowered before the first picture is added, so the pruning happens in the course of the
    // ordinary adds, with no separate call.
    cache->maxDiskBytes = 200 * 1024;
    for (int i = 0; i < 20; ++i) cache->addImageToCache(*picture, "__p" + std::to_string(i));
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(cache->cacheFolderPath(), ec))
        if (entry.path().filename() != "profile_sources.json") total += entry.file_size();
    EXPECT_LE(total, cache->maxDiskBytes);
    EXPECT_TRUE(fileExists("__p19"));
    EXPECT_FALSE(fileExists("__p0"));
    EXPECT_TRUE(fileExists("profile_sources.json"));
}

// Avatars any member can point at: one past the download cap, or one whose header claims more pixels than
// the budget, is no picture (the placeholder stays); a picture is decoded no larger than the cache keeps it.
TEST_F(ChatDiskImageDownloadTest, OversizedOrBombedAvatarsAreNoPictures) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool shown;
    };
    const Case cases[] = {
        {"past the cap", noisePng(1300, 1300), false},
        {"header bomb", testing_support::jpegHeaderBomb(800), false},
        {"large but within", *pf::image::encodePNG(pf::image::solid(3000, 1500, 1, 2, 3)), true},
    };
    // Makes sure the noise picture really is larger than the cap. If the cap were raised above its
    // size, the first case would no longer test the limit.
    ASSERT_GT(cases[0].bytes.size(), ChatDiskImageCache::kMaxDownloadBytes);
    for (const auto& c : cases) {
        std::string url = stored(std::string("avatars/") + c.name + ".png", c.bytes);
        // The outer optional tells whether the callback has run, the inner one whether it brought
        // a picture. A refusal can thus be told apart from an answer still to come.
        std::optional<std::optional<pf::image::Image>> answer;
        cache->getImage(url, [&](const std::string&, const std::optional<pf::image::Image>& i) { answer = i; });
        ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answer.has_value(); }, pf::Millis(30000))) << c.name;
        EXPECT_EQ(answer->has_value(), c.shown) << c.name;
        if (*answer) {
            // The 3000 x 1500 picture is accepted but arrives reduced, its longer side no greater
            // than kMaxSide.
            EXPECT_LE(std::max((*answer)->width(), (*answer)->height()), ChatDiskImageCache::kMaxSide);
        }
    }
}

}  // namespace
