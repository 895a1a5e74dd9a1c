#pragma once
// What decoding a picture will cost in memory and work, read from its bytes before any pixel is decoded,
// a process-wide budget that every decode reserves from, and the time one decode may run.
//
// The pixel budget alone does not bound a decode: a progressive (or multi-scan) JPEG makes the decoder
// hold every component's coefficients for the whole picture (components x pixels x 2 bytes), whatever
// size it is shown at. A 622 KB file of 6200 x 6400 in CMYK holds 317 MB while it decodes. So a decode
// is refused when its cost is over kMaxDecodeMemory, and decodes on several threads wait while those
// under way hold kDecodeMemoryAtOnce.
//
// Memory does not bound time either: every scan of a JPEG walks every block of the components it names,
// and the same scan may be sent again and again (the decoder accepts it). A 528 KB greyscale file of
// 39.7 megapixels whose one band comes 6,000 times decodes for minutes. So a JPEG's scans are counted
// and the blocks they walk summed, and a decode past kMaxJpegScans or kMaxJpegScanBlocks is refused.
// Formats this cannot price (SVG, TIFF, PDF, ...) are refused, and every decode stops at kDecodeTimeLimit.
//
// Thread-safe.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace pf {

// The most one decode may take: a picture at the pixel budget (40 megapixels) decoded whole as RGBA,
// with room for its scaled copy.
inline constexpr std::int64_t kMaxDecodeMemory = 192'000'000;
// The most the decodes under way may take together.
inline constexpr std::int64_t kDecodeMemoryAtOnce = 256'000'000;
// The most pixels a picture's header may claim.
inline constexpr std::int64_t kMaxDecodePixels = 40'000'000;
// The most scans a JPEG may hold (an encoder's progression uses about ten, twenty at most).
inline constexpr int kMaxJpegScans = 100;
// The most 8 x 8 blocks a JPEG's scans may walk together: a 40 megapixel picture's three full-size
// components walked by 16 scans each (a camera's progressive photo walks about 3 million).
inline constexpr std::int64_t kMaxJpegScanBlocks = 40'000'000 / 64 * 3 * 16;
// The longest one decode may read its picture; past it the decode is given up (a backstop: the bounds
// above keep the pictures this app takes well under it).
inline constexpr std::chrono::milliseconds kDecodeTimeLimit{20'000};

struct DecodeCost {
    std::int64_t width = 0, height = 0;
    std::int64_t memory = 0;      // bytes held at the peak
    int scans = 0;                // JPEG: scans in the file; others 0
    std::int64_t scanBlocks = 0;  // JPEG: blocks its scans walk together; others 0
};

// The cost of decoding the picture to fit within fitWidth x fitHeight (0: whole), as a JPEG decoder that
// shrinks while it decodes (by 1/2, 1/4 or 1/8) and a decoder of other formats (whole, then scaled) do.
// Nothing when the bytes are not a PNG, JPEG, GIF, BMP or WebP picture whose header this can read.
std::optional<DecodeCost> decodeCost(const std::uint8_t* data, std::size_t size, int fitWidth = 0,
                                     int fitHeight = 0);
// decodeCost(...)->memory.
std::optional<std::int64_t> decodeMemory(const std::uint8_t* data, std::size_t size, int fitWidth = 0,
                                         int fitHeight = 0);

// A share of kDecodeMemoryAtOnce held while a decode runs; given back when it goes.
class DecodeMemoryReservation {
public:
    // Nothing (at once) when bytes is over kMaxDecodeMemory; otherwise waits while the reservations
    // alive leave too little of kDecodeMemoryAtOnce (never when none is alive).
    static std::optional<DecodeMemoryReservation> reserve(std::int64_t bytes);

    DecodeMemoryReservation(DecodeMemoryReservation&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    DecodeMemoryReservation& operator=(DecodeMemoryReservation&& other) noexcept;
    DecodeMemoryReservation(const DecodeMemoryReservation&) = delete;
    DecodeMemoryReservation& operator=(const DecodeMemoryReservation&) = delete;
    ~DecodeMemoryReservation();

    // Bytes reserved by the reservations alive now (tests).
    static std::int64_t reservedNow();

private:
    explicit DecodeMemoryReservation(std::int64_t bytes) : bytes_(bytes) {}
    void release();
    std::int64_t bytes_ = 0;
};

struct DecodeRefusal {
    enum Kind { NotPriced = 1, Pixels = 2, Memory = 3, Scans = 4 } kind = NotPriced;
    std::string description;
};

// Prices the picture (decodeCost) and reserves its memory: nothing, with the reason in `refusal`, when
// the format is not priced here or the picture is past the pixel, memory, scan or block bounds above.
std::optional<DecodeMemoryReservation> reserveDecode(const std::uint8_t* data, std::size_t size, int fitWidth,
                                                     int fitHeight, DecodeRefusal* refusal = nullptr);

// The time one decode may run, from when it is made: the decoders' readers ask it before each read.
class DecodeDeadline {
public:
    DecodeDeadline();
    // True once the time is up (and from then on).
    bool passed();
    bool hasPassed() const { return passed_; }

    // Tests: decodes made while this lives have `limit` instead of kDecodeTimeLimit.
    class LimitForTests {
    public:
        explicit LimitForTests(std::chrono::milliseconds limit);
        ~LimitForTests();
        LimitForTests(const LimitForTests&) = delete;
        LimitForTests& operator=(const LimitForTests&) = delete;

    private:
        std::chrono::milliseconds previous_;
    };

private:
    std::chrono::steady_clock::time_point end_;
    bool passed_ = false;
};

}  // namespace pf
