/*
 * Lists a group's members, lets the owner add and remove them, and renames the group on a second
 * screen. Both screens work on the record they are handed and send a change through the engine
 * first; only a successful answer alters the record. In the list, a change edits members, the map
 * keyed by id, and membersChanged then has the contacts store resolve membersFull, from which the
 * rows are drawn, before the table reloads. Rows index straight into membersFull, so the table and
 * that list have to agree.
 */
#include "chat_engine_ui/chat_group_members_vc.h"

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine_ui/chat_group_shared.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/weak_self.h"

namespace chat {

namespace {

// These tags tie the cell factory in viewDidLoad to cellForRowAtIndexPath, which finds the label
// and photo of a reused cell by them. Both places must use the same values.
constexpr int kNameTag = 1;
constexpr int kPhotoTag = 10;

ui::Image memberPlaceholder() {
    auto image = ui::Image::named("avatar.png");
    // Without the picture file a grey square of the same 40 x 40 size as the photo view stands in,
    // so a row always has an image.
    return image ? *image : ui::Image::filled(ui::Size{40, 40}, ui::Color::lightGrayColor());
}

}  // namespace

// ---- members

void ChatGroupMembersVC::loadView() {
    ui::ViewController::loadView();
    tableView_ = std::make_shared<ui::TableView>(view()->bounds());
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("groupMembersTable");
    tableView_->setRowHeight(56);
    view()->addSubview(tableView_);
}

void ChatGroupMembersVC::viewDidLoad() {
    engine_ = engine ? engine : chatEngine();
    if (!group) group = std::make_shared<ChatGroup>();
    setTitle(ChatLocal::translate("Members"));
    navigationItem().setTitle(title());
    ui::WeakSelf weak(*this);
    addMemberButton_ = ui::BarButtonItem::withTitle("+", [weak] {
        if (auto s = weak.lock()) s->addMember();
    });
    addMemberButton_->setAccessibilityIdentifier("addMember");
    tableView_->registerCell("UserCell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "UserCell");
        // In a row of 56 the photo leaves 8 above and below (8 + 40 + 8). The name starts at 64,
        // which is 12 past the photo's right edge at 12 + 40 = 52.
        auto photo = std::make_shared<ui::ImageView>(ui::Rect(12, 8, 40, 40));
        photo->setTag(kPhotoTag);
        photo->makeCircular();
        cell->contentView().addSubview(photo);
        auto name = std::make_shared<ui::Label>(ui::Rect(64, 16, 290, 24), "");
        name->setTag(kNameTag);
        name->setFont(ui::Font::system(17));
        name->setAutoresizingMask(ui::FlexibleWidth);
        cell->contentView().addSubview(name);
        return cell;
    });
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
}

void ChatGroupMembersVC::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    // me() is an empty string when nobody is signed in, so the owner test needs no separate check
    // for that.
    bool owner = group && group->imAdmin(me());
    addMemberButton_->setEnabled(owner);
    // Not the owner: the button is not even seen.
    navigationItem().setRightBarButtonItem(owner ? addMemberButton_ : nullptr);
    tableView_->reloadData();
    // Opened before the member records were resolved: an empty list would say the group has nobody.
    if (group && group->membersFull.empty() && !group->members.empty()) membersChanged();
}

bool ChatGroupMembersVC::addMemberButtonShown() const {
    // Before loading, the button is still null and would compare equal to a missing bar item,
    // hence the isViewLoaded test first. The cast is there because navigationItem() is called from
    // a const method.
    return isViewLoaded() && const_cast<ChatGroupMembersVC*>(this)->navigationItem().rightBarButtonItem() == addMemberButton_.get();
}

// No engine, no signed-in user and a user without an id all give the empty string, so callers can
// compare ids directly.
std::string ChatGroupMembersVC::me() const {
    return engine_ && engine_->loggedUser() ? engine_->loggedUser()->userId.value_or("") : "";
}

std::string ChatGroupMembersVC::memberRowText(const ChatGroup& group, const ChatUser& member) {
    // The owner is tested for presence first, because two absent ids compare equal and a member
    // without an id would otherwise be marked as administrator. With owner "u1", member "u1" named
    // Ann reads "Ann (Group administrator)" in an untranslated text, and member "u2" shows the
    // name alone.
    if (group.owner && member.userId == group.owner)
        return member.fullname() + " (" + ChatLocal::translate("Group administrator") + ")";
    return member.fullname();
}

std::shared_ptr<ui::TableViewCell> ChatGroupMembersVC::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                            ui::IndexPath indexPath) {
    const ChatUser& member = group->membersFull[std::size_t(indexPath.row)];
    auto cell = tableView.dequeueReusableCell("UserCell", indexPath);
    std::string text = memberRowText(*group, member);
    if (auto* name = dynamic_cast<ui::Label*>(cell->viewWithTag(kNameTag))) name->setText(text);
    cell->setAccessibilityLabel(text);
    auto* photo = dynamic_cast<ui::ImageView*>(cell->viewWithTag(kPhotoTag));
    std::string id = member.userId.value_or("");
    // The photo is looked up under the member's id. A miss leaves the placeholder in the row, and
    // the next reload asks the cache again.
    auto cached = imageCache ? imageCache->getCachedImage(id, 40, true) : std::nullopt;
    if (!cached) {
        pf::logLine("USER " + id + " IMAGE NOT CACHED. DOWNLOADING...");
        startIconDownload(id, indexPath);
    }
    // The image is set in both cases because a reused cell still carries the photo of the member
    // it showed before.
    if (photo) photo->setImage(cached ? *cached : memberPlaceholder());
    return cell;
}

void ChatGroupMembersVC::startIconDownload(const std::string&, ui::IndexPath) {
    // Member photos are not downloaded on this screen.
}

void ChatGroupMembersVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    // The record is shared and can change between reloads, so a tapped row may lie past the end of
    // the list.
    if (indexPath.row >= int(group->membersFull.size())) return;
    // The owner cannot be removed by anyone, so the menu on this row would hold nothing but
    // Cancel.
    if (group->membersFull[std::size_t(indexPath.row)].userId == group->owner) return;
    showMemberMenu(indexPath);
}

bool ChatGroupMembersVC::canIRemoveMember(const std::string& userId) const {
    // Only the owner may remove, and not themselves. With owner "a" signed in, "b" can be removed
    // and "a" cannot; with "b" signed in, nobody can.
    return group && group->owner && *group->owner == me() && userId != me();
}

void ChatGroupMembersVC::showMemberMenu(ui::IndexPath indexPath) {
    ChatUser member = group->membersFull[std::size_t(indexPath.row)];
    // The actions carry the id rather than relying on the row, because the list may be resolved
    // again while the sheet is open and the same index could then mean another member.
    std::string id = member.userId.value_or("");
    auto sheet = ui::AlertController::alertControllerWithTitle("", member.fullname(), ui::AlertControllerStyle::ActionSheet);
    ui::WeakSelf weak(*this);
    // Each action locks the screen anew when it is tapped, so an open sheet does not keep the
    // screen alive.
    auto self = [weak] { return weak.lock(); };
    if (canIRemoveMember(id)) {
        sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Member remove"),
                                                          ui::AlertActionStyle::Destructive,
                                                          [self, id, indexPath](ui::AlertAction&) {
                                                              pf::logLine("Removing...");
                                                              // Nothing is removed yet: this opens a second sheet
                                                              // that asks for confirmation.
                                                              if (auto s = self()) s->askToRemoveMember(id, indexPath);
                                                          }));
    }
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Cancel"), ui::AlertActionStyle::Default,
                                                      [self, indexPath](ui::AlertAction&) {
                                                          if (auto s = self()) s->tableView_->deselectRowAtIndexPath(indexPath, true);
                                                      }));
    presentViewController(sheet, true);
}

void ChatGroupMembersVC::askToRemoveMember(const std::string& userId, ui::IndexPath indexPath) {
    // The id stands in for the name if the member has left the list since the first sheet was
    // opened.
    std::string name = userId;
    for (const auto& m : group->membersFull)
        if (m.userId == userId) name = m.fullname();
    auto sheet = ui::AlertController::alertControllerWithTitle(ChatLocal::translate("Remove this member?"), name,
                                                               ui::AlertControllerStyle::ActionSheet);
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Remove"), ui::AlertActionStyle::Default,
                                                      [self, userId, indexPath](ui::AlertAction&) {
                                                          auto s = self();
                                                          if (!s) return;
                                                          // The index path serves only to clear the highlight;
                                                          // the removal itself goes by id.
                                                          s->tableView_->deselectRowAtIndexPath(indexPath, true);
                                                          s->removeMember(userId);
                                                      }));
    sheet->addAction(ui::AlertAction::actionWithTitle(ChatLocal::translate("Cancel"), ui::AlertActionStyle::Default,
                                                      [self, indexPath](ui::AlertAction&) {
                                                          if (auto s = self()) s->tableView_->deselectRowAtIndexPath(indexPath, true);
                                                      }));
    presentViewController(sheet, true);
}

void ChatGroupMembersVC::removeMember(const std::string& userId) {
    if (!engine_) return;
    // Busy until the back end answers or the engine gives the removal up.
    ui::View* host = view()->window() ? static_cast<ui::View*>(view()->window()) : view().get();
    // hud_ tracks a single overlay, so one left from an earlier removal is taken off before it is
    // replaced.
    if (hud_) hud_->removeFromSuperview();
    hud_ = ui::ProgressHUD::showHUDAddedTo(*host, true);
    hud_->setAccessibilityIdentifier("removingMember");
    hud_->setRemoveFromSuperviewOnHide(true);
    // The strong reference keeps the screen until the engine answers, so the overlay can be hidden
    // and the shared record updated even if the screen has been left meanwhile.
    auto self = std::static_pointer_cast<ChatGroupMembersVC>(shared_from_this());
    engine_->removeMember(userId, *group, [self, userId](const pf::OptError& error) {
        // Gone at once: a fading overlay would take the owner's next tap (the add button, another row).
        if (self->hud_) self->hud_->hide(false);
        self->hud_.reset();
        if (error) {
            pf::logLine("Member " + userId + " not removed. Error " + error->description);
            self->tellFailure("Member not removed");
            return;
        }
        // Erasing by key needs an object, so a record without a member map is left alone. The
        // erase alone changes no row, since rows come from membersFull; membersChanged brings the
        // two together.
        if (self->group->members.is_object()) self->group->members.erase(userId);
        self->membersChanged();
    });
}

void ChatGroupMembersVC::addMember() {
    ui::WeakSelf weak(*this);
    ChatUIManager::getInstance().openSelectContactViewAsModal(*this, [weak](const std::optional<ChatUser>& user,
                                                                            bool cancelled) {
        // Locked once here, then captured strongly by the engine's callback: a screen that has
        // gone adds nobody, while one still there stays alive until the answer.
        auto s = weak.lock();
        // A user without an id is treated like a cancel, as the id is what the engine and the
        // member map need.
        if (cancelled || !user || !user->userId) {
            pf::logLine("Select Contact canceled");
            return;
        }
        if (!s || !s->engine_) return;
        std::string id = *user->userId;
        s->engine_->addMember(id, *s->group, [s, id](const pf::OptError& error) {
            if (error) {
                pf::logLine("Member " + id + " not added. Error " + error->description);
                s->tellFailure("Member not added");
                return;
            }
            // The map is keyed by id, so choosing someone who is already a member rewrites the
            // same entry and creates no duplicate.
            s->group->members[id] = 1;
            s->membersChanged();
        });
    });
}

// Called after a successful add or remove, and on appearance when only ids are known. Without a
// contacts store it returns before any reload, and the rows stay as they are.
void ChatGroupMembersVC::membersChanged() {
    if (!engine_ || !engine_->contactsDB()) return;
    ui::WeakSelf weak(*this);
    // The table reloads only after the records are resolved, since the rows read membersFull. The
    // reload goes through onMain because table views may be touched on the main thread only.
    ChatGroup::completeGroupMembersMetadata(group, *engine_->contactsDB(),
                                            [weak] { weak.onMain([](auto& s) { s.tableView_->reloadData(); }); });
}

// Takes a translation key, not a finished text. Adding and removing differ in the title and share
// the message.
void ChatGroupMembersVC::tellFailure(const std::string& titleKey) {
    // The group stays as it was; the member learns the change did not happen.
    ui::AlertController::showPlainAlert(ChatLocal::translate(titleKey), ChatLocal::translate("Group change error message"));
}

// ---- rename

void ChatChangeGroupNameVC::loadView() {
    ui::ViewController::loadView();
    field_ = std::make_shared<ui::TextField>(ui::Rect(16, 24, view()->bounds().width() - 32, 40));
    field_->setAutoresizingMask(ui::FlexibleWidth);
    field_->setBorderStyle(ui::BorderStyle::RoundedRect);
    field_->setAccessibilityIdentifier("groupNameTextField");
    view()->addSubview(field_);
}

void ChatChangeGroupNameVC::viewDidLayoutSubviews() {
    // The width follows the view with 16 on each side, so 320 gives 288. A view narrower than 32,
    // such as one not laid out yet, would give a negative width, which is raised to 0.
    field_->setFrame(ui::Rect(16, 24, std::max(0.0, view()->bounds().width() - 32), 40));
}

void ChatChangeGroupNameVC::viewDidLoad() {
    engine_ = engine ? engine : chatEngine();
    setTitle(ChatLocal::translate("GroupNameTitle"));
    navigationItem().setTitle(title());
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    save_ = ui::BarButtonItem::withTitle(ChatLocal::translate("ChatSave"), [self] {
        if (auto s = self()) s->saveAction();
    });
    save_->setAccessibilityIdentifier("save");
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("ChatCancel"), [self] {
        if (auto s = self()) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    navigationItem().setRightBarButtonItem(save_);
    navigationItem().setLeftBarButtonItem(cancel);
    field_->setPlaceholder(ChatLocal::translate("GroupNamePlaceholder"));
    field_->setText(group && group->name ? *group->name : "");
    // Save starts enabled whatever the field holds; later edits decide anew, and saveAction itself
    // turns an empty name away.
    setRightButtonEnabled(*this, save_, true);
    field_->addTarget(ui::EditingChanged, [self](ui::Control&) {
        if (auto s = self()) s->textFieldDidChange();
    });
    field_->becomeFirstResponder();
}

void ChatChangeGroupNameVC::textFieldDidChange() {
    // Judged on the trimmed text, as in saveAction, so that the button is not enabled by an edit
    // whose name would be refused.
    setRightButtonEnabled(*this, save_, !trimGroupName(field_->text()).empty());
}

void ChatChangeGroupNameVC::saveAction() {
    std::string name = trimGroupName(field_->text());
    // An empty name can get this far because the button starts enabled. The method then returns
    // quietly and the screen stays open.
    if (name.empty() || !engine_ || !group) return;
    auto self = std::static_pointer_cast<ChatChangeGroupNameVC>(shared_from_this());
    engine_->updateGroupName(name, *group, [self, name](const pf::OptError& error) {
        if (error) {
            pf::logLine("Problems updating group name.");
            return;  // stays open with the text as typed
        }
        // The info screen shares this record: it shows the new name when it comes back.
        self->group->name = name;
        // Closing comes after the record has its new name, because the info screen rebuilds its
        // texts from that record when it appears.
        self->unwind();
    });
}

// Leaves without touching the record, so the typed text is dropped.
void ChatChangeGroupNameVC::cancelAction() { unwind(); }

void ChatChangeGroupNameVC::unwind() {
    view()->endEditing(true);
    // The opener's callback does the closing when it is set; without one the screen dismisses
    // itself, so it can also be used on its own.
    if (unwindToGroupInfoVC) unwindToGroupInfoVC();
    else dismissViewControllerAnimated(true);
}

}  // namespace chat
