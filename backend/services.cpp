/*
 * Builds the services of one back end, joins them up and decides who may use its stored files and
 * live streams. open() creates them in order of dependence, attaches their routes to one HTTP
 * server, starts it, and then passes the back end's online state on to that server and the video
 * hub. Permission checks read the database when they are called, so they follow changes of
 * membership. Handlers hold plain pointers and references into the services, which is why the
 * destructor stops the server before the members go.
 */
#include "backend/services.h"

#include <sodium.h>

#include <stdexcept>

#include "backend/backend.h"
#include "backend/storage_routes.h"
#include "backend/video_hub_rooms.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

using Membership = LiveStreamService::Guard::Membership;

}  // namespace

// A member takes part in a conversation's live stream while her entry in its
// members is "ACTIVE" (as for its messages), or in any public group; an
// invitation not yet answered, a refusal or a departure gives nothing.
LiveStreamService::Guard::Membership liveStreamMembership(const DatabaseEngine& database, const std::string& uid,
                                                          const std::string& conversationId) {
    if (db::validateKey(conversationId) || db::validateKey(uid)) return Membership::NotMember;
    // The environments as the tree holds them; what grants, as committed.
    db::NodePtr root = database.node(db::Path());
    if (!root || root->isLeaf()) return Membership::NoSuchConversation;
    // The same conversation id may stand under several environments. The loop ends at the first
    // that lets uid in; found only decides, when none does, between a refusal and an unknown
    // conversation. An id present in two, with uid "ACTIVE" in the second alone, gives Member.
    bool found = false;
    for (const auto& [key, environment] : root->children()) {
        if (key == "apps") continue;
        db::NodePtr info = database.committedNode(db::Path({key, "conversations", conversationId, "info"}));
        if (!info) continue;
        found = true;
        db::NodePtr status = db::getNode(info, db::Path({"users", uid, "status"}));
        if (status && status->isLeaf() && status->leafValue() == "ACTIVE") return Membership::Member;
        db::NodePtr type = db::getNode(info, db::Path({"details", "conversation_type"}));
        if (type && type->isLeaf() && type->leafValue() == "PUBLIC_GROUP") return Membership::Member;
    }
    return found ? Membership::NotMember : Membership::NoSuchConversation;
}

namespace {

// Live-stream callers prove who they are with an ID token and must belong to
// the conversation.
LiveStreamService::Guard liveStreamGuard(const AccountService& accounts, const DatabaseEngine& database) {
    // Both callbacks keep references, so accounts and database must outlive every copy of the
    // guard.
    LiveStreamService::Guard guard;
    guard.caller = [&accounts](const HttpRequest& request) -> std::optional<std::string> {
        auto claims = verifyBearerHeader(accounts, request.header("Authorization"));
        if (!claims) return std::nullopt;
        return claims->uid;
    };
    guard.membership = [&database](const std::string& uid, const std::string& conversationId) {
        return liveStreamMembership(database, uid, conversationId);
    };
    return guard;
}

}  // namespace

std::shared_ptr<BackendServices> BackendServices::open(Backend& backend, pf::OptError* error) {
    const std::string& folder = backend.dataFolder();
    std::shared_ptr<BackendServices> s(new BackendServices());
    std::string why;
    // why is captured by reference and read when fail runs, so it carries the message of the step
    // that just failed. Returning null drops s, and its destructor stops the server if one was
    // created.
    auto fail = [&](const std::string& what) {
        pf::logLine("backend: cannot open " + what + " in " + folder + (why.empty() ? "" : ": " + why));
        if (error) *error = pf::Error{"backend", 3, "cannot open " + what};
        return nullptr;
    };
    s->settings_ = SettingsFile::open(folder);
    if (!(s->accounts_ = AccountService::open(folder, s->settings_, &why))) return fail("the accounts");
    if (!(s->storage_ = StorageService::open(folder, s->settings_, &why))) return fail("the stored files");
    if (!(s->messaging_ = MessagingService::open(folder, &why))) return fail("the topic registry");
    if (!(s->liveStream_ = LiveStreamService::open(folder, s->settings_, &why))) return fail("the live streams");
    s->http_ = std::make_unique<HttpServer>(s->settings_);
    // Set before the routes below, whose checks read it. The pointer is borrowed: backend must
    // outlive these services.
    s->database_ = &backend.database();
    // The services outlive their server (the destructor stops it first).
    attachStorageRoutes(*s->http_, *s->storage_, s->accounts_.get(), [raw = s.get()](const StorageRequest& r) {
        return storageRulesAllow(*raw->database_, r, raw->chatTenants());
    });
    auto guard = liveStreamGuard(*s->accounts_, backend.database());
    s->liveStream_->setGuard(guard);
    s->liveStream_->attach(*s->http_);
    // Read once the hub opened (below), before the server starts.
    attachVideoRoomTokenRoute(*s->http_, *s->liveStream_, guard.caller,
                              [raw = s.get()] { return raw->videoHubProblem(); });
    s->functions_ = std::make_unique<Functions>(*s->http_, *s->accounts_);
    installProfileThumbnails(*s->storage_);
    s->chatFunctions();
    s->postCounters_ = std::make_unique<PostCounters>(*s->database_);
    s->servedRoutes_ = ServedRoutes::attach(*s);
    // Live video is one service among many: without its hub the rest still serves.
    pf::OptError hubError;
    s->videoHub_ = VideoHub::open(s->settings_, videoHubChecks(*s->liveStream_), &hubError);
    if (!s->videoHub_) {
        s->videoHubProblem_ = hubError ? hubError->description : "the video hub did not open";
        pf::logLine("backend: ERROR: live video is off: " + s->videoHubProblem_);
    }
    if (auto err = s->http_->start()) {
        why = err->description;
        return fail("the loopback HTTP server");
    }
    // Wrong settings fail the whole open, even with the services up. Problems a and b are reported
    // together as "a; b".
    if (auto problems = s->settings_->problems(); !problems.empty()) {
        why.clear();
        for (const auto& p : problems) why += (why.empty() ? "" : "; ") + p;
        pf::logLine("backend: wrong values in " + s->settings_->path() + ": " + why);
        if (error) *error = pf::Error{"backend", 5, "wrong values in " + s->settings_->path() + ": " + why};
        return nullptr;
    }
    s->http_->setRefusing(!backend.isOnline());
    if (s->videoHub_) s->videoHub_->setOnline(backend.isOnline());
    HttpServer* http = s->http_.get();
    VideoHub* hub = s->videoHub_.get();
    // Weak, so that the callback given to backend does not keep the services alive. http and hub
    // are touched after lock() succeeds, which holds their owner for the length of the call.
    std::weak_ptr<BackendServices> weak = s;
    backend.onOnlineChanged([weak, http, hub](bool online) {
        if (auto alive = weak.lock()) {
            http->setRefusing(!online);
            if (hub) hub->setOnline(online);
        }
    });
    return s;
}

// http_ is null when open() failed before creating it. Members then go in reverse order of
// declaration: the chat functions before functions_ and storage_, whose pointers they were given,
// and the video hub before the live streams.
BackendServices::~BackendServices() {
    // Handlers use the services: stop serving before they go.
    if (http_) http_->stop();
}

VideoHub& BackendServices::videoHub() {
    if (!videoHub_) throw std::logic_error("live video is off: " + videoHubProblem_);
    return *videoHub_;
}

std::string BackendServices::videoHubAddress() const {
    if (!videoHub_) return {};
    if (!videoHubServed_ || videoHub_->proxied()) return videoHub_->address();
    // baseUrl() is always http(s)://...: "http" becomes "ws", "https" "wss".
    return "ws" + baseUrl().substr(4) + kVideoHubServedPath;
}

std::string BackendServices::downloadUrl(const ObjectMetadata& metadata) const {
    return storageDownloadUrl(http_->baseUrl(), metadata);
}

Result<std::string> BackendServices::authorizeStorage(const std::optional<std::string>& idToken,
                                                      const std::string& path, StorageOperation operation) const {
    if (auto bad = validateObjectPath(path)) return Result<std::string>::fail(*bad);
    StorageRequest request;
    request.operation = operation;
    request.path = path;
    if (idToken) {
        if (auto claims = accounts_->verifyIdToken(*idToken)) request.uid = claims.value->uid;
    }
    if (auto stored = storage_->metadata(storage_->defaultBucket(), path)) request.uploader = stored.value->uploader;
    if (!storageRulesAllow(*database_, request, chatTenants())) {
        return Result<std::string>::fail(storageRefusal(request));
    }
    return Result<std::string>::ok(request.uid.value_or(""));
}

// operator[] makes an empty slot for a new tenant, filled once under the lock; the reference stays
// valid as further tenants are added. ChatFunctions is constructed with chatMutex_ held, so its
// constructor must not call chatTenants(), which would lock it again.
ChatFunctions& BackendServices::chatFunctions(const std::string& tenant) {
    std::lock_guard lock(chatMutex_);
    auto& slot = chatFunctions_[tenant];
    if (!slot) slot = std::make_unique<ChatFunctions>(*database_, tenant, functions_.get(), storage_.get());
    return *slot;
}

// Returns a copy made under the lock, so callers can go through it while another thread installs a
// tenant.
std::vector<std::string> BackendServices::chatTenants() const {
    std::lock_guard lock(chatMutex_);
    std::vector<std::string> tenants;
    for (const auto& [tenant, functions] : chatFunctions_) tenants.push_back(tenant);
    return tenants;
}

pf::Json BackendServices::chatAddresses() const {
    // The profile photo base is a format that receives the bucket name.
    return {{"base-url", functions_->baseUrl()},
            {"profile-image-base-url", http_->baseUrl() + "/v0/b/%@/o"},
            {"delete-profile-photo-uri", ChatFunctions::kDeleteProfilePhotoURI},
            {"storage-bucket", storage_->defaultBucket()}};
}

// The limits stay in the folder's settings file, so they outlast this call and hold for later
// opens of that folder too.
void useFastPasswordHashing(const std::string& dataFolder) {
    SettingsFile::open(dataFolder)->updateSection(
        "accounts", {{"pwhash_opslimit", crypto_pwhash_OPSLIMIT_MIN}, {"pwhash_memlimit", crypto_pwhash_MEMLIMIT_MIN}});
}

}  // namespace backend
