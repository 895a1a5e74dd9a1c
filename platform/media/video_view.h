#pragma once
// A view that draws the frames of a video sink (aspect fit on black) and
// counts them. Main thread only; the sink may be fed from the player's threads.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/ui/image.h"
#include "platform/ui/view.h"

class QVideoSink;

namespace media {

class VideoView : public ui::View {
public:
    explicit VideoView(ui::Rect frame = {});
    ~VideoView() override;

    // The sink to hand to a player; owned by the view.
    QVideoSink* videoSink() const { return sink_.get(); }
    std::int64_t frameCount() const { return frameCount_; }
    const std::optional<ui::Image>& lastFrame() const { return lastFrame_; }
    void clear();

protected:
    void draw(QPainter& painter) override;

private:
    std::unique_ptr<QVideoSink> sink_;
    std::int64_t frameCount_ = 0;
    std::optional<ui::Image> lastFrame_;
};

}  // namespace media
