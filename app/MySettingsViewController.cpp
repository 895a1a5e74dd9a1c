/*
 * Serves a two-section table as its own data source and delegate, and runs a repeating timer that
 * posts numbered messages. loadView builds the table before the header view that wraps it, and
 * viewDidLoad registers the cells that the data source dequeues. A press of the header button
 * looks up a conversation and starts floodTimer_; each tick calls sendNext, which takes the next
 * number from floodNext_. The timer pointer doubles as the running flag, so a run ends through
 * stopFlood, which clears it.
 */
#include "app/MySettingsViewController.h"

#ifdef PENDRAKE_DEBUG_SCREENS
#include "screen_parts/MediaCells.h"
#include "people_ui/MyContactsViewController.h"
#include "screen_parts/MyMediaViewers.h"
#include "people_ui/MyProfileViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "chat_kit/conversation/MyConversationViewController.h"
#include "content_ui/MyPdfViewController.h"
#include "content_ui/MyTestViewController.h"
#include "model/MyHV_User_Private.h"
#include "platform/foundation/log.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Pdf.h"

MySettingsViewController::~MySettingsViewController() {
    // Covers a page destroyed without having disappeared first. The tick holds the page only
    // weakly, so a timer left running would go on firing with nothing to do.
    stopFlood();
}

void MySettingsViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setRightAction(ui::Localized("strlocSettingsFlood"),
                                     weakAction(*this, &MySettingsViewController::onClick_Save));
    screen_->header().rightButton().setAccessibilityIdentifier("floodButton");
    setView(screen_);
}

void MySettingsViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strloc_tabbar_settings"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<MyProfilePictureTableViewCell>(MyProfilePictureTableViewCell::kReuseIdentifier);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    // Comes after the registrations: the table must know both reuse identifiers before the data
    // source dequeues a cell.
    serveTable(*tableView_, *this);
}

void MySettingsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    // Asks for the rows again on each appearance, so the profile row is refilled after a visit to
    // the profile screen.
    tableView_->reloadData();
}

void MySettingsViewController::viewWillDisappear(bool) {
    // Pushing one of this page's own screens also makes it disappear, so opening a row ends a
    // running flood.
    stopFlood();
}

std::shared_ptr<ui::TableViewCell> MySettingsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    if (indexPath.section == 1) {
        // The titles stand in row order and must stay in step with the row numbers tested in
        // didSelectRowAtIndexPath: index 3 is kChatKitRow. The remainder below keeps the index
        // inside the four entries.
        const std::string kTestScreens[] = {"Video room test", "Video session test", "PDF test viewer",
                                            ui::Localized("strlocSettingsChatKit")};
        auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
        // A dequeued cell may have served another row before, so it is reset before this row's
        // text and accessory go in.
        MyUtils::resetCell(*cell);
        if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) {
            row->setMyLabelText(kTestScreens[indexPath.row % 4]);
            row->setAccessibilityLabel(kTestScreens[indexPath.row % 4]);
            row->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        }
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(MyProfilePictureTableViewCell::kReuseIdentifier, indexPath);
    fillOwnProfileRow(*cell);
    return cell;
}

void MySettingsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 1) {
        if (indexPath.row == 0) pushScreen(*this, std::make_shared<MyTestViewController>());
        if (indexPath.row == 1) pushScreen(*this, std::make_shared<MyFilesViewController>());
        if (indexPath.row == kChatKitRow) {
            // The conversation on the chat-view kit, for the same conversation the flood writes to.
            auto conversationId = floodConversationId();
            // Without an open conversation there is nothing to show, so the row raises the same
            // alert as the flood button and pushes no screen.
            if (!conversationId)
                return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
            pushScreen(*this, std::make_shared<chat_kit::MyConversationViewController>(*conversationId));
        }
        if (indexPath.row == 2) {
            MyHV_Pdf pdf(MyMediaViewers::payloadServices());
            pdf.setFromData(MyHV_Media::makeBytes(MyPdfViewController::samplePdf()));
            presentViewController(
                std::make_shared<ui::NavigationController>(std::make_shared<MyPdfViewController>(pdf)), true);
        }
        return;
    }
    pushScreen(*this, std::make_shared<MyProfileViewController>());
}

// Walks from the data manager to the logged-in user's memberships and gives nullopt as soon as a
// link is null. It holds no state and is asked again on each use, so the flood and the chat row
// follow the memberships as they are at that moment.
std::optional<std::string> MySettingsViewController::floodConversationId() {
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->userLoggedManager() : nullptr;
    auto memberships = logged ? logged->getUserLoggedPrivateConversations() : nullptr;
    if (!memberships) return std::nullopt;
    for (const auto& membership : memberships->snapshot()) {
        // The type is checked before get, which throws on a JSON value that is not a string. An
        // open membership without a string id is passed over and the search goes on.
        if (membership->status() == "OPEN" && membership->conversationId().is_string())
            return membership->conversationId().get<std::string>();
    }
    return std::nullopt;
}

void MySettingsViewController::onClick_Save() {
    // A second press during a run is ignored; otherwise it would set the numbering back to 0 and
    // replace the timer.
    if (isFlooding()) return;
    auto conversationId = floodConversationId();
    if (!conversationId) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
        return;
    }
    floodNext_ = 0;
    // The page owns the timer and the timer owns this closure, so a strong pointer here would keep
    // the page alive. The id is copied because the optional it comes from ends with this method.
    ui::WeakSelf weak(*this);
    std::string id = *conversationId;
    floodTimer_ = pf::Timer::scheduledTimer(kFloodInterval, true, [weak, id](pf::Timer&) {
        if (auto self = weak.lock()) self->sendNext(id);
    });
}

void MySettingsViewController::sendNext(const std::string& conversationId) {
    if (floodNext_ >= kFloodCount) return stopFlood();
    // The number is taken before the send and is not given back, so floodSent counts numbers used,
    // not deliveries confirmed. It runs from 0 to 2999.
    int i = floodNext_++;
    pf::logLine("Sending message rotation " + std::to_string(i));
    auto data = MyPendrake::dataManager();
    auto messages = data ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data->messagesManager()) : nullptr;
    if (!messages) return stopFlood();
    messages->sendMessageText(std::to_string(i), conversationId, [i](std::shared_ptr<MyHV_Message>, pf::OptError) {
        pf::logLine("Message Text rotation Sent " + std::to_string(i));
    });
    // Stops right after number 2999 and not one tick later. At 100 ms a tick, the 3,000 messages
    // take about 300 seconds.
    if (floodNext_ >= kFloodCount) stopFlood();
}

// May be called at any time, also with no timer. floodNext_ is left alone, so floodSent still
// tells how far the last run came until the next one starts.
void MySettingsViewController::stopFlood() {
    if (floodTimer_) floodTimer_->invalidate();
    floodTimer_.reset();
}
#endif
