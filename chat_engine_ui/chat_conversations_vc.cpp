#include "chat_engine_ui/chat_conversations_vc.h"

#include <algorithm>
#include <tuple>

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_service.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_status_title.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/weak_self.h"

namespace chat {

ui::Color archiveActionColor() { return ui::Color::rgba(0.286, 0.439, 0.639, 1); }

void writeConversationIsNew(ChatManager& engine, const ChatConversation& conversation, bool isNew) {
    const auto& database = engine.services().database;
    if (!database || !conversation.conversationId || !engine.loggedUser()) return;
    ChatConversation owned = conversation;
    owned.user = engine.loggedUser()->userId;
    database->reference().child(conversationRefPath(engine.paths(), owned)).updateChildValues({{"is_new", isNew}});
}

void prepareChatSegue(ChatMessagesVC& vc, ChatManager& engine, ChatConversationsHandler* handler,
                      const ChatRowSelection& selection) {
    const auto& groupId = selection.groupId;
    if (handler) handler->currentOpenConversationId = selection.conversationId;
    vc.recipient.reset();
    if (selection.recipientId)
        vc.recipient = ChatUser(*selection.recipientId, selection.recipientFullname.value_or(""));
    if (groupId) {
        pf::logLine("SELECTED GROUP ID: " + *groupId);
        vc.group = engine.groupById(*groupId);
        pf::logLine(std::string("vc.group: ") + (vc.group ? vc.group->name.value_or("") : "(null)"));
        if (!vc.group) {
            // Not known yet: a stand-in with the member as its only member.
            ChatGroup temporary;
            temporary.name = selection.groupName;
            temporary.groupId = groupId;
            if (engine.loggedUser() && engine.loggedUser()->userId)
                temporary.members = ChatGroup::membersArray2Dictionary({*engine.loggedUser()->userId});
            vc.group = temporary;
        }
    }
}

bool openListRow(ChatConversation conversation, ChatConversationsHandler& handler, ChatManager* engine,
                 ui::TableView& table, ui::IndexPath indexPath, ChatRowSelection& selection) {
    selection = ChatRowSelection{};
    selection.conversationId = conversation.conversationId;
    if (conversation.isDirect()) {
        selection.recipientId = conversation.conversWith;
        selection.recipientFullname = conversation.conversWith_fullname;
    } else {
        selection.groupId = conversation.recipient;
        selection.groupName = conversation.recipientFullname;
    }
    if (conversation.status == 0) {
        pf::logLine("CONV_STATUS_FAILED. Not implemented. Re-start group creation workflow");
        return false;
    }
    conversation.is_new = false;
    handler.updateLocalConversation(conversation);
    ChatConversationsVC::updateReadStatusForConversationCell(conversation, indexPath, table);
    if (engine) writeConversationIsNew(*engine, conversation, false);
    return true;
}

bool isBeingPopped(ui::ViewController& controller) {
    auto* nav = controller.navigationController();
    if (!nav) return false;
    const auto& stack = nav->viewControllers();
    return std::none_of(stack.begin(), stack.end(), [&](const auto& c) { return c.get() == &controller; });
}

ChatConversationsVC::ChatConversationsVC() = default;

ChatConversationsVC::~ChatConversationsVC() { removeAllObservers(); }

void ChatConversationsVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = addConversationsTable(*view(), "conversationsTable");
}

void ChatConversationsVC::viewDidLoad() {
    pf::logLine("Conversations viewDidLoad start");
    engine_ = chatEngine();
    imageCache = ChatUIManager::getInstance().imageCache;
    groupsMode = engine_ && engine_->info().groupsMode;
    ui::WeakSelf weakSelf(*this);
    tableView_->registerCell(kMenuCellId, [weakSelf] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kMenuCellId);
        cell->setSelectionStyle(ui::CellSelectionStyle::None);
        using Action = void (ChatConversationsVC::*)();
        int i = 0;
        for (auto [tag, key, action] : {std::tuple{kMenuNewGroupTag, "NewGroup", Action(&ChatConversationsVC::newGroupAction)},
                                        std::tuple{kMenuGroupsTag, "Groups", Action(&ChatConversationsVC::groupsAction)}}) {
            auto button = std::make_shared<ui::Button>(ui::ButtonType::System, ui::Rect(15 + 150 * i++, 6, 140, 32));
            button->setTag(tag);
            button->setTitle(ChatLocal::translate(key));
            button->setAccessibilityIdentifier(key);
            button->addTarget(ui::TouchUpInside, [weakSelf, action](ui::Control&) {
                if (auto s = weakSelf.lock()) ((*s).*action)();
            });
            cell->contentView().addSubview(button);
        }
        return cell;
    });
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);

    auto title = ChatStatusTitle::load();
    usernameButton = title->usernameButton.lock();
    statusLabel = title->statusLabel.lock();
    activityIndicator = title->activityIndicator.lock();
    navigationItem().setTitleView(title);
    usernameButton->setTitle("Chat");
    showDisconnected();

    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    auto writeTo = ui::BarButtonItem::withImage(
        ui::Image::named("baseline_create_black_24pt.png").value_or(ui::Image()), [self] {
            if (auto s = self()) s->write_to_action();
        });
    writeTo->setAccessibilityIdentifier("write_to_action");
    auto archived = ui::BarButtonItem::withImage(
        ui::Image::named("baseline_history_black_24pt.png").value_or(ui::Image()), [self] {
            if (auto s = self()) s->archived_action();
        });
    archived->setAccessibilityIdentifier("archived_action");
    navigationItem().setRightBarButtonItems({writeTo, archived});
}

void ChatConversationsVC::showConnected() {
    if (usernameButton) usernameButton->setHidden(false);
    if (activityIndicator) {
        activityIndicator->stopAnimating();
        activityIndicator->setHidden(true);
    }
    if (statusLabel) statusLabel->setText(ChatLocal::translate("ChatConnected"));
}

void ChatConversationsVC::showDisconnected() {
    if (usernameButton) usernameButton->setHidden(true);
    if (activityIndicator) {
        activityIndicator->setHidden(false);
        activityIndicator->startAnimating();
    }
    if (statusLabel) statusLabel->setText(ChatLocal::translate("ChatDisconnected"));
}

void ChatConversationsVC::showCancelButtonWhenPresented() {
    // Presented: by the UI manager (isModal), or a host presents the navigation controller whose
    // root this list is. In a tab or pushed there is nothing to cancel.
    auto* nav = navigationController();
    bool presented = isModal || (nav && !nav->parentViewController() && nav->presentingViewController() &&
                                 nav->viewControllers().front().get() == this);
    if (!presented) {
        navigationItem().setLeftBarButtonItem(nullptr);
        return;
    }
    if (navigationItem().leftBarButtonItem()) return;
    ui::WeakSelf weak(*this);
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
        if (auto s = weak.lock()) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    navigationItem().setLeftBarButtonItem(cancel);
}

void ChatConversationsVC::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    showCancelButtonWhenPresented();
    engine_ = chatEngine();
    if (engine_ && engine_->loggedUser()) {
        bool otherMember = !me_ || me_->userId != engine_->loggedUser()->userId;
        if (otherMember) {
            removeAllObservers();
            conversationsHandler.reset();
            me_ = engine_->loggedUser();
        }
        // Also a list cancelled before and shown again, which stopped observing.
        if (otherMember || !observesConversations()) {
            setUp();
            tableView_->reloadData();
        }
    }
    if (conversationsHandler) conversationsHandler->currentOpenConversationId.reset();
}

void ChatConversationsVC::setUp() {
    ui::WeakSelf weak(*this);
    auto on = [weak](void (ChatConversationsVC::*step)(const ChatConversation&)) {
        return [weak, step](const ChatConversation& c) {
            if (auto s = weak.lock()) ((*s).*step)(c);
        };
    };
    // The engine may have been configured since the screen loaded (the member signed in later).
    imageCache = ChatUIManager::getInstance().imageCache;
    groupsMode = engine_->info().groupsMode;
    auto handler = engine_->getAndStartConversationsHandler();
    if (!handler) return;
    added_handle_ = handler->events().observeEvent(kConversationAdded, on(&ChatConversationsVC::conversationReceived));
    changed_handle_ =
        handler->events().observeEvent(kConversationChanged, on(&ChatConversationsVC::conversationReceived));
    read_status_changed_handle_ =
        handler->events().observeEvent(kConversationReadStatusChanged, on(&ChatConversationsVC::readStatusChanged));
    deleted_handle_ =
        handler->events().observeEvent(kConversationDeleted, on(&ChatConversationsVC::conversationDeleted));
    conversationsHandler = handler;
    std::weak_ptr<ChatConversationsHandler> weakHandler = handler;
    static const std::vector<ChatConversation> kNone;
    cellConfigurator = std::make_shared<CellConfigurator>(
        tableView_, imageCache,
        [weakHandler]() -> const std::vector<ChatConversation>& {
            auto h = weakHandler.lock();
            return h ? h->conversations() : kNone;
        },
        1, me_->userId.value_or(""), engine_->info());
    if ((connectionHandler_ = engine_->connectionStatusHandler())) {
        connectedHandle_ = connectionHandler_->events().observeEvent(kConnected, [weak](const bool&) {
            if (auto s = weak.lock()) s->showConnected();
        });
        disconnectedHandle_ = connectionHandler_->events().observeEvent(kNotConnected, [weak](const bool&) {
            if (auto s = weak.lock()) s->showDisconnected();
        });
    }
}

void ChatConversationsVC::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    if (selectedConversationIndexPath_) {
        tableView_->deselectRowAtIndexPath(*selectedConversationIndexPath_, true);
        selectedConversationIndexPath_.reset();
    }
    if (!connectionHandler_) return;
    ui::WeakSelf weak(*this);
    connectionHandler_->isStatusConnected([weak](bool connected, const pf::OptError&) {
        auto s = weak.lock();
        if (!s) return;
        if (connected)
            s->showConnected();
        else
            s->showDisconnected();
    });
}

void ChatConversationsVC::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    if (isBeingPopped(*this)) removeAllObservers();
}

void ChatConversationsVC::removeAllObservers() {
    if (conversationsHandler) {
        for (auto handle : {added_handle_, changed_handle_, read_status_changed_handle_, deleted_handle_})
            if (handle) conversationsHandler->events().removeObserverWithHandle(handle);
    }
    if (connectionHandler_) {
        for (auto handle : {connectedHandle_, disconnectedHandle_})
            if (handle) connectionHandler_->events().removeObserverWithHandle(handle);
    }
    added_handle_ = changed_handle_ = read_status_changed_handle_ = deleted_handle_ = 0;
    connectedHandle_ = disconnectedHandle_ = 0;
}

bool ChatConversationsVC::hasConversations() const {
    return conversationsHandler && !conversationsHandler->conversations().empty();
}

// ---- events

void ChatConversationsVC::conversationReceived(const ChatConversation& conversation) {
    bool offScreen = !isViewLoaded() || !view()->window() || !view()->isVisibleOnScreen();
    if (conversation.is_new && conversation.newMessage && offScreen &&
        conversation.conversationId != (conversationsHandler ? conversationsHandler->currentOpenConversationId
                                                             : std::nullopt)) {
        ChatUIManager::showNotificationWithMessage(conversation.last_message_text.value_or(""), std::nullopt,
                                                   conversation.conversWith.value_or(""),
                                                   conversation.conversWith_fullname);
    }
    tableView_->reloadData();
    queueUnreadCountUpdate();
}

void ChatConversationsVC::readStatusChanged(const ChatConversation& conversation) {
    pf::logLine("Conversation " + conversation.conversationId.value_or("") + " read status changed to: " +
                std::to_string(conversation.is_new) + ", index: " + std::to_string(conversation.indexInMemory));
    updateReadStatusForConversationCell(conversation, ui::IndexPath::forRow(conversation.indexInMemory, 1), *tableView_);
}

void ChatConversationsVC::conversationDeleted(const ChatConversation& conversation) {
    pf::logLine("Conversation removed " + conversation.last_message_text.value_or("") + " by " +
                conversation.conversWith_fullname.value_or("") + " (sender: " + conversation.sender.value_or("") + ")");
    tableView_->reloadData();
    queueUnreadCountUpdate();
}

void ChatConversationsVC::queueUnreadCountUpdate() {
    ui::WeakSelf weak(*this);
    weak.onMain([](auto& s) { s.updateUnreadCount(); });
}

void ChatConversationsVC::updateUnreadCount() {
    unread_count = 0;
    if (conversationsHandler)
        for (const auto& c : conversationsHandler->conversations()) unread_count += c.is_new ? 1 : 0;
    auto* nav = navigationController();
    if (!nav || nav->viewControllers().size() < 2) return;
    if (auto* messages = dynamic_cast<ChatMessagesVC*>(nav->viewControllers()[1].get())) {
        messages->unread_count = unread_count;
        messages->updateUnreadMessagesCount();
    }
}

void ChatConversationsVC::updateReadStatusForConversationCell(const ChatConversation& conversation,
                                                              ui::IndexPath indexPath, ui::TableView& tableView) {
    if (auto* cell = tableView.cellForRowAtIndexPath(indexPath)) CellConfigurator::changeReadStatus(conversation, *cell);
}

// ---- table

int ChatConversationsVC::numberOfRowsInSection(ui::TableView&, int section) {
    if (section == 0) return 1;
    return hasConversations() ? int(conversationsHandler->conversations().size()) : 1;
}

std::shared_ptr<ui::TableViewCell> ChatConversationsVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                              ui::IndexPath indexPath) {
    if (indexPath.section == 0) {
        auto cell = tableView.dequeueReusableCell(kMenuCellId, indexPath);
        cell->setHidden(!groupsMode);
        return cell;
    }
    if (!hasConversations()) return emptyConversationsCell(tableView, indexPath);
    const auto& list = conversationsHandler->conversations();
    return cellConfigurator->configureConversationCell(list[std::size_t(indexPath.row)], indexPath);
}

double ChatConversationsVC::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 0) return groupsMode ? 44 : 0;
    return 70;
}

std::string ChatConversationsVC::identifierForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 0) return "menu";
    if (!hasConversations()) return {};
    const auto& list = conversationsHandler->conversations();
    if (indexPath.row >= int(list.size())) return {};
    return list[std::size_t(indexPath.row)].conversationId.value_or("");
}

void ChatConversationsVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    if (indexPath.section != 1 || !hasConversations()) return;
    const auto& list = conversationsHandler->conversations();
    if (indexPath.row >= int(list.size())) return;
    selectedConversationIndexPath_ = indexPath;
    if (openListRow(list[std::size_t(indexPath.row)], *conversationsHandler, engine_.get(), tableView, indexPath,
                    selection_))
        performChatSegue();
}

void ChatConversationsVC::performChatSegue() {
    if (!engine_) return;
    ui::Storyboard::performSegue(kChatStoryboard, segue::kChatSegue, *this, [this](ui::ViewController& destination) {
        auto* vc = dynamic_cast<ChatMessagesVC*>(&destination);
        if (!vc) return;
        prepareChatSegue(*vc, *engine_, conversationsHandler.get(), selection_);
        vc->unread_count = unread_count;
        vc->textToSendAsChatOpens = selectedRecipientTextToSend_;
        vc->attributesToSendAsChatOpens = selectedRecipientAttributesToSend_;
        selectedRecipientTextToSend_.reset();
        selectedRecipientAttributesToSend_.reset();
        selection_ = ChatRowSelection{};
    });
}

std::vector<ui::TableViewRowAction> ChatConversationsVC::editActionsForRowAtIndexPath(ui::TableView&,
                                                                                     ui::IndexPath indexPath) {
    if (indexPath.section != 1 || !hasConversations()) return {};
    const auto& list = conversationsHandler->conversations();
    if (indexPath.row >= int(list.size())) return {};
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    ui::TableViewRowAction read;
    read.title = ChatLocal::translate(list[std::size_t(indexPath.row)].is_new ? "ReadConversationAction"
                                                                              : "UnreadConversationAction");
    read.backgroundColor = ui::Color::systemBlue();
    read.handler = [self](ui::IndexPath ip) {
        if (auto s = self()) s->toggleRead(ip);
    };
    ui::TableViewRowAction archiveAction;
    archiveAction.title = ChatLocal::translate("ArchiveConversationAction");
    archiveAction.backgroundColor = archiveActionColor();
    archiveAction.handler = [self](ui::IndexPath ip) {
        if (auto s = self()) s->archive(ip);
    };
    return {read, archiveAction};
}

void ChatConversationsVC::toggleRead(ui::IndexPath indexPath) {
    pf::logLine("Read...");
    if (!hasConversations() || indexPath.row >= int(conversationsHandler->conversations().size())) return;
    ChatConversation conversation = conversationsHandler->conversations()[std::size_t(indexPath.row)];
    conversation.is_new = !conversation.is_new;
    conversationsHandler->updateLocalConversation(conversation);
    updateReadStatusForConversationCell(conversation, indexPath, *tableView_);
    if (conversation.conversationId)
        conversationsHandler->updateConversationIsNew(*conversation.conversationId, conversation.is_new);
}

void ChatConversationsVC::archive(ui::IndexPath indexPath) {
    pf::logLine("Archiving...");
    if (!hasConversations() || indexPath.row >= int(conversationsHandler->conversations().size())) return;
    ChatConversation conversation = conversationsHandler->conversations()[std::size_t(indexPath.row)];
    std::string id = conversation.conversationId.value_or("");
    conversationsHandler->removeLocalConversation(conversation);
    tableView_->reloadData();
    updateUnreadCount();
    ui::WeakSelf weak(*this);
    auto auth = engine_ ? engine_->services().auth : nullptr;
    bool support = id.rfind("support-group-", 0) == 0;
    auto done = [weak, conversation, id, support](const pf::OptError& error) {
        if (error) {
            pf::logLine(std::string(support ? "Archive and Close operation failed with error: "
                                            : "Archive operation failed with error: ") + error->description);
            if (auto s = weak.lock()) s->archiveFailed(conversation, *error);
            return;
        }
        pf::logLine(support ? "Support conversation " + id + " successfully archived and closed."
                            : "Conversation " + id + " successfully archived.");
    };
    if (!auth) {
        done(pf::Error{"chat", 1, "no account to archive with"});
        return;
    }
    if (support) {
        pf::logLine("Archiving and closing support conversation...");
        ChatService::archiveAndCloseSupportConversation(engine_->info(), *auth, conversation, done,
                                                        engine_->services().database.get());
    } else {
        pf::logLine("Archiving and closing conversation...");
        ChatService::archiveConversation(engine_->info(), *auth, conversation, done, engine_->services().database.get());
    }
}

void ChatConversationsVC::archiveFailed(const ChatConversation& conversation, const pf::Error&) {
    // The server kept the conversation active: the row and the stored entry come back.
    if (conversationsHandler) conversationsHandler->restoreLocalConversation(conversation);
    tableView_->reloadData();
    queueUnreadCountUpdate();
    if (!view()->window()) return;
    auto alert = ui::AlertController::alertControllerWithTitle(ChatLocal::translate("ArchiveFailedTitle"),
                                                               ChatLocal::translate("ArchiveFailedMessage"),
                                                               ui::AlertControllerStyle::Alert);
    alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default));
    presentViewController(alert, true);
}

// ---- opening

void ChatConversationsVC::openConversationWithUser_orGroup(const std::optional<ChatUser>& user,
                                                           const std::optional<ChatGroup>& group,
                                                           const std::optional<std::string>& sendMessage,
                                                           const std::optional<pf::Json>& attributes) {
    pf::logLine("Opening conversation with recipient: " + (user ? user->userId.value_or("") : std::string("(null)")) +
                " or group: " + (group ? group->groupId.value_or("") : std::string("(null)")));
    loadViewIfNeeded();
    if (auto* nav = navigationController()) nav->popToViewController(this, false);
    selectedRecipientTextToSend_ = sendMessage;
    selection_ = ChatRowSelection{};
    selectedRecipientAttributesToSend_.reset();
    if (user) {
        selection_.recipientId = user->userId;
        selection_.conversationId = user->userId;
        selection_.recipientFullname = user->fullname();
        selectedRecipientAttributesToSend_ = attributes;
    } else if (group) {
        selection_.groupId = group->groupId;
        selection_.conversationId = group->groupId;
        selection_.groupName = group->name;
    } else {
        return;
    }
    if (!engine_) engine_ = chatEngine();
    if (!conversationsHandler && engine_) conversationsHandler = engine_->getAndStartConversationsHandler();
    performChatSegue();
}

// ---- actions

void ChatConversationsVC::write_to_action() { writeToAction(); }

void ChatConversationsVC::writeToAction() {
    ui::WeakSelf weak(*this);
    ChatUIManager::getInstance().openSelectContactViewAsModal(
        *this, [weak](const std::optional<ChatUser>& user, bool cancelled) {
            if (cancelled || !user) {
                pf::logLine("Select Contact canceled");
                return;
            }
            pf::logLine("Selected contact: " + user->fullname() + "/" + user->userId.value_or(""));
            if (auto s = weak.lock()) s->openConversationWithUser(*user);
        });
}

void ChatConversationsVC::newGroupAction() {
    pf::logLine("New Group Action");
    ui::WeakSelf weak(*this);
    ChatUIManager::getInstance().openCreateGroupViewAsModal(
        *this, [weak](const std::optional<ChatGroup>& group, bool cancelled) {
            if (cancelled || !group) {
                pf::logLine("Create group canceled");
                return;
            }
            pf::logLine("Group created. Opening conversation...");
            if (auto s = weak.lock())
                s->openConversationWithUser_orGroup(std::nullopt, group, std::nullopt, std::nullopt);
        });
}

void ChatConversationsVC::groupsAction() {
    ui::WeakSelf weak(*this);
    ChatUIManager::getInstance().openSelectGroupViewAsModal(
        *this, [weak](const std::optional<ChatGroup>& group, bool cancelled) {
            if (cancelled) {
                pf::logLine("Select group canceled.");
                return;
            }
            auto s = weak.lock();
            if (!s || !group) return;
            s->openConversationWithUser_orGroup(std::nullopt, group, std::nullopt, std::nullopt);
        });
}

void ChatConversationsVC::archived_action() {
    pf::logLine("archived action");
    ChatUIManager::getInstance().pushArchivedConversationsView(*this);
}

void ChatConversationsVC::cancelAction() {
    pf::logLine("Dismissing Conversations View.");
    // The same clean-up as a pop: a dismissed list observes nothing more.
    removeAllObservers();
    auto callback = dismissModalCallback;
    dismissViewControllerAnimated(true, [callback] {
        if (callback) callback();
    });
}

void ChatConversationsVC::unwindToConversationsView() { pf::logLine("unwindToConversationsView. no impl."); }

}  // namespace chat
