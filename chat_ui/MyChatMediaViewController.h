#pragma once
// A conversation's pictures, videos and documents, newest first; a row opens its attachment in the
// picture viewer, the video player or the PDF reader (bytes downloaded first when they are not on the
// device), and the header's attach button sends a new one. The list follows the conversation's
// message-added events while it shows. Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_parts/MyScreenParts.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/progress_hud.h"
#include "platform/ui/table_view.h"
#include "platform/ui/view_controller.h"
#include "store/MyHV_PayloadInterfaces.h"

class MyHV_Message;

class MyChatMediaViewController : public ui::ViewController,
                                  public ui::TableViewDataSource,
                                  public ui::TableViewDelegate {
public:
    explicit MyChatMediaViewController(std::string conversationId);
    static std::shared_ptr<MyChatMediaViewController> initWithConversation(std::string conversationId) {
        return std::make_shared<MyChatMediaViewController>(std::move(conversationId));
    }
    ~MyChatMediaViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    void reloadData();
    void addObservers();
    void removeObservers();
    void openMediaOnMessage(const std::shared_ptr<MyHV_Message>& message);
    void onClick_back();
    void onClick_RightButton() { openAttachOption(); }
    void openAttachOption();
    // The media picker in message mode; what it hands back is sent at once.
    void openMediaPicker(const std::string& mediaType, bool withCamera);
    void sendMediaMessage(std::vector<std::uint8_t> data, std::vector<std::uint8_t> thumbnail,
                          const std::string& fileType, const std::string& caption);
    // The viewers rows open through; the app's own unless set.
    void setPayloadServices(MyHV_PayloadServicesPtr services) { payloadServices_ = std::move(services); }

    const std::vector<std::shared_ptr<MyHV_Message>>& toShow() const { return toShow_; }
    ui::TableView& tableView() { return *tableView_; }
    ui::HUDPresenter& hudPresenter() { return hud_; }

    int numberOfRowsInSection(ui::TableView&, int) override { return int(toShow_.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

private:
    std::string conversationId_;
    std::vector<std::shared_ptr<MyHV_Message>> toShow_;
    std::shared_ptr<MyHeaderScreenView> screen_;
    std::shared_ptr<ui::TableView> tableView_;
    MyHV_PayloadServicesPtr payloadServices_;
    ui::HUDPresenter hud_;
    std::shared_ptr<pf::NotificationCenter> notifications_;
    std::vector<pf::ScopedObserver> observers_;
};
