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

enum class PickerKind { PictureLibrary, VideoLibrary, Document };

// The file name patterns each kind offers ("*.png *.jpg ...").
std::vector<std::string> nameFiltersFor(PickerKind kind);

// done: the chosen file's path, or nothing when the member cancelled. Called
// once, on the main thread, after the picker screen has closed.
using PickDone = std::function<void(std::optional<std::string> path)>;

class PickerProvider {
public:
    virtual ~PickerProvider() = default;
    virtual void pick(ui::ViewController& presenter, PickerKind kind, PickDone done) = 0;
};

class Pickers {
public:
    // The installed provider, else the file dialog screen.
    static void pick(ui::ViewController& presenter, PickerKind kind, PickDone done);
    static void setProvider(std::shared_ptr<PickerProvider> provider);
    static std::shared_ptr<PickerProvider> provider();
};

// The file dialog as a screen (what the default provider presents).
class FileDialogViewController : public ui::ViewController {
public:
    FileDialogViewController(PickerKind kind, PickDone done);
    ~FileDialogViewController() override;
    void loadView() override;
    // What the dialog's buttons do; also for tests.
    void choose(const std::string& path);
    void cancel();
    PickerKind kind() const { return kind_; }

private:
    void finish(std::optional<std::string> path);
    PickerKind kind_;
    PickDone done_;
};

}  // namespace media
