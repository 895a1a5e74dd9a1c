#include "screen_parts/MyMediaViewers.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include "screen_parts/MyOrientation.h"
#include "model/MyHV_Picture.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/resources.h"
#include "platform/media/image_tools.h"
#include "platform/media/pdf_reader_controller.h"
#include "platform/media/pickers.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/media/video_frames.h"
#include "platform/media/video_player_controller.h"
#include "platform/media/viewing_files.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/application.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

void MyPictureViewer::viewDidLoad() {
    PictureViewerController::viewDidLoad();
    setTitle("");
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto back = ui::BarButtonItem::withTitle(ui::Localized("strlocBack"), [weak] {
        if (auto self = weak.lock()) self->dismissViewControllerAnimated(true);
    });
    back->setAccessibilityIdentifier("pictureBack");
    navigationItem().setLeftBarButtonItem(back);
    view()->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::TapGestureRecognizer&) {
        auto self = weak.lock();
        if (auto* nav = self ? self->navigationController() : nullptr)
            nav->setNavigationBarHidden(!nav->isNavigationBarHidden(), true);
    }));
}

namespace {

ui::ViewController* presenterOf(void* presenter) {
    return static_cast<ui::ViewController*>(presenter);
}

// The presenter may have gone while the bytes were prepared off the main thread.
std::weak_ptr<ui::ViewController> weakPresenter(void* presenter) {
    auto* controller = presenterOf(presenter);
    return controller ? controller->weak_from_this() : std::weak_ptr<ui::ViewController>();
}

void showError(const std::string& messageKey, const std::string& fallback) {
    ui::AlertController::showPlainAlert(ui::Localized("strlocAlertErrorTitle"),
                                        ui::LocalizedWithDefault(messageKey, fallback));
}

void present(ui::ViewController& presenter, std::shared_ptr<ui::ViewController> viewer,
             std::function<void()> completion = {}) {
    ui::ViewController* from = presenter.navigationController() ? presenter.navigationController() : &presenter;
    from->presentViewController(std::move(viewer), true, std::move(completion));
}

}  // namespace

namespace {
// The app bundle: the files of the resources folder.
class ResourcesBundle final : public MyHV_RecordInterfaces::Bundle {
public:
    std::optional<std::string> pathForResource(const std::string& name, const std::string& type) override {
        if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
            type.find('/') != std::string::npos) {
            return std::nullopt;
        }
        std::string path = pf::resourcesFolder() + "/" + name + (type.empty() ? "" : "." + type);
        return std::filesystem::is_regular_file(path) ? std::optional<std::string>(path) : std::nullopt;
    }
};
}  // namespace

MyHV_PayloadServicesPtr MyMediaViewers::payloadServices() {
    static const MyHV_PayloadServicesPtr services = [] {
        auto made = std::make_shared<MyHV_PayloadServices>();
        made->viewers = std::make_shared<MyMediaViewers>();
        made->videoFrames = std::make_shared<MyVideoFrames>();
        made->bundle = std::make_shared<ResourcesBundle>();
        made->addressReader = std::make_shared<MyHV_RecordInterfaces::HttpAddressReader>();
        return made;
    }();
    return services;
}

void MyMediaViewers::showImage(void* presenter, std::shared_ptr<const MyHV_Picture> picture) {
    auto weak = weakPresenter(presenter);
    media::decodeImageAsync(picture ? picture->data : nullptr, [weak](media::DecodedImage decoded) {
        if (!decoded.image) {
            pf::logLine("media: picture not shown: " + (decoded.error ? decoded.error->description : std::string()));
            return showError("strlocMedia_PictureError", "The picture could not be shown.");
        }
        auto from = weak.lock();
        if (!from) return;
        auto viewer = std::make_shared<MyImageViewController>(*decoded.image);
        present(*from, std::make_shared<ui::NavigationController>(viewer));
    });
}

void MyMediaViewers::showVideo(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data) {
    auto weak = weakPresenter(presenter);
    media::writeViewingFile(std::move(data), "mov", [weak](media::ViewingFile file) {
        if (!file.path) {
            pf::logLine("Video was not successfully saved.");
            return showError("strlocMedia_VideoSaveError", "The video could not be saved for playing.");
        }
        auto from = weak.lock();
        if (!from) {
            std::remove(file.path->c_str());
            return;
        }
        present(*from, std::make_shared<MyVideoViewController>(*file.path, true));
    });
}

void MyMediaViewers::showVideoStreaming(void* presenter, const std::string& url) {
    auto* from = presenterOf(presenter);
    if (!from) return;
    if (!ui::Application::canOpenURL(url) || url.rfind("mailto:", 0) == 0)
        return showError("strlocMedia_VideoError", "The video could not be played.");
    present(*from, std::make_shared<MyVideoAVStreamingViewController>(url));
}

namespace {

void presentPdfReader(void* presenter, const std::string& path, bool removeFileOnClose,
                      std::function<void()> completion) {
    auto* from = presenterOf(presenter);
    if (!from) {
        // Nothing shows the file written for this viewing: it goes now, not at the day's sweep.
        if (removeFileOnClose) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        if (completion) completion();
        return;
    }
    from->presentViewController(std::make_shared<MyPdfReaderViewController>(path, std::nullopt, removeFileOnClose),
                                true, std::move(completion));
}

}  // namespace

MyHV_RecordInterfaces::Viewers::PresenterRef MyMediaViewers::holdPresenterWeakly(void* presenter) {
    auto weak = weakPresenter(presenter);
    return [weak]() -> std::shared_ptr<void> { return weak.lock(); };
}

void MyMediaViewers::showPdf(void* presenter, const std::string& path, std::function<void()> completion) {
    // The wrapper wrote this file for this viewing: it goes when the reader closes.
    presentPdfReader(presenter, path, true, std::move(completion));
}

namespace {

// The chosen file gets the whole copy or stays as it was: copied beside it, then renamed over it.
pf::OptError copyFileAtomically(const std::string& from, const std::string& to) {
    std::string partial = to + ".part";
    std::error_code ec;
    std::filesystem::copy_file(from, partial, std::filesystem::copy_options::overwrite_existing, ec);
    using std::filesystem::perms;
    if (!ec) std::filesystem::permissions(partial, perms::owner_read | perms::owner_write, ec);
    if (!ec) std::filesystem::rename(partial, to, ec);
    if (!ec) return std::nullopt;
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    return pf::Error{"MyMediaViewers", ec.value(), "the document cannot be copied: " + ec.message()};
}

// A sheet with "Save as...": the member picks where, `write` writes there off the main thread.
void offerSaving(void* presenter, const std::string& fileName, std::function<pf::OptError(const std::string&)> write) {
    auto* from = presenterOf(presenter);
    if (!from) return;
    std::string name = media::Pickers::plainFileName(fileName);
    auto sheet = ui::AlertController::alertControllerWithTitle(
        name, ui::LocalizedWithDefault("strlocMedia_DocumentNoViewer", "This document cannot be shown here."),
        ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    auto weak = weakPresenter(presenter);
    sheet->addAction(ui::AlertAction::actionWithTitle(
        ui::LocalizedWithDefault("strlocMedia_SaveAs", "Save as..."), ui::AlertActionStyle::Default,
        [weak, write, name](ui::AlertAction&) {
            auto screen = weak.lock();
            if (!screen) return;
            media::Pickers::pickSaveLocation(*screen, name, [write](std::optional<std::string> path) {
                if (!path) return;
                pf::globalQueue().async([write, path = *path] {
                    pf::OptError error = write(path);
                    pf::mainQueue().async([error] {
                        if (error) showError("strlocMedia_DocumentSaveError", "The document could not be saved.");
                    });
                });
            });
        }));
    from->presentViewController(sheet, true);
}

}  // namespace

void MyMediaViewers::offerDocument(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data,
                                   const std::string& fileName) {
    if (!data) return;
    offerSaving(presenter, fileName, [data](const std::string& path) {
        return pf::writeFileAtomically(path, std::string(data->begin(), data->end()), 0600);
    });
}

void MyMediaViewers::offerDocumentFile(void* presenter, const std::string& file, const std::string& fileName) {
    if (file.empty()) return;
    offerSaving(presenter, fileName, [file](const std::string& path) { return copyFileAtomically(file, path); });
}

void MyMediaViewers::showVideoFile(void* presenter, const std::string& path) {
    auto* from = presenterOf(presenter);
    if (!from) return;
    // The media cache's file: it stays when the player closes.
    present(*from, std::make_shared<MyVideoViewController>(path, false));
}

void MyMediaViewers::showPdfFile(void* presenter, const std::string& path, std::function<void()> completion) {
    // The media cache's file: it stays when the reader closes.
    presentPdfReader(presenter, path, false, std::move(completion));
}

MyHV_RecordInterfaces::VideoFrames::Frame MyVideoFrames::frameAt(const std::string& path, double seconds, std::int32_t,
                                                      double maxWidth, double maxHeight) {
    media::StillFrame still = media::stillFrameNow(path, seconds, ui::Size{maxWidth, maxHeight});
    Frame frame;
    if (!still.image) {
        frame.error = still.error;
        return frame;
    }
    auto png = std::make_shared<const std::vector<std::uint8_t>>(media::encodePng(*still.image));
    frame.picture = MyHV_Picture::fromData(png);
    if (!frame.picture) frame.error = pf::Error{media::kVideoErrorDomain, 2, "the frame could not be encoded"};
    return frame;
}
