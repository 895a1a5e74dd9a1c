#pragma once
// The second root: a reveal container whose left side is this menu of five rows with unread badges and
// whose front is the chosen row's navigation controller (news at start). Main thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "content_ui/MyPostsCommon.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/reveal_view_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/table_view_cell.h"

class MyLateralMenuMainTableViewCell : public ui::TableViewCell {
public:
    static constexpr const char* kReuseIdentifier = "cellBadgeIdentifier";
    MyLateralMenuMainTableViewCell();
    void setMyText(const std::string& text) { myTextLabel_->setText(text); }
    void setIcon(std::optional<ui::Image> image) { iconImageView_->setImage(std::move(image)); }
    ui::ImageView& iconImageView() { return *iconImageView_; }
    // Hidden below 1; otherwise the count in a round label.
    void setUnreadNum(std::int64_t count);
    ui::Label& unreadLabel() { return *unreadLabel_; }
    ui::Label& myTextLabel() { return *myTextLabel_; }
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> iconImageView_;
    std::shared_ptr<ui::Label> myTextLabel_;
    std::shared_ptr<ui::Label> unreadLabel_;
};

class MyLateralMenuViewController : public ui::ViewController,
                                    public ui::TableViewDataSource,
                                    public ui::TableViewDelegate {
public:
    enum Row { News = 0, Discussions = 1, Chats = 2, Users = 3, Options = 4 };

    // One menu per process.
    static std::shared_ptr<MyLateralMenuViewController> instance();

    MyLateralMenuViewController();
    ~MyLateralMenuViewController() override;
    void initWith(std::shared_ptr<ui::RevealViewController> reveal) { revealController_ = reveal; }

    const std::shared_ptr<ui::NavigationController>& navigationControllerAt(int row) const { return navs_.at(row); }
    const std::shared_ptr<ui::NavigationController>& newsNavigationController() const { return navs_[News]; }

    void viewDidLoad() override;
    void openMenu();
    void closeMenu();

    int numberOfSectionsInTableView(ui::TableView&) override { return 5; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 50; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView,
                                                             ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // Reads the rows' counts off the main thread; each row's cell shows its count once read.
    void updateBadgeAll();
    bool isReading() const { return reads_.waiting(); }
    void checkVersion(const pf::Json& minimumVersion);
    void showLoginScreen(bool force);
    ui::TableView& tableView() { return *tableView_; }
    MyLateralMenuMainTableViewCell* cellAt(int row) const { return cells_.at(row).get(); }

private:
    void initObservers();
    // Writes the row's last read count into its cell, when there is one.
    void showBadge(int row);

    std::vector<std::shared_ptr<ui::NavigationController>> navs_;
    std::weak_ptr<ui::RevealViewController> revealController_;
    std::array<std::shared_ptr<MyLateralMenuMainTableViewCell>, 5> cells_;
    std::shared_ptr<ui::TableView> tableView_;
    // The current instance's centre, kept while the observers live (declared first: outlives them).
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::vector<pf::ScopedObserver> observers_;
    ui::HUDPresenter hud_;
    std::array<std::int64_t, 5> counts_{};
    content_ui::StoreReads reads_;
};
