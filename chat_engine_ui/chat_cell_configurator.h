#pragma once
// The conversation rows of the engine's two lists: one kind for one-to-one
// conversations ("conversationDMCell") and one for groups
// ("conversationGroupCell"), their parts found by tag, the unread styling,
// the archived badge and the partner's or group's picture, fetched through the
// profile picture cache on a miss. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_info.h"
#include "chat_engine/chat_records.h"
#include "chat_engine_ui/chat_avatar_cache.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/timer.h"
#include "platform/ui/table_view.h"

namespace chat {

// Tags of the row parts.
enum ConversationCellTag : int {
    kCellImageTag = 1,
    kCellNameTag = 2,
    kCellMessageTag = 3,
    kCellTimeTag = 4,
    kCellSenderTag = 20,
    kCellSenderMessageTag = 22,
    kCellEmptyLabelTag = 50,
    kCellArchivedBadgeTag = 80,
    kMenuNewGroupTag = 10,
    kMenuGroupsTag = 20,
};

inline constexpr const char* kDirectCellId = "conversationDMCell";
inline constexpr const char* kGroupCellId = "conversationGroupCell";
inline constexpr const char* kEmptyCellId = "MessageCell";
inline constexpr const char* kMenuCellId = "menuCell";

// A conversation row: picture, name, last message, time; a group row also has the sender and its
// message side by side; the archived badge is optional (withBadge).
class ChatConversationCell : public ui::TableViewCell {
public:
    ChatConversationCell(bool group, const std::string& reuseIdentifier, bool withBadge = true);
    void prepareForReuse() override;
    void layoutSubviews() override;
    // The picture address the row last asked for: a late answer for another address is dropped.
    std::string requestedImageURL;

private:
    bool group_;
};

// The single row of an empty list: its label (tag 50) takes no touches.
class ChatEmptyListCell : public ui::TableViewCell {
public:
    ChatEmptyListCell();
    void layoutSubviews() override;
};

// Registers the list rows' factories on a table.
void registerConversationCells(ui::TableView& table);
// A conversation list's table filling the view: rows of about 70 points sized by their content, the
// list rows registered.
std::shared_ptr<ui::TableView> addConversationsTable(ui::View& view, const char* accessibilityIdentifier);
// The single row of an empty list, saying there are no conversations yet.
std::shared_ptr<ui::TableViewCell> emptyConversationsCell(ui::TableView& table, ui::IndexPath indexPath);
// Who a list row is with, as the two lists keep it between the tap and the segue.
struct ChatRowSelection {
    std::optional<std::string> conversationId;
    std::optional<std::string> recipientId, recipientFullname;
    std::optional<std::string> groupId, groupName;
};
// A grey line near the top of a table, over it, saying the list is empty ("No contacts found"),
// so that an empty list is not a blank screen; the table's rows stay as they are. Hidden at first.
std::shared_ptr<ui::Label> addEmptyListLine(ui::View& parent, const ui::TableView& table, const std::string& text,
                                            const char* accessibilityIdentifier);

class CellConfigurator : public std::enable_shared_from_this<CellConfigurator> {
public:
    static constexpr int kImageSize = 120;
    using ConversationsSource = std::function<const std::vector<ChatConversation>&()>;

    // conversations gives the list the rows show now (so an arriving picture finds its row in the
    // current list), section the table section of those rows.
    CellConfigurator(std::shared_ptr<ui::TableView> tableView, std::shared_ptr<ChatAvatarCache> imageCache,
                     ConversationsSource conversations, int section, std::string me, ChatInfo info);
    ~CellConfigurator();

    // How often the rows on screen redraw their times ("a few seconds ago" does not stay true); from
    // the first row configured on.
    pf::Millis timeRefreshInterval{30000};

    std::shared_ptr<ui::TableViewCell> configureConversationCell(const ChatConversation& conversation,
                                                                 ui::IndexPath indexPath);
    std::shared_ptr<ui::TableViewCell> configureDirectConversationCell(const ChatConversation& conversation,
                                                                       ui::IndexPath indexPath);
    std::shared_ptr<ui::TableViewCell> configureGroupConversationCell(const ChatConversation& conversation,
                                                                      ui::IndexPath indexPath);

    static void changeReadStatus(const ChatConversation& conversation, ui::TableViewCell& cell);
    static std::string displayUserOfGroupConversation(const ChatConversation& conversation);
    static void archiveLabel(ui::TableViewCell& cell, bool archived);
    void setImageForCell(ui::TableViewCell& cell, const std::optional<std::string>& imageURL, bool typeDirect);
    static void setupDefaultImageFor(ui::ImageView& imageView, bool typeDirect);
    static ui::Image avatarTypeDirect(bool typeDirect);
    static bool isIndexPathVisible(ui::IndexPath indexPath, ui::TableView& tableView);

    // The texts of the failure row and the badge (fixed and by key).
    static std::string groupCreationFailedText() { return "Errore nella creazione del gruppo. Tocca per riprovare"; }

private:
    void imageArrived(const std::string& url, const ChatAvatarAnswer& answer, bool typeDirect);
    // Once: the time refresh and the following of new profile pictures.
    void startFollowing();
    // The rows on screen: their time texts, and the pictures of the profile given.
    void refreshVisibleRows(const std::optional<std::string>& pictureOfProfile);

    std::weak_ptr<ui::TableView> tableView_;
    std::shared_ptr<ChatAvatarCache> imageCache_;
    ConversationsSource conversations_;
    int section_;
    std::string me_;
    ChatInfo info_;
    std::shared_ptr<pf::Timer> timeRefresh_;
    pf::ScopedObserver pictures_;
};

}  // namespace chat
