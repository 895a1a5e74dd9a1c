#include "chat_ui/MyConversationChatViewController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyConversationOpening.h"
#include "screen_parts/MyWholeTextViewController.h"
#include "model/MyHV_Constant.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/animation.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_Video.h"
#include "sync/MyHV_DataDownloader.h"
#include "sync/MyHV_NetworkManager.h"

using namespace MyHV_Events;

namespace {

constexpr double kFloatEpsilon = std::numeric_limits<float>::epsilon();
constexpr double kDoubleEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kHeaderHeight = 64;

using pf::textOf;

void errorAlert() {
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
}

// The same alert, kept by its caller so that it can be taken down.
std::shared_ptr<ui::AlertController> showErrorAlert() {
    auto alert = ui::AlertController::alertControllerWithTitle(
        ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"), ui::AlertControllerStyle::Alert);
    alert->addAction(ui::AlertAction::actionWithTitle("Ok", ui::AlertActionStyle::Default));
    ui::AlertController::showAlert(alert);
    return alert;
}

// Who is signed in now (empty: nobody).
std::string signedInMember() {
    auto data = MyPendrake::dataManager();
    auto id = data ? data->getUserLoggedId() : std::nullopt;
    return id.value_or("");
}

void makeRound(ui::ImageView& icon) {
    icon.setCornerRadius(icon.frame().width() / 2);
    icon.setClipsToBounds(true);
}

std::shared_ptr<ui::Button> headerButton(const char* name, const char* picture, const std::string& label) {
    auto button = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    button->setAccessibilityIdentifier(name);
    button->setAccessibilityLabel(label);
    if (auto image = ui::Image::named(picture)) button->setImage(image);
    return button;
}

}  // namespace

// The header over the outer container; the table fills the container above the panel's base height.
class MyConversationChatViewController::Screen : public ui::View {
public:
    Screen(MyConversationChatViewController& owner) : owner_(owner) {
        setBackgroundColor(ui::Color::whiteColor());
        header_ = std::make_shared<ui::View>();
        header_->setBackgroundColor(ui::Color::rgb(0x74BD91));
    }
    void layoutSubviews() override {
        const double w = bounds().size.width, h = bounds().size.height;
        header_->setFrame(ui::Rect(0, 0, w, kHeaderHeight));
        auto& o = owner_;
        o.headerButtonLeft_->setFrame(ui::Rect(4, 20, 40, 40));
        o.headerIcon_->setFrame(ui::Rect(48, 22, 36, 36));
        makeRound(*o.headerIcon_);
        o.headerButtonProfile_->setFrame(ui::Rect(48, 20, std::max(0.0, w - 48 - 88), 40));
        o.headerButtonSettings_->setFrame(ui::Rect(w - 44, 20, 40, 40));
        o.headerButtonRight_->setFrame(ui::Rect(w - 88, 20, 40, 40));
        const double titleX = 92, titleW = std::max(0.0, w - titleX - 92);
        o.titleCentered_->setFrame(ui::Rect(titleX, 20, titleW, 40));
        o.titleUp_->setFrame(ui::Rect(titleX, 21, titleW, 22));
        o.titleDetails_->setFrame(ui::Rect(titleX, 42, titleW, 16));
        const ui::Rect all(0, kHeaderHeight, w, std::max(0.0, h - kHeaderHeight));
        const bool resized = std::abs(o.containerAll_->frame().width() - all.width()) > kFloatEpsilon ||
                             std::abs(o.containerAll_->frame().height() - all.height()) > kFloatEpsilon;
        o.containerAll_->setFrame(all);
        const double base = MyConversationInput::kBaseHeight;
        o.tableView_->setFrame(ui::Rect(0, 0, all.width(), std::max(0.0, all.height() - base)));
        o.containerInput_->setFrame(ui::Rect(0, std::max(0.0, all.height() - base), all.width(), base));
        if (resized && o.inputPanel_) o.inputPanel_->adjustForSize_keyboardHeight(all.size, o.keyboardHeight_, 0, 0);
    }
    std::shared_ptr<ui::View> header_;

private:
    MyConversationChatViewController& owner_;
};

MyConversationChatViewController::MyConversationChatViewController(std::string conversationId)
    : _conversationId(std::move(conversationId)),
      data_(MyPendrake::dataManager()),
      network_(MyPendrake::networkManager()),
      center_(MyPendrake::notificationCenter()) {
    setHidesBottomBarWhenPushed(true);
}

MyConversationChatViewController::~MyConversationChatViewController() {
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
    if (inputPanel_) inputPanel_->setConversationViewController(nullptr);
}

std::shared_ptr<MyHV_Messages_Manager> MyConversationChatViewController::messages() const {
    return data_ ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data_->messagesManager()) : nullptr;
}

std::shared_ptr<MyHV_Media_Manager> MyConversationChatViewController::cellMediaManager() {
    return data_ ? data_->mediaManager() : nullptr;
}

void MyConversationChatViewController::openWholeTextOfMessage(const MessagePtr& message) {
    if (!message || !message->details()) return;
    pushScreen(*this, std::make_shared<MyWholeTextViewController>(textOf(message->details()->sender_fullname()),
                                                                  textOf(message->details()->text())));
}

std::string MyConversationChatViewController::loggedUserId() const {
    auto id = data_ ? data_->getUserLoggedId() : std::nullopt;
    return id.value_or("");
}

// MARK: - Life cycle

void MyConversationChatViewController::loadView() {
    screen_ = std::make_shared<Screen>(*this);
    containerAll_ = std::make_shared<ui::View>();
    containerAll_->setAccessibilityIdentifier("containerAll");
    containerInput_ = std::make_shared<ui::View>();
    tableView_ = std::make_shared<ui::TableView>();
    tableView_->setAccessibilityIdentifier("tableView");
    tableView_->setBackgroundColor(ui::Color::whiteColor());
    containerAll_->addSubview(tableView_);
    containerAll_->addSubview(containerInput_);

    headerIcon_ = std::make_shared<ui::ImageView>();
    headerIcon_->setContentMode(ui::ContentMode::ScaleAspectFill);
    headerIcon_->setAccessibilityIdentifier("headerIcon");
    auto title = [](const char* name, const ui::Font& font) {
        auto label = std::make_shared<ui::Label>();
        label->setAccessibilityIdentifier(name);
        label->setFont(font);
        label->setTextColor(ui::Color::whiteColor());
        return label;
    };
    titleCentered_ = title("titleCentered", ui::Font::boldSystem(17));
    titleUp_ = title("titleUp", ui::Font::boldSystem(16));
    titleDetails_ = title("titleDetails", ui::Font::system(12));
    headerButtonLeft_ = headerButton("backButton", "chat_back.png", ui::LocalizedWithDefault("strlocBack", "Back"));
    headerButtonRight_ = headerButton("videoCallButton", "chat_video.png",
                                      ui::LocalizedWithDefault("strlocChat_VideoCall", "Live video"));
    headerButtonSettings_ =
        headerButton("settingsButton", "chat_settings.png", ui::Localized("strlocChatSettings_Title"));
    headerButtonProfile_ = std::make_shared<ui::Button>(ui::ButtonType::Custom);
    headerButtonProfile_->setAccessibilityIdentifier("profileButton");
    headerButtonProfile_->setAccessibilityLabel(ui::LocalizedWithDefault("strlocChat_Profile", "Profile"));
    headerButtonLeft_->addTarget(
        ui::TouchUpInside,
        [w = weakAction(*this, &MyConversationChatViewController::onClick_back)](ui::Control&) { w(); });
    headerButtonRight_->addTarget(
        ui::TouchUpInside,
        [w = weakAction(*this, &MyConversationChatViewController::onClick_videoCall)](ui::Control&) { w(); });
    headerButtonSettings_->addTarget(
        ui::TouchUpInside,
        [w = weakAction(*this, &MyConversationChatViewController::onClick_Details)](ui::Control&) { w(); });
    headerButtonProfile_->addTarget(
        ui::TouchUpInside,
        [w = weakAction(*this, &MyConversationChatViewController::onClick_openProfile)](ui::Control&) { w(); });

    screen_->addSubview(containerAll_);
    screen_->addSubview(screen_->header_);
    for (const auto& v :
         {std::static_pointer_cast<ui::View>(headerIcon_), std::static_pointer_cast<ui::View>(titleCentered_),
          std::static_pointer_cast<ui::View>(titleUp_), std::static_pointer_cast<ui::View>(titleDetails_),
          std::static_pointer_cast<ui::View>(headerButtonProfile_),
          std::static_pointer_cast<ui::View>(headerButtonLeft_), std::static_pointer_cast<ui::View>(headerButtonRight_),
          std::static_pointer_cast<ui::View>(headerButtonSettings_)})
        screen_->header_->addSubview(v);
    setView(screen_);
}

void MyConversationChatViewController::viewDidLoad() {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    registerMessageCells(*tableView_);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    tableView_->setEstimatedRowHeight(50);
    tableView_->setSeparatorInset(ui::EdgeInsets{0, 100000, 0, 0});  // bubbles, no lines between rows
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    auto refresh = std::make_shared<ui::RefreshControl>();
    refresh->addTarget(ui::ValueChanged,
                       [w = weakAction(*this, &MyConversationChatViewController::fetchPreviousMessagesForRefresh)](
                           ui::Control&) { w(); });
    tableView_->setRefreshControl(refresh);
    initializeConversation();
}

void MyConversationChatViewController::viewWillAppear(bool) {
    addObservers();
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // The video button hides only when the switch exists and says otherwise.
    auto constants = data_ ? data_->constantsManager() : nullptr;
    auto streaming = constants ? constants->getConstant("STREAMING_ENABLED") : nullptr;
    headerButtonRight_->setHidden(streaming && streaming->details() &&
                                  textOf(streaming->details()->value()) != "ENABLED");
    // What was stored while another screen covered this one, older than the newest row too.
    covered_ = false;
    if (loaded_) {
        auto told = std::exchange(toldWhileCovered_, {});
        bool history = false;
        for (const auto& t : told) {
            if (t.recipients) {
                takeRecipientsOf(t.ids.front(), t.at);
                continue;
            }
            takeStoredMessages(t.ids, t.history, t.at);
            history = history || t.history;
        }
        // The receipts' watch ended with the screen: own rows not yet read by all are watched again, as
        // they are held (one still sending is watched when its row is stored as sent, an event told above).
        if (auto manager = messages())
            for (const auto& row : toShow_.messages()) watchIfOwnUnread(*manager, row);
        if (history) readHistoryRows();
        fetchNextMessages(-1);
    }
    // The connection and membership events were not heard meanwhile either: while another screen covered this
    // one, and on the first appearance since the conversation was read on loading (a new one-to-one's
    // invitee is stored about then).
    if (!rereadConversationForHeader() && headerDrawnDisconnected_ &&
        *headerDrawnDisconnected_ != showsDisconnected()) {
        setupNavigationItems();
    }
}

void MyConversationChatViewController::viewDidAppear(bool) {
    if (!inputPanel_) setupInputPanel();
}

void MyConversationChatViewController::viewWillDisappear(bool) {
    keyboardObserver_.reset();
    observers_.clear();
    covered_ = true;
    // The marks are not shown meanwhile: the recipients' watch ends with the screen, and the rows read
    // again when it comes back start it anew.
    if (auto manager = messages()) manager->stopSynchMessageRecipientsOfConversation(_conversationId);
}

// MARK: - Events

void MyConversationChatViewController::addObservers() {
    removeObservers();
    keyboardObserver_ = ui::KeyboardObserver(
        [weak = ui::WeakSelf(*this)](const ui::KeyboardTransition& t) {
            if (auto self = weak.lock()) self->keyboardWillChangeFrame(t);
        },
        {ui::KeyboardWillChangeFrameNotification});
    if (!center_) return;
    // Events come on the posting thread: they hold the screen weakly and do their work on the main queue.
    ui::WeakSelf weak(*this);
    auto add = [&](const char* name, pf::NotificationHandler handler) {
        observers_.emplace_back(*center_, center_->addObserver(name, nullptr, nullptr, std::move(handler)));
    };
    auto addForMessages = [&](const char* name, pf::NotificationHandler handler) {
        messageObservers_.emplace_back(*center_, center_->addObserver(name, nullptr, nullptr, std::move(handler)));
    };
    auto refreshHeader = [weak](const pf::Notification&) {
        weak.onMain([](MyConversationChatViewController& self) { self.setupNavigationItems(); });
    };
    add(MyHV_EVENT_CONNECTED, refreshHeader);
    add(MyHV_EVENT_DISCONNECTED, refreshHeader);
    // A member who joins or leaves, or a new name: the header reads the stored conversation again.
    auto rereadConversation = [weak, conversationId = _conversationId](const pf::Notification& n) {
        if (!n.userInfo.is_object() ||
            textOf(n.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json())) != conversationId)
            return;
        weak.onMain([](MyConversationChatViewController& self) { self.rereadConversationForHeader(); });
    };
    add(MyHV_EVENT_CONVERSATION_UPDATED_USERS, rereadConversation);
    add(MyHV_EVENT_CONVERSATION_UPDATED_DETAILS, rereadConversation);
    // The other member's public details stored (first read at last, or changed): her name fills the header.
    add(MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS, [weak](const pf::Notification& n) {
        if (!n.userInfo.is_object()) return;
        weak.onMain([userId = textOf(n.userInfo.value(MyHV_EVENT_USERINFO_USER_ID, pf::Json()))](
                        MyConversationChatViewController& self) {
            if (!userId.empty() && self.otherMemberId() == userId) self.setupNavigationItems();
        });
    });
    auto ourMessage = [conversationId = _conversationId](const pf::Notification& n) -> std::optional<std::string> {
        if (!n.userInfo.is_object() ||
            textOf(n.userInfo.value(MyHV_EVENT_USERINFO_CONVERSATION_ID, pf::Json())) != conversationId)
            return std::nullopt;
        return textOf(n.userInfo.value(MyHV_EVENT_USERINFO_MESSAGE_ID, pf::Json()));
    };
    // Numbered on the posting thread, after the store: a read that starts later reads what it names.
    addForMessages(MyHV_EVENT_MESSAGE_ADDED, [weak, ourMessage, count = toldCount_](const pf::Notification& n) {
        if (!ourMessage(n)) return;
        const std::uint64_t told = ++*count;
        weak.onMain([ids = messageIdsOf(n.userInfo), history = isHistoryEvent(n.userInfo),
                     told](MyConversationChatViewController& self) {
            if (self.covered_) return self.toldWhileCovered_.push_back({ids, history, false, told});
            self.takeStoredMessages(ids, history, told);
            if (history)
                self.readHistoryRows();
            else
                self.fetchNextMessages(-1);
        });
    });
    addForMessages(MyHV_EVENT_MESSAGE_UPDATED_RECIPIENTS,
                   [weak, ourMessage, count = toldCount_](const pf::Notification& n) {
                       auto messageId = ourMessage(n);
                       if (!messageId) return;
                       const std::uint64_t told = ++*count;
                       weak.onMain([messageId = *messageId, told](MyConversationChatViewController& self) {
                           if (self.covered_)
                               return self.toldWhileCovered_.push_back({{messageId}, false, true, told});
                           self.takeRecipientsOf(messageId, told);
                       });
                   });
}

void MyConversationChatViewController::noteToldDuringReads(const std::vector<std::string>& ids, std::uint64_t told) {
    // With no read out, every later read starts after the event.
    if (!readsInFlight()) return;
    for (const auto& id : ids) {
        if (id.empty()) continue;
        auto& at = toldDuringReads_[id];
        at = std::max(at, told);
    }
}

void MyConversationChatViewController::takeStoredMessages(const std::vector<std::string>& ids, bool history,
                                                          std::uint64_t told) {
    noteToldDuringReads(ids, told);
    // A shown message stored again (an own message now sent) refreshes its row.
    std::vector<std::string> again;
    for (const auto& messageId : ids) {
        if (messageId.empty()) continue;
        const bool shown = toShow_.indexOf(messageId).has_value();
        if (shown || failedSends_.count(messageId)) again.push_back(messageId);
        if (!shown) (history ? historyIds_ : announcedIds_).push_back(messageId);
    }
    rereadShown(std::move(again));
}

void MyConversationChatViewController::takeRecipientsOf(const std::string& messageId, std::uint64_t told) {
    noteToldDuringReads({messageId}, told);
    if (toShow_.indexOf(messageId)) rereadShown({messageId});
}

void MyConversationChatViewController::removeObservers() {
    keyboardObserver_.reset();
    observers_.clear();
    messageObservers_.clear();
}

// MARK: - Loading

void MyConversationChatViewController::initializeConversation() {
    showHUD();
    auto conversations =
        data_ ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data_->conversationsManager()) : nullptr;
    if (!conversations) {
        setupNavigationItems();
        loadMessages();
        return;
    }
    ui::WeakSelf weak(*this);
    conversations->getConversation(_conversationId,
                                   [weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError) {
                                       weak.onMain([conversation](auto& self) {
                                           if (self.loaded_) return;
                                           self._conversation = conversation;
                                           self.setupNavigationItems();
                                           self.loadMessages();
                                       });
                                   });
}

MyConversationChatViewController::ListAnswer MyConversationChatViewController::answerOnMain(
    std::function<void(MyConversationChatViewController&, std::optional<Messages>, pf::OptError)> work) {
    ui::WeakSelf weak(*this);
    return [weak, work = std::move(work)](std::optional<Messages> found, pf::OptError error) {
        weak.onMain(
            [work, found = std::move(found), error = std::move(error)](auto& self) { work(self, found, error); });
    };
}

void MyConversationChatViewController::readOffMain(std::function<void(MyHV_Messages_Manager&)> read) {
    auto manager = messages();
    if (!manager) return;
    reads_->async([manager, read = std::move(read)] { read(*manager); });
}

void MyConversationChatViewController::rereadShown(std::vector<std::string> ids) {
    if (ids.empty()) return;
    readOffMain([ids = std::move(ids), weak = ui::WeakSelf(*this)](MyHV_Messages_Manager& manager) {
        std::vector<MessagePtr> stored;
        for (const auto& id : ids)
            if (auto message = manager.getMessageById(id)) stored.push_back(std::move(message));
        weak.onMain([stored = std::move(stored)](MyConversationChatViewController& self) {
            auto manager = self.messages();
            for (const auto& message : stored) {
                const std::string id = MyConversationMessageList::idOf(*message);
                if (self.failedSends_.count(id)) self.sentAfterAll(*message);
                if (!self.toShow_.indexOf(id)) continue;
                // A picture's row came before its recipients (shown while it uploaded): watched from now.
                if (manager) self.watchIfOwnUnread(*manager, message);
                self.checkAndUpdateMessage(message);
            }
        });
    });
}

void MyConversationChatViewController::loadMessages() {
    loaded_ = true;
    auto manager = messages();
    toShow_.clear();
    if (!manager) {
        tableView_->reloadData();
        endAddMessages(Fetch::Opening);
        return;
    }
    // Until the first rows are merged neither newer fetches nor pulls run: both read from the rows shown.
    // An event meanwhile fetches once the end step has run.
    checkingNextMessages_ = true;
    checkingPreviousMessages_ = true;
    // The newest page first: the history comes by pulling.
    readOffMain([conversationId = _conversationId, weak = ui::WeakSelf(*this), from = readsFrom_,
                 told = toldCount_](MyHV_Messages_Manager& manager) {
        from->opening = told->load();
        MessagePtr target = manager.getFirstUnreadMessageForConversation(conversationId);
        const bool unreadTarget = target != nullptr;
        if (!target) target = manager.getLastMessageForConversation(conversationId);
        manager.getPreviousMessages(
            conversationId, nullptr, kPageSize, true,
            [weak, target, unreadTarget](std::optional<Messages> found, pf::OptError) {
                weak.onMain([found = std::move(found), target, unreadTarget](auto& self) {
                    self.newestPageAnswered(found.value_or(Messages{}), target, unreadTarget);
                });
            });
    });
}

namespace {

MyConversationMessageList::MessagePtr oldestMessageAmong(const MyConversationMessageList::Messages& messages) {
    MyConversationMessageList::MessagePtr oldest;
    for (const auto& m : messages)
        if (m && (!oldest || isCreatedBefore(*m, *oldest)))
            oldest = m;
    return oldest;
}

MyConversationMessageList::MessagePtr newestMessageAmong(const MyConversationMessageList::Messages& messages) {
    MyConversationMessageList::MessagePtr newest;
    for (const auto& m : messages)
        if (m && (!newest || !isCreatedBefore(*m, *newest)))
            newest = m;
    return newest;
}

}  // namespace

void MyConversationChatViewController::newestPageAnswered(Messages newest, const MessagePtr& target,
                                                          bool unreadTarget) {
    auto manager = messages();
    auto oldest = oldestMessageAmong(newest);
    const auto unreadAt = target ? MyConversationMessageList::creationOf(*target) : 0;
    // By time and key: messages written together share a millisecond, and a page of its newest ones has the
    // first unread's time without reaching it.
    if (!manager || !unreadTarget || !oldest || !isCreatedBefore(*target, *oldest)) {
        showOpeningRows(std::move(newest), target, unreadTarget);
        return;
    }
    // Reaching back to the first unread message, so it can be brought to the bottom edge.
    auto before = std::make_shared<MyHV_Message>();
    before->details()->setTimestamp_creation(unreadAt - 1);
    readOffMain([conversationId = _conversationId, before,
                 answer = answerOnMain([newest = std::move(newest), target, oldest](
                                           MyConversationChatViewController& self, std::optional<Messages> found,
                                           pf::OptError) {
            Messages rows = found.value_or(Messages{});
            // The rows shown are contiguous: the stretch from the first unread message reaches the newest page...
            const auto reached = newestMessageAmong(rows);
            if (reached && !isCreatedBefore(*reached, *oldest)) {
                rows.insert(rows.end(), newest.begin(), newest.end());
                self.showOpeningRows(std::move(rows), target, true);
                return;
            }
            // ...or, with more unread than one opening takes, they are the first unread ones: the newer ones
            // are read as the rows show (willDisplayCell) or as messages arrive.
            self.behindNewest_ = true;
            self.showOpeningRows(std::move(rows), target, true);
        })](MyHV_Messages_Manager& manager) {
        manager.getNextMessages(conversationId, before, kMaxUnreadPage + kPageSize, answer);
    });
}

void MyConversationChatViewController::showOpeningRows(Messages rows, const MessagePtr& target,
                                                       bool readByOpening) {
    const std::string me = loggedUserId();
    // Opening reads every unread message of the conversation, shown or not, in one batch off the main thread,
    // started once the rows are read from the store: a message stored meanwhile is among the rows only when
    // the batch finds it too. The rows show them read and the merge reads nothing again.
    if (auto manager = messages(); manager && readByOpening)
        manager->readAllMessagesOfConversation(_conversationId, nullptr);
    for (const auto& message : rows) {
        if (readByOpening && message && message->details() && message->status() == MyHV_Message::kStatusReceived &&
            textOf(message->details()->senderId()) != me)
            message->setStatus(MyHV_Message::kStatusRead);
    }
    if (!rows.empty() || target) {
        // A short first page may be all the device holds of a longer history (the observer starts at the
        // read pointer): one older page follows at once, as a pull would bring it.
        if (rows.size() < std::size_t(kPageSize)) olderPageOnOpening_ = target ? target : rows.front();
        // The record may name no last message yet, or one not stored yet: the newest row goes to the bottom.
        const MessagePtr bottom = target ? target : newestMessageAmong(rows);
        addMessages(rows, Fetch::Opening, nullptr, bottom, false);
        return;
    }
    // Nothing stored: one page from the database.
    tableView_->reloadData();
    auto manager = messages();
    if (!manager) {
        endAddMessages(Fetch::Opening);
        return;
    }
    readOffMain([conversationId = _conversationId,
                 answer = answerOnMain([](MyConversationChatViewController& self, std::optional<Messages> found,
                                          pf::OptError error) {
                     self.previousPageAnswered(found, error, nullptr, nullptr, Fetch::Opening);
                 })](MyHV_Messages_Manager& manager) {
        manager.getPreviousMessages(conversationId, nullptr, kPageSize, false, answer);
    });
}

void MyConversationChatViewController::fetchPreviousMessages(bool showHud) {
    if (checkingPreviousMessages_) return;
    checkingPreviousMessages_ = true;
    if (noMorePreviousDBMessagesToLoad_) {
        hideHUD();
        checkingPreviousMessages_ = false;
        if (auto* refresh = tableView_->refreshControl()) refresh->endRefreshing();
        return;
    }
    MessagePtr first = toShow_.first();
    if (showHud) showHUD();
    readsFrom_->previous = readStamp();
    auto manager = messages();
    if (!manager) {
        previousPageAnswered(std::nullopt, pf::Error::generic(0), first);
        return;
    }
    manager->getPreviousMessages(_conversationId, first, kPageSize, false,
                                 answerOnMain([first](MyConversationChatViewController& self,
                                                      std::optional<Messages> found, pf::OptError error) {
                                     self.previousPageAnswered(found, error, first);
                                 }));
}

void MyConversationChatViewController::readOlderPageOnOpening(const MessagePtr& keepInView) {
    if (checkingPreviousMessages_ || noMorePreviousDBMessagesToLoad_) return;
    auto manager = messages();
    if (!manager) return;
    checkingPreviousMessages_ = true;
    readsFrom_->previous = readStamp();
    MessagePtr first = toShow_.first();
    manager->getPreviousMessages(_conversationId, first, kPageSize, false,
                                 answerOnMain([first, keepInView](MyConversationChatViewController& self,
                                                                  std::optional<Messages> found, pf::OptError error) {
                                     self.previousPageAnswered(found, error, first, keepInView);
                                 }));
}

void MyConversationChatViewController::previousPageAnswered(const std::optional<Messages>& found,
                                                            const pf::OptError& error, const MessagePtr& firstShown,
                                                            const MessagePtr& keepInView, Fetch fetch) {
    if (auto* refresh = tableView_->refreshControl()) refresh->endRefreshing();
    if (error) {
        // A failed page changes nothing: the next pull asks again.
        endAddMessages(fetch);
        return;
    }
    // Only a successful answer with nothing new ends the history (a page of rows already shown too).
    const bool nothingNew = !found || toShow_.getAllNonDuplicatedElements(*found).empty();
    if (nothingNew) noMorePreviousDBMessagesToLoad_ = true;
    if (!found || found->empty()) {
        endAddMessages(fetch);
        return;
    }
    if (keepInView)
        addMessages(*found, fetch, nullptr, keepInView, false);
    else
        addMessages(*found, fetch, nothingNew ? nullptr : firstShown, nullptr, false);
}

void MyConversationChatViewController::fetchNextMessages(std::int64_t limit) {
    if (checkingNextMessages_) {
        nextMessagesPending_ = true;
        return;
    }
    checkingNextMessages_ = true;
    nextMessagesPending_ = false;
    if (limit >= 2 && noMoreNextDBMessagesToLoad_) {
        endAddMessages(Fetch::Next);
        return;
    }
    auto manager = messages();
    if (!manager) {
        nextMessagesAnswered(std::nullopt, std::nullopt, 0);
        return;
    }
    // Everything newer comes a page at a time (a burst is thousands), read off the main thread with the
    // announced messages it starts from.
    const std::int64_t page = limit < 1 ? nextPage_ : limit;
    pf::globalQueue(pf::QueuePriority::High)
        .async([manager, conversationId = _conversationId, plan = nextReadPlan(), page, from = readsFrom_,
                told = toldCount_,
                answer = answerOnMain([page](MyConversationChatViewController& self, std::optional<Messages> found,
                                             pf::OptError error) { self.nextMessagesAnswered(found, error, page); })] {
            from->next = told->load();
            manager->getNextMessages(conversationId, plan.start(*manager, conversationId), page, answer);
        });
}

MyConversationChatViewController::NextReadPlan MyConversationChatViewController::nextReadPlan() {
    NextReadPlan plan;
    plan.after = toShow_.last();
    if (!plan.after) {
        announcedIds_.clear();
        return plan;
    }
    plan.first = MyConversationMessageList::creationOf(*toShow_.first());
    plan.from = MyConversationMessageList::creationOf(*plan.after);
    plan.me = loggedUserId();
    for (auto& id : std::exchange(announcedIds_, {})) {
        if (toShow_.indexOf(id)) continue;
        if (sentHere_.count(id)) plan.sentHere.insert(id);
        plan.announced.push_back(std::move(id));
    }
    return plan;
}

MyConversationChatViewController::MessagePtr MyConversationChatViewController::NextReadPlan::start(
    MyHV_Messages_Manager& manager, const std::string& conversationId) const {
    if (!after) return nullptr;
    // Messages are dated by clocks that may disagree (an own message not yet sent by the device's): an
    // announced one may be older than the newest row, and the read starts before it. One older than the
    // first row is history that pulling brings, unless the member just wrote it (sent from this screen, or
    // still carrying the device's clock), which always shows, with the rows up to the first one so that
    // the rows stay contiguous.
    std::int64_t start = from;
    for (const auto& id : announced) {
        auto message = manager.getMessageById(id);
        if (!message || !message->details() || textOf(message->details()->conversationId()) != conversationId)
            continue;
        const std::int64_t at = MyConversationMessageList::creationOf(*message);
        const bool ownJustWritten = !me.empty() && textOf(message->details()->senderId()) == me &&
                                    (message->isSending() || message->isStatusFailed() || sentHere.count(id));
        if (at >= first || ownJustWritten) start = std::min(start, at - 1);
    }
    if (start == MyConversationMessageList::creationOf(*after)) return after;
    auto message = std::make_shared<MyHV_Message>();
    message->details()->setTimestamp_creation(start);
    return message;
}

void MyConversationChatViewController::showOwnMessage(const MessagePtr& message) {
    const std::string id = message ? MyConversationMessageList::idOf(*message) : "";
    if (id.empty() || toShow_.indexOf(id)) return;
    sentHere_.insert(id);
    announcedIds_.push_back(id);
    fetchNextMessages(-1);
}

namespace {
std::size_t textBytes(const MyConversationChatViewController::Messages& page) {
    std::size_t bytes = 0;
    for (const auto& message : page) {
        if (!message || !message->details()) continue;
        const pf::Json& text = message->details()->text();
        if (text.is_string()) bytes += text.get_ref<const std::string&>().size();
    }
    return bytes;
}
}  // namespace

void MyConversationChatViewController::nextMessagesAnswered(const std::optional<Messages>& found,
                                                            const pf::OptError& error, std::int64_t page) {
    if (!found || found->empty()) noMoreNextDBMessagesToLoad_ = true;
    if (error || !found) {
        endAddMessages(Fetch::Next);
        return;
    }
    // Rows read behind the newest stay where the member reads, however many come.
    const bool behind = behindNewest_;
    const bool full = page > 0 && std::int64_t(found->size()) >= page;
    if (full && !behind) nextMessagesPending_ = true;  // a burst: its next page follows at once
    const bool grows = full && !behind && page == nextPage_ && 2 * textBytes(*found) <= kBurstPageBytes;
    nextPage_ = grows ? std::min(nextPage_ * 2, kBurstPageAtOnce) : kNextPageAtOnce;
    if (!full) behindNewest_ = false;
    if (behind || tableView_->isDragging() || tableView_->isDecelerating()) {
        addMessages(*found, Fetch::Next, nullptr, nullptr, false);
        return;
    }
    // The newest of the new messages goes to the bottom edge; rows dated after it (another clock) below.
    // A member reading the newest row keeps it at the bottom edge when the new one still shows above it
    // (messages the server stamped before her own last ones, held through a freeze).
    const bool readingNewest = newestRowInView();
    auto fresh = toShow_.getAllNonDuplicatedElements(*found);
    addMessages(*found, Fetch::Next, nullptr, fresh.empty() ? nullptr : fresh.back(), false);
    if (!readingNewest || fresh.empty()) return;
    const auto freshRow = toShow_.indexOf(MyConversationMessageList::idOf(*fresh.back()));
    if (!freshRow || *freshRow + 1 >= toShow_.size()) return;
    tableView_->layoutIfNeeded();
    const double below = tableView_->rectForRowAtIndexPath(ui::IndexPath{0, int(toShow_.size()) - 1}).maxY() -
                         tableView_->rectForRowAtIndexPath(ui::IndexPath{0, int(*freshRow)}).y();
    if (below <= tableView_->frame().height()) scrollToMessage(toShow_.last(), ui::ScrollPosition::Bottom, false);
}

void MyConversationChatViewController::readHistoryRows() {
    if (readingHistory_ || historyIds_.empty()) return;
    auto manager = messages();
    if (!manager) {
        historyIds_.clear();
        return;
    }
    readingHistory_ = true;
    // Those newer than the newest row are only placed by their time (a burst's gap is filled from its newest
    // end, thousands of rows above the newest shown): they are read whole once the rows reach them.
    std::optional<std::pair<std::int64_t, std::string>> newest;
    if (const auto last = toShow_.last())
        newest.emplace(MyConversationMessageList::creationOf(*last), MyConversationMessageList::idOf(*last));
    using Later = std::vector<std::pair<std::int64_t, std::string>>;
    auto later = std::make_shared<Later>();
    pf::globalQueue(pf::QueuePriority::High)
        .async([manager, ids = std::exchange(historyIds_, {}), newest, later, from = readsFrom_, told = toldCount_,
                answer = answerOnMain(
                    [later](MyConversationChatViewController& self, std::optional<Messages> found, pf::OptError) {
                        self.historyRowsRead(found.value_or(Messages{}), std::move(*later));
                    })] {
            from->history = told->load();
            Messages found;
            for (const auto& id : ids) {
                const std::int64_t at = newest ? manager->getMessageTimestamp(id) : 0;
                if (at > 0 && isCreatedBefore(newest->first, newest->second, at, id)) {
                    later->emplace_back(at, id);
                } else if (auto message = manager->getMessageById(id)) {
                    found.push_back(std::move(message));
                }
            }
            answer(std::move(found), std::nullopt);
        });
}

void MyConversationChatViewController::historyRowsRead(const Messages& found,
                                                       std::vector<std::pair<std::int64_t, std::string>> later) {
    readingHistory_ = false;
    // Only what lies among the rows joins them: older ones come by pulling; newer ones (the rows do not
    // reach them yet) are read again once the rows do.
    Messages among;
    const auto first = toShow_.first(), last = toShow_.last();
    for (auto& [at, id] : later) {
        if (toShow_.indexOf(id)) continue;
        if (!last || isCreatedBefore(MyConversationMessageList::creationOf(*last),
                                     MyConversationMessageList::idOf(*last), at, id))
            historyLater_.emplace_back(at, std::move(id));
        else
            historyIds_.push_back(std::move(id));  // the rows passed it meanwhile: read whole below
    }
    for (const auto& message : found) {
        if (!message->details() || textOf(message->details()->conversationId()) != _conversationId) continue;
        auto id = MyConversationMessageList::idOf(*message);
        if (toShow_.indexOf(id)) continue;
        if (!last || isCreatedBefore(*last, *message))
            historyLater_.emplace_back(MyConversationMessageList::creationOf(*message), std::move(id));
        else if (isCreatedBefore(*first, *message))
            among.push_back(message);
    }
    // They join above or between the rows the member reads, which stay where they are; a member reading the
    // newest keeps it at the bottom edge.
    if (!among.empty()) addMessages(among, Fetch::History, nullptr, newestRowInView() ? last : nullptr, false);
    readHistoryRows();  // pages told meanwhile
    if (!readsInFlight()) toldDuringReads_.clear();
}

void MyConversationChatViewController::historyReachedByRows() {
    const auto last = toShow_.last();
    if (historyLater_.empty() || !last) return;
    const auto lastTime = MyConversationMessageList::creationOf(*last);
    const auto lastId = MyConversationMessageList::idOf(*last);
    std::erase_if(historyLater_, [&](auto& later) {
        if (isCreatedBefore(lastTime, lastId, later.first, later.second)) return false;
        // Those the rows took in as they reached them need no read.
        if (!toShow_.indexOf(later.second)) historyIds_.push_back(std::move(later.second));
        return true;
    });
    readHistoryRows();
}

bool MyConversationChatViewController::newestRowInView() const {
    if (toShow_.empty()) return false;
    const int newest = int(toShow_.size()) - 1;
    const double top = tableView_->contentOffset().y, bottom = top + tableView_->frame().height();
    for (const auto& ip : tableView_->indexPathsForVisibleRows()) {
        if (ip.row != newest) continue;
        const auto rect = tableView_->rectForRowAtIndexPath(ip);
        return rect.maxY() > top && rect.y() < bottom;
    }
    return false;
}

void MyConversationChatViewController::addMessages(const Messages& batch, Fetch fetch,
                                                   const MessagePtr& scrollToTop, const MessagePtr& scrollToBottom,
                                                   bool animated) {
    // Own rows told stored again after this read started may be older than the store (sent, their receipts):
    // read again once merged. Others' rows are stored as they came, once: a burst's events, numbered after
    // every observer before this screen's, would read thousands again.
    const std::string me = loggedUserId();
    const std::uint64_t readFrom = fetch == Fetch::Opening    ? readsFrom_->opening.load()
                                   : fetch == Fetch::Previous ? readsFrom_->previous.load()
                                   : fetch == Fetch::Next     ? readsFrom_->next.load()
                                                              : readsFrom_->history.load();
    std::vector<std::string> staleRows;
    if (!toldDuringReads_.empty() && !me.empty()) {
        for (const auto& message : batch) {
            if (!message || !message->details() || textOf(message->details()->senderId()) != me) continue;
            auto told = toldDuringReads_.find(MyConversationMessageList::idOf(*message));
            if (told != toldDuringReads_.end() && told->second > readFrom) staleRows.push_back(told->first);
        }
    }
    rereadShown(std::move(staleRows));  // answered on a later turn, after this merge
    // Bookkeeping: others' received messages become read, own ones are watched until read by all.
    if (auto manager = messages()) {
        std::vector<std::string> unread;
        for (const auto& message : batch) {
            if (!message || !message->details()) continue;
            if (!me.empty() && textOf(message->details()->senderId()) == me) {
                watchIfOwnUnread(*manager, message);
            } else if (message->status() == MyHV_Message::kStatusReceived) {
                unread.push_back(MyConversationMessageList::idOf(*message));
            }
        }
        manager->readMessages(_conversationId, std::move(unread), nullptr);
    }
    if (batch.size() == 1 && batch.front() && checkAndUpdateMessage(batch.front())) {
        endAddMessages(fetch);
        return;
    }
    // Without a row to scroll to, the rows in view stay there: the reload measures rows again from their
    // estimates, and the offset kept as it was may lie past the end of the content (a blank table).
    const auto inView = scrollToTop || scrollToBottom ? std::nullopt : topRowInView();
    toShow_.merge(batch, fetch == Fetch::Previous);
    if (fetch != Fetch::History) historyReachedByRows();
    tableView_->reloadData();
    if (scrollToTop)
        scrollToMessage(scrollToTop, ui::ScrollPosition::Top, animated);
    else if (scrollToBottom)
        scrollToMessage(scrollToBottom, ui::ScrollPosition::Bottom, animated);
    else if (inView)
        keepRowInView(*inView);
    endAddMessages(fetch);
}

std::optional<std::pair<std::string, double>> MyConversationChatViewController::topRowInView() const {
    const double top = tableView_->contentOffset().y;
    std::optional<int> first;
    for (const auto& ip : tableView_->indexPathsForVisibleRows())
        if (tableView_->rectForRowAtIndexPath(ip).maxY() > top && (!first || ip.row < *first)) first = ip.row;
    if (!first || std::size_t(*first) >= toShow_.size()) return std::nullopt;
    return std::pair{MyConversationMessageList::idOf(*toShow_.messages()[std::size_t(*first)]),
                     tableView_->rectForRowAtIndexPath(ui::IndexPath{0, *first}).y() - top};
}

void MyConversationChatViewController::keepRowInView(const std::pair<std::string, double>& row) {
    auto index = toShow_.indexOf(row.first);
    if (!index) return;
    // The table measures the rows from it down to the bottom edge first (the estimates of rows not measured
    // yet make the content too short to place it).
    tableView_->scrollToRowAtIndexPath(ui::IndexPath{0, int(*index)}, ui::ScrollPosition::Top, false);
    // Rows near it are measured once shown, which moves it: place it again after that.
    for (int pass = 0; pass < 3; ++pass) {
        tableView_->layoutIfNeeded();
        const double y =
            std::clamp(tableView_->rectForRowAtIndexPath(ui::IndexPath{0, int(*index)}).y() - row.second,
                       tableView_->minOffsetY(), std::max(tableView_->minOffsetY(), tableView_->maxOffsetY()));
        if (y == tableView_->contentOffset().y) break;
        tableView_->setContentOffset(ui::Point{tableView_->contentOffset().x, y}, false);
    }
    tableView_->layoutIfNeeded();
}

void MyConversationChatViewController::scrollToMessage(const MessagePtr& target, ui::ScrollPosition position,
                                                       bool animated) {
    if (toShow_.empty()) return;
    // A target that is not shown: the top row for a top target, the newest row for a bottom one.
    auto row = toShow_.indexOf(MyConversationMessageList::idOf(*target))
                   .value_or(position == ui::ScrollPosition::Bottom ? toShow_.size() - 1 : 0);
    // Rows near the target are measured once shown, which moves it: place it again after that.
    for (int pass = 0; pass < 3; ++pass) {
        tableView_->layoutIfNeeded();
        const ui::Point before = tableView_->contentOffset();
        tableView_->scrollToRowAtIndexPath(ui::IndexPath{0, int(row)}, position, animated && pass == 0);
        tableView_->layoutIfNeeded();
        if (animated || tableView_->contentOffset().y == before.y) break;
    }
}

void MyConversationChatViewController::endAddMessages(Fetch fetch) {
    if (fetch == Fetch::History) return;  // no fetch of either end waits for it
    // The fetch counts as running a moment longer, so the rows settle before the next one.
    ui::WeakSelf weak(*this);
    weak.onMainAfter(pf::Millis(10), [fetch](auto& self) {
        if (fetch != Fetch::Next) {
            self.hideHUD();
            self.checkingPreviousMessages_ = false;
        }
        if (fetch != Fetch::Previous) self.checkingNextMessages_ = false;
        if (!self.readsInFlight()) self.toldDuringReads_.clear();
        if (auto keep = std::exchange(self.olderPageOnOpening_, nullptr)) self.readOlderPageOnOpening(keep);
        if (self.nextMessagesPending_) self.fetchNextMessages(-1);
    });
}

void MyConversationChatViewController::watchIfOwnUnread(MyHV_Messages_Manager& manager, const MessagePtr& message) {
    const std::string me = loggedUserId();
    if (!message || !message->details() || me.empty() || textOf(message->details()->senderId()) != me) return;
    if (!message->isReadByAll()) manager.synchMessageRecipients(message);
}

bool MyConversationChatViewController::checkAndUpdateMessage(const MessagePtr& message) {
    if (!message) return false;
    const std::string id = MyConversationMessageList::idOf(*message);
    const auto row = toShow_.indexOf(id);
    if (!toShow_.updateMessageToShow(message)) return false;
    // Its time changed its place among the rows.
    if (toShow_.indexOf(id) != row) {
        tableView_->reloadData();
        return true;
    }
    for (auto* cell : tableView_->visibleCells()) {
        if (auto* text = dynamic_cast<MyMessageTextCell*>(cell)) {
            if (text->getMessage() && MyConversationMessageList::idOf(*text->getMessage()) == id) {
                text->setMessage(message, this);
                return true;
            }
        } else if (auto* media = dynamic_cast<MyMessageMediaCell*>(cell)) {
            if (media->getMessage() && MyConversationMessageList::idOf(*media->getMessage()) == id) {
                media->setMessage_withChat(message, this);
                return true;
            }
        }
    }
    return false;
}

// MARK: - Table

void MyConversationChatViewController::willDisplayCell(ui::TableView&, ui::TableViewCell&, ui::IndexPath indexPath) {
    // Opened far behind the newest message: the next page is read as the last rows come into view.
    if (behindNewest_ && std::size_t(indexPath.row) + std::size_t(kPageSize) >= toShow_.size()) fetchNextMessages(-1);
}

std::shared_ptr<ui::TableViewCell> MyConversationChatViewController::cellForRowAtIndexPath(ui::TableView& table,
                                                                                           ui::IndexPath indexPath) {
    const auto& rows = toShow_.messages();
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= rows.size())
        return table.dequeueReusableCell(MyMessageCellRules::kUnsupported, indexPath);
    const auto& message = rows[indexPath.row];
    auto cell = table.dequeueReusableCell(MyMessageCellRules::cellIdentifierFor(*message), indexPath);
    MyUtils::resetCell(*cell);
    if (auto* system = dynamic_cast<MyMessage_System_TableViewCell*>(cell.get()))
        system->setMessage(message);
    else if (auto* text = dynamic_cast<MyMessageTextCell*>(cell.get()))
        text->setMessage(message, this);
    else if (auto* media = dynamic_cast<MyMessageMediaCell*>(cell.get()))
        media->setMessage_withChat(message, this);
    return cell;
}

void MyConversationChatViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) {
    table.deselectRowAtIndexPath(indexPath, false);
    const auto& rows = toShow_.messages();
    if (indexPath.row >= 0 && std::size_t(indexPath.row) < rows.size()) openOnLongClickOnMessage(rows[indexPath.row]);
}

// MARK: - Sending

void MyConversationChatViewController::inputTextPanel_requestSendText(MyConversationInput&, const std::string& text) {
    auto manager = messages();
    if (!manager) {
        errorAlert();
        return;
    }
    ui::WeakSelf weak(*this);
    const std::string sender = loggedUserId();
    auto sending = std::make_shared<MessagePtr>();
    *sending = manager->sendMessageText(text, _conversationId, [weak, sender, sending, text](MessagePtr message,
                                                                                            pf::OptError error) {
        pf::mainQueue().async([weak, sender, sending, text, message, error] {
            // The answer is its sender's: one who has signed out since is not here to read it (its row is
            // stored for her all the same), and whoever is at the screen now did not send it.
            if (signedInMember() != sender) return;
            auto self = weak.lock();
            if (self) self->showOwnMessage(message);
            if (error) {
                pf::logLine("MESSAGE NOT SENT - ERROR: " + error->description);
                auto alert = showErrorAlert();
                if (self && *sending) self->sendFailed(*sending, text, alert);
                return;
            }
            pf::logLine("MESSAGE SENT - SUCCESS");
            if (!self) return;
            if (self->inputPanel_) self->inputPanel_->clearInputField();
            self->setFavorite();
        });
    });
}

void MyConversationChatViewController::sendFailed(const MessagePtr& message, const std::string& text,
                                                  const std::shared_ptr<ui::AlertController>& alert) {
    const std::string id = MyConversationMessageList::idOf(*message);
    if (id.empty()) return;
    failedSends_[id] = FailedSend{alert, text};
    // The row may have turned sent before this answer came.
    if (auto manager = messages())
        if (auto stored = manager->getMessageById(id)) sentAfterAll(*stored);
}

void MyConversationChatViewController::sentAfterAll(const MyHV_Message& stored) {
    auto failed = failedSends_.find(MyConversationMessageList::idOf(stored));
    if (failed == failedSends_.end() || stored.isSending() || stored.isStatusFailed()) return;
    // Told failed, then known sent (the answer came late, or the server had it after all): the alert goes,
    // and the text it left in the field for another try goes too, unless the member has changed it.
    if (auto alert = failed->second.alert.lock(); alert && alert->presentingViewController() &&
                                                  !alert->actions().empty())
        alert->performAction(*alert->actions().front());
    if (inputPanel_ && inputPanel_->inputField().text() == failed->second.text) inputPanel_->clearInputField();
    failedSends_.erase(failed);
}

void MyConversationChatViewController::setFavorite() {
    const std::string postId =
        _conversation && _conversation->details() ? textOf(_conversation->details()->postId()) : "";
    if (MyUtils::isStringEmptyOrNull(postId) || !data_) return;
    auto posts = std::dynamic_pointer_cast<MyHV_Posts_Manager>(data_->postsManager());
    if (posts && !posts->isFavorite(postId) && !posts->isCreatorByPostId(postId))
        posts->setFavorite(postId, [](pf::OptError) {});
}

void MyConversationChatViewController::openAttachOption() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    struct Choice {
        const char* key;
        const char* type;
        bool camera;
    };
    const Choice choices[] = {
        {"strlocChat_Input_Image", "IMAGE", false},    {"strlocChat_Input_Image_Shot", "IMAGE", true},
        {"strlocChat_Input_Video", "VIDEO", false},    {"strlocChat_Input_Video_Shot", "VIDEO", true},
        {"strlocChat_Input_Document", "OTHER", false},
    };
    for (const auto& choice : choices) {
        std::string mediaType = choice.type;
        bool camera = choice.camera;
        sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized(choice.key), ui::AlertActionStyle::Default,
                                                          [weak, mediaType, camera](ui::AlertAction&) {
                                                              auto self = weak.lock();
                                                              if (self) self->openMediaPicker(mediaType, camera);
                                                          }));
    }
    presentViewController(sheet, true);
}

void MyConversationChatViewController::openMediaPicker(const std::string& mediaType, bool withCamera) {
    ui::WeakSelf weak(*this);
    pushMessageMediaPicker(*this, mediaType, withCamera, [weak](MyPickedMessageMedia picked) {
        if (auto self = weak.lock())
            self->sendMediaMessage(std::move(picked.data), std::move(picked.thumbnail), picked.fileType,
                                   picked.caption);
    });
}

void MyConversationChatViewController::sendMediaMessage(std::vector<std::uint8_t> data,
                                                        std::vector<std::uint8_t> thumbnail,
                                                        const std::string& fileType, const std::string& caption) {
    auto manager = messages();
    if (!manager) {
        errorAlert();
        return;
    }
    // No progress overlay: the row shows the picture sending while it uploads, as a text's does.
    ui::WeakSelf weak(*this);
    manager->sendMessageMedia(caption, std::move(data), std::move(thumbnail), fileType, _conversationId,
                              [weak](MessagePtr message, pf::OptError error) {
                                  pf::mainQueue().async([weak, message, error] {
                                      auto self = weak.lock();
                                      if (self) self->showOwnMessage(message);
                                      if (error) {
                                          pf::logLine("MESSAGE NOT SENT - ERROR: " + error->description);
                                          errorAlert();
                                          return;
                                      }
                                      pf::logLine("MESSAGE SENT - SUCCESS");
                                      if (self) self->setFavorite();
                                  });
                              });
}

// MARK: - Media, profiles and header buttons

void MyConversationChatViewController::openMediaOnMessage(const MessagePtr& message) {
    if (!message || !message->media() || !message->details()) return;
    const std::string fileType = textOf(message->media()->file_type());
    const bool handled = fileType == "IMAGE" || fileType == "VIDEO" || fileType == "PDF" || fileType == "PPT" ||
                         fileType == "XLS" || fileType == "OTHER";
    if (!handled) return;
    showHUD();
    ui::WeakSelf weak(*this);
    message->media()->getDataMessageId(
        MyConversationMessageList::idOf(*message), [weak, message, fileType](MyHV_MediaData data, pf::OptError error) {
            weak.onMain([message, fileType, data, error](auto& self) {
                self.hideHUD();
                if (!data || (data.bytes && data.bytes->empty())) {
                    // The member asked for it: say why nothing opens. A file past what the app takes was
                    // refused, not lost to the connection: trying again would not help.
                    if (MyHV_DataDownloader::isPastCap(error))
                        alertWithTitle(ui::Localized("strlocAlertErrorTitle"),
                                       ui::Localized("strlocErrorFileTooLarge"));
                    else
                        errorAlert();
                    return;
                }
                auto services = MyMediaViewers::payloadServices();
                if (fileType == "IMAGE") {
                    MyHV_Image image(services);
                    image.setFromData(data.bytes);
                    image.showImage(&self);
                } else if (fileType == "VIDEO") {
                    MyHV_Video video(services);
                    video.setFrom(data);
                    video.showVideo(&self);
                } else {
                    // Only PDF opens a viewer; other documents are offered to be saved, never run.
                    MyHV_Document document(services, fileType);
                    document.setFrom(data);
                    document.showDocument(&self);
                }
                auto manager = self.messages();
                auto stored = manager ? manager->getMessageById(MyConversationMessageList::idOf(*message)) : nullptr;
                self.checkAndUpdateMessage(stored ? stored : message);
            });
        });
}

void MyConversationChatViewController::openOnLongClickOnMessage(const MessagePtr& message) {
    if (!message || !message->details()) return;
    const std::string senderId = textOf(message->details()->senderId());
    if (senderId == loggedUserId()) return;
    if (textOf(message->details()->conversation_type()) == "1_V_1") return;
    if (textOf(message->details()->message_type()) == "SYSTEM") return;
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    const std::string title =
        ui::Localized("strlocChat_Message_Options_Info_User") + " " + textOf(message->details()->sender_fullname());
    sheet->addAction(
        ui::AlertAction::actionWithTitle(title, ui::AlertActionStyle::Default, [weak, senderId](ui::AlertAction&) {
            if (auto self = weak.lock()) self->openUserProfile(senderId, true);
        }));
    presentViewController(sheet, true);
}

void MyConversationChatViewController::openUserProfile(const std::string& userId, bool sendEnabled) {
    auto users = data_ ? data_->usersPublicManager() : nullptr;
    if (!users || userId.empty()) {
        errorAlert();
        return;
    }
    ui::WeakSelf weak(*this);
    users->getUserPublic(userId, [weak, sendEnabled](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
        weak.onMain([user, sendEnabled](auto& self) {
            // An empty profile would look like a member without details: say it could not be read.
            if (!user) {
                errorAlert();
                return;
            }
            if (auto navigation = screenNavigation()) navigation->openMemberProfile(self, user, sendEnabled);
        });
    });
}

void MyConversationChatViewController::onClick_openProfile() {
    const auto& details = _conversation ? _conversation->details() : nullptr;
    if (details && textOf(details->conversation_type()) == "1_V_1") {
        auto other = _conversation->users() ? _conversation->users()->getOtherUserIn1v1Conversation() : std::nullopt;
        openUserProfile(other.value_or(""), false);
    } else {
        onClick_Details();
    }
}

void MyConversationChatViewController::onClick_Details() {
    openConversationSettings(*this, _conversationId);
}

void MyConversationChatViewController::onClick_back() {
    const auto& details = _conversation ? _conversation->details() : nullptr;
    auto posts = data_ ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data_->postsManager()) : nullptr;
    auto conversations =
        data_ ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data_->conversationsManager()) : nullptr;
    if (details && textOf(details->conversation_type()) == "PUBLIC_GROUP" && posts && conversations &&
        !posts->isFavorite(textOf(details->postId())) && !_conversation->isToSynch()) {
        // One leave, however often Back is pressed while it runs.
        if (leavingVisitedGroup_) return;
        leavingVisitedGroup_ = true;
        ui::WeakSelf weak(*this);
        conversations->leaveTempPublicConversation(
            _conversationId, [weak](pf::OptError) { weak.onMain([](auto& self) { popScreen(self); }); });
        return;
    }
    popScreen(*this);
}

void MyConversationChatViewController::onClick_videoCall() {
    // The room finds the conversation's session, fetches the member's token, alerts on any failure and
    // sends the "joined" message itself once it has connected and published.
    if (auto navigation = screenNavigation()) navigation->openLiveRoom(*this, _conversationId);
}

// MARK: - Header

bool MyConversationChatViewController::rereadConversationForHeader() {
    auto conversations =
        data_ ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data_->conversationsManager()) : nullptr;
    if (!conversations) return false;
    ui::WeakSelf weak(*this);
    conversations->getConversation(_conversationId,
                                   [weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError) {
                                       if (!conversation) return;
                                       weak.onMain([conversation](MyConversationChatViewController& self) {
                                           self._conversation = conversation;
                                           self.setupNavigationItems();
                                       });
                                   });
    return true;
}

std::string MyConversationChatViewController::otherMemberId() const {
    const auto& details = _conversation ? _conversation->details() : nullptr;
    if (!details || textOf(details->conversation_type()) != "1_V_1" || !_conversation->users()) return "";
    return _conversation->users()->getOtherUserIn1v1Conversation().value_or("");
}

bool MyConversationChatViewController::showsDisconnected() const { return network_ && !network_->isConnected(); }

void MyConversationChatViewController::setupNavigationItems() {
    const auto& details = _conversation ? _conversation->details() : nullptr;
    const std::string type = details ? textOf(details->conversation_type()) : "";
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    auto users = data_ ? data_->usersPublicManager() : nullptr;
    const std::string name = details ? textOf(details->name()) : "";
    // A picture that comes replaces the header's, on the main queue; the later one stays.
    auto headerPicture = [self](MyHV_PicturePtr picture, pf::OptError) {
        if (!picture || !picture->data) return;
        pf::mainQueue().async([self, picture] {
            auto s = self();
            if (!s) return;
            s->headerIcon_->showDecoded(picture->data, kRowPicturePoints, [self](ui::ImageView& icon) {
                if (auto shown = self()) shown->headerIconSet_ = true;
                makeRound(icon);
            });
        });
    };
    if (type == "PRIVATE_GROUP") {
        titleCentered_->setHidden(true);
        titleUp_->setHidden(false);
        titleDetails_->setHidden(false);
        titleUp_->setText(name);
        titleCentered_->setText(name);
        if (_conversation->users()) {
            _conversation->users()->getActivePartecipantsList([self](std::optional<std::string> text, pf::OptError error) {
                if (error || !text) return;
                pf::mainQueue().async([self, value = *text] {
                    auto s = self();
                    // While disconnected the line keeps saying so.
                    if (s && !s->showsDisconnected()) s->titleDetails_->setText(value);
                });
            });
        }
    } else if (type == "1_V_1") {
        titleCentered_->setHidden(true);
        titleUp_->setHidden(false);
        titleDetails_->setHidden(false);
        auto other = _conversation->users() ? _conversation->users()->getOtherUserIn1v1Conversation() : std::nullopt;
        if (users && other) {
            users->getUserPublic(*other, [self](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                if (!user || !user->details()) return;
                pf::mainQueue().async([self, user] {
                    auto s = self();
                    if (!s) return;
                    s->titleUp_->setText(user->details()->fullname());
                    s->titleCentered_->setText(user->details()->fullname());
                    // While disconnected the line keeps saying so.
                    if (user->status() && !s->showsDisconnected())
                        s->titleDetails_->setText(
                            ui::Localized("strlocChat_Header_LastOnline") + ":" +
                            user->status()->last_online_asString());
                });
            });
        }
    } else {
        titleCentered_->setHidden(false);
        titleUp_->setHidden(true);
        titleDetails_->setHidden(true);
        titleCentered_->setText(name);
        titleUp_->setText(name);
        const std::string creator = details ? textOf(details->creatorId()) : "";
        if (users && !creator.empty()) {
            users->getUserPublic(creator, [headerPicture](std::shared_ptr<MyHV_User_Public> user, pf::OptError) {
                if (!user || !user->details()) return;
                user->details()->getImageWithCompletion(headerPicture);
            });
        }
    }
    headerDrawnDisconnected_ = showsDisconnected();
    if (*headerDrawnDisconnected_) {
        titleCentered_->setHidden(true);
        titleUp_->setHidden(false);
        titleDetails_->setHidden(false);
        titleDetails_->setText(ui::Localized("strlocDisconnected"));
    }
    if (!headerIconSet_) {
        headerIcon_->setImage(ui::Image::named(type == "1_V_1" ? "empty_profile.png" : "empty_group.png"));
        makeRound(*headerIcon_);
    }
    if (_conversation) {
        _conversation->getIconThumbnailWithCompletion(headerPicture);
    }
    screen_->setNeedsLayout();
}

// MARK: - Input panel and keyboard

void MyConversationChatViewController::setupInputPanel() {
    screen_->layoutIfNeeded();
    inputPanel_ = std::make_shared<MyConversationInput>(containerInput_->frame());
    inputPanel_->setConversationViewController(this);
    containerAll_->addSubview(inputPanel_);
    inputPanel_->adjustForSize_keyboardHeight(containerAll_->bounds().size, keyboardHeight_, 0, 0);
    tapRecognizer_ = std::make_shared<ui::TapGestureRecognizer>(
        [w = weakAction(*this, &MyConversationChatViewController::viewTapped)](ui::TapGestureRecognizer&) { w(); });
    tapRecognizer_->setCancelsTouchesInView(false);
    tableView_->addGestureRecognizer(tapRecognizer_);
}

void MyConversationChatViewController::viewTapped() {
    if (inputPanel_) inputPanel_->endEditing(true);
}

void MyConversationChatViewController::inputPanel_willChangeHeight(MyConversationInput&, double height, double duration,
                                                                   int) {
    inputContainerHeight_ = std::max(0.0, height - MyConversationInput::kBaseHeight);
    adjustCollectionViewForKeyboardHeight(keyboardHeight_, inputContainerHeight_, false, duration, 0);
}

void MyConversationChatViewController::keyboardWillChangeFrame(const ui::KeyboardTransition& transition) {
    if (!tableView_ || !containerAll_) return;
    const ui::Rect all = containerAll_->frame();
    const double H = all.height(), W = all.width();
    const double duration = transition.duration.value_or(0.3);
    const ui::Point origin = containerAll_->convertPointToView(ui::Point{0, 0}, nullptr);
    const ui::Rect end(transition.endFrame.x() - origin.x, transition.endFrame.y() - origin.y,
                       transition.endFrame.width(), transition.endFrame.height());
    double k = end.width() > kFloatEpsilon && end.height() > kFloatEpsilon ? H - end.y() : 0;
    if (k < 0 || end.y() + end.height() < H - kFloatEpsilon) k = 0;
    if (std::abs(keyboardHeight_ - k) <= kFloatEpsilon) return;
    keyboardHeight_ = k;
    if (std::abs(W - tableView_->frame().width()) > kFloatEpsilon) return;
    if (inputPanel_)
        inputPanel_->adjustForSize_keyboardHeight(containerAll_->bounds().size, k, duration, transition.curve);
    // The panel's growth stays under the last row whatever the keyboard does.
    adjustCollectionViewForKeyboardHeight(k, inputContainerHeight_, false, duration, transition.curve);
}

void MyConversationChatViewController::stopScrollIfNeeded() {
    if (tableView_->isTracking() || tableView_->isDragging() || tableView_->isDecelerating())
        tableView_->setContentOffset(tableView_->contentOffset(), false);
}

void MyConversationChatViewController::adjustCollectionViewForKeyboardHeight(double keyboardHeight,
                                                                             double inputContainerHeight,
                                                                             bool scrollToBottom, double duration,
                                                                             int animationCurve) {
    stopScrollIfNeeded();
    const double contentHeight = tableView_->contentSize().height;
    const ui::EdgeInsets inset = tableView_->contentInset();
    const ui::Point offset = tableView_->contentOffset();
    const double boundsHeight = tableView_->bounds().size.height;
    const double B = keyboardHeight + inputContainerHeight;
    ui::Point next = offset;
    if (scrollToBottom) {
        next = ui::Point{0, B + contentHeight - boundsHeight};
    } else {
        double y = std::min(B - inset.bottom + offset.y, B + contentHeight - boundsHeight);
        next.y = std::max(y, -inset.top);
    }
    auto step = [this, inset, B, next, offset] {
        tableView_->setContentInset(ui::EdgeInsets{inset.top, inset.left, B, inset.right});
        if (next.x != offset.x || next.y != offset.y) tableView_->setContentOffset(next, false);
    };
    if (duration > kDoubleEpsilon)
        ui::animate(duration, 0, ui::animationOptionsForCurve(animationCurve) | ui::AnimationBeginFromCurrentState,
                    step);
    else
        step();
}

// MARK: - Waiting indicator

void MyConversationChatViewController::showHUD() {
    if (auto v = view()) hud_.showHUD(*v);
    if (tableView_ && tableView_->refreshControl()) tableView_->refreshControl()->endRefreshing();
}

void MyConversationChatViewController::hideHUD() {
    hud_.hideHUD();
}
