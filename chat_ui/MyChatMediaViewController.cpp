#include "chat_ui/MyChatMediaViewController.h"

#include <algorithm>

#include "screen_parts/MyMediaViewers.h"
#include "screen_parts/MyUtils.h"
#include "chat_ui/MyChatManagers.h"
#include "chat_ui/MyChatSideCells.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Message.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/localized.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/weak_self.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Document.h"
#include "store/MyHV_Image.h"
#include "store/MyHV_Video.h"

using MyHV_Json::text;

namespace {

bool isDocumentType(const std::string& type) {
    return type == "PDF" || type == "PPT" || type == "XLS" || type == "OTHER";
}

}  // namespace

MyChatMediaViewController::MyChatMediaViewController(std::string conversationId)
    : conversationId_(std::move(conversationId)) {}

MyChatMediaViewController::~MyChatMediaViewController() = default;

void MyChatMediaViewController::loadView() {
    tableView_ = std::make_shared<ui::TableView>(ui::Rect{}, ui::TableViewStyle::Plain);
    tableView_->setAccessibilityIdentifier("tableView");
    screen_ = std::make_shared<MyHeaderScreenView>(tableView_);
    screen_->header().setLeftAction(weakAction(*this, &MyChatMediaViewController::onClick_back));
    screen_->header().setRightAction("+", weakAction(*this, &MyChatMediaViewController::onClick_RightButton));
    screen_->header().rightButton().setAccessibilityIdentifier("attachButton");
    screen_->header().rightButton().setAccessibilityLabel(ui::Localized("strlocChat_Input_Document"));
    setView(screen_);
}

void MyChatMediaViewController::viewDidLoad() {
    screen_->header().pageTitle().setText(ui::Localized("strlocChatSettings_Media_Title"));
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    tableView_->registerClass<MyChatMediaTableViewCell>(MyChatMediaTableViewCell::kReuseIdentifier);
    tableView_->setDataSource(this);
    tableView_->setDelegate(this);
    tableView_->setEstimatedRowHeight(MyChatMediaTableViewCell::kHeight);
}

void MyChatMediaViewController::viewWillAppear(bool) {
    if (auto* nav = navigationController()) nav->setNavigationBarHidden(true, false);
    addObservers();
    reloadData();
}

void MyChatMediaViewController::viewWillDisappear(bool) {
    removeObservers();
}

void MyChatMediaViewController::addObservers() {
    removeObservers();
    notifications_ = MyPendrake::notificationCenter();
    if (!notifications_) return;
    observers_ = MyChatManagers::observeConversation(
        *notifications_, conversationId_, {MyHV_Events::MyHV_EVENT_MESSAGE_ADDED}, *this,
        [](ui::ViewController& screen) { static_cast<MyChatMediaViewController&>(screen).reloadData(); });
}

void MyChatMediaViewController::removeObservers() {
    observers_.clear();
}

void MyChatMediaViewController::reloadData() {
    auto messages = MyChatManagers::messages();
    toShow_ = messages ? messages->getMessagesForConversation_ofType(conversationId_, "MEDIA")
                       : std::vector<std::shared_ptr<MyHV_Message>>{};
    if (tableView_) tableView_->reloadData();
}

double MyChatMediaViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) {
    return MyChatMediaTableViewCell::kHeight;
}

std::shared_ptr<ui::TableViewCell> MyChatMediaViewController::cellForRowAtIndexPath(ui::TableView& tableView,
                                                                                   ui::IndexPath indexPath) {
    auto cell = tableView.dequeueReusableCell(MyChatMediaTableViewCell::kReuseIdentifier, indexPath);
    MyUtils::resetCell(*cell);
    if (auto* row = dynamic_cast<MyChatMediaTableViewCell*>(cell.get());
        row && indexPath.row >= 0 && indexPath.row < int(toShow_.size()))
        row->setMessages(toShow_[indexPath.row]);
    return cell;
}

void MyChatMediaViewController::didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) {
    if (indexPath.row >= 0 && indexPath.row < int(toShow_.size())) openMediaOnMessage(toShow_[indexPath.row]);
}

void MyChatMediaViewController::openMediaOnMessage(const std::shared_ptr<MyHV_Message>& message) {
    if (!message || !message->media() || !message->details()) return;
    const std::string type = text(message->media()->file_type());
    if (type != "IMAGE" && type != "VIDEO" && !isDocumentType(type)) return;
    hud_.showHUD(*view());
    ui::WeakSelf weak(*this);
    message->media()->getDataMessageId(
        text(message->details()->messageId()), [weak, type](MyHV_MediaData data, pf::OptError) {
            MyChatManagers::onMain([weak, type, data] {
                auto self = weak.lock();
                if (!self) return;
                self->hud_.hideHUD();
                if (!data) return;
                pf::mainOperationQueue().async([weak, type, data] {
                    auto self = weak.lock();
                    if (!self) return;
                    auto services =
                        self->payloadServices_ ? self->payloadServices_ : MyMediaViewers::payloadServices();
                    if (type == "IMAGE") {
                        MyHV_Image image(services);
                        image.setFromData(data.bytes);
                        image.showImage(self.get());
                    } else if (type == "VIDEO") {
                        MyHV_Video video(services);
                        video.setFrom(data);
                        video.showVideo(self.get());
                    } else {
                        MyHV_Document document(services, type);
                        document.setFrom(data);
                        document.showDocument(self.get());
                    }
                    self->reloadData();
                });
            });
        });
}

void MyChatMediaViewController::onClick_back() {
    popScreen(*this);
}

void MyChatMediaViewController::openAttachOption() {
    auto sheet = ui::AlertController::alertControllerWithTitle("", "", ui::AlertControllerStyle::ActionSheet);
    sheet->addAction(
        ui::AlertAction::actionWithTitle(ui::Localized("strlocAlertButtonCancel"), ui::AlertActionStyle::Cancel));
    ui::WeakSelf weak(*this);
    const std::tuple<const char*, const char*, bool> choices[] = {
        {"strlocChat_Input_Image", "IMAGE", false},       {"strlocChat_Input_Image_Shot", "IMAGE", true},
        {"strlocChat_Input_Video", "VIDEO", false},       {"strlocChat_Input_Video_Shot", "VIDEO", true},
        {"strlocChat_Input_Document", "OTHER", false}};
    for (const auto& [key, type, camera] : choices) {
        sheet->addAction(ui::AlertAction::actionWithTitle(ui::Localized(key), ui::AlertActionStyle::Default,
                                                          [weak, type = std::string(type), camera](ui::AlertAction&) {
                                                              if (auto self = weak.lock())
                                                                  self->openMediaPicker(type, camera);
                                                          }));
    }
    sheet->popoverPresentationController().barButtonItem = navigationItem().rightBarButtonItem();
    sheet->popoverPresentationController().sourceView = view().get();
    ui::AlertController::showAlert(sheet);
}

void MyChatMediaViewController::openMediaPicker(const std::string& mediaType, bool withCamera) {
    ui::WeakSelf weak(*this);
    pushMessageMediaPicker(*this, mediaType, withCamera, [weak](MyPickedMessageMedia picked) {
        if (auto self = weak.lock())
            self->sendMediaMessage(std::move(picked.data), std::move(picked.thumbnail), picked.fileType,
                                   picked.caption);
    });
}

void MyChatMediaViewController::sendMediaMessage(std::vector<std::uint8_t> data, std::vector<std::uint8_t> thumbnail,
                                                 const std::string& fileType, const std::string& caption) {
    auto messages = MyChatManagers::messages();
    if (!messages) return;
    hud_.showHUD(*view());
    ui::WeakSelf weak(*this);
    messages->sendMessageMedia(caption, std::move(data), std::move(thumbnail), fileType, conversationId_,
                               [weak](std::shared_ptr<MyHV_Message>, pf::OptError error) {
                                   MyChatManagers::onMain([weak, error] {
                                       auto self = weak.lock();
                                       if (self) self->hud_.hideHUD();
                                       if (error) {
                                           MyChatManagers::alertConnectionError();
                                           pf::logLine("MESSAGE NOT SENT - ERROR: " + error->description);
                                       } else {
                                           pf::logLine("MESSAGE SENT - SUCCESS");
                                       }
                                   });
                               });
}
