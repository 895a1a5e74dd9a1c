// Upload and delete on the served back end, in the hosted object store's REST
// shapes, with the caller's ID token checked and the storage rules applied as
// the in-process storage transport applies them.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "backend/account_service.h"
#include "backend/served_holders.h"
#include "backend/served_limits.h"
#include "backend/served_routes.h"
#include "backend/served_routes_wire.h"
#include "backend/served_server.h"
#include "backend/services.h"
#include "backend/storage_routes.h"
#include "platform/foundation/date.h"

namespace backend {

namespace {

constexpr std::size_t kMaxContentTypeBytes = 255;

HttpResponse storageErrorResponse(const pf::Error& error) {
    switch (error.code) {
        case storage_error::kUnauthenticated:
        case storage_error::kUnauthorized: return HttpResponse::error(403, "Permission denied.");
        case storage_error::kObjectNotFound: return HttpResponse::error(404, "Object does not exist.");
        case storage_error::kBucketNotFound: return HttpResponse::error(404, "Bucket does not exist.");
        case storage_error::kInvalidArgument: return HttpResponse::error(400, error.description);
        case storage_error::kQuotaExceeded: return HttpResponse::error(413, error.description);
        case storage_error::kNoRoom: {
            HttpResponse full = HttpResponse::error(503, error.description);
            full.headers["Retry-After"] = "60";
            return full;
        }
        default: return HttpResponse::error(500, "Internal error.");
    }
}

// A content type as sent, or the default; nothing for one no header could carry or too long.
std::optional<std::string> contentTypeOf(const HttpRequest& request) {
    std::string type = request.header("Content-Type").value_or("");
    if (type.empty()) return std::string("application/octet-stream");
    if (type.size() > kMaxContentTypeBytes) return std::nullopt;
    for (unsigned char c : type) {
        if (c < 0x20 || c >= 0x7f) return std::nullopt;
    }
    return type;
}

// Checks an upload's head (bucket, name, content type, the caller and the storage rules) and opens
// the upload of size bytes in storage: its id, or the answer that refuses it. admit, when given, is
// asked with the uploader's uid (empty, signed out) before the upload's file is made.
using UploadAdmission = std::function<std::optional<HttpResponse>(const std::string& uid)>;
std::variant<std::string, HttpResponse> beginServedUpload(BackendServices& services, const HttpRequest& request,
                                                          std::int64_t size, const UploadAdmission& admit = {}) {
    StorageService& storage = services.storage();
    const std::string& bucket = request.matches.at(0);
    if (!storage.hasBucket(bucket)) return HttpResponse::error(404, "Bucket does not exist.");
    if (request.hasParam("uploadType") && request.param("uploadType") != "media")
        return HttpResponse::error(400, "Only uploadType=media is supported.");
    if (!request.hasParam("name")) return HttpResponse::error(400, "The object name is missing.");
    std::string path = request.param("name");
    auto contentType = contentTypeOf(request);
    if (!contentType) return HttpResponse::error(400, "The content type is not valid.");
    RouteCaller caller = routeCaller(services.accounts(), request);
    if (caller.refusal) return *caller.refusal;
    auto uid = services.authorizeStorage(caller.idToken, path, StorageOperation::Write);
    if (!uid) return storageErrorResponse(*uid.error);
    if (admit) {
        if (auto refused = admit(*uid)) return *refused;
    }
    auto id = storage.beginUpload(bucket, path, *contentType, size, *uid);
    if (!id) return storageErrorResponse(*id.error);
    return *id;
}

HttpResponse finishServedUpload(StorageService& storage, const std::string& id) {
    auto meta = storage.finishUpload(id);
    if (!meta) return storageErrorResponse(*meta.error);
    return HttpResponse::json(200, storageMetadataJson(*meta));
}

HttpResponse upload(BackendServices& services, const HttpRequest& request) {
    auto begun = beginServedUpload(services, request, static_cast<std::int64_t>(request.body.size()));
    if (auto* refusal = std::get_if<HttpResponse>(&begun)) return *refusal;
    const std::string& id = std::get<std::string>(begun);
    StorageService& storage = services.storage();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.body.data());
    if (auto error = storage.appendUpload(id, bytes, request.body.size())) {
        storage.abortUpload(id);
        return storageErrorResponse(*error);
    }
    return finishServedUpload(storage, id);
}

// An upload's body written to its file in storage as it arrives; dropped unfinished, the upload
// and its file go.
class StorageUploadSink final : public ServedBodySink {
public:
    StorageUploadSink(StorageService& storage, std::string id, std::shared_ptr<void> place)
        : storage_(storage), id_(std::move(id)), place_(std::move(place)) {}
    ~StorageUploadSink() override {
        if (!finished_) storage_.abortUpload(id_);
    }
    std::optional<HttpResponse> write(std::string_view bytes) override {
        if (auto error = storage_.appendUpload(id_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
            return storageErrorResponse(*error);
        return std::nullopt;
    }
    HttpResponse finish() override {
        finished_ = true;
        return finishServedUpload(storage_, id_);
    }

private:
    StorageService& storage_;
    std::string id_;
    std::shared_ptr<void> place_;  // in the uploads' budget, until the upload ends
    bool finished_ = false;
};

// Uploads in progress, each holding a file open: per holder and in all. A quarter of all is kept for
// holders holding few (less than a quarter of their bound): many accounts holding many uploads each
// leave places for a member's one.
class UploadBudget : public std::enable_shared_from_this<UploadBudget> {
public:
    UploadBudget(std::size_t perHolder, std::size_t all) : perHolder_(perHolder), all_(all) {}
    // A place, held until it is let go of; none when the holder or the server holds as many as it may.
    std::shared_ptr<void> take(const std::string& holder) {
        std::lock_guard lock(mutex_);
        std::size_t& own = held_[holder];
        const std::size_t few = std::max<std::size_t>(1, perHolder_ / 4);
        const std::size_t kept = all_ / 4;
        if (own >= perHolder_ || total_ >= all_ || (own >= few && total_ + kept >= all_)) {
            if (own == 0) held_.erase(holder);
            return nullptr;
        }
        ++own;
        ++total_;
        return std::shared_ptr<void>(this, [self = shared_from_this(), holder](void*) { self->giveBack(holder); });
    }

private:
    void giveBack(const std::string& holder) {
        std::lock_guard lock(mutex_);
        --total_;
        if (auto it = held_.find(holder); it != held_.end() && --it->second == 0) held_.erase(it);
    }
    const std::size_t perHolder_, all_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> held_;
    std::size_t total_ = 0;
};

HttpResponse remove(BackendServices& services, const HttpRequest& request) {
    StorageService& storage = services.storage();
    const std::string& bucket = request.matches.at(0);
    const std::string& path = request.matches.at(1);
    if (!storage.hasBucket(bucket)) return HttpResponse::error(404, "Bucket does not exist.");
    RouteCaller caller = routeCaller(services.accounts(), request);
    if (caller.refusal) return *caller.refusal;
    auto allowed = services.authorizeStorage(caller.idToken, path, StorageOperation::Delete);
    if (!allowed) return storageErrorResponse(*allowed.error);
    if (auto error = storage.deleteObject(bucket, path)) return storageErrorResponse(*error);
    HttpResponse done;
    done.status = 204;
    done.contentType.clear();
    return done;
}

}  // namespace

void attachServedStorageRoutes(HttpServer& server, BackendServices& services, std::size_t maxUploadBytes) {
    server.addRoute(
        "POST", ServedRoutes::kStorageUploadPath,
        [&services](const HttpRequest& request) { return upload(services, request); }, maxUploadBytes);
    server.addRoute("DELETE", "/v0/b/([^/]+)/o/(.+)",
                    [&services](const HttpRequest& request) { return remove(services, request); });
}

ServedBodyOpener streamedStorageUpload(BackendServices& services, const ServedLimits& limits,
                                       std::shared_ptr<ServedHolders> holders) {
    auto budget = std::make_shared<UploadBudget>(limits.maxUploadsPerMember, limits.maxUploads);
    return [&services, budget, holders](const HttpRequest& request) -> std::variant<std::unique_ptr<ServedBodySink>, HttpResponse> {
        // The served server checked it: a plain decimal within the route's limit, or none.
        std::int64_t size = std::atoll(request.header("Content-Length").value_or("0").c_str());
        std::shared_ptr<void> place;
        auto begun = beginServedUpload(services, request, size, [&](const std::string& uid) {
            std::optional<HttpResponse> refused;
            place = budget->take(uid.empty() ? "address " + SignInClient::peer(request.remoteAddress).key()
                                             : holders->holderOf(uid, pf::now().millis));
            if (!place) {
                refused = HttpResponse::error(503, "Too many uploads in progress; try again shortly.");
                refused->headers["Retry-After"] = "5";
            }
            return refused;
        });
        if (auto* refusal = std::get_if<HttpResponse>(&begun)) return std::move(*refusal);
        return std::make_unique<StorageUploadSink>(services.storage(), std::get<std::string>(begun), std::move(place));
    };
}

}  // namespace backend
