/*
 * Drives one QMediaPlayer at a time, whose life follows the screen's appearances. viewDidLoad
 * builds the video view, buttons and time label; viewWillAppear makes a fresh player that sends
 * its frames to the view's sink; the player's signals come back to updateControls or failed.
 * Closing, disappearing, failing and destruction all go through stopPlayer, which leaves player_
 * null, so the playback methods test that pointer before using it.
 */
#include "platform/media/video_player_controller.h"

#include <QAudioOutput>
#include <QFile>
#include <QMediaPlayer>
#include <QUrl>

#include "platform/foundation/log.h"
#include "platform/media/media_screen_p.h"
#include "platform/media/video_view.h"
#include "platform/ui/button.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"

namespace media {

namespace {

// A plain path becomes a file URL whole, so a name such as "/tmp/a#1.mp4" keeps its "#1" rather
// than losing it as a URL fragment. Other text is parsed strictly, so malformed input gives an
// invalid URL that startPlayer turns down.
QUrl toUrl(const std::string& address) {
    QString text = QString::fromStdString(address);
    if (text.startsWith('/')) return QUrl::fromLocalFile(text);
    return QUrl(text, QUrl::StrictMode);
}

// Whole seconds only, and minutes are not folded into hours: 65999 ms is 65 s and gives "1:05",
// 3725000 ms gives "62:05".
std::string clock(qint64 ms) {
    qint64 s = ms / 1000;
    return std::to_string(s / 60) + ":" + (s % 60 < 10 ? "0" : "") + std::to_string(s % 60);
}

}  // namespace

VideoPlayerViewController::VideoPlayerViewController(std::string address, bool removeFileOnClose)
    : address_(std::move(address)), removeFileOnClose_(removeFileOnClose) {}

// The player is stopped before the file it reads is removed. For an http address toLocalFile is
// empty and nothing is removed.
VideoPlayerViewController::~VideoPlayerViewController() {
    stopPlayer();
    if (removeFileOnClose_) QFile::remove(toUrl(address_).toLocalFile());
}

void VideoPlayerViewController::loadView() {
    setView(detail::makeScreenView());
}

void VideoPlayerViewController::viewDidLoad() {
    auto root = view();
    ui::Rect b = root->bounds();
    videoView_ = std::make_shared<VideoView>(ui::Rect(0, 0, b.width(), b.height() - detail::kBarHeight));
    videoView_->setAutoresizingMask(ui::FlexibleSize);
    videoView_->setAccessibilityIdentifier("videoView");
    root->addSubview(videoView_);
    // shared_from_this needs the controller to be held by a shared_ptr already, or it throws.
    auto self = std::static_pointer_cast<VideoPlayerViewController>(shared_from_this());
    using C = VideoPlayerViewController;
    auto done = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Done", "Done"), "videoClose",
                                      detail::weakAction<C>(self, [](C& c) { c.close(); }));
    playButton_ = detail::makeBarButton(ui::LocalizedWithDefault("strlocMedia_Pause", "Pause"), "videoPlayPause",
                                        detail::weakAction<C>(self, [](C& c) { c.togglePlayPause(); }));
    auto bar = detail::makeButtonBar(*root, {done, playButton_});
    // The bar is made first because its top edge places the label: a bar at y 676 puts the label
    // at 652 to 676.
    timeLabel_ = std::make_shared<ui::Label>(ui::Rect(0, bar->frame().y() - 24, b.width(), 24));
    timeLabel_->setTextAlignment(ui::TextAlignment::Center);
    timeLabel_->setTextColor(ui::Color::whiteColor());
    timeLabel_->setAccessibilityIdentifier("videoTime");
    timeLabel_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleTopMargin);
    root->addSubview(timeLabel_);
}

void VideoPlayerViewController::viewWillAppear(bool) {
    startPlayer();
}

void VideoPlayerViewController::viewDidDisappear(bool) {
    stopPlayer();
}

// Runs after viewDidLoad, which makes the videoView_ used here. An earlier player is stopped
// first, so two never feed the same sink.
void VideoPlayerViewController::startPlayer() {
    stopPlayer();
    QUrl url = toUrl(address_);
    QString scheme = url.scheme().toLower();
    // A relative path such as "clip.mp4" has no scheme and ends here.
    if (!url.isValid() || (scheme != "file" && scheme != "http" && scheme != "https"))
        return failed("unsupported video address");
    videoView_->clear();
    audio_ = std::make_unique<QAudioOutput>();
    player_ = std::make_unique<QMediaPlayer>();
    player_->setAudioOutput(audio_.get());
    player_->setVideoSink(videoView_->videoSink());
    // The lambdas hold the controller weakly, so its own player cannot keep it alive.
    std::weak_ptr<VideoPlayerViewController> weak =
        std::static_pointer_cast<VideoPlayerViewController>(shared_from_this());
    QObject::connect(player_.get(), &QMediaPlayer::errorOccurred, player_.get(),
                     [weak](QMediaPlayer::Error, const QString& text) {
                         if (auto self = weak.lock()) self->failed(text.toStdString());
                     });
    QObject::connect(player_.get(), &QMediaPlayer::mediaStatusChanged, player_.get(),
                     [weak](QMediaPlayer::MediaStatus status) {
                         if (auto self = weak.lock(); self && status == QMediaPlayer::InvalidMedia)
                             self->failed("the video cannot be played");
                     });
    QObject::connect(player_.get(), &QMediaPlayer::positionChanged, player_.get(), [weak](qint64) {
        if (auto self = weak.lock()) self->updateControls();
    });
    QObject::connect(player_.get(), &QMediaPlayer::playbackStateChanged, player_.get(),
                     [weak](QMediaPlayer::PlaybackState) {
                         if (auto self = weak.lock()) self->updateControls();
                     });
    // Set after the connections, so an error raised while the source is being opened reaches
    // failed.
    player_->setSource(url);
    player_->play();
}

void VideoPlayerViewController::stopPlayer() {
    if (!player_) return;
    // Disconnected before stop(), whose state change would otherwise call updateControls on a
    // player being taken down.
    QObject::disconnect(player_.get(), nullptr, nullptr, nullptr);
    player_->stop();
    // The sink belongs to the video view, which may be gone before the deferred deletion runs.
    player_->setVideoSink(nullptr);
    // This may run inside one of the player's own signals: delete it once that has returned.
    player_.release()->deleteLater();
    audio_.release()->deleteLater();
}

void VideoPlayerViewController::failed(const std::string& description) {
    // A bad video can raise both errorOccurred and InvalidMedia; only the first report gets an
    // alert.
    if (failed_) return;
    failed_ = true;
    pf::logLine("media: video not played: " + description);
    stopPlayer();
    detail::alertAndDismiss(*this, ui::LocalizedWithDefault("strlocAlertErrorTitle", "Error"),
                            ui::LocalizedWithDefault("strlocMedia_VideoError", "The video could not be played."));
}

bool VideoPlayerViewController::isPlaying() const {
    return player_ && player_->playbackState() == QMediaPlayer::PlayingState;
}

void VideoPlayerViewController::play() {
    if (player_) player_->play();
}

void VideoPlayerViewController::pause() {
    if (player_) player_->pause();
}

void VideoPlayerViewController::togglePlayPause() {
    isPlaying() ? pause() : play();
}

void VideoPlayerViewController::close() {
    stopPlayer();
    dismissViewControllerAnimated(true);
}

void VideoPlayerViewController::updateControls() {
    if (!player_) return;
    if (playButton_)
        playButton_->setTitle(isPlaying() ? ui::LocalizedWithDefault("strlocMedia_Pause", "Pause")
                                          : ui::LocalizedWithDefault("strlocMedia_Play", "Play"));
    if (timeLabel_) timeLabel_->setText(clock(player_->position()) + " / " + clock(player_->duration()));
}

}  // namespace media
