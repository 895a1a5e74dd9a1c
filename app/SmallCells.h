#pragma once
// Small table cells that many screens fill: one label each. Main thread only.
#include <memory>
#include <string>

#include "platform/ui/label.h"
#include "platform/ui/table_view_cell.h"

// A cell whose single label spans the content view; screens read myLabel to change its colour or alignment.
class SingleLabelTableViewCell : public ui::TableViewCell {
public:
    explicit SingleLabelTableViewCell(std::string reuseIdentifier = {});
    ui::Label& myLabel() { return *myLabel_; }
    void setMyLabelText(const std::string& text) { myLabel_->setText(text); }
    void layoutSubviews() override;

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
