/*
 * Shows one conversation as a list with the newest message at index 0, under a header that names
 * it. The conversation is read first, then a first batch of messages around the oldest unread one;
 * scrolling and message events ask for more. Each batch gets its layouts on a serial queue and is
 * inserted on the main thread, where duplicates are checked again because the list may have
 * changed meanwhile. Two flags allow one fetch in each direction at a time, and
 * endAddMessagesInternal lowers them and starts what had to wait.
 */
#include "chat_kit/conversation/MyConversationViewController.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/foundation/released_on_main.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/image.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Image.h"
#include "sync/MyHV_NetworkManager.h"

namespace chat_kit {

using namespace MyHV_Events;

namespace {

// The header's height and also the container's top, so the list begins right below the header.
constexpr double kHeaderHeight = 60;

using pf::textOf;

// Empty for a null message, so ids can be compared without a null check first.
std::string idOf(const MessagePtr& message) {
    return message ? textOf(message->details()->messageId()) : std::string();
}

// The store's order reversed: of one millisecond's messages, the later key (in the database's order) first.
bool newerFirst(const MessagePtr& a, const MessagePtr& b) {
    // The arguments are swapped rather than the result negated: negation would put two equal
    // messages each before the other, which std::sort does not allow.
    return isCreatedBefore(*b, *a);
}

// Empty when there is no data manager; readOrSynch then treats no message as the member's own.
std::optional<std::string> loggedId() {
    auto data = MyPendrake::dataManager();
    return data ? data->getUserLoggedId() : std::nullopt;
}

// A missing network manager counts as offline.
bool isConnected() {
    auto network = MyPendrake::networkManager();
    return network && network->isConnected();
}

template <class Layout>
ORVChatViewController::LayoutClass layoutClass() {
    return [](const std::any& item, double width, std::weak_ptr<ORVChatViewController> vc) -> ORVChatItemCellLayoutPtr {
        // This any_cast throws for an item that is not a MessagePtr, so the factory is only to be
        // used for items that cellLayoutClassForItemType has checked.
        return std::make_shared<Layout>(std::any_cast<MessagePtr>(item), width, std::move(vc));
    };
}

}  // namespace

// Nothing is read here; loading starts in viewDidLoad. The layout queue is serial, so batches are
// laid out in the order in which they were handed in.
MyConversationViewController::MyConversationViewController(std::string conversationId)
    : conversationId_(std::move(conversationId)),
      layoutQueue_(pf::makeSerialQueue(kLayoutQueueLabel)),
      contentSizeObserver_([this](ui::ContentSizeCategory) { handleContentSizeCategoryDidChanged(); }) {}

MyConversationViewController::~MyConversationViewController() = default;

// Needs the screen to be held by a shared_ptr already, so it cannot be used in the constructor or
// the destructor.
std::shared_ptr<MyConversationViewController> MyConversationViewController::self() {
    return std::static_pointer_cast<MyConversationViewController>(shared_from_this());
}

// Null without a data manager, or when its manager is of another type; callers test for it.
std::shared_ptr<MyHV_Messages_Manager> MyConversationViewController::messagesManager() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data->messagesManager()) : nullptr;
}

// MARK: - Kit hooks

ORVChatViewController::LayoutClass MyConversationViewController::cellLayoutClassForItemType(const Item& item) const {
    // The pointer form of any_cast gives null for a foreign item instead of throwing. An empty
    // result means the message gets no row: a MEDIA message whose file type is not IMAGE, for
    // example, is left out of the list and is not reported as read.
    const auto* message = std::any_cast<MessagePtr>(&item);
    if (!message || !*message) return {};
    std::string type = textOf((*message)->details()->message_type());
    if (type == "TEXT") return layoutClass<TGTextMessageCellLayout>();
    if (type == "SYSTEM") return layoutClass<TGSystemMessageCellLayout>();
    if (type == "MEDIA" && textOf((*message)->media()->file_type()) == "IMAGE")
        return layoutClass<TGMediaImageMessageCellLayout>();
    return {};
}

std::shared_ptr<ORVChatInputPanel> MyConversationViewController::makeInputPanel(ui::Rect frame) {
    return std::make_shared<TGChatInputTextPanel>(frame);
}

// Null while there is no input panel or when it is of another kind, so callers test it before use.
TGChatInputTextPanel* MyConversationViewController::textPanel() const {
    return dynamic_cast<TGChatInputTextPanel*>(inputPanel());
}

void MyConversationViewController::registerChatItemCells() {
    auto* list = collectionView();
    // Called from loadMessages before any layout goes in, because the list must know a cell class
    // before it can make a row of that kind.
    if (!list) return;
    list->registerClass<TGTextMessageCell>(TGTextMessageCell::kReuseIdentifier);
    list->registerClass<TGDateMessageCell>(TGDateMessageCell::kReuseIdentifier);
    list->registerClass<TGSystemMessageCell>(TGSystemMessageCell::kReuseIdentifier);
    list->registerClass<TGMediaImageMessageCell>(TGMediaImageMessageCell::kReuseIdentifier);
}

// MARK: - View life

void MyConversationViewController::loadView() {
    // Names the platform class, so no override between it and this class runs.
    ui::ViewController::loadView();
    auto root = view();
    root->setBackgroundColor(ui::Color::whiteColor());
    double w = root->bounds().width(), h = root->bounds().height();

    header_ = std::make_shared<ui::View>(ui::Rect(0, 0, w, kHeaderHeight));
    header_->setAutoresizingMask(ui::FlexibleWidth);
    header_->setBackgroundColor(ui::Color::rgb(0xF7F7F7));
    headerButtonLeft_ = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(4, 14, 44, 40));
    headerButtonLeft_->setTitle("\u2039");
    headerButtonLeft_->setTitleFont(ui::Font::system(30));
    headerButtonLeft_->setAccessibilityIdentifier("headerButtonLeft");
    headerButtonLeft_->setAccessibilityLabel(ui::Localized("strlocBack"));
    headerButtonLeft_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_back(); });
    headerIcon_ = std::make_shared<ui::ImageView>(ui::Rect(52, 16, 36, 36));
    headerIcon_->setContentMode(ui::ContentMode::ScaleAspectFill);
    // The titles end where the settings button begins: a long name is cut short, not drawn under it.
    const double titleWidth = std::max(0.0, w - 96 - 96);
    // In a view 320 points wide the titles start at 96 and are 128 wide, so they end at 224, where
    // the settings button begins (320 - 96). titleUp_ and titleDetails_ form a pair of lines,
    // titleCentered_ is the single-line form; setupNavigationItems shows one form and hides the
    // other.
    titleUp_ = std::make_shared<ui::Label>(ui::Rect(96, 14, titleWidth, 22));
    titleUp_->setFont(ui::Font::boldSystem(17));
    titleUp_->setAccessibilityIdentifier("titleUp");
    titleUp_->setAutoresizingMask(ui::FlexibleWidth);
    titleDetails_ = std::make_shared<ui::Label>(ui::Rect(96, 36, titleWidth, 18));
    titleDetails_->setFont(ui::Font::system(13));
    titleDetails_->setTextColor(ui::Color::grayColor());
    titleDetails_->setAccessibilityIdentifier("titleDetails");
    titleDetails_->setAutoresizingMask(ui::FlexibleWidth);
    titleCentered_ = std::make_shared<ui::Label>(ui::Rect(96, 22, titleWidth, 24));
    titleCentered_->setFont(ui::Font::boldSystem(17));
    titleCentered_->setAccessibilityIdentifier("titleCentered");
    titleCentered_->setAutoresizingMask(ui::FlexibleWidth);
    headerButtonRight_ = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(w - 52, 14, 44, 40));
    headerButtonRight_->setTitle("\u25B6");
    headerButtonRight_->setAutoresizingMask(ui::FlexibleLeftMargin);
    headerButtonRight_->setAccessibilityIdentifier("headerButtonRight");
    headerButtonRight_->setAccessibilityLabel(ui::LocalizedWithDefault("strlocChat_VideoCall", "Video call"));
    headerButtonRight_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_videoCall(); });
    headerButtonSettings_ = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(w - 96, 14, 44, 40));
    headerButtonSettings_->setTitle("\u2699");
    headerButtonSettings_->setAutoresizingMask(ui::FlexibleLeftMargin);
    headerButtonSettings_->setAccessibilityIdentifier("headerButtonSettings");
    headerButtonSettings_->setAccessibilityLabel(ui::LocalizedWithDefault("strlocChat_Settings", "Chat settings"));
    headerButtonSettings_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_Details(); });
    // An untitled button laid over the icon and the titles, so a tap on any of them opens the
    // profile. It ends 8 points before the settings button: at a width of 320 it runs from 52 to
    // 216.
    headerButtonProfile_ = std::make_shared<ui::Button>(ui::ButtonType::Custom, ui::Rect(52, 10, w - 156, 48));
    headerButtonProfile_->setAccessibilityIdentifier("headerButtonProfile");
    headerButtonProfile_->setAccessibilityLabel(ui::Localized("strlocChat_Message_Options_Info"));
    headerButtonProfile_->setAutoresizingMask(ui::FlexibleWidth);
    headerButtonProfile_->addTarget(ui::TouchUpInside, [this](ui::Control&) { onClick_openProfile(); });
    // The order is the stacking order: the profile button comes after the icon and the titles to
    // lie above them and get their taps.
    for (auto view : std::vector<std::shared_ptr<ui::View>>{headerIcon_, titleUp_, titleDetails_, titleCentered_,
                                                            headerButtonProfile_, headerButtonLeft_, headerButtonRight_,
                                                            headerButtonSettings_})
        header_->addSubview(view);

    container_ = std::make_shared<ui::View>(ui::Rect(0, kHeaderHeight, w, std::max(0.0, h - kHeaderHeight)));
    container_->setAutoresizingMask(ui::FlexibleSize);
    // Takes the container's frame and is added to the root before it, so the wallpaper lies behind
    // the messages.
    backgroundView_ = std::make_shared<ui::ImageView>(container_->frame());
    backgroundView_->setAutoresizingMask(ui::FlexibleSize);
    backgroundView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    root->addSubview(backgroundView_);
    root->addSubview(container_);
    root->addSubview(header_);
}

void MyConversationViewController::viewDidLoad() {
    ORVChatViewController::viewDidLoad();
    backgroundView_->setImage(ui::Image::named("TGWallpaper.png"));
    reloadData();
}

void MyConversationViewController::viewWillAppear(bool animated) {
    setContainerViewXib(container_.get());
    // The kit's views are built once, on the first appearance; later ones, such as a return from
    // the settings, keep the list as it was.
    if (!loaded_) {
        loadChatStuff();
        // Comes after loadChatStuff, since the list is used here without a null test.
        collectionView()->setScrollDelegate(this);
        loaded_ = true;
    }
    // Registered on each appearance and dropped in viewWillDisappear, so a covered screen does not
    // react to events.
    addObservers();
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    applyStreamingRule();
}

void MyConversationViewController::applyStreamingRule() {
    auto data = MyPendrake::dataManager();
    auto constants = data ? data->constantsManager() : nullptr;
    auto value = constants ? constants->getConstantValue("STREAMING_ENABLED") : std::nullopt;
    // Hides the button only when the constant is there and says something other than ENABLED; with
    // no constant the button stays.
    headerButtonRight_->setHidden(value && *value != "ENABLED");
}

void MyConversationViewController::onClick_videoCall() {
    // The room reads the session and a token for the member, and says when it cannot.
    if (auto navigation = screenNavigation()) navigation->openLiveRoom(*this, conversationId_);
}

void MyConversationViewController::viewWillDisappear(bool) {
    removeObservers();
}

// MARK: - Waiting indicator

void MyConversationViewController::showHUD() {
    // Loads may overlap, so they are counted: with two running the count goes 1, 2, 1, 0, and the
    // overlay appears with the first and goes with the last.
    if (hudCount_++ == 0 && isViewLoaded()) hud_.showHUD(*view());
}

void MyConversationViewController::hideHUD() {
    // endAddMessages is also reached by paths that showed nothing, such as a fetch that ends at
    // once; the count must not drop below zero then.
    if (hudCount_ == 0) return;
    if (--hudCount_ == 0) hud_.hideHUD();
}

// MARK: - Loading

void MyConversationViewController::reloadData() {
    auto data = MyPendrake::dataManager();
    auto conversations = data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
    ui::WeakSelf weak(*this);
    // The manager may answer from the store and again from the server: the messages load once.
    auto loaded = std::make_shared<bool>(false);
    // Both copies of this callback share the one flag, so a second answer may still update the
    // header but does not load the messages again.
    auto done = [weak, loaded](std::shared_ptr<MyHV_Conversation> conversation) {
        // After the first appearance built the kit's views.
        weak.onMain([conversation, loaded](MyConversationViewController& screen) {
            // An empty later answer does not replace a conversation already known.
            if (conversation || !screen.conversation_) screen.conversation_ = conversation;
            screen.setupNavigationItems();
            if (*loaded) return;
            *loaded = true;
            screen.loadMessages();
        });
    };
    // Without a manager the messages are still loaded, only the header has no conversation to
    // name.
    if (!conversations) return done(nullptr);
    conversations->getConversation(conversationId_, [done](std::shared_ptr<MyHV_Conversation> conversation,
                                                           pf::OptError) { done(conversation); });
}

void MyConversationViewController::sortNewestFirst(Messages& messages) {
    // Other methods rely on this order: the front of the shown list is the newest message and the
    // reference for newer pages, the back is the oldest and the reference for older ones.
    std::sort(messages.begin(), messages.end(), newerFirst);
}

void MyConversationViewController::loadMessages() {
    if (!collectionView()) return;
    // Batches still being laid out carry the earlier number, and addInitialMessages drops them
    // when they arrive.
    ++loadGeneration_;
    showHUD();
    registerChatItemCells();
    if (auto* panel = textPanel())
        panel->setConversationViewController(std::static_pointer_cast<TGChatInputTextPanelAttachTarget>(self()));
    // Takes out the rows of an earlier load, all indexes at once and without animation.
    deleteLayoutsAtIndexes([&] {
        IndexSet all;
        for (std::size_t i = 0; i < layouts().size(); ++i) all.insert(i);
        return all;
    }(), false);

    auto messages = messagesManager();
    if (!messages) return hideHUD();
    ui::WeakSelf weak(*this);
    auto hand = [weak](Messages collected) {
        sortNewestFirst(collected);
        // Counted before the list is moved away. With 19 messages an older page is asked for after
        // the first fill, with 20 it is not.
        bool few = collected.size() < 20;
        weak.onMain([collected = std::move(collected), few](MyConversationViewController& screen) mutable {
            // The older page is asked for once the first fill shows: its reference is the oldest shown message.
            screen.addInitialMessages(std::move(collected), few);
        });
    };
    // The first batch is built around the oldest unread message, so the member can start reading
    // there. When all is read it is built around the last message, and with neither the stored
    // messages are taken as they are.
    MessagePtr target = messages->getFirstUnreadMessageForConversation(conversationId_);
    if (!target) target = messages->getLastMessageForConversation(conversationId_);
    if (!target) return hand(messages->getMessagesForConversation(conversationId_, 0));
    std::string id = conversationId_;
    // The two pages are read one after the other, and the newer one is asked for even when the
    // older one failed, since a missing page counts as empty.
    messages->getPreviousMessages(
        id, target, kPreviousPage, true, [messages, id, target, hand](std::optional<Messages> previous, pf::OptError) {
            Messages collected = previous.value_or(Messages{});
            messages->getNextMessages(id, target, kNextPage,
                                      [collected, target, hand](std::optional<Messages> next, pf::OptError) mutable {
                                          if (next) {
                                              collected.insert(collected.end(), next->begin(), next->end());
                                              // The target may be in the older page already;
                                              // addInitialMessages drops the second copy by its
                                              // id.
                                              collected.push_back(target);
                                          }
                                          hand(std::move(collected));
                                      });
        });
}

// An own message has its recipients' state brought up to date; a message from someone else that is
// only received so far is marked read. It is called on the layout queue when batches are added and
// on the main thread from refreshShownMessage.
void MyConversationViewController::readOrSynch(const Messages& shown) {
    auto messages = messagesManager();
    auto logged = loggedId();
    if (!messages) return;
    for (const auto& message : shown) {
        // With nobody logged in this test fails for each message, leaving only the status to
        // decide.
        if (logged && textOf(message->details()->senderId()) == *logged) messages->synchMessageRecipients(message);
        else if (message->status() == MyHV_Message::kStatusReceived) messages->readMessage(idOf(message));
    }
}

void MyConversationViewController::addInitialMessages(Messages messages, bool thenFetchOlder) {
    // The member may leave while the layouts are made: the screen then goes with its last reference, on
    // the main thread.
    pf::ReleasedOnMain<MyConversationViewController> screen(self());
    // Taken on the main thread before the queue starts, so a loadMessages that runs in between is
    // noticed below.
    unsigned generation = loadGeneration_;
    layoutQueue_->async([screen, messages = std::move(messages), generation, thenFetchOlder] {
        Layouts layouts;
        Messages shown;
        MessagePtr unread;
        std::set<std::string> seen;
        for (const auto& message : messages) {
            if (!seen.insert(idOf(message)).second) continue;  // a page may repeat its reference message
            auto layout = screen->createLayoutWithItem(message);
            if (!layout) continue;  // not shown, so not reported read either
            // The messages come newest first, so each hit replaces a newer one and the last hit is
            // the oldest unread.
            if (message->status() == MyHV_Message::kStatusReceived) unread = message;  // the oldest wins
            layouts.push_back(std::move(layout));
            shown.push_back(message);
        }
        screen->readOrSynch(shown);
        ui::WeakSelf(*screen).onMain([layouts = std::move(layouts), shown = std::move(shown), unread, generation,
                                      thenFetchOlder](MyConversationViewController& self) mutable {
            // A newer loadMessages has emptied the list, so this batch no longer belongs there.
            // Its showHUD must still be matched by a hideHUD.
            if (generation != self.loadGeneration_) return self.hideHUD();
            // An arrival fetched meanwhile may already show some of them.
            Messages current = self.getAllMessagesShown();
            std::set<std::string> now;
            for (const auto& message : current) now.insert(idOf(message));
            Messages add;
            Layouts addLayouts;
            for (std::size_t i = 0; i < shown.size(); ++i)
                if (!now.count(idOf(shown[i]))) {
                    add.push_back(shown[i]);
                    addLayouts.push_back(layouts[i]);
                }
            // The indexes form an ascending set and the layouts are newest first, so the first
            // layout belongs to the smallest index and so on. That holds only while the batch is
            // sorted and free of repeated ids: a repeat would give one index for two layouts.
            self.insertLayouts(std::move(addLayouts), getIndexOnLayoutsOfElements(add, current), false);
            std::optional<int> position;
            if (unread) {
                // Looked up after the insertion, because rows that were already there shift the
                // positions.
                auto all = self.getAllMessagesShown();
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (idOf(all[i]) == idOf(unread)) position = int(i);
            }
            if (!self.layouts().empty() && position)
                self.collectionView()->scrollToItemAtIndexPath(ui::IndexPath{0, *position},
                                                               ui::CollectionViewScrollPosition::CenteredVertically, true);
            else
                self.scrollToBottomAnimated(true);
            self.hideHUD();
            // Must follow the insertion: fetchPreviousMessages takes the oldest shown message as
            // its reference and would have none on an empty list.
            if (thenFetchOlder) self.fetchPreviousMessages();
        });
    });
}

// Gives the shown messages in row order. Callers use positions in this result as row indexes, so
// each layout in the list has to be one of these two kinds; a layout of a third kind would be
// skipped here and shift the positions after it.
Messages MyConversationViewController::getAllMessagesShown() const {
    Messages shown;
    for (const auto& layout : layouts()) {
        if (auto* bubble = dynamic_cast<TGBaseMessageCellLayout*>(layout.get())) shown.push_back(bubble->myhv_message());
        else if (auto* system = dynamic_cast<TGSystemMessageCellLayout*>(layout.get()))
            shown.push_back(system->myhv_message());
    }
    return shown;
}

void MyConversationViewController::fetchPreviousMessages() {
    // Scrolling calls this many times in a row; the flag lets the first call through and ends the
    // others until its page is in.
    if (checkingPreviuosMessages_) return;
    checkingPreviuosMessages_ = true;
    if (noMorePreviousDBMessagesToLoad_) {
        checkingPreviuosMessages_ = false;
        return;
    }
    auto shown = getAllMessagesShown();
    // The last shown message is the oldest. On an empty list the reference is null.
    MessagePtr reference = shown.empty() ? nullptr : shown.back();
    auto messages = messagesManager();
    if (!messages) return;
    showHUD();
    ui::WeakSelf weak(*this);
    messages->getPreviousMessages(conversationId_, reference, kPreviousPage, false,
                                  [weak](std::optional<Messages> list, pf::OptError error) {
                                      weak.onMain([list, error](MyConversationViewController& screen) {
                                          // A page with nothing the screen does not show yet is the end too:
                                          // asking again would bring the same page for ever.
                                          std::set<std::string> shown;
                                          for (const auto& m : screen.getAllMessagesShown()) shown.insert(idOf(m));
                                          bool fresh = false;
                                          for (const auto& m : list.value_or(Messages{}))
                                              fresh |= !shown.count(idOf(m));
                                          // From now on the check at the top ends each call before
                                          // it reaches the manager.
                                          if (!fresh) screen.noMorePreviousDBMessagesToLoad_ = true;
                                          if (!error)
                                              screen.addMessages(list.value_or(Messages{}), false, false);
                                          else
                                              screen.hideHUD();
                                      });
                                  });
}

// Gets messages newer than the newest shown one. With fromEvent a message is known to have
// arrived, so an earlier empty page does not stop the fetch and a call during a running fetch is
// remembered.
void MyConversationViewController::fetchNextMessages(std::int64_t limit, bool fromEvent) {
    if (checkingNextMessages_) {
        // The running fetch may already have read past this arrival: fetch again when it ends.
        if (fromEvent) pendingEventFetch_ = true;
        return;
    }
    // Raised before the early exits below, each of which lowers it again through endAddMessages or
    // endAddMessagesInternal.
    checkingNextMessages_ = true;
    if (!fromEvent && limit >= 2 && noMoreNextDBMessagesToLoad_) return endAddMessages();
    auto shown = getAllMessagesShown();
    // The first shown message is the newest.
    MessagePtr reference = shown.empty() ? nullptr : shown.front();
    auto messages = messagesManager();
    if (!messages) return endAddMessagesInternal();
    showHUD();
    ui::WeakSelf weak(*this);
    messages->getNextMessages(
        conversationId_, reference, limit,
        [weak, fromEvent, reference](std::optional<Messages> list, pf::OptError error) {
            weak.onMain([list, error, fromEvent, reference](MyConversationViewController& screen) {
                // Stops the fetches started by scrolling; an event still gets through.
                if (!list || list->empty()) screen.noMoreNextDBMessagesToLoad_ = true;
                if (error) return screen.hideHUD();
                // An arrival is inserted with animation and the list is not scrolled. After a
                // fetch by scrolling, the former newest message is passed along, so that
                // addMessages can scroll back to it once the new rows stand above it.
                if (fromEvent)
                    screen.addMessages(list.value_or(Messages{}), false, true);
                else
                    screen.addMessages(list.value_or(Messages{}), false, false, reference);
            });
        });
}

// Tells whether the message has a bubble in the list, not whether anything changed. The observer
// for added messages relies on that: false means the message has to be fetched.
bool MyConversationViewController::refreshShownMessage(const std::string& messageId) {
    const auto& shown = layouts();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // System rows are passed over, so a system message gives false.
        auto* bubble = dynamic_cast<TGBaseMessageCellLayout*>(shown[i].get());
        if (!bubble || !bubble->myhv_message() || idOf(bubble->myhv_message()) != messageId) continue;
        auto messages = messagesManager();
        auto stored = messages ? messages->getMessageById(messageId) : nullptr;
        // An own message sent: its receipts are watched from its server time (once; not while it was sending).
        if (stored && stored->isSent()) readOrSynch({stored});
        // A new status may change the bubble (a failed one has no delivery marks): the row is made again.
        if (stored && stored->status() != bubble->myhv_message()->status())
            if (auto layout = createLayoutWithItem(stored)) updateLayoutAtIndex(i, std::move(layout), true);
        // Returning at once also matters for the loop: updateLayoutAtIndex may have changed the
        // list that shown refers to.
        return true;
    }
    return false;
}

// Gives the new state to a bubble on screen without making its layout again. It is meant for
// changes of the delivery marks; a status that alters the bubble itself goes through
// refreshShownMessage.
bool MyConversationViewController::checkAndUpdateMessage(const MessagePtr& message) {
    std::string id = idOf(message);
    if (auto* list = collectionView()) {
        for (int i = 0; i < list->numberOfItemsInSection(0); ++i) {
            auto* cell = dynamic_cast<TGBaseMessageCell*>(list->cellForItemAtIndexPath(ui::IndexPath{0, i}));
            // Rows that have no cell at the moment are passed over here and found by the second
            // loop.
            if (!cell) continue;
            auto* layout = dynamic_cast<TGBaseMessageCellLayout*>(cell->layout().get());
            if (!layout || idOf(layout->myhv_message()) != id) continue;
            layout->setMyhv_message(message);
            cell->deliveryStatusView().updateMessage(message);
            return true;
        }
    }
    // Only answers whether the message has a row; nothing is changed for it. The result keeps
    // addMessages from inserting the message a second time.
    for (const auto& layout : layouts()) {
        auto* bubble = dynamic_cast<TGBaseMessageCellLayout*>(layout.get());
        if (bubble && idOf(bubble->myhv_message()) == id) return true;
    }
    return false;
}

std::set<std::size_t> MyConversationViewController::getIndexOnLayoutsOfElements(const Messages& newMessages,
                                                                               const Messages& shown) {
    // Finds the rows the new messages will have in the finished list, by sorting both lists
    // together. With messages from times 50, 30 and 10 shown and 40 and 20 new, the order is 50,
    // 40, 30, 20, 10 and the result is {1, 3}. These are positions after the insertion, not before
    // it.
    Messages merged = shown;
    merged.insert(merged.end(), newMessages.begin(), newMessages.end());
    sortNewestFirst(merged);
    std::set<std::size_t> positions;
    for (const auto& message : newMessages) {
        std::string id = idOf(message);
        for (std::size_t i = 0; i < merged.size(); ++i)
            if (idOf(merged[i]) == id) {
                positions.insert(i);
                break;
            }
    }
    return positions;
}

void MyConversationViewController::addMessages(Messages messages, bool scrollToBottom, bool animated,
                                               MessagePtr scrollToMessage) {
    // A single message that is already shown is an update and not an arrival, so its row is
    // changed in place and nothing is inserted.
    if (messages.size() == 1 && checkAndUpdateMessage(messages.front())) return endAddMessages();
    std::set<std::string> shownIds;
    // Collected here because the list of layouts belongs to the main thread; the queue works on
    // this copy.
    for (const auto& message : getAllMessagesShown()) shownIds.insert(idOf(message));
    pf::ReleasedOnMain<MyConversationViewController> screen(self());  // goes on the main thread
    layoutQueue_->async([screen, messages = std::move(messages), shownIds, scrollToBottom, animated,
                         scrollToMessage]() mutable {
        Messages fresh;
        // Starting from the shown ids, one set rules out both messages already in the list and
        // repeats within the page.
        std::set<std::string> seen = shownIds;
        for (const auto& message : messages)
            if (seen.insert(idOf(message)).second) fresh.push_back(message);
        // insertLayouts pairs layouts with ascending indexes, so the layouts have to be made
        // newest first.
        sortNewestFirst(fresh);
        Messages kept;
        Layouts layouts;
        for (const auto& message : fresh) {
            if (auto layout = screen->createLayoutWithItem(message)) {
                kept.push_back(message);
                layouts.push_back(std::move(layout));
            }
        }
        // Only messages that got a layout are reported, so one that cannot be shown is not marked
        // read.
        screen->readOrSynch(kept);
        ui::WeakSelf(*screen).onMain([kept = std::move(kept), layouts = std::move(layouts), scrollToBottom, animated,
                                      scrollToMessage](MyConversationViewController& self) mutable {
            // Another page may have shown some of them meanwhile.
            Messages shown = self.getAllMessagesShown();
            std::set<std::string> now;
            for (const auto& message : shown) now.insert(idOf(message));
            Messages add;
            Layouts addLayouts;
            for (std::size_t i = 0; i < kept.size(); ++i)
                if (!now.count(idOf(kept[i]))) {
                    add.push_back(kept[i]);
                    addLayouts.push_back(layouts[i]);
                }
            self.insertLayouts(std::move(addLayouts), getIndexOnLayoutsOfElements(add, shown), animated);
            if (scrollToBottom) self.scrollToBottomAnimated(animated);
            // New rows above push the old ones down. Putting the reference message back at the top
            // lets the member go on from where the fetch began.
            if (scrollToMessage) {
                auto all = self.getAllMessagesShown();
                std::string id = idOf(scrollToMessage);
                // Stays 0, the newest row, when the reference is no longer in the list.
                int position = 0;
                for (std::size_t i = 0; i < all.size(); ++i)
                    if (idOf(all[i]) == id) position = int(i);
                if (!all.empty())
                    self.collectionView()->scrollToItemAtIndexPath(ui::IndexPath{0, position},
                                                                   ui::CollectionViewScrollPosition::Top, false);
                // The flags stay up a little longer here, so scroll callbacks caused by the jump
                // above do not start the next fetch.
                self.endAddMessages();
            } else {
                self.endAddMessagesInternal();
            }
        });
    });
}

void MyConversationViewController::endAddMessages() {
    ui::WeakSelf weak(*this);
    // Ends the fetch 10 milliseconds later, and not at all if the screen has gone by then.
    weak.onMainAfter(pf::Millis(10), [](auto& screen) { screen.endAddMessagesInternal(); });
}

void MyConversationViewController::endAddMessagesInternal() {
    hideHUD();
    // Both flags have to be down before the waiting fetch starts below, or fetchNextMessages would
    // turn it away as still busy.
    checkingPreviuosMessages_ = false;
    checkingNextMessages_ = false;
    // These messages were announced while a fetch was running, which may have read them in an
    // earlier state; their rows are compared with the store once more. The exchange empties the
    // list before the loop, so ids added later wait for the next round.
    for (const auto& messageId : std::exchange(toldWhileFetching_, {})) refreshShownMessage(messageId);
    // However many events came in meanwhile, one fetch is enough, as it reads on from the newest
    // shown message.
    if (pendingEventFetch_) {
        pendingEventFetch_ = false;
        fetchNextMessages(kNextPage, true);
    }
}

void MyConversationViewController::scrollViewDidScroll(ui::ScrollView& scrollView) {
    // The screen may be the delegate of other scroll views; only the message list loads pages.
    if (&scrollView != collectionView()) return;
    checkScrollForPreviousMessages();
    checkScrollForNextMessages();
}

void MyConversationViewController::checkScrollForPreviousMessages() {
    auto* list = collectionView();
    double h = list->contentSize().height;
    if (h <= 0) return;
    // Asks for older messages once the list is pulled 100 points past its end. With a content
    // height of 1000 and a frame of 600 the end is at offset 400 and the fetch starts at 500.
    if (float(list->contentOffset().y + list->frame().height()) >= h + 100) fetchPreviousMessages();
}

void MyConversationViewController::checkScrollForNextMessages() {
    auto* list = collectionView();
    if (list->contentSize().height <= 0) return;
    // A negative offset means the list is pulled down beyond its newest row.
    if (list->contentOffset().y < 0 && !layouts().empty() && !noMoreNextDBMessagesToLoad_) fetchNextMessages(kNextPage);
}

// Makes each layout again for the new text size and keeps the reading position. It notes which row
// crosses the top edge and how far into that row the edge lies, then finds the same place in the
// new layout.
void MyConversationViewController::handleContentSizeCategoryDidChanged() {
    auto* list = collectionView();
    if (!isViewLoaded() || !list || layouts().empty()) return;
    double width = containerView()->bounds().width();
    double y = list->contentOffset().y;
    ui::EdgeInsets insets = list->contentInset();
    // Has to be computed before calculateLayout, which overwrites the old heights.
    auto old = collectionLayout()->layoutAttributesForLayouts(layouts(), list->frame().width(), DBL_MAX, nullptr);
    std::optional<std::size_t> anchor;
    // The last row that begins above the visible top edge becomes the anchor; there is none when
    // the list is at its very top.
    for (std::size_t i = 0; i < old.size(); ++i)
        if (old[i].frame.y() < y + insets.top) anchor = i;
    // The fraction is negative, as the row starts above the edge. A row at 175 with a height of
    // 100 and the edge at 200 gives -0.25. If the row is then at 260 and 160 high, the edge goes
    // to 260 + 40 = 300, a quarter into the row again. The height test avoids dividing by next to
    // nothing.
    double f = 0;
    if (anchor && old[*anchor].frame.height() > 1)
        f = (old[*anchor].frame.y() - (y + insets.top)) / old[*anchor].frame.height();
    for (auto& layout : layouts()) layout->calculateLayout();
    collectionLayout()->invalidateLayout();
    double contentHeight = 0;
    auto now = collectionLayout()->layoutAttributesForLayouts(layouts(), width, DBL_MAX, &contentHeight);
    // Used when there is no anchor: the list stays at its top.
    double offset = -insets.top;
    if (anchor && *anchor < now.size())
        offset = now[*anchor].frame.y() - std::floor(f * now[*anchor].frame.height()) - insets.top;
    // The lower bound is applied last on purpose. When the content is shorter than the frame, the
    // first line gives a value below the top position and the second brings it back there.
    offset = std::min(offset, contentHeight + insets.bottom - list->frame().height());
    offset = std::max(offset, -insets.top);
    // The list has to take over the new heights before the offset, which is computed from them.
    list->reloadData();
    list->setContentOffset(ui::Point{0, offset});
    setupNavigationItems();
}

// MARK: - Header

void MyConversationViewController::setDetailsText(const std::string& text) {
    // While offline the header keeps saying so; a late answer does not hide it.
    if (!isConnected()) return;
    titleDetails_->setText(text);
}

void MyConversationViewController::setupNavigationItems() {
    // Empty while the conversation is not known, which leads to the single centred title without a
    // name.
    std::string type = conversation_ ? textOf(conversation_->details()->conversation_type()) : "";
    ui::WeakSelf weak(*this);
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    // Writes to both title forms, so it does not matter which one is visible when the answer
    // comes.
    auto setName = [weak](std::optional<std::string> name, pf::OptError) {
        if (!name) return;
        weak.onMain([name = *name](MyConversationViewController& screen) {
            screen.titleUp_->setText(name);
            screen.titleCentered_->setText(name);
        });
    };
    if (type == "PRIVATE_GROUP" || type == "1_V_1") {
        titleCentered_->setHidden(true);
        titleUp_->setHidden(false);
        titleDetails_->setHidden(false);
    } else {
        titleCentered_->setHidden(false);
        titleUp_->setHidden(true);
        titleDetails_->setHidden(true);
    }
    if (conversation_ && type == "PRIVATE_GROUP") {
        conversation_->getNameWithCompletion(setName);
        if (auto members = conversation_->users())
            members->getActivePartecipantsList([weak](std::string text, pf::OptError error) {
                if (error) return;
                weak.onMain([text](MyConversationViewController& screen) { screen.setDetailsText(text); });
            });
    } else if (conversation_ && type == "1_V_1") {
        // The other member may not be stored yet. The name is then left as it is, and the observer
        // for updated users runs this method again later.
        auto other = conversation_->users() ? conversation_->users()->getOtherUserIn1v1Conversation() : std::nullopt;
        if (other && users)
            users->getUserPublic(*other, [weak](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                if (!user) return;
                weak.onMain([user](MyConversationViewController& screen) {
                    std::string name = user->details() ? user->details()->fullname() : "";
                    screen.titleUp_->setText(name);
                    screen.titleCentered_->setText(name);
                    if (user->status())
                        screen.setDetailsText(ui::formatString(
                            "%@:%@", {ui::Localized("strlocChat_Header_LastOnline"),
                                      user->status()->last_online_asString()}));
                });
            });
    } else if (conversation_) {
        conversation_->getNameWithCompletion(setName);
        std::string creator = textOf(conversation_->details()->creatorId());
        // Other kinds of conversation take their icon from the creator's picture, if there is one.
        if (!creator.empty() && users)
            users->getUserPublic(creator, [weak](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                if (!user || !user->details()) return;
                user->details()->getImageWithCompletion([weak](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
                    if (!picture || !picture->data) return;
                    weak.onMain([picture](MyConversationViewController& screen) {
                        screen.headerIcon_->showDecoded(picture->data, kRowPicturePoints,
                                                        [](ui::ImageView& icon) { icon.makeCircular(); });
                    });
                });
            });
    }
    // Placed after the branches above so that being offline wins over the title form chosen there.
    // The text is set directly because setDetailsText refuses to write while offline.
    if (!isConnected()) {
        titleCentered_->setHidden(true);
        titleUp_->setHidden(false);
        titleDetails_->setHidden(false);
        titleDetails_->setText(ui::Localized("strlocDisconnected"));
    }
    // The placeholder is set only while there is no picture, so running this method again does not
    // make a loaded icon flicker back to it.
    if (!headerIcon_->image())
        headerIcon_->setImage(ui::Image::named(type == "1_V_1" ? "empty_profile.png" : "empty_group.png"));
    headerIcon_->makeCircular();
    if (conversation_)
        conversation_->getIconThumbnailWithCompletion([weak](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
            if (!picture || !picture->data) return;
            weak.onMain([picture](MyConversationViewController& screen) {
                screen.headerIcon_->showDecoded(picture->data, kRowPicturePoints,
                                                [](ui::ImageView& icon) { icon.makeCircular(); });
            });
        });
}

// Unlike reloadData this leaves the messages alone; only the header changes. An empty answer keeps
// the conversation held so far.
void MyConversationViewController::rereadConversationForHeader() {
    auto data = MyPendrake::dataManager();
    auto conversations = data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
    if (!conversations) return;
    ui::WeakSelf weak(*this);
    conversations->getConversation(conversationId_, [weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError) {
        if (!conversation) return;
        weak.onMain([conversation](MyConversationViewController& screen) {
            screen.conversation_ = conversation;
            screen.setupNavigationItems();
        });
    });
}

void MyConversationViewController::addObservers() {
    // Comes first so that a second call does not register twice and the earlier registrations end
    // before notifications_ is replaced.
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    ui::WeakSelf weak(*this);
    std::string id = conversationId_;
    auto header = [weak](const pf::Notification&) {
        weak.onMain([](MyConversationViewController& screen) { screen.setupNavigationItems(); });
    };
    // Empty for events of other conversations. For this one it holds the value under the key,
    // which may be an empty string when the event lacks it.
    auto matches = [id](const pf::Notification& n, const char* key) -> std::optional<std::string> {
        if (!n.userInfo.is_object() || textOf(n.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json())) != id)
            return std::nullopt;
        return textOf(n.userInfo.value(key, pf::Json()));
    };
    observers_.emplace_back(center, center.addObserver(MyHV_EVENT_CONNECTED, nullptr, nullptr, header));
    observers_.emplace_back(center, center.addObserver(MyHV_EVENT_DISCONNECTED, nullptr, nullptr, header));
    // A member invited, joined or gone, or a new name: a new one-to-one is stored with the member alone
    // until her invitation of the other is answered, and the header names him only once he is stored.
    auto reread = [weak, id](const pf::Notification& n) {
        if (!n.userInfo.is_object() || textOf(n.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json())) != id)
            return;
        weak.onMain([](MyConversationViewController& screen) { screen.rereadConversationForHeader(); });
    };
    observers_.emplace_back(center, center.addObserver(MyHV_EVENT_CONVERSATION_UPDATED_USERS, nullptr, nullptr, reread));
    observers_.emplace_back(center, center.addObserver(MyHV_EVENT_CONVERSATION_UPDATED_DETAILS, nullptr, nullptr, reread));
    observers_.emplace_back(
        center, center.addObserver(MyHV_EVENT_MESSAGE_ADDED, nullptr, nullptr, [weak, matches](const pf::Notification& n) {
            // Here only the conversation matters; an event can carry several ids, which are read
            // below.
            if (!matches(n, MyHV_EVENT_USERINFO_MESSAGE_ID)) return;
            // The shown list lives on the main queue: the fetch starts there. A message already shown has
            // changed (sent, failed): its row follows, as no fetch of newer messages brings it again.
            weak.onMain([ids = messageIdsOf(n.userInfo)](MyConversationViewController& screen) {
                // One fetch serves all ids of the event, and none is made when each of them
                // already has a row.
                bool fetch = false;
                for (const auto& messageId : ids) {
                    if (screen.refreshShownMessage(messageId)) continue;
                    fetch = true;
                    // The running fetch may bring this message in an older state, so
                    // endAddMessagesInternal looks at its row again.
                    if (screen.checkingNextMessages_) screen.toldWhileFetching_.push_back(messageId);
                }
                if (fetch) screen.fetchNextMessages(kNextPage, true);
            });
        }));
    observers_.emplace_back(
        center, center.addObserver(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS, nullptr, nullptr,
                                   [weak, matches](const pf::Notification& n) {
                                       // On the posting thread: the screen is not held here, so it never
                                       // goes on this thread; only the main queue locks it.
                                       auto messageId = matches(n, MyHV_EVENT_USERINFO_MESSAGE_ID);
                                       if (!messageId || weak.expired()) return;
                                       auto messages = messagesManager();
                                       // The store is read on the posting thread, and only the
                                       // finished message goes to the main queue.
                                       auto message = messages ? messages->getMessageById(*messageId) : nullptr;
                                       if (!message) return;
                                       weak.onMain([message](MyConversationViewController& s) {
                                           s.checkAndUpdateMessage(message);
                                       });
                                   }));
}

void MyConversationViewController::removeObservers() {
    // Dropping the entries is what ends the registrations; calling it with none is harmless.
    observers_.clear();
}

// MARK: - Actions

void MyConversationViewController::onClick_back() {
    if (auto* nav = navigationController()) nav->popScreen(*this, true);
}

void MyConversationViewController::onClick_Details() {
    if (auto navigation = screenNavigation()) navigation->openConversationSettings(*this, conversationId_);
}

void MyConversationViewController::onClick_openProfile() {
    std::string type = conversation_ ? textOf(conversation_->details()->conversation_type()) : "";
    if (type != "1_V_1") return onClick_Details();
    // conversation_ cannot be null here: without it the type is empty and the line above has
    // returned.
    if (!conversation_->users()) return;
    // Opened from inside this chat, the profile gets sendEnabled false; the sheet for a group
    // message passes true.
    if (auto other = conversation_->users()->getOtherUserIn1v1Conversation()) openUserProfile(*other, false);
}

void MyConversationViewController::openUserProfile(const std::string& userId, bool sendEnabled) {
    auto data = MyPendrake::dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    if (!users) return;
    ui::WeakSelf weak(*this);
    users->getUserPublic(userId, [weak, sendEnabled](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
        if (!user) return;
        weak.onMain([user, sendEnabled](MyConversationViewController& screen) {
            if (auto navigation = screenNavigation()) navigation->openMemberProfile(screen, user, sendEnabled);
        });
    });
}

void MyConversationViewController::inputTextPanel_requestSendText(TGChatInputTextPanel&, const std::string& text) {
    auto messages = messagesManager();
    if (!messages) return;
    ui::WeakSelf weak(*this);
    messages->sendMessageText(text, conversationId_, [weak](MessagePtr, pf::OptError error) {
        // The result is handled on the main thread because it shows an alert or changes the input
        // panel.
        weak.onMain([error](MyConversationViewController& screen) {
            if (error) {
                alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
                pf::logLine("MESSAGE NOT SENT - ERROR: " + error->description);
                return;
            }
            // The field is cleared only after a success, so a text that failed is still there to
            // be sent again.
            if (auto* panel = screen.textPanel()) panel->clearInputField();
            pf::logLine("MESSAGE SENT - SUCCESS");
        });
    });
}

void MyConversationViewController::openAttachOption() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    // The sheet keeps its actions, so the action holds the screen weakly and does nothing if it
    // has gone.
    ui::WeakSelf weak(*this);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocChat_Input_Image"),
                                                      ui::AlertActionStyle::Default, [weak](ui::AlertAction&) {
                                                          if (auto screen = weak.lock()) screen->openImagePicker();
                                                      }));
    (navigationController() ? static_cast<ui::ViewController*>(navigationController()) : this)->presentViewController(sheet, true);
}

void MyConversationViewController::openImagePicker() {
    auto navigation = screenNavigation();
    if (!navigation) return;
    ui::WeakSelf weak(*this);
    navigation->pickMessageMedia(*this, "IMAGE", false, [weak](std::shared_ptr<MyHV_Media> media) {
        weak.onMain([media](MyConversationViewController& screen) {
            // Only pictures are sent from here; videos and documents are ignored.
            if (!media || !media->media_type().is_string() || media->media_type().get<std::string>() != "IMAGE") return;
            // Both the picture and its thumbnail are needed to send; without either one nothing is
            // sent and no alert appears.
            if (!media->data() || !media->thumbnail_data()) return;
            screen.sendMediaImageMessage(*media->data(), *media->thumbnail_data(),
                                         media->caption().is_string() ? media->caption().get<std::string>() : "");
        });
    });
}

void MyConversationViewController::sendMediaImageMessage(std::vector<std::uint8_t> data,
                                                         std::vector<std::uint8_t> thumbnail,
                                                         const std::string& caption) {
    auto messages = messagesManager();
    if (!messages) return;
    // No progress overlay: the row shows the picture sending while it uploads, then sent or failed.
    ui::WeakSelf weak(*this);
    messages->sendMessageMedia(caption, std::move(data), std::move(thumbnail), "IMAGE", conversationId_,
                               [weak](MessagePtr message, pf::OptError error) {
                                   weak.onMain([message, error](MyConversationViewController& screen) {
                                       // Done on failure as well, if the manager hands the message
                                       // over: its status has changed and the row must show it.
                                       if (message) screen.refreshShownMessage(idOf(message));
                                       if (error) {
                                           alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                                                          ui::Localized("strlocErrorConnection"));
                                           pf::logLine("MESSAGE NOT SENT - ERROR: " + error->description);
                                       } else {
                                           pf::logLine("MESSAGE SENT - SUCCESS");
                                       }
                                   });
                               });
}

void MyConversationViewController::openImageOnMessage(const MessagePtr& message) {
    if (!message) return;
    showHUD();
    ui::WeakSelf weak(*this);
    message->media()->getDataMessageId(idOf(message), [weak](MyHV_MediaData data, pf::OptError) {
        weak.onMain([bytes = data.bytes](MyConversationViewController& screen) {
            // Comes before the test for missing data, so the waiting overlay goes even when there
            // is no picture to open.
            screen.hideHUD();
            if (!bytes) return;
            MyHV_Image image(MyMediaViewers::payloadServices());
            image.setFromData(bytes);
            image.showImage(static_cast<ui::ViewController*>(&screen));
        });
    });
}

void MyConversationViewController::openOnLongClickOnMessage(const MessagePtr& message) {
    if (!message) return;
    auto logged = loggedId();
    std::string sender = textOf(message->details()->senderId());
    // No sheet for an own message, nor in a one-to-one, where the header already leads to the
    // other member's profile.
    if ((logged && sender == *logged) || (conversation_ && textOf(conversation_->details()->conversation_type()) == "1_V_1"))
        return;
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    sheet->addAction(ui::AlertAction::actionWithTitle(
        ui::Localized("strlocChat_Message_Options_Info_User") + " " + textOf(message->details()->sender_fullname()),
        ui::AlertActionStyle::Default, [weak, sender](ui::AlertAction&) {
            // The sender's id was copied when the sheet was made, so a change to the row meanwhile
            // does not alter whose profile opens.
            if (auto screen = weak.lock()) screen->openUserProfile(sender, true);
        }));
    (navigationController() ? static_cast<ui::ViewController*>(navigationController()) : this)->presentViewController(sheet, true);
}

void MyConversationViewController::cell_didTapLink(ORVChatItemCell&, const pf::Json&) {
    // The "command" of a highlight is not acted on; the tap only closes the keyboard.
    if (auto* panel = inputPanel()) panel->endInputting(true);
}

}  // namespace chat_kit
