#include "platform/media/pickers.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <mutex>

#include "platform/ui/application.h"
#include "platform/ui/view.h"

namespace media {

namespace {

std::mutex g_pickerMutex;
std::shared_ptr<PickerProvider> g_provider;

QString startFolder(PickerKind kind) {
    auto location = kind == PickerKind::PictureLibrary ? QStandardPaths::PicturesLocation
                    : kind == PickerKind::VideoLibrary ? QStandardPaths::MoviesLocation
                                                       : QStandardPaths::DocumentsLocation;
    QString folder = QStandardPaths::writableLocation(location);
    return QDir(folder).exists() ? folder : QDir::homePath();
}

// The dialog's widget; the view owns it.
class DialogView : public ui::View {
public:
    explicit DialogView(std::unique_ptr<QFileDialog> dialog) : ui::View(std::move(dialog), ui::Screen::mainBounds()) {
        // Views draw their own backgrounds; Qt's dialog does not, so it paints the style's window colour
        // itself instead of letting the screen below show through.
        widget()->setAttribute(Qt::WA_NoSystemBackground, false);
        widget()->setAutoFillBackground(true);
    }
    QFileDialog* dialog() const { return static_cast<QFileDialog*>(widget()); }

protected:
    void layoutSubviews() override {}
};

class DialogProvider : public PickerProvider {
public:
    void pick(ui::ViewController& presenter, PickerKind kind, PickDone done) override {
        presenter.presentViewController(std::make_shared<FileDialogViewController>(kind, std::move(done)), true);
    }
};

}  // namespace

std::vector<std::string> nameFiltersFor(PickerKind kind) {
    switch (kind) {
        case PickerKind::PictureLibrary:
            return {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.webp"};
        case PickerKind::VideoLibrary:
            return {"*.mov", "*.mp4", "*.m4v", "*.avi", "*.mkv", "*.webm"};
        case PickerKind::Document:
            return {"*.pdf", "*.jpg", "*.jpeg", "*.png", "*.bmp"};
        case PickerKind::Certificate:
            return {"*.pem", "*.crt", "*.cer"};
    }
    return {};
}

void Pickers::pick(ui::ViewController& presenter, PickerKind kind, PickDone done) {
    auto current = provider();
    if (!current) current = std::make_shared<DialogProvider>();
    current->pick(presenter, kind, std::move(done));
}

void PickerProvider::pickSaveLocation(ui::ViewController& presenter, const std::string& suggestedName, PickDone done) {
    presenter.presentViewController(std::make_shared<FileDialogViewController>(suggestedName, std::move(done)), true);
}

void Pickers::pickSaveLocation(ui::ViewController& presenter, const std::string& suggestedName, PickDone done) {
    auto current = provider();
    if (!current) current = std::make_shared<DialogProvider>();
    current->pickSaveLocation(presenter, plainFileName(suggestedName), std::move(done));
}

std::string Pickers::plainFileName(const std::string& name) {
    // Names come from server data: keep the last component, without control characters or separators.
    std::string last = name.substr(name.find_last_of("/\\") == std::string::npos ? 0 : name.find_last_of("/\\") + 1);
    std::string out;
    for (unsigned char c : last)
        if (c >= 0x20 && c != 0x7f && c != ':') out += char(c);
    while (!out.empty() && (out.front() == '.' || out.front() == ' ')) out.erase(out.begin());
    return out.empty() ? "document" : out;
}

void Pickers::setProvider(std::shared_ptr<PickerProvider> provider) {
    std::lock_guard lock(g_pickerMutex);
    g_provider = std::move(provider);
}

std::shared_ptr<PickerProvider> Pickers::provider() {
    std::lock_guard lock(g_pickerMutex);
    return g_provider;
}

FileDialogViewController::FileDialogViewController(PickerKind kind, PickDone done)
    : kind_(kind), done_(std::move(done)) {}

FileDialogViewController::FileDialogViewController(const std::string& suggestedName, PickDone done)
    : kind_(PickerKind::Document), saveName_(suggestedName), done_(std::move(done)) {}

FileDialogViewController::~FileDialogViewController() = default;

void FileDialogViewController::loadView() {
    ui::Application::shared();  // widgets need Qt's application
    auto dialog = std::make_unique<QFileDialog>(nullptr, QString(), startFolder(kind_));
    dialog->setWindowFlags(Qt::Widget);  // a screen of the window, not a window of its own
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (saveName_) {
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->selectFile(QString::fromStdString(*saveName_));
    } else {
        dialog->setFileMode(QFileDialog::ExistingFile);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        QStringList patterns;
        for (const auto& p : nameFiltersFor(kind_)) patterns << QString::fromStdString(p);
        dialog->setNameFilter(QString("(%1)").arg(patterns.join(' ')));
    }
    dialog->setAccessibleName("filePicker");
    auto view = std::make_shared<DialogView>(std::move(dialog));
    view->setAccessibilityIdentifier("filePicker");
    view->setAutoresizingMask(ui::FlexibleSize);
    QFileDialog* raw = view->dialog();
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    QObject::connect(raw, &QFileDialog::fileSelected, raw, [weak](const QString& file) {
        if (auto self = std::static_pointer_cast<FileDialogViewController>(weak.lock()))
            self->choose(file.toStdString());
    });
    QObject::connect(raw, &QDialog::rejected, raw, [weak] {
        if (auto self = std::static_pointer_cast<FileDialogViewController>(weak.lock())) self->cancel();
    });
    raw->show();
    setView(view);
}

void FileDialogViewController::choose(const std::string& path) {
    finish(path);
}

void FileDialogViewController::cancel() {
    finish(std::nullopt);
}

void FileDialogViewController::finish(std::optional<std::string> path) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    dismissViewControllerAnimated(true, [done = std::move(done), path = std::move(path)] { done(path); });
}

}  // namespace media
