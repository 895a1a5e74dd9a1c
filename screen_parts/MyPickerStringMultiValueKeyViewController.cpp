#include "screen_parts/MyPickerStringMultiValueKeyViewController.h"

#include <algorithm>

#include "screen_parts/MyUtils.h"
#include "screen_parts/SmallCells.h"
#include "platform/ui/bar_items.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"

MyPickerStringMultiValueKeyViewController::MyPickerStringMultiValueKeyViewController(
    std::optional<std::vector<std::string>> selectedIds, std::vector<std::string> ids, std::vector<std::string> values,
    std::string title, bool onlyOne)
    : ids_(std::move(ids)),
      values_(std::move(values)),
      idsSelected_(selectedIds.value_or(std::vector<std::string>{})),
      onlyOne_(onlyOne),
      title_(std::move(title)) {
    // A shorter values list would leave rows without text: they show empty rather than read past the end.
    values_.resize(ids_.size());
    setHidesBottomBarWhenPushed(true);
}

MyPickerStringMultiValueKeyViewController::MyPickerStringMultiValueKeyViewController(
    std::optional<std::vector<std::string>> selectedIds, std::vector<std::string> ids, std::vector<std::string> values,
    std::string title)
    : MyPickerStringMultiValueKeyViewController(std::move(selectedIds), std::move(ids), std::move(values),
                                                std::move(title), false) {}

MyPickerStringMultiValueKeyViewController::MyPickerStringMultiValueKeyViewController(
    std::optional<std::vector<std::string>> selectedIds, std::vector<std::string> ids,
    std::vector<std::string> invalidIds, std::vector<std::string> values, std::string title)
    : MyPickerStringMultiValueKeyViewController(std::move(selectedIds), std::move(ids), std::move(values),
                                                std::move(title), false) {
    invalidIds_ = std::move(invalidIds);
}

void MyPickerStringMultiValueKeyViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>();
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    saveButton_ = makeMainButton("saveButton", "");
    screen_->setBottomStrip(saveButton_, 48);
    screen_->header().pageTitle().setText(title_);
    screen_->header().setLeftAction(weakAction(*this, &MyPickerStringMultiValueKeyViewController::onClick_back));
    saveButton_->addTarget(ui::TouchUpInside,
                           [action = weakAction(*this, &MyPickerStringMultiValueKeyViewController::savePressed)](
                               ui::Control&) { action(); });
    setView(screen_);
}

void MyPickerStringMultiValueKeyViewController::viewDidLoad() {
    saveButton_->setCornerRadius(10.0);
    tableView_->registerClass<AutoSingleLabelTableViewCell>(kReuseIdentifier);
    tableView_->setRowHeight(ui::TableView::automaticDimension);
    serveTable(*tableView_, *this);
    reloadData();
    std::string save = ui::Localized("strlocSave");
    navigationItem().setRightBarButtonItem(
        ui::BarButtonItem::withTitle(save, weakAction(*this, &MyPickerStringMultiValueKeyViewController::savePressed)));
    saveButton_->setTitle(save);
}

void MyPickerStringMultiValueKeyViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

bool MyPickerStringMultiValueKeyViewController::isSelected(const std::string& id) const {
    return std::find(idsSelected_.begin(), idsSelected_.end(), id) != idsSelected_.end();
}

bool MyPickerStringMultiValueKeyViewController::isAnInvalidId(const std::string& id) const {
    return invalidIds_ && std::find(invalidIds_->begin(), invalidIds_->end(), id) != invalidIds_->end();
}

void MyPickerStringMultiValueKeyViewController::reloadData() {
    if (tableView_) tableView_->reloadData();
}

std::shared_ptr<ui::TableViewCell> MyPickerStringMultiValueKeyViewController::cellForRowAtIndexPath(
    ui::TableView& tableView, ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    auto* labelCell = dynamic_cast<AutoSingleLabelTableViewCell*>(cell.get());
    if (!labelCell || indexPath.row < 0 || std::size_t(indexPath.row) >= ids_.size()) return cell;
    const std::string& id = ids_[indexPath.row];
    labelCell->setMyLabelText(values_[indexPath.row]);
    labelCell->setAccessibilityLabel(values_[indexPath.row]);
    if (isAnInvalidId(id)) {
        labelCell->myLabel().setTextColor(ui::Color::lightGrayColor());
        labelCell->setAccessoryType(ui::AccessoryType::None);
    } else {
        labelCell->myLabel().setTextColor(ui::Color::blackColor());
        labelCell->setAccessoryType(isSelected(id) ? ui::AccessoryType::Checkmark : ui::AccessoryType::None);
    }
    return cell;
}

void MyPickerStringMultiValueKeyViewController::toggle(int row) {
    if (row < 0 || std::size_t(row) >= ids_.size()) return;
    const std::string& id = ids_[row];
    if (!isAnInvalidId(id)) {
        if (isSelected(id)) {
            std::erase(idsSelected_, id);
        } else {
            if (onlyOne_) idsSelected_.clear();
            idsSelected_.push_back(id);
        }
    }
    reloadData();
}

void MyPickerStringMultiValueKeyViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    toggle(indexPath.row);
}

std::vector<std::string> MyPickerStringMultiValueKeyViewController::chosenIds() const {
    std::vector<std::string> chosen;
    for (const auto& id : ids_)
        if (isSelected(id)) chosen.push_back(id);
    return chosen;
}

void MyPickerStringMultiValueKeyViewController::savePressed() {
    auto chosen = chosenIds();
    if (savedPressed_) savedPressed_(chosen);
    popScreen(*this);
}

void MyPickerStringMultiValueKeyViewController::onClick_back() {
    popScreen(*this);
}
