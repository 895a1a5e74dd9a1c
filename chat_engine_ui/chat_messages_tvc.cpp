/*
 * Feeds a message list to a table and answers the touches made on its rows. Configuring a row
 * parses its text for links, picks a cell kind, fills the cell and wires its gestures; a picture
 * missing from the cache is read from disk on a background queue, or else downloaded, and both
 * routes end in showPicture on the main queue. Late results are matched by message id, because
 * cells are reused while work is in flight. The gestures share the selected fields: selectLink
 * stores label, range and link, which the highlight and link actions read afterwards. The owner
 * sets the conversation handler, sender id and folder, then reloads.
 */
#include "chat_engine_ui/chat_messages_tvc.h"

#include <QClipboard>
#include <QGuiApplication>

#include "chat_engine/chat_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_info_message_tvc.h"
#include "chat_engine_ui/chat_messages_vc.h"
#include "chat_engine_ui/chat_mini_browser_vc.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/application.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/gestures.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/popup_menu.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/weak_self.h"
#include "platform/ui/window.h"

namespace chat {

// Looks in the memory cache alone. A miss gives nullopt, which sends cellForRowAtIndexPath on to
// the disk and then the download.
std::optional<ui::Image> ChatMessagesTVC::cachedPicture(const std::string& messageId) const {
    auto entry = ChatImageCache::getSharedInstance()->getImage(pictureKey(messageId));
    return entry ? ChatImageViewUtil::toUiImage(entry->image) : std::nullopt;
}

// An image that cannot be converted to the engine's picture type is not kept, so the next
// configuration of its row goes through the loading steps again.
void ChatMessagesTVC::cachePicture(const ui::Image& image, const std::string& messageId) const {
    if (auto picture = ChatImageViewUtil::fromUiImage(image)) ChatImageCache::getSharedInstance()->addImage(*picture, pictureKey(messageId));
}

ChatMessagesTVC::ChatMessagesTVC() = default;

void ChatMessagesTVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = std::make_shared<ui::TableView>(view()->bounds());
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("messagesTable");
    // Rows react through the recognizers that wireGestures adds, not through table selection.
    tableView_->setAllowsSelection(false);
    view()->addSubview(tableView_);
}

void ChatMessagesTVC::viewDidLoad() {
    tableView_->setEstimatedRowHeight(49.5);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    // The five identifiers registered here are the ones reuseIdentifierFor can return, so a new
    // cell kind has to be added in both places. The placeholder kNoMessagesCell is not registered;
    // cellForRowAtIndexPath builds it by hand.
    tableView_->registerClass<ChatInfoMessageCell>(kCellMessageInfo);
    tableView_->registerClass<ChatImageMessageRightCell>(kCellImageRight);
    tableView_->registerClass<ChatImageMessageLeftCell>(kCellImageLeft);
    tableView_->registerClass<ChatTextMessageRightCell>(kCellMessageRight);
    tableView_->registerClass<ChatTextMessageLeftCell>(kCellMessageLeft);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

// Needs a live message screen and a known sender id. Without the empty check, a message with an
// empty sender would match an unset senderId and be drawn as the user's own; with it, messages
// count as incoming until the id is known.
bool ChatMessagesTVC::isOutgoing(const ChatMessage& message) const {
    return !vc.expired() && !senderId.empty() && message.sender == senderId;
}

// The order of the tests matters: an "info" message gets the info cell whatever its direction and
// even if it carries a picture, and the text cells are what remains.
const char* ChatMessagesTVC::reuseIdentifierFor(const ChatMessage& message, bool outgoing) {
    if (message.mtype && *message.mtype == "info") return kCellMessageInfo;
    if (message.typeImage()) return outgoing ? kCellImageRight : kCellImageLeft;
    return outgoing ? kCellMessageRight : kCellMessageLeft;
}

// Keeps the link components under the message id, where processTapOnLink finds them again through
// the id held by the cell. An id already present returns early, which spares the parsing each time
// the row scrolls back into view.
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
    // Pending layout is carried out first, so that the scroll is worked out from the table's
    // current frame.
    view()->layoutIfNeeded();
    const auto& messages = conversationHandler->messages();
    // The table can lag behind the handler until it reloads. With 12 messages and 11 rows counted,
    // row 11 does not exist yet and the scroll is skipped; once 12 are counted, row 11 is the
    // target.
    if (messages.empty() || tableView_->numberOfRowsInSection(0) < int(messages.size())) return;
    tableView_->scrollToRowAtIndexPath(ui::IndexPath::forRow(int(messages.size()) - 1, 0), ui::ScrollPosition::Bottom,
                                       animated);
}

// The single row reported without a handler is the blank placeholder that cellForRowAtIndexPath
// returns in that state; the two must agree.
int ChatMessagesTVC::numberOfRowsInSection(ui::TableView&, int) {
    return conversationHandler ? int(conversationHandler->messages().size()) : 1;
}

std::shared_ptr<ui::TableViewCell> ChatMessagesTVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                          ui::IndexPath indexPath) {
    if (!conversationHandler) {
        auto cell = tableView.dequeueReusableCell(kNoMessagesCell);
        return cell ? cell : std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kNoMessagesCell);
    }
    const auto& messages = conversationHandler->messages();
    const auto& message = messages[std::size_t(indexPath.row)];
    // Has to run before configure, which is handed rowComponents and looks to it for this row's
    // links.
    analyzeMessageText(message);
    auto cell = std::dynamic_pointer_cast<ChatMessageCell>(
        tableView.dequeueReusableCell(reuseIdentifierFor(message, isOutgoing(message)), indexPath));
    // A blank cell stands in when the dequeued one is not a ChatMessageCell, so the table still
    // receives a cell.
    if (!cell) return std::make_shared<ui::TableViewCell>();
    std::optional<ui::Image> picture;
    if (message.typeImage()) {
        std::string id = message.messageId.value_or("");
        picture = cachedPicture(id);
        if (!picture) {
            // Read and scaled off the main queue; without a local copy the picture is downloaded.
            ui::WeakSelf weak(*this);
            // The background block outlives this call, so it takes its own copy of the message
            // instead of the reference into the list. The folder is copied into the block for the
            // same reason, which also keeps the background queue away from the controller's
            // members.
            ChatMessage copy = message;
            int row = indexPath.row;
            pf::globalQueue().async([weak, copy, id, row, folder = documentsFolder] {
                // Stays empty when there is no folder, no local path or no readable file; the
                // three cases end alike in a download.
                std::optional<ui::Image> image;
                if (auto path = folder.empty() ? std::nullopt : copy.imagePathFromMediaFolder(folder))
                    if (auto file = ui::Image::fromFile(*path)) image = file->scaledTo(ChatMessageCell::computeImageSize(copy));
                weak.onMain([copy, id, row, image](auto& s) {
                    if (image)
                        s.showPicture(id, *image);
                    else
                        s.downloadImage(copy, row);
                });
            });
        }
    }
    // While a picture is still loading the cell is configured with an empty one, and showPicture
    // fills it in later.
    cell->configure(message, messages, indexPath.row, rowComponents, picture);
    wireGestures(*cell);
    return cell;
}

// Caching comes before the search through the visible cells, so a picture whose row has scrolled
// away is still found when that row is configured again.
void ChatMessagesTVC::showPicture(const std::string& messageId, const ui::Image& image) {
    cachePicture(image, messageId);
    // The status is looked up by id at this moment, since it may have changed while the picture
    // was loading. A message no longer in the list is treated as sent.
    std::int32_t state = status::kSent;
    for (const auto& m : conversationHandler ? conversationHandler->messages() : std::vector<ChatMessage>{})
        if (m.messageId == messageId) state = m.status;
    auto shown = ChatImageViewUtil::pictureForStatus(image, state);
    for (auto* c : tableView_->visibleCells()) {
        auto* cell = dynamic_cast<ChatMessageCell*>(c);
        // Only the row that still shows this message takes it: a late answer for a reused row is dropped.
        if (cell && cell->messageId() == messageId) cell->messageImageView().setImage(shown);
    }
}

// The row is passed on to the downloader, but the answer ignores it and goes by the message id,
// because rows may shift before it arrives.
void ChatMessagesTVC::downloadImage(const ChatMessage& message, int row) {
    if (!conversationHandler || !conversationHandler->imageDownloader()) return;
    pf::logLine("Image URL: " + (message.metadata ? message.metadata->src.value_or("") : std::string()));
    ui::WeakSelf weak(*this);
    std::string id = message.messageId.value_or("");
    ui::Size size = ChatMessageCell::computeImageSize(message);
    conversationHandler->imageDownloader()->downloadImage(
        message, ChatIndexPath{0, row},
        [weak, id, size](const ChatIndexPath&, const std::optional<pf::image::Image>& image, const pf::OptError& error) {
            if (error) pf::logLine("Image downloaded with error. " + error->description);
            // Nothing is kept here for a failed download: the row's next configuration asks again (the
            // downloader answers a picture it refused at once).
            if (!image || weak.expired()) return;
            // Decoding happens off the main queue. The scaling does too, although it is written
            // inside the onMain call: a capture initializer runs when the lambda is created, so
            // the main queue gets the finished picture.
            pf::globalQueue().async([weak, id, size, picture = *image] {
                auto decoded = ChatImageViewUtil::toUiImage(picture);
                if (!decoded) return;
                weak.onMain([id, scaled = decoded->scaledTo(size)](auto& s) { s.showPicture(id, scaled); });
            });
        });
}

// Recognizers stay on a cell through its reuse, hence the flag: without it, each configuration
// would add another set and one press would open several menus. The handlers therefore hold no row
// or message, but look them up when the gesture happens.
void ChatMessagesTVC::wireGestures(ChatMessageCell& cell) {
    if (cell.gesturesWired) return;
    cell.gesturesWired = true;
    ui::WeakSelf weak(*this);
    ui::WeakSelf weakCell(cell);
    // Finds the row the cell shows now. A cell first drawn for row 3 and reused for row 20 yields
    // 20; a cell the table no longer places yields nullopt.
    auto rowOf = [weak, weakCell]() -> std::optional<int> {
        auto s = weak.lock();
        auto c = weakCell.lock();
        if (!s || !c || !s->conversationHandler) return std::nullopt;
        auto ip = s->tableView().indexPathForCell(*c);
        // The list may have changed since the row was drawn.
        if (!ip || ip->row >= int(s->conversationHandler->messages().size())) return std::nullopt;
        return ip->row;
    };
    cell.messageLabel().setHighlightTapAction([weak, weakCell](text::RichTextLabel& label,
                                                               const text::AttributedString&, text::Range range,
                                                               const text::Highlight&) {
        auto s = weak.lock();
        auto c = weakCell.lock();
        if (s && c) s->processTapOnLink(label, c->messageId(), range);
    });
    cell.messageLabel().addGestureRecognizer(std::make_shared<ui::LongPressGestureRecognizer>(
        [weak, weakCell, rowOf](ui::LongPressGestureRecognizer& recognizer) {
            // A long press reports several states as it goes on; acting on Began alone opens one
            // menu per press.
            if (recognizer.state() != ui::GestureRecognizerState::Began) return;
            auto s = weak.lock();
            auto c = weakCell.lock();
            auto row = rowOf();
            if (!s || !c || !row) return;
            // The handler can be used without a check here, because rowOf returns a row only when
            // there is one.
            const auto& message = s->conversationHandler->messages()[std::size_t(*row)];
            s->selectedMessage = message;
            ChatLinkKind kind = ChatLinkKind::None;
            // Without a layout, or with the press beside the text, kind stays None and the press
            // counts as one on the whole message.
            if (auto layout = c->messageLabel().textLayout()) {
                if (auto index = layout->characterIndexAt(recognizer.locationInView(&c->messageLabel())))
                    s->selectLink(c->messageLabel(), s->rowComponents[message.messageId.value_or("")], *index, &kind);
            }
            // A link of a kind other than URL opens neither menu.
            if (kind == ChatLinkKind::None) {
                s->showMessageMenu(*row);
            } else if (kind == ChatLinkKind::URL) {
                s->highlightTappedLinkWithTimeout(false);  // stays until the sheet is answered
                s->showLinkMenu(*s->selectedHighlightLink);
            }
        }));
    auto tap = std::make_shared<ui::TapGestureRecognizer>([weak, rowOf](ui::TapGestureRecognizer&) {
        auto s = weak.lock();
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
    // Returns the address in the form the browser is given; the link's raw text is not passed on.
    if (!address) {
        pf::logLine("Not a web address, not opened");
        return;
    }
    // The closure captures the address by reference, so it relies on performSegue calling it
    // before it returns. The destination may be the browser itself or a navigation controller with
    // the browser as its first screen.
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

// The row is checked again because the list may be shorter than when the caller found it. The
// selection is stored before the menu opens, since copyAction and infoAction take no arguments and
// read it from the fields.
void ChatMessagesTVC::showMessageMenu(int row) {
    if (!conversationHandler || row >= int(conversationHandler->messages().size())) return;
    selectedMessage = conversationHandler->messages()[std::size_t(row)];
    selectedText = selectedMessage->text.value_or("");
    auto* window = view()->window();
    auto* cell = tableView_->cellForRowAtIndexPath(ui::IndexPath::forRow(row, 0));
    // A row scrolled out of sight has no cell to hang the menu on, so nothing opens.
    if (!window || !cell) return;
    auto menu = std::make_shared<ui::PopupMenu>(
        std::vector<std::string>{ChatLocal::translate("copy"), ChatLocal::translate("info")});
    ui::Rect frame = cell->viewWithTag(kBubbleTag)->frame();
    // The point (0, height) in the bubble's own coordinates is its lower left corner: for a bubble
    // 40 high, (0, 40), converted to the window's coordinates.
    ui::Point at = cell->viewWithTag(kBubbleTag)->convertPointToView(ui::Point{0, frame.height()}, window);
    ui::WeakSelf weak(*this);
    // The host's tap-to-dismiss recognizer would take the menu's touches.
    setHostTapToDismiss(false);
    menu->showInWindow(*window, at, [weak, menu](std::optional<int> index) {
        auto s = weak.lock();
        // Restored before the index is looked at, so the host's recognizer also returns when the
        // menu closes without a choice.
        if (s) s->setHostTapToDismiss(true);
        if (!s || !index) return;
        // The index follows the order of the titles given to the menu: 0 is copy, 1 is info.
        if (*index == 0)
            s->copyAction();
        else
            s->infoAction();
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
    ui::WeakSelf weak(*this);
    // Shared by the three buttons: the long press painted the link without a timeout, so the
    // answer to the sheet has to clear it.
    auto unhighlight = [weak] {
        if (auto s = weak.lock()) s->unhighlightTappedLink();
    };
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Open link"), ui::AlertActionStyle::Default,
                                                      [link, unhighlight](ui::AlertAction&) {
                                                          // The system's opener takes web and mail addresses only.
                                                          ui::Application::shared().openURL(browsableAddress(link).value_or(link));
                                                          unhighlight();
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Copy link"), ui::AlertActionStyle::Default,
                                                      [link, unhighlight](ui::AlertAction&) {
                                                          QGuiApplication::clipboard()->setText(QString::fromStdString(link));
                                                          unhighlight();
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Cancel"), ui::AlertActionStyle::Cancel,
                                                      [unhighlight](ui::AlertAction&) { unhighlight(); }));
    presentViewController(sheet, true);
}

// Writes kind in both outcomes. Without a link at the index it returns false and leaves the
// earlier selection and its highlight as they were.
bool ChatMessagesTVC::selectLink(text::RichTextLabel& label, const ChatMessageComponents& components, long index,
                                 ChatLinkKind* kind) {
    auto hit = linkAtIndex(components, index);
    *kind = hit.kind;
    if (hit.kind == ChatLinkKind::None) return false;
    // Must come before the fields are overwritten, as it needs the old label and range to clear
    // the old paint.
    unhighlightTappedLink();
    // Stored weakly, so a highlight does not keep a row's label alive; shared_from_this requires
    // the label to be owned by a shared_ptr.
    selectedHighlightLabel = std::static_pointer_cast<text::RichTextLabel>(label.shared_from_this());
    selectedHighlightRange = hit.match.range;
    selectedHighlightLink = hit.match.link;
    return true;
}

void ChatMessagesTVC::processTapOnLink(text::RichTextLabel& label, const std::string& messageId, text::Range range) {
    auto it = rowComponents.find(messageId);
    if (it == rowComponents.end()) return;
    ChatLinkKind kind = ChatLinkKind::None;
    // Only the start of the tapped range is used; the link itself comes from the stored
    // components.
    selectLink(label, it->second, range.location, &kind);
    if (kind != ChatLinkKind::URL) return;  // a chat link opens nothing
    highlightTappedLinkWithTimeout(true);
    openWebLink(*selectedHighlightLink);
}

namespace {
// Puts the colour on a copy of the text and sets that back. The range may date from before the
// label was reused: one ending at 30 does not fit a text of 12 characters, and the label is left
// alone.
void paintLinkBackground(text::RichTextLabel& label, text::Range range, ui::Color color) {
    auto text = label.attributedText();
    if (range.length <= 0 || range.end() > text.length()) return;  // the label shows another text now
    text.setBackground(color, range);
    label.setAttributedText(text);
}
}  // namespace

void ChatMessagesTVC::highlightTappedLinkWithTimeout(bool timeout) {
    // Zero also retires a timeout still pending from an earlier tap, because its number no longer
    // matches.
    highlightTimer_ = 0;
    auto label = selectedHighlightLabel.lock();
    if (!label) return;
    paintLinkBackground(*label, selectedHighlightRange, ui::Color::whiteColor());
    if (!timeout) return;
    // The sequence only grows, so a late timeout cannot be taken for a newer one. If a first tap
    // takes 1 and a second within the half second takes 2, the callback of 1 finds 2 and does
    // nothing; the callback of 2 ends the highlight.
    unsigned timer = ++highlightSeq_;
    highlightTimer_ = timer;
    ui::WeakSelf weak(*this);
    weak.onMainAfter(pf::Millis(long(kHighlightSeconds * 1000)), [timer](ChatMessagesTVC& s) {
        if (s.highlightTimer_ == timer) s.endHighlight();
    });
}

// Clears the paint but keeps label, range and link selected; endHighlight also forgets the label.
void ChatMessagesTVC::unhighlightTappedLink() {
    if (auto label = selectedHighlightLabel.lock())
        paintLinkBackground(*label, selectedHighlightRange, ui::Color::clearColor());
}

void ChatMessagesTVC::endHighlight() {
    highlightTimer_ = 0;
    unhighlightTappedLink();
    selectedHighlightLabel.reset();
}

// The screen is held as a plain view controller, so the cast finds the recognizer's owner; with
// the screen gone this does nothing.
void ChatMessagesTVC::setHostTapToDismiss(bool install) {
    if (auto host = std::dynamic_pointer_cast<ChatMessagesVC>(vc.lock())) host->dismissKeyboardFromTableView(install);
}

void ChatMessagesTVC::openPicture(int row) {
    if (!conversationHandler || row >= int(conversationHandler->messages().size())) return;
    const auto& message = conversationHandler->messages()[std::size_t(row)];
    if (!message.typeImage()) return;
    // The file is tried before the cache, because showPicture caches pictures already scaled to
    // their bubble, which have less detail for a full screen.
    std::optional<ui::Image> image;
    if (auto path = documentsFolder.empty() ? std::nullopt : message.imagePathFromMediaFolder(documentsFolder))
        image = ui::Image::fromFile(*path);
    if (!image) image = cachedPicture(message.messageId.value_or(""));
    ChatPhotoItem photo = image.value_or(ui::Image());
    presentViewController(std::make_shared<media::PictureViewerController>(photo), true);
}

}  // namespace chat
