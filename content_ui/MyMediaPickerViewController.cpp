/*
 * Lets a member pick a picture, video or document and give it a caption, keeping the result in one
 * record, mediaSelected_, until confirm passes it to the savedPressed_ block. Gallery and camera
 * pictures go through the crop screen to saveImage, videos through prepareVideo, PDFs through
 * saveDocument; a picture chosen as a document skips the crop. Those three replace the record's
 * content and set dataChanged_, which together with captionChanged_ decides whether confirm and
 * back have something to act on. Encoding and video reading run on the global queue and return to
 * the main queue to write the record, with preparing_ counting the work in flight.
 */
#include "content_ui/MyMediaPickerViewController.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Picture.h"
#include "platform/foundation/byte_count.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/media/camera.h"
#include "platform/media/image_tools.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_Video.h"

namespace {

// Side of the box a thumbnail is fitted to, and also the fallback for both sides when a picture
// reports no usable size.
constexpr double kThumbnailSide = 400;
// Passed only to the camera recorder; a video from the library reaches prepareVideo with no length
// check here.
constexpr double kCameraVideoSeconds = 5;

using pf::textOf;

// A null buffer and an empty one both count as no bytes, so callers may read data()->size() once
// this has returned true.
bool hasBytes(const MyHV_Media& media) {
    return media.data() && !media.data()->empty();
}

// A medium to show and keep: bytes chosen here, or one a post already has on the server (never
// downloaded on this device, so without bytes), whose caption alone may change.
bool hasMedium(const MyHV_Media& media) {
    // Either one is enough, so a post's medium with only an address still gets its preview row and
    // passes the check in onClick_Save.
    return hasBytes(media) || !textOf(media.data_url()).empty();
}

// The size line under the preview: of the bytes, else the size the post gave the medium.
std::string sizeLine(const MyHV_Media& media) {
    // The bytes win over the stored size text, because data_size() may still describe the medium
    // that was there before the new choice.
    if (hasBytes(media)) return pf::formatByteCount(static_cast<std::int64_t>(media.data()->size()));
    return textOf(media.data_size());
}

// Copies the file's characters one by one into unsigned bytes; the string can be dropped
// afterwards.
MyHV_Media::Bytes bytesOf(const std::string& contents) {
    return MyHV_Media::makeBytes(std::vector<std::uint8_t>(contents.begin(), contents.end()));
}

// What a chosen picture becomes: PNG bytes of the whole picture and of its 400-side thumbnail.
struct EncodedPicture {
    MyHV_Media::Bytes data, thumbnail;
};

// Touches no picker state, since thumbnailSize is static, so saveImage and prepareVideo can call
// it from the global queue. Both results are PNG whatever format the picture came from.
EncodedPicture encodePicture(const ui::Image& image) {
    ui::Image thumb = media::resizedImage(image, MyMediaPickerViewController::thumbnailSize(image.size()));
    return {MyHV_Media::makeBytes(media::encodePng(image)), MyHV_Media::makeBytes(media::encodePng(thumb))};
}

}  // namespace

// The record exists from construction on and the pointer is never replaced here, which is why the
// methods dereference mediaSelected_ without a null check.
MyMediaPickerViewController::MyMediaPickerViewController() : mediaSelected_(std::make_shared<MyHV_Media>()) {}

std::shared_ptr<MyMediaPickerViewController> MyMediaPickerViewController::initForMessage(const std::string& mediaType,
                                                                                         bool withCamera) {
    // Plain new because the constructor is private and std::make_shared could not reach it. The
    // picker must be owned by a shared_ptr before weakSelf is used, as that relies on
    // shared_from_this.
    std::shared_ptr<MyMediaPickerViewController> picker(new MyMediaPickerViewController());
    picker->isForMessage_ = true;
    picker->isForMessageWithCamera_ = withCamera;
    // Only remembered here: no source can be presented before the screen is visible, so
    // viewDidAppear opens it.
    picker->mediaTypeToPreload_ = mediaType;
    return picker;
}

std::shared_ptr<MyMediaPickerViewController> MyMediaPickerViewController::initWithMediaId(const std::string& mediaId) {
    std::shared_ptr<MyMediaPickerViewController> picker(new MyMediaPickerViewController());
    // isToModify_ stays false, so isSomethingToSave looks for bytes and not for changes.
    picker->mediaSelected_->setMediaId(mediaId);
    return picker;
}

std::shared_ptr<MyMediaPickerViewController> MyMediaPickerViewController::initWithMedia(const MyHV_Media& media) {
    std::shared_ptr<MyMediaPickerViewController> picker(new MyMediaPickerViewController());
    picker->mediaSelected_->copy(media);
    // The copied record may already hold bytes, so their presence no longer proves a new choice;
    // this flag makes isSomethingToSave look at the change flags instead.
    picker->isToModify_ = true;
    return picker;
}

// For callbacks that may run after the screen is gone: they lock this pointer first and drop their
// result if the picker no longer exists, and holding it does not keep the picker alive.
std::weak_ptr<MyMediaPickerViewController> MyMediaPickerViewController::weakSelf() {
    return std::static_pointer_cast<MyMediaPickerViewController>(shared_from_this());
}

std::string MyMediaPickerViewController::typeForFileName(const std::string& fileName) {
    // Only the last extension counts: "Scan.PDF" gives ".PDF", then "pdf" and so "PDF", while
    // "a.pdf.zip" gives "zip" and so "OTHER". A name without an extension gives an empty string
    // and also ends as "OTHER".
    std::string ext = std::filesystem::path(fileName).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII letters.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "pdf") return "PDF";
    if (ext == "jpeg" || ext == "jpg" || ext == "png" || ext == "bmp") return "IMAGE";
    return "OTHER";
}

ui::Size MyMediaPickerViewController::thumbnailSize(ui::Size picture) {
    // Guards the division below against a zero height and keeps a size without area from giving an
    // empty thumbnail.
    if (picture.width <= 0 || picture.height <= 0) return {kThumbnailSide, kThumbnailSide};
    float r = static_cast<float>(picture.width) / static_cast<float>(picture.height);
    // Landscape: 1600 x 1200 gives r = 1.333 and a height of 400 / 1.333 = 300, so 400 x 300.
    if (picture.width > picture.height) return {kThumbnailSide, std::round(kThumbnailSide / r)};
    // Portrait and square: 600 x 800 gives r = 0.75 and a width of 0.75 * 400 = 300, so 300 x 400;
    // a square has r = 1 and becomes 400 x 400.
    return {std::round(r * kThumbnailSide), kThumbnailSide};
}

// MARK: - Screen

void MyMediaPickerViewController::loadView() {
    // The table and the button exist only from here on, so code that can run earlier, such as
    // previewThumbnailArrived, has to test tableView_ first.
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyMediaPickerViewController::onClick_Back));
    // Created without a title, because the wording depends on the mode and is set in viewDidLoad.
    confirmButton_ = makeMainButton("confirmButton", "");
    confirmButton_->addTarget(
        ui::TouchUpInside, [a = weakAction(*this, &MyMediaPickerViewController::onClick_Save)](ui::Control&) { a(); });
    screen_->setBottomStrip(confirmButton_, 56);
    setView(screen_);
}

void MyMediaPickerViewController::viewDidLoad() {
    std::string confirm = ui::Localized(isForMessage_ ? "strlocChat_SendButton" : "strlocConfirm");
    confirmButton_->setTitle(confirm);
    confirmButton_->setAccessibilityLabel(confirm);
    confirmButton_->setCornerRadius(10);
    // In message mode the header's right button cancels the attachment: the one Send is the button below.
    if (isForMessage_)
        screen_->header().setRightAction(ui::Localized("strlocAlertButtonCancel"),
                                         weakAction(*this, &MyMediaPickerViewController::onClick_Back));
    // A message always shows the "create" title; "modify" is kept for a picker opened through
    // initWithMedia.
    screen_->header().pageTitle().setText(ui::Localized(
        isToModify_ && !isForMessage_ ? "strlocMediaPicker_Title_Modify" : "strlocMediaPicker_Title_Create"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // Both cell classes must be registered before the table asks for rows, since
    // cellForRowAtIndexPath dequeues them by these identifiers.
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<ImageCenteredTableViewCell>(ImageCenteredTableViewCell::kReuseIdentifier);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    serveTable(*tableView_, *this);
}

void MyMediaPickerViewController::viewWillAppear(bool) {
    // Repeated on each appearance, not just at load, because another screen on the same navigation
    // controller may have shown the bar in the meantime.
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->reloadData();
}

void MyMediaPickerViewController::viewDidAppear(bool) {
    // Outside message mode, or once the preload has been used, appearing opens nothing and the
    // member starts from the table.
    if (!isForMessage_ || mediaTypeToPreload_.empty()) return;
    std::string type = mediaTypeToPreload_;
    // Once: coming back to the screen later opens nothing by itself.
    mediaTypeToPreload_.clear();
    if (type == "IMAGE") {
        isForMessageWithCamera_ ? openImageShotPicker(true) : openImagePicker(true);
    } else if (type == "VIDEO") {
        isForMessageWithCamera_ ? openVideoShotPicker(true) : openVideoPicker(true);
    } else if (type == "OTHER") {
        openDocumentPicker(true);
    }
}

// MARK: - Table

int MyMediaPickerViewController::numberOfRowsInSection(ui::TableView&, int section) {
    // Section 0 has the choose row and, once there is a medium, the preview row below it; section
    // 1 has the caption row alone. The preview row therefore exists only while hasMedium holds,
    // and each change of the medium needs a reloadData to keep the table in step.
    return section == 0 && hasMedium(*mediaSelected_) ? 2 : 1;
}

std::string MyMediaPickerViewController::titleForHeaderInSection(ui::TableView&, int section) {
    return ui::Localized(section == 0 ? "strlocMediaPicker_Media_Title" : "strlocMediaPicker_Caption_Title");
}

double MyMediaPickerViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    // The preview has a fixed height, so the size of the picture does not move the rows below; the
    // text rows grow with their text.
    return indexPath.section == 0 && indexPath.row == 1 ? 200 : ui::TableView::automaticDimension;
}

std::shared_ptr<ui::TableViewCell> MyMediaPickerViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    if (indexPath.section == 0 && indexPath.row == 1) {
        auto cell = tableView.dequeueReusableCell(ImageCenteredTableViewCell::kReuseIdentifier, indexPath);
        // Dequeued cells may have served another row, so they are reset before being filled, and
        // the identifier and label are set again each time.
        MyUtils::resetCell(*cell);
        if (auto* image = dynamic_cast<ImageCenteredTableViewCell*>(cell.get())) {
            image->setMedia(*mediaSelected_, this);
            image->setLabel(sizeLine(*mediaSelected_));
            image->setAccessibilityIdentifier("mediaPreview");
        }
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get());
    if (!row) return cell;
    std::string value;
    if (indexPath.section == 0) {
        // The same row serves for the first choice and for replacing it; only its wording changes.
        value = ui::Localized(hasMedium(*mediaSelected_) ? "strlocMediaPicker_Media_Modify"
                                                        : "strlocMediaPicker_Media_Choose");
        row->setAccessibilityIdentifier("mediaRow");
    } else {
        std::string caption = textOf(mediaSelected_->caption());
        // The placeholder is only displayed. The record's caption stays empty, and
        // openCaptionEditor reads the record, not this text.
        value =
            MyUtils::isStringEmptyOrNull(caption) ? ui::Localized("strlocMediaPicker_Caption_PlaceHolder") : caption;
        row->setAccessibilityIdentifier("captionRow");
    }
    row->setMyLabelText(value);
    row->myLabel().setTextColor(ui::Color::blackColor());
    // The label repeats the visible text, so a screen reader hears the current caption or choice.
    row->setAccessibilityLabel(value);
    row->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    return cell;
}

void MyMediaPickerViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    // Deselected first, since each branch opens another screen and the row would otherwise still
    // be highlighted on return.
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (indexPath.section == 0 && indexPath.row == 0) return openDataPickerOptions();
    if (indexPath.section == 0) return openMediaSelected();
    openCaptionEditor();
}

// MARK: - Sources

void MyMediaPickerViewController::presentChoice(std::shared_ptr<ui::ViewController> sheet) {
    // Presents from the navigation controller when there is one, else from the picker itself, so
    // the sheet also works for a picker shown on its own.
    if (auto* nav = navigationController()) return nav->presentViewController(std::move(sheet), true);
    presentViewController(std::move(sheet), true);
}

void MyMediaPickerViewController::openDataPickerOptions() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    // Pairs each title key with the method that opens the source. The openers share one signature,
    // so a new source needs only a line here and a method taking a bool; the sheet lists them in
    // this order.
    const std::pair<const char*, void (MyMediaPickerViewController::*)(bool)> sources[] = {
        {"strlocMediaPicker_PickerMedia_Image", &MyMediaPickerViewController::openImagePicker},
        {"strlocMediaPicker_PickerMedia_Image_Shot", &MyMediaPickerViewController::openImageShotPicker},
        {"strlocMediaPicker_PickerMedia_Video", &MyMediaPickerViewController::openVideoPicker},
        {"strlocMediaPicker_PickerMedia_Video_Shot", &MyMediaPickerViewController::openVideoShotPicker},
        {"strlocMediaPicker_PickerMedia_Document", &MyMediaPickerViewController::openDocumentPicker},
    };
    for (const auto& [key, open] : sources) {
        sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized(key), ui::AlertActionStyle::Default,
                                                          [weak, open = open](ui::AlertAction&) {
                                                              // The init-capture open = open copies the member
                                                              // pointer into the action, because a structured
                                                              // binding could not be captured directly before
                                                              // C++20 and the loop variable is gone by the time
                                                              // the action runs.
                                                              if (auto self = weak.lock()) ((*self).*open)(true);
                                                          }));
    }
    presentChoice(sheet);
}

// Shared by the library and document sources. The chosen callback runs only if a path came back
// and the picker still exists, so a pick that yields no path leaves the record as it was.
void MyMediaPickerViewController::pickFile(media::PickerKind kind, std::function<void(const std::string&)> chosen) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    media::Pickers::pick(*this, kind, [weak, chosen](std::optional<std::string> path) {
        // This lock lasts only for the test, so each callback passed in takes its own lock before
        // it touches the picker.
        if (weak.lock() && path) chosen(*path);
    });
}

void MyMediaPickerViewController::openImagePicker(bool) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    pickFile(media::PickerKind::PictureLibrary, [weak](const std::string& path) {
        auto bytes = pf::readWholeFile(path);
        if (!bytes) return pf::logLine("media picker: the picture cannot be read");
        // Decoding is asynchronous, so the picker is locked again inside; it may have been closed
        // between the pick and the decoded result.
        media::decodeImageAsync(bytesOf(*bytes), [weak](media::DecodedImage decoded) {
            auto self = weak.lock();
            if (!self) return;
            if (!decoded.image) return self->documentError();
            // Nothing is stored yet: the record changes only when the crop screen reports its
            // result, so leaving that screen without cropping keeps the earlier medium.
            self->presentCrop(*decoded.image);
        });
    });
}

void MyMediaPickerViewController::openImageShotPicker(bool) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    // Without any capture source the camera entries do nothing.
    if (media::CameraCapture::pictureSource() == media::CaptureSource::Unavailable) return;
    media::CameraCapture::capturePicture([weak](std::optional<ui::Image> picture, pf::OptError error) {
        auto self = weak.lock();
        // Ending without a picture is not treated as an error unless the camera reports one, and
        // then it is only logged.
        if (!self || !picture) {
            if (error) pf::logLine("media picker: no picture taken: " + error->description);
            return;
        }
        self->presentCrop(*picture);
    });
}

void MyMediaPickerViewController::presentCrop(const ui::Image& image) {
    auto crop = std::make_shared<media::CropViewController>(media::CropStyle::Default, image);
    crop->setResetAspectRatioEnabled(false);
    crop->setAspectRatioPickerButtonHidden(false);
    // The picker inherits from ViewController and the delegate interface separately, so the
    // aliasing constructor is used: the pointer shares ownership with shared_from_this() but
    // points at the delegate part of the same object.
    crop->setDelegate(std::shared_ptr<media::CropViewControllerDelegate>(
        shared_from_this(), static_cast<media::CropViewControllerDelegate*>(this)));
    presentViewController(crop, true);
}

void MyMediaPickerViewController::cropViewControllerDidCropToImage(media::CropViewController& controller,
                                                                   const ui::Image& image, ui::Rect, int) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    // saveImage returns before the picture is encoded, so the table is reloaded from its callback;
    // a reload here would still show the former medium.
    saveImage(image, [weak] {
        if (auto self = weak.lock()) self->tableView_->reloadData();
    });
    // Closes the crop screen at once without waiting for the encoding, which preparing_ keeps
    // track of.
    controller.dismissViewControllerAnimated(true);
}

void MyMediaPickerViewController::openVideoPicker(bool) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    pickFile(media::PickerKind::VideoLibrary, [weak](const std::string& path) {
        if (auto self = weak.lock()) self->videoPicked(path);
    });
}

void MyMediaPickerViewController::openVideoShotPicker(bool) {
    if (media::CameraCapture::videoSource() == media::CaptureSource::Unavailable) return;
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    // The recording arrives as a file path and takes the same route as a library video, apart from
    // the clean-up flag.
    media::CameraCapture::captureVideo(
        kCameraVideoSeconds, [weak](std::optional<std::string> path, pf::OptError error) {
            auto self = weak.lock();
            if (!path) {
                if (error) pf::logLine("media picker: no video recorded: " + error->description);
                return;
            }
            // The recording is ours: it goes once its bytes are read.
            if (self) self->prepareVideo(*path, true);
        });
}

void MyMediaPickerViewController::openDocumentPicker(bool) {
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    pickFile(media::PickerKind::Document, [weak](const std::string& path) {
        if (auto self = weak.lock()) self->documentPicked(path);
    });
}

void MyMediaPickerViewController::documentError() {
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocMediaPicker_Document_Error"));
}

void MyMediaPickerViewController::documentPicked(const std::string& path) {
    std::string name = std::filesystem::path(path).filename().string();
    std::string type = typeForFileName(name);
    auto contents = pf::readWholeFile(path);
    // Both an unreadable file and an unsupported extension end in the same alert, before the
    // record is touched, so "notes.txt" leaves an earlier choice in place.
    if (!contents || type == "OTHER") return documentError();
    auto bytes = bytesOf(*contents);
    if (type == "PDF") {
        // saveDocument finishes before it returns, so the table can be reloaded right after it,
        // unlike in the picture branch.
        saveDocument(bytes, "PDF", name);
        tableView_->reloadData();
        return;
    }
    // Covers the decoding step. The callback lowers the count and saveImage raises it again in the
    // same call, so it goes 1, 0, 1 without the callback returning in between.
    ++preparing_;
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    media::decodeImageAsync(bytes, [weak](media::DecodedImage decoded) {
        auto self = weak.lock();
        if (!self) return;
        // Lowered before the result is checked, so a failed decode does not leave isPreparing()
        // true.
        --self->preparing_;
        // A picture that does not decode is as unusable as an unreadable file: the member is told.
        if (!decoded.image) return self->documentError();
        self->saveImage(*decoded.image, [weak] {
            if (auto self = weak.lock()) self->tableView_->reloadData();
        });
    });
}

// Encodes on the global queue, then writes the record on the main queue. The picture is taken as
// it is: cropping, if wanted, has to happen before. If the picker is gone by then, the result is
// dropped and done is not called.
void MyMediaPickerViewController::saveImage(const ui::Image& image, std::function<void()> done) {
    ++preparing_;
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    pf::globalQueue().async([weak, image, done] {
        // Held by a shared_ptr so that passing it on to the main queue copies a pointer and not
        // the encoded result.
        auto encoded = std::make_shared<EncodedPicture>(encodePicture(image));
        // The record and the flags belong to the main thread, so the worker never touches them and
        // only hands its result over.
        pf::mainQueue().async([weak, encoded, done] {
            auto self = weak.lock();
            if (!self) return;
            --self->preparing_;
            auto& media = *self->mediaSelected_;
            media.setMedia_type("IMAGE");
            media.setNewData(encoded->data);
            media.setNewThumbnail(encoded->thumbnail);
            // The addresses belonged to the former medium; left in place, they would pair the new
            // bytes with the old content on the server. prepareVideo and saveDocument clear them
            // for the same reason.
            media.setData_url("");
            media.setThumbnail_url("");
            self->dataChanged_ = true;
            // Runs last, when the record is complete, so a reload from the callback shows the new
            // picture. The caption is left as the member wrote it.
            if (done) done();
        });
    });
}

void MyMediaPickerViewController::videoPicked(const std::string& path) {
    // The file came from the library and is not ours to delete, hence false; only a fresh camera
    // recording is removed.
    prepareVideo(path, false);
}

// Reads the file and makes the thumbnail on the global queue, then fills the record on the main
// queue. The record is untouched until the bytes are known to be there, so a failed read shows the
// document error and keeps the former medium.
void MyMediaPickerViewController::prepareVideo(const std::string& path, bool removeAfterReading) {
    ++preparing_;
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    // Fetched before the switch to the global queue, so the worker only uses the captured services
    // and does not ask for them itself.
    auto services = MyMediaViewers::payloadServices();
    // Reading the file and waiting for its still frame both block: off the main thread.
    pf::globalQueue().async([weak, services, path, removeAfterReading] {
        auto video = std::make_shared<MyHV_Video>(services);
        video->setFromMediaLibrary(path);
        MyHV_Media::Bytes thumbnail;
        if (video->getData()) {
            // A missing or undecodable frame is tolerated: the thumbnail stays null and the video
            // is still accepted.
            auto frame = video->getVideoThumbnail();
            auto decoded = frame && frame->data ? ui::Image::fromBytes(*frame->data) : std::nullopt;
            // encodePicture yields both a full PNG and a scaled one; only the scaled one is kept,
            // since the record's data must be the video itself.
            if (decoded) thumbnail = encodePicture(*decoded).thumbnail;
        }
        // Must come after both the bytes and the still frame have been fetched, as nothing may
        // need the path from here on.
        if (removeAfterReading) {
            std::error_code ignored;
            // The overload with an error_code reports a failed removal through it and does not
            // throw for it; a leftover file does not affect the choice, so the result is ignored.
            std::filesystem::remove(path, ignored);
        }
        pf::mainQueue().async([weak, video, thumbnail] {
            auto self = weak.lock();
            if (!self) return;
            --self->preparing_;
            // The count is already lowered at this point, so the error path leaves it balanced
            // too.
            if (!video->getData() || video->getData()->empty()) return self->documentError();
            auto& media = *self->mediaSelected_;
            media.setMedia_type("VIDEO");
            media.setNewData(video->getData());
            if (thumbnail) media.setNewThumbnail(thumbnail);
            media.setData_url("");
            media.setThumbnail_url("");
            self->dataChanged_ = true;
            self->tableView_->reloadData();
        });
    });
}

void MyMediaPickerViewController::saveDocument(MyHV_Media::Bytes bytes, const std::string& type,
                                               const std::string& fileName) {
    // A temporary document object, used only to obtain an icon that fits the type; the record
    // receives the bytes directly.
    MyHV_Document document(MyMediaViewers::payloadServices(), type);
    document.setFromData(bytes);
    auto& media = *mediaSelected_;
    media.setMedia_type(type);
    media.setNewData(bytes);
    // An icon is optional: without one the document is still stored, just with no new thumbnail
    // set.
    if (auto icon = document.getThumbnail(); icon && icon->data) media.setNewThumbnail(icon->data);
    media.setData_url("");
    media.setThumbnail_url("");
    // Replaces a caption typed earlier, unlike a picture or video, which leave it alone.
    // captionChanged_ need not be set, because dataChanged_ is enough for confirm and back.
    media.setCaption(fileName);
    dataChanged_ = true;
}

// MARK: - Viewing, caption, confirm, back

void MyMediaPickerViewController::openMediaSelected() {
    const auto& media = *mediaSelected_;
    // The viewer follows the record's stored type, the one written by saveImage, prepareVideo or
    // saveDocument or copied in by initWithMedia, and not the content of the bytes.
    std::string type = textOf(media.media_type());
    auto services = MyMediaViewers::payloadServices();
    if (type == "IMAGE") {
        MyHV_Image image(services);
        image.setFromData(media.data());
        image.showImage(this);
    } else if (type == "VIDEO") {
        MyHV_Video video(services);
        video.setFromData(media.data());
        video.showVideo(this);
    } else if (type == "PDF") {
        // Only PDF documents have a viewer; "PPT", "XLS" and "OTHER" open nothing here.
        MyHV_Document document(services, type);
        document.setFromData(media.data());
        document.showDocument(this);
    }
}

void MyMediaPickerViewController::openCaptionEditor() {
    auto editor = std::make_shared<MyModifierStringViewController>(
        textOf(mediaSelected_->caption()), ui::Localized("strlocMediaPicker_Caption_PlaceHolder"),
        ui::Localized("strlocMediaPicker_Caption_Title"));
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    editor->setSavedPressed([weak](const std::string& caption) {
        auto self = weak.lock();
        if (!self) return;
        // Saving the text unchanged does not count as an edit: a modify picker opened with "Beach"
        // and saved as "Beach" still closes without a question. The flag is never cleared, so
        // "Beach" to "Sea" and back to "Beach" does count as a change.
        if (caption != textOf(self->mediaSelected_->caption())) {
            self->mediaSelected_->setCaption(caption);
            self->captionChanged_ = true;
        }
        self->tableView_->reloadData();
    });
    pushScreen(*this, editor);
}

bool MyMediaPickerViewController::isSomethingToSave() const {
    // With a copied record only an edit counts. With a new one only bytes count, so a caption
    // typed without choosing a medium can be left behind without the confirmation alert.
    if (isToModify_) return dataChanged_ || captionChanged_;
    return hasBytes(*mediaSelected_);
}

void MyMediaPickerViewController::previewThumbnailArrived(MyHV_Media::Bytes thumbnail) {
    // A medium chosen meanwhile brought its own.
    if (!thumbnail || dataChanged_ || mediaSelected_->thumbnail_data()) return;
    // Fills in the preview only. dataChanged_ stays false, so a late thumbnail neither enables
    // confirm nor makes back ask.
    mediaSelected_->setThumbnail_data(std::move(thumbnail));
    if (tableView_) tableView_->reloadData();
}

void MyMediaPickerViewController::onClick_Save() {
    // Checked before the change flags, so a caption without a medium gets an explanation and not a
    // button that seems dead.
    if (!hasMedium(*mediaSelected_)) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                       ui::Localized("strlocMediaPicker_Error_NoDocumentSelected"));
        return;
    }
    // Without a change confirm does nothing and the screen stays open; back is the way out.
    if (!dataChanged_ && !captionChanged_) return;
    // Taken out of the member before the call, so a second confirm or a re-entrant one finds no
    // block and the result is delivered at most once. The explicit nullptr is needed because a
    // moved-from std::function has an unspecified state.
    auto block = std::move(savedPressed_);
    savedPressed_ = nullptr;
    // Passes the picker's own record, not a copy, so the receiver shares it with this picker for
    // as long as both exist.
    if (block) block(mediaSelected_);
    popScreen(*this);
}

void MyMediaPickerViewController::onClick_Back() {
    // With nothing to lose the screen closes at once; otherwise it closes only from the alert's
    // confirming action, and Cancel leaves the choice intact. In message mode the header's Cancel
    // button takes this same path.
    if (!isSomethingToSave()) return popScreen(*this);
    auto alert = ui::AlertController::alertControllerWithTitle(ui::Localized("strlocConfirmClose"),
                                                               ui::Localized("strlocConfirmCloseMessage"),
                                                               ui::AlertControllerStyle::Alert);
    alert->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    std::weak_ptr<MyMediaPickerViewController> weak = weakSelf();
    alert->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocConfirmClose"),
                                                      ui::AlertActionStyle::Default, [weak](ui::AlertAction&) {
                                                          // Pops without calling savedPressed_, so the opening
                                                          // screen is not handed the discarded record.
                                                          if (auto self = weak.lock()) popScreen(*self);
                                                      }));
    // After the actions: the view is built from them.
    alert->view()->setTintColor(ui::Color::systemBlue());
    presentChoice(alert);
}
