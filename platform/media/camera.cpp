/*
 * Takes pictures and short videos, either from the default camera through Qt Multimedia or from a
 * generated colour-bar pattern. Each capture first asks for its source. A camera capture puts its
 * objects into one shared run, and the signal handlers pass their outcome to a `finish` closure
 * that lets the first one through, stops the camera and posts the answer to the main queue. A
 * synthetic picture is drawn on the main queue, while a synthetic clip is made by a blocking
 * external tool on the global queue and then reported on the main queue.
 */
#include "platform/media/camera.h"

#include <QCamera>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaRecorder>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <atomic>
#include <cctype>
#include <initializer_list>
#include <memory>

#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/application.h"

namespace media {

namespace {

std::atomic<bool> g_forceSynthetic{false};

// Codes in use: 1 camera, 2 still capture, 3 no video source, 4 recorder, 5 tool not found, 6 clip
// not written, 7 path character refused, 8 sound asked for in an AVI clip.
pf::Error cameraError(int code, std::string description) {
    return pf::Error{kCameraErrorDomain, code, std::move(description)};
}

bool hasCamera() {
    return !g_forceSynthetic && !QMediaDevices::videoInputs().isEmpty();
}

// The process id separates running processes and the counter separates calls within one, so
// process 4120 gets names ending in 4120-0.mov, then 4120-1.mov. Pass the extension without its
// dot. The name is only built; no file is created here.
std::string newTempPath(const std::string& extension) {
    static std::atomic<int> counter{0};
    QString folder = QDir::tempPath();
    return (folder + QString("/pendrake-capture-%1-%2.").arg(QCoreApplication::applicationPid()).arg(counter++))
               .toStdString() +
           extension;
}

// One camera capture in flight: the session and its devices, kept alive until done.
struct CameraRun {
    // The session does not own the devices set on it. Members are destroyed in reverse order, so
    // the devices go first and the session last.
    QMediaCaptureSession session;
    std::unique_ptr<QCamera> camera;
    std::unique_ptr<QImageCapture> imageCapture;
    std::unique_ptr<QMediaRecorder> recorder;
    // The connections hold the run; dropping them after the answer lets it go.
    void release() {
        // The run owns these objects and their connections own the run, a cycle that would keep
        // the camera objects alive for good. A picture run has no recorder and a video run has no
        // image capture, hence the null check.
        for (QObject* o : std::initializer_list<QObject*>{camera.get(), imageCapture.get(), recorder.get()})
            if (o) QObject::disconnect(o, nullptr, nullptr, nullptr);
    }
};

}  // namespace

void CameraCapture::setForceSynthetic(bool force) {
    g_forceSynthetic = force;
}

CaptureSource CameraCapture::pictureSource() {
    ui::Application::shared();
    return hasCamera() ? CaptureSource::Camera : CaptureSource::Synthetic;
}

CaptureSource CameraCapture::videoSource() {
    ui::Application::shared();
    if (hasCamera()) return CaptureSource::Camera;
    return canMakeTestPatternClip() ? CaptureSource::Synthetic : CaptureSource::Unavailable;
}

void CameraCapture::capturePicture(PictureDone done) {
    if (pictureSource() == CaptureSource::Synthetic) {
        pf::mainQueue().async([done = std::move(done)] { done(testPatternImage({1280, 960}), std::nullopt); });
        return;
    }
    auto run = std::make_shared<CameraRun>();
    run->camera = std::make_unique<QCamera>(QMediaDevices::defaultVideoInput());
    run->imageCapture = std::make_unique<QImageCapture>();
    run->session.setCamera(run->camera.get());
    run->session.setImageCapture(run->imageCapture.get());
    // The flag is shared because every handler below holds its own copy of `finish`; a plain bool
    // captured by value would let each copy answer once.
    auto finished = std::make_shared<bool>(false);
    auto finish = [run, finished, done](std::optional<ui::Image> picture, pf::OptError error) {
        if (*finished) return;
        *finished = true;
        run->camera->stop();
        // This runs inside a signal from one of the run's own objects, so dropping the connections
        // waits for a later turn of the main queue. The posted closure holds the run until `done`
        // has returned.
        pf::mainQueue().async([run, done, picture = std::move(picture), error = std::move(error)] {
            run->release();
            done(picture, error);
        });
    };
    QObject::connect(run->imageCapture.get(), &QImageCapture::imageCaptured, run->camera.get(),
                     [finish](int, const QImage& image) { finish(ui::Image(image), std::nullopt); });
    QObject::connect(run->imageCapture.get(), &QImageCapture::errorOccurred, run->camera.get(),
                     [finish](int, QImageCapture::Error, const QString& text) {
                         finish(std::nullopt, cameraError(2, text.toStdString()));
                     });
    QObject::connect(
        run->camera.get(), &QCamera::errorOccurred, run->camera.get(),
        [finish](QCamera::Error, const QString& text) { finish(std::nullopt, cameraError(1, text.toStdString())); });
    // A capture can be requested only once the camera reports that it is ready, which happens some
    // time after start(). If readiness returns before the release, the extra picture is dropped by
    // `finish`.
    QObject::connect(run->imageCapture.get(), &QImageCapture::readyForCaptureChanged, run->camera.get(),
                     [run](bool ready) {
                         if (ready) run->imageCapture->capture();
                     });
    // Started last, so that an early error or ready signal already finds its handler.
    run->camera->start();
}

void CameraCapture::captureVideo(double seconds, VideoDone done) {
    CaptureSource source = videoSource();
    if (source == CaptureSource::Unavailable) {
        pf::mainQueue().async(
            [done = std::move(done)] { done(std::nullopt, cameraError(3, "no camera and no test pattern source")); });
        return;
    }
    if (source == CaptureSource::Synthetic) {
        // Thirty frames a second, rounded down but at least one: 2.5 seconds gives 75 frames, 0.01
        // gives 1.
        int frames = std::max(1, int(seconds * 30));
        pf::globalQueue().async([frames, done = std::move(done)] {
            std::string path = newTempPath("mov");
            pf::OptError error = makeTestPatternClip(path, frames);
            pf::mainQueue().async([done, path, error] {
                if (error) return done(std::nullopt, error);
                done(path, std::nullopt);
            });
        });
        return;
    }
    auto run = std::make_shared<CameraRun>();
    run->camera = std::make_unique<QCamera>(QMediaDevices::defaultVideoInput());
    run->recorder = std::make_unique<QMediaRecorder>();
    run->session.setCamera(run->camera.get());
    run->session.setRecorder(run->recorder.get());
    std::string path = newTempPath("mov");
    run->recorder->setOutputLocation(QUrl::fromLocalFile(QString::fromStdString(path)));
    auto finished = std::make_shared<bool>(false);
    auto finish = [run, finished, done](std::optional<std::string> file, pf::OptError error) {
        if (*finished) return;
        *finished = true;
        run->camera->stop();
        pf::mainQueue().async([run, done, file = std::move(file), error = std::move(error)] {
            run->release();
            done(file, error);
        });
    };
    QObject::connect(run->recorder.get(), &QMediaRecorder::errorOccurred, run->camera.get(),
                     [finish](QMediaRecorder::Error, const QString& text) {
                         finish(std::nullopt, cameraError(4, text.toStdString()));
                     });
    // The stopped state is the success signal. The path is read back from the recorder, since it
    // may have settled on a location other than the one requested.
    QObject::connect(run->recorder.get(), &QMediaRecorder::recorderStateChanged, run->camera.get(),
                     [run, finish](QMediaRecorder::RecorderState state) {
                         if (state == QMediaRecorder::StoppedState)
                             finish(run->recorder->actualLocation().toLocalFile().toStdString(), std::nullopt);
                     });
    run->camera->start();
    run->recorder->record();
    // The timer only asks the recorder to stop; the answer comes from the state handler above. Its
    // closure also holds the run, so after an early error the run lives on until the timer fires.
    QTimer::singleShot(int(seconds * 1000), run->camera.get(), [run] { run->recorder->stop(); });
}

ui::Image testPatternImage(ui::Size size, int frameNumber) {
    QImage image(int(size.width), int(size.height), QImage::Format_RGB32);
    QPainter painter(&image);
    static const QColor bars[] = {Qt::white,   Qt::yellow, Qt::cyan, Qt::green,
                                  Qt::magenta, Qt::red,    Qt::blue, Qt::black};
    int n = int(std::size(bars));
    for (int i = 0; i < n; ++i) {
        // Neighbouring bars compute their common edge with the same formula, so integer division
        // leaves no gap. At width 100 the edges are 0, 12, 25, 37, 50 and so on to 100.
        int x0 = image.width() * i / n, x1 = image.width() * (i + 1) / n;
        painter.fillRect(x0, 0, x1 - x0, image.height(), bars[i]);
    }
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(std::max(10, image.height() / 8));
    painter.setFont(font);
    painter.fillRect(QRect(0, image.height() * 3 / 4, image.width(), image.height() / 4), Qt::white);
    painter.drawText(QRect(0, image.height() * 3 / 4, image.width(), image.height() / 4), Qt::AlignCenter,
                     QString::number(frameNumber));
    // Painting must end before the image is moved away from under the painter.
    painter.end();
    return ui::Image(std::move(image));
}

bool canMakeTestPatternClip() {
    return !QStandardPaths::findExecutable("gst-launch-1.0").isEmpty();
}

pf::OptError makeTestPatternClip(const std::string& path, int frames, bool withSound) {
    QString tool = QStandardPaths::findExecutable("gst-launch-1.0");
    if (tool.isEmpty()) return cameraError(5, "gst-launch-1.0 is not installed");
    // The tool parses its arguments as one pipeline text: only plain path characters pass.
    for (char c : path)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '_' && c != '-')
            return cameraError(7, "unsupported character in the clip path");
    // The case of the extension is ignored, so "clip.AVI" gives an AVI file; any extension other
    // than avi gives QuickTime.
    QString suffix = QFileInfo(QString::fromStdString(path)).suffix().toLower();
    bool avi = suffix == "avi";
    if (withSound && avi) return cameraError(8, "sound is written only into QuickTime clips");
    // Arguments are a fixed list (no shell); the path is one argument.
    QStringList args{"-q",
                     "videotestsrc",
                     QString("num-buffers=%1").arg(frames),
                     "!",
                     "video/x-raw,width=320,height=240,framerate=30/1",
                     "!",
                     "jpegenc",
                     "!",
                     "mux."};
    // For 90 frames: 90 * 44100 / 30 / 1024 = 129 buffers, just under 3 seconds. One frame still
    // gets one buffer.
    if (withSound) {
        // About as long as the pictures: 1024 samples a buffer at 44.1 kHz.
        args << "audiotestsrc" << QString("num-buffers=%1").arg(std::max(1, frames * 44100 / 30 / 1024)) << "!"
             << "audioconvert"
             << "!"
             << "avenc_aac"
             << "!"
             << "aacparse"
             << "!"
             << "mux.";
    }
    // The name given here is what the "mux." ends above refer to, so pictures and sound meet in
    // the same muxer.
    args << (avi ? "avimux" : "qtmux") << "name=mux"
         << "!"
         << "filesink"
         << "location=" + QString::fromStdString(path);
    QProcess process;
    process.start(tool, args);
    // The order matters: the exit code means something only after the process has finished. The
    // size check catches a run that exits with 0 but leaves a missing or empty file. After a
    // timeout, the QProcess destructor kills the tool.
    if (!process.waitForStarted(5000) || !process.waitForFinished(60000) || process.exitCode() != 0 ||
        !QFileInfo(QString::fromStdString(path)).size())
        return cameraError(6, "the test pattern clip was not written: " + process.readAllStandardError().toStdString());
    return std::nullopt;
}

}  // namespace media
