#include "people_ui/MyContactProfileViewController.h"

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MediaCells.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "model/MyHV_Conversation.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Image.h"

namespace {

std::string text(const pf::Json& value) {
    return value.is_string() ? value.get<std::string>() : "";
}

const char* const kHeaderKeys[] = {"strlocProfileCity", "strlocProfileSpecialization", "strlocProfileAffiliation"};

}  // namespace

// The picture and two labels above the table.
class MyContactProfileViewController::Body : public ui::View {
public:
    Body(std::shared_ptr<ui::ImageView> image, std::shared_ptr<ui::Label> name, std::shared_ptr<ui::Label> line,
         std::shared_ptr<ui::TableView> table)
        : image_(std::move(image)), name_(std::move(name)), line_(std::move(line)), table_(std::move(table)) {
        for (const auto& v : {std::static_pointer_cast<ui::View>(image_), std::static_pointer_cast<ui::View>(name_),
                              std::static_pointer_cast<ui::View>(line_), std::static_pointer_cast<ui::View>(table_)})
            addSubview(v);
    }
    void layoutSubviews() override {
        double w = bounds().size.width;
        image_->setFrame(ui::Rect(16, 16, 88, 88));
        image_->makeCircular();
        name_->setFrame(ui::Rect(120, 28, std::max(0.0, w - 136), 28));
        line_->setFrame(ui::Rect(120, 60, std::max(0.0, w - 136), 36));
        table_->setFrame(ui::Rect(0, 120, w, std::max(0.0, bounds().size.height - 120)));
    }

private:
    std::shared_ptr<ui::ImageView> image_;
    std::shared_ptr<ui::Label> name_, line_;
    std::shared_ptr<ui::TableView> table_;
};

MyContactProfileViewController::MyContactProfileViewController(std::shared_ptr<MyHV_User_Public> user,
                                                               bool sendEnabled)
    : user_(std::move(user)), sendEnabled_(sendEnabled) {}

MyContactProfileViewController::~MyContactProfileViewController() = default;

void MyContactProfileViewController::loadView() {
    profileImage_ = std::make_shared<ui::ImageView>(ui::Rect(16, 16, 88, 88), memberPlaceholderPicture());
    profileImage_->setContentMode(ui::ContentMode::ScaleAspectFill);
    profileImage_->setAccessibilityIdentifier("profileImage");
    profileName_ = std::make_shared<ui::Label>();
    profileName_->setAccessibilityIdentifier("profileName");
    profileName_->setFont(ui::Font::boldSystem(20));
    profileAffiliation_ = std::make_shared<ui::Label>();
    profileAffiliation_->setAccessibilityIdentifier("profileAffiliation");
    profileAffiliation_->setNumberOfLines(2);
    profileAffiliation_->setTextColor(ui::Color::darkGrayColor());
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(
        std::make_shared<Body>(profileImage_, profileName_, profileAffiliation_, tableView_));
    screen_->header().setLeftAction(weakAction(*this, &MyContactProfileViewController::onClick_backButton));
    setView(screen_);
}

void MyContactProfileViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strlocUsers_ContactProfile_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(AutoSingleLabelTableViewCell::kReuseIdentifier);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    serveTable(*tableView_, *this);
}

void MyContactProfileViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    reloadData();
}

void MyContactProfileViewController::reloadData() {
    const auto* details = user_ ? user_->details().get() : nullptr;
    fill_ = std::make_shared<int>(0);
    if (details) {
        std::weak_ptr<int> fill = fill_;
        ui::WeakSelf weak(*this);
        details->getImageWithCompletion([weak, fill](MyHV_PicturePtr picture, pf::OptError) {
            weak.onMain([fill, picture](auto& self) {
                if (fill.expired() || !picture || !picture->data) return;
                self.profileImage_->showDecoded(picture->data, kRowPicturePoints,
                                                [](ui::ImageView& view) { view.makeCircular(); });
            });
        });
    }
    profileImage_->makeCircular();
    profileName_->setText(details ? details->fullname() : "");
    profileName_->setAccessibilityLabel(profileName_->text());
    if (user_ && user_->status()) {
        profileAffiliation_->setText(
            ui::formatString("%@: %@", {ui::Localized("strlocChat_Header_LastOnline"),
                                        user_->status()->last_online_asString()}));
    } else {
        profileAffiliation_->setText("");
    }
    tableView_->reloadData();
}

std::string MyContactProfileViewController::titleForHeaderInSection(ui::TableView&, int section) {
    return section >= 0 && section < 3 ? ui::Localized(kHeaderKeys[section]) : "";
}

std::shared_ptr<ui::TableViewCell> MyContactProfileViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                         ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(AutoSingleLabelTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* row = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get());
    if (!row) return cell;
    const auto* details = user_ ? user_->details().get() : nullptr;
    std::string value;
    switch (indexPath.section) {
        case 0:
            value = details ? text(details->city()) : "";
            break;
        case 1:
            value = details ? details->getSpecializationName() : "";
            break;
        case 2:
            value = details ? text(details->affiliation()) : "";
            break;
        default:
            value = ui::Localized("strlocUsersSendMessage");
            row->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
            break;
    }
    row->setMyLabelText(value);
    if (indexPath.section < 3) row->setAccessibilityLabel(ui::Localized(kHeaderKeys[indexPath.section]) + ": " + value);
    return cell;
}

void MyContactProfileViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) {
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (sendEnabled_ && indexPath.section == 3) sendMessage();
}

void MyContactProfileViewController::sendMessage() {
    auto data = MyPendrake::dataManager();
    auto conversations =
        data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
    const auto* details = user_ ? user_->details().get() : nullptr;
    std::string userId = details ? text(details->userId()) : "";
    if (!conversations || userId.empty()) {
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
        return;
    }
    hud_.showHUD(*view());
    ui::WeakSelf weak(*this);
    conversations->createOrOpenConversationWithUserId(
        userId, [weak](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
            weak.onMain([conversation, error](auto& self) {
                self.hud_.hideHUD();
                if (!conversation || error) {
                    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
                    return;
                }
                self.openConversation(conversation);
            });
        });
}

void MyContactProfileViewController::openConversation(const std::shared_ptr<MyHV_Conversation>& conversation) {
    if (auto navigation = screenNavigation()) navigation->openConversation(*this, conversation);
}

void MyContactProfileViewController::onClick_backButton() {
    popScreen(*this);
}
