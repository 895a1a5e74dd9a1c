#include "chat_ui/MyChatManagers.h"

#include <cstdint>

#include "screen_parts/MyScreenNavigation.h"
#include "screen_parts/MyUtils.h"
#include "model/MyHV_Events.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "platform/foundation/dispatch.h"
#include "platform/tree/path.h"
#include "platform/ui/localized.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "services/MyPendrake.h"

namespace MyChatManagers {

std::shared_ptr<MyHV_Conversations_Manager> conversations() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
}

std::shared_ptr<MyHV_Invitations_Manager> invitations() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Invitations_Manager>(data->invitationsManager()) : nullptr;
}

std::shared_ptr<MyHV_Messages_Manager> messages() {
    auto data = MyPendrake::dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data->messagesManager()) : nullptr;
}

std::shared_ptr<MyHV_Users_Public_Manager> usersPublic() {
    auto data = MyPendrake::dataManager();
    return data ? data->usersPublicManager() : nullptr;
}

std::shared_ptr<MyHV_User_Logged_Manager> userLogged() {
    auto data = MyPendrake::dataManager();
    return data ? data->userLoggedManager() : nullptr;
}

std::shared_ptr<MyHV_Media_Manager> media() {
    auto data = MyPendrake::dataManager();
    return data ? data->mediaManager() : nullptr;
}

std::optional<std::string> loggedUserId() {
    auto data = MyPendrake::dataManager();
    return data ? data->getUserLoggedId() : std::nullopt;
}

void alertConnectionError() {
    alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
}

void alertError(const pf::OptError& error) {
    if (error && error->domain == pf::tree::kErrorDomain && error->code == pf::tree::kErrorPermissionDenied)
        return alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorNotAllowed"));
    alertConnectionError();
}

void readConversation(const std::string& conversationId, const ui::ViewController& screen,
                      std::function<void(ui::ViewController& screen, std::shared_ptr<MyHV_Conversation>)> apply) {
    auto manager = conversations();
    if (!manager) return;
    std::weak_ptr<const ui::ViewController> weak = screen.weak_from_this();
    manager->getConversation(conversationId, [weak, apply](std::shared_ptr<MyHV_Conversation> conversation,
                                                           pf::OptError) {
        pf::mainOperationQueue().async([weak, apply, conversation] {
            auto self = std::const_pointer_cast<ui::ViewController>(weak.lock());
            if (self) apply(*self, conversation);
        });
    });
}

std::vector<pf::ScopedObserver> observeConversation(pf::NotificationCenter& center, const std::string& conversationId,
                                                    std::initializer_list<const char*> events,
                                                    const ui::ViewController& screen,
                                                    std::function<void(ui::ViewController& screen)> changed) {
    std::vector<pf::ScopedObserver> observers;
    std::weak_ptr<const ui::ViewController> weak = screen.weak_from_this();
    for (const char* event : events) {
        auto handler = [weak, conversationId, changed](const pf::Notification& n) {
            const char* key = MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID;
            if (!n.userInfo.is_object() || !n.userInfo.contains(key) ||
                MyHV_Json::text(n.userInfo[key]) != conversationId)
                return;
            pf::mainQueue().async([weak, changed] {
                auto self = std::const_pointer_cast<ui::ViewController>(weak.lock());
                if (self) changed(*self);
            });
        };
        observers.emplace_back(center, center.addObserver(event, nullptr, nullptr, std::move(handler)));
    }
    return observers;
}

void onMain(std::function<void()> work) {
    if (pf::isMainThread()) return work();
    pf::mainQueue().async(std::move(work));
}

}  // namespace MyChatManagers

void pushMessageMediaPicker(ui::ViewController& from, const std::string& mediaType, bool withCamera,
                            std::function<void(MyPickedMessageMedia)> chosen) {
    auto navigation = screenNavigation();
    if (!navigation) return;
    navigation->pickMessageMedia(from, mediaType, withCamera, [chosen = std::move(chosen)](std::shared_ptr<MyHV_Media> media) {
        if (!media || !chosen) return;
        auto bytes = [](const MyHV_Media::Bytes& data) { return data ? *data : std::vector<std::uint8_t>{}; };
        MyPickedMessageMedia picked{bytes(media->data()), bytes(media->thumbnail_data()),
                                    MyHV_Json::text(media->media_type()), MyHV_Json::text(media->caption())};
        pf::mainOperationQueue().async([chosen, picked = std::move(picked)]() mutable { chosen(std::move(picked)); });
    });
}
