/*
 * Fills and lays out two reusable table rows. A fill first replaces fill_, sets what is known at
 * once and, when there is a record, asks for its picture. The answer hops to the main queue and is
 * applied only while the token taken for that request is still alive. Replacing the token thus
 * cancels the effect of an earlier request, not the request itself, and since the row owns the
 * token, an answer that outlives the row is dropped too. Layout then places the parts from the
 * content view's size, after the base class has done its own.
 */
#include "chat_ui/MyChatSideCells.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/date.h"
#include "services/MyHV_Media_Manager.h"

using MyHV_Json::text;

namespace {

std::shared_ptr<ui::ImageView> iconView(const char* name, const char* artwork) {
    auto view = std::make_shared<ui::ImageView>(ui::Rect(0, 0, 30, 30), ui::Image::named(artwork));
    view->setAccessibilityIdentifier(name);
    view->setContentMode(ui::ContentMode::ScaleAspectFit);
    return view;
}

std::shared_ptr<ui::Label> label(const char* name, double size, bool bold = false) {
    auto made = std::make_shared<ui::Label>();
    made->setAccessibilityIdentifier(name);
    made->setFont(bold ? ui::Font::boldSystem(size) : ui::Font::system(size));
    return made;
}

}  // namespace

// MARK: - Media row

MyChatMediaTableViewCell::MyChatMediaTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      thumbnail_(std::make_shared<ui::ImageView>(ui::Rect(10, 10, 80, 80))),
      dateLabel_(label("dateLabel", 12)),
      senderLabel_(label("senderLabel", 15, true)),
      captionLabel_(label("captionLabel", 14)),
      playIcon_(iconView("playIcon", "chat_media_play.png")),
      downloadIcon_(iconView("downloadIcon", "chat_media_download.png")),
      downloadInfo_(label("downloadInfo", 11)) {
    thumbnail_->setAccessibilityIdentifier("thumbnail");
    thumbnail_->setContentMode(ui::ContentMode::ScaleAspectFill);
    thumbnail_->setClipsToBounds(true);
    thumbnail_->setBackgroundColor(ui::Color::rgb(0xEEEEEE));
    dateLabel_->setTextColor(MyUtils::colorFromHexString("AAAAAA"));
    captionLabel_->setNumberOfLines(2);
    captionLabel_->setTextColor(ui::Color::darkGrayColor());
    downloadInfo_->setTextColor(ui::Color::whiteColor());
    downloadInfo_->setBackgroundColor(MyUtils::colorFromHexString("#74BD91"));
    contentView().addSubview(thumbnail_);
    contentView().addSubview(playIcon_);
    contentView().addSubview(downloadIcon_);
    // The thumbnail went in first, so the marks and the size badge added after it lie over it.
    for (const auto& made : {dateLabel_, senderLabel_, captionLabel_, downloadInfo_}) contentView().addSubview(made);
}

void MyChatMediaTableViewCell::setMessages(const std::shared_ptr<MyHV_Message>& message) {
    // Replaced before the early return, so a picture still on its way for the previous message is
    // dropped even when the new one is empty.
    fill_ = MyChatManagers::newFill();
    if (!message || !message->details() || !message->media()) {
        thumbnail_->setHidden(true);
        playIcon_->setHidden(true);
        return;
    }
    const std::string messageId = text(message->details()->messageId());
    const auto& media = *message->media();
    // The previous message's picture never stands in for this one's.
    thumbnail_->setImage(std::nullopt);
    // The callback holds the token weakly: a strong copy would keep it alive and the row's move to
    // another message would go unseen.
    std::weak_ptr<int> token = fill_;
    media.getThumbnailMessageId(messageId, [this, token](MyHV_PicturePtr picture, pf::OptError) {
        if (!picture || !picture->data) return;
        MyChatManagers::onMain([this, token, picture] {
            // Tested on the main queue, where rows are refilled, and not when the answer comes in:
            // the row may change hands between the two. Nothing touches this before the test.
            if (token.expired()) return;
            thumbnail_->showDecoded(picture->data, thumbnail_->frame().size);
        });
    });
    message_ = message;
    // Undoes the hiding an empty message left behind on a reused row.
    thumbnail_->setHidden(false);
    senderLabel_->setText(text(message->details()->sender_fullname()));
    dateLabel_->setText(pf::formatDate(message->details()->timestamp_creation_AsDate(), kDateFormat));
    const std::string& caption = text(media.caption());
    captionLabel_->setText(MyUtils::isStringEmptyOrNull(caption) ? "" : caption);

    auto manager = MyChatManagers::media();
    // Without a manager nothing counts as stored, so the row shows the download mark and the size.
    auto stored = manager ? manager->getMedia(MyHV_Media_Manager::getMessage_MediaId(messageId)) : nullptr;
    bool onDevice = stored && stored->isDataValid();
    // The play and download marks exclude each other: a stored "VIDEO" shows play, a stored file
    // of another type shows neither, and a video not yet stored shows only the download mark.
    playIcon_->setHidden(!(onDevice && text(media.file_type()) == "VIDEO"));
    downloadIcon_->setHidden(onDevice);
    downloadInfo_->setHidden(onDevice);
    // The spaces pad the badge, whose width layoutSubviews measures from this text.
    downloadInfo_->setText(onDevice ? "" : " " + text(media.file_size()) + "  ");
    downloadInfo_->setClipsToBounds(true);
    downloadInfo_->setCornerRadius(downloadInfo_->frame().height() / 2);
}

void MyChatMediaTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double w = b.size.width, x = 100;
    thumbnail_->setFrame(ui::Rect(10, 10, 80, 80));
    // Centred on the thumbnail: 35 to 65 inside 10 to 90. The download mark sits 5 points higher
    // to leave room for the size badge that starts at 66.
    playIcon_->setFrame(ui::Rect(35, 35, 30, 30));
    downloadIcon_->setFrame(ui::Rect(35, 30, 30, 30));
    // At most as wide as the thumbnail and centred under the mark. A text measuring 40 gives a
    // width of 44 and a left edge of 10 + (80 - 44) / 2 = 28.
    double infoWidth = std::min(80.0, downloadInfo_->sizeThatFits(ui::Size{80, 0}).width + 4);
    downloadInfo_->setFrame(ui::Rect(10 + (80 - infoWidth) / 2, 66, infoWidth, 18));
    downloadInfo_->setCornerRadius(9);
    // The last 110 points belong to the date. At a width of 320 the sender runs from 100 to 210
    // and the date from 210 to 310. The max calls keep widths from going negative in a narrow row.
    senderLabel_->setFrame(ui::Rect(x, 10, std::max(0.0, w - x - 110), 22));
    dateLabel_->setFrame(ui::Rect(std::max(0.0, w - 110), 10, 100, 20));
    dateLabel_->setTextAlignment(ui::TextAlignment::Right);
    captionLabel_->setFrame(ui::Rect(x, 36, std::max(0.0, w - x - 10), 44));
}

// MARK: - Member row

MyChatSettingsUserTableViewCell::MyChatSettingsUserTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      profileImage_(std::make_shared<ui::ImageView>(ui::Rect(15, 10, 60, 60))),
      profileName_(label("profileName", 16, true)),
      profileDescritpion_(label("profileDescritpion", 13)) {
    profileImage_->setAccessibilityIdentifier("profileImage");
    profileImage_->setContentMode(ui::ContentMode::ScaleAspectFill);
    profileDescritpion_->setTextColor(ui::Color::darkGrayColor());
    contentView().addSubview(profileImage_);
    contentView().addSubview(profileName_);
    contentView().addSubview(profileDescritpion_);
}

void MyChatSettingsUserTableViewCell::setName(const std::shared_ptr<MyHV_User_Public>& user,
                                              const std::string& description) {
    fill_ = MyChatManagers::newFill();
    // The placeholder and the status text are set before the member is looked at, so they stand
    // when there is no member or no picture comes.
    profileImage_->setImage(memberPlaceholderPicture());
    profileImage_->makeCircular();
    profileDescritpion_->setText(description);
    const auto* details = user ? user->details().get() : nullptr;
    profileName_->setText(details ? details->fullname() : "");
    if (!details) return;
    // Taken from the token made above, so this request answers only for this member.
    std::weak_ptr<int> token = fill_;
    details->getThumbnailWithCompletion([this, token](MyHV_PicturePtr picture, pf::OptError) {
        MyChatManagers::onMain([this, token, picture] {
            if (token.expired()) return;
            if (picture && picture->data)
                profileImage_->showDecoded(picture->data, kRowPicturePoints,
                                           [](ui::ImageView& view) { view.makeCircular(); });
            // Also reached without picture data, when the placeholder is still the one shown.
            profileImage_->makeCircular();
        });
    });
}

void MyChatSettingsUserTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    // The picture is a square as tall as the row less 10 points above and below. A height of 80
    // gives 60, so the texts start at 15 + 60 + 12 = 87.
    double side = std::max(0.0, b.size.height - 20);
    profileImage_->setFrame(ui::Rect(15, 10, side, side));
    // Rounded again because the frame has just been set and the circle depends on its size.
    profileImage_->makeCircular();
    double x = 15 + side + 12, width = std::max(0.0, b.size.width - x - 10);
    profileName_->setFrame(ui::Rect(x, 12, width, 24));
    profileDescritpion_->setFrame(ui::Rect(x, 40, width, 20));
}
