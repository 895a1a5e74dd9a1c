/*
 * Runs the form that creates a group conversation from a name, an optional picture and a list of
 * members. Tapping a row opens an editor or picker, whose result comes back through a weak
 * callback into a setter that stores it and reloads the table. The member list is kept twice under
 * one lock: changes go to peopleToInviteTemp_, and reloadData copies them to peopleToInvite_,
 * which the table, the member picker and the confirm step read. Confirming checks the name and the
 * member count, sends the request, and closes the screen once a conversation comes back.
 */
#include "chat_ui/MyChatCreatorViewController.h"

#include <algorithm>
#include <cctype>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatsRowCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"

namespace {

// The values are the table's section indexes, so changing their order changes the order of the
// form.
enum CreatorSection { Name = 0, Picture = 1, People = 2 };

}  // namespace

// A name of spaces and tabs counts as blank, while " a " does not. The unsigned char matters:
// std::isspace is undefined for negative values, which non-ASCII bytes can have where char is
// signed.
bool isBlankName(const std::string& name) {
    if (MyUtils::isStringEmptyOrNull(name)) return true;
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
}

MyChatCreatorViewController::MyChatCreatorViewController() = default;
MyChatCreatorViewController::~MyChatCreatorViewController() = default;

void MyChatCreatorViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyChatCreatorViewController::onClick_back));
    confirmButton_ = makeMainButton("confirmButton", ui::Localized("strlocConfirm"));
    confirmButton_->addTarget(ui::TouchUpInside,
                              [action = weakAction(*this, &MyChatCreatorViewController::onClick_confirm)](ui::Control&) {
                                  action();
                              });
    screen_->setBottomStrip(confirmButton_, 48);
    setView(screen_);
}

void MyChatCreatorViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strlocChatCreator_Title"));
    confirmButton_->setCornerRadius(10);
    // A name or picture set before the view loads is dropped here. Members set earlier survive,
    // because reloadData below copies them from peopleToInviteTemp_.
    conversationName_.clear();
    conversationImage_.reset();
    // These identifiers must match the ones cellForRowAtIndexPath dequeues, and registration has
    // to come before the table asks for cells.
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyProfilePictureTableViewCell>("bCellProfilePictureIdentifier");
    tableView_->registerClass<MyContactProfileTableViewCell>(MyContactProfileTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
    reloadData();
}

void MyChatCreatorViewController::onClick_back() {
    popScreen(*this);
}

void MyChatCreatorViewController::reloadData() {
    {
        // The lock ends with this block, before the table reloads, because the row methods take
        // the same lock through getTotalPeople and getPeopleAtIndex.
        std::lock_guard lock(synchObjectPeople_);
        peopleToInvite_ = peopleToInviteTemp_;
    }
    // The setters can run before loadView has made the table; then only the stored values change,
    // and viewDidLoad reloads later.
    if (tableView_) tableView_->reloadData();
}

// The index counts members, not table rows. The id is returned as a copy, so the caller holds no
// reference into the list once the lock is released; an index out of range gives nullopt.
std::optional<std::string> MyChatCreatorViewController::getPeopleAtIndex(int index) {
    std::lock_guard lock(synchObjectPeople_);
    if (index < 0 || index >= int(peopleToInvite_.size())) return std::nullopt;
    return peopleToInvite_[index];
}

int MyChatCreatorViewController::getTotalPeople() {
    std::lock_guard lock(synchObjectPeople_);
    return int(peopleToInvite_.size());
}

void MyChatCreatorViewController::removePeopleAtIndex(int index) {
    // The lookup takes the lock itself, so it has to finish before the block below takes it again.
    auto id = getPeopleAtIndex(index);
    if (!id) return;
    {
        std::lock_guard lock(synchObjectPeople_);
        // Erases by value from the edited list: with a, b, c and index 1, a and c remain. Every
        // equal id goes, so a duplicate would vanish with it.
        std::erase(peopleToInviteTemp_, *id);
    }
    reloadData();
}

void MyChatCreatorViewController::setConversationName(const std::string& name) {
    conversationName_ = name;
    reloadData();
}

void MyChatCreatorViewController::setConversationImage(const ui::Image& image) {
    conversationImage_ = image;
    reloadData();
}

void MyChatCreatorViewController::setPeople(const std::vector<std::string>& userIds) {
    {
        std::lock_guard lock(synchObjectPeople_);
        // Replaces the whole selection rather than adding to it, so callers pass the full list.
        peopleToInviteTemp_ = userIds;
    }
    reloadData();
}

// MARK: - Table

int MyChatCreatorViewController::numberOfRowsInSection(ui::TableView&, int section) {
    // Row 0 is the command that opens the picker, followed by one row per member: three members
    // give four rows.
    if (section == People) return 1 + getTotalPeople();
    return section == Name || section == Picture ? 1 : 0;
}

std::string MyChatCreatorViewController::titleForHeaderInSection(ui::TableView&, int section) {
    switch (section) {
        case Name: return ui::Localized("strlocChatCreator_Name_Header");
        case Picture: return ui::Localized("strlocChatCreator_Image_Header");
        case People: return ui::Localized("strlocChatCreator_User_Header");
        default: return "";
    }
}

std::string MyChatCreatorViewController::titleForFooterInSection(ui::TableView&, int section) {
    if (section == Name) return ui::Localized("strlocChatCreator_Name_Footer");
    if (section == People) return ui::Localized("strlocChatCreator_User_Footer");
    return "";
}

double MyChatCreatorViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == Picture) return 100;
    // The command row is 50 points high, the member rows 80.
    if (indexPath.section == People) return indexPath.row == 0 ? 50 : 80;
    return ui::TableView::automaticDimension;
}

std::shared_ptr<ui::TableViewCell> MyChatCreatorViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                      ui::IndexPath indexPath) {
    auto labelRow = [&](const std::string& text) {
        auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
        // The reset comes before the text and the arrow are set, so it cannot undo them; a
        // dequeued cell may still carry its previous row's content.
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) row->setMyLabelText(text);
        cell->setAccessibilityLabel(text);
        cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    };
    if (indexPath.section == Name) {
        // Until a name is set, the row shows the command text as a prompt.
        return labelRow(MyUtils::isStringEmptyOrNull(conversationName_) ? ui::Localized("strlocChatCreator_Name_Command")
                                                                         : conversationName_);
    }
    if (indexPath.section == Picture) {
        auto cell = tableView.dequeueReusableCell("bCellProfilePictureIdentifier", indexPath);
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(cell.get())) {
            row->setImage(conversationImage_ ? *conversationImage_ : groupPicturePlaceholder());
            row->label().setText(ui::Localized("strlocChatCreator_Image_Command"));
        }
        cell->setAccessibilityLabel(ui::Localized("strlocChatCreator_Image_Command"));
        cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    }
    if (indexPath.row == 0) return labelRow(ui::Localized("strlocChatCreator_User_Command"));
    auto cell = tableView.dequeueReusableCell(MyContactProfileTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    // The command row shifts the members by one: row 1 shows member 0. If the list no longer has
    // that index, the row keeps the placeholder.
    auto id = getPeopleAtIndex(indexPath.row - 1);
    if (auto* row = dynamic_cast<MyContactProfileTableViewCell*>(cell.get())) {
        row->setUser(*memberOrEmpty(nullptr));  // the placeholder until the record comes
        if (id)
            peopleRows_.show(cell, *id, [](ui::TableViewCell& c, const std::shared_ptr<MyHV_User_Public>& user) {
                // The static_cast relies on the dynamic_cast above: the callback is registered
                // only for a cell that passed it, and show must hand back that same cell.
                static_cast<MyContactProfileTableViewCell&>(c).setUser(*memberOrEmpty(user));
            });
    }
    return cell;
}

void MyChatCreatorViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == Name) return openNameEditor();
    if (indexPath.section == Picture) return profilePictureButtonPressed();
    if (indexPath.section != People) return;
    if (indexPath.row == 0) return openPeoplePicker();
    // Tapping a member removes them at once, without asking: row 3 removes member 2.
    removePeopleAtIndex(indexPath.row - 1);
}

// MARK: - Choices

void MyChatCreatorViewController::openNameEditor() {
    auto editor = std::make_shared<MyModifierStringOneLineViewController>(
        conversationName_, ui::Localized("strlocChatCreator_Name_Command"), ui::Localized("strlocChatCreator_Title"));
    ui::WeakSelf weak(*this);
    editor->setSavedPressed([weak](const std::string& text) {
        // If this screen is gone by the time the editor saves, the text is dropped.
        if (auto self = weak.lock()) self->setConversationName(text);
    });
    pushScreen(*this, editor);
}

void MyChatCreatorViewController::openPeoplePicker() {
    // The picker gets a copy of the members already chosen, so the lock is not held while it
    // opens.
    std::vector<std::string> chosen;
    {
        std::lock_guard lock(synchObjectPeople_);
        chosen = peopleToInvite_;
    }
    auto navigation = screenNavigation();
    // Without a navigation object the tap does nothing and the selection stays.
    if (!navigation) return;
    ui::WeakSelf weak(*this);
    navigation->pickMembers(*this, MyScreenNavigation::MemberPick::Group, chosen, [weak](const std::vector<std::string>& ids) {
        if (auto self = weak.lock()) self->setPeople(ids);
    });
}

void MyChatCreatorViewController::profilePictureButtonPressed() {
    ui::WeakSelf weak(*this);
    // Held in a member so that the choice lives on after this method returns; starting another one
    // replaces it.
    pictureChoice_ = std::make_shared<MyChatPictureChoice>([weak](const ui::Image& image) {
        if (auto self = weak.lock()) self->setConversationImage(image);
    });
    pictureChoice_->start(*this);
}

// MARK: - Creation

void MyChatCreatorViewController::onClick_confirm() {
    const std::string title = ui::Localized("strlocAlertErrorTitle");
    // The checks run in order and stop at the first failure, so a form lacking both name and
    // members reports only the name.
    if (isBlankName(conversationName_)) return alertWithTitle(title, ui::Localized("strlocChatCreator_Error_Name"));
    std::vector<std::string> people;
    {
        std::lock_guard lock(synchObjectPeople_);
        people = peopleToInvite_;
    }
    // Two chosen members are the minimum: one id is refused, two pass.
    if (people.size() < 2) return alertWithTitle(title, ui::Localized("strlocChatCreator_Error_User"));
    auto conversations = MyChatManagers::conversations();
    // Checked before the progress display appears, so none of the early returns has to hide it.
    if (!conversations) return MyChatManagers::alertConnectionError();

    hud_.showHUD(*view());
    auto [image, thumbnail] = MyChatPictureChoice::encode(conversationImage_);
    ui::WeakSelf weak(*this);
    conversations->createNewConversationWithName(
        conversationName_, people, image, thumbnail,
        [weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
            // The alert, the progress display and the navigation belong to the main queue, so the
            // whole answer is handled there, whichever queue delivers it.
            pf::mainOperationQueue().async([weak, conversation, error] {
                auto self = weak.lock();
                // If the screen was closed meanwhile, the result is ignored: no alert and no pop.
                if (!self) return;
                // Hidden before the outcome is examined, so success and failure both end the
                // progress display.
                self->hud_.hideHUD();
                // An answer without a conversation counts as a failure even when no error is
                // given. The screen stays open with its name, picture and members, so the user can
                // confirm again.
                if (error || !conversation)
                    return MyChatManagers::alertConnectionError();
                popScreen(*self);
            });
        });
}
