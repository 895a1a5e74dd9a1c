#include "content_ui/MyLiveRoom.h"

#include <memory>
#include <optional>

#include "screen_parts/MyScreenParts.h"
#include "screen_parts/MyUtils.h"
#include "content_ui/MyLiveStreamingViewController.h"
#include "model/MyHV_Conversation.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/json_text.h"
#include "platform/foundation/log.h"
#include "platform/ui/localized.h"
#include "platform/ui/progress_hud.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyPendrake.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

// The server constants that say where the video hub is and the service key it wants.
constexpr const char* kHubUrlConstant = "STREAMING_HUB_URL";
constexpr const char* kHubKeyConstant = "STREAMING_API_KEY";
constexpr const char* kTokenUrlConstant = "CREATE_TOKEN_URL";
constexpr const char* kRoomTokenPath = "/video/room-token";

std::optional<std::string> constantValue(const char* name) {
    auto data = MyPendrake::dataManager();
    auto constants = data ? data->constantsManager() : nullptr;
    auto value = constants ? constants->getConstantValue(name) : std::nullopt;
    if (!value || value->empty()) return std::nullopt;
    return value;
}

using pf::textOf;

// What opening the room needs while its answers come in: the screen that asked, and its waiting indicator.
struct Opening {
    std::weak_ptr<ui::ViewController> presenter;
    std::string conversationId, userId;
    pf::video::HubConfig hub;
    ui::HUDPresenter hud;

    void fail(const std::string& why) {
        pf::logLine("live room: " + why);
        hud.hideHUD();
        alertWithTitle(ui::Localized("strlocAlertErrorTitle"), ui::Localized("strlocErrorConnection"));
    }

    void open(const std::shared_ptr<Opening>& self, const std::string& sessionId, const std::string& token) {
        hud.hideHUD();
        auto screen = presenter.lock();
        if (!screen) return;
        auto room = std::make_shared<MyLiveStreamingViewController>(hub, sessionId, token, conversationId);
        if (!pushScreen(*screen, room)) self->fail("the screen is not in a navigation controller");
    }
};

void fetchToken(std::shared_ptr<Opening> opening, const std::string& sessionId) {
    auto network = MyPendrake::networkManager();
    if (!network) return opening->fail("no network manager");
    network->streaming_getTokenForSession(sessionId, opening->userId,
                                          [opening, sessionId](std::optional<std::string> token, pf::OptError error) {
                                              pf::mainQueue().async([opening, sessionId, token, error] {
                                                  if (error || !token || token->empty())
                                                      return opening->fail("no token for the session");
                                                  opening->open(opening, sessionId, *token);
                                              });
                                          });
}

}  // namespace

std::optional<pf::video::HubConfig> configuredVideoHub() {
    // The hub and its key are configuration the back end publishes; nothing is built in.
    auto address = constantValue(kHubUrlConstant);
    auto key = constantValue(kHubKeyConstant);
    if (!address || !key) return std::nullopt;
    // A self-signed served back end's authority, registered for its server, checks its wss hub too.
    return pf::video::HubConfig{*address, *key, {}};
}

std::optional<std::string> configuredRoomTokenUrl() {
    auto tokenUrl = constantValue(kTokenUrlConstant);
    if (!tokenUrl) return std::nullopt;
    // scheme://host:port of the live-stream service, which serves the test-room tokens too.
    auto hostStart = tokenUrl->find("://");
    if (hostStart == std::string::npos) return std::nullopt;
    auto pathStart = tokenUrl->find('/', hostStart + 3);
    return tokenUrl->substr(0, pathStart) + kRoomTokenPath;
}

void presentLiveRoom(ui::ViewController& presenter, const std::string& conversationId) {
    auto opening = std::make_shared<Opening>();
    opening->presenter = presenter.weak_from_this();
    opening->conversationId = conversationId;
    auto data = MyPendrake::dataManager();
    auto db = MyPendrake::dbManager();
    auto conversations = db ? db->conversationsDBManager() : nullptr;
    auto conversation = conversations ? conversations->getConversationById(conversationId) : nullptr;
    auto userId = data ? data->getUserLoggedId() : std::nullopt;
    auto hub = configuredVideoHub();
    if (!conversation || !conversation->details() || !userId) return opening->fail("unknown conversation or member");
    if (!hub) return opening->fail("no video hub configured");
    opening->userId = *userId;
    opening->hub = *hub;
    if (auto view = presenter.view()) opening->hud.showHUD(*view, "");

    std::string sessionId = textOf(conversation->details()->streamingId());
    if (!sessionId.empty()) return fetchToken(opening, sessionId);
    // Conversations made before live sessions existed have none stored: the service keeps one per conversation.
    auto network = MyPendrake::networkManager();
    if (!network) return opening->fail("no network manager");
    network->streaming_getSessionForConversation(conversationId, textOf(conversation->details()->conversation_type()),
                                                 *userId,
                                                 [opening](std::optional<std::string> session, pf::OptError error) {
                                                     pf::mainQueue().async([opening, session, error] {
                                                         if (error || !session || session->empty())
                                                             return opening->fail("no session for the conversation");
                                                         fetchToken(opening, *session);
                                                     });
                                                 });
}
