#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "platform/foundation/image_decode_budget.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A JPEG's markers up to its first scan: frame `sof` (0xC0 baseline, 0xC2 progressive) of w x h with one
// (h, v) sampling per component, and a first scan naming `scanComponents` of them.
Bytes jpegHeader(std::uint8_t sof, int w, int h, const std::vector<std::pair<int, int>>& sampling,
                 int scanComponents) {
    Bytes b = {0xFF, 0xD8, 0xFF, sof};
    const int n = int(sampling.size());
    const int len = 8 + 3 * n;
    b.insert(b.end(), {std::uint8_t(len >> 8), std::uint8_t(len), 8, std::uint8_t(h >> 8), std::uint8_t(h),
                       std::uint8_t(w >> 8), std::uint8_t(w), std::uint8_t(n)});
    for (int c = 0; c < n; ++c)
        b.insert(b.end(), {std::uint8_t(c + 1), std::uint8_t(sampling[c].first << 4 | sampling[c].second), 0});
    const int scanLen = 6 + 2 * scanComponents;
    b.insert(b.end(), {0xFF, 0xDA, std::uint8_t(scanLen >> 8), std::uint8_t(scanLen), std::uint8_t(scanComponents)});
    for (int c = 0; c < scanComponents; ++c) b.insert(b.end(), {std::uint8_t(c + 1), 0});
    b.insert(b.end(), {0, 63, 0});
    return b;
}

// jpegHeader's first scan followed by `more` scans of the first component, each after a few bytes of
// entropy-coded data holding what may not end it: a stuffed 0xFF, a restart marker, fill bytes.
Bytes jpegScans(int w, int h, int components, int more) {
    Bytes b = jpegHeader(0xC2, w, h, std::vector<std::pair<int, int>>(std::size_t(components), {1, 1}), components);
    const Bytes data = {0x12, 0xFF, 0x00, 0xDA, 0xFF, 0xD0, 0x34, 0xFF, 0xFF};
    for (int s = 0; s < more; ++s) {
        b.insert(b.end(), data.begin(), data.end());
        b.insert(b.end(), {0xFF, 0xDA, 0, 8, 1, 1, 0, 1, 63, 0});
    }
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

Bytes png(std::uint32_t w, std::uint32_t h, std::uint8_t depth = 8) {
    Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {w, h})
        b.insert(b.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
    b.insert(b.end(), {depth, 6, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }

const std::vector<std::pair<int, int>> kCmyk = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
const std::vector<std::pair<int, int>> kRgb444 = {{1, 1}, {1, 1}, {1, 1}};
const std::vector<std::pair<int, int>> kYcc420 = {{2, 2}, {1, 1}, {1, 1}};

// What a decode holds is told by the header: a progressive or multi-scan picture holds its coefficients
// (2 bytes a sample) whatever size it is shown at; a baseline one only the pixels it decodes to, which a
// JPEG shrinks while decoding. Other formats decode whole.
TEST(ImageDecodeBudgetTest, CostIsReadFromTheHeaderAndOverTheBudgetIsRefused) {
    const std::int64_t k6200x6400 = 6200LL * 6400;
    struct Case {
        const char* name;
        Bytes bytes;
        int fitW, fitH;
        std::int64_t atLeast, atMost;
        bool allowed;
    } cases[] = {
        // The hostile member's pictures: small files, each over what one decode may take.
        {"progressive CMYK thumbnail", jpegHeader(0xC2, 6200, 6400, kCmyk, 1), 480, 360, 4 * k6200x6400 * 2,
         4 * k6200x6400 * 2 + 4'000'000, false},
        {"progressive RGB 4:4:4 thumbnail", jpegHeader(0xC2, 6200, 6400, kRgb444, 1), 480, 360, 3 * k6200x6400 * 2,
         3 * k6200x6400 * 2 + 4'000'000, false},
        // Baseline, its first scan not holding every component: buffered whole as well.
        {"baseline CMYK in one scan per component", jpegHeader(0xC0, 6200, 6400, kCmyk, 1), 480, 360,
         4 * k6200x6400 * 2, 4 * k6200x6400 * 2 + 4'000'000, false},
        // Baseline, interleaved: a thumbnail decodes at an eighth, a few megabytes.
        {"baseline CMYK interleaved thumbnail", jpegHeader(0xC0, 6200, 6400, kCmyk, 4), 480, 360, 2'000'000,
         4'000'000, true},
        {"baseline 4:2:0 whole", jpegHeader(0xC0, 6200, 6400, kYcc420, 3), 0, 0, k6200x6400 * 4,
         k6200x6400 * 4, true},
        // A camera's progressive 4:2:0 photo of 24 megapixels: 1.5 samples a pixel.
        {"progressive 4:2:0 photo thumbnail", jpegHeader(0xC2, 6000, 4000, kYcc420, 3), 480, 360, 72'000'000,
         75'000'000, true},
        {"PNG at the pixel budget, whole", png(8000, 5000), 0, 0, 160'000'000, 160'000'000, true},
        {"PNG at the pixel budget, fitted", png(8000, 5000), 480, 300, 160'000'000, 161'000'000, true},
        // 16-bit samples decode to 8 bytes a pixel.
        {"16-bit PNG at the pixel budget", png(8000, 5000, 16), 0, 0, 320'000'000, 320'000'000, false},
        {"16-bit PNG, fitted", png(4000, 4000, 16), 480, 480, 128'000'000, 130'000'000, true},
    };
    for (const auto& c : cases) {
        auto cost = pf::decodeMemory(c.bytes.data(), c.bytes.size(), c.fitW, c.fitH);
        ASSERT_TRUE(cost) << c.name;
        EXPECT_GE(*cost, c.atLeast) << c.name;
        EXPECT_LE(*cost, c.atMost) << c.name;
        auto reservation = pf::DecodeMemoryReservation::reserve(*cost);
        EXPECT_EQ(reservation.has_value(), c.allowed) << c.name;
    }
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
    const Bytes notAPicture = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(pf::decodeMemory(notAPicture.data(), notAPicture.size()));
    const Bytes cut = {0xFF, 0xD8, 0xFF, 0xC2, 0x00};
    EXPECT_FALSE(pf::decodeMemory(cut.data(), cut.size()));
}

// A JPEG's scans are counted to its end (what lies inside a scan's data does not end it) and the blocks
// they walk summed: past kMaxJpegScans, or past kMaxJpegScanBlocks however few, the decode is refused
// before it starts. Formats the budget does not price are refused too.
TEST(ImageDecodeBudgetTest, ScansPastTheirBoundsAndFormatsNotPricedAreRefused) {
    const std::int64_t blocks6200x6400 = 775LL * 800;
    struct Case {
        const char* name;
        Bytes bytes;
        int scans;
        std::int64_t scanBlocks;
        std::optional<pf::DecodeRefusal::Kind> refused;
    } cases[] = {
        {"a progression of ten scans", jpegScans(640, 480, 3, 9), 10, 80LL * 60 * 3 + 9 * 80 * 60, std::nullopt},
        {"a small picture's scans past the count", jpegScans(64, 64, 1, pf::kMaxJpegScans), pf::kMaxJpegScans + 1,
         64LL * (pf::kMaxJpegScans + 1), pf::DecodeRefusal::Scans},
        {"a large greyscale picture's twenty scans", jpegScans(6200, 6400, 1, 19), 20, blocks6200x6400 * 20,
         std::nullopt},
        {"a large greyscale picture's sixty scans", jpegScans(6200, 6400, 1, 59), 60, blocks6200x6400 * 60,
         pf::DecodeRefusal::Scans},
        {"SVG", text("<svg xmlns='http://www.w3.org/2000/svg' width='9000' height='9000'/>"), 0, 0,
         pf::DecodeRefusal::NotPriced},
        {"TIFF", {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}, 0, 0, pf::DecodeRefusal::NotPriced},
        {"PDF", text("%PDF-1.4\n1 0 obj\n"), 0, 0, pf::DecodeRefusal::NotPriced},
    };
    for (const auto& c : cases) {
        if (auto cost = pf::decodeCost(c.bytes.data(), c.bytes.size())) {
            EXPECT_EQ(cost->scans, c.scans) << c.name;
            EXPECT_EQ(cost->scanBlocks, c.scanBlocks) << c.name;
        } else {
            EXPECT_EQ(c.refused, pf::DecodeRefusal::NotPriced) << c.name;
        }
        pf::DecodeRefusal refusal;
        auto reservation = pf::reserveDecode(c.bytes.data(), c.bytes.size(), 480, 360, &refusal);
        EXPECT_EQ(!reservation, c.refused.has_value()) << c.name;
        if (c.refused && !reservation) EXPECT_EQ(refusal.kind, *c.refused) << c.name << ": " << refusal.description;
    }
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

// A decode's deadline is set when it is made (tests shorten it).
TEST(ImageDecodeBudgetTest, DeadlinePassesAfterItsLimit) {
    EXPECT_FALSE(pf::DecodeDeadline().passed());
    pf::DecodeDeadline::LimitForTests none(std::chrono::milliseconds(0));
    pf::DecodeDeadline deadline;
    EXPECT_TRUE(deadline.passed());
    EXPECT_TRUE(deadline.hasPassed());
}

// Decodes on several threads share the budget: one that would pass it waits until enough is given back,
// and runs at once when nothing else is reserved.
TEST(ImageDecodeBudgetTest, DecodesWaitForTheMemoryOthersHold) {
    auto first = pf::DecodeMemoryReservation::reserve(pf::kMaxDecodeMemory);
    ASSERT_TRUE(first);
    auto second = std::async(std::launch::async, [] {
        [[maybe_unused]] auto held = pf::DecodeMemoryReservation::reserve(pf::kDecodeMemoryAtOnce - pf::kMaxDecodeMemory + 1);
        return pf::DecodeMemoryReservation::reservedNow();
    });
    // The second cannot have reserved while the first holds its share.
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), pf::kMaxDecodeMemory);
    first.reset();
    EXPECT_EQ(second.get(), pf::kDecodeMemoryAtOnce - pf::kMaxDecodeMemory + 1);
    EXPECT_EQ(pf::DecodeMemoryReservation::reservedNow(), 0);
}

}  // namespace
