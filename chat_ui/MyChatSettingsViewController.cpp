/*
 * Shows the settings of one conversation as a table whose sections depend on the conversation's
 * type and on the logged user's part in it. reloadData() fills conversation_ and usersToShow_ from
 * one read and then reloads the table. sections() alone decides the layout; row counts, titles,
 * heights, cells and taps all ask rowKind(), so they agree on what a section number means.
 * Observed events, the screen's appearance, a finished invitation and a successful change of
 * administrator lead back to reloadData(). Completions of the actions hold the screen weakly and
 * go through the main queue before they touch it.
 */
#include "chat_ui/MyChatSettingsViewController.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatMediaViewController.h"
#include "chat_ui/MyChatSettingsModifyViewController.h"
#include "chat_ui/MyChatSideCells.h"
#include "chat_ui/MyChatsRowCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/tab_bar_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

using MyHV_Json::text;

namespace {

constexpr const char* kPictureRowId = "bCellProfilePictureIdentifier";

// Gives false when the data manager or the posts manager is missing, or the post id is empty. In
// sections() that means a public group then offers the mute switch to its creator only.
bool isFavoritePost(const std::string& postId) {
    auto data = MyPendrake::dataManager();
    auto posts = data ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data->postsManager()) : nullptr;
    return posts && !postId.empty() && posts->isFavorite(postId);
}

}  // namespace

MyChatSettingsViewController::MyChatSettingsViewController(std::string conversationId)
    : conversationId_(std::move(conversationId)) {}

MyChatSettingsViewController::~MyChatSettingsViewController() = default;

void MyChatSettingsViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    // The screen owns the header, so the action holds the screen weakly to avoid a cycle.
    screen_->header().setLeftAction(weakAction(*this, &MyChatSettingsViewController::onClick_back));
    setView(screen_);
}

void MyChatSettingsViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strlocChatSettings_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyProfilePictureTableViewCell>(kPictureRowId);
    tableView_->registerClass<MyChatSettingsUserTableViewCell>(MyChatSettingsUserTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MySearchSwitchTableViewCell>(MySearchSwitchTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

void MyChatSettingsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // A member who joins or leaves, a new administrator or name: the open screen shows it at once.
    observers_.clear();
    notifications_ = MyPendrake::notificationCenter();
    if (notifications_)
        observers_ = MyChatManagers::observeConversation(
            *notifications_, conversationId_,
            {MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_USERS, MyHV_Events::MyHV_EVENT_CONVERSATION_UPDATED_DETAILS},
            *this, [](ui::ViewController& screen) { static_cast<MyChatSettingsViewController&>(screen).reloadData(); });
    // The observers are off while another screen covers this one, so this read is what brings in
    // changes made meanwhile, such as a name saved on the modify screen.
    reloadData();
}

void MyChatSettingsViewController::viewWillDisappear(bool) {
    observers_.clear();
}

void MyChatSettingsViewController::onClick_back() {
    popScreen(*this);
}

void MyChatSettingsViewController::reloadData() {
    MyChatManagers::readConversation(conversationId_, *this, [](ui::ViewController& screen, auto conversation) {
        auto& self = static_cast<MyChatSettingsViewController&>(screen);
        {
            // The conversation and its people change together under the lock, and the old list is
            // cleared first. A failed read therefore leaves no conversation and no people;
            // sections() is then empty and no row of the old state remains after the reload.
            std::lock_guard lock(self.usersLock_);
            self.usersToShow_.clear();
            self.conversation_ = conversation;
            if (conversation && conversation->users()) {
                for (const auto& user : conversation->users()->snapshot()) {
                    const std::string& status = text(user->status());
                    // Users with another status stay out of the row count, of getUserWithId() and
                    // of the ids openInvite() treats as already present, so such a user can be
                    // invited again.
                    if (status == "PENDING" || status == "ACTIVE") self.usersToShow_.push_back(user);
                }
            }
        }
        // Outside the lock: the table's callbacks take it again.
        if (self.tableView_) self.tableView_->reloadData();
    });
}

// The index counts people, not table rows: callers first subtract the invite row that an
// administrator sees. An index outside the list, negative ones included, gives nothing, which
// covers a list that became shorter after the table asked for its row count.
std::optional<std::string> MyChatSettingsViewController::getPeopleAtIndex(int index) {
    std::lock_guard lock(usersLock_);
    if (index < 0 || index >= int(usersToShow_.size())) return std::nullopt;
    return text(usersToShow_[index]->userId());
}

// Searches only the people on show, so a user with a status other than PENDING or ACTIVE gives
// null. The shared pointer keeps the user alive after the lock is released, even if a reload
// clears the list.
std::shared_ptr<MyHV_Conversation_User> MyChatSettingsViewController::getUserWithId(const std::string& userId) {
    std::lock_guard lock(usersLock_);
    for (const auto& user : usersToShow_)
        if (text(user->userId()) == userId) return user;
    return nullptr;
}

int MyChatSettingsViewController::getTotalPeople() {
    std::lock_guard lock(usersLock_);
    return int(usersToShow_.size());
}

// MARK: - Layout

bool MyChatSettingsViewController::isAdministering() {
    // False while no conversation is loaded. For a private group this answer adds the invite row
    // at the top of the people and removes the leave section, so the row count, height, cell and
    // tap methods must all use it in the same way.
    return conversation_ && conversation_->isAdmin(MyChatManagers::loggedUserId());
}

// The position in the returned list is the section number. The list is empty without a
// conversation, without details or for an unknown type, so a row kind taken from it implies that
// the details exist; the cell and tap code reads them on that basis.
std::vector<MyChatSettingsViewController::Row> MyChatSettingsViewController::sections() {
    if (!conversation_ || !conversation_->details()) return {};
    const auto& details = *conversation_->details();
    const std::string type = text(details.conversation_type());
    if (type == "1_V_1") return {Row::ImageAndName, Row::Media, Row::Mute};
    if (type == "PRIVATE_GROUP") {
        // An administrator gets no leave section. People is section 2 and mute is section 3 in
        // both lists, and section 4 exists only for the other members.
        if (isAdministering()) return {Row::ImageAndName, Row::Media, Row::People, Row::Mute};
        return {Row::ImageAndName, Row::Media, Row::People, Row::Mute, Row::Leave};
    }
    if (type == "PUBLIC_GROUP") {
        auto me = MyChatManagers::loggedUserId();
        // With no logged user nobody counts as the creator, and the mute section then depends on
        // the post being a favorite.
        bool creator = me && text(details.creatorId()) == *me;
        if (creator || isFavoritePost(text(details.postId()))) return {Row::ImageAndName, Row::Media, Row::Mute};
        return {Row::ImageAndName, Row::Media};
    }
    return {};
}

// Builds the list anew on each call, so no stored layout can disagree with conversation_. A
// section number left over from a longer layout gives nothing, and the callers turn that into zero
// rows, an empty title or an ignored tap.
std::optional<MyChatSettingsViewController::Row> MyChatSettingsViewController::rowKind(int section) {
    auto list = sections();
    if (section < 0 || section >= int(list.size())) return std::nullopt;
    return list[section];
}

// The administrator test comes first and so outranks the user's own status. Anyone who is neither
// administrator nor pending is labelled a member, including an id no longer in the list.
std::string MyChatSettingsViewController::statusKeyFor(const std::string& userId) {
    if (conversation_ && conversation_->isAdmin(userId)) return "strlocChatSettings_UserStatus_Admin";
    auto user = getUserWithId(userId);
    if (user && text(user->status()) == "PENDING") return "strlocChatSettings_UserStatus_Pending";
    return "strlocChatSettings_UserStatus_Member";
}

int MyChatSettingsViewController::numberOfRowsInSection(ui::TableView&, int section) {
    auto kind = rowKind(section);
    if (!kind) return 0;
    // With three people an administrator gets four rows, the first of them the invitation, and any
    // other user gets three.
    if (*kind == Row::People) return getTotalPeople() + (isAdministering() ? 1 : 0);
    return 1;
}

std::string MyChatSettingsViewController::titleForHeaderInSection(ui::TableView&, int section) {
    auto kind = rowKind(section);
    if (!kind) return "";
    switch (*kind) {
        case Row::ImageAndName: return ui::Localized("strlocChatSettings_ImageAndName");
        case Row::Media: return ui::Localized("strlocChatSettings_Media");
        case Row::People: return ui::Localized("strlocChatSettings_People_Title");
        case Row::Mute: return ui::Localized("strlocChatSettings_Mute");
        case Row::Leave: return ui::Localized("strlocChatSettings_Left");
    }
    return "";
}

double MyChatSettingsViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    auto kind = rowKind(indexPath.section);
    // An empty kind equals no row value, so an unknown section falls through both tests to the
    // automatic height. The second test leaves out the administrator's invite row, which is a
    // plain label and sizes itself.
    if (kind == Row::ImageAndName) return 100;
    if (kind == Row::People && !(isAdministering() && indexPath.row == 0)) return MyChatSettingsUserTableViewCell::kHeight;
    return ui::TableView::automaticDimension;
}

std::shared_ptr<ui::TableViewCell> MyChatSettingsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    auto kind = rowKind(indexPath.section);
    if (!kind) return nullptr;
    // Builds the plain rows that lead somewhere: media, leave and invite. It captures by
    // reference, which holds because it is called only before this method returns.
    auto labelRow = [&](const std::string& key) {
        auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) row->setMyLabelText(ui::Localized(key));
        cell->setAccessibilityLabel(ui::Localized(key));
        cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    };
    switch (*kind) {
        case Row::ImageAndName: {
            auto cell = tableView.dequeueReusableCell(kPictureRowId, indexPath);
            MyUtils::resetCell(*cell);
            auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(cell.get());
            if (!row || !conversation_) return cell;
            // The placeholder and an empty name are set at once, then two separate requests fill
            // them in. Their answers may come in either order, as each changes only its own part
            // of the row; a missing picture or name leaves what is set here.
            row->setImage(chatPlaceholderPicture(text(conversation_->details()->conversation_type())));
            row->label().setText("");
            // The same condition as in didSelectRowAtIndexPath(), so the arrow appears just where
            // a tap opens the modify screen.
            bool editable = text(conversation_->details()->conversation_type()) == "PRIVATE_GROUP" && isAdministering();
            cell->setAccessoryType(editable ? ui::AccessoryType::DisclosureIndicator : ui::AccessoryType::None);
            cell->setAccessibilityIdentifier("imageAndNameRow");
            std::weak_ptr<ui::TableViewCell> weakCell = cell;
            conversation_->getIconThumbnailWithCompletion([weakCell](MyHV_PicturePtr picture, pf::OptError) {
                if (!picture || !picture->data) return;
                MyChatManagers::onMain([weakCell, picture] {
                    auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(weakCell.lock().get());
                    if (!row) return;
                    row->showPictureBytes(picture->data);
                });
            });
            conversation_->getNameWithCompletion([weakCell](std::optional<std::string> name, pf::OptError) {
                if (!name) return;
                MyChatManagers::onMain([weakCell, name] {
                    if (auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(weakCell.lock().get()))
                        row->label().setText(*name);
                });
            });
            return cell;
        }
        case Row::Media: return labelRow("strlocChatSettings_Media");
        case Row::Leave: return labelRow("strlocChatSettings_Left");
        case Row::People: {
            bool administering = isAdministering();
            if (administering && indexPath.row == 0) return labelRow("strlocChatSettings_People_Action");
            auto cell = tableView.dequeueReusableCell(MyChatSettingsUserTableViewCell::kReuseIdentifier, indexPath);
            MyUtils::resetCell(*cell);
            // Takes the invite row off the table row: for an administrator row 3 is person 2, for
            // others row 3 is person 3. If that person is gone by now, the reset cell is returned
            // without a name.
            auto id = getPeopleAtIndex(indexPath.row - (administering ? 1 : 0));
            auto* row = dynamic_cast<MyChatSettingsUserTableViewCell*>(cell.get());
            if (!row || !id) return cell;
            std::string status = ui::Localized(statusKeyFor(*id));
            // Shows the status before the user record is known. The callback below carries its own
            // copy of the status, so the name arrives with the same text and the status is not
            // looked up a second time.
            row->setName(nullptr, status);
            peopleRows_.show(cell, *id, [status](ui::TableViewCell& c, const std::shared_ptr<MyHV_User_Public>& user) {
                static_cast<MyChatSettingsUserTableViewCell&>(c).setName(user, status);
            });
            return cell;
        }
        case Row::Mute: {
            auto cell = tableView.dequeueReusableCell(MySearchSwitchTableViewCell::kReuseIdentifier, indexPath);
            MyUtils::resetCell(*cell);
            auto* row = dynamic_cast<MySearchSwitchTableViewCell*>(cell.get());
            if (!row || !conversation_) return cell;
            row->setMyLabelText(ui::Localized("strlocChatSettings_Mute"));
            // Any status other than ENABLED turns the switch on, that is, muted.
            row->setSwitchValue(conversation_->status_notification() != "ENABLED");
            // A reused switch could still have the target of an earlier pass, and one flip would
            // then call switchMute() more than once.
            row->switchButton().removeAllTargets();
            ui::WeakSelf weak(*this);
            row->switchButton().addTarget(ui::ValueChanged, [weak](ui::Control& sender) {
                auto self = weak.lock();
                if (self) self->switchMute(static_cast<ui::Switch&>(sender).isOn());
            });
            return cell;
        }
    }
    return nullptr;
}

void MyChatSettingsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    auto kind = rowKind(indexPath.section);
    if (!kind || !conversation_) return;
    // The tap checks type and role again instead of relying on how the row was drawn, since both
    // come from conversation_, which a reload may have replaced in between.
    bool privateGroup = text(conversation_->details()->conversation_type()) == "PRIVATE_GROUP";
    bool administering = isAdministering();
    switch (*kind) {
        case Row::Media: return openMediaPage();
        case Row::ImageAndName:
            if (privateGroup && administering) openImageAndName();
            return;
        case Row::People: {
            if (!privateGroup) return;
            if (administering && indexPath.row == 0) return openInvite();
            auto id = getPeopleAtIndex(indexPath.row - (administering ? 1 : 0));
            if (!id) return;
            // Must be set before the menu opens. The menu looks the user up by this id, and
            // changeAdmin() reads it again only when its action is pressed.
            userIdSelected_ = *id;
            return openMenuPeopleOption();
        }
        case Row::Leave:
            if (privateGroup && !administering) openLeftConfirm();
            return;
        // A tap on the row itself does nothing; only the switch inside it changes the setting.
        case Row::Mute: return;
    }
}

// MARK: - Actions

void MyChatSettingsViewController::switchMute(bool on) {
    auto logged = MyChatManagers::userLogged();
    if (!logged || !conversation_) return;
    ui::WeakSelf weak(*this);
    // On means muted. A write that fails puts the switch back and says so.
    logged->setNotificationsForConversation(conversationId_, !on, [weak](pf::OptError error) {
        if (!error) return;
        weak.onMain([](auto& self) {
            MyChatManagers::alertConnectionError();
            // No new read is needed here: the row is drawn again from conversation_, and its
            // status decides the switch position.
            if (self.tableView_) self.tableView_->reloadData();
        });
    });
}

void MyChatSettingsViewController::openMediaPage() {
    pushScreen(*this, std::make_shared<MyChatMediaViewController>(conversationId_));
}

void MyChatSettingsViewController::openImageAndName() {
    pushScreen(*this, std::make_shared<MyChatSettingsModifyViewController>(conversationId_));
}

void MyChatSettingsViewController::openInvite() {
    // Collects the ids of pending and active people. The callback takes its own copy, because the
    // picker answers after this method has returned.
    std::vector<std::string> shown;
    for (int i = 0, n = getTotalPeople(); i < n; ++i)
        if (auto id = getPeopleAtIndex(i)) shown.push_back(*id);
    auto navigation = screenNavigation();
    if (!navigation) return;
    ui::WeakSelf weak(*this);
    navigation->pickMembers(*this, MyScreenNavigation::MemberPick::Invitation, shown, [weak, shown](const std::vector<std::string>& ids) {
        auto self = weak.lock();
        if (!self || !self->conversation_) return;
        // Keeps the picked ids that are new, once each and in the order picked. With a and b on
        // show, a pick of b, c, c, d leaves c and d.
        std::vector<std::string> fresh;
        for (const auto& id : ids)
            if (std::find(shown.begin(), shown.end(), id) == shown.end() &&
                std::find(fresh.begin(), fresh.end(), id) == fresh.end())
                fresh.push_back(id);
        // When all the picked ids were already on show, the method ends quietly, with no request
        // and no success message.
        if (fresh.empty()) return;
        auto conversations = MyChatManagers::conversations();
        if (!conversations) return MyChatManagers::alertConnectionError();
        conversations->inviteUsers(fresh, self->conversation_, [weak](pf::OptError error) {
            weak.onMain([error](auto& self) {
                if (error) {
                    MyChatManagers::alertError(error);
                } else {
                    alertWithTitle(ui::Localized("strlocAlertSuccessTitle"),
                                   ui::Localized("strlocChatSettings_People_Invited_Success"));
                }
                // Runs after an error too, so the list shows what the next read returns whatever
                // the outcome was.
                self.reloadData();
            });
        });
    });
}

void MyChatSettingsViewController::openMenuPeopleOption() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    auto user = getUserWithId(userIdSelected_);
    // Only an active member can be made administrator. For a pending user, or when the logged user
    // does not administer the group, the sheet offers nothing but cancel.
    if (isAdministering() && user && text(user->status()) == "ACTIVE") {
        ui::WeakSelf weak(*this);
        sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocChatSettings_Change_Admin"),
                                                          ui::AlertActionStyle::Default, [weak](ui::AlertAction&) {
                                                              if (auto self = weak.lock()) self->changeAdmin();
                                                          }));
    }
    // An action sheet shown as a popover needs an anchor, so the button and the view are set
    // before the sheet is presented.
    sheet->popoverPresentationController().barButtonItem = navigationItem().rightBarButtonItem();
    sheet->popoverPresentationController().sourceView = view().get();
    ui::AlertController::showAlert(sheet);
}

void MyChatSettingsViewController::changeAdmin() {
    auto conversations = MyChatManagers::conversations();
    if (!conversations || !conversation_) return MyChatManagers::alertConnectionError();
    ui::WeakSelf weak(*this);
    conversations->changeAdminOfConversation(
        text(conversation_->details()->conversationId()), userIdSelected_,
        [weak](std::shared_ptr<MyHV_Conversation>, pf::OptError error) {
            pf::mainOperationQueue().async([weak, error] {
                // The alert does not need the screen, so a failure is reported even if the user
                // has left it. After a success the new read decides the layout: if the logged user
                // no longer administers the group, the invite row goes and the leave section
                // appears.
                if (error) return MyChatManagers::alertError(error);
                if (auto self = weak.lock()) self->reloadData();
            });
        });
}

// Asks before leaving: the request goes out only from the sheet's second action, through
// leftConfirmed(), and cancel changes nothing.
void MyChatSettingsViewController::openLeftConfirm() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocChatSettings_Left"),
                                                      ui::AlertActionStyle::Default, [weak](ui::AlertAction&) {
                                                          if (auto self = weak.lock()) self->leftConfirmed();
                                                      }));
    sheet->popoverPresentationController().barButtonItem = navigationItem().rightBarButtonItem();
    sheet->popoverPresentationController().sourceView = view().get();
    ui::AlertController::showAlert(sheet);
    sheet->view()->setTintColor(ui::Color::blueColor());
}

void MyChatSettingsViewController::leftConfirmed() {
    auto conversations = MyChatManagers::conversations();
    if (!conversations || !conversation_) return MyChatManagers::alertConnectionError();
    ui::WeakSelf weak(*this);
    // Comes after the checks above, because only the completion below hides it and a return before
    // the request would leave it on screen.
    hud_.showHUD(*view());
    conversations->leaveConversation(text(conversation_->details()->conversationId()), [weak](pf::OptError error) {
        pf::mainQueue().async([weak, error] {
            // The screen may be gone by now, so each step copes without it. The progress view is
            // hidden for both outcomes, an error is shown in either case, and only a success with
            // a navigation controller goes back to the root screen, past everything opened below
            // this one.
            auto self = weak.lock();
            if (self) self->hud_.hideHUD();
            if (error) return MyChatManagers::alertError(error);
            if (auto* nav = self ? self->navigationController() : nullptr) nav->popToRootViewControllerAnimated(true);
        });
    });
}
