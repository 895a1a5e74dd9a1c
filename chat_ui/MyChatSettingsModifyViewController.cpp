/*
 * Draws a two-section table from the conversation last read, overlaid with two pending edits: a
 * typed name and a chosen picture. A tap on a row opens the name editor or the picture steps;
 * their callbacks store the result in its own field and read the conversation again. That read
 * replaces only conversation_, so the pending edits survive it and each return to the screen. The
 * confirm button gathers both edits into a single write, whose answer comes back to the main queue
 * before it touches the screen.
 */
#include "chat_ui/MyChatSettingsModifyViewController.h"

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "chat_ui/MyChatCreatorViewController.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatsRowCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyPendrake.h"

using MyHV_Json::text;

namespace {

// The values are the table's section numbers, and the header promises two sections of one row
// each. The table methods test for one value and treat every other section as its counterpart, so
// a third section needs its own branch in each of them.
enum ModifySection { ModifyName = 0, ModifyPicture = 1 };
constexpr const char* kModifyPictureRowId = "bCellProfilePictureIdentifier";

}  // namespace

MyChatSettingsModifyViewController::MyChatSettingsModifyViewController(std::string conversationId)
    : conversationId_(std::move(conversationId)) {}

MyChatSettingsModifyViewController::~MyChatSettingsModifyViewController() = default;

void MyChatSettingsModifyViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    // The screen owns this header and the confirm button, so actions that held the screen strongly
    // would form a cycle and keep it alive after it closes.
    screen_->header().setLeftAction(weakAction(*this, &MyChatSettingsModifyViewController::onClick_back));
    confirmButton_ = makeMainButton("confirmButton", ui::Localized("strlocConfirm"));
    confirmButton_->addTarget(ui::TouchUpInside, [action = weakAction(
                                                      *this, &MyChatSettingsModifyViewController::updateConversation)](
                                                     ui::Control&) { action(); });
    screen_->setBottomStrip(confirmButton_, 48);
    setView(screen_);
}

void MyChatSettingsModifyViewController::viewDidLoad() {
    confirmButton_->setCornerRadius(10);
    screen_->header().pageTitle().setText(ui::Localized("strlocChatModifier"));
    // An empty optional means "not edited" to updateConversation(), which is different from a name
    // typed as blanks.
    conversationName_.reset();
    conversationImage_.reset();
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyProfilePictureTableViewCell>(kModifyPictureRowId);
    tableView_->registerClass<MyContactProfileTableViewCell>(MyContactProfileTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

void MyChatSettingsModifyViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    reloadData();
}

void MyChatSettingsModifyViewController::onClick_back() {
    popScreen(*this);
}

void MyChatSettingsModifyViewController::reloadData() {
    // The callback gets this same object back as a plain view controller, which is why the cast
    // below holds. The table is reloaded after a failed read too: the name row then falls back to
    // a typed name or to empty text, the picture row to a chosen picture or the placeholder.
    MyChatManagers::readConversation(conversationId_, *this, [](ui::ViewController& screen, auto conversation) {
        auto& self = static_cast<MyChatSettingsModifyViewController&>(screen);
        self.conversation_ = conversation;
        // Said once, not at every return from an editor.
        if (!conversation && !self.readFailed_) MyChatManagers::alertConnectionError();
        // Must come after the test above, which needs the result of the previous read. Reads that
        // go fail, fail, success, fail raise the alert at the first and the fourth.
        self.readFailed_ = !conversation;
        if (self.tableView_) self.tableView_->reloadData();
    });
}

// Uses the same blank test as updateConversation(), so the row shows a typed name only if confirm
// would save it. Without a typed name and without details the result is empty text.
std::string MyChatSettingsModifyViewController::shownName() const {
    if (conversationName_ && !isBlankName(*conversationName_)) return *conversationName_;
    return conversation_ && conversation_->details() ? text(conversation_->details()->name()) : "";
}

// Stores the text even when it is blank, which takes back an earlier edit: after "Team" and then
// two spaces, the row shows the stored name again and confirm counts no name change.
void MyChatSettingsModifyViewController::setConversationName(const std::string& name) {
    conversationName_ = name;
    reloadData();
}

void MyChatSettingsModifyViewController::setConversationImage(const ui::Image& image) {
    conversationImage_ = image;
    reloadData();
}

std::string MyChatSettingsModifyViewController::titleForHeaderInSection(ui::TableView&, int section) {
    return ui::Localized(section == ModifyName ? "strlocChatCreator_Name_Header" : "strlocChatCreator_Image_Header");
}

std::string MyChatSettingsModifyViewController::titleForFooterInSection(ui::TableView&, int section) {
    return section == ModifyName ? ui::Localized("strlocChatCreator_Name_Footer") : "";
}

double MyChatSettingsModifyViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    return indexPath.section == ModifyPicture ? 100 : ui::TableView::automaticDimension;
}

std::shared_ptr<ui::TableViewCell> MyChatSettingsModifyViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                            ui::IndexPath indexPath) {
    if (indexPath.section == ModifyName) {
        auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
        // A dequeued cell may still carry what an earlier row put in it, so it is reset before
        // anything is set.
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) row->setMyLabelText(shownName());
        cell->setAccessibilityIdentifier("nameRow");
        cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(kModifyPictureRowId, indexPath);
    MyUtils::resetCell(*cell);
    cell->setAccessibilityLabel(ui::Localized("strlocChatCreator_Image_Command"));
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(cell.get());
    if (!row) return cell;
    row->label().setText(ui::Localized("strlocChatCreator_Image_Command"));
    // A chosen picture wins over the stored one. Returning here also keeps this pass from starting
    // a thumbnail load, whose later answer would replace the choice.
    if (conversationImage_) {
        row->setImage(*conversationImage_);
        return cell;
    }
    // Stays visible until the thumbnail arrives, and for good when there are no details, no
    // picture or a picture without data. The load's error is not reported, as the placeholder is
    // answer enough.
    row->setImage(groupPicturePlaceholder());
    if (conversation_ && conversation_->details()) {
        std::weak_ptr<ui::TableViewCell> weakCell = cell;
        conversation_->details()->getThumbnailWithCompletion([weakCell](MyHV_PicturePtr picture, pf::OptError) {
            if (!picture || !picture->data) return;
            MyChatManagers::onMain([weakCell, picture] {
                auto* row = dynamic_cast<MyProfilePictureTableViewCell*>(weakCell.lock().get());
                if (!row) return;
                row->showPictureBytes(picture->data);
            });
        });
    }
    return cell;
}

void MyChatSettingsModifyViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == ModifyPicture) return profilePictureButtonPressed();
    // The editor starts from the name on show, so opening it a second time continues from the
    // pending name and not from the stored one.
    auto editor = std::make_shared<MyModifierStringViewController>(
        shownName(), ui::Localized("strlocChatCreator_Name_Command"), ui::Localized("strlocChatCreator_Name_Header"));
    ui::WeakSelf weak(*this);
    editor->setSavedPressed([weak](const std::string& text) {
        if (auto self = weak.lock()) self->setConversationName(text);
    });
    pushScreen(*this, editor);
}

void MyChatSettingsModifyViewController::profilePictureButtonPressed() {
    ui::WeakSelf weak(*this);
    // The member keeps the choice alive after this method returns, and a new tap replaces the
    // previous one. The choice owns this callback, so a strong capture of the screen would close a
    // cycle through pictureChoice_.
    pictureChoice_ = std::make_shared<MyChatPictureChoice>([weak](const ui::Image& image) {
        if (auto self = weak.lock()) self->setConversationImage(image);
    });
    pictureChoice_->start(*this);
}

void MyChatSettingsModifyViewController::updateConversation() {
    bool named = conversationName_ && !isBlankName(*conversationName_);
    // Tested before the conversation is, so a screen with nothing to save closes without an alert
    // even if its conversation could not be read.
    if (!named && !conversationImage_) return popScreen(*this);
    auto conversations = MyChatManagers::conversations();
    if (!conversation_ || !conversation_->details() || !conversations) return MyChatManagers::alertConnectionError();
    // Shown only after the early returns, because nothing but the write's completion hides it
    // again.
    hud_.showHUD(*view());
    // A copy of the details: the stored record changes only once the write succeeded.
    auto details = std::make_shared<MyHV_Conversation_Details>();
    details->setRecordServices(MyPendrake::recordServices());
    details->setFromDictionary(conversation_->details()->getDictionary(MyHV_Mode::Database));
    // A confirm with only a new picture leaves the copied name as it is. In the reverse case, a
    // new name alone, encode() below yields two empty values and no picture goes along.
    if (named) details->setName(*conversationName_);
    auto [image, thumbnail] = MyChatPictureChoice::encode(conversationImage_);
    ui::WeakSelf weak(*this);
    conversations->updateConversation(details, image, thumbnail,
                                      [weak](std::shared_ptr<MyHV_Conversation_Details>, pf::OptError error) {
                                          pf::mainOperationQueue().async([weak, error] {
                                              auto self = weak.lock();
                                              if (!self) return;
                                              // Hidden before the error is looked at, so both
                                              // outcomes free the screen. After a failure the
                                              // screen stays open with its pending edits, and
                                              // confirm can be pressed again.
                                              self->hud_.hideHUD();
                                              if (error) return MyChatManagers::alertConnectionError();
                                              popScreen(*self);
                                          });
                                      });
}
