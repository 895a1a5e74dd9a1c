#include "content_ui/MySectionsViewController.h"

#include <algorithm>

#include "screen_parts/MediaCells.h"
#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "content_ui/MyPostFeeds.h"
#include "content_ui/MyPostModifierViewController.h"
#include "content_ui/MyPostsCommon.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Section.h"
#include "model/MyHV_User_Public.h"
#include "platform/foundation/dispatch.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyPendrake.h"

using MyHV_Json::text;

ui::Color sectionColor(const std::string& value, ui::Color fallback) {
    if (MyUtils::isStringEmptyOrNull(value)) return fallback;
    if (value == "TRASPARENT") return ui::Color::clearColor();
    return MyUtils::colorFromHexString(value);
}

namespace {

// A section's banner before its row is laid out: a phone's width, the row's height.
constexpr ui::Size kBannerPoints{400, 180};

std::optional<ui::Image> sectionPlaceholder() {
    return content_ui::pictureOrFilled("section_empty.png", 0xDDDDDD);
}

std::shared_ptr<ui::Label> named(const char* name, double size = 14) {
    auto label = std::make_shared<ui::Label>();
    label->setAccessibilityIdentifier(name);
    label->setFont(ui::Font::system(size));
    return label;
}

// "(n)" of a counter.
std::string counterText(const pf::Json& value) {
    return "(" + std::to_string(int(MyHV_Json::int64(value))) + ")";
}

}  // namespace

// MARK: - Cells

MySectionBadgeTableViewCell::MySectionBadgeTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      iconImageView_(std::make_shared<ui::ImageView>()),
      myTextLabel_(named("myTextLabel", 16)),
      unreadLabel_(named("unreadLabel", 12)) {
    iconImageView_->setAccessibilityIdentifier("iconImageView");
    iconImageView_->setContentMode(ui::ContentMode::ScaleAspectFit);
    unreadLabel_->setTextAlignment(ui::TextAlignment::Center);
    unreadLabel_->setTextColor(ui::Color::whiteColor());
    unreadLabel_->setBackgroundColor(ui::Color::redColor());
    unreadLabel_->setHidden(true);
    contentView().addSubview(iconImageView_);
    contentView().addSubview(myTextLabel_);
    contentView().addSubview(unreadLabel_);
}

void MySectionBadgeTableViewCell::setMyText(const std::string& value) {
    myTextLabel_->setText(value);
    setAccessibilityLabel(value);
}

void MySectionBadgeTableViewCell::setUnreadNum(std::int64_t count) {
    unreadLabel_->setHidden(count < 1);
    if (count < 1) return;
    unreadLabel_->setText(std::to_string(count));
    unreadLabel_->setClipsToBounds(true);
    unreadLabel_->setCornerRadius(unreadLabel_->frame().size.width / 2);
}

void MySectionBadgeTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    iconImageView_->setFrame(ui::Rect(12, (b.size.height - 28) / 2, 28, 28));
    myTextLabel_->setFrame(ui::Rect(52, 0, std::max(0.0, b.size.width - 100), b.size.height));
    unreadLabel_->setFrame(ui::Rect(std::max(0.0, b.size.width - 40), (b.size.height - 26) / 2, 26, 26));
    unreadLabel_->setCornerRadius(13);
}

MySectionHeaderUITableViewCell::MySectionHeaderUITableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageView_(std::make_shared<ui::ImageView>()),
      label_(named("label", 18)) {
    imageView_->setAccessibilityIdentifier("imageView");
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    label_->setFont(ui::Font::boldSystem(18));
    contentView().addSubview(imageView_);
    contentView().addSubview(label_);
}

void MySectionHeaderUITableViewCell::setSection(const MyHV_Section& section) {
    fill_ = std::make_shared<int>(0);
    if (!section.details()) return;
    label_->setText(text(section.details()->title()));
    setAccessibilityLabel(text(section.details()->title()));
    imageView_->setImage(sectionPlaceholder());
    imageView_->makeCircular();
    std::weak_ptr<int> fill = fill_;
    section.details()->getThumbnailWithCompletion([this, fill](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
        pf::mainQueue().async([this, fill, picture] {
            if (fill.expired() || !picture || !picture->data) return;
            imageView_->showDecoded(picture->data, kRowPicturePoints, [](ui::ImageView& view) { view.makeCircular(); });
        });
    });
}

void MySectionHeaderUITableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double side = std::max(0.0, b.size.height - 20);
    imageView_->setFrame(ui::Rect(12, 10, side, side));
    imageView_->makeCircular();
    label_->setFrame(ui::Rect(side + 26, 0, std::max(0.0, b.size.width - side - 36), b.size.height));
}

MySectionDescriptionTableViewCell::MySectionDescriptionTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)), label_(named("label", 14)) {
    label_->setNumberOfLines(0);
    label_->setTextColor(ui::Color::darkGrayColor());
    contentView().addSubview(label_);
}

void MySectionDescriptionTableViewCell::setSection(const MyHV_Section& section) {
    label_->setText(section.details() ? text(section.details()->desc()) : "");
}

void MySectionDescriptionTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    label_->setFrame(ui::Rect(12, 4, std::max(0.0, b.size.width - 24), std::max(0.0, b.size.height - 8)));
}

ui::Size MySectionDescriptionTableViewCell::sizeThatFits(ui::Size size) const {
    return ui::Size{size.width, std::max(30.0, label_->sizeThatFits(ui::Size{std::max(0.0, size.width - 24), 0}).height + 12)};
}

MySectionCountersTableViewCell::MySectionCountersTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      likesLabel_(named("likesLabel", 12)),
      visualizationsLabel_(named("visualizationsLabel", 12)),
      commentsLabel_(named("commentsLabel", 12)) {
    for (const auto& label : {likesLabel_, visualizationsLabel_, commentsLabel_}) contentView().addSubview(label);
}

void MySectionCountersTableViewCell::setSection(const MyHV_Section& section) {
    const auto& c = section.counters();
    likesLabel_->setText("\u2665 " + counterText(c ? c->counter_post_likes() : pf::Json()));
    visualizationsLabel_->setText("\u25C9 " + counterText(c ? c->counter_post_visualizations() : pf::Json()));
    commentsLabel_->setText("\u2709 " + counterText(c ? c->counter_messages_sent() : pf::Json()));
}

void MySectionCountersTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double third = b.size.width / 3;
    likesLabel_->setFrame(ui::Rect(12, 0, third - 12, b.size.height));
    visualizationsLabel_->setFrame(ui::Rect(third, 0, third, b.size.height));
    commentsLabel_->setFrame(ui::Rect(2 * third, 0, third - 12, b.size.height));
}

MySectionTableViewCell::MySectionTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      imageView_(std::make_shared<ui::ImageView>()),
      titleBack_(std::make_shared<ui::View>()),
      descriptionBack_(std::make_shared<ui::View>()),
      titleText_(named("titleText", 18)),
      descriptionText_(named("descriptionText", 14)) {
    imageView_->setAccessibilityIdentifier("imageView");
    imageView_->setContentMode(ui::ContentMode::ScaleAspectFill);
    imageView_->setClipsToBounds(true);
    titleText_->setFont(ui::Font::boldSystem(18));
    descriptionText_->setNumberOfLines(0);
    contentView().addSubview(imageView_);
    contentView().addSubview(titleBack_);
    contentView().addSubview(descriptionBack_);
    titleBack_->addSubview(titleText_);
    descriptionBack_->addSubview(descriptionText_);
}

void MySectionTableViewCell::setSection(const MyHV_Section& section) {
    fill_ = std::make_shared<int>(0);
    imageView_->setImage(std::nullopt);  // the kit's reset does not reach this view
    const auto& d = section.details();
    if (!d) return;
    std::weak_ptr<int> fill = fill_;
    d->getThumbnailWithCompletion([this, fill](std::shared_ptr<const MyHV_Picture> picture, pf::OptError) {
        pf::mainQueue().async([this, fill, picture] {
            if (fill.expired() || !picture || !picture->data) return;
            // The banner's width once laid out; before, a phone's.
            const ui::Size shown = imageView_->frame().size;
            imageView_->showDecoded(picture->data, shown.width > 0 && shown.height > 0 ? shown : kBannerPoints);
        });
    });
    titleText_->setText(text(d->title()));
    descriptionText_->setText(text(d->desc()));
    setAccessibilityLabel(text(d->title()));
    titleText_->setTextColor(sectionColor(text(d->color_title_text()), ui::Color::blackColor()));
    titleBack_->setBackgroundColor(sectionColor(text(d->color_title_back()), ui::Color::whiteColor()));
    descriptionText_->setTextColor(sectionColor(text(d->color_desc_text()), ui::Color::darkGrayColor()));
    descriptionBack_->setBackgroundColor(sectionColor(text(d->color_desc_back()), ui::Color::whiteColor()));
}

void MySectionTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    double w = b.size.width, h = b.size.height;
    imageView_->setFrame(ui::Rect(0, 0, w, h));
    titleBack_->setFrame(ui::Rect(0, h - 90, w, 40));
    titleText_->setFrame(ui::Rect(12, 0, std::max(0.0, w - 24), 40));
    descriptionBack_->setFrame(ui::Rect(0, h - 50, w, 50));
    descriptionText_->setFrame(ui::Rect(12, 0, std::max(0.0, w - 24), 50));
}

// MARK: - Screen

MySectionsViewController::MySectionsViewController() {
    setTitle(ui::LocalizedWithDefault("strloc_tabbar_post", ""));
}

MySectionsViewController::~MySectionsViewController() {
    if (tableView_) {
        tableView_->setDataSource(nullptr);
        tableView_->setDelegate(nullptr);
    }
}

void MySectionsViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Grouped);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MySectionsViewController::onClick_LateralMenu));
    buttonLeft().setTitle("\u2630");
    buttonLeft().setAccessibilityIdentifier("buttonLeft");
    buttonLeft().setAccessibilityLabel("Menu");
    badgeLateralMenu_ = makeLateralMenuBadge();
    screen_->header().addSubview(badgeLateralMenu_);
    screen_->header().setRightAction("+", weakAction(*this, &MySectionsViewController::onClick_openPostModifier));
    screen_->header().rightButton().setAccessibilityIdentifier("buttonCreatePost");
    screen_->header().rightButton().setAccessibilityLabel(ui::Localized("strlocPostCreator_Creator_Title"));
    setView(screen_);
}

void MySectionsViewController::viewDidLoad() {
    refreshLateralMenu();
    pageTitle().setText(ui::Localized("strlocSection_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<MySectionBadgeTableViewCell>(MySectionBadgeTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MySectionHeaderUITableViewCell>(MySectionHeaderUITableViewCell::kReuseIdentifier);
    tableView_->registerClass<MySectionDescriptionTableViewCell>(MySectionDescriptionTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MySectionCountersTableViewCell>(MySectionCountersTableViewCell::kReuseIdentifier);
    tableView_->registerClass<MySectionTableViewCell>(MySectionTableViewCell::kReuseIdentifier);
    serveTable(*tableView_, *this);
    refreshControl_ = std::make_shared<ui::RefreshControl>();
    refreshControl_->addTarget(ui::ValueChanged, [this](ui::Control&) { reloadData(); });
    tableView_->setRefreshControl(refreshControl_);
    reloadData();
}

void MySectionsViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    addObservers();
    refreshLateralMenu();
    tableView_->setUserInteractionEnabled(true);
    reloadData();
}

void MySectionsViewController::viewWillDisappear(bool) {
    removeObservers();
}

void MySectionsViewController::addObservers() {
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    auto& center = *notifications_;
    using Self = MySectionsViewController;
    lateralMenuListener_.emplace(content_ui::observeOnMain(center, MyHV_Events::MyHV_EVENT_UNREAD_MESSAGE_UPDATED, *this,
                                                           &Self::refreshLateralMenu));
    // Section changes reach the visible list at once.
    observerSectionUpdate_.emplace(
        content_ui::observeOnMain(center, MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED, *this, &Self::reloadData));
    observerSectionCounters_.emplace(
        content_ui::observeOnMain(center, MyHV_Events::MyHV_EVENT_SECTIONS_UPDATED_COUNTERS, *this, &Self::reloadData));
}

void MySectionsViewController::removeObservers() {
    lateralMenuListener_.reset();
    observerSectionUpdate_.reset();
    observerSectionCounters_.reset();
}

void MySectionsViewController::refreshLateralMenu() {
    refreshLateralMenuButton(buttonLeft(), *badgeLateralMenu_);
}

void MySectionsViewController::onClick_LateralMenu() {
    if (auto navigation = screenNavigation()) navigation->openLateralMenu();
}

void MySectionsViewController::onClick_openPostModifier() {
    pushScreen(*this, MyPostModifierViewController::initToCreate());
}

void MySectionsViewController::reloadData() {
    if (MyUtils::isStringEmptyOrNull(currentSpecializationVisualized_)) {
        auto logged = content_ui::userLoggedManager();
        auto me = logged ? logged->getUserLoggedPublic() : nullptr;
        currentSpecializationVisualized_ = me && me->details() ? text(me->details()->specialization()) : "";
    }
    auto sections = content_ui::sectionsManager();
    toShow_ = sections ? sections->getAllSectionsTypeNormalWithSpecialization(currentSpecializationVisualized_)
                       : std::vector<std::shared_ptr<MyHV_Section>>{};
    auto sequence = [](const std::shared_ptr<MyHV_Section>& s) {
        return s && s->details() ? MyHV_Json::int64(s->details()->sequence()) : 0;
    };
    std::stable_sort(toShow_.begin(), toShow_.end(), [&](const auto& a, const auto& b) { return sequence(a) < sequence(b); });
    tableView_->reloadData();
    if (refreshControl_ && refreshControl_->isRefreshing()) refreshControl_->endRefreshing();
}

bool MySectionsViewController::threeRowsPerSection() {
    auto sections = content_ui::sectionsManager();
    return !sections || sections->getSectionVisualizationMode() == "VISUALIZATION_MODE_1";
}

int MySectionsViewController::numberOfRowsInSection(ui::TableView&, int section) {
    if (section < 2) return 1;
    return threeRowsPerSection() ? 3 : 2;
}

double MySectionsViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.section < 2) return 50;
    if (threeRowsPerSection()) {
        const double heights[] = {80, ui::TableView::automaticDimension, 30};
        return heights[std::clamp(indexPath.row, 0, 2)];
    }
    return indexPath.row == 0 ? 180 : 30;
}

std::shared_ptr<ui::TableViewCell> MySectionsViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    if (indexPath.section < 2) {
        auto cell = tableView.dequeueReusableCell(MySectionBadgeTableViewCell::kReuseIdentifier, indexPath);
        MyUtils::resetCell(*cell);
        auto* badge = dynamic_cast<MySectionBadgeTableViewCell*>(cell.get());
        auto unread = content_ui::unreadManager();
        bool mine = indexPath.section == 0;
        if (badge) {
            badge->setMyText(ui::Localized(mine ? "strlocSection_MyPost" : "strlocSection_MyFavorite"));
            badge->setIcon(content_ui::pictureOrFilled(mine ? "btn_modify_green_small.png" : "icon_favorite_row.png",
                                                       mine ? 0x74BD91 : 0xF1C40F));
            badge->setUnreadNum(!unread ? 0
                                : mine  ? unread->getPostsCreatedByMe_WithUnreadMessages()
                                        : unread->getPostsFavorite_WithUnreadMessages());
        }
        cell->setAccessoryType(ui::AccessoryType::DisclosureIndicator);
        return cell;
    }
    const auto& section = toShow_.at(indexPath.section - 2);
    const char* identifier;
    if (threeRowsPerSection()) {
        const char* ids[] = {MySectionHeaderUITableViewCell::kReuseIdentifier,
                             MySectionDescriptionTableViewCell::kReuseIdentifier,
                             MySectionCountersTableViewCell::kReuseIdentifier};
        identifier = ids[std::clamp(indexPath.row, 0, 2)];
    } else {
        identifier = indexPath.row == 0 ? MySectionTableViewCell::kReuseIdentifier
                                        : MySectionCountersTableViewCell::kReuseIdentifier;
    }
    auto cell = tableView.dequeueReusableCell(identifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* c = dynamic_cast<MySectionHeaderUITableViewCell*>(cell.get())) c->setSection(*section);
    if (auto* c = dynamic_cast<MySectionDescriptionTableViewCell*>(cell.get())) c->setSection(*section);
    if (auto* c = dynamic_cast<MySectionCountersTableViewCell*>(cell.get())) c->setSection(*section);
    if (auto* c = dynamic_cast<MySectionTableViewCell*>(cell.get())) c->setSection(*section);
    return cell;
}

void MySectionsViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    std::shared_ptr<MyPostSectionViewController> feed;
    if (indexPath.section == 0) {
        feed = MyPostSectionViewController::initWithMyPost();
    } else if (indexPath.section == 1) {
        feed = MyPostSectionViewController::initWithMyFavoritePost();
    } else if (std::size_t(indexPath.section - 2) < toShow_.size()) {
        feed = std::make_shared<MyPostSectionViewController>(toShow_[indexPath.section - 2]);
    }
    if (feed) pushScreen(*this, feed);
}
