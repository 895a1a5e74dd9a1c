#include "chat_engine_ui/chat_messages_tvc.h"

#include <QClipboard>
#include <QGuiApplication>

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_info_message_tvc.h"
#include "chat_engine_ui/chat_mini_browser_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/gestures.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/window.h"

namespace chat {

ChatMessagePictures& ChatMessagePictures::shared() {
    static ChatMessagePictures pictures;
    return pictures;
}

std::optional<ui::Image> ChatMessagePictures::getImage(const std::string& messageId) const {
    auto it = images_.find(messageId);
    return it == images_.end() ? std::nullopt : std::optional<ui::Image>(it->second);
}

void ChatMessagePictures::addImage(const ui::Image& image, const std::string& messageId) {
    // A small memory level: pictures come back from the media folder.
    if (images_.size() >= 50 && !images_.count(messageId)) images_.erase(images_.begin());
    images_[messageId] = image;
}

ChatMessagesTVC::ChatMessagesTVC() = default;

void ChatMessagesTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = std::make_shared<ui::TableView>(view()->bounds());
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("messagesTable");
    tableView_->setAllowsSelection(false);
    view()->addSubview(tableView_);
}

void ChatMessagesTVC::viewDidLoad() {
    tableView_->setEstimatedRowHeight(49.5);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    auto make = [](const char* id, bool outgoing, bool picture, bool info) {
        return [id, outgoing, picture, info] { return std::make_shared<ChatMessageCell>(id, outgoing, picture, info); };
    };
    tableView_->registerCell(kCellMessageInfo, make(kCellMessageInfo, false, false, true));
    tableView_->registerCell(kCellImageRight, make(kCellImageRight, true, true, false));
    tableView_->registerCell(kCellImageLeft, make(kCellImageLeft, false, true, false));
    tableView_->registerCell(kCellMessageRight, make(kCellMessageRight, true, false, false));
    tableView_->registerCell(kCellMessageLeft, make(kCellMessageLeft, false, false, false));
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

bool ChatMessagesTVC::isOutgoing(const ChatMessage& message) const {
    return !vc.expired() && !senderId.empty() && message.sender == senderId;
}

const char* ChatMessagesTVC::reuseIdentifierFor(const ChatMessage& message, bool outgoing) {
    if (message.mtype && *message.mtype == "info") return kCellMessageInfo;
    if (message.typeImage()) return outgoing ? kCellImageRight : kCellImageLeft;
    return outgoing ? kCellMessageRight : kCellMessageLeft;
}

void ChatMessagesTVC::analyzeMessageText(const ChatMessage& message) {
    std::string id = message.messageId.value_or("");
    if (rowComponents.count(id)) return;
    rowComponents[id] = chat::analyzeMessageText(message.text.value_or(""));
}

void ChatMessagesTVC::reloadDataTableView() {
    if (tableView_) tableView_->reloadData();
}

void ChatMessagesTVC::scrollToLastMessage(bool animated) {
    if (!tableView_ || !conversationHandler) return;
    view()->layoutIfNeeded();
    const auto& messages = conversationHandler->messages();
    if (messages.empty() || tableView_->numberOfRowsInSection(0) < int(messages.size())) return;
    tableView_->scrollToRowAtIndexPath(ui::IndexPath::forRow(int(messages.size()) - 1, 0), ui::ScrollPosition::Bottom,
                                       animated);
}

int ChatMessagesTVC::numberOfRowsInSection(ui::TableView&, int) {
    return conversationHandler ? int(conversationHandler->messages().size()) : 1;
}

std::optional<ui::Image> ChatMessagesTVC::localPicture(const ChatMessage& message) const {
    auto path = documentsFolder.empty() ? std::nullopt : message.imagePathFromMediaFolder(documentsFolder);
    if (!path) return std::nullopt;
    auto image = ui::Image::fromFile(*path);
    if (!image) return std::nullopt;
    auto size = ChatMessageCell::computeImageSize(message);
    return image->scaledTo(size);
}

std::shared_ptr<ui::TableViewCell> ChatMessagesTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                          ui::IndexPath indexPath) {
    if (!conversationHandler) {
        auto cell = tableView.dequeueReusableCell(kNoMessagesCell);
        return cell ? cell : std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kNoMessagesCell);
    }
    const auto& messages = conversationHandler->messages();
    const auto& message = messages[std::size_t(indexPath.row)];
    analyzeMessageText(message);
    auto cell = std::dynamic_pointer_cast<ChatMessageCell>(
        tableView.dequeueReusableCell(reuseIdentifierFor(message, isOutgoing(message)), indexPath));
    if (!cell) return std::make_shared<ui::TableViewCell>();
    std::optional<ui::Image> picture;
    if (message.typeImage()) {
        std::string id = message.messageId.value_or("");
        picture = ChatMessagePictures::shared().getImage(id);
        if (!picture) {
            // Read and scaled off the main queue; the row shows it if it still shows that message.
            std::weak_ptr<ui::ViewController> weak = weak_from_this();
            auto self = std::static_pointer_cast<ChatMessagesTVC>(shared_from_this());
            ChatMessage copy = message;
            pf::globalQueue().async([weak, copy, id, folder = documentsFolder] {
                std::optional<ui::Image> image;
                if (auto path = folder.empty() ? std::nullopt : copy.imagePathFromMediaFolder(folder))
                    if (auto file = ui::Image::fromFile(*path)) image = file->scaledTo(ChatMessageCell::computeImageSize(copy));
                pf::mainQueue().async([weak, id, image] {
                    if (auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock())) s->pictureArrived(id, image);
                });
            });
        }
    }
    cell->configure(message, messages, indexPath.row, rowComponents, picture);
    wireGestures(*cell);
    return cell;
}

void ChatMessagesTVC::pictureArrived(const std::string& messageId, const std::optional<ui::Image>& image) {
    if (!image) return;
    ChatMessagePictures::shared().addImage(*image, messageId);
    std::int32_t state = status::kSent;
    for (const auto& m : conversationHandler ? conversationHandler->messages() : std::vector<ChatMessage>{})
        if (m.messageId == messageId) state = m.status;
    auto shown = ChatImageViewUtil::pictureForStatus(image, state);
    for (auto* c : tableView_->visibleCells()) {
        auto* cell = dynamic_cast<ChatMessageCell*>(c);
        // Only the row that still shows this message takes it.
        if (cell && cell->messageId() == messageId) cell->messageImageView().setImage(shown);
    }
}

void ChatMessagesTVC::wireGestures(ChatMessageCell& cell) {
    if (cell.gesturesWired) return;
    cell.gesturesWired = true;
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    std::weak_ptr<ui::View> weakCell = cell.shared_from_this();
    auto rowOf = [weak, weakCell]() -> std::optional<int> {
        auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock());
        auto c = std::dynamic_pointer_cast<ui::TableViewCell>(weakCell.lock());
        if (!s || !c || !s->conversationHandler) return std::nullopt;
        auto ip = s->tableView().indexPathForCell(*c);
        // The list may have changed since the row was drawn.
        if (!ip || ip->row >= int(s->conversationHandler->messages().size())) return std::nullopt;
        return ip->row;
    };
    cell.messageLabel().setHighlightTapAction(
        [weak](text::RichTextLabel&, const text::AttributedString&, text::Range, const text::Highlight& highlight) {
            auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock());
            if (s && highlight.userInfo.is_object() && highlight.userInfo.value("kind", "") == "URL")
                s->openWebLink(highlight.userInfo.value("link", ""));
        });
    cell.messageLabel().addGestureRecognizer(std::make_shared<ui::LongPressGestureRecognizer>(
        [weak, weakCell, rowOf](ui::LongPressGestureRecognizer& recognizer) {
            if (recognizer.state() != ui::GestureRecognizerState::Began) return;
            auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock());
            auto c = std::dynamic_pointer_cast<ChatMessageCell>(weakCell.lock());
            auto row = rowOf();
            if (!s || !c || !row) return;
            const auto& message = s->conversationHandler->messages()[std::size_t(*row)];
            s->selectedMessage = message;
            ChatLinkHit hit;
            if (auto layout = c->messageLabel().textLayout()) {
                if (auto index = layout->characterIndexAt(recognizer.locationInView(&c->messageLabel())))
                    hit = linkAtIndex(s->rowComponents[message.messageId.value_or("")], *index);
            }
            if (hit.kind == ChatLinkKind::None) s->showMessageMenu(*row);
            else if (hit.kind == ChatLinkKind::URL) s->showLinkMenu(hit.match.link);
        }));
    auto tap = std::make_shared<ui::TapGestureRecognizer>([weak, rowOf](ui::TapGestureRecognizer&) {
        auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock());
        if (auto row = rowOf(); s && row) s->openPicture(*row);
    });
    cell.messageImageView().setUserInteractionEnabled(true);
    cell.messageImageView().addGestureRecognizer(tap);
}

void ChatMessagesTVC::willDisplayCell(ui::TableView&, ui::TableViewCell& cell, ui::IndexPath indexPath) {
    rowHeights[indexPath.row] = cell.contentView().frame().height();
}

void ChatMessagesTVC::openWebLink(const std::string& link) {
    selectedHighlightLink = link;
    // Only web addresses open here; any other scheme in a message is left alone.
    auto address = browsableAddress(link);
    if (!address) {
        pf::logLine("Not a web address, not opened");
        return;
    }
    ui::Storyboard::performSegue(kChatStoryboard, "webView", *this, [&](ui::ViewController& destination) {
        auto* nav = dynamic_cast<ui::NavigationController*>(&destination);
        auto* browser = nav ? dynamic_cast<ChatMiniBrowserVC*>(nav->viewControllers().front().get())
                            : dynamic_cast<ChatMiniBrowserVC*>(&destination);
        if (!browser) return;
        browser->hiddenToolBar = true;
        browser->titlePage = "";
        browser->urlPage = *address;
    });
}

void ChatMessagesTVC::showMessageMenu(int row) {
    if (!conversationHandler || row >= int(conversationHandler->messages().size())) return;
    selectedMessage = conversationHandler->messages()[std::size_t(row)];
    selectedText = selectedMessage->text.value_or("");
    auto* window = view()->window();
    auto* cell = tableView_->cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0));
    if (!window || !cell) return;
    auto menu = std::make_shared<ui::PopupMenu>(
        std::vector<std::string>{ChatLocal::translate("copy"), ChatLocal::translate("info")});
    ui::Rect frame = cell->viewWithTag(kBubbleTag)->frame();
    ui::Point at = cell->viewWithTag(kBubbleTag)->convertPointToView(ui::Point{0, frame.height()}, window);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    menu->showInWindow(*window, at, [weak, menu](std::optional<int> index) {
        auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock());
        if (!s || !index) return;
        if (*index == 0) s->copyAction();
        else s->infoAction();
    });
}

void ChatMessagesTVC::copyAction() {
    if (selectedText) QGuiApplication::clipboard()->setText(QString::fromStdString(*selectedText));
}

void ChatMessagesTVC::infoAction() {
    if (!selectedMessage) return;
    auto message = *selectedMessage;
    ui::Storyboard::performSegue(kChatStoryboard, "info", *this, [&](ui::ViewController& destination) {
        if (auto* info = dynamic_cast<ChatInfoMessageTVC*>(&destination)) info->message = message;
    });
}

void ChatMessagesTVC::showLinkMenu(const std::string& link) {
    selectedHighlightLink = link;
    auto sheet = ui::AlertController::alertControllerWithTitle("", link, ui::AlertControllerStyle::ActionSheet);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Open link"), ui::AlertActionStyle::Default,
                                                      [weak, link](ui::AlertAction&) {
                                                          if (auto s = std::dynamic_pointer_cast<ChatMessagesTVC>(weak.lock()))
                                                              s->openWebLink(link);
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Copy link"), ui::AlertActionStyle::Default,
                                                      [link](ui::AlertAction&) {
                                                          QGuiApplication::clipboard()->setText(QString::fromStdString(link));
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Cancel"), ui::AlertActionStyle::Cancel));
    presentViewController(sheet, true);
}

void ChatMessagesTVC::openPicture(int row) {
    if (!conversationHandler || row >= int(conversationHandler->messages().size())) return;
    const auto& message = conversationHandler->messages()[std::size_t(row)];
    if (!message.typeImage()) return;
    std::optional<ui::Image> image;
    if (auto path = documentsFolder.empty() ? std::nullopt : message.imagePathFromMediaFolder(documentsFolder))
        image = ui::Image::fromFile(*path);
    if (!image) image = ChatMessagePictures::shared().getImage(message.messageId.value_or(""));
    presentViewController(std::make_shared<media::PictureViewerController>(image.value_or(ui::Image())), true);
}

}  // namespace chat
