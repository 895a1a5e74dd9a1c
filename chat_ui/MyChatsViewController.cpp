/*
 * Lists pending invitations above the private conversations, newest message first, and lets the
 * member open a conversation or answer an invitation. Appearing, notifications and answers to
 * invitations all lead to reloadData, which merges waiting calls into one pass on the main queue.
 * That pass reads both lists afresh from the managers, sorts the conversations and reloads the
 * table. The table methods only read those two lists, so a row's index means the same record until
 * the next pass. Observers live from appearing to disappearing, and each appearance reloads to
 * catch up on what was missed.
 */
#include "chat_ui/MyChatsViewController.h"

#include <algorithm>

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatCreatorViewController.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatsRowCells.h"
#include "chat_ui/MyConversationOpening.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Invitation.h"
#include "model/MyHV_Json.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyPendrake.h"

namespace {

// The values are the table's section numbers. The enum is unscoped so that they compare directly
// with the int in an index path.
enum ChatsSection { Invitations = 0, Conversations = 1 };

std::int64_t lastMessageTime(const MyHV_Conversation& conversation) {
    // No message counts as time 0, which puts such a conversation below those with a positive
    // time.
    const auto& last = conversation.last_message();
    return last ? MyHV_Json::int64(last->timestamp_creation()) : 0;
}

}  // namespace

MyChatsViewController::MyChatsViewController() {
    setTitle(ui::LocalizedWithDefault("strloc_tabbar_chats", ""));
}

MyChatsViewController::~MyChatsViewController() = default;

void MyChatsViewController::loadView() {
    // Made before the screen view, which is built around it. The badge too must exist before
    // viewDidLoad, because refreshLateralMenu dereferences it.
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Plain);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyChatsViewController::onClick_LateralMenu));
    buttonLeft().setTitle("\u2630");
    buttonLeft().setAccessibilityIdentifier("buttonLeft");
    buttonLeft().setAccessibilityLabel("Menu");
    screen_->header().setRightAction("+", weakAction(*this, &MyChatsViewController::onClick_CreateThread));
    screen_->header().rightButton().setAccessibilityIdentifier("createThreadButton");
    screen_->header().rightButton().setAccessibilityLabel(ui::Localized("strlocChatCreator_Title"));
    badgeLateralMenu_ = makeLateralMenuBadge();
    screen_->header().addSubview(badgeLateralMenu_);
    setView(screen_);
}

void MyChatsViewController::viewDidLoad() {
    refreshLateralMenu();
    screen_->header().pageTitle().setText(ui::Localized("strloc_tabbar_chats"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // The reuse identifiers have to be registered before cellForRowAtIndexPath asks the table for
    // cells by them.
    tableView_->registerClass<MyChatsTableViewCell>(MyChatsTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyChatInvitationTableViewCell>(MyChatInvitationTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

void MyChatsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // Observing starts before the reload, so a change that arrives between the two still asks for
    // another pass.
    addObservers();
    refreshLateralMenu();
    tableView_->setUserInteractionEnabled(true);
    reloadData();
}

void MyChatsViewController::viewWillDisappear(bool) {
    removeObservers();
}

void MyChatsViewController::addObservers() {
    // Makes a second appearance without a disappearance harmless: nothing is registered twice. It
    // also has to precede the next line, so that old observers are removed while their centre is
    // still held.
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    ui::WeakSelf weak(*this);
    // Makes the callbacks. They hold the controller weakly, so a registration does not keep it
    // alive, and the flag says whether the menu badge is to be refreshed as well.
    auto reload = [weak](bool lateral) {
        return [weak, lateral](const pf::Notification&) {
            if (auto self = weak.lock()) self->reloadData(lateral);
        };
    };
    observers_.emplace_back(
        center, center.addObserver(MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, nullptr, nullptr, reload(true)));
    // Invitations show as they arrive or change, not only at the next unread event.
    for (const char* name : {MyHV_Events::MyHV_EVENT_INVITATION_ADDED, MyHV_Events::MyHV_EVENT_INVITATION_UPDATED})
        observers_.emplace_back(center, center.addObserver(name, nullptr, nullptr, reload(true)));
}

void MyChatsViewController::removeObservers() {
    observers_.clear();
}

void MyChatsViewController::reloadData(bool lateral) {
    // Bit 1 means a pass is wanted, bit 2 that it includes the badge. A plain call sets 1 and
    // queues the pass; a reloadData(true) before it runs turns the value into 3 and returns, and
    // the single pass then does both.
    const int asked = lateral ? 2 : 1;
    // One waits already: it takes this call too (and the badge, when asked).
    if (reloadQueued_->fetch_or(asked) != 0) return;
    ui::WeakSelf weak(*this);
    // The flag is captured by its own shared pointer, so the pass can clear it even when the
    // controller has gone.
    pf::mainOperationQueue().async([weak, queued = reloadQueued_] {
        // Cleared before anything is read: a call coming in during the work finds 0 and queues a
        // new pass, instead of relying on one that may already have read the old data.
        const int what = queued->exchange(0);
        auto self = weak.lock();
        if (!self) return;
        if (what & 2) self->refreshLateralMenu();
        // Emptied first, so a missing manager gives an empty list and not the previous one. Both
        // lists and the table change within this one block, which keeps row numbers and records in
        // step.
        self->conversations_.clear();
        if (auto conversations = MyChatManagers::conversations())
            self->conversations_ = conversations->getAllPrivateConversations();
        sortByLastMessage(self->conversations_);
        self->invitations_.clear();
        if (auto invitations = MyChatManagers::invitations())
            self->invitations_ = invitations->getAllPendingInvitations();
        // There is no table before loadView; the lists are filled all the same.
        if (self->tableView_) self->tableView_->reloadData();
    });
}

void MyChatsViewController::sortByLastMessage(std::vector<std::shared_ptr<MyHV_Conversation>>& conversations) {
    // Times of 50, none and 90 come out as 90, 50, none. Equal times keep the order the manager
    // gave, so rows do not swap places between reloads, and a null entry counts as 0.
    std::stable_sort(conversations.begin(), conversations.end(), [](const auto& a, const auto& b) {
        return (a ? lastMessageTime(*a) : 0) > (b ? lastMessageTime(*b) : 0);
    });
}

void MyChatsViewController::refreshLateralMenu() {
    refreshLateralMenuButton(buttonLeft(), *badgeLateralMenu_);
}

void MyChatsViewController::onClick_LateralMenu() {
    if (auto navigation = screenNavigation()) navigation->openLateralMenu();
}

void MyChatsViewController::onClick_CreateThread() {
    pushScreen(*this, std::make_shared<MyChatCreatorViewController>());
}

void MyChatsViewController::openConversation(const std::shared_ptr<MyHV_Conversation>& conversation) {
    openConversationScreen(*this, conversation);
}

// MARK: - Table

int MyChatsViewController::numberOfRowsInSection(ui::TableView&, int section) {
    if (section == Invitations) return int(invitations_.size());
    if (section == Conversations) return int(conversations_.size());
    return 0;
}

std::string MyChatsViewController::titleForHeaderInSection(ui::TableView&, int section) {
    // An empty invitations section gets no title, and neither does the conversations section.
    if (section == Invitations && !invitations_.empty()) return ui::Localized("strlocChat_Invitation_Title");
    return "";
}

double MyChatsViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) {
    // One constant serves both sections, as both kinds of row are 70 high.
    return MyChatsTableViewCell::kHeight;
}

std::shared_ptr<ui::TableViewCell> MyChatsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                ui::IndexPath indexPath) {
    // The row is checked against the list before indexing. An index path outside both lists falls
    // through to the null at the end.
    if (indexPath.section == Invitations && indexPath.row < int(invitations_.size())) {
        auto cell = tableView.dequeueReusableCell(MyChatInvitationTableViewCell::kReuseIdentifier, indexPath);
        if (auto* row = dynamic_cast<MyChatInvitationTableViewCell*>(cell.get()))
            row->setInvitation(invitations_[indexPath.row]);
        return cell;
    }
    if (indexPath.section == Conversations && indexPath.row < int(conversations_.size())) {
        auto cell = tableView.dequeueReusableCell(MyChatsTableViewCell::kReuseIdentifier, indexPath);
        if (auto* row = dynamic_cast<MyChatsTableViewCell*>(cell.get()))
            row->setConversation(conversations_[indexPath.row]);
        return cell;
    }
    return nullptr;
}

void MyChatsViewController::willDisplayCell(ui::TableView&, ui::TableViewCell& cell, ui::IndexPath) {
    // Zero insets and margins let the separator run the full width of the row.
    cell.setSeparatorInset(ui::EdgeInsets{});
    cell.setLayoutMargins(ui::EdgeInsets{});
}

std::string MyChatsViewController::identifierForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == Invitations && indexPath.row < int(invitations_.size())) {
        const auto& invitation = invitations_[indexPath.row];
        if (invitation && invitation->details())
            return "invitation " + MyHV_Json::text(invitation->details()->invitationId());
    }
    if (indexPath.section == Conversations && indexPath.row < int(conversations_.size())) {
        const auto& conversation = conversations_[indexPath.row];
        if (conversation && conversation->details())
            return "conversation " + MyHV_Json::text(conversation->details()->conversationId());
    }
    return {};
}

void MyChatsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == Invitations && indexPath.row < int(invitations_.size())) {
        invSelected_ = invitations_[indexPath.row];
        openInvitationOptions();
    } else if (indexPath.section == Conversations && indexPath.row < int(conversations_.size())) {
        openConversation(conversations_[indexPath.row]);
    }
}

// MARK: - Invitations

void MyChatsViewController::openInvitationOptions() {
    // The actions capture this copy, so the sheet answers the invitation it was opened for even if
    // invSelected_ changes meanwhile.
    auto invitation = invSelected_;
    if (!invitation) return;
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    ui::WeakSelf weak(*this);
    // Both requests end in answered(), reached through the weak handle, so a pending request does
    // not keep the controller alive.
    auto answer = [weak](pf::OptError error) { weak.onMain([error](auto& self) { self.answered(error); }); };
    // Busy until the server has answered: nothing of the answer shows before it has taken it.
    auto busy = [weak] {
        if (auto self = weak.lock()) self->hud_.showHUD(*self->view());
    };
    // Rejecting is an answer, so it is not the sheet's cancel: Escape takes the neutral Cancel, which
    // leaves the invitation pending.
    auto answerWith = [invitation, answer, busy](bool accept) {
        // Builds one handler for both buttons, with accept fixed when the sheet is made. It runs
        // only when the button is chosen.
        return [invitation, answer, busy, accept](ui::AlertAction&) {
            auto invitations = MyChatManagers::invitations();
            // Leaves before busy(): with no request sent, no answer would come to take the
            // indicator down again.
            if (!invitations) return;
            // Shown before the request goes out, because answered() hides it. The other way round,
            // an answer given at once would hide nothing and the indicator would stay up.
            busy();
            if (accept) {
                invitations->acceptInvitation(invitation, answer);
            } else {
                invitations->rejectInvitation(invitation, answer);
            }
        };
    };
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocChat_Invitation_Reject"),
                                                      ui::AlertActionStyle::Destructive, answerWith(false)));
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocChat_Invitation_Accept"),
                                                      ui::AlertActionStyle::Default, answerWith(true)));
    sheet->addAction(ui::AlertAction::actionWithTitle(
        ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel, [weak](ui::AlertAction&) {
            // Nothing is reloaded, so the tapped row lets go of its highlight here.
            auto self = weak.lock();
            if (!self) return;
            if (auto row = self->tableView().indexPathForSelectedRow()) self->tableView().deselectRowAtIndexPath(*row, true);
        }));
    // An action sheet presented as a popover needs an anchor, so these are set before it is shown.
    sheet->popoverPresentationController().barButtonItem = navigationItem().rightBarButtonItem();
    sheet->popoverPresentationController().sourceView = view().get();
    ui::AlertController::showAlert(sheet);
    sheet->view()->setTintColor(ui::Color::blueColor());
}

void MyChatsViewController::answered(pf::OptError error) {
    // Down first on both outcomes, so the error alert does not appear behind a busy indicator.
    hud_.hideHUD();
    // A failed answer leaves the invitation pending: it stays listed and the member is told.
    if (error) MyChatManagers::alertError(error);
    // Runs after success and failure alike and takes the list from the manager again, rather than
    // removing the row here. The badge is not asked for in this call.
    reloadData();
}
