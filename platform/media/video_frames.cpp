#include "platform/media/video_frames.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <future>
#include <mutex>

#include "platform/foundation/dispatch.h"
#include "platform/media/image_tools.h"
#include "platform/ui/application.h"

namespace media {

namespace {

pf::Error videoError(int code, std::string description) {
    return pf::Error{kVideoErrorDomain, code, std::move(description)};
}

// The thread the grabbing players live on, with its own event loop; started once.
QObject* grabberContext() {
    static QObject* context = [] {
        auto* thread = new QThread();  // lives for the whole process
        thread->setObjectName("media.frames");
        thread->start();
        auto* object = new QObject();
        object->moveToThread(thread);
        return object;
    }();
    return context;
}

// One grab on the grabber thread: plays from the wanted time and keeps the
// first frame at or after it (or the last one when the video ends first).
class Grab : public QObject {
public:
    Grab(QString path, qint64 ms, ui::Size maxSize, std::shared_ptr<std::promise<StillFrame>> promise)
        : path_(std::move(path)), ms_(ms), maxSize_(maxSize), promise_(std::move(promise)) {}

    void start() {
        player_ = new QMediaPlayer(this);
        sink_ = new QVideoSink(this);
        player_->setVideoSink(sink_);
        connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            if (!frame.isValid()) return;
            last_ = frame;
            if (frame.startTime() >= 0 && frame.startTime() / 1000 + 40 < ms_) return;  // not there yet
            finishWithFrame();
        });
        connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
            if (status == QMediaPlayer::LoadedMedia && ms_ > 0) player_->setPosition(ms_);
            if (status == QMediaPlayer::EndOfMedia)
                last_.isValid() ? finishWithFrame() : finish({std::nullopt, videoError(2, "the video has no frames")});
            if (status == QMediaPlayer::InvalidMedia) finish({std::nullopt, videoError(1, "the video cannot be read")});
        });
        connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
            finish({std::nullopt, videoError(1, text.toStdString())});
        });
        QTimer::singleShot(15000, this, [this] { finish({std::nullopt, videoError(3, "no frame came in time")}); });
        player_->setSource(QUrl::fromLocalFile(path_));
        player_->play();
    }

private:
    void finishWithFrame() {
        QImage image = last_.toImage();
        if (image.isNull()) return finish({std::nullopt, videoError(2, "the frame could not be read")});
        if (maxSize_.width > 0 && maxSize_.height > 0) {
            ui::Size fitted = sizeFittedInto({double(image.width()), double(image.height())}, maxSize_);
            image =
                image.scaled(int(fitted.width), int(fitted.height), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        finish({ui::Image(std::move(image)), std::nullopt});
    }
    void finish(StillFrame result) {
        if (done_) return;
        done_ = true;
        player_->stop();
        promise_->set_value(std::move(result));
        deleteLater();
    }

    QString path_;
    qint64 ms_;
    ui::Size maxSize_;
    std::shared_ptr<std::promise<StillFrame>> promise_;
    QMediaPlayer* player_ = nullptr;
    QVideoSink* sink_ = nullptr;
    QVideoFrame last_;
    bool done_ = false;
};

}  // namespace

StillFrame stillFrameNow(const std::string& path, double seconds, ui::Size maxSize) {
    QString file = QString::fromStdString(path);
    if (!QFileInfo(file).isFile()) return {std::nullopt, videoError(1, "no video file at " + path)};
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        return {std::nullopt, videoError(4, "still frames are not taken on the main thread")};
    if (!QCoreApplication::instance()) return {std::nullopt, videoError(4, "no application")};
    auto promise = std::make_shared<std::promise<StillFrame>>();
    auto future = promise->get_future();
    qint64 ms = qint64(std::max(0.0, seconds) * 1000);
    QObject* context = grabberContext();
    QMetaObject::invokeMethod(
        context,
        [file, ms, maxSize, promise, context] {
            auto* grab = new Grab(file, ms, maxSize, promise);  // deletes itself when done
            grab->setParent(context);
            grab->start();
        },
        Qt::QueuedConnection);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return {std::nullopt, videoError(3, "no frame came in time")};
    return future.get();
}

void stillFrame(std::string path, double seconds, ui::Size maxSize, std::function<void(StillFrame)> done) {
    ui::Application::shared();  // the players need Qt's application
    pf::globalQueue().async([path = std::move(path), seconds, maxSize, done = std::move(done)] {
        StillFrame frame = stillFrameNow(path, seconds, maxSize);
        pf::mainQueue().async([frame = std::move(frame), done] { done(frame); });
    });
}

}  // namespace media
