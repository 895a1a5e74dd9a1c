#pragma once
// Choosing files: the picture library, the video library and documents. The
// default provider presents Qt's own (non-native) file dialog as a modal
// screen; tests install a provider that answers with fixture files. Main
// thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/view_controller.h"

namespace media {

// Certificate: a server's certificate or its authority's, as PEM.
enum class PickerKind { PictureLibrary, VideoLibrary, Document, Certificate };

// The file name patterns each kind offers ("*.png *.jpg ...").
std::vector<std::string> nameFiltersFor(PickerKind kind);

// done: the chosen file's path, or nothing when the member cancelled. Called
// once, on the main thread, after the picker screen has closed.
using PickDone = std::function<void(std::optional<std::string> path)>;

class PickerProvider {
public:
    virtual ~PickerProvider() = default;
    virtual void pick(ui::ViewController& presenter, PickerKind kind, PickDone done) = 0;
    // Where to save a file: done gets the chosen path, or nothing. The file dialog by default.
    virtual void pickSaveLocation(ui::ViewController& presenter, const std::string& suggestedName, PickDone done);
};

class Pickers {
public:
    // The installed provider, else the file dialog screen.
    static void pick(ui::ViewController& presenter, PickerKind kind, PickDone done);
    // The suggested name is reduced to a plain file name first.
    static void pickSaveLocation(ui::ViewController& presenter, const std::string& suggestedName, PickDone done);
    static std::string plainFileName(const std::string& name);
    static void setProvider(std::shared_ptr<PickerProvider> provider);
    static std::shared_ptr<PickerProvider> provider();
};

// The file dialog as a screen (what the default provider presents).
class FileDialogViewController : public ui::ViewController {
public:
    FileDialogViewController(PickerKind kind, PickDone done);
    // A save dialog proposing `suggestedName` in the documents location.
    FileDialogViewController(const std::string& suggestedName, PickDone done);
    ~FileDialogViewController() override;
    void loadView() override;
    // What the dialog's buttons do; also for tests.
    void choose(const std::string& path);
    void cancel();
    PickerKind kind() const { return kind_; }

private:
    void finish(std::optional<std::string> path);
    PickerKind kind_;
    std::optional<std::string> saveName_;
    PickDone done_;
};

}  // namespace media
