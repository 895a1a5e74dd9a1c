/*
 * Runs a small menu of table screens: a root with news rows and unread badges, a contacts screen
 * and a utilities screen. A shared base builds the header and the grouped table in loadView, and
 * setUp then registers the common row and connects the table, so loadView must come first. The
 * root listens for unread and new-post events only between appearing and disappearing, and redraws
 * itself when one arrives. Contacts, the PDF address and the switch for the third section are read
 * from server constants each time they are needed. Taps push another screen, open a web page,
 * start a mail or show the PDF.
 */
#include "content_ui/MySponsorViewController.h"

#include <QClipboard>
#include <QGuiApplication>

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "content_ui/MyPostFeeds.h"
#include "content_ui/MyPostsCommon.h"
#include "content_ui/MySectionsViewController.h"
#include "model/MyHV_Events.h"
#include "platform/foundation/dispatch.h"
#include "platform/media/mail_composer.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Pdf.h"
#include "sync/MyHV_NetworkManager.h"

// MARK: - Shared

MySponsorTableScreen::~MySponsorTableScreen() {
    // The table is shared with the header view and may outlive this screen, so it must not keep
    // pointing at a destroyed data source and delegate. It is null when loadView never ran.
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
}

void MySponsorTableScreen::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    setView(screen_);
}

// Works on screen_ and tableView_, so loadView must have run. The navigation bar is hidden because
// the screen brings its own header.
void MySponsorTableScreen::setUp(const std::string& titleKey, bool withBack) {
    pageTitle().setText(ui::Localized(titleKey));
    // Without withBack the left action is left alone: the root has already put its menu action
    // there in loadView.
    if (withBack) screen_->header().setLeftAction(weakAction(*this, &MySponsorTableScreen::onClick_back));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
}

// Without a table this does nothing, so a call that comes before loadView is harmless.
void MySponsorTableScreen::reloadData() {
    if (tableView_) tableView_->reloadData();
}

void MySponsorTableScreen::onClick_back() {
    popScreen(*this);
}

// Builds the plain text row shared by the three screens. The reused cell is reset first so nothing
// from its former row shows through, and the text doubles as its accessibility label.
std::shared_ptr<ui::TableViewCell> MySponsorTableScreen::labelRow(ui::TableView& tableView, ui::IndexPath indexPath,
                                                                  const std::string& text) {
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get())) row->setMyLabelText(text);
    cell->setAccessibilityLabel(text);
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    return cell;
}

// MARK: - Root

void MySponsorViewController::loadView() {
    // The base call creates screen_, which the lines after it use; the badge made here must exist
    // before refreshLateralMenu dereferences it.
    MySponsorTableScreen::loadView();
    screen_->header().setLeftAction(weakAction(*this, &MySponsorViewController::onClick_LateralMenu));
    buttonLeft().setTitle("\u2630");
    buttonLeft().setAccessibilityIdentifier("buttonLeft");
    buttonLeft().setAccessibilityLabel("Menu");
    badgeLateralMenu_ = makeLateralMenuBadge();
    screen_->header().addSubview(badgeLateralMenu_);
}

void MySponsorViewController::viewDidLoad() {
    refreshLateralMenu();
    setUp("strlocSponsor_Title", false);
    tableView_->registerClass<MySectionBadgeTableViewCell>(MySectionBadgeTableViewCell::kReuseIdentifier);
    reloadData();
}

// Events sent while the screen was hidden were missed, since viewWillDisappear drops the
// observers. Reloading the table and refreshing the menu button here catches up with them.
void MySponsorViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    addObservers();
    tableView_->setUserInteractionEnabled(true);
    reloadData();
    refreshLateralMenu();
}

void MySponsorViewController::viewWillDisappear(bool) {
    removeObservers();
}

void MySponsorViewController::addObservers() {
    // Dropping the old observers first keeps one of each, even if the screen appears twice without
    // disappearing in between.
    removeObservers();
    // The center is held in a member declared before the observers, so it is destroyed after them.
    // Without a center the screen still works but redraws only when it appears.
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    using Self = MySponsorViewController;
    lateralMenuListener_.emplace(
        content_ui::observeOnMain(center, MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, *this, &Self::unreadChanged));
    // The template argument is spelled out because reloadData belongs to the base class, so its
    // member pointer names a different class than *this.
    newPostListener_.emplace(content_ui::observeOnMain<MySponsorTableScreen>(center, MyHV_Events::MyHV_EVENT_POST_ADDED,
                                                                             *this, &MySponsorTableScreen::reloadData));
}

// Unread numbers appear in two places, the menu button's badge and the badges of the news rows, so
// both are refreshed.
void MySponsorViewController::unreadChanged() {
    refreshLateralMenu();
    reloadData();
}

void MySponsorViewController::removeObservers() {
    lateralMenuListener_.reset();
    newPostListener_.reset();
}

void MySponsorViewController::refreshLateralMenu() {
    refreshLateralMenuButton(buttonLeft(), *badgeLateralMenu_);
}

void MySponsorViewController::onClick_LateralMenu() {
    if (auto navigation = screenNavigation()) navigation->openLateralMenu();
}

// Needs the exact text "ENABLED"; another value, an empty one included, leaves two sections. The
// section count calls this on each query, so a changed constant shows after the next reload.
bool MySponsorViewController::withSponsorSection() const {
    return content_ui::constantValue("WITH_SPONSOR_SECTION") == "ENABLED";
}

// Gives text first, then icon: for "demo" the icon is red_circle_icon.png, for any other
// environment sponsor_logo.png.
std::pair<std::string, std::string> MySponsorViewController::sponsorNewsRow(const std::string& environment) {
    return {content_ui::sponsorNewsTitle(environment), environment == "demo" ? "red_circle_icon.png" : "sponsor_logo.png"};
}

std::shared_ptr<ui::TableViewCell> MySponsorViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                  ui::IndexPath indexPath) {
    // Row layout: section 0 is the utilities, section 1 has the administrators' news at row 0 and
    // the contacts at row 1, section 2 is the sponsors' news. didSelectRowAtIndexPath repeats this
    // mapping, so a moved row must be changed in both.
    if (indexPath.section == 0) return labelRow(tableView, indexPath, ui::Localized("strlocSponsor_Utils"));
    if (indexPath.section == 1 && indexPath.row == 1) return labelRow(tableView, indexPath, ui::Localized("strlocSponsor_Contacts"));
    auto cell = tableView.dequeueReusableCell(MySectionBadgeTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    // May be null, in which case the badges below get 0.
    auto unread = content_ui::unreadManager();
    if (auto* badge = dynamic_cast<MySectionBadgeTableViewCell*>(cell.get())) {
        if (indexPath.section == 1) {
            badge->setMyText(ui::Localized("strlocAdmin_News"));
            badge->setIcon(content_ui::pictureOrFilled("icon_circle.png", 0x74BD91));
            badge->setUnreadNum(unread ? unread->getAdminBadge() : 0);
        } else {
            auto [text, icon] = sponsorNewsRow(MyHV_NetworkManager::kRootNode);
            badge->setMyText(text);
            badge->setIcon(content_ui::pictureOrFilled(icon, 0xE74C3C));
            badge->setUnreadNum(unread ? unread->getSponsorBadge() : 0);
        }
    }
    cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    return cell;
}

void MySponsorViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section == 0) {
        pushScreen(*this, std::make_shared<MySponsorUtilsViewController>());
    } else if (indexPath.section == 1) {
        if (indexPath.row == 0) {
            pushScreen(*this, MyPostSectionViewController::initWithAdminPost());
        } else {
            pushScreen(*this, std::make_shared<MySponsorContactsViewController>());
        }
    } else {
        pushScreen(*this, std::make_shared<MySponsorNewsViewController>());
    }
}

// MARK: - Contacts

void MySponsorContactsViewController::viewDidLoad() {
    setUp("strlocSponsor_Contacts", true);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    reloadData();
}

void MySponsorContactsViewController::viewWillAppear(bool) {
    tableView_->setUserInteractionEnabled(true);
    reloadData();
}

// Falls back to the built-in address when the constant is empty or null, so the row and the mail
// have the same recipient.
std::string MySponsorContactsViewController::getContactEmail() {
    std::string value = content_ui::constantValue("CONTACTS_EMAIL");
    return MyUtils::isStringEmptyOrNull(value) ? kFallbackEmail : value;
}

std::string MySponsorContactsViewController::getContactWebsite() {
    std::string value = content_ui::constantValue("CONTACTS_WEBSITE");
    return MyUtils::isStringEmptyOrNull(value) ? kFallbackWebsite : value;
}

// Cuts every occurrence of both schemes, not just a leading one. Each search restarts from the
// front, so a scheme formed by joining the two remaining ends is cut as well.
std::string MySponsorContactsViewController::shownWebsite(std::string address) {
    for (const std::string scheme : {"https://", "http://"}) {
        for (auto at = address.find(scheme); at != std::string::npos; at = address.find(scheme)) address.erase(at, scheme.size());
    }
    return address;
}

namespace {

// Why no mail opened and what to do instead: the address, with a button that copies it.
void explainMailNotStarted(const std::string& messageKey, const std::string& address) {
    auto alert = ui::AlertController::alertControllerWithTitle(
        ui::Localized("strlocMailNotStartedTitle"), ui::LocalizedFormat(messageKey, address), ui::AlertControllerStyle::Alert);
    // The address is captured by value because the button is tapped after this function has
    // returned.
    alert->addAction(ui::AlertAction::actionWithTitle(
        ui::Localized("strlocMailCopyAddress"), ui::AlertActionStyle::Default,
        [address](ui::AlertAction&) { QGuiApplication::clipboard()->setText(QString::fromStdString(address)); }));
    alert->addAction(ui::AlertAction::actionWithTitle("Ok", ui::AlertActionStyle::Cancel));
    ui::AlertController::showAlert(alert);
}

}  // namespace

void MySponsorContactsViewController::sendEmail(const std::string& address) {
    // Handed over only when the device can send mail; otherwise the member hears why nothing opens.
    if (!media::MailComposer::canSendMail()) return explainMailNotStarted("strlocMailNotAvailable", address);
    // The dialog flag is raised just before the composer is called and lowered right after,
    // whatever the result. That result is kept so the flag is already down when the alert
    // explaining a failure appears.
    auto navigation = screenNavigation();
    if (navigation) navigation->setSystemDialogShown(true);
    bool handedOver = media::MailComposer::compose({address});
    if (navigation) navigation->setSystemDialogShown(false);
    if (!handedOver) explainMailNotStarted("strlocMailNotHandedOver", address);
}

std::string MySponsorContactsViewController::titleForHeaderInSection(ui::TableView&, int section) {
    return ui::Localized(section == 0 ? "strlocSponsor_Contacts_Msg" : "strlocSponsor_Contacts_ExtraInfo");
}

std::shared_ptr<ui::TableViewCell> MySponsorContactsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                          ui::IndexPath indexPath) {
    return labelRow(tableView, indexPath,
                    indexPath.section == 0 ? getContactEmail() : shownWebsite(getContactWebsite()));
}

void MySponsorContactsViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    // The mail row stays on this screen: it must not stay marked behind the mail or the alert.
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (indexPath.section == 0) return sendEmail(getContactEmail());
    // The page opens with the full address; the form without its scheme serves only as the title.
    std::string site = getContactWebsite();
    if (auto navigation = screenNavigation()) navigation->openWebPage(*this, site, shownWebsite(site));
}

// MARK: - Utilities

void MySponsorUtilsViewController::viewDidLoad() {
    setUp("strlocSponsor_Utils", true);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    reloadData();
}

void MySponsorUtilsViewController::viewWillAppear(bool) {
    tableView_->setUserInteractionEnabled(true);
    reloadData();
}

std::string MySponsorUtilsViewController::getUtilsTitle_00() { return "Cardiovascular risk calculator"; }
std::string MySponsorUtilsViewController::getUtilsTitle_01() { return "Drug interaction checker"; }
std::string MySponsorUtilsViewController::getUtilsTitle_02() { return "Reference note (PDF)"; }
std::string MySponsorUtilsViewController::getUtilsUrl_00() { return "https://www.mdcalc.com/"; }
std::string MySponsorUtilsViewController::getUtilsUrl_01() { return "https://www.drugs.com/drug_interactions.html"; }
// Unlike the two fixed addresses this one can be empty, which openPdf checks for.
std::string MySponsorUtilsViewController::getUtilsUrl_02() { return content_ui::constantValue(kUtilsPdfUrlConstant); }

std::shared_ptr<ui::TableViewCell> MySponsorUtilsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                       ui::IndexPath indexPath) {
    std::string titles[] = {getUtilsTitle_00(), getUtilsTitle_01(), getUtilsTitle_02()};
    // The row is capped at 2 so it cannot run past the three titles: row 1 gives the second title,
    // row 5 would give the third.
    return labelRow(tableView, indexPath, titles[std::min(indexPath.row, 2)]);
}

void MySponsorUtilsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    // Row 2 has to leave first, because the choices below treat every row other than 0 as the
    // interaction checker.
    if (indexPath.row == 2) return openPdf();
    std::string url = indexPath.row == 0 ? getUtilsUrl_00() : getUtilsUrl_01();
    std::string title = indexPath.row == 0 ? getUtilsTitle_00() : getUtilsTitle_01();
    if (auto navigation = screenNavigation()) navigation->openWebPage(*this, url, title);
}

void MySponsorUtilsViewController::openPdf() {
    std::string url = getUtilsUrl_02();
    // Checked before the HUD goes up, since on this path no completion would come to take it down
    // again.
    if (MyUtils::isStringEmptyOrNull(url)) return content_ui::alertConnectionError();
    hud_.showHUD(*view());
    // The wrapper reads the address off the main thread and presents the reader only on a written file.
    MyHV_Pdf pdf(MyMediaViewers::payloadServices());
    pdf.setFromUrl(url);
    // The user may leave before the PDF is ready, so the completion holds the screen weakly.
    ui::WeakSelf weak(*this);
    pdf.showPdf(static_cast<ui::ViewController*>(this), getUtilsTitle_02(), [weak](pf::OptError error) {
        // The completion moves to the main thread before it touches the HUD or shows an alert. The
        // HUD is hidden only if the screen still exists, while an error is reported either way.
        pf::mainQueue().async([weak, error] {
            auto self = weak.lock();
            if (self) self->hud_.hideHUD();
            if (error) content_ui::alertConnectionError();
        });
    });
}
