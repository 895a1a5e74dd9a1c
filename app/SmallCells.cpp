/*
 * Builds cells around one label that follows the size of the content view.
 */
#include "app/SmallCells.h"

SingleLabelTableViewCell::SingleLabelTableViewCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier)),
      myLabel_(std::make_shared<ui::Label>()) {
    myLabel_->setNumberOfLines(0);
    myLabel_->setAccessibilityIdentifier("myLabel");
    contentView().addSubview(myLabel_);
}

void SingleLabelTableViewCell::layoutSubviews() {
    ui::TableViewCell::layoutSubviews();
    auto b = contentView().bounds();
    // Margins are 15 at each side and 8 above and below: 320 by 50 gives a label of 290 by 34. The
    // max keeps tiny cells from negative sizes.
    myLabel_->setFrame(ui::Rect(15, 8, std::max(0.0, b.size.width - 30), std::max(0.0, b.size.height - 16)));
}

LabelTitleTableViewCell::LabelTitleTableViewCell(std::string reuseIdentifier)
    : SingleLabelTableViewCell(std::move(reuseIdentifier)) {
    myLabel().setFont(ui::Font::boldSystem(17));
}
