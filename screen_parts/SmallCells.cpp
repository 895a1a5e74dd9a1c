#include "screen_parts/SmallCells.h"

#include <algorithm>
#include <cmath>

SingleLabelTableViewCell::SingleLabelTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      myLabel_(std::make_shared<ui::Label>()) {
    myLabel_->setNumberOfLines(0);
    myLabel_->setAccessibilityIdentifier("myLabel");
    contentView().addSubview(myLabel_);
}

void hideEmptyBuiltinLabels(ui::TableViewCell& cell) {
    if (!cell.hasTextLabel()) return;
    cell.textLabel().setHidden(cell.textLabel().text().empty());
    cell.detailTextLabel().setHidden(cell.detailTextLabel().text().empty());
}

void SingleLabelTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    myLabel_->setFrame(ui::Rect(15, 8, std::max(0.0, b.size.width - 30), std::max(0.0, b.size.height - 16)));
}

ui::Size SingleLabelTableViewCell::sizeThatFits(ui::Size size) const {
    // The accessory takes its share of the width, as in layoutSubviews.
    double w = size.width > 0 ? size.width : frame().width();
    double accessory = accessoryType() != ui::AccessoryType::None ? 40 : 0;
    double width = std::max(10.0, w - accessory - 30);
    double text = myLabel_->sizeThatFits(ui::Size{width, 0}).height;
    return ui::Size{w, std::max(44.0, std::ceil(text) + 16)};
}

LabelTitleTableViewCell::LabelTitleTableViewCell(std::string reuseIdentifier)
    : SingleLabelTableViewCell(std::move(reuseIdentifier)) {
    myLabel().setFont(ui::Font::boldSystem(17));
}

MySearchSwitchTableViewCell::MySearchSwitchTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      myLabel_(std::make_shared<ui::Label>()),
      switchButton_(std::make_shared<ui::Switch>()) {
    myLabel_->setAccessibilityIdentifier("myLabel");
    switchButton_->setAccessibilityIdentifier("switchButton");
    contentView().addSubview(myLabel_);
    contentView().addSubview(switchButton_);
}

void MySearchSwitchTableViewCell::setMyLabelText(const std::string& text) {
    myLabel_->setText(text);
    switchButton_->setAccessibilityLabel(text);
}

void MySearchSwitchTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    hideEmptyBuiltinLabels(*this);
    auto b = contentView().bounds();
    switchButton_->setFrame(ui::Rect(std::max(0.0, b.size.width - 66), (b.size.height - 31) / 2, 51, 31));
    myLabel_->setFrame(ui::Rect(15, 0, std::max(0.0, b.size.width - 96), b.size.height));
}
