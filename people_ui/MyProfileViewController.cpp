/*
 * Fills a grouped table from a working copy of the signed-in member's details and routes each
 * tapped row to a text editor, the specialization picker, the picture picker or logout. Editors
 * and pickers write into the working copy through callbacks and reload the table, while the
 * details fetched from the logged-in user manager stay beside it as the baseline for change
 * checks. Save compares the two to find emptied fields, then hands a further copy and the new
 * picture bytes to the manager. A successful save runs initialize again, which drops the picture
 * bytes and rebuilds both sides; initialize must have run before rows are built or anything is
 * saved.
 */
#include "people_ui/MyProfileViewController.h"

#include <set>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyImageResize.h"
#include "screen_parts/MyModifierStringViewController.h"
#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/media/image_tools.h"
#include "platform/media/pickers.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

namespace {

using Details = MyHV_User_Public_Details;

// The text rows: their keys, their field and their editor.
struct TextRow {
    const char* titleKey;
    const char* placeholderKey;
    // Getter and setter are member pointers, so one code path can show and edit each text field;
    // they are applied to the working copy's details.
    const pf::Json& (Details::*get)() const;
    void (Details::*set)(pf::Json);
    // Chooses the editor: true opens the multi-line one, false the one-line one.
    bool multiLine;
};

// Maps a section to its text row, or nullptr for a section that isn't edited as text. Rows are
// stored from Name onwards, so City (5) reads rows[5 - 1], the fifth entry. The null entry at
// index 3 keeps City aligned with the enum, and the check below keeps it from being returned.
const TextRow* textRow(int section) {
    static const TextRow rows[] = {
        {"strlocProfileName", "strlocProfileNamePlaceHolder", &Details::firstname, &Details::setFirstname, false},
        {"strlocProfileSurname", "strlocProfileSurnamePlaceHolder", &Details::lastname, &Details::setLastname, false},
        {"strlocProfileAffiliation", "strlocProfileAffiliationPlaceHolder", &Details::affiliation,
         &Details::setAffiliation, true},
        {nullptr, nullptr, nullptr, nullptr, false},  // specialization: the picker
        {"strlocProfileCity", "strlocProfileCityPlaceHolder", &Details::city, &Details::setCity, false},
    };
    if (section < MyProfileViewController::Name || section > MyProfileViewController::City ||
        section == MyProfileViewController::Specialization)
        return nullptr;
    return &rows[section - MyProfileViewController::Name];
}

// Indexed by Section, so the order and the seven entries must follow the enum up to kSectionCount.
const char* const kProfileHeaderKeys[] = {"strlocProfilePicture",     "strlocProfileName",           "strlocProfileSurname",
                                   "strlocProfileAffiliation", "strlocProfileSpecialization", "strlocProfileCity",
                                   "strlocProfileInfo"};

// A value that isn't a JSON string, null included, gives nullopt, so callers treat it like a
// missing text instead of failing on the conversion.
std::optional<std::string> jsonText(const pf::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
}

// Turns the stored specialization id into its display name. Without a manager or an id the result
// is "", which the row shows as its placeholder.
std::string specializationName(const Details& details) {
    auto manager = MyPendrake::specializationManager();
    auto id = jsonText(details.specialization());
    return manager && id ? manager->getSpecializationNameWithId(*id) : "";
}

}  // namespace

MyProfileViewController::MyProfileViewController() = default;
MyProfileViewController::~MyProfileViewController() = default;

// The callbacks hold this weak pointer so that a pending save, picker or alert doesn't keep the
// screen alive. shared_from_this needs a shared_ptr owner, so this can't be called from the
// constructor.
std::weak_ptr<MyProfileViewController> MyProfileViewController::weakSelf() {
    return std::static_pointer_cast<MyProfileViewController>(shared_from_this());
}

void MyProfileViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyProfileViewController::onClick_LeftButton));
    screen_->header().setRightAction(ui::Localized("strlocSave"),
                                     weakAction(*this, &MyProfileViewController::onClick_RightButton));
    screen_->header().rightButton().setAccessibilityIdentifier("saveButton");
    setView(screen_);
}

void MyProfileViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strlocUsers_Profile_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MyProfilePictureTableViewCell>(MyProfilePictureTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
    initialize();
}

// Starts a fresh editing session, at load and again after a successful save. Anything unsaved is
// discarded here, so it must not run after a failed save.
void MyProfileViewController::initialize() {
    imageData_.reset();
    thumbnailData_.reset();
    toSave_ = std::make_shared<MyHV_User_Public>();
    toSave_->setRecordServices(MyPendrake::recordServices());  // the member's record, saved through its session
    // The working copy gets a Details object of its own. Sharing the current user's object would
    // make each edit change the baseline too, and isSomethingToSave would find no difference.
    toSave_->setDetails(std::make_shared<Details>());
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->userLoggedManager() : nullptr;
    currentUser_ = logged ? logged->getUserLoggedPublic() : nullptr;
    // With no logged-in user or no details the working copy stays blank, and the rows show their
    // placeholders.
    if (currentUser_ && currentUser_->details()) toSave_->details()->copy(*currentUser_->details());
    reloadData();
}

void MyProfileViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    reloadData();
}

void MyProfileViewController::reloadData() {
    if (tableView_) tableView_->reloadData();
}

// A newly chosen picture counts as a change without any comparison. Otherwise the five editable
// fields are compared as JSON values with the current user's details, or with blank details when
// there are none. The e-mail is left out because no row edits it.
bool MyProfileViewController::isSomethingToSave() const {
    if (imageData_) return true;
    static const Details empty;
    const Details& now = *toSave_->details();
    const Details& before = currentUser_ && currentUser_->details() ? *currentUser_->details() : empty;
    for (auto get : {&Details::firstname, &Details::lastname, &Details::affiliation, &Details::specialization,
                     &Details::city})
        if ((now.*get)() != (before.*get)()) return true;
    return false;
}

std::string MyProfileViewController::titleForHeaderInSection(ui::TableView&, int section) {
    // The bounds check protects the array lookup; a section outside the enum gets no title.
    return section >= 0 && section < kSectionCount ? ui::Localized(kProfileHeaderKeys[section]) : "";
}

std::string MyProfileViewController::titleForFooterInSection(ui::TableView&, int section) {
    return section == Info ? ui::Localized("strlocProfileLogoutMessage") : "";
}

double MyProfileViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    return indexPath.section == Picture ? 100 : ui::TableView::automaticDimension;
}

// Builds rows from the working copy, so edits show before they are saved. The picture has a cell
// class of its own; the other rows share one label cell and differ in text, colour and accessory.
std::shared_ptr<ui::TableViewCell> MyProfileViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                  ui::IndexPath indexPath) {
    const Details& details = *toSave_->details();
    if (indexPath.section == Picture) {
        auto cell = tableView.dequeueReusableCell(MyProfilePictureTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        auto* picture = dynamic_cast<MyProfilePictureTableViewCell*>(cell.get());
        if (!picture) return cell;
        picture->label().setText(ui::Localized("strlocProfilePicturePlaceHolder"));
        picture->setAccessibilityLabel(ui::Localized("strlocProfilePicturePlaceHolder"));
        // A picture chosen but not yet saved wins over the stored one. After a successful save
        // imageData_ is empty again and the picture comes from the details.
        if (imageData_) {
            picture->setImage(ui::Image::fromBytes(*imageData_));
        } else {
            picture->setPlaceholderThenPictureOf(&details);
        }
        picture->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    }
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get());
    if (!row) return cell;
    // Colour and accessory are set for each row because cells are reused: a cell that last showed
    // the red logout row without an arrow may now serve the city.
    row->myLabel().setTextColor(ui::Color::blackColor());
    row->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
    std::string text;
    if (const TextRow* field = textRow(indexPath.section)) {
        auto value = jsonText((details.*field->get)());
        // A missing and an empty value both show the placeholder, so a cleared field looks like
        // one that was never filled.
        text = MyUtils::isStringEmptyOrNull(value) ? ui::Localized(field->placeholderKey) : *value;
    } else if (indexPath.section == Specialization) {
        std::string name = specializationName(details);
        text = name.empty() ? ui::Localized("strlocProfileSpecializationPlaceHolder") : name;
    } else if (indexPath.section == Info && indexPath.row == 0) {
        text = ui::formatString("Email:\n%@", {jsonText(details.email()).value_or("")});
        row->setAccessoryType(ui::AccessoryType::None);
    } else if (indexPath.section == Info) {
        text = "Logout";
        row->myLabel().setTextColor(ui::Color::redColor());
        row->setAccessoryType(ui::AccessoryType::None);
    }
    row->setMyLabelText(text);
    // Editable rows are announced with their section title before the value, since the label alone
    // doesn't say which field it is. The e-mail and logout rows are read as they stand.
    row->setAccessibilityLabel(indexPath.section < Info ? ui::Localized(kProfileHeaderKeys[indexPath.section]) + ": " + text
                                                        : text);
    return cell;
}

void MyProfileViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    switch (indexPath.section) {
        case Picture:
            return profilePictureButtonPressed();
        case Specialization:
            return chooseSpecialization();
        case Info:
            // Row 0 of this section is the e-mail, which can't be edited, so tapping it does
            // nothing.
            if (indexPath.row == 1) logout();
            return;
        default:
            return editField(indexPath.section);
    }
}

// Opens the editor for one text row, starting from the working copy's value. A section without a
// text row is ignored.
void MyProfileViewController::editField(int section) {
    const TextRow* field = textRow(section);
    if (!field) return;
    auto current = jsonText((toSave_->details().get()->*field->get)());
    std::shared_ptr<MyModifierStringViewControllerBase> editor;
    std::string title = ui::Localized(field->titleKey), pageTitle = ui::Localized(field->placeholderKey);
    if (field->multiLine) {
        editor = std::make_shared<MyModifierStringViewController>(current, title, pageTitle);
    } else {
        editor = std::make_shared<MyModifierStringOneLineViewController>(current, title, pageTitle);
    }
    auto set = field->set;
    // The editor's save changes the working copy only; the profile itself is written by the
    // screen's own save button. An emptied text is stored as an empty string, which
    // onClick_RightButton later detects. If this screen is gone, the edit is dropped.
    editor->setSavedPressed([weak = weakSelf(), set](const std::string& text) {
        auto self = weak.lock();
        if (!self) return;
        (self->toSave_->details().get()->*set)(text);
        self->reloadData();
    });
    pushScreen(*this, editor);
}

// Offers the ids and names from the manager as two parallel lists, with the current id preselected
// if there is one. Without a manager the tap does nothing.
void MyProfileViewController::chooseSpecialization() {
    auto manager = MyPendrake::specializationManager();
    if (!manager) return;
    auto current = jsonText(toSave_->details()->specialization());
    auto picker = std::make_shared<MyPickerStringMultiValueKeyViewController>(
        current ? std::vector<std::string>{*current} : std::vector<std::string>{}, manager->getAllSpecializationIds(),
        manager->getAllSpecializationNames(), ui::Localized("strlocProfileSpecializationPlaceHolder"), true);
    picker->setSavedPressed([weak = weakSelf()](const std::vector<std::string>& ids) {
        auto self = weak.lock();
        if (!self) return;
        // Only the first id is kept, as the profile holds a single specialization. An empty choice
        // leaves the previous one in place.
        if (!ids.empty()) self->toSave_->details()->setSpecialization(ids.front());
        self->reloadData();
    });
    pushScreen(*this, picker);
}

// The logout callback captures nothing, so it doesn't depend on this screen, which is popped
// first.
void MyProfileViewController::logout() {
    popScreen(*this);
    if (auto login = MyPendrake::loginManager()) login->logout([](pf::OptError) {});
}

void MyProfileViewController::onClick_LeftButton() {
    if (isSomethingToSave()) return createConfirmClose();
    popScreen(*this);
}

void MyProfileViewController::createConfirmClose() {
    auto alert = ui::AlertController::alertControllerWithTitle(
        ui::Localized("strlocConfirmClose"), ui::Localized("strlocConfirmCloseMessage"), ui::AlertControllerStyle::Alert);
    alert->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    alert->addAction(ui::AlertAction::actionWithTitle(ui::Localized("strlocConfirmClose"), ui::AlertActionStyle::Default,
                                                      [weak = weakSelf()](ui::AlertAction&) {
                                                          // Leaving needs no clean-up: the edits live in this
                                                          // controller's working copy and were not written to
                                                          // the current user.
                                                          if (auto self = weak.lock()) popScreen(*self);
                                                      }));
    alert->popoverPresentationController().barButtonItem = navigationItem().rightBarButtonItem();
    alert->popoverPresentationController().sourceView = view().get();
    ui::AlertController::showAlert(alert);
    alert->view()->setTintColor(ui::Color::blueColor());
}

void MyProfileViewController::onClick_RightButton() {
    // What the member emptied: the city and affiliation are saved empty; a name is never cleared, so an
    // emptied one is refused here rather than told saved.
    const Details& now = *toSave_->details();
    // True when the field has text in the current user's details but none in the working copy. A
    // stored city "Rome" edited to "" counts as emptied; a city that was blank before doesn't, nor
    // does anything when no current details exist.
    auto emptiedField = [&](const pf::Json& (Details::*get)() const) {
        return MyUtils::isStringEmptyOrNull(jsonText((now.*get)())) && currentUser_ && currentUser_->details() &&
               !MyUtils::isStringEmptyOrNull(jsonText((currentUser_->details().get()->*get)()));
    };
    if (emptiedField(&Details::firstname) || emptiedField(&Details::lastname))
        return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocProfileNameNeeded"));
    // The names of cleared fields travel beside the details, so the manager is told that these
    // blanks are deliberate.
    std::set<std::string> emptied;
    if (emptiedField(&Details::city)) emptied.insert("city");
    if (emptiedField(&Details::affiliation)) emptied.insert("affiliation");
    hud_.showHUD(*view(), ui::Localized("strlocSaving"));
    auto data = MyPendrake::dataManager();
    auto logged = data ? data->userLoggedManager() : nullptr;
    // The indicator is already up, so this early exit has to take it down again.
    if (!logged) return hud_.hideHUD();
    // The manager merges into the stored row; the working copy stays ours for a retry.
    auto details = std::make_shared<Details>();
    details->copy(*toSave_->details());
    logged->updateUserPublicDetails(details, imageData_, thumbnailData_, [weak = weakSelf()](pf::OptError error) {
        // The result is moved to the main queue before any UI is touched. On error the working
        // copy and picture bytes are left alone for another try; on success initialize reads the
        // current user afresh. The indicator is hidden in both cases.
        pf::mainQueue().async([weak, error] {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
            } else {
                alertWithTitle(ui::Localized("strlocAlertSuccessTitle"), ui::Localized("strlocSaveDone"));
                self->initialize();
            }
            self->hud_.hideHUD();
        });
    }, std::move(emptied));
}

// Picks a file, loads it and opens a circular crop with this controller as delegate. The picture
// is stored only when a crop callback arrives, so stopping earlier changes nothing. No path ends
// quietly, while a file that can't be loaded shows an error.
void MyProfileViewController::profilePictureButtonPressed() {
    media::Pickers::pick(*this, media::PickerKind::PictureLibrary, [weak = weakSelf()](std::optional<std::string> path) {
        auto self = weak.lock();
        if (!self || !path) return;
        auto image = ui::Image::fromFile(*path);
        if (!image) return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
        auto crop = std::make_shared<media::CropViewController>(media::CropStyle::Circular, *image);
        // The square ratio matches the square sizes that saveImage produces.
        crop->setAspectRatioPreset(media::AspectRatioPreset::Square);
        crop->setResetAspectRatioEnabled(false);
        crop->setAspectRatioPickerButtonHidden(true);
        crop->setDelegate(std::static_pointer_cast<media::CropViewControllerDelegate>(self));
        self->presentViewController(crop, true);
    });
}

void MyProfileViewController::cropViewControllerDidCropToImage(media::CropViewController& controller,
                                                               const ui::Image& image, ui::Rect, int) {
    cropped(controller, image);
}

void MyProfileViewController::cropViewControllerDidCropToCircularImage(media::CropViewController& controller,
                                                                       const ui::Image& image, ui::Rect, int) {
    cropped(controller, image);
}

// Both crop callbacks end here. The bytes are stored before the reload, so the picture row finds
// imageData_ set and shows the new image.
void MyProfileViewController::cropped(media::CropViewController& controller, const ui::Image& image) {
    saveImage(image);
    controller.dismissViewControllerAnimated(true);
    reloadData();
}

// Only fills the two byte buffers; nothing is uploaded until the save button passes them on. A
// later picture replaces both.
void MyProfileViewController::saveImage(const ui::Image& image) {
    using Quality = MyImageResize::InterpolationQuality;
    ui::Image large = MyImageResize::resizedImage(image, ui::Size{800, 800}, Quality::High);
    // The thumbnail is scaled from the 800 x 800 image, not from the original, so both show the
    // same crop.
    ui::Image thumbnail = MyImageResize::resizedImage(large, ui::Size{200, 200}, Quality::High);
    imageData_ = media::encodePng(large);
    thumbnailData_ = media::encodePng(thumbnail);
}
