#pragma once
// An immutable picture, cheap to copy. Decoding goes through Qt's image I/O, within the decode budget.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/image_decode_budget.h"
#include "platform/ui/color.h"
#include "platform/ui/geometry.h"

class QImage;

namespace ui {

class Image {
public:
    Image() = default;  // the null picture
    explicit Image(QImage image);

    // Decodes PNG, JPEG, GIF, BMP and WebP within the decode budget (image_decode_budget.h); nothing when
    // the bytes are not such a picture, are past the budget, or take longer than a decode may. A file is
    // read whole first, so it is priced as bytes are.
    static std::optional<Image> fromBytes(std::string_view bytes);
    static std::optional<Image> fromBytes(const std::vector<std::uint8_t>& bytes);
    static std::optional<Image> fromFile(const std::string& path);
    // Pictures whose header claims more pixels than this are refused unread (by every decode here).
    static constexpr std::int64_t kMaxPixels = pf::kMaxDecodePixels;
    // Decoded straight to fit within `fitting` pixels (never enlarged), as a cell shows it; `covering`
    // fills `fitting` on both sides instead, for a view that crops the picture to fill its frame.
    static std::optional<Image> fromBytes(std::string_view bytes, Size fitting, bool covering = false);
    // fromBytes(bytes, fitting) on a worker thread; `done` runs on the main queue with the picture or
    // nothing. Pictures of other members are decoded this way, never on the main thread. Decodes run a
    // few at a time; the same bytes asked for at the same size share one decode, and recent answers are
    // kept (a bounded cache), so rows showing a picture again do not decode it again. `source` names who
    // sent the picture (a member's id): one sender's pictures never hold every decode slot.
    static void decodeInBackground(std::shared_ptr<const std::vector<std::uint8_t>> bytes, Size fitting,
                                   std::function<void(std::optional<Image>)> done, bool covering = false,
                                   std::string source = {});
    // The most background decodes that have run at once since the process started (tests).
    static int mostBackgroundDecodesAtOnce();
    // Pictures decoded from bytes on the main thread since the process started, and background decodes
    // whose `done` has not run yet (tests read them: pictures of other members are decoded on a worker).
    static std::uint64_t decodesOnMainThread();
    static std::uint64_t decodesInBackground();
    // A picture of the app's resources (resources/images/<name>), cached.
    // Nothing when the resource is missing.
    static std::optional<Image> named(const std::string& name);
    // A plain picture of one colour (placeholders and tests).
    static Image filled(Size size, Color color);

    bool isNull() const;
    Size size() const;
    // Encoded as PNG; empty for the null picture.
    std::vector<std::uint8_t> pngData() const;
    // Stretched to exactly width x height pixels (aspect not kept).
    Image scaledTo(Size size) const;
    Color pixelAt(int x, int y) const;

    const QImage& qimage() const;
    bool operator==(const Image& other) const { return image_ == other.image_; }

private:
    std::shared_ptr<const QImage> image_;
};

}  // namespace ui
