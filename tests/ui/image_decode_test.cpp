// Pictures named by other members, decoded for rows: what one decode may cost, and many rows asking at once.
#include "support/hostile_pictures.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/image_decode_budget.h"
#include "platform/ui/image.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes encoded(int hue, int side, const char* format) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(hue % 360, 200, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 80);
    return Bytes(out.begin(), out.end());
}

Bytes jpegOfColour(int hue, int side = 300) { return encoded(hue, side, "JPEG"); }

std::string_view view(const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// A 622 KB progressive CMYK picture whose decode would hold 317 MB is refused from its header, at the
// size a row shows and whole; one of the same kind that costs little still shows.
TEST(ImageDecodeTest, PictureCostlierToDecodeThanTheBudgetIsRefused) {
    const Bytes costly = testing_support::progressiveJpeg(6200, 6400, 4);
    const Bytes modest = testing_support::progressiveJpeg(640, 660, 4);
    ASSERT_FALSE(costly.empty());
    EXPECT_FALSE(ui::Image::fromBytes(view(costly), ui::Size{480, 360}));
    EXPECT_FALSE(ui::Image::fromBytes(view(costly)));
    auto shown = ui::Image::fromBytes(view(modest), ui::Size{480, 360});
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->size().width, 480);
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

// Time bounds a decode too: a picture whose scans would walk too many blocks is refused before it
// decodes, so is a format the budget does not price, and a decode ends at its time limit. A file is
// priced as bytes are.
TEST(ImageDecodeTest, PicturesSlowToDecodeAreRefusedAndDecodesEndAtTheirTimeLimit) {
    const Bytes repeated = testing_support::repeatedScanJpeg(6200, 6400, 60);
    const Bytes icon = encoded(40, 64, "ICO"), pixmap = encoded(40, 64, "XPM");
    ASSERT_FALSE(repeated.empty());
    ASSERT_FALSE(icon.empty());
    ASSERT_FALSE(pixmap.empty());
    for (const auto* bytes : {&repeated, &icon, &pixmap}) {
        EXPECT_FALSE(ui::Image::fromBytes(view(*bytes), ui::Size{480, 360}));
        EXPECT_FALSE(ui::Image::fromBytes(view(*bytes)));
    }
    EXPECT_TRUE(ui::Image::fromBytes(view(testing_support::repeatedScanJpeg(6200, 6400, 0)), ui::Size{480, 360}));

    testing_support::TempDir dir;
    const std::string costly = dir.file("costly.jpg");
    const Bytes progressive = testing_support::progressiveJpeg(6200, 6400, 4);
    std::ofstream(costly, std::ios::binary).write(reinterpret_cast<const char*>(progressive.data()),
                                                  std::streamsize(progressive.size()));
    EXPECT_FALSE(ui::Image::fromFile(costly));

    const Bytes ok = jpegOfColour(200);
    {
        pf::DecodeDeadline::LimitForTests none(std::chrono::milliseconds(0));
        EXPECT_FALSE(ui::Image::fromBytes(view(ok), ui::Size{100, 100}));
        EXPECT_FALSE(ui::Image::fromBytes(view(ok)));
    }
    EXPECT_TRUE(ui::Image::fromBytes(view(ok), ui::Size{100, 100}));
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

// Rows naming the same picture share one decode and its answer (also rows set up again later); rows
// naming many pictures decode them a few at a time, never one worker each.
TEST(ImageDecodeTest, RowsShareDecodesAndDecodeAFewAtATime) {
    auto same = std::make_shared<const Bytes>(jpegOfColour(10));
    std::vector<std::optional<ui::Image>> answers;
    auto ask = [&](const std::shared_ptr<const Bytes>& bytes) {
        ui::Image::decodeInBackground(bytes, ui::Size{120, 120},
                                      [&](std::optional<ui::Image> image) { answers.push_back(image); });
    };
    for (int row = 0; row < 24; ++row) ask(same);
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.size() == 24; }, std::chrono::seconds(60)));
    ask(std::make_shared<const Bytes>(*same));  // the same bytes again, held elsewhere
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.size() == 25; }, std::chrono::seconds(60)));
    ASSERT_TRUE(answers.front());
    EXPECT_LE(answers.front()->size().width, 120);
    for (const auto& answer : answers) EXPECT_TRUE(answer && *answer == *answers.front());

    answers.clear();
    for (int hue = 0; hue < 16; ++hue) ask(std::make_shared<const Bytes>(jpegOfColour(hue * 20 + 1, 900)));
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return answers.size() == 16; }, std::chrono::seconds(120)));
    for (const auto& answer : answers) EXPECT_TRUE(answer);
    EXPECT_GE(ui::Image::mostBackgroundDecodesAtOnce(), 1);
    EXPECT_LE(ui::Image::mostBackgroundDecodesAtOnce(), 2);
}

}  // namespace

namespace {

// A member's pictures that take long to decode hold one decode slot at most: another member's picture
// is decoded meanwhile. (Here the sender's decodes are held by the memory the test keeps.)
TEST(ImageDecodeTest, OneSendersSlowPicturesLeaveTheOthersASlot) {
    const Bytes slow = testing_support::progressiveJpeg(4000, 4128, 3);  // about 100 MB to decode
    ASSERT_FALSE(slow.empty());
    auto held = pf::DecodeMemoryReservation::reserve(pf::kMaxDecodeMemory);
    ASSERT_TRUE(held);
    int slowAnswered = 0;
    std::optional<bool> other;
    for (int i = 0; i < 4; ++i) {
        auto bytes = slow;
        bytes.push_back(std::uint8_t(i));  // each its own picture
        ui::Image::decodeInBackground(
            std::make_shared<const Bytes>(std::move(bytes)), ui::Size{480, 360},
            [&](std::optional<ui::Image>) { ++slowAnswered; }, false, "mallory");
    }
    ui::Image::decodeInBackground(
        std::make_shared<const Bytes>(jpegOfColour(77)), ui::Size{120, 120},
        [&](std::optional<ui::Image> image) { other = image.has_value(); }, false, "bruno");
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return other.has_value(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(*other);
    EXPECT_EQ(slowAnswered, 0);
    held.reset();
    ASSERT_TRUE(pf::MainRunLoop::runUntil([&] { return slowAnswered == 4; }, std::chrono::seconds(240)));
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

}  // namespace
