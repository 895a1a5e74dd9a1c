#pragma once
// The services beside the realtime database in one back end: accounts, stored
// files, push topics, live-stream endpoints, the video hub, the loopback HTTP
// server that serves files, endpoints and function hooks, the posts' like counts. All keep their state in the back
// end's data folder; secrets come from its settings file.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/account_service.h"
#include "backend/account_settings.h"
#include "backend/chat_functions.h"
#include "backend/functions.h"
#include "backend/http_server.h"
#include "backend/livestream_service.h"
#include "backend/messaging_service.h"
#include "backend/post_counters.h"
#include "backend/served_routes.h"
#include "backend/storage_rules.h"
#include "backend/storage_service.h"
#include "backend/video_hub.h"
#include "platform/foundation/error.h"

namespace backend {

class Backend;
class DatabaseEngine;

// Whether uid may open or join the live stream of a conversation of the app's tree (any environment root).
LiveStreamService::Guard::Membership liveStreamMembership(const DatabaseEngine& database, const std::string& uid,
                                                          const std::string& conversationId);

class BackendServices {
public:
    // Opens every service in backend.dataFolder() and starts the HTTP server.
    static std::shared_ptr<BackendServices> open(Backend& backend, pf::OptError* error = nullptr);
    ~BackendServices();

    SettingsFile& settings() { return *settings_; }
    AccountService& accounts() { return *accounts_; }
    StorageService& storage() { return *storage_; }
    MessagingService& messaging() { return *messaging_; }
    LiveStreamService& liveStream() { return *liveStream_; }
    // The video hub. When it could not open (a bad setting, no port) the back end serves
    // everything else and live video is off: hasVideoHub() is false, videoHubProblem() says
    // why and videoHub() throws std::logic_error.
    VideoHub& videoHub();
    bool hasVideoHub() const { return videoHub_ != nullptr; }
    const std::string& videoHubProblem() const { return videoHubProblem_; }
    // The hub's address handed to clients: "" while live video is off; while a served server
    // carries the hub on its own port (ServedRoutes::attachToServedServer), that port's
    // address, ws(s)://<baseUrl()>/video/hub, unless the hub's public_url names a proxy; else
    // VideoHub::address().
    std::string videoHubAddress() const;
    void setVideoHubServed(bool served) { videoHubServed_ = served; }
    HttpServer& httpServer() { return *http_; }
    Functions& functions() { return *functions_; }
    // The accounts, storage, push and config routes for clients on other devices.
    ServedRoutes& servedRoutes() { return *servedRoutes_; }

    // "http://127.0.0.1:<port>", or the served back end's public address (HttpServer::baseUrl).
    std::string baseUrl() const { return http_->baseUrl(); }
    // The download address of a stored object on this back end's server.
    std::string downloadUrl(const ObjectMetadata& metadata) const;

    // Checks a client's request on the stored object at path against the
    // storage rules (backend/storage_rules.h), made with the caller's ID token
    // (nothing, or one that does not verify: no auth). The caller's uid ("" without
    // auth) when the rules let it through; -13050 for a bad path, -13020 without
    // auth, -13021 for a signed-in caller the rules refuse.
    Result<std::string> authorizeStorage(const std::optional<std::string>& idToken, const std::string& path,
                                         StorageOperation operation) const;

    // The chat engine's server functions of a tenant, installed at most once
    // per back end ("chat" is installed at open).
    ChatFunctions& chatFunctions(const std::string& tenant = "chat");
    // The tenants whose functions are installed.
    std::vector<std::string> chatTenants() const;
    // The chat engine's settings keys that name this back end's addresses.
    pf::Json chatAddresses() const;

private:
    BackendServices() = default;

    std::shared_ptr<SettingsFile> settings_;
    std::unique_ptr<AccountService> accounts_;
    std::unique_ptr<StorageService> storage_;
    std::unique_ptr<MessagingService> messaging_;
    std::unique_ptr<LiveStreamService> liveStream_;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<Functions> functions_;
    std::unique_ptr<ServedRoutes> servedRoutes_;
    std::unique_ptr<VideoHub> videoHub_;  // after the live streams: its checks use them
    std::string videoHubProblem_;
    std::atomic<bool> videoHubServed_{false};
    DatabaseEngine* database_ = nullptr;
    mutable std::mutex chatMutex_;
    std::map<std::string, std::unique_ptr<ChatFunctions>> chatFunctions_;
    std::unique_ptr<PostCounters> postCounters_;  // the posts' like counts
};

// Writes the cheapest password-hash limits into a data folder's settings, for
// tests and benchmarks that do not measure hashing. Call before opening.
void useFastPasswordHashing(const std::string& dataFolder);

}  // namespace backend
