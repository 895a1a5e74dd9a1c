#pragma once
// The screen on which a member chooses one picture, video or document, crops a picture, gives it a
// caption and hands the result back to the screen that opened it (a chat screen, in message mode, or
// the post editor). It fills its own media record and never writes to the store or the network.
//
// Pictures are scaled, encoded and their thumbnails made off the main thread; a picture document that
// does not decode gets the document error. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_Media.h"
#include "platform/media/crop_view_controller.h"
#include "platform/media/pickers.h"
#include "platform/ui/button.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

class MyHeaderScreenView;

class MyMediaPickerViewController : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate,
                                    public media::CropViewControllerDelegate {
public:
    using SavedPressed = std::function<void(std::shared_ptr<MyHV_Media> media)>;

    // Message mode: a new record; the source of mediaType ("IMAGE", "VIDEO", "OTHER") opens by itself
    // on the first appearance, the camera when withCamera.
    static std::shared_ptr<MyMediaPickerViewController> initForMessage(const std::string& mediaType,
                                                                       bool withCamera = false);
    // A new record with that media id (the post editor passes "" for a new medium).
    static std::shared_ptr<MyMediaPickerViewController> initWithMediaId(const std::string& mediaId);
    // Modify mode: a copy of the record, so the caller's record is untouched.
    static std::shared_ptr<MyMediaPickerViewController> initWithMedia(const MyHV_Media& media);

    // Called at most once, on confirm with something new, with the picker's record; then the picker pops.
    void setSavedPressed(SavedPressed block) { savedPressed_ = std::move(block); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    // Leaving would lose a choice.
    bool isSomethingToSave() const;
    // Makes the picture the record's content; done (if any) runs on the main queue once it is in.
    void saveImage(const ui::Image& image, std::function<void()> done = {});
    void saveDocument(MyHV_Media::Bytes bytes, const std::string& type, const std::string& fileName);
    // A chosen file, as the document picker hands it over.
    void documentPicked(const std::string& path);
    // A chosen video file.
    void videoPicked(const std::string& path);

    void openDataPickerOptions();
    void openImagePicker(bool animated);
    void openImageShotPicker(bool animated);
    void openVideoPicker(bool animated);
    void openVideoShotPicker(bool animated);
    void openDocumentPicker(bool animated);
    void openMediaSelected();
    void openCaptionEditor();
    void onClick_Save();
    void onClick_Back();

    void cropViewControllerDidCropToImage(media::CropViewController& controller, const ui::Image& image,
                                          ui::Rect cropRect, int angle) override;

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView,
                                                             ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    double heightForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // "pdf" -> "PDF"; "jpeg", "jpg", "png", "bmp" -> "IMAGE"; else "OTHER" (any letter case).
    static std::string typeForFileName(const std::string& fileName);
    // Longer side 400, aspect kept (a smaller picture is enlarged).
    static ui::Size thumbnailSize(ui::Size picture);

    const std::shared_ptr<MyHV_Media>& mediaSelected() const { return mediaSelected_; }
    // The thumbnail of a medium shown without one (a post's medium never downloaded here), fetched by
    // the screen that opened the picker; kept unless another medium was chosen meanwhile.
    void previewThumbnailArrived(MyHV_Media::Bytes thumbnail);
    bool dataChanged() const { return dataChanged_; }
    bool captionChanged() const { return captionChanged_; }
    bool isForMessage() const { return isForMessage_; }
    bool isToModify() const { return isToModify_; }
    // Work in flight off the main thread (a picture being encoded, a video being read).
    bool isPreparing() const { return preparing_ > 0; }
    ui::TableView& tableView() { return *tableView_; }

private:
    MyMediaPickerViewController();
    void prepareVideo(const std::string& path, bool removeAfterReading);
    void pickFile(media::PickerKind kind, std::function<void(const std::string& path)> chosen);
    void presentCrop(const ui::Image& image);
    void documentError();
    void presentChoice(std::shared_ptr<ui::ViewController> sheet);
    std::weak_ptr<MyMediaPickerViewController> weakSelf();

    std::shared_ptr<MyHV_Media> mediaSelected_;
    bool isToModify_ = false, dataChanged_ = false, captionChanged_ = false;
    bool isForMessage_ = false, isForMessageWithCamera_ = false;
    std::string mediaTypeToPreload_;
    int preparing_ = 0;
    SavedPressed savedPressed_;

    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::Button> confirmButton_;
};
