#pragma once
// Rows of a table view: a content view for the cell's own subviews, and the
// built-in title, detail and picture (made on first use), an accessory, a
// selected look and an editing flag. Cells are reused: prepareForReuse runs
// when a cell is taken from the table's reuse pool, before it is filled again.
#include <memory>
#include <string>

#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/view.h"

namespace ui {

class TableView;

enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class AccessoryType { None, DisclosureIndicator, DetailDisclosureButton, Checkmark, DetailButton };
enum class CellSelectionStyle { None, Default };

class TableViewCell : public View {
public:
    explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, std::string reuseIdentifier = {});
    ~TableViewCell() override;

    const std::string& reuseIdentifier() const { return reuseIdentifier_; }
    TableViewCellStyle style() const { return style_; }
    // The cell's own subviews go here.
    View& contentView() { return *contentView_; }
    Label& textLabel();
    Label& detailTextLabel();
    ImageView& imageView();
    bool hasTextLabel() const { return textLabel_ != nullptr; }

    AccessoryType accessoryType() const { return accessoryType_; }
    void setAccessoryType(AccessoryType type);
    const std::shared_ptr<View>& accessoryView() const { return accessoryView_; }
    void setAccessoryView(std::shared_ptr<View> view);
    CellSelectionStyle selectionStyle() const { return selectionStyle_; }
    void setSelectionStyle(CellSelectionStyle style) { selectionStyle_ = style; }
    bool isSelected() const { return selected_; }
    virtual void setSelected(bool selected, bool animated = false);
    bool isEditing() const { return editing_; }
    virtual void setEditing(bool editing, bool animated = false);
    EdgeInsets separatorInset() const { return separatorInset_; }
    void setSeparatorInset(EdgeInsets insets);
    EdgeInsets layoutMargins() const { return layoutMargins_; }
    void setLayoutMargins(EdgeInsets margins) { layoutMargins_ = margins; }

    // The table showing the cell, while it does.
    TableView* tableView() const { return table_; }
    // Called when the table hands the cell out again; clear what it showed.
    virtual void prepareForReuse() {}

    void layoutSubviews() override;
    // Height the built-in labels need at the given width (automatic row heights).
    Size sizeThatFits(Size size) const override;
    std::string displayedText() const override;

protected:
    void draw(QPainter& painter) override;
    bool handleTap(Point location) override;
    void pressBegan() override;

private:
    friend class TableView;
    void ensureLabels();

    TableViewCellStyle style_;
    std::string reuseIdentifier_;
    std::shared_ptr<View> contentView_;
    std::shared_ptr<Label> textLabel_;
    std::shared_ptr<Label> detailTextLabel_;
    std::shared_ptr<ImageView> imageView_;
    AccessoryType accessoryType_ = AccessoryType::None;
    std::shared_ptr<View> accessoryView_;
    CellSelectionStyle selectionStyle_ = CellSelectionStyle::Default;
    bool selected_ = false;
    bool editing_ = false;
    EdgeInsets separatorInset_{0, 15, 0, 0};
    EdgeInsets layoutMargins_{8, 15, 8, 15};
    TableView* table_ = nullptr;
    bool rowSwipeInstalled_ = false;  // the table's swipe recognizer for row actions
};

}  // namespace ui
