#pragma once
// The view a publisher previews its camera in and a subscriber shows its
// stream in: the latest decoded frame, aspect fit on black. Main thread only.
#include <cstdint>
#include <optional>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

namespace pf::video {

class VideoFrameView : public ui::View {
public:
    explicit VideoFrameView(ui::Rect frame = {});

    void showFrame(ui::Image image);
    void clear();
    // Front cameras preview mirrored, as a mirror would show the member.
    void setMirrored(bool mirrored);

    std::int64_t frameCount() const { return frameCount_; }
    const std::optional<ui::Image>& lastFrame() const { return lastFrame_; }

protected:
    void draw(QPainter& painter) override;

private:
    std::int64_t frameCount_ = 0;
    std::optional<ui::Image> lastFrame_;
    bool mirrored_ = false;
};

}  // namespace pf::video
