#include "chat_engine_ui/chat_messages_vc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_status_title.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/log.h"
#include "platform/ui/navigation_controller.h"

namespace chat {

namespace {

constexpr double kWriteBoxHeight = 50;

std::string statusText(std::int32_t code) {
    switch (code) {
    case status::kFailed: return ChatLocal::translate("Failed");
    case status::kSending:
    case status::kUploading: return ChatLocal::translate("Sending");
    case status::kQueued: return ChatLocal::translate("Queued");
    case status::kSent: return ChatLocal::translate("Sent");
    case status::kServerReceived: return ChatLocal::translate("Server received");
    case status::kRecipientReceived: return ChatLocal::translate("Recipient received");
    case status::kRecipientSeen: return ChatLocal::translate("Recipient seen");
    default: return {};
    }
}

}  // namespace

ChatMessagesVC::ChatMessagesVC() { setHidesBottomBarWhenPushed(true); }

ChatMessagesVC::~ChatMessagesVC() { removeObservers(); }

void ChatMessagesVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = std::make_shared<ui::TableView>();
    tableView_->setAccessibilityIdentifier("messagesTable");
    tableView_->setAllowsSelection(false);
    writeBox_ = std::make_shared<ui::TextField>();
    writeBox_->setBorderStyle(ui::BorderStyle::RoundedRect);
    writeBox_->setPlaceholder(ChatLocal::translate("WriteMessagePlaceholder"));
    writeBox_->setAccessibilityIdentifier("messageTextField");
    sendButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    sendButton_->setTitle(ChatLocal::translate("SendButton"));
    sendButton_->setAccessibilityIdentifier("sendButton");
    unreadLabel_ = std::make_shared<ui::Label>(ui::Rect(), "");
    unreadLabel_->setAccessibilityIdentifier("unreadCount");
    view()->addSubview(tableView_);
    view()->addSubview(writeBox_);
    view()->addSubview(sendButton_);
}

void ChatMessagesVC::viewDidLayoutSubviews() {
    double w = view()->bounds().width(), h = view()->bounds().height();
    tableView_->setFrame(ui::Rect(0, 0, w, std::max(0.0, h - kWriteBoxHeight)));
    writeBox_->setFrame(ui::Rect(8, h - kWriteBoxHeight + 8, std::max(0.0, w - 90), kWriteBoxHeight - 16));
    sendButton_->setFrame(ui::Rect(w - 78, h - kWriteBoxHeight + 8, 70, kWriteBoxHeight - 16));
}

std::string ChatMessagesVC::conversationName() const {
    if (recipient) return recipient->fullname().empty() || recipient->fullname() == " " ? recipient->userId.value_or("")
                                                                                        : recipient->fullname();
    if (group) return group->name.value_or(group->groupId.value_or(""));
    return {};
}

void ChatMessagesVC::viewDidLoad() {
    engine_ = chatEngine();
    auto title = ChatStatusTitle::load();
    if (auto button = title->usernameButton.lock()) button->setTitle(conversationName());
    if (auto indicator = title->activityIndicator.lock()) indicator->setHidden(true);
    navigationItem().setTitleView(title);
    setTitle(conversationName());
    if (isModal) {
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
            if (auto s = std::dynamic_pointer_cast<ChatMessagesVC>(weak.lock())) s->cancelAction();
        });
        cancel->setAccessibilityIdentifier("cancel");
        navigationItem().setLeftBarButtonItem(cancel);
    }
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    sendButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        auto s = std::dynamic_pointer_cast<ChatMessagesVC>(weak.lock());
        if (!s) return;
        std::string text = s->writeBox_->text();
        s->writeBox_->setText("");
        s->sendText(text);
    });
    if (!engine_) return;
    if (recipient && recipient->userId) {
        handler_ = engine_->getConversationHandlerForRecipient(*recipient);
    } else if (group && group->groupId) {
        handler_ = engine_->getConversationHandlerForGroup(*group->groupId, group->name.value_or(""));
    }
    if (!handler_) return;
    if (!handler_->isConnected()) handler_->connect();
    auto render = [weak](const ChatMessage&) {
        if (auto s = std::dynamic_pointer_cast<ChatMessagesVC>(weak.lock())) s->reload();
    };
    addedHandle_ = handler_->events().observeEvent(0, render);
    changedHandle_ = handler_->events().observeEvent(2, render);
    reload();
}

void ChatMessagesVC::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    if (textToSendAsChatOpens && !sentOpeningText_) {
        sentOpeningText_ = true;
        sendText(*textToSendAsChatOpens);
    }
}

void ChatMessagesVC::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    if (isBeingPopped(*this)) removeObservers();
}

void ChatMessagesVC::removeObservers() {
    if (handler_) {
        if (addedHandle_) handler_->events().removeObserverWithHandle(addedHandle_);
        if (changedHandle_) handler_->events().removeObserverWithHandle(changedHandle_);
    }
    addedHandle_ = changedHandle_ = 0;
}

void ChatMessagesVC::cancelAction() {
    removeObservers();
    auto callback = dismissModalCallback;
    dismissViewControllerAnimated(true, [callback] {
        if (callback) callback();
    });
}

void ChatMessagesVC::updateUnreadMessagesCount() {
    unreadLabel_->setText(unread_count > 0 ? std::to_string(unread_count) : "");
}

void ChatMessagesVC::sendText(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (!handler_ || first == std::string::npos) return;
    if (attributesToSendAsChatOpens) {
        handler_->sendMessage("text", std::nullopt, text, std::nullopt, std::nullopt, attributesToSendAsChatOpens, {});
        attributesToSendAsChatOpens.reset();
    } else {
        handler_->sendTextMessage(text);
    }
}

void ChatMessagesVC::reload() {
    tableView_->reloadData();
    int rows = numberOfRowsInSection(*tableView_, 0);
    if (rows > 0) tableView_->scrollToRowAtIndexPath(ui::IndexPath::forRow(rows - 1, 0), ui::ScrollPosition::Bottom, false);
}

int ChatMessagesVC::numberOfRowsInSection(ui::TableView&, int) { return handler_ ? int(handler_->messages().size()) : 0; }

std::shared_ptr<ui::TableViewCell> ChatMessagesVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                         ui::IndexPath indexPath) {
    const auto& message = handler_->messages()[std::size_t(indexPath.row)];
    bool mine = engine_ && engine_->loggedUser() && message.sender == engine_->loggedUser()->userId;
    const char* id = mine ? "messageMine" : "messageOther";
    auto cell = tableView.dequeueReusableCell(id);
    if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Subtitle, id);
    cell->textLabel().setText(message.text.value_or(""));
    cell->textLabel().setNumberOfLines(0);
    cell->textLabel().setTextAlignment(mine ? ui::TextAlignment::Right : ui::TextAlignment::Left);
    std::string detail = message.dateFormattedForListView();
    if (mine) detail += "  " + statusText(message.status);
    else if (!message.isDirect()) detail = message.senderFullname.value_or(message.sender.value_or("")) + "  " + detail;
    cell->detailTextLabel().setText(detail);
    cell->detailTextLabel().setTextAlignment(mine ? ui::TextAlignment::Right : ui::TextAlignment::Left);
    cell->setAccessibilityLabel((mine ? "mine: " : "theirs: ") + message.text.value_or(""));
    return cell;
}

double ChatMessagesVC::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) { return ui::TableView::automaticDimension; }

}  // namespace chat
