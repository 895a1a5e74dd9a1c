/*
 * Builds the rows of the conversation lists and keeps them current. The cells create their labels
 * once, under fixed tags; CellConfigurator dequeues a cell, finds the labels by tag and fills them
 * from a conversation. Pictures come from the cache at once or later through imageArrived, which
 * finds the row again by picture address. The first configured row also starts a timer that renews
 * the shown times and an observer that renews a changed profile's picture. The table is held
 * weakly and the list is read through a callback, so each delayed step checks that both still fit.
 */
#include "chat_engine_ui/chat_cell_configurator.h"

#include <algorithm>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"

namespace chat {

namespace {

// The tag is how later code finds the label, and the accessibility identifier is how it is known
// from outside. The frame starts empty; the caller or the cell's layoutSubviews sets it.
std::shared_ptr<ui::Label> makeLabel(ui::View& parent, int tag, ui::Font font, ui::Color color, const char* name) {
    auto label = std::make_shared<ui::Label>(ui::Rect(), "");
    label->setTag(tag);
    label->setFont(font);
    label->setTextColor(color);
    label->setAccessibilityIdentifier(name);
    parent.addSubview(label);
    return label;
}

// Gives null when the cell has no such tag or the view is no label, as with sender tags in a
// direct cell; callers must test the result.
ui::Label* labelWithTag(ui::TableViewCell& cell, int tag) { return dynamic_cast<ui::Label*>(cell.viewWithTag(tag)); }

// Sets font and colour for both states, since a reused cell still carries the look of its previous
// row.
void style(ui::Label* label, bool unread, double pointSize) {
    if (!label) return;
    label->setFont(unread ? ui::Font::boldSystem(pointSize) : ui::Font::system(pointSize));
    label->setTextColor(unread ? ui::Color::blackColor() : ui::Color::lightGrayColor());
}

}  // namespace

ChatConversationCell::ChatConversationCell(bool group, const std::string& reuseIdentifier, bool withBadge)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, reuseIdentifier), group_(group) {
    auto& content = contentView();
    auto picture = std::make_shared<ui::ImageView>(ui::Rect(12, 10, 50, 50));
    picture->setTag(kCellImageTag);
    picture->setContentMode(ui::ContentMode::ScaleAspectFill);
    ChatImageViewUtil::customIcon(*picture);
    picture->setAccessibilityIdentifier("conversationImage");
    content.addSubview(picture);
    makeLabel(content, kCellNameTag, ui::Font::system(17), ui::Color::blackColor(), "conversationName");
    makeLabel(content, kCellMessageTag, ui::Font::system(15), ui::Color::lightGrayColor(), "conversationMessage");
    makeLabel(content, kCellTimeTag, ui::Font::system(12), ui::Color::grayColor(), "conversationTime")
        ->setTextAlignment(ui::TextAlignment::Right);
    // Only group cells have the sender pair; it shares the line of the plain message, and the
    // configurator shows one or the other.
    if (group) {
        makeLabel(content, kCellSenderTag, ui::Font::system(15), ui::Color::darkGrayColor(), "conversationSender");
        makeLabel(content, kCellSenderMessageTag, ui::Font::system(15), ui::Color::lightGrayColor(),
                  "conversationSenderMessage");
    }
    // Without a badge label, archiveLabel() finds nothing to change.
    if (withBadge) {
        auto badge = makeLabel(content, kCellArchivedBadgeTag, ui::Font::system(11), ui::Color::grayColor(),
                               "archivedBadge");
        badge->setTextAlignment(ui::TextAlignment::Center);
        badge->setHidden(true);
    }
}

void ChatConversationCell::prepareForReuse() {
    // A reused row never shows the previous row's picture, nor takes its late answer.
    if (auto* picture = dynamic_cast<ui::ImageView*>(viewWithTag(kCellImageTag))) picture->setImage(std::nullopt);
    requestedImageURL.clear();
}

void ChatConversationCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    // With a content width of 320, right is 310: the name gets 310 - 74 - 126 = 110 points and
    // ends at 184, and the time runs from 188 to 310. The max() calls keep widths from going
    // negative in a very narrow cell.
    double w = contentView().bounds().width();
    double textX = 74, right = w - 10;
    if (auto* v = viewWithTag(kCellNameTag)) v->setFrame(ui::Rect(textX, 12, std::max(0.0, right - textX - 126), 22));
    if (auto* v = viewWithTag(kCellTimeTag)) v->setFrame(ui::Rect(right - 122, 14, 122, 18));
    if (auto* v = viewWithTag(kCellMessageTag)) v->setFrame(ui::Rect(textX, 38, std::max(0.0, right - textX), 20));
    if (group_) {
        auto* sender = dynamic_cast<ui::Label*>(viewWithTag(kCellSenderTag));
        double senderWidth = 0;
        if (sender) {
            // Measured against a wide box to get the text's own width, then capped at half the
            // line so a long name leaves room for the message. At width 320 the cap is 118; a
            // 60-point sender puts the message at 74 + 60 + 4 = 138.
            senderWidth = std::min(sender->sizeThatFits(ui::Size{1000, 20}).width, (right - textX) / 2);
            sender->setFrame(ui::Rect(textX, 38, senderWidth, 20));
        }
        if (auto* v = viewWithTag(kCellSenderMessageTag))
            v->setFrame(ui::Rect(textX + senderWidth + 4, 38, std::max(0.0, right - textX - senderWidth - 4), 20));
    }
    if (auto* v = viewWithTag(kCellArchivedBadgeTag)) v->setFrame(ui::Rect(right - 76, 40, 76, 18));
}

ChatEmptyListCell::ChatEmptyListCell() : ui::TableViewCell(ui::TableViewCellStyle::Default, kEmptyCellId) {
    auto label = makeLabel(contentView(), kCellEmptyLabelTag, ui::Font::system(16), ui::Color::grayColor(),
                           "noConversations");
    label->setTextAlignment(ui::TextAlignment::Center);
    setSelectionStyle(ui::CellSelectionStyle::None);
    // The placeholder takes no touches, so it cannot be opened like a conversation.
    setUserInteractionEnabled(false);
}

void ChatEmptyListCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    if (auto* v = viewWithTag(kCellEmptyLabelTag)) v->setFrame(contentView().bounds());
}

// The configurator and emptyConversationsCell dequeue by these three identifiers, so a table must
// pass through here before it shows a row.
void registerConversationCells(ui::TableView& table) {
    table.registerCell(kDirectCellId, [] { return std::make_shared<ChatConversationCell>(false, kDirectCellId); });
    table.registerCell(kGroupCellId, [] { return std::make_shared<ChatConversationCell>(true, kGroupCellId); });
    table.registerCell(kEmptyCellId, [] { return std::make_shared<ChatEmptyListCell>(); });
}

std::shared_ptr<ui::TableView> addConversationsTable(ui::View& view, const char* accessibilityIdentifier) {
    auto table = std::make_shared<ui::TableView>(view.bounds());
    table->setAutoresizingMask(ui::FlexibleSize);
    table->setAccessibilityIdentifier(accessibilityIdentifier);
    table->setEstimatedRowHeight(70);
    table->setRowHeight(ui::TableView::automaticDimension);
    registerConversationCells(*table);
    view.addSubview(table);
    return table;
}

std::shared_ptr<ui::TableViewCell> emptyConversationsCell(ui::TableView& table, ui::IndexPath indexPath) {
    auto cell = table.dequeueReusableCell(kEmptyCellId, indexPath);
    if (auto* label = dynamic_cast<ui::Label*>(cell->viewWithTag(kCellEmptyLabelTag)))
        label->setText(ChatLocal::translate("NoConversationsYet"));
    return cell;
}

// Adds a hidden line of text 24 points below the table's top edge; the caller decides when to show
// it. The position is taken from the table's frame, so parent should be the view that contains the
// table.
std::shared_ptr<ui::Label> addEmptyListLine(ui::View& parent, const ui::TableView& table, const std::string& text,
                                            const char* accessibilityIdentifier) {
    auto frame = table.frame();
    auto line = makeLabel(parent, 0, ui::Font::system(16), ui::Color::grayColor(), accessibilityIdentifier);
    line->setFrame(ui::Rect(frame.x(), frame.y() + 24, frame.width(), 24));
    line->setAutoresizingMask(ui::FlexibleWidth);
    line->setTextAlignment(ui::TextAlignment::Center);
    line->setText(text);
    line->setHidden(true);
    return line;
}

// conversations is called anew for each refresh or arriving picture, and section is the one those
// rows are looked up in. An empty me means no signed-in member.
CellConfigurator::CellConfigurator(std::shared_ptr<ui::TableView> tableView, std::shared_ptr<ChatAvatarCache> imageCache,
                                   ConversationsSource conversations, int section, std::string me, ChatInfo info)
    : tableView_(tableView),
      imageCache_(std::move(imageCache)),
      conversations_(std::move(conversations)),
      section_(section),
      me_(std::move(me)),
      info_(std::move(info)) {}

CellConfigurator::~CellConfigurator() {
    // A repeating timer goes on firing until it is invalidated.
    if (timeRefresh_) timeRefresh_->invalidate();
}

// Runs from the first configured row rather than the constructor, where weak_from_this() would
// still be empty. The timer doubles as the mark that following has begun, so later calls return at
// once.
void CellConfigurator::startFollowing() {
    if (timeRefresh_) return;
    std::weak_ptr<CellConfigurator> weak = weak_from_this();
    // The callbacks hold the configurator weakly; a strong pointer in a timer it owns would keep
    // both alive.
    timeRefresh_ = pf::Timer::scheduledTimer(timeRefreshInterval, true, [weak](pf::Timer&) {
        if (auto self = weak.lock()) self->refreshVisibleRows(std::nullopt);
    });
    auto& center = pf::NotificationCenter::defaultCenter();
    pictures_ = pf::ScopedObserver(
        center, center.addObserver(ChatDiskImageCache::kProfilePictureChanged, nullptr, &pf::mainQueue(),
                                   [weak](const pf::Notification& n) {
                                       auto self = weak.lock();
                                       // A notification whose payload is no object, or whose
                                       // profileId is no text, is ignored.
                                       if (self && n.userInfo.is_object() && n.userInfo["profileId"].is_string())
                                           self->refreshVisibleRows(n.userInfo["profileId"].get<std::string>());
                                   }));
}

// Without a profile id this renews the times of the visible rows; with one it reloads the picture
// of the rows showing that profile. Nothing else in a row is touched.
void CellConfigurator::refreshVisibleRows(const std::optional<std::string>& pictureOfProfile) {
    auto table = tableView_.lock();
    if (!table || !conversations_) return;
    const auto& list = conversations_();
    for (auto ip : table->indexPathsForVisibleRows()) {
        // Table and list can disagree for a moment. An empty list, for example, still shows the
        // placeholder at row 0, and 0 >= 0 skips it.
        if (ip.section != section_ || ip.row < 0 || std::size_t(ip.row) >= list.size()) continue;
        auto* cell = table->cellForRowAtIndexPath(ip);
        if (!cell) continue;
        const auto& conversation = list[std::size_t(ip.row)];
        if (!pictureOfProfile) {
            if (auto* time = labelWithTag(*cell, kCellTimeTag)) time->setText(conversation.dateFormattedForListView());
        } else if (pictureProfileIdOf(conversation) == *pictureOfProfile) {
            // Goes through the normal picture path, so a picture no longer cached is fetched
            // again.
            setImageForCell(*cell, thumbImageURL(info_, conversation), conversation.isDirect());
        }
    }
}

std::shared_ptr<ui::TableViewCell> CellConfigurator::configureConversationCell(const ChatConversation& conversation,
                                                                               ui::IndexPath indexPath) {
    startFollowing();
    return conversation.isDirect() ? configureDirectConversationCell(conversation, indexPath)
                                   : configureGroupConversationCell(conversation, indexPath);
}

std::shared_ptr<ui::TableViewCell> CellConfigurator::configureDirectConversationCell(
    const ChatConversation& conversation, ui::IndexPath indexPath) {
    auto table = tableView_.lock();
    // With the table gone there is nothing to dequeue from, but the caller still gets a cell and
    // never null.
    if (!table) return std::make_shared<ChatConversationCell>(false, kDirectCellId);
    auto cell = table->dequeueReusableCell(kDirectCellId, indexPath);
    auto* name = labelWithTag(*cell, kCellNameTag);
    auto* message = labelWithTag(*cell, kCellMessageTag);
    // The full name is preferred, then the other member's id, then an empty text.
    if (name) name->setText(conversation.conversWith_fullname.value_or(conversation.conversWith.value_or("")));
    if (message) {
        message->setHidden(false);
        message->setText(conversation.textForLastMessage(me_));
    }
    setImageForCell(*cell, thumbImageURL(info_, conversation), true);
    if (auto* time = labelWithTag(*cell, kCellTimeTag)) time->setText(conversation.dateFormattedForListView());
    // Bold only for an unread conversation whose last message arrived (status 2).
    bool unread = conversation.status == 2 && conversation.is_new;
    // Only the weight changes; the point size is read back from the label so it stays as the cell
    // was built.
    if (name) name->setFont(unread ? ui::Font::boldSystem(name->font().pointSize) : ui::Font::system(name->font().pointSize));
    if (message) style(message, unread, message->font().pointSize);
    archiveLabel(*cell, conversation.archived);
    cell->setAccessibilityLabel(name ? name->text() : "");
    return cell;
}

std::shared_ptr<ui::TableViewCell> CellConfigurator::configureGroupConversationCell(
    const ChatConversation& conversation, ui::IndexPath indexPath) {
    // Works as the direct form does, but the second line depends on the status: a plain message
    // for 0 and 1, a sender and message pair for 2.
    auto table = tableView_.lock();
    if (!table) return std::make_shared<ChatConversationCell>(true, kGroupCellId);
    auto cell = table->dequeueReusableCell(kGroupCellId, indexPath);
    auto* name = labelWithTag(*cell, kCellNameTag);
    auto* message = labelWithTag(*cell, kCellMessageTag);
    auto* sender = labelWithTag(*cell, kCellSenderTag);
    auto* senderMessage = labelWithTag(*cell, kCellSenderMessageTag);
    if (name) name->setText(conversation.recipientFullname.value_or(""));
    // The plain message and the sender pair occupy the same line, so exactly one of them may be
    // visible. Both are set each time because a reused cell may come from the other case.
    auto showSenderLine = [&](bool show) {
        if (message) message->setHidden(show);
        if (sender) sender->setHidden(!show);
        if (senderMessage) senderMessage->setHidden(!show);
    };
    switch (conversation.status) {
    case 0:
        showSenderLine(false);
        if (message) message->setText(groupCreationFailedText());
        break;
    case 1:
        showSenderLine(false);
        if (message) message->setText(conversation.lastMessageTextShown());
        break;
    case 2: {
        showSenderLine(true);
        // The member's own message names its sender once, as "You:", not as "Name: You: text".
        bool mine = !me_.empty() && conversation.sender == me_;
        if (senderMessage)
            senderMessage->setText(mine ? conversation.lastMessageTextShown() : conversation.textForLastMessage(me_));
        // Someone else's message reads as "Ann Lee:" beside the text, the member's own as "You:"
        // beside the text.
        if (sender) sender->setText(mine ? ChatLocal::translate("You") + ":" : displayUserOfGroupConversation(conversation));
        break;
    }
    default:
        break;  // the reused row keeps what it showed
    }
    archiveLabel(*cell, conversation.archived);
    setImageForCell(*cell, thumbImageURL(info_, conversation), false);
    if (auto* time = labelWithTag(*cell, kCellTimeTag)) time->setText(conversation.dateFormattedForListView());
    changeReadStatus(conversation, *cell);
    // The sender's width follows from the text just set, so the cell must be laid out again or it
    // would keep the previous row's split.
    cell->setNeedsLayout();
    cell->setAccessibilityLabel(name ? name->text() : "");
    return cell;
}

// For group rows is_new alone decides, whereas the direct form also asks for status 2. The name
// changes weight only; the message labels change colour as well.
void CellConfigurator::changeReadStatus(const ChatConversation& conversation, ui::TableViewCell& cell) {
    bool unread = conversation.is_new;
    auto* name = labelWithTag(cell, kCellNameTag);
    auto* message = labelWithTag(cell, kCellMessageTag);
    if (name) name->setFont(unread ? ui::Font::boldSystem(name->font().pointSize) : ui::Font::system(name->font().pointSize));
    // Both message labels take one size, with 15 as the fallback when the plain label is absent.
    double messageSize = message ? message->font().pointSize : 15;
    style(message, unread, messageSize);
    style(labelWithTag(cell, kCellSenderMessageTag), unread, messageSize);
}

// Trims the sender's name and adds a colon: "  Ann Lee " has its first letter at 2 and its last at
// 8, so 7 characters are kept, giving "Ann Lee:". A blank name falls back to the sender's id.
std::string CellConfigurator::displayUserOfGroupConversation(const ChatConversation& conversation) {
    std::string name = conversation.senderFullname.value_or("");
    auto first = name.find_first_not_of(" \t\n\r\f\v");
    // An all-blank name is handled apart, since substr() throws when started at npos.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t\n\r\f\v") - first + 1);
    if (name.empty()) name = conversation.sender.value_or("");
    return name + ":";
}

void CellConfigurator::archiveLabel(ui::TableViewCell& cell, bool archived) {
    auto* badge = labelWithTag(cell, kCellArchivedBadgeTag);
    if (!badge) return;
    // Both branches set the visibility, because a reused cell may still show the badge of an
    // archived row.
    if (archived) {
        badge->setHidden(false);
        badge->setCornerRadius(5);
        badge->setClipsToBounds(false);
        badge->setBorder(0.5, ui::Color::grayColor());
    } else {
        badge->setHidden(true);
    }
    badge->setText(ChatLocal::translate("ArchivedBadgeLabel"));
}

ui::Image CellConfigurator::avatarTypeDirect(bool typeDirect) {
    auto image = ui::Image::named(typeDirect ? "avatar.png" : "group-conversation-avatar.png");
    // If the named picture cannot be loaded, a plain grey square stands in, so callers have an
    // image in every case.
    return image ? *image : ui::Image::filled(ui::Size{kImageSize, kImageSize}, ui::Color::lightGrayColor());
}

void CellConfigurator::setupDefaultImageFor(ui::ImageView& imageView, bool typeDirect) {
    imageView.setImage(avatarTypeDirect(typeDirect));
}

bool CellConfigurator::isIndexPathVisible(ui::IndexPath indexPath, ui::TableView& tableView) {
    auto visible = tableView.indexPathsForVisibleRows();
    return std::find(visible.begin(), visible.end(), indexPath) != visible.end();
}

// Shows the cached picture if there is one; otherwise shows the default and asks the cache to
// fetch. requestedImageURL records what the row now wants, and imageArrived compares against it
// before drawing.
void CellConfigurator::setImageForCell(ui::TableViewCell& cell, const std::optional<std::string>& imageURL,
                                       bool typeDirect) {
    auto* imageView = dynamic_cast<ui::ImageView*>(cell.viewWithTag(kCellImageTag));
    auto* row = dynamic_cast<ChatConversationCell*>(&cell);
    if (!imageView) return;
    if (!imageURL || imageURL->empty() || !imageCache_) {
        // Forgetting the old address keeps a late answer for the previous conversation from
        // replacing the default picture.
        if (row) row->requestedImageURL.clear();
        setupDefaultImageFor(*imageView, typeDirect);
        return;
    }
    if (row) row->requestedImageURL = *imageURL;
    std::string key = imageCache_->keyOf(*imageURL);
    // Size and shape must match those used for the placeholder in imageArrived, or a remembered
    // failure would not be found here and would be fetched again.
    if (auto cached = imageCache_->getCachedImage(key, kImageSize, true)) {
        imageView->setImage(*cached);
        return;
    }
    // Shown while the fetch runs, and kept if it brings nothing.
    setupDefaultImageFor(*imageView, typeDirect);
    std::weak_ptr<CellConfigurator> weak = weak_from_this();
    imageCache_->getImage(*imageURL, kImageSize, true,
                          [weak, typeDirect](const std::string& url, const ChatAvatarAnswer& answer) {
                              pf::logLine("requested-image-url: " + url + " > image: " + (answer.image ? "yes" : "nil"));
                              // The cache may answer on any thread, while views belong to the main
                              // one. Queueing also means that an answer given at once is handled
                              // only after this call has returned.
                              pf::mainQueue().async([weak, url, answer, typeDirect] {
                                  if (auto self = weak.lock()) self->imageArrived(url, answer, typeDirect);
                              });
                          });
}

void CellConfigurator::imageArrived(const std::string& url, const ChatAvatarAnswer& answer, bool typeDirect) {
    pf::logLine("REQ-IMAGE-URL: " + url + " > IMAGE: " + (answer.image ? "yes" : "nil"));
    if (!answer.image) {
        // A failed fetch is remembered as the placeholder so scrolling asks no more; a fetch still
        // running elsewhere will fill the cache itself, so nothing is stored for it.
        if (!answer.alreadyFetching) {
            auto placeholder = avatarTypeDirect(typeDirect).scaledTo(ui::Size{kImageSize, kImageSize});
            // Stored under the sized, round key, which is where setImageForCell looks first.
            imageCache_->addImageToMemoryCache(placeholder, imageCache_->sizedKeyOf(imageCache_->keyOf(url), kImageSize, true));
        }
        return;
    }
    auto table = tableView_.lock();
    if (!table || !conversations_) return;
    const auto& list = conversations_();
    // The row is found by address in the present list, not by a remembered index, because
    // conversations may have moved while the fetch ran.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (thumbImageURL(info_, list[i]) != url) continue;
        ui::IndexPath ip = ui::IndexPath::forRow(int(i), section_);
        // A row off screen needs no drawing now; it asks the cache when it is next configured.
        if (!isIndexPathVisible(ip, *table)) return;
        auto* row = dynamic_cast<ChatConversationCell*>(table->cellForRowAtIndexPath(ip));
        // The row may show another conversation by now.
        if (!row || row->requestedImageURL != url) return;
        if (auto* imageView = dynamic_cast<ui::ImageView*>(row->viewWithTag(kCellImageTag)))
            imageView->setImage(*answer.image);
        return;
    }
}

}  // namespace chat
