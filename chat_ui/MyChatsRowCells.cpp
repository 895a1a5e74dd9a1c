/*
 * Fills and lays out the conversation row and the invitation row. A fill renews fill_, sets the
 * parts it already knows, and hands the token to fillName and fillPicture, whose answers are
 * applied on the main queue only while that token lives. An invitation takes one step more: its
 * conversation is looked up first, and the name and picture are asked for when that arrives, still
 * under the token of the same fill. Both rows share layoutRowTop for picture, title and time, and
 * place their lower texts themselves.
 */
#include "chat_ui/MyChatsRowCells.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_User_Public.h"
#include "platform/ui/localized.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"

using MyHV_Json::text;

namespace {

std::shared_ptr<ui::Label> makeLabel(const char* name, double size, bool bold = false) {
    auto label = std::make_shared<ui::Label>();
    label->setAccessibilityIdentifier(name);
    label->setFont(bold ? ui::Font::boldSystem(size) : ui::Font::system(size));
    return label;
}

// Placeholder first, then the conversation's icon when it comes, while the row still shows that record.
void fillPicture(ui::ImageView& view, const MyHV_Conversation& conversation, const MyChatManagers::FillToken& fill) {
    const auto& details = conversation.details();
    view.setImage(chatPlaceholderPicture(details ? text(details->conversation_type()) : ""));
    view.makeCircular();
    std::weak_ptr<int> token = fill;
    // The view is captured by reference. That holds because the row owns both the view and the
    // token: once the row is gone the token has expired, and the test below returns before the
    // view is touched.
    conversation.getIconThumbnailWithCompletion([&view, token](MyHV_PicturePtr picture, pf::OptError) {
        if (!picture || !picture->data) return;
        MyChatManagers::onMain([&view, token, picture] {
            if (token.expired()) return;
            // The rounding is passed along to be applied to the decoded picture, since the circle
            // made above was for the placeholder.
            view.showDecoded(picture->data, kRowPicturePoints, [](ui::ImageView& shown) { shown.makeCircular(); });
        });
    });
}

void fillName(ui::Label& label, const MyHV_Conversation& conversation, const MyChatManagers::FillToken& fill) {
    std::weak_ptr<int> token = fill;
    conversation.getNameWithCompletion([&label, token](std::optional<std::string> name, pf::OptError error) {
        // On a failure the label keeps what the caller put there. Both callers blank the title
        // first, so no earlier record's name remains.
        if (error || !name) return;
        MyChatManagers::onMain([&label, token, name] {
            if (!token.expired()) label.setText(*name);
        });
    });
}

// The picture on the left, the title beside it and the time at the right: what both rows share.
void layoutRowTop(ui::TableViewCell& cell, ui::ImageView& picture, ui::Label& title, ui::Label& date, double top) {
    hideEmptyBuiltinLabels(cell);
    // The right-hand 76 points are the time's, 10 of them margin. At a width of 320 the title runs
    // from 70 to 244 and the time from 244 to 310.
    double w = cell.contentView().bounds().size.width, x = 70, right = 76;
    picture.setFrame(ui::Rect(10, 10, 50, 50));
    picture.makeCircular();
    title.setFrame(ui::Rect(x, top, std::max(0.0, w - x - right), 22));
    date.setFrame(ui::Rect(std::max(0.0, w - right), top, right - 10, 20));
}

}  // namespace

ui::Image groupPicturePlaceholder() {
    if (auto named = ui::Image::named("icon_group_thread.png")) return *named;
    // A plain filled square stands in when the named picture cannot be loaded, so callers get an
    // image in either case.
    return ui::Image::filled(ui::Size{60, 60}, ui::Color::rgb(0x74BD91));
}

ui::Image chatPlaceholderPicture(const std::string& conversationType) {
    // Only the exact text "1_V_1" gives the profile picture. An empty or unknown type falls to the
    // group one.
    const char* name = conversationType == "1_V_1" ? "empty_profile.png" : "empty_group.png";
    if (auto named = ui::Image::named(name)) return *named;
    return ui::Image::filled(ui::Size{60, 60}, ui::Color::rgb(0xCCCCCC));
}

// MARK: - Conversation row

MyChatsTableViewCell::MyChatsTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      titleLabel_(makeLabel("titleLabel", 16, true)),
      senderNameLabel_(makeLabel("senderNameLabel", 14, true)),
      messageWithSenderLabel_(makeLabel("messageWithSenderLabel", 14)),
      messageWithNoSenderlabel_(makeLabel("messageWithNoSenderlabel", 14)),
      imageThread_(std::make_shared<ui::ImageView>(ui::Rect(10, 10, 50, 50))),
      dateLabel_(makeLabel("dateLabel", 12)),
      unreadLabel_(makeLabel("unreadLabel", 12, true)) {
    imageThread_->setContentMode(ui::ContentMode::ScaleAspectFill);
    imageThread_->setAccessibilityIdentifier("imageThread");
    for (auto* label : {senderNameLabel_.get(), messageWithSenderLabel_.get(), messageWithNoSenderlabel_.get()})
        label->setTextColor(ui::Color::darkGrayColor());
    dateLabel_->setTextAlignment(ui::TextAlignment::Right);
    unreadLabel_->setTextAlignment(ui::TextAlignment::Center);
    unreadLabel_->setTextColor(ui::Color::whiteColor());
    unreadLabel_->setBackgroundColor(MyUtils::colorFromHexString(kUnreadTimeColor));
    contentView().addSubview(imageThread_);
    for (const auto& label : {titleLabel_, senderNameLabel_, messageWithSenderLabel_, messageWithNoSenderlabel_,
                              dateLabel_, unreadLabel_})
        contentView().addSubview(label);
}

void MyChatsTableViewCell::setConversation(const std::shared_ptr<MyHV_Conversation>& conversation) {
    // Must come before fillName and fillPicture, which take their weak tokens from it. With the
    // old token, late answers for the previous conversation would still pass their test.
    fill_ = MyChatManagers::newFill();
    titleLabel_->setText("");
    if (!conversation) return;
    const std::string type = conversation->details() ? text(conversation->details()->conversation_type()) : "";
    fillName(*titleLabel_, *conversation, fill_);

    const auto& last = conversation->last_message();
    std::string sender = last ? text(last->sender_fullname()) : "";
    std::string preview = last ? last->getPreview() : ui::Localized("strloc_myhv_Message_No_Message");
    // Decides between the two layouts. A group whose last message is "Hi" from Ann shows "Ann:"
    // and "Hi" in two labels. A one-to-one conversation shows "Hi" alone across the line, and so
    // does a group without messages with the no-message text, as there is no sender to name.
    bool alone = type == "1_V_1" || preview == ui::Localized("strloc_myhv_Message_No_Message");
    senderNameLabel_->setHidden(alone);
    messageWithSenderLabel_->setHidden(alone);
    messageWithNoSenderlabel_->setHidden(!alone);
    // The unused labels are blanked as well as hidden, so a reused row carries no text over from
    // the other layout.
    senderNameLabel_->setText(alone ? "" : sender + ":");
    messageWithSenderLabel_->setText(alone ? "" : preview);
    messageWithNoSenderlabel_->setText(alone ? preview : "");
    setNeedsLayout();  // the sender's width places the preview

    dateLabel_->setText(last ? last->timestamp_creation_asString() : "");
    // One number drives both the time's colour and the badge: 3 gives kUnreadTimeColor and a badge
    // reading "3", while 0 or less gives kReadTimeColor and hides the badge.
    std::int64_t unread = conversation->getUnreadMessagesNum();
    dateLabel_->setTextColor(MyUtils::colorFromHexString(unread > 0 ? kUnreadTimeColor : kReadTimeColor));
    unreadLabel_->setText(std::to_string(unread));
    unreadLabel_->setHidden(unread <= 0);
    unreadLabel_->setClipsToBounds(true);
    unreadLabel_->setCornerRadius(unreadLabel_->frame().width() / 2);

    fillPicture(*imageThread_, *conversation, fill_);
}

void MyChatsTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    layoutRowTop(*this, *imageThread_, *titleLabel_, *dateLabel_, 8);
    double w = contentView().bounds().size.width, x = 70;
    unreadLabel_->setFrame(ui::Rect(std::max(0.0, w - 36), 34, 24, 24));
    // Half of the 24-point side set just above, which makes the badge a circle.
    unreadLabel_->setCornerRadius(12);
    // The sender takes its measured width plus 4, up to 120, and the preview gets the rest. At a
    // width of 320 the line has 320 - 70 - 44 = 206 points; a sender measuring 56 takes 60, and
    // the preview runs from 132 to 276, short of the badge at 284.
    double senderWidth = std::min(120.0, senderNameLabel_->sizeThatFits(ui::Size{120, 0}).width + 4);
    double textWidth = std::max(0.0, w - x - 44);
    senderNameLabel_->setFrame(ui::Rect(x, 36, senderWidth, 22));
    messageWithSenderLabel_->setFrame(ui::Rect(x + senderWidth + 2, 36, std::max(0.0, textWidth - senderWidth - 2), 22));
    messageWithNoSenderlabel_->setFrame(ui::Rect(x, 36, textWidth, 22));
}

// MARK: - Invitation row

MyChatInvitationTableViewCell::MyChatInvitationTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      dateLabel_(makeLabel("dateLabel", 12)),
      titleLabel_(makeLabel("titleLabel", 16, true)),
      messageLabel_(makeLabel("messageLabel", 13)),
      imageThread_(std::make_shared<ui::ImageView>(ui::Rect(10, 10, 50, 50))) {
    imageThread_->setContentMode(ui::ContentMode::ScaleAspectFill);
    imageThread_->setAccessibilityIdentifier("imageThread");
    dateLabel_->setTextAlignment(ui::TextAlignment::Right);
    dateLabel_->setTextColor(MyUtils::colorFromHexString(MyChatsTableViewCell::kReadTimeColor));
    messageLabel_->setNumberOfLines(2);
    messageLabel_->setTextColor(ui::Color::darkGrayColor());
    contentView().addSubview(imageThread_);
    for (const auto& label : {dateLabel_, titleLabel_, messageLabel_}) contentView().addSubview(label);
}

void MyChatInvitationTableViewCell::setInvitation(const std::shared_ptr<MyHV_Invitation>& invitation) {
    // Renewed before setConversationDetails is called, because that method takes its token from
    // fill_ and does not make its own.
    fill_ = MyChatManagers::newFill();
    titleLabel_->setText("");
    messageLabel_->setText("");
    // Stands until the conversation itself has been read. Any type other than "1_V_1" would give
    // the same group picture.
    imageThread_->setImage(chatPlaceholderPicture("PRIVATE_GROUP"));
    imageThread_->makeCircular();
    if (!invitation || !invitation->details()) return;
    dateLabel_->setText(invitation->timestamp_creation_asString());
    // Independent of the inviter's lookup below: either may answer first, and each sets different
    // parts of the row.
    setConversationDetails(invitation);

    auto users = MyChatManagers::usersPublic();
    if (!users) return;
    std::weak_ptr<int> token = fill_;
    users->getUserPublic(text(invitation->details()->invited_by_UserId()),
                         [this, token](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                             if (!user || !user->details()) return;
                             // Two lines, matching the label's limit of 2: who invited, then the
                             // fixed explanation. The text is built where the answer arrives, and
                             // only the label is left to the main queue.
                             std::string line = ui::Localized("strlocChat_InvitedBy") + " " +
                                                user->details()->fullname() + "\n" +
                                                ui::Localized("strlocChat_InvitedBy_Info");
                             MyChatManagers::onMain([this, token, line] {
                                 if (!token.expired()) messageLabel_->setText(line);
                             });
                         });
}

void MyChatInvitationTableViewCell::setConversationDetails(const std::shared_ptr<MyHV_Invitation>& invitation) {
    auto conversations = MyChatManagers::conversations();
    if (!conversations || !invitation || !invitation->details()) return;
    std::weak_ptr<int> token = fill_;
    conversations->getConversation(
        text(invitation->details()->conversationId()),
        [this, token](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError) {
            if (!conversation) return;
            MyChatManagers::onMain([this, token, conversation] {
                // Locked, not just tested, because fillName and fillPicture need the token itself
                // to derive their own weak ones. The strong copy ends with this block, so a later
                // refill of the row still expires them.
                auto fill = token.lock();
                if (!fill) return;
                fillName(*titleLabel_, *conversation, fill);
                // Sets the placeholder again, now by the conversation's real type, before its icon
                // is asked for.
                fillPicture(*imageThread_, *conversation, fill);
            });
        });
}

void MyChatInvitationTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    layoutRowTop(*this, *imageThread_, *titleLabel_, *dateLabel_, 6);
    double w = contentView().bounds().size.width, x = 70;
    // Room for two lines, from 28 to 66 in a row of 70.
    messageLabel_->setFrame(ui::Rect(x, 28, std::max(0.0, w - x - 10), 38));
}
