/*
 * Provides a title view with a detail text, an avatar button, and two views that show the sender
 * of a message. The title view measures its texts and resizes itself whenever a text changes,
 * stacking them in regular height and placing them side by side in compact height. Both sender
 * views go through lookUpSender, which fetches the member and applies the result on the main queue
 * through a weak reference, so a view that is gone is skipped.
 */
#include "chat_kit/conversation/TGSmallViews.h"

#include <algorithm>
#include <cfloat>

#include "chat_kit/ORVOrvane.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/image.h"
#include "platform/ui/weak_self.h"
#include "screen_parts/MediaCells.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"

namespace chat_kit {

namespace {

// A sender id that is not a JSON string yields an empty string. The message must not be null;
// lookUpSender checks that first.
std::string senderOf(const MessagePtr& message) {
    const auto& id = message->details()->senderId();
    return id.is_string() ? id.get<std::string>() : std::string();
}

// The member behind a message, answered on the main queue while the view is there.
template <class View, class Apply>
void lookUpSender(View& view, const MessagePtr& message, Apply apply) {
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    // Without a users manager or a message, apply never runs and the view keeps what it shows.
    if (!users || !message) return;
    users->getUserPublic(senderOf(message),
                         [weak = ui::WeakSelf(view), apply](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                             if (!user) return;
                             // The captured shared pointer keeps the member's record alive until
                             // the main queue gets to it.
                             weak.onMain([apply, user](View& self) { apply(self, user); });
                         });
}

}  // namespace

TGTitleView::TGTitleView(ui::Rect frame) : ui::View(frame) {
    titleLabel_ = std::make_shared<ui::Label>(ui::Rect(), "Title");
    titleLabel_->setFont(orv_mediumSystemFontOfSize(17));
    titleLabel_->setTextAlignment(ui::TextAlignment::Center);
    detailLabel_ = std::make_shared<ui::Label>(ui::Rect(), "detail");
    detailLabel_->setFont(ui::Font::system(12));
    detailLabel_->setTextColor(ui::Color::grayColor());
    detailLabel_->setTextAlignment(ui::TextAlignment::Center);
    addSubview(titleLabel_);
    addSubview(detailLabel_);
    // Replaces the frame given to the constructor with one measured from the two texts.
    setupRegularLayouts();
}

void TGTitleView::setTitle(const std::string& title) {
    // Unchanged text skips the measuring and leaves the frame alone.
    if (title == titleLabel_->text()) return;
    titleLabel_->setText(title);
    updateLayouts();
}

void TGTitleView::setDetail(const std::string& detail) {
    if (detail == detailLabel_->text()) return;
    detailLabel_->setText(detail);
    updateLayouts();
}

void TGTitleView::updateLayouts(ui::UserInterfaceSizeClass vertical) {
    vertical == ui::UserInterfaceSizeClass::Compact ? setupCompactLayouts() : setupRegularLayouts();
}

void TGTitleView::setupRegularLayouts() {
    ui::Size t = titleLabel_->sizeThatFits(ui::Size{DBL_MAX, DBL_MAX});
    ui::Size d = detailLabel_->sizeThatFits(ui::Size{DBL_MAX, DBL_MAX});
    // The wider text sets the width, up to 200: texts of 120 and 90 give 120, while 260 and 90
    // give 200.
    double w = std::min(std::max(t.width, d.width), 200.0);
    setFrame(ui::Rect(0, 0, w, 44));
    titleLabel_->setFrame(ui::Rect(0, 4, w, t.height));
    // The detail's bottom edge stays 4 points above the view's: at height 14 it spans y 26 to 40
    // of 44.
    detailLabel_->setFrame(ui::Rect(0, 40 - d.height, w, d.height));
}

void TGTitleView::setupCompactLayouts() {
    ui::Size t = titleLabel_->sizeThatFits(ui::Size{DBL_MAX, DBL_MAX});
    ui::Size d = detailLabel_->sizeThatFits(ui::Size{DBL_MAX, DBL_MAX});
    // Both texts share one row with 8 points between them: widths 100 and 60 give 168, and the
    // detail starts at 108. Each is centred on y 20.
    double w = std::min(t.width + 8 + d.width, 350.0);
    setFrame(ui::Rect(0, 0, w, 40));
    titleLabel_->setFrame(ui::Rect(0, 20 - t.height / 2, t.width, t.height));
    detailLabel_->setFrame(ui::Rect(w - d.width, 20 - d.height / 2, d.width, d.height));
}

TGAvatarButton::TGAvatarButton(ui::Rect frame) : ui::Button(ui::ButtonType::Custom, frame) {
    setImage(ui::Image::named("TGUserInfo.png"));
    // The button's size is fixed by its layout, so this replaces the size of the frame passed in.
    regularLayout();
}

TGSenderImageView::TGSenderImageView(ui::Rect frame) : ui::View(frame) {
    imageView_ = std::make_shared<ui::ImageView>(bounds(), ui::Image::named("empty_profile.png"));
    addSubview(imageView_);
}

void TGSenderImageView::updateMessage(const MessagePtr& message) {
    lookUpSender(*this, message, [](TGSenderImageView& view, const std::shared_ptr<MyHV_User_Public>& user) {
        // A member without details leaves the current picture in place.
        if (!user->details()) return;
        // The picture is a second asynchronous step, with its own weak reference and its own move
        // to the main queue.
        user->details()->getThumbnailWithCompletion(
            [weak = ui::WeakSelf(view)](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
                // A member without a picture empties the view.
                weak.onMain([picture](TGSenderImageView& self) {
                    if (picture && picture->data)
                        self.imageView_->showDecoded(picture->data, kRowPicturePoints);
                    else
                        self.imageView_->setImage(std::nullopt);
                });
            });
    });
}

TGSenderNameView::TGSenderNameView(ui::Rect frame) : ui::View(frame) {
    username_ = std::make_shared<ui::Label>(frame);
    addSubview(username_);
}

void TGSenderNameView::updateMessage(const MessagePtr& message) {
    if (!message) return;
    const auto& name = message->details()->sender_fullname();
    // A name that is not a string empties the label, so the previous message's sender does not
    // stay while the lookup runs.
    username_->setText(name.is_string() ? name.get<std::string>() : "");
    lookUpSender(*this, message, [](TGSenderNameView& view, const std::shared_ptr<MyHV_User_Public>& user) {
        // Without details the name copied from the message remains.
        if (user->details()) view.username_->setText(user->details()->fullname());
    });
}

}  // namespace chat_kit
