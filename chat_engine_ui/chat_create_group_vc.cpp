/*
 * Runs the two steps of making a group: first a name and an optional photo, then the choice of
 * members, which ends with the group being created. The name step hands its name, photo and
 * completion callback to the members step through the segue, so either step can end the flow. The
 * callback gets the group and false on success, or no group and true on cancel. The members table
 * has two faces, search results or chosen members, and the configurator must pick the same list as
 * the row count. Answers from the store and the engine are moved to the main queue before they
 * touch the screen.
 */
#include "chat_engine_ui/chat_create_group_vc.h"

#include <algorithm>

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine_ui/chat_cell_configurator.h"
#include "chat_engine_ui/chat_group_shared.h"
#include "chat_engine_ui/chat_pickers.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/weak_self.h"
#include "platform/ui/window.h"

namespace chat {

namespace {

// The tag is the only link back to the label: the cell configurator finds it with viewWithTag, 2
// for the name and 3 for the id, so the numbers here and there must agree.
std::shared_ptr<ui::Label> taggedLabel(ui::View& parent, int tag, ui::Rect frame, double size) {
    auto label = std::make_shared<ui::Label>(frame, "");
    label->setTag(tag);
    label->setFont(ui::Font::system(size));
    label->setAutoresizingMask(ui::FlexibleWidth);
    parent.addSubview(label);
    return label;
}

}  // namespace

// ---- name and photo

void ChatCreateGroupVC::loadView() {
    ui::ViewController::loadView();
    photo_ = std::make_shared<ui::ImageView>(ui::Rect(16, 20, 72, 72));
    photo_->setBackgroundColor(ui::Color::rgb(0xEFEFF4));
    photo_->setContentMode(ui::ContentMode::ScaleAspectFill);
    photo_->makeCircular();
    photo_->setAccessibilityIdentifier("groupImageView");
    addPhoto_ = std::make_shared<ui::Label>(ui::Rect(16, 20, 72, 72), "");
    addPhoto_->setTextAlignment(ui::TextAlignment::Center);
    addPhoto_->setFont(ui::Font::system(13));
    addPhoto_->setTextColor(ui::Color::systemBlue());
    addPhoto_->setAccessibilityIdentifier("addPhotoLabel");
    // The widths of the field and the message are only starting values for a view 320 wide;
    // viewDidLayoutSubviews sets the real ones.
    name_ = std::make_shared<ui::TextField>(ui::Rect(104, 36, 200, 40));
    name_->setBorderStyle(ui::BorderStyle::RoundedRect);
    name_->setAccessibilityIdentifier("groupNameField");
    message_ = std::make_shared<ui::Label>(ui::Rect(16, 108, 288, 60), "");
    // Zero means no limit on lines, so a long translation wraps within the frame.
    message_->setNumberOfLines(0);
    message_->setFont(ui::Font::system(14));
    message_->setTextColor(ui::Color::grayColor());
    // Over the photo place: taps and the keyboard (Tab, Space) open the photo menu.
    photoButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom, ui::Rect(16, 20, 72, 72));
    photoButton_->setAccessibilityIdentifier("groupPhotoButton");
    // Later subviews lie above earlier ones: the caption has to follow the photo, and the button
    // has to follow both to receive the taps.
    for (auto v : std::initializer_list<std::shared_ptr<ui::View>>{photo_, addPhoto_, photoButton_, name_, message_})
        view()->addSubview(v);
}

void ChatCreateGroupVC::viewDidLayoutSubviews() {
    // The field starts at 104 and keeps 16 free on the right, hence 120: a view 320 wide gives
    // 200. The message keeps 16 on both sides, which gives 288. The lower bound of 0 keeps a very
    // narrow view from producing negative widths.
    double w = view()->bounds().width();
    name_->setFrame(ui::Rect(104, 36, std::max(0.0, w - 120), 40));
    message_->setFrame(ui::Rect(16, 108, std::max(0.0, w - 32), 60));
}

void ChatCreateGroupVC::viewDidLoad() { initUI(); }

void ChatCreateGroupVC::initUI() {
    setTitle(ChatLocal::translate("new group"));
    navigationItem().setTitle(title());
    addPhoto_->setText(ChatLocal::translate("Add Photo"));
    message_->setText(ChatLocal::translate("create group info message"));
    name_->setPlaceholder(ChatLocal::translate("Group name placeholder"));
    // The bar items and targets are held by this controller or its views, so a strong reference in
    // their closures would form a cycle and keep the screen alive. The helper takes a strong one
    // only for the length of a call.
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    next_ = ui::BarButtonItem::withTitle(ChatLocal::translate("next"), [self] {
        if (auto s = self()) s->nextAction();
    });
    next_->setAccessibilityIdentifier("next");
    auto cancel = ui::BarButtonItem::withTitle(ChatLocal::translate("cancel"), [self] {
        if (auto s = self()) s->cancelAction();
    });
    cancel->setAccessibilityIdentifier("cancel");
    navigationItem().setRightBarButtonItem(next_);
    navigationItem().setLeftBarButtonItem(cancel);
    name_->becomeFirstResponder();
    // The field is empty at first and no editing event has fired yet, so the button must be turned
    // off by hand; textFieldDidChange takes over from there.
    setRightButtonEnabled(*this, next_, false);
    name_->addTarget(ui::EditingChanged, [self](ui::Control&) {
        if (auto s = self()) s->textFieldDidChange();
    });
    photoButton_->setAccessibilityLabel(ChatLocal::translate("Add Photo"));
    photoButton_->addTarget(ui::TouchUpInside, [self](ui::Control&) {
        if (auto s = self()) s->tapProfilePhoto(*s->photo_);
    });
}

// Judges the trimmed name, the same value nextAction checks and passes on, so the button and the
// action agree on what counts as empty.
void ChatCreateGroupVC::textFieldDidChange() { setRightButtonEnabled(*this, next_, !trimGroupName(name_->text()).empty()); }

void ChatCreateGroupVC::tapProfilePhoto(ui::View& tapped) {
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    std::optional<PhotoMenuAction> remove;
    // The menu gets a remove entry only while a photo is set; otherwise the optional stays empty.
    if (scaledImage) remove = PhotoMenuAction{"Remove Photo", true, [self] {
                          if (auto s = self()) s->removeProfilePhoto();
                      }};
    presentGroupPhotoMenu(
        *this, tapped, remove,
        [self] {
            if (auto s = self()) s->takePhoto();
        },
        [self] {
            if (auto s = self()) s->chooseExisting();
        });
}

void ChatCreateGroupVC::takePhoto() { pickPhoto(GroupPhotoSource::Camera); }

void ChatCreateGroupVC::chooseExisting() { pickPhoto(GroupPhotoSource::Library); }

void ChatCreateGroupVC::pickPhoto(GroupPhotoSource source) {
    ui::WeakSelf weak(*this);
    // The member may close the screen while the picker is open; the photo is then dropped.
    pickGroupPhoto(*this, source, [weak](const ui::Image& photo) {
        if (auto s = weak.lock()) s->setupProfilePhoto(photo);
    });
}

// The picture is kept as it arrives. Whether scaledImage is set decides both the remove entry in
// the menu and what nextAction hands on, so it has to change together with the view and the
// caption.
void ChatCreateGroupVC::setupProfilePhoto(const ui::Image& image) {
    scaledImage = image;
    addPhoto_->setHidden(true);
    photo_->setImage(image);  // the place itself is round
}

void ChatCreateGroupVC::removeProfilePhoto() {
    scaledImage.reset();
    addPhoto_->setHidden(false);
    photo_->setImage(std::nullopt);
}

void ChatCreateGroupVC::nextAction() {
    std::string name = trimGroupName(name_->text());
    if (name.empty()) return;  // the button is off meanwhile; a key press must not pass either
    // Photo and callback are copied, like the name, so the closure does not depend on this screen.
    // After going back and editing, a new press of the button hands over the new values.
    auto photo = scaledImage;
    auto callback = completionCallback;
    ui::Storyboard::performSegue(kChatStoryboard, "AddMembers", *this, [name, photo, callback](ui::ViewController& d) {
        if (auto* picker = dynamic_cast<ChatSelectGroupMembersLocal*>(&d)) {
            picker->groupName = name;
            picker->profileImage = photo;
            picker->completionCallback = callback;
        }
    });
}

void ChatCreateGroupVC::cancelAction() {
    view()->endEditing(true);
    if (!completionCallback) return;
    // Copied because the completion may run when this screen has already been released.
    auto callback = completionCallback;
    dismissViewControllerAnimated(true, [callback] { callback(std::nullopt, true); });
}

// ---- members

ChatSelectGroupMembersLocal::ChatSelectGroupMembersLocal() : cellConfigurator_(*this) {}

ChatSelectGroupMembersLocal::~ChatSelectGroupMembersLocal() = default;

void ChatSelectGroupMembersLocal::loadView() {
    ui::ViewController::loadView();
    searchBar_ = std::make_shared<ui::SearchBar>(ui::Rect(0, 0, view()->bounds().width(), ui::SearchBar::kHeight));
    searchBar_->setAutoresizingMask(ui::FlexibleWidth);
    searchBar_->setAccessibilityIdentifier("searchBar");
    view()->addSubview(searchBar_);
    // The table takes what the search bar leaves of the height, and its flexible size keeps that
    // split when the view is resized.
    auto bounds = view()->bounds();
    tableView_ = std::make_shared<ui::TableView>(
        ui::Rect(0, ui::SearchBar::kHeight, bounds.width(), bounds.height() - ui::SearchBar::kHeight));
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("membersTable");
    tableView_->setRowHeight(56);
    view()->addSubview(tableView_);
    emptyLine_ = addEmptyListLine(*view(), *tableView_, ChatLocal::translate("NoContactsFound"), "noContactsFound");
}

void ChatSelectGroupMembersLocal::viewDidLoad() {
    // An engine set from outside before the view loads wins; otherwise the shared one is used.
    engine_ = engine ? engine : chatEngine();
    setTitle(ChatLocal::translate("add members"));
    navigationItem().setTitle(title());
    users.clear();
    searchBar_->setDelegate(this);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    members.clear();
    ui::WeakSelf weak(*this);
    create_ = ui::BarButtonItem::withTitle(ChatLocal::translate("create"), [weak] {
        if (auto s = weak.lock()) s->createGroupAction();
    });
    create_->setAccessibilityIdentifier("create");
    navigationItem().setRightBarButtonItem(create_);
    searchBar_->searchField().setPlaceholder(ChatLocal::translate("contact name"));
    // Row for a search result. It has no button, as the whole row is tapped to add the person.
    tableView_->registerCell("UserCell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "UserCell");
        taggedLabel(cell->contentView(), 2, ui::Rect(16, 6, 280, 24), 17);
        taggedLabel(cell->contentView(), 3, ui::Rect(16, 30, 280, 18), 13);
        return cell;
    });
    tableView_->registerCell("UserMemberCell", [] {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "UserMemberCell");
        taggedLabel(cell->contentView(), 2, ui::Rect(16, 6, 200, 24), 17);
        taggedLabel(cell->contentView(), 3, ui::Rect(16, 30, 200, 18), 13);
        auto remove = std::make_shared<ui::Button>(ui::ButtonType::System);
        remove->setTag(4);
        // 96 is the button's width of 84 plus a margin of 12. In a row 320 wide it starts at 224,
        // just right of the labels, which end at 216; the flexible left margin holds it to the
        // right edge in wider rows.
        remove->setFrame(ui::Rect(cell->contentView().bounds().width() - 96, 12, 84, 32));
        remove->setAutoresizingMask(ui::FlexibleLeftMargin);
        cell->contentView().addSubview(remove);
        cell->setSelectionStyle(ui::CellSelectionStyle::None);
        return cell;
    });
    // Chosen members are shown first and are not selectable. Selection is turned on when search
    // results arrive and off again in dismissUsersMode.
    tableView_->setAllowsSelection(false);
    searchBar_->becomeFirstResponder();
    // Must come after create_ is made and placed in the bar; with no members yet it turns the
    // button off.
    enableCreateButton();
}

void ChatSelectGroupMembersLocal::viewWillDisappear(bool animated) {
    ui::ViewController::viewWillDisappear(animated);
    // Back to the name step.
    if (auto* nav = navigationController()) {
        const auto& stack = nav->viewControllers();
        // Disappearing alone does not mean the screen is finished, as another screen may just be
        // covering it. Only when it has left the navigation stack is the pending search dropped.
        if (std::find(stack.begin(), stack.end(), shared_from_this()) == stack.end()) disposeResources();
    }
}

std::string ChatSelectGroupMembersLocal::prepareTextToSearch(const std::string& text) {
    // Uses the rule of the user selection screen, so that the same typed text is searched alike in
    // both places.
    return ChatSelectUserLocalVC::prepareTextToSearch(text);
}

void ChatSelectGroupMembersLocal::searchBarTextDidChange(ui::SearchBar&, const std::string& text) {
    // Two changes in one pass may raise the counter from 4 to 5 and then 6. Both queued blocks
    // run, but the first still holds 5 and does nothing; only the second searches. Raising it
    // before the empty check also stops a queued search from refilling a list that was just
    // cleared.
    unsigned generation = ++searchGeneration_;  // voids a search still pending
    if (prepareTextToSearch(text).empty()) {
        dismissUsersMode();
        return;
    }
    // Changes made in one pass of the run loop lead to one search.
    ui::WeakSelf weak(*this);
    weak.onMain([generation](ChatSelectGroupMembersLocal& s) {
        if (s.searchGeneration_ == generation) s.userPaused();
    });
}

void ChatSelectGroupMembersLocal::userPaused() {
    // Read from the bar at this moment, not passed along from the change event, so the search uses
    // the latest text.
    textToSearch = prepareTextToSearch(searchBar_->text());
    if (!engine_ || !engine_->contactsDB()) return;
    std::string me = engine_->loggedUser() ? engine_->loggedUser()->userId.value_or("") : "";
    ui::WeakSelf weak(*this);
    // The text is a bound value of the store's query: quotes, "%" and "_" match themselves.
    engine_->contactsDB()->searchContactsByFullnameSynchronized(textToSearch, [weak,
                                                                               me](const std::vector<ChatUser>& found) {
        weak.onMain([me, found](auto& s) {
            // The captured list is const inside this closure, so removal needs a copy.
            auto results = found;
            // The signed-in member is left out of the results because createGroupAction adds that
            // id itself; choosing it here would put it in the list twice.
            auto mine = std::find_if(results.begin(), results.end(), [&](const ChatUser& u) { return u.userId == me; });
            if (mine != results.end()) {
                results.erase(mine);
                pf::logLine("Admin user " + me + " removed.");
            }
            s.users = std::move(results);
            // Both this flag and the list have to be set before reloadRows, which reads them to
            // fill the table and to show or hide the empty line.
            s.nobodyFound_ = s.users.empty();
            s.tableView_->setAllowsSelection(true);
            s.reloadRows();
        });
    });
}

// Returns the table to the chosen members, after the text is emptied or a result is picked. The
// results are cleared before the reload so that the rows are built from the members.
void ChatSelectGroupMembersLocal::dismissUsersMode() {
    users.clear();
    nobodyFound_ = false;
    reloadRows();
    searchBar_->setText("");
    tableView_->setAllowsSelection(false);
}

// Call this after changing the results, the members or nobodyFound_, so that the table and the
// empty line stay in step.
void ChatSelectGroupMembersLocal::reloadRows() {
    tableView_->reloadData();
    // With chosen members on screen the list is not blank; they stand for the empty search.
    emptyLine_->setHidden(!nobodyFound_ || !members.empty());
}

int ChatSelectGroupMembersLocal::numberOfRowsInSection(ui::TableView&, int) {
    // The configurator indexes the same list by the same test. If the two differed, a row number
    // could run past the end of the shorter list.
    return int(searchMode() ? users.size() : members.size());
}

std::shared_ptr<ui::TableViewCell> ChatSelectGroupMembersLocal::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                     ui::IndexPath indexPath) {
    return cellConfigurator_.configureCellAtIndexPath(tableView, indexPath);
}

bool ChatSelectGroupMembersCellConfigurator::userIsMember(const ChatUser& user) const {
    // Compares ids, since a search result and a chosen member are separate copies. Two users
    // without an id count as the same person.
    return std::any_of(vc_.members.begin(), vc_.members.end(), [&](const ChatUser& m) { return m.userId == user.userId; });
}

std::shared_ptr<ui::TableViewCell> ChatSelectGroupMembersCellConfigurator::configureCellAtIndexPath(
    ui::TableView& tableView, ui::IndexPath indexPath) {
    bool search = vc_.searchMode();
    // The row is not checked against the list's size, so each change to either list needs a reload
    // before the table asks for rows again.
    const ChatUser& user = search ? vc_.users[std::size_t(indexPath.row)] : vc_.members[std::size_t(indexPath.row)];
    auto cell = tableView.dequeueReusableCell(search ? "UserCell" : "UserMemberCell", indexPath);
    if (auto* name = dynamic_cast<ui::Label*>(cell->viewWithTag(2))) name->setText(user.fullname());
    if (auto* id = dynamic_cast<ui::Label*>(cell->viewWithTag(3))) id->setText(user.userId.value_or(""));
    cell->setAccessibilityLabel(user.fullname());
    if (search) {
        // Someone already chosen stays in the results, ticked and not tappable. Each property is
        // set in both cases because a reused row may carry the state of another person.
        bool chosen = userIsMember(user);
        cell->setAccessoryType(chosen ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
        cell->setSelectionStyle(chosen ? ui::CellSelectionStyle::None : ui::CellSelectionStyle::Default);
        cell->setUserInteractionEnabled(!chosen);
        return cell;
    }
    if (auto* remove = dynamic_cast<ui::Button*>(cell->viewWithTag(4))) {
        remove->setTitle(ChatLocal::translate("remove"));
        remove->setAccessibilityIdentifier("remove " + user.userId.value_or(""));
        remove->removeAllTargets();  // a reused row serves another member now
        // The closure keeps the id, not the row: once row 0 is removed, the former row 1 moves up
        // and a stored number would point to the wrong person.
        std::string id = user.userId.value_or("");
        remove->addTarget(ui::TouchUpInside, [weak = ui::WeakSelf(vc_), id](ui::Control&) {
            if (auto s = weak.lock()) s->removeButtonPressed(id);
        });
    }
    return cell;
}

void ChatSelectGroupMembersLocal::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    // Ignores taps outside search, and a tap whose row no longer exists because the results have
    // become shorter.
    if (!searchMode() || indexPath.row >= int(users.size())) return;
    ChatUser user = users[std::size_t(indexPath.row)];
    if (cellConfigurator_.userIsMember(user)) return;
    addGroupMember(user);
    dismissUsersMode();
}

// Does not look for duplicates; the caller has to check userIsMember first.
void ChatSelectGroupMembersLocal::addGroupMember(const ChatUser& user) {
    members.push_back(user);
    enableCreateButton();
    reloadRows();
}

void ChatSelectGroupMembersLocal::removeButtonPressed(const std::string& userId) {
    // Searches from the back, so if an id occurred twice the later entry would go. The userId may
    // refer to the id held by the pressed button's target, which reloadRows can cause to be
    // replaced, so do not read it after the reload.
    auto last = std::find_if(members.rbegin(), members.rend(), [&](const ChatUser& m) { return m.userId == userId; });
    if (last == members.rend()) {
        pf::logLine("ERROR: username_found_at_index can't be -1");
        return;
    }
    // Turns the reverse iterator into a forward one. In a, b, c with b found, the next reverse
    // step stands on a, and its base is the element after that, b.
    members.erase(std::next(last).base());
    reloadRows();
    enableCreateButton();
}

void ChatSelectGroupMembersLocal::enableCreateButton() {
    // One chosen person is enough; the signed-in member is added later and does not count here.
    setRightButtonEnabled(*this, create_, !members.empty());
}

void ChatSelectGroupMembersLocal::createGroupAction() {
    // Without a callback, a chosen member or a signed-in user with an id, the press has no effect
    // and no overlay appears.
    if (!completionCallback || members.empty()) return;
    if (!engine_ || !engine_->loggedUser() || !engine_->loggedUser()->userId) return;
    const std::string me = *engine_->loggedUser()->userId;
    std::vector<std::string> ids;
    for (const auto& m : members) ids.push_back(m.userId.value_or(""));
    // The creator belongs to the group too: choosing u1 and u2 while signed in as u9 gives u1, u2,
    // u9.
    ids.push_back(me);
    ChatGroup group(engine_->newGroupId(), groupName);
    group.members = ChatGroup::membersArray2Dictionary(ids);
    group.owner = me;
    group.user = me;
    group.createdOn = pf::now().secondsSince1970();
    showWaiting(ChatLocal::translate("Creating group"));
    // The flow finishes even when the member leaves the screen meanwhile.
    auto self = std::static_pointer_cast<ChatSelectGroupMembersLocal>(shared_from_this());
    engine_->createGroup(group, [self](const ChatGroup& created, const pf::OptError& error) {
        // The overlay, the alert and the dismissal are screen work, so the engine's answer is
        // moved to the main queue first.
        pf::mainQueue().async([self, created, error] {
            if (error) {
                // After a failure the screen stays open with its name, photo and members, so the
                // button can be pressed again. That attempt asks for a new group id.
                self->hideWaiting();
                self->alert(ChatLocal::translate("Group creation error"));
                return;
            }
            auto picture = self->profileImage ? ChatImageViewUtil::fromUiImage(*self->profileImage) : std::nullopt;
            // With no photo, or one that cannot be converted, there is nothing to upload and the
            // flow ends here.
            if (!picture) return self->dismiss(created);
            // The overlay stays up while the photo goes to the group's id.
            self->engine_->uploadProfileImage(
                *picture, created.groupId.value_or(""),
                [self, created](const std::optional<std::string>& address, const pf::OptError& uploadError) {
                    pf::mainQueue().async([self, created, address, uploadError] {
                        pf::logLine("Image uploaded. Download url: " + address.value_or(""));
                        // The group already exists by now, so a failed upload is only logged and
                        // the flow still ends with the group handed to the callback.
                        if (uploadError) pf::logLine("Error during image upload.");
                        self->photoUploaded(created, address);
                    });
                });
        });
    });
}

// Puts the local picture into the cache under two keys, the returned address and the thumbnail
// address derived from the group's id, so that views looking up either can find it without a
// download. An address that is missing or yields no key is skipped, and without a cache only the
// dismissal remains.
void ChatSelectGroupMembersLocal::photoUploaded(const ChatGroup& group, const std::optional<std::string>& address) {
    auto cache = engine_->imageCache();
    auto picture = profileImage ? ChatImageViewUtil::fromUiImage(*profileImage) : std::nullopt;
    if (cache && picture) {
        if (auto key = address ? ChatDiskImageCache::urlAsKey(*address) : std::nullopt) cache->addImageToCache(*picture, *key);
        auto thumb = profileThumbImageURLOf(engine_->info(), group.groupId.value_or(""));
        if (auto key = thumb ? ChatDiskImageCache::urlAsKey(*thumb) : std::nullopt) {
            cache->addImageToCache(*picture, *key);
            cache->getCachedImage(*key, 120, true);  // derives the list's round variant now
        }
    }
    dismiss(group);
}

void ChatSelectGroupMembersLocal::dismiss(const ChatGroup& group) {
    // The overlay may be attached to the window and not to this view, so it would outlast the
    // screen if it were not hidden first.
    hideWaiting();
    disposeResources();
    auto callback = completionCallback;
    dismissViewControllerAnimated(true, [callback, group] {
        if (callback) callback(group, false);
    });
}

void ChatSelectGroupMembersLocal::CancelAction() {
    disposeResources();
    if (!completionCallback) return;
    auto callback = completionCallback;
    dismissViewControllerAnimated(true, [callback] { callback(std::nullopt, true); });
}

void ChatSelectGroupMembersLocal::disposeResources() {
    // The rows start no picture downloads; a pending search is dropped.
    ++searchGeneration_;
}

void ChatSelectGroupMembersLocal::showWaiting(const std::string& text) {
    // The window is preferred so that the overlay also covers the navigation bar and its buttons
    // during creation; the view serves when it is in no window.
    ui::View* host = view()->window() ? static_cast<ui::View*>(view()->window()) : view().get();
    // Hiding takes the overlay off its superview, so one without a superview is spent and a new
    // one is made. One still attached is shown again, and either way the text is renewed.
    if (!hud_ || !hud_->superview()) {
        hud_ = ui::ProgressHUD::showHUDAddedTo(*host, true);
        hud_->setAccessibilityIdentifier("waiting");
        hud_->setRemoveFromSuperviewOnHide(true);
    } else {
        hud_->show(true);
    }
    hud_->setLabelText(text);
}

void ChatSelectGroupMembersLocal::hideWaiting() {
    if (hud_) hud_->hide(true);
}

void ChatSelectGroupMembersLocal::alert(const std::string& text) {
    auto alert = ui::AlertController::alertControllerWithTitle(text, "", ui::AlertControllerStyle::Alert);
    // The action has no handler: closing the alert returns to the screen as it was.
    alert->addAction(ui::AlertAction::actionWithTitle("OK", ui::AlertActionStyle::Default));
    presentViewController(alert, true);
}

}  // namespace chat
