#include "backend/storage_routes.h"

#include <sodium.h>

#include "platform/http/url.h"

namespace backend {

namespace {

bool tokenMatches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The ID token of "Authorization: Bearer <token>" or "Firebase <token>".
std::optional<std::string> idTokenOf(const HttpRequest& request) {
    auto header = request.header("Authorization");
    if (!header) return std::nullopt;
    for (std::string_view scheme : {"Bearer ", "Firebase "}) {
        if (header->rfind(scheme, 0) == 0) return header->substr(scheme.size());
    }
    return std::nullopt;
}

// A read without a download token: the storage rules decide, with the caller's
// uid when its ID token verifies.
bool rulesLetRead(const HttpRequest& request, const AccountService* accounts, const StorageAccessRule& rules,
                  const std::string& path, const std::optional<ObjectMetadata>& stored) {
    if (!rules) return false;
    StorageRequest read;
    read.operation = StorageOperation::Read;
    read.path = path;
    if (stored) read.uploader = stored->uploader;
    auto token = idTokenOf(request);
    if (token && accounts) {
        if (auto claims = accounts->verifyIdToken(*token)) read.uid = claims.value->uid;
    }
    return rules(read);
}

pf::Json metadataJson(const ObjectMetadata& m) {
    return {{"bucket", m.bucket},
            {"name", m.path},
            {"contentType", m.contentType},
            {"size", std::to_string(m.size)},
            {"timeCreated", m.createdMillis},
            {"updated", m.updatedMillis},
            {"downloadTokens", m.downloadToken}};
}

}  // namespace

std::string storageDownloadUrl(const std::string& baseUrl, const ObjectMetadata& metadata) {
    return baseUrl + "/v0/b/" + pf::http::percentEncode(metadata.bucket) + "/o/" +
           pf::http::percentEncode(metadata.path) + "?alt=media&token=" + metadata.downloadToken;
}

void attachStorageRoutes(HttpServer& server, const StorageService& storage, const AccountService* accounts,
                         StorageAccessRule rules) {
    server.addRoute("GET", "/v0/b/([^/]+)/o/(.+)", [&storage, accounts, rules](const HttpRequest& request) {
        const std::string& bucket = request.matches.at(0);
        const std::string& path = request.matches.at(1);
        if (!storage.hasBucket(bucket)) return HttpResponse::error(404, "Bucket does not exist.");
        if (auto err = validateObjectPath(path)) return HttpResponse::error(400, err->description);
        auto meta = storage.metadata(bucket, path);
        std::optional<ObjectMetadata> stored;
        if (meta) stored = *meta.value;
        if (request.hasParam("token")) {
            if (!stored) return HttpResponse::error(404, "Object does not exist.");
            if (!tokenMatches(request.param("token"), stored->downloadToken))
                return HttpResponse::error(403, "Permission denied.");
        } else if (!rulesLetRead(request, accounts, rules, path, stored)) {
            return HttpResponse::error(403, "Permission denied.");
        } else if (!stored) {
            return HttpResponse::error(404, "Object does not exist.");
        }
        if (request.param("alt") != "media") return HttpResponse::json(200, metadataJson(*meta));
        HttpResponse response;
        response.contentType = meta->contentType;
        response.filePath = storage.objectFile(bucket, path);
        response.fileSize = meta->size;
        return response;
    });
}

}  // namespace backend
