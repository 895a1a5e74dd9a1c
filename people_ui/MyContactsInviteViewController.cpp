#include "people_ui/MyContactsInviteViewController.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "platform/ui/label.h"
#include "platform/ui/localized.h"

namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

constexpr double kButtonHeight = 48;
constexpr double kNoteHeight = 28;

// The confirm button at the bottom, with room above it for a line when the line shows.
class ConfirmStrip : public ui::View {
public:
    ConfirmStrip(std::shared_ptr<ui::Label> note, std::shared_ptr<ui::Button> button)
        : note_(std::move(note)), button_(std::move(button)) {
        addSubview(note_);
        addSubview(button_);
    }
    void layoutSubviews() override {
        double w = bounds().size.width, h = bounds().size.height;
        note_->setFrame(ui::Rect(0, 0, w, std::max(0.0, h - kButtonHeight)));
        button_->setFrame(ui::Rect(0, std::max(0.0, h - kButtonHeight), w, kButtonHeight));
    }

private:
    std::shared_ptr<ui::Label> note_;
    std::shared_ptr<ui::Button> button_;
};

}  // namespace

MyContactsInviteViewController::MyContactsInviteViewController(Mode mode, std::vector<std::string> ids)
    : MyUserListViewController("strlocUsers_ContactsInvite_Title"), mode_(mode) {
    if (mode == Mode::Group) {
        idsSelected_ = std::move(ids);
    } else {
        idsAlreadySelected_ = std::move(ids);
    }
}

std::shared_ptr<MyContactsInviteViewController> MyContactsInviteViewController::initWithIdAlreadySelected(
    std::vector<std::string> ids) {
    return std::make_shared<MyContactsInviteViewController>(Mode::Group, std::move(ids));
}

std::shared_ptr<MyContactsInviteViewController> MyContactsInviteViewController::initWithIdAlreadyInvited(
    std::vector<std::string> ids) {
    return std::make_shared<MyContactsInviteViewController>(Mode::Invitation, std::move(ids));
}

void MyContactsInviteViewController::loadView() {
    MyUserListViewController::loadView();
    confirmButton_ = makeMainButton("confirmButton", ui::Localized("strlocConfirm"));
    confirmButton_->addTarget(ui::TouchUpInside,
                              [action = weakAction(*this, &MyContactsInviteViewController::savePressed)](
                                  ui::Control&) { action(); });
    confirmNote_ = std::make_shared<ui::Label>();
    confirmNote_->setAccessibilityIdentifier("confirmNote");
    confirmNote_->setTextAlignment(ui::TextAlignment::Center);
    confirmNote_->setTextColor(ui::Color::darkGrayColor());
    confirmNote_->setFont(ui::Font::system(15));
    confirmNote_->setAdjustsFontSizeToFitWidth(true);
    confirmStrip_ = std::make_shared<ConfirmStrip>(confirmNote_, confirmButton_);
    updateConfirmNote();
}

void MyContactsInviteViewController::updateConfirmNote() {
    if (!confirmNote_) return;
    std::string note = mode_ == Mode::Group && idsSelected_.size() < 2
                           ? ui::Localized("strlocUsers_ContactsInvite_GroupMinimum")
                           : "";
    confirmNote_->setText(note);
    confirmNote_->setAccessibilityLabel(note);
    confirmNote_->setHidden(note.empty());
    screen().setBottomStrip(confirmStrip_, kButtonHeight + (note.empty() ? 0 : kNoteHeight));
}


void MyContactsInviteViewController::viewDidLoad() {
    confirmButton_->setCornerRadius(10);
    MyUserListViewController::viewDidLoad();
}

bool MyContactsInviteViewController::isSelected(const std::string& id) const {
    return contains(idsSelected_, id) || contains(idsAlreadySelected_, id);
}

void MyContactsInviteViewController::setIdClicked(const std::string& id) {
    if (contains(idsAlreadySelected_, id)) return;
    if (isSelected(id)) {
        std::erase(idsSelected_, id);
    } else {
        idsSelected_.push_back(id);
    }
    updateConfirmNote();
    reloadData();
}

std::vector<std::string> MyContactsInviteViewController::answer() const {
    std::vector<std::string> ids = idsAlreadySelected_;
    ids.insert(ids.end(), idsSelected_.begin(), idsSelected_.end());
    return ids;
}

void MyContactsInviteViewController::savePressed() {
    if (savedPressed_) savedPressed_(answer());
    popScreen(*this);
}

void MyContactsInviteViewController::decorateRow(MyContactProfileTableViewCell& cell, const MyHV_User_Public& user) {
    cell.setAccessoryType(isSelected(userIdOf(user)) ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
}

void MyContactsInviteViewController::didSelectUser(const MyUserSearch::UserPtr& user) {
    setIdClicked(userIdOf(*user));
}
