// Pictures named by other members, decoded for rows: what one decode may cost, and many rows asking at once.
#include "support/hostile_pictures.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>
#include <memory>
#include <vector>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/image_decode_budget.h"
#include "platform/ui/image.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes jpegOfColour(int hue, int side = 300) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(hue % 360, 200, 200));
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 80);
    return Bytes(out.begin(), out.end());
}

// A 622 KB progressive CMYK picture whose decode would hold 317 MB is refused from its header, at the
// size a row shows and whole; one of the same kind that costs little still shows.
TEST(ImageDecodeTest, PictureCostlierToDecodeThanTheBudgetIsRefused) {
    const Bytes costly = testing_support::progressiveJpeg(6200, 6400, 4);
    const Bytes modest = testing_support::progressiveJpeg(640, 660, 4);
    ASSERT_FALSE(costly.empty());
    auto view = [](const Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
    EXPECT_FALSE(ui::Image::fromBytes(view(costly), ui::Size{480, 360}));
    EXPECT_FALSE(ui::Image::fromBytes(view(costly)));
    auto shown = ui::Image::fromBytes(view(modest), ui::Size{480, 360});
    ASSERT_TRUE(shown);
    EXPECT_LE(shown->size().width, 480);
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
