/*
 * Runs a conversation screen, a message table above a write box, for one recipient or for a group.
 * Loading the view picks the mode once, so recipient, group, engine and the modal flag have to be
 * set before; the mode's setup gets a conversation handler, connects and subscribes to it, and the
 * table receives it last. Text, pictures and uploaded files go out through that handler, while new
 * messages come in as its events and are rendered in batches. Observers are spread over the
 * handler, connection status, presence, groups and keyboard, and removeObservers releases them on
 * pop, cancel or destruction. Callbacks hold the screen weakly, since they can outlive it.
 */
#include "chat_engine_ui/chat_messages_vc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine_ui/chat_conversations_vc.h"
#include "chat_engine_ui/chat_group_info_vc.h"
#include "chat_engine_ui/chat_image_preview_vc.h"
#include "chat_engine_ui/chat_image_view_util.h"
#include "chat_engine_ui/chat_status_title.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/image/image.h"
#include "platform/media/camera.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/animation.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/weak_self.h"
#include "platform/foundation/unicode.h"

namespace chat {

namespace {

// Hands the groups handler's reports to a screen that may be gone.
class GroupsForwarder : public ChatGroupsSubscriber {
public:
    explicit GroupsForwarder(ChatMessagesVC& screen) : screen_(screen) {}
    void groupAddedOrChanged(const ChatGroup& group) override {
        // The groups handler may report from its own queue: the screen works on the main queue.
        screen_.onMain([group](ChatMessagesVC& s) { s.groupAddedOrChanged(group); });
    }

private:
    // Weak, so that a subscriber still held by the groups handler does not keep a closed screen
    // alive.
    ui::WeakSelf<ChatMessagesVC> screen_;
};

}  // namespace

ChatMessagesVC::ChatMessagesVC() { setHidesBottomBarWhenPushed(true); }

ChatMessagesVC::~ChatMessagesVC() {
    pf::logLine("DEALLOCATING: MessagesViewController.");
    // Often a repeat, as a pop or a cancel has already cleaned up. The second run finds zeroed
    // handles and empty pointers and removes nothing twice.
    removeObservers();
}

void ChatMessagesVC::loadView() {
    ui::ViewController::loadView();
    table_ = std::make_shared<ChatMessagesTVC>();
    // The table is a view controller of its own, so it is attached as a child as well as having
    // its view added.
    addChildViewController(table_);
    view()->addSubview(table_->view());
    bottomView_ = std::make_shared<ui::View>();
    bottomView_->setBackgroundColor(ui::Color::withWhite(0.96));
    bottomView_->setAccessibilityIdentifier("bottomView");
    writeBox_ = std::make_shared<ui::TextField>();
    writeBox_->setBorderStyle(ui::BorderStyle::RoundedRect);
    writeBox_->setAccessibilityIdentifier("messageTextField");
    sendButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    sendButton_->setAccessibilityIdentifier("sendButton");
    attachButton_ = std::make_shared<ui::Button>(ui::ButtonType::System);
    attachButton_->setTitle("+");
    attachButton_->setTitleFont(ui::Font::boldSystem(22));
    attachButton_->setAccessibilityIdentifier("attachButton");
    attachButton_->setAccessibilityLabel("Attach");
    bottomView_->addSubview(attachButton_);
    bottomView_->addSubview(writeBox_);
    bottomView_->addSubview(sendButton_);
    view()->addSubview(bottomView_);
}

// Also called directly, by the keyboard handler and hideBottomView, whenever keyboardOffset_ or
// bottomHidden_ changes. At a width of 320 the write box runs from 40 to 238 and the send button
// from 242 to 312, with the attach button in the space to the left.
void ChatMessagesVC::viewDidLayoutSubviews() {
    double w = view()->bounds().width(), h = view()->bounds().height();
    // A hidden write box takes no height, which hands its space to the table.
    double box = bottomHidden_ ? 0 : kWriteBoxHeight;
    // The keyboard's height is taken off as well; the lower bound of 0 keeps the table from a
    // negative height when keyboard and box need more room than there is.
    table_->view()->setFrame(ui::Rect(0, 0, w, std::max(0.0, h - box - keyboardOffset_)));
    bottomView_->setFrame(ui::Rect(0, h - box - keyboardOffset_, w, box));
    attachButton_->setFrame(ui::Rect(4, 6, 32, box - 12));
    writeBox_->setFrame(ui::Rect(40, 6, std::max(0.0, w - 122), box - 12));
    sendButton_->setFrame(ui::Rect(w - 78, 6, 70, box - 12));
}

void ChatMessagesVC::viewDidLoad() {
    // An engine set by the caller goes before the shared one. Either may be missing, hence the
    // null checks on engine_ further on.
    engine_ = engine ? engine : chatEngine();
    // Title view with the name button, the status line and the spinner.
    navigationItem().setTitleView(nullptr);
    auto title = ChatStatusTitle::load();
    usernameButton = title->usernameButton.lock();
    statusLabel = title->statusLabel.lock();
    activityIndicator = title->activityIndicator.lock();
    // The controls keep these closures and the screen keeps the controls, so a strong reference
    // would be a cycle and the screen would not be released.
    ui::WeakSelf weak(*this);
    usernameButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto s = weak.lock()) s->goToProfile();
    });
    navigationItem().setTitleView(title);
    // Has to come before the mode is set up, because group membership is tested against senderId.
    // Without a logged user the id stays as it was.
    if (engine_ && engine_->loggedUser()) {
        me = engine_->loggedUser();
        senderId = me->userId.value_or("");
    }
    sendButton_->setTitle(ChatLocal::translate("ChatSend"));
    writeBox_->setPlaceholder(ChatLocal::translate("digit message"));
    sendButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto s = weak.lock()) s->sendAction();
    });
    attachButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto s = weak.lock()) s->addContentAction();
    });
    // Only built here; viewDidAppear hangs it on the navigation bar and viewWillDisappear takes it
    // off.
    unreadLabel_ = std::make_shared<ui::Label>(ui::Rect(16, 4, 16, 16), "");
    unreadLabel_->setBackgroundColor(ui::Color::redColor());
    unreadLabel_->setTextColor(ui::Color::whiteColor());
    unreadLabel_->setFont(ui::Font::system(11));
    unreadLabel_->setTextAlignment(ui::TextAlignment::Center);
    ChatImageViewUtil::arroundImage(8, 0, *unreadLabel_);
    unreadLabel_->setAccessibilityIdentifier("unreadBadge");
    unreadLabel_->setHidden(true);
    // The write box follows the keyboard; the newest message stays in sight.
    keyboard_.emplace(
        [weak](const ui::KeyboardTransition& t) {
            auto s = weak.lock();
            if (!s || !s->isViewLoaded()) return;
            bool showing = t.name == ui::KeyboardWillShowNotification;
            // The offset is the keyboard's height while it shows and 0 when it hides, so a
            // keyboard 216 high lifts the write box by 216.
            s->keyboardOffset_ = showing ? t.endFrame.height() : 0;
            // The new frames are set inside the animation with the keyboard's own duration, so
            // that box and keyboard move together. Scrolling follows, when the table has its new
            // height.
            ui::animate(t.duration.value_or(0), [&] { s->viewDidLayoutSubviews(); });
            if (showing) s->table_->scrollToLastMessage(true);
        },
        std::vector<std::string>{ui::KeyboardWillShowNotification, ui::KeyboardWillHideNotification});
    dismissKeyboardFromTableView(true);
    // A recipient wins if a group is set too; refuseNonMember and goToProfile use the same
    // precedence.
    if (recipient) {
        setupForDirectMessageMode();
    } else if (group) {
        setupForGroupMode();
    } else {
        pf::logLine("Error: impossible configuration! No Group and no recipient!");
    }
    if (isModal) {
        auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [weak] {
            if (auto s = weak.lock()) s->cancelAction();
        });
        cancel->setAccessibilityIdentifier("cancel");
        navigationItem().setLeftBarButtonItem(cancel);
    }
    // The table is filled after the mode's setup, since that is where conversationHandler is
    // obtained. weak_from_this yields a usable pointer only if the screen is owned by a
    // shared_ptr, and the table treats messages as incoming without one.
    table_->vc = weak_from_this();
    table_->senderId = senderId;
    if (engine_) table_->documentsFolder = engine_->services().documentsFolder;
    table_->conversationHandler = conversationHandler;
    // The table was created without a handler, so it must count its rows again;
    // scrollToLastMessage gives up while the count is behind the list.
    table_->reloadDataTableView();
    table_->scrollToLastMessage(false);
}

void ChatMessagesVC::setTitleText(const std::string& title) {
    navigationItem().setTitle(title);
    setTitle(title);
    if (usernameButton) usernameButton->setTitle(title);
}

// Leaves conversationHandler as it was when there is no engine, or when a group has no id; nothing
// is connected if it is null. In group mode it also follows the groups handler, so that a change
// of membership reaches the open screen.
void ChatMessagesVC::initConversationHandler() {
    if (!engine_) return;
    if (recipient) {
        conversationHandler = engine_->getConversationHandlerForRecipient(*recipient);
    } else if (group && group->groupId) {
        conversationHandler = engine_->getConversationHandlerForGroup(*group->groupId, group->name.value_or(""));
        if (auto groups = engine_->groupsHandler()) {
            // Kept in a member because removeObservers needs the same pointer to unsubscribe.
            groupsSubscriber_ = std::make_shared<GroupsForwarder>(*this);
            groups->addSubscriber(groupsSubscriber_);
        }
    }
    if (!conversationHandler) return;
    conversationHandler->connect();
    subscribeForMessages();
}

void ChatMessagesVC::subscribeForMessages() {
    // A nonzero added_handle marks the screen as subscribed, so groupAddedOrChanged can call this
    // on every report without doubling the observers.
    if (!conversationHandler || added_handle != 0) return;
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    // Event 0 goes through the batching of messageReceived, while 2 (changed) and 1 (deleted)
    // reload the table directly.
    added_handle = conversationHandler->events().observeEvent(0, [self](const ChatMessage& m) {
        if (auto s = self()) s->messageReceived(m);
    });
    changed_handle = conversationHandler->events().observeEvent(2, [self](const ChatMessage& m) {
        if (auto s = self()) s->table_->messageUpdated(m);
    });
    deleted_handle = conversationHandler->events().observeEvent(1, [self](const ChatMessage& m) {
        if (auto s = self()) s->table_->messageDeleted(m);
    });
}

void ChatMessagesVC::setupForDirectMessageMode() {
    // The screen starts in its offline look, with sending disabled, until the engine reports a
    // connection.
    offlineStatus();
    if (auto status = engine_ ? engine_->connectionStatusHandler() : nullptr) {
        ui::WeakSelf weak(*this);
        auto show = [weak](bool connected) {
            auto s = weak.lock();
            if (!s) return;
            if (connected)
                s->connectedStatus();
            else
                s->offlineStatus();
        };
        // Asks for the present state once; the two observers below bring later changes. Without
        // this question, a screen opened on a live connection could stay offline until the next
        // change.
        status->isStatusConnected([show](bool connected, const pf::OptError&) { show(connected); });
        // The state follows the engine's connection while the screen is up: during an outage the
        // partner's presence is only the last one heard.
        connectionStatus_ = status;
        connectedHandle = status->events().observeEvent(kConnected, [show](bool) { show(true); });
        disconnectedHandle = status->events().observeEvent(kNotConnected, [show](bool) { show(false); });
    }
    initConversationHandler();
    if (auto presence = engine_ ? engine_->presenceHandler() : nullptr; presence && recipient->userId) {
        ui::WeakSelf weak(*this);
        // The two presence observers store what they hear and leave the wording to showPresence,
        // so the order in which they report does not matter.
        onlineObserver_ = presence->onlineStatusForUser(*recipient->userId, [weak](bool isOnline) {
            if (auto s = weak.lock()) {
                s->online = isOnline;
                s->showPresence();
            }
        });
        lastOnlineObserver_ = presence->lastOnlineDateForUser(*recipient->userId, [weak](std::optional<double> date) {
            if (auto s = weak.lock()) {
                s->lastOnline = date;
                s->showPresence();
            }
        });
    }
    // Has to follow initConversationHandler: without a handler, sendMessage would send nothing and
    // the prepared text would still be cleared.
    sendTextAsChatOpens();
    std::string name = recipient->fullname();
    // A full name of a single blank, as from two empty name parts, counts as missing, and the user
    // id is shown in its place.
    setTitleText(name.empty() || name == " " ? recipient->userId.value_or("") : name);
}

// Does not follow the connection state, so the spinner is hidden for good and the send button is
// left enabled. What decides about writing here is membership: someone outside the group gets no
// write box, and the prepared text is not sent.
void ChatMessagesVC::setupForGroupMode() {
    if (activityIndicator) activityIndicator->setHidden(true);
    initConversationHandler();
    hideBottomView(!ImInGroup());
    if (ImInGroup()) sendTextAsChatOpens();
    setTitleText(group->name.value_or(""));
    showGroupMembers();
}

void ChatMessagesVC::showGroupMembers() {
    if (!group || !engine_ || !engine_->contactsDB()) return;
    // The lookup fills in a copy, so group is not altered while it runs. The completion holds the
    // copy too, which keeps it alive until the names are written to the status line.
    auto shared = std::make_shared<ChatGroup>(*group);
    ui::WeakSelf weak(*this);
    ChatGroup::completeGroupMembersMetadata(shared, *engine_->contactsDB(), [weak, shared] {
        auto s = weak.lock();
        if (s && s->statusLabel) s->statusLabel->setText(groupMembersFullnamesAsStringForUI(shared->membersFull));
    });
}

bool ChatMessagesVC::ImInGroup() const {
    pf::logLine("can I write in this group?");
    return group && group->isMember(senderId);
}

void ChatMessagesVC::offlineStatus() {
    // This flag stops showPresence from replacing the disconnected text when a presence report
    // comes in during an outage.
    connected_ = false;
    if (usernameButton) usernameButton->setHidden(true);
    if (activityIndicator) {
        activityIndicator->setHidden(false);
        activityIndicator->startAnimating();
    }
    sendButton_->setEnabled(false);
    if (statusLabel) statusLabel->setText(ChatLocal::translate("ChatDisconnected"));
}

void ChatMessagesVC::connectedStatus() {
    connected_ = true;
    if (usernameButton) usernameButton->setHidden(false);
    if (activityIndicator) {
        activityIndicator->stopAnimating();
        activityIndicator->setHidden(true);
    }
    sendButton_->setEnabled(true);
    // Runs after connected_ is set, and puts up the latest presence in place of the disconnected
    // text.
    showPresence();
}

void ChatMessagesVC::showPresence() {
    // Reports heard while not connected are kept for when the connection is back.
    if (!statusLabel || !connected_) return;
    // Being online goes before a last-seen date, which may be known at the same time; "offline" is
    // left for a partner with neither.
    if (online) statusLabel->setText(ChatLocal::translate("online"));
    else if (lastOnline)
        statusLabel->setText(ChatLocal::translate("last seen") + " " +
                             ChatStringUtil::timeFromNowToString(*lastOnline));
    else statusLabel->setText(ChatLocal::translate("offline"));
}

// The text and its attributes are cleared once handed over, so they go out a single time.
void ChatMessagesVC::sendTextAsChatOpens() {
    if (!textToSendAsChatOpens) return;
    sendMessage(*textToSendAsChatOpens, attributesToSendAsChatOpens);
    textToSendAsChatOpens.reset();
    attributesToSendAsChatOpens.reset();
    writeBox_->becomeFirstResponder();
}

void ChatMessagesVC::hideBottomView(bool hide) {
    pf::logLine(hide ? "Hide write box" : "Show write box");
    bottomHidden_ = hide;
    bottomView_->setHidden(hide);
    // Hiding alone would leave a gap, so the layout runs again to give the box's height to the
    // table or take it back. Before the view is loaded there is nothing to lay out.
    if (isViewLoaded()) viewDidLayoutSubviews();
}

bool ChatMessagesVC::isBottomViewHidden() const { return bottomHidden_; }

// Removing keeps the recognizer object for the next installation. The table switches it off while
// its popup menu is open and on again when the menu closes.
void ChatMessagesVC::dismissKeyboardFromTableView(bool install) {
    if (!install) {
        if (tapToDismissKB_) view()->removeGestureRecognizer(tapToDismissKB_.get());
        return;
    }
    if (!tapToDismissKB_) {
        ui::WeakSelf weak(*this);
        tapToDismissKB_ = std::make_shared<ui::TapGestureRecognizer>([weak](ui::TapGestureRecognizer&) {
            if (auto s = weak.lock()) s->view()->endEditing(true);
        });
        // The rows still get the tap: a link or a picture opens while the keyboard goes.
        tapToDismissKB_->setCancelsTouchesInView(false);
    }
    // Checked first, so that repeated calls with true do not add the recognizer twice.
    if (!isTapToDismissInstalled()) view()->addGestureRecognizer(tapToDismissKB_);
}

// Asks the view's own recognizer list instead of keeping a flag that could drift from it;
// viewIfLoaded avoids loading the view just to answer.
bool ChatMessagesVC::isTapToDismissInstalled() const {
    if (!tapToDismissKB_ || !viewIfLoaded()) return false;
    for (const auto& r : viewIfLoaded()->gestureRecognizers())
        if (r == tapToDismissKB_) return true;
    return false;
}

void ChatMessagesVC::sendAction() {
    pf::logLine("sendAction()");
    sendMessage(writeBox_->text());
}

// Membership is checked before the text, so a former member loses the write box even on an empty
// send.
void ChatMessagesVC::sendMessage(const std::string& text, const std::optional<pf::Json>& attributes) {
    if (refuseNonMember()) return;
    // Trimming serves the test alone. A text of blanks and newlines is not sent, while " hi " goes
    // out with its blanks.
    if (pf::unicode::trimWhitespaceAndNewlines(text).empty()) return;  // the field keeps its text
    if (conversationHandler) {
        conversationHandler->sendMessage("text", std::nullopt, text, std::nullopt, std::nullopt, attributes,
                                         [](const ChatMessage& m, const pf::OptError&) {
                                             pf::logLine("Message " + m.text.value_or("") + " successfully sent. ID: " +
                                                         m.messageId.value_or(""));
                                         });
    }
    // The field is emptied at once, without waiting for the handler's completion callback.
    writeBox_->setText("");
}

// ---- pictures

void ChatMessagesVC::addContentAction() {
    // The key doubles as the fallback, so the sheet shows the English word where no translation
    // exists.
    auto text = [](const char* key) { return ui::LocalizedWithDefault(key, key); };
    auto sheet = ui::AlertController::alertControllerWithTitle("", text("Attach"), ui::AlertControllerStyle::ActionSheet);
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Photo"), ui::AlertActionStyle::Default, [self](ui::AlertAction&) {
        pf::logLine("Open photo");
        if (auto s = self()) s->takePhoto();
    }));
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Photo from library"), ui::AlertActionStyle::Default,
                                                      [self](ui::AlertAction&) {
                                                          pf::logLine("Open photo");
                                                          if (auto s = self()) s->chooseExisting();
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Dropbox"), ui::AlertActionStyle::Default, [self](ui::AlertAction&) {
        pf::logLine("Open dropbox");
        if (auto s = self()) s->openDropbox();
    }));
    sheet->addAction(ui::AlertAction::actionWithTitle(text("Cancel"), ui::AlertActionStyle::Cancel,
                                                      [](ui::AlertAction&) { pf::logLine("cancel"); }));
    presentViewController(sheet, true);
}

void ChatMessagesVC::takePhoto() {
    ui::WeakSelf weak(*this);
    media::CameraCapture::capturePicture([weak](std::optional<ui::Image> picture, pf::OptError error) {
        auto s = weak.lock();
        if (!s) return;
        if (error || !picture) {
            pf::logLine("No picture from the camera" + (error ? ": " + error->description : std::string()));
            return;
        }
        // The camera delivers a picture in memory, so this calls the overload that takes a decoded
        // image and skips reading a file.
        if (auto decoded = ChatImageViewUtil::fromUiImage(*picture)) s->afterPickerCompletion(*decoded);
    });
}

void ChatMessagesVC::chooseExisting() {
    ui::WeakSelf weak(*this);
    media::Pickers::pick(*this, media::PickerKind::PictureLibrary, [weak](std::optional<std::string> path) {
        auto s = weak.lock();
        // No path means nothing was picked; otherwise the path overload reads and decodes the file
        // before going on to the preview.
        if (s && path) s->afterPickerCompletion(*path);
    });
}

// Works through the document picker. The chosen file is not previewed: sendPickedDocument uploads
// it, then sends a message with its link.
void ChatMessagesVC::openDropbox() {
    ui::WeakSelf weak(*this);
    media::Pickers::pick(*this, media::PickerKind::Document, [weak](std::optional<std::string> path) {
        auto s = weak.lock();
        if (s && path) s->sendPickedDocument(*path);
    });
}

// Returns true when the caller has to stop. A direct chat and a current member pass; anyone else
// also loses the write box and the keyboard, which brings a screen that missed the change up to
// date.
bool ChatMessagesVC::refuseNonMember() {
    if (!group || recipient || group->isMember(senderId)) return false;
    hideBottomView(true);
    writeBox_->resignFirstResponder();
    return true;
}

void ChatMessagesVC::sendPickedDocument(const std::string& path) {
    if (refuseNonMember() || !conversationHandler) return;
    auto bytes = pf::readWholeFile(path);
    if (!bytes) {
        pf::logLine("The picked file cannot be read");
        return;
    }
    std::string name = media::Pickers::plainFileName(path);
    // Taken now because the upload's answer needs it later, when the bytes read here are gone.
    auto size = static_cast<std::int64_t>(bytes->size());
    ui::WeakSelf weak(*this);
    conversationHandler->uploadFile(
        std::vector<std::uint8_t>(bytes->begin(), bytes->end()), name, "application/octet-stream",
        [weak, name, size](const std::optional<std::string>& url, const pf::OptError& error) {
            auto s = weak.lock();
            if (!s) return;
            // A reply without a URL is a failure even if no error came with it; the alert's
            // message is then empty.
            if (error || !url) {
                pf::logLine("Error during file upload.");
                auto alert = ui::AlertController::alertControllerWithTitle(
                    ui::LocalizedWithDefault("strlocAlertErrorTitle", "Error"),
                    error ? error->description : std::string(), ui::AlertControllerStyle::Alert);
                alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Cancel));
                s->presentViewController(alert, true);
                return;
            }
            // Membership is tested again inside, which matters because the user may have left the
            // group during the upload.
            s->sendDropboxMessage(name, *url, size, "", {});
        });
}

void ChatMessagesVC::sendDropboxMessage(const std::string& fileName, const std::string& link, const pf::Json& size,
                                        const std::string& iconURL, const std::map<std::string, std::string>& thumbs) {
    if (refuseNonMember()) return;
    pf::logLine("dropbox.link: " + link);
    pf::logLine("dropbox.size: " + size.dump());
    pf::logLine("dropbox.iconurl: " + iconURL);
    pf::Json attributes{{"link", link}, {"size", size}, {"iconURL", iconURL}};
    // Thumbnail addresses sit beside link, size and iconURL in the same object, under their own
    // keys.
    for (const auto& [key, url] : thumbs) attributes[key] = url;
    if (!conversationHandler) return;
    // The text is the file name, a blank and the link, so the address is there to be read in the
    // message itself as well as in the attributes.
    conversationHandler->sendMessage("text", std::string("dropbox"), fileName + " " + link, std::nullopt, std::nullopt,
                                     attributes, [](const ChatMessage& m, const pf::OptError&) {
                                         pf::logLine("Message " + m.text.value_or("") + " successfully sent. ID: " +
                                                     m.messageId.value_or(""));
                                     });
}

void ChatMessagesVC::afterPickerCompletion(const std::string& path) {
    // Logs the last path component. Without a slash find_last_of gives npos, and npos + 1 wraps to
    // 0, so the whole string is taken.
    pf::logLine("picked file: " + path.substr(path.find_last_of('/') + 1));
    auto bytes = pf::readWholeFile(path);
    // An unreadable file and undecodable bytes both leave this empty and end the attempt before
    // the preview opens.
    auto decoded = bytes ? pf::image::decode(pf::image::Bytes(bytes->begin(), bytes->end())) : std::nullopt;
    if (!decoded) {
        pf::logLine("The picked file is not a picture");
        return;
    }
    afterPickerCompletion(*decoded);
}

void ChatMessagesVC::afterPickerCompletion(const pf::image::Image& picture) {
    // decode() has turned it upright already.
    auto png = pf::image::encodePNG(pf::image::fit(picture, 1200, 1200));
    // What is previewed is the picture after scaling and encoding, not the original, so the user
    // judges what will be sent. If either step fails, no preview opens.
    scaledImage = png ? ui::Image::fromBytes(*png) : std::nullopt;
    if (!scaledImage) return;
    auto preview = std::make_shared<ChatImagePreviewVC>();
    preview->image = scaledImage;
    preview->recipientFullname = recipient ? recipient->fullname() : group ? group->name.value_or("") : "";
    ui::WeakSelf weak(*this);
    // The preview reports back through this closure when it is left, and the image it holds at
    // that point is the one used. An empty image means the user cancelled.
    preview->unwindToMessagesVC = [weak](ChatImagePreviewVC& source) {
        if (auto s = weak.lock()) s->unwindToMessagesVC(source.image);
    };
    presentViewController(std::make_shared<ui::NavigationController>(preview), true);
}

void ChatMessagesVC::unwindToMessagesVC(const std::optional<ui::Image>& image) {
    pf::logLine("exited");
    if (!image) {
        pf::logLine("operation canceled");
        return;
    }
    pf::logLine("image to send");
    sendImage(*image);
}

void ChatMessagesVC::sendImage(const ui::Image& image) {
    if (!conversationHandler) return;
    auto picture = ChatImageViewUtil::fromUiImage(image);
    if (!picture) return;
    // The engine's flow: placeholder with the picture in its bubble, upload, image message.
    conversationHandler->sendImageMessage(*picture, std::nullopt, {});
}

// ---- rendering in batches

void ChatMessagesVC::messageReceived(const ChatMessage&) {
    // The first message of a burst is rendered at once and opens a window of kBatchSeconds; those
    // that follow only wait. Ten messages within one window thus cost two renders, one at its
    // start and one at its end, which shows whatever arrived between.
    if (messagesArriving) {
        pf::logLine("MESSAGES STILL ARRIVING, NOT RENDERING!");
        return;
    }
    // The timer carries its batch's number and does nothing if that is no longer current. When
    // batch 5 ends the count moves to 6 and the next batch takes 7, so a leftover timer of 5
    // cannot close it early.
    unsigned batch = ++batch_;
    ui::WeakSelf weak(*this);
    weak.onMainAfter(pf::Millis(long(kBatchSeconds * 1000)), [batch](ChatMessagesVC& s) {
        if (s.batch_ == batch) s.endNewMessageTimer();
    });
    messagesArriving = true;
    renderMessages();
}

void ChatMessagesVC::endNewMessageTimer() {
    pf::logLine("END RECEIVING MESSAGES. RENDERING.");
    ++batch_;
    messagesArriving = false;
    renderMessages();
}

// Deferred to the main queue, so the list is read when the table is really reloaded and includes
// messages that came in meanwhile. The handler is tested there too, since it may be gone by then.
void ChatMessagesVC::renderMessages() {
    ui::WeakSelf weak(*this);
    weak.onMain([](auto& s) {
        if (!s.conversationHandler) return;
        ++s.renders_;
        s.table_->reloadDataTableViewOnIndex(int(s.conversationHandler->messages().size()) - 1);
        // Comes after the reload, because the scroll is refused while the table counts fewer rows
        // than there are messages.
        s.table_->scrollToLastMessage(false);
    });
}

// ---- groups

void ChatMessagesVC::groupAddedOrChanged(const ChatGroup& changed) {
    pf::logLine("Group added or changed delegate. Group name: " + changed.name.value_or(""));
    // The groups handler reports on other groups too; a report whose id is not this group's is
    // ignored.
    if (!group || changed.groupId != group->groupId) return;
    pf::logLine("Notified to view that " + changed.name.value_or("") + " changed. Checking possible view changes.");
    // Read before group is replaced, as the old membership is lost after that and the alert below
    // depends on the difference.
    const bool wasMember = group->isMember(senderId);
    group = changed;
    if (conversationHandler) {
        if (group->isMember(senderId)) {
            // Does nothing if the screen is still subscribed. After a removal the handles are 0,
            // so a member who is let back in is subscribed again.
            subscribeForMessages();
            conversationHandler->connect();
        } else {
            conversationHandler->dispose();
            // dispose dropped every observer of the handler, the screen's too
            added_handle = changed_handle = deleted_handle = 0;
        }
    }
    hideBottomView(!ImInGroup());
    setTitleText(group->name.value_or(""));
    showGroupMembers();
    // The write box goes with the membership, whatever was typed in it: the member is told why.
    if (wasMember && !group->isMember(senderId) && view()->window()) {
        // Shown on the step from member to non-member while the screen is in a window. A second
        // report of the same removal finds wasMember false and stays quiet.
        auto alert = ui::AlertController::alertControllerWithTitle(ChatLocal::translate("RemovedFromGroupTitle"),
                                                                   ChatLocal::translate("RemovedFromGroupMessage"),
                                                                   ui::AlertControllerStyle::Alert);
        alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default));
        presentViewController(alert, true);
    }
}

// ---- appearance and leaving

void ChatMessagesVC::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    table_->scrollToLastMessage(false);
}

void ChatMessagesVC::viewDidAppear(bool animated) {
    ui::ViewController::viewDidAppear(animated);
    // The superview test keeps the badge from being added again while it already hangs on the bar.
    if (auto* nav = navigationController(); nav && unreadLabel_->superview() == nullptr)
        nav->navigationBar().addSubview(unreadLabel_);
    // The edge swipe does not leave the conversation.
    if (auto* nav = navigationController())
        nav->interactivePopGestureRecognizer().setShouldBegin([](ui::GestureRecognizer&) { return false; });
    updateUnreadMessagesCount();
}

void ChatMessagesVC::updateUnreadMessagesCount() {
    // The count may be updated before viewDidLoad has built the badge; viewDidAppear calls this
    // again and catches up.
    if (!unreadLabel_) return;
    unreadLabel_->setHidden(unread_count < 1);
    unreadLabel_->setText(std::to_string(unread_count));
}

void ChatMessagesVC::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    view()->endEditing(true);
    // The bar belongs to the navigation controller, so the badge would otherwise stay there over
    // the next screen. The rule that blocks the edge swipe is lifted for the same reason.
    unreadLabel_->removeFromSuperview();
    if (auto* nav = navigationController()) nav->interactivePopGestureRecognizer().setShouldBegin(nullptr);
    // A screen that is merely covered, by the group info for instance, keeps its observers and
    // goes on following the conversation; a pop ends them.
    if (isBeingPopped(*this)) removeObservers();
}

// Can be called more than once: whatever is released is also zeroed or reset. A handle of 0 means
// there is no observer.
void ChatMessagesVC::removeObservers() {
    if (conversationHandler) {
        for (auto handle : {added_handle, changed_handle, deleted_handle})
            if (handle) conversationHandler->events().removeObserverWithHandle(handle);
    }
    added_handle = changed_handle = deleted_handle = 0;
    // The status handler is held weakly, and if it is gone its observers need no removal.
    if (auto status = connectionStatus_.lock()) {
        for (auto handle : {connectedHandle, disconnectedHandle})
            if (handle) status->events().removeObserverWithHandle(handle);
    }
    connectedHandle = disconnectedHandle = 0;
    keyboard_.reset();
    if (onlineObserver_) ChatPresenceHandler::removeObserver(*onlineObserver_);
    if (lastOnlineObserver_) ChatPresenceHandler::removeObserver(*lastOnlineObserver_);
    onlineObserver_.reset();
    lastOnlineObserver_.reset();
    if (groupsSubscriber_ && engine_ && engine_->groupsHandler()) engine_->groupsHandler()->removeSubscriber(groupsSubscriber_);
    groupsSubscriber_.reset();
    // The table drops its handler as well, so gestures and downloads that come in afterwards stop
    // at its null checks.
    if (table_) {
        table_->vc.reset();
        table_->conversationHandler.reset();
    }
}

void ChatMessagesVC::cancelAction() {
    pf::logLine("Dismissing Messages view.");
    // The same clean-up as a pop.
    removeObservers();
    // Copied out of the screen, so the completion does not depend on the screen still existing
    // when the dismissal ends.
    auto callback = dismissModalCallback;
    dismissViewControllerAnimated(true, [callback] {
        if (callback) callback();
    });
}

void ChatMessagesVC::goToProfile() {
    pf::logLine("RECIPIENT FULL NAME: " + (recipient ? recipient->fullname() : std::string()));
    if (group && !recipient) {
        // The info screen gets its own copy of the group, so changes there do not reach this
        // screen's group, and the same engine this screen uses.
        auto shared = std::make_shared<ChatGroup>(*group);
        auto shownEngine = engine_;
        ui::Storyboard::performSegue(kChatStoryboard, "GroupInfo", *this, [shared, shownEngine](ui::ViewController& d) {
            if (auto* info = dynamic_cast<ChatGroupInfoVC*>(&d)) info->group = shared, info->engine = shownEngine;
        });
        return;
    }
    // The profile screen comes from the host application through this callback. The reference is
    // to the manager's own field, and without a callback or recipient nothing opens.
    auto& callback = ChatUIManager::getInstance().pushProfileCallback;
    if (callback && recipient) callback(ChatUser(recipient->userId.value_or(""), recipient->fullname()), *this);
    else pf::logLine("Default profile view not implemented.");
}

}  // namespace chat
