#pragma once
// The video player screen: plays a file or an http(s) address with its own
// controls (done, play/pause, position). Every appearance starts from the
// beginning. A video that cannot be played is alerted and the screen
// dismisses itself. A temporary file handed over with removeFileOnClose is
// deleted when the screen goes away. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/view_controller.h"

class QMediaPlayer;
class QAudioOutput;

namespace ui {
class Button;
class Label;
}  // namespace ui

namespace media {

class VideoView;

class VideoPlayerViewController : public ui::ViewController {
public:
    // address: a file path, a file: address or an http(s) address.
    explicit VideoPlayerViewController(std::string address, bool removeFileOnClose = false);
    ~VideoPlayerViewController() override;

    const std::string& address() const { return address_; }
    VideoView* videoView() const { return videoView_.get(); }
    bool isPlaying() const;
    void play();
    void pause();
    void togglePlayPause();
    void close();
    // Escape closes the viewer, as its close button does.
    bool accessibilityPerformEscape() override {
        close();
        return true;
    }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;

private:
    void startPlayer();
    void stopPlayer();
    void failed(const std::string& description);
    void updateControls();

    std::string address_;
    bool removeFileOnClose_;
    bool failed_ = false;
    std::unique_ptr<QAudioOutput> audio_;
    std::unique_ptr<QMediaPlayer> player_;
    std::shared_ptr<VideoView> videoView_;
    std::shared_ptr<ui::Button> playButton_;
    std::shared_ptr<ui::Label> timeLabel_;
};

}  // namespace media
