/*
 * Shows one group's record in fixed rows under a round photo and leads to the screens that change
 * it. After loadView has built the views, viewDidLoad picks the engine, shows the photo the cache
 * holds, asks for it by address and has the members' records resolved. Each resolution and each
 * appearance ends in setupUI, which rewrites the texts from the shared record. Callbacks hold the
 * screen weakly, except the photo upload, which keeps it alive until the answer.
 */
#include "chat_engine_ui/chat_group_info_vc.h"

#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_local.h"
#include "chat_engine/chat_manager.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine_ui/chat_group_members_vc.h"
#include "chat_engine_ui/chat_group_shared.h"
#include "chat_engine_ui/chat_synch_forwarder.h"
#include "chat_engine_ui/chat_ui_manager.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/media/picture_viewer_controller.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/storyboard.h"
#include "platform/ui/weak_self.h"
#include "platform/ui/window.h"

namespace chat {

namespace {

constexpr double kPhotoSide = 120;

// A localised format with one "%@"; a missing translation (the key itself) shows as it is.
std::string fillFormat(const std::string& key, const std::string& value) {
    std::string text = ChatLocal::translate(key);
    // Only the first "%@" is replaced. A text without one comes back unchanged, so the value is
    // then not shown at all.
    if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

}  // namespace

void ChatGroupInfoVC::loadView() {
    ui::ViewController::loadView();
    auto bounds = view()->bounds();
    tableView_ = std::make_shared<ui::TableView>(bounds, ui::TableViewStyle::Grouped);
    tableView_->setAutoresizingMask(ui::FlexibleSize);
    tableView_->setAccessibilityIdentifier("groupInfoTable");
    view()->addSubview(tableView_);
    // The header is 120 + 32 = 152 high, which leaves 16 above and below the photo. In a width of
    // 320 the photo starts at (320 - 120) / 2 = 100, and the flexible margins keep it centred when
    // the width changes.
    auto header = std::make_shared<ui::View>(ui::Rect(0, 0, bounds.width(), kPhotoSide + 32));
    photo_ = std::make_shared<ui::ImageView>(
        ui::Rect((bounds.width() - kPhotoSide) / 2, 16, kPhotoSide, kPhotoSide));
    photo_->setAutoresizingMask(ui::FlexibleLeftMargin | ui::FlexibleRightMargin);
    photo_->setContentMode(ui::ContentMode::ScaleAspectFill);
    photo_->setAccessibilityIdentifier("profilePhotoImageView");
    header->addSubview(photo_);
    // Over the photo: taps and the keyboard (Tab, Space) reach it.
    photoButton_ = std::make_shared<ui::Button>(ui::ButtonType::Custom, photo_->frame());
    photoButton_->setAutoresizingMask(ui::FlexibleLeftMargin | ui::FlexibleRightMargin);
    photoButton_->setAccessibilityIdentifier("profilePhotoButton");
    header->addSubview(photoButton_);
    tableView_->setTableHeaderView(header);
    // The cells are built once and kept, because the label accessors in the header point into them
    // by index. Changing the row order means changing those accessors, the captions and
    // didSelectRowAtIndexPath together.
    for (int row = 0; row < kRows; ++row) {
        // Rows 1 and 5 carry a fixed caption in textLabel and their value in detailTextLabel; the
        // others show their value in textLabel.
        bool captioned = row == 1 || row == 5;
        auto cell = std::make_shared<ui::TableViewCell>(
            captioned ? ui::TableViewCellStyle::Subtitle : ui::TableViewCellStyle::Default);
        cell->textLabel().setNumberOfLines(0);
        if (captioned) cell->detailTextLabel().setNumberOfLines(0);
        // Only rows 0 and 1 can lead to another screen, so the rest do not highlight when tapped.
        if (row > 1) cell->setSelectionStyle(ui::CellSelectionStyle::None);
        cells_[row] = cell;
    }
    cells_[0]->textLabel().setFont(ui::Font::boldSystem(18));
    cells_[0]->setAccessibilityIdentifier("groupNameRow");
    cells_[1]->setAccessibilityIdentifier("membersRow");
    cells_[1]->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    tableView_->setRowHeight(56);
}

void ChatGroupInfoVC::viewDidLoad() {
    engine_ = engine ? engine : chatEngine();
    // The lines below dereference the group. An empty record gives blank texts and an empty
    // profileId instead of a null access.
    if (!group) group = std::make_shared<ChatGroup>();
    setTitle(ChatLocal::translate("group info"));
    navigationItem().setTitle(title());
    cells_[1]->textLabel().setText(ChatLocal::translate("Members"));
    cells_[5]->textLabel().setText(ChatLocal::translate("Group administrator"));
    ui::WeakSelf weak(*this);
    photoButton_->setAccessibilityLabel(ChatLocal::translate("group photo"));
    photoButton_->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto s = weak.lock()) s->tapProfilePhoto();
    });
    profileId = group->groupId.value_or("");
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    setupProfileImage(profileId);
    // The message screen resolves its members into another copy; the rows need them here.
    resolveMembers();
    // Members the contacts store does not know yet show as ids; once a synchronisation has
    // brought their contacts in, their names replace the ids.
    if (auto contacts = engine_ ? engine_->contactsSynchronizer() : nullptr) {
        auto resolveAgain = [weak] {
            if (auto s = weak.lock()) s->resolveMembers();
        };
        // The screen owns the subscription and keeps the synchronizer only weakly, so that the
        // destructor can unsubscribe without prolonging the synchronizer's life.
        contactsSubscription_ = std::make_shared<ChatSynchForwarder>(nullptr, resolveAgain);
        contacts->addSynchSubscriber(contactsSubscription_);
        contacts_ = contacts;
    }
}

ChatGroupInfoVC::~ChatGroupInfoVC() {
    // Nothing is removed when the view was never loaded, when there was no synchronizer, or when
    // it has already gone.
    if (auto contacts = contacts_.lock(); contacts && contactsSubscription_)
        contacts->removeSynchSubscriber(contactsSubscription_);
}

// Works on the shared record itself and redraws once the names are in. Without an engine or a
// contacts store it does nothing, and the members row goes on showing what the record already
// holds.
void ChatGroupInfoVC::resolveMembers() {
    if (!group || !engine_ || !engine_->contactsDB()) return;
    ui::WeakSelf weak(*this);
    ChatGroup::completeGroupMembersMetadata(group, *engine_->contactsDB(), [weak] {
        if (auto s = weak.lock()) s->setupUI();
    });
}

void ChatGroupInfoVC::viewWillAppear(bool animated) {
    ui::ViewController::viewWillAppear(animated);
    // The rename and members screens change the shared record while this one is covered, so the
    // texts are rebuilt at every appearance.
    setupUI();
}

void ChatGroupInfoVC::setupProfileImage(const std::string& id) {
    photo_->makeCircular();
    auto address = engine_ ? profileImageURLOf(engine_->info(), id) : std::nullopt;
    auto cache = engine_ ? engine_->imageCache() : nullptr;
    auto key = address ? ChatDiskImageCache::urlAsKey(*address) : std::nullopt;
    // The cached photo is shown before any download so that the screen does not wait for it. With
    // no engine, address or key this shows the placeholder.
    setupCurrentProfileViewWithImage(cache && key ? ChatImageViewUtil::toUiImage(cache->getCachedImage(*key)) : std::nullopt);
    if (!cache || !address) return;
    ui::WeakSelf weak(*this);
    cache->getImage(*address, [weak](const std::string&, const std::optional<pf::image::Image>& image) {
        // A failed download answers on its own queue.
        weak.onMain([image](auto& s) { s.setupCurrentProfileViewWithImage(ChatImageViewUtil::toUiImage(image)); });
    });
}

void ChatGroupInfoVC::setupCurrentProfileViewWithImage(const std::optional<ui::Image>& image) {
    // An empty currentProfilePhoto means the placeholder is on screen. tapProfilePhoto and
    // showPhoto rely on this, so the placeholder is never opened full screen.
    currentProfilePhoto = image;
    if (image) photo_->setImage(*image);
    else resetProfilePhoto();
}

void ChatGroupInfoVC::resetProfilePhoto() { photo_->setImage(groupPhotoPlaceholder()); }

void ChatGroupInfoVC::setupUI() {
    // The label accessors dereference cells that loadView creates, so nothing may be written
    // before the view is loaded.
    if (!group || !isViewLoaded()) return;
    groupNameLabel().setText(group->name.value_or(""));
    // Until the members' records are resolved, membersFull is empty and the text is made from the
    // members map instead.
    if (!group->membersFull.empty()) {
        membersLabel().setText(groupMembersFullnamesAsStringForUI(group->membersFull));
    } else {
        membersLabel().setText(groupMembersAsStringForUI(ChatGroup::membersDictionary2Array(group->members)));
    }
    idLabel().setText("Id: " + group->groupId.value_or(""));
    createdByLabel().setText(fillFormat("group created by", group->ownerFullname()));
    createdOnLabel().setText(
        fillFormat("group created on", pf::formatDate(pf::Date::fromSeconds(group->createdOn), "dd LLLL yyyy")));
    adminLabel().setText(group->ownerFullname());
    // The arrow on the name row follows the same test as the tap in didSelectRowAtIndexPath, so it
    // appears only where a tap opens the rename screen.
    cells_[0]->setAccessoryType(signedInIsOwner() ? ui::AccessoryType::DisclosureIndicator : ui::AccessoryType::None);
    tableView_->reloadData();
}

// False whenever the engine, the signed-in user, that user's id or the group is absent; the
// owner's tools then stay closed.
bool ChatGroupInfoVC::signedInIsOwner() const {
    auto me = engine_ && engine_->loggedUser() ? engine_->loggedUser()->userId : std::nullopt;
    return me && group && group->imAdmin(*me);
}

void ChatGroupInfoVC::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    // The closures copy the pointers, not the record, so the next screen edits the same ChatGroup
    // and nothing has to be copied back.
    auto shared = group;
    auto engine = engine_;
    if (indexPath.row == 1) {
        ui::Storyboard::performSegue(kChatStoryboard, "GroupMembers", *this, [shared, engine](ui::ViewController& d) {
            if (auto* members = dynamic_cast<ChatGroupMembersVC*>(&d)) {
                members->group = shared;
                members->engine = engine;
            }
        });
    } else if (indexPath.row == 0 && signedInIsOwner()) {
        ui::WeakSelf weak(*this);
        ui::Storyboard::performSegue(kChatStoryboard, "ChangeGroupName", *this, [shared, engine, weak](ui::ViewController& d) {
            // The rename screen comes wrapped in its own navigation controller, so it is looked up
            // as that controller's first entry. If anything else arrives, it is left unconfigured.
            auto* nav = dynamic_cast<ui::NavigationController*>(&d);
            auto* rename = nav && !nav->viewControllers().empty()
                               ? dynamic_cast<ChatChangeGroupNameVC*>(nav->viewControllers().front().get())
                               : nullptr;
            if (!rename) return;
            rename->group = shared;
            rename->engine = engine;
            // The rename screen calls this after a save and after a cancel alike; it closes the
            // modal flow this screen presented.
            rename->unwindToGroupInfoVC = [weak] {
                if (auto s = weak.lock()) s->unwindToGroupInfoVC();
            };
        });
    }
}

void ChatGroupInfoVC::unwindToGroupInfoVC() { dismissViewControllerAnimated(true); }

void ChatGroupInfoVC::tapProfilePhoto() {
    // Anyone but the owner goes straight to the photo, and a tap on the placeholder does nothing.
    // The owner gets a menu, which includes the show entry only when there is a photo.
    if (!signedInIsOwner()) {
        if (currentProfilePhoto) showPhoto();
        return;
    }
    ui::WeakSelf weak(*this);
    auto self = [weak] { return weak.lock(); };
    std::optional<PhotoMenuAction> show;
    if (currentProfilePhoto) show = PhotoMenuAction{"Show Photo", false, [self] {
                                 if (auto s = self()) s->showPhoto();
                             }};
    presentGroupPhotoMenu(
        *this, *photo_, show,
        [self] {
            if (auto s = self()) s->takePhoto();
        },
        [self] {
            if (auto s = self()) s->chooseExisting();
        });
}

void ChatGroupInfoVC::showPhoto() {
    if (!currentProfilePhoto) return;
    presentViewController(std::make_shared<media::PictureViewerController>(*currentProfilePhoto), true);
}

void ChatGroupInfoVC::takePhoto() { pickPhoto(GroupPhotoSource::Camera); }

void ChatGroupInfoVC::chooseExisting() { pickPhoto(GroupPhotoSource::Library); }

void ChatGroupInfoVC::pickPhoto(GroupPhotoSource source) {
    ui::WeakSelf weak(*this);
    pickGroupPhoto(*this, source, [weak](const ui::Image& photo) {
        auto s = weak.lock();
        if (!s) return;
        s->scaledImage = photo;
        s->sendImage(photo);
    });
}

void ChatGroupInfoVC::sendImage(const ui::Image& image) {
    // The conversion comes before the overlay. If it fails, or there is no engine, the method
    // returns with nothing sent and no overlay left on screen.
    auto picture = ChatImageViewUtil::fromUiImage(image);
    if (!engine_ || !picture) return;
    // On the window the overlay also covers the navigation bar; the screen's own view serves when
    // it is not in a window.
    ui::View* host = view()->window() ? static_cast<ui::View*>(view()->window()) : view().get();
    // An overlay from an earlier upload is taken away first, since hud_ tracks only one and a
    // second would stay out of reach.
    if (hud_) hud_->removeFromSuperview();
    hud_ = ui::ProgressHUD::showHUDAddedTo(*host, true);
    hud_->setAccessibilityIdentifier("uploadOverlay");
    hud_->setRemoveFromSuperviewOnHide(true);
    // The screen stays alive until the upload has answered.
    auto self = std::static_pointer_cast<ChatGroupInfoVC>(shared_from_this());
    engine_->uploadProfileImage(*picture, profileId, [self, image](const std::optional<std::string>&, const pf::OptError& error) {
        // Hidden before the error is looked at, so that both outcomes end the busy state.
        if (self->hud_) self->hud_->hide(true);
        if (error) {
            // The member hears of it; the photo shown before and the cache stay as they were.
            pf::logLine("Error during image upload.");
            ui::AlertController::showPlainAlert(ChatLocal::translate("Group photo not changed"),
                                                ChatLocal::translate("Group photo error message"));
            return;
        }
        // The engine has already made it the group's cached photo and thumbnail.
        self->setupCurrentProfileViewWithImage(image);
    });
}

}  // namespace chat
