#pragma once
// The picture about to be sent, with the name of the conversation it goes
// to; confirming or cancelling returns to the message screen (its unwind
// action gets the picture, or nothing after a cancel). And the full-screen
// view of one picture. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view_controller.h"

namespace chat {

class ChatImagePreviewVC : public ui::ViewController {
public:
    std::optional<ui::Image> image;
    std::string recipientFullname;
    // The unwind to the message screen: runs after the preview is dismissed.
    std::function<void(ChatImagePreviewVC& source)> unwindToMessagesVC;

    void loadView() override;
    void viewDidLoad() override;
    void confirmAction();
    void cancelAction();
    ui::Label& recipientFullnameLabel() { return *label_; }

private:
    void unwind();
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::Label> label_;
};

// One picture full screen, closed by its Cancel button.
class ChatShowImage : public ui::ViewController {
public:
    std::optional<ui::Image> image;

    void loadView() override;
    void viewDidLoad() override;
    void cancelAction();
    ui::ImageView& imageView() { return *imageView_; }

private:
    std::shared_ptr<ui::ImageView> imageView_;
};

}  // namespace chat
