/*
 * Puts sections on screen through a table: the controller keeps the list to show and answers the
 * table as its data source and delegate, and five cell classes draw the rows. Data goes from a
 * MyHV_Section, or from a plain text, icon and number, through a cell's setters into subviews that
 * the cell's layoutSubviews then places. The cells keep no section among their fields, so a
 * changed section needs another setSection call to show. The controller's answers on sections,
 * rows, heights and cells must all describe the same layout, because the table combines them.
 */
#pragma once
// The sections tab: the member's own posts and favourite posts with their unread discussion messages, then
// the normal sections of the member's specialization in server order, drawn in two or three rows by the
// server constant "SECTION_VISUALIZATION_MODE", in the server's colours. A tap opens the matching feed;
// the add button opens the post editor. Also the section list's cells (the badge row serves the sponsor
// area too). Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/color.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/refresh_control.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"
#include "platform/ui/view_controller.h"

// A forward declaration is enough because this header names the type only in references and
// shared_ptrs. Code that reads a section's members must include its full definition itself.
class MyHV_Section;

// A server colour text: empty or "null" gives the fallback, exactly "TRASPARENT" the clear colour, anything
// else the hex conversion.
ui::Color sectionColor(const std::string& text, ui::Color fallback);

class MySectionBadgeTableViewCell : public ui::TableViewCell {
public:
    // Each cell class has its own reuse text. Two classes sharing one could get each other's
    // recycled cells from the table, and a cast to the expected class would then fail.
    static constexpr const char* kReuseIdentifier = "bCellBadgeIdentifier";
    explicit MySectionBadgeTableViewCell(std::string reuseIdentifier = {});
    void setMyText(const std::string& text);
    // An empty optional is passed on as well rather than skipped, so a recycled cell gets the call
    // even when its new row has no icon.
    void setIcon(std::optional<ui::Image> icon) { iconImageView_->setImage(std::move(icon)); }
    void setUnreadNum(std::int64_t count);
    void layoutSubviews() override;
    ui::ImageView& iconImageView() { return *iconImageView_; }
    ui::Label& myTextLabel() { return *myTextLabel_; }
    ui::Label& unreadLabel() { return *unreadLabel_; }

private:
    std::shared_ptr<ui::ImageView> iconImageView_;
    std::shared_ptr<ui::Label> myTextLabel_, unreadLabel_;
};

// Header, description and counters rows (mode 1) and the single section row (any other mode).
class MySectionHeaderUITableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellHeaderIdentifier";
    explicit MySectionHeaderUITableViewCell(std::string reuseIdentifier = {});
    void setSection(const MyHV_Section& section);
    void layoutSubviews() override;
    ui::ImageView& imageView() { return *imageView_; }
    ui::Label& label() { return *label_; }

private:
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::Label> label_;
    std::shared_ptr<int> fill_;
};

class MySectionDescriptionTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellDescriptionIdentifier";
    explicit MySectionDescriptionTableViewCell(std::string reuseIdentifier = {});
    void setSection(const MyHV_Section& section);
    void layoutSubviews() override;
    // The one size override among these cells: a description's height depends on how its text
    // wraps, so it has to be measured for a given width.
    ui::Size sizeThatFits(ui::Size size) const override;
    ui::Label& label() { return *label_; }

private:
    std::shared_ptr<ui::Label> label_;
};

class MySectionCountersTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellCountersIdentifier";
    explicit MySectionCountersTableViewCell(std::string reuseIdentifier = {});
    void setSection(const MyHV_Section& section);
    void layoutSubviews() override;
    ui::Label& likesLabel() { return *likesLabel_; }
    ui::Label& visualizationsLabel() { return *visualizationsLabel_; }
    ui::Label& commentsLabel() { return *commentsLabel_; }

private:
    std::shared_ptr<ui::Label> likesLabel_, visualizationsLabel_, commentsLabel_;
};

class MySectionTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "bCellSectionIdentifier";
    explicit MySectionTableViewCell(std::string reuseIdentifier = {});
    void setSection(const MyHV_Section& section);
    void layoutSubviews() override;
    ui::ImageView& imageView() { return *imageView_; }
    ui::View& titleBack() { return *titleBack_; }
    ui::Label& titleText() { return *titleText_; }
    ui::Label& descriptionText() { return *descriptionText_; }
    ui::View& descriptionBack() { return *descriptionBack_; }

private:
    std::shared_ptr<ui::ImageView> imageView_;
    std::shared_ptr<ui::View> titleBack_, descriptionBack_;
    std::shared_ptr<ui::Label> titleText_, descriptionText_;
    std::shared_ptr<int> fill_;
};

class MySectionsViewController : public ui::ViewController,
                                 public ui::TableViewDataSource,
                                 public ui::TableViewDelegate {
public:
    MySectionsViewController();
    ~MySectionsViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void onClick_LateralMenu();
    void onClick_openPostModifier();
    void refreshLateralMenu();
    void reloadData();
    void addObservers();
    void removeObservers();

    // This accessor and those below dereference their pointers without a check, so the views
    // behind them must have been created before the first call.
    ui::TableView& tableView() { return *tableView_; }
    ui::Label& pageTitle() { return screen_->header().pageTitle(); }
    ui::Button& buttonLeft() { return screen_->header().leftButton(); }
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }
    // Returns the live list, not a copy. Copy it before doing anything that may change toShow_,
    // since a change to the vector can invalidate iterators and element references.
    const std::vector<std::shared_ptr<MyHV_Section>>& toShow() const { return toShow_; }
    const std::string& currentSpecializationVisualized() const { return currentSpecializationVisualized_; }
    bool threeRowsPerSection();

    // Two table sections come on top of the entries in toShow_: three entries give 3 + 2 = 5, and
    // an empty list still gives 2. A table section number is therefore not an index into toShow_,
    // and code that converts between them must allow for the extra two.
    int numberOfSectionsInTableView(ui::TableView&) override { return int(toShow_.size()) + 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    std::shared_ptr<ui::RefreshControl> refreshControl_;
    std::vector<std::shared_ptr<MyHV_Section>> toShow_;
    std::string currentSpecializationVisualized_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    // Optionals let the observers come and go during the controller's life instead of being fixed
    // at construction. They are declared after notifications_, and members are destroyed in
    // reverse order, so they go before the controller gives up its hold on the notification
    // center.
    std::optional<pf::ScopedObserver> lateralMenuListener_, observerSectionUpdate_, observerSectionCounters_;
};

