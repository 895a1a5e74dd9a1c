#pragma once
// One conversation on the chat-view kit: text, picture and system messages in
// an inverted list of precomputed layouts, paged both ways around the first
// unread message, with the kit's text input panel. Opened from the developer
// settings page; nothing else pushes it.
//
// Threads: layouts are built on the screen's serial layout queue and inserted
// on the main queue; the shown list (the kit's layouts) is read and changed on
// the main queue only. Event handlers run on the posting thread and hop to the
// main queue. A layout job may hold the screen last (the member left): its
// reference is released on the main queue, where Qt's widgets must go.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chat_kit/ORVChatViewController.h"
#include "chat_kit/TGChatInputTextPanel.h"
#include "chat_kit/conversation/TGMessageCells.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/button.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/text_size.h"

class MyHV_Conversation;
class MyHV_Messages_Manager;

namespace chat_kit {

using Messages = std::vector<MessagePtr>;

class MyConversationViewController : public ORVChatViewController,
                                     public TGChatInputTextPanelDelegate,
                                     public TGChatInputTextPanelAttachTarget,
                                     public TGMessageCellActions {
public:
    static constexpr const char* kLayoutQueueLabel = "com.quarvelle.pendrake.chat.layout";
    static constexpr std::int64_t kPreviousPage = 25;
    static constexpr std::int64_t kNextPage = 50;

    explicit MyConversationViewController(std::string conversationId);
    ~MyConversationViewController() override;

    // ---- kit hooks
    LayoutClass cellLayoutClassForItemType(const Item& item) const override;
    std::shared_ptr<ORVChatInputPanel> makeInputPanel(ui::Rect frame) override;
    void registerChatItemCells() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // ---- messages (main queue)
    void reloadData();
    void loadMessages();
    void fetchPreviousMessages();
    // fromEvent: a new-message event asks for everything newer than the newest shown message, animated;
    // a burst that arrives while one fetch runs is fetched once it ends.
    void fetchNextMessages(std::int64_t limit, bool fromEvent = false);
    // thenFetchOlder: an older page follows once these show (a short first fill).
    void addInitialMessages(Messages messages, bool thenFetchOlder = false);
    void addMessages(Messages messages, bool scrollToBottom, bool animated, MessagePtr scrollToMessage = nullptr);
    bool checkAndUpdateMessage(const MessagePtr& message);
    // The row of a shown message made again from its stored copy when its status changed; false when the
    // message is not shown.
    bool refreshShownMessage(const std::string& messageId);
    Messages getAllMessagesShown() const;
    void endAddMessages();
    void endAddMessagesInternal();
    void checkScrollForPreviousMessages();
    void checkScrollForNextMessages();
    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void handleContentSizeCategoryDidChanged();
    // Newest first: creation time descending, then key descending in the database's order.
    static void sortNewestFirst(Messages& messages);
    // Each new message's position in the shown and new messages merged newest first.
    static std::set<std::size_t> getIndexOnLayoutsOfElements(const Messages& newMessages, const Messages& shown);

    // ---- header and actions
    void setupNavigationItems();
    // The stored conversation read again, then the header drawn from it (its members or name changed).
    void rereadConversationForHeader();
    void addObservers();
    void removeObservers();
    void onClick_back();
    void onClick_openProfile();
    void onClick_videoCall();
    void onClick_Details();
    // Shown unless the constant "STREAMING_ENABLED" exists with another value than "ENABLED".
    void applyStreamingRule();
    void openUserProfile(const std::string& userId, bool sendEnabled);
    void inputTextPanel_requestSendText(TGChatInputTextPanel& panel, const std::string& text) override;
    void openAttachOption() override;
    void openImagePicker();
    void sendMediaImageMessage(std::vector<std::uint8_t> data, std::vector<std::uint8_t> thumbnail,
                               const std::string& caption);
    void openImageOnMessage(const MessagePtr& message) override;
    void openOnLongClickOnMessage(const MessagePtr& message) override;
    void cell_didTapLink(ORVChatItemCell& cell, const pf::Json& link) override;

    // ---- for tests
    const std::string& conversationId() const { return conversationId_; }
    bool isLoaded() const { return loaded_; }
    bool isFetching() const { return checkingPreviuosMessages_ || checkingNextMessages_; }
    bool noMorePreviousDBMessagesToLoad() const { return noMorePreviousDBMessagesToLoad_; }
    ui::Label& titleUp() { return *titleUp_; }
    ui::Label& titleDetails() { return *titleDetails_; }
    ui::Label& titleCentered() { return *titleCentered_; }
    ui::ImageView& headerIcon() { return *headerIcon_; }
    ui::View& container() { return *container_; }
    ui::Button& headerButtonRight() { return *headerButtonRight_; }
    TGChatInputTextPanel* textPanel() const;
    ui::HUDPresenter& hud() { return hud_; }

private:
    std::shared_ptr<MyConversationViewController> self();
    static std::shared_ptr<MyHV_Messages_Manager> messagesManager();
    // Reports others' unread messages read and synchronises own ones' recipients.
    void readOrSynch(const Messages& shown);
    void setDetailsText(const std::string& text);
    void showHUD();
    void hideHUD();

    std::string conversationId_;
    std::shared_ptr<MyHV_Conversation> conversation_;
    std::shared_ptr<pf::DispatchQueue> layoutQueue_;
    bool loaded_ = false;
    // Checking flags: set and cleared on the main queue. The no-more flags are also read by completions.
    bool checkingPreviuosMessages_ = false;
    bool checkingNextMessages_ = false;
    bool pendingEventFetch_ = false;
    // Messages an event named while a fetch of newer ones ran and before their row showed: that fetch may
    // bring them as they were before (sending), and the next one starts after them.
    std::vector<std::string> toldWhileFetching_;
    std::atomic<bool> noMorePreviousDBMessagesToLoad_{false};
    std::atomic<bool> noMoreNextDBMessagesToLoad_{false};
    int hudCount_ = 0;
    unsigned loadGeneration_ = 0;  // a first fill of an older load is dropped
    std::shared_ptr<pf::NotificationCenter> notifications_;  // outlives the observers below
    std::vector<pf::ScopedObserver> observers_;
    ui::ContentSizeObserver contentSizeObserver_;
    ui::HUDPresenter hud_;

    std::shared_ptr<ui::View> header_;
    std::shared_ptr<ui::Button> headerButtonLeft_;
    std::shared_ptr<ui::Button> headerButtonProfile_;
    std::shared_ptr<ui::Button> headerButtonRight_;
    std::shared_ptr<ui::Button> headerButtonSettings_;
    std::shared_ptr<ui::ImageView> headerIcon_;
    std::shared_ptr<ui::Label> titleCentered_;
    std::shared_ptr<ui::Label> titleUp_;
    std::shared_ptr<ui::Label> titleDetails_;
    std::shared_ptr<ui::View> container_;
    std::shared_ptr<ui::ImageView> backgroundView_;
};

}  // namespace chat_kit
