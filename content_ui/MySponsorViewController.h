#pragma once
// The sponsor area (the settings slot of the root screens): utilities, the administrators' news with its
// badge, the community's contacts and, when the server switches it on, the sponsors' news with its badge;
// and its two small screens, the contacts (mail and web site from the constants, fallbacks built in) and
// the utilities (two web pages and the reference note, a PDF stored in the back end whose address comes
// from the constants). Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "screen_parts/MyScreenParts.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/image_view.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"

// The constant holding the download address of the utilities' PDF note.
inline constexpr const char* kUtilsPdfUrlConstant = "UTILS_REFERENCE_PDF_URL";

// A table screen of this area under its own header.
class MySponsorTableScreen : public ui::ViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    ~MySponsorTableScreen() override;
    void loadView() override;
    void reloadData();
    void onClick_back();
    ui::TableView& tableView() { return *tableView_; }
    ui::Label& pageTitle() { return screen_->header().pageTitle(); }

protected:
    // Registers the single-label row and sets the header.
    void setUp(const std::string& titleKey, bool withBack);
    std::shared_ptr<ui::TableViewCell> labelRow(ui::TableView& tableView, ui::IndexPath indexPath, const std::string& text);
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
};

class MySponsorViewController : public MySponsorTableScreen {
public:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void addObservers();
    void removeObservers();
    void refreshLateralMenu();
    void unreadChanged();
    void onClick_LateralMenu();
    ui::Button& buttonLeft() { return screen_->header().leftButton(); }
    ui::ImageView& badgeLateralMenu() { return *badgeLateralMenu_; }
    bool withSponsorSection() const;

    int numberOfSectionsInTableView(ui::TableView&) override { return withSponsorSection() ? 3 : 2; }
    int numberOfRowsInSection(ui::TableView&, int section) override { return section == 1 ? 2 : 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 50; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // The sponsor news row's text and icon in the given environment.
    static std::pair<std::string, std::string> sponsorNewsRow(const std::string& environment);

private:
    std::shared_ptr<ui::ImageView> badgeLateralMenu_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::optional<pf::ScopedObserver> lateralMenuListener_, newPostListener_;
};

class MySponsorContactsViewController : public MySponsorTableScreen {
public:
    static constexpr const char* kFallbackEmail = "info@pendrake.org";
    static constexpr const char* kFallbackWebsite = "https://pendrake.org";
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    std::string getContactEmail();
    std::string getContactWebsite();
    // The site without its scheme, as shown.
    static std::string shownWebsite(std::string address);
    void sendEmail(const std::string& address);

    int numberOfSectionsInTableView(ui::TableView&) override { return 2; }
    int numberOfRowsInSection(ui::TableView&, int) override { return 1; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    std::string titleForHeaderInSection(ui::TableView&, int section) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
};

class MySponsorUtilsViewController : public MySponsorTableScreen {
public:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    static std::string getUtilsTitle_00();
    static std::string getUtilsTitle_01();
    static std::string getUtilsTitle_02();
    static std::string getUtilsUrl_00();
    static std::string getUtilsUrl_01();
    // From the constants: the note is an object of the back end's storage.
    static std::string getUtilsUrl_02();
    void openPdf();
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfRowsInSection(ui::TableView&, int) override { return 3; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    ui::HUDPresenter hud_;
};
