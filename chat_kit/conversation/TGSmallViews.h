#pragma once
// Small views of the kit's family that the conversation screen does not use: a two-line navigation
// title, an avatar button, and a sender's picture and name. Main thread only.
#include <memory>
#include <string>

#include "chat_kit/conversation/TGMessageCellLayouts.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/trait_collection.h"

namespace chat_kit {

class TGTitleView : public ui::View {
public:
    explicit TGTitleView(ui::Rect frame = {});
    std::string title() const { return titleLabel_->text(); }
    void setTitle(const std::string& title);
    std::string detail() const { return detailLabel_->text(); }
    void setDetail(const std::string& detail);
    // Compact when the window is vertically compact, else regular.
    void updateLayouts(ui::UserInterfaceSizeClass vertical);
    void updateLayouts() { updateLayouts(ui::TraitCollection::of(*this).verticalSizeClass); }
    void setupRegularLayouts();
    void setupCompactLayouts();
    ui::Label& titleLabel() { return *titleLabel_; }
    ui::Label& detailLabel() { return *detailLabel_; }

private:
    std::shared_ptr<ui::Label> titleLabel_;
    std::shared_ptr<ui::Label> detailLabel_;
};

class TGAvatarButton : public ui::Button {
public:
    explicit TGAvatarButton(ui::Rect frame = {});
    void setAvatarImage(std::optional<ui::Image> image) { setImage(std::move(image)); }
    void traitCollectionDidChange(ui::UserInterfaceSizeClass vertical) {
        vertical == ui::UserInterfaceSizeClass::Compact ? compactLayout() : regularLayout();
    }
    void regularLayout() { setFrame(ui::Rect(0, 0, 37, 37)); }
    void compactLayout() { setFrame(ui::Rect(0, 0, 28, 28)); }
};

// The sender's picture, looked up by the message's sender; applied on the main queue.
class TGSenderImageView : public ui::View {
public:
    explicit TGSenderImageView(ui::Rect frame = {});
    void updateMessage(const MessagePtr& message);
    void layoutSubviews() override { imageView_->setFrame(bounds()); }
    ui::ImageView& imageView() { return *imageView_; }

private:
    std::shared_ptr<ui::ImageView> imageView_;
};

// The sender's name: the message's copy at once, the member's own name once looked up.
class TGSenderNameView : public ui::View {
public:
    explicit TGSenderNameView(ui::Rect frame = {});
    void updateMessage(const MessagePtr& message);
    void layoutSubviews() override { username_->setFrame(bounds()); }
    ui::Label& username() { return *username_; }

private:
    std::shared_ptr<ui::Label> username_;
};

}  // namespace chat_kit
