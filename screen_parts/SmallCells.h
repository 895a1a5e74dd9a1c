#pragma once
// Small table cells that many screens fill: one label each. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/label.h"
#include "platform/ui/switch.h"
#include "platform/ui/table_view_cell.h"

// The kit's own title and detail labels of a cell that uses labels of its own: hidden while empty, so
// they never lie over the cell's own labels (for taps and for screen readers).
void hideEmptyBuiltinLabels(ui::TableViewCell& cell);

// A cell whose single label spans the content view; screens read myLabel to change its colour or alignment.
class SingleLabelTableViewCell : public ui::TableViewCell {
public:
    explicit SingleLabelTableViewCell(std::string reuseIdentifier = {});
    ui::Label& myLabel() { return *myLabel_; }
    void setMyLabelText(const std::string& text) { myLabel_->setText(text); }
    void layoutSubviews() override;
    // Tall enough for the label's lines (automatic row heights).
    ui::Size sizeThatFits(ui::Size size) const override;

private:
    std::shared_ptr<ui::Label> myLabel_;
};

class AutoSingleLabelTableViewCell : public SingleLabelTableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellAutoIdentifier";
    using SingleLabelTableViewCell::SingleLabelTableViewCell;
};

class LabelTitleTableViewCell : public SingleLabelTableViewCell {
public:
    explicit LabelTitleTableViewCell(std::string reuseIdentifier = {});
};

class LabelDescriptionTableViewCell : public SingleLabelTableViewCell {
public:
    using SingleLabelTableViewCell::SingleLabelTableViewCell;
};

// A row with a label and a switch; the screen wires the switch's value change itself.
class MySearchSwitchTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellSwitchIdentifier";
    explicit MySearchSwitchTableViewCell(std::string reuseIdentifier = {});
    ui::Label& myLabel() { return *myLabel_; }
    ui::Switch& switchButton() { return *switchButton_; }
    void setMyLabelText(const std::string& text);
    void setSwitchValue(bool on) { switchButton_->setOn(on, false); }
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> myLabel_;
    std::shared_ptr<ui::Switch> switchButton_;
};
