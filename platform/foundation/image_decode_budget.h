#pragma once
// What decoding a picture will cost in memory, read from its header before any pixel is decoded, and a
// process-wide budget that every decode reserves from.
//
// The pixel budget alone does not bound a decode: a progressive (or multi-scan) JPEG makes the decoder
// hold every component's coefficients for the whole picture (components x pixels x 2 bytes), whatever
// size it is shown at. A 622 KB file of 6200 x 6400 in CMYK holds 317 MB while it decodes. So a decode
// is refused when its cost is over kMaxDecodeMemory, and decodes on several threads wait while those
// under way hold kDecodeMemoryAtOnce.
//
// Thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace pf {

// The most one decode may take: a picture at the pixel budget (40 megapixels) decoded whole as RGBA,
// with room for its scaled copy.
inline constexpr std::int64_t kMaxDecodeMemory = 192'000'000;
// The most the decodes under way may take together.
inline constexpr std::int64_t kDecodeMemoryAtOnce = 256'000'000;

// The bytes a decode of the picture holds at its peak when it is decoded to fit within
// fitWidth x fitHeight (0: whole), as a JPEG decoder that shrinks while it decodes (by 1/2, 1/4 or 1/8)
// and a decoder of other formats (whole, then scaled) do. Nothing when the header is not a PNG, JPEG,
// GIF, BMP or WebP one this can read.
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

}  // namespace pf
