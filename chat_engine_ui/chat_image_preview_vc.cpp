/*
 * Shows a picture full screen, either to confirm sending it or just to look at it. In both screens
 * loadView builds the views and viewDidLoad fills them from the public fields, so those must be
 * set before the view loads. In the preview the image field is also the result: turning replaces
 * it, confirming keeps it and cancelling empties it, and the unwind callback receives the screen
 * to read it from.
 */
#include "chat_engine_ui/chat_image_preview_vc.h"

#include "chat_engine_ui/chat_image_view_util.h"
#include "platform/foundation/log.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/localized.h"
#include "platform/ui/weak_self.h"

namespace chat {

namespace {
// The picture fitted on black over the whole screen.
std::shared_ptr<ui::ImageView> addFullScreenImageView(ui::View& view, const char* name) {
    view.setBackgroundColor(ui::Color::blackColor());
    auto imageView = std::make_shared<ui::ImageView>(view.bounds());
    imageView->setContentMode(ui::ContentMode::ScaleAspectFit);
    // The frame comes from the bounds at load time, so the flexible size keeps the picture filling
    // the view after a later resize.
    imageView->setAutoresizingMask(ui::FlexibleSize);
    imageView->setAccessibilityIdentifier(name);
    view.addSubview(imageView);
    return imageView;
}
}  // namespace

void ChatImagePreviewVC::loadView() {
    ui::ViewController::loadView();
    imageView_ = addFullScreenImageView(*view(), "previewImage");
    label_ = std::make_shared<ui::Label>(ui::Rect(16, 16, view()->bounds().width() - 32, 24), "");
    label_->setTextColor(ui::Color::whiteColor());
    label_->setAutoresizingMask(ui::FlexibleWidth);
    label_->setAccessibilityIdentifier("recipientFullnameLabel");
    view()->addSubview(label_);
    // A sideways photo is turned before it goes: the picture sent turns with the view.
    ui::WeakSelf weak(*this);
    view()->addSubview(ChatImageViewUtil::rotateButton(view()->bounds(), imageView_, [weak] {
        auto s = weak.lock();
        // The button turns only the view, and this turns the stored pixels to match. The image
        // view keeps the unturned picture; setting the turned one on it as well would show the
        // turn twice.
        if (s && s->image) s->image = ChatImageViewUtil::rotateImage(*s->image, 90);
    }));
}

void ChatImagePreviewVC::viewDidLoad() {
    imageView_->setImage(image);
    label_->setText("> " + recipientFullname);
    // The screen owns its buttons through the navigation item, so a strong pointer in their
    // actions would form a cycle and keep it alive.
    ui::WeakSelf weak(*this);
    auto send = ui::BarButtonItem::withTitle(ui::LocalizedWithDefault("ChatSend", "Send"), [weak] {
        if (auto s = weak.lock()) s->confirmAction();
    });
    send->setAccessibilityIdentifier("sendImage");
    auto cancel = ui::BarButtonItem::withTitle(ui::LocalizedWithDefault("Cancel", "Cancel"), [weak] {
        if (auto s = weak.lock()) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("cancelImage");
    navigationItem().setRightBarButtonItem(send);
    navigationItem().setLeftBarButtonItem(cancel);
}

void ChatImagePreviewVC::confirmAction() { unwind(); }

void ChatImagePreviewVC::cancelAction() {
    // This has to precede unwind, because the callback sees the field as it stands after the
    // dismissal.
    image.reset();
    unwind();
}

void ChatImagePreviewVC::unwind() {
    // The completion holds a strong pointer, as the dismissal may drop the last other owner before
    // the callback uses the screen. shared_from_this requires that a shared_ptr already owns it.
    auto self = std::static_pointer_cast<ChatImagePreviewVC>(shared_from_this());
    dismissViewControllerAnimated(true, [self] {
        if (self->unwindToMessagesVC) self->unwindToMessagesVC(*self);
    });
}

void ChatShowImage::loadView() {
    ui::ViewController::loadView();
    imageView_ = addFullScreenImageView(*view(), "fullScreenImage");
}

void ChatShowImage::viewDidLoad() {
    // The field is read once here, so a picture assigned later does not appear.
    imageView_->setImage(image);
    ui::WeakSelf weak(*this);
    auto cancel = ui::BarButtonItem::withTitle(ui::LocalizedWithDefault("Cancel", "Cancel"), [weak] {
        if (auto s = weak.lock()) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("closeImage");
    navigationItem().setLeftBarButtonItem(cancel);
}

void ChatShowImage::cancelAction() { dismissViewControllerAnimated(true); }

}  // namespace chat
