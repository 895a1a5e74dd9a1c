#pragma once
// The group picture choice of the group creator and the modify screen: the picture library, then the
// circular square cropping screen; the cropped picture goes to the screen's block. Cancelling either
// step leaves the screen's picture as it was. And the two PNG sizes a group picture is uploaded in.
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/media/crop_view_controller.h"
#include "platform/ui/image.h"
#include "platform/ui/view_controller.h"

class MyChatPictureChoice : public media::CropViewControllerDelegate,
                            public std::enable_shared_from_this<MyChatPictureChoice> {
public:
    using Chosen = std::function<void(const ui::Image& image)>;
    explicit MyChatPictureChoice(Chosen chosen) : chosen_(std::move(chosen)) {}

    // Opens the picture library over the presenter; the presenter keeps this object while it shows.
    void start(ui::ViewController& presenter);

    void cropViewControllerDidCropToImage(media::CropViewController& controller, const ui::Image& image, ui::Rect,
                                          int) override;
    void cropViewControllerDidCropToCircularImage(media::CropViewController& controller, const ui::Image& image,
                                                  ui::Rect, int) override;

    // The 800 x 800 and 200 x 200 PNGs of the picture; nothing for either without one.
    using Bytes = std::optional<std::vector<std::uint8_t>>;
    static std::pair<Bytes, Bytes> encode(const std::optional<ui::Image>& image);

private:
    void cropped(media::CropViewController& controller, const ui::Image& image);
    Chosen chosen_;
};
