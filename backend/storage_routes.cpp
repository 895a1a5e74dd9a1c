#include "backend/storage_routes.h"

#include <sodium.h>

#include "platform/http/url.h"

namespace backend {

namespace {

bool tokenMatches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool bearerMayRead(const HttpRequest& request, const AccountService* accounts, const StorageReadRule& canRead,
                   const std::string& path) {
    if (!accounts || !canRead) return false;
    auto header = request.header("Authorization");
    if (!header) return false;
    for (const char* scheme : {"Bearer ", "Firebase "}) {
        std::string prefix = scheme;
        if (header->rfind(prefix, 0) != 0) continue;
        auto claims = accounts->verifyIdToken(header->substr(prefix.size()));
        return claims && canRead(claims.value->uid, path);
    }
    return false;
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
                         StorageReadRule canRead) {
    server.addRoute("GET", "/v0/b/([^/]+)/o/(.+)", [&storage, accounts, canRead](const HttpRequest& request) {
        const std::string& bucket = request.matches.at(0);
        const std::string& path = request.matches.at(1);
        if (!storage.hasBucket(bucket)) return HttpResponse::error(404, "Bucket does not exist.");
        if (auto err = validateObjectPath(path)) return HttpResponse::error(400, err->description);
        auto meta = storage.metadata(bucket, path);
        if (!meta) return HttpResponse::error(404, "Object does not exist.");
        bool allowed = request.hasParam("token") ? tokenMatches(request.param("token"), meta->downloadToken)
                                                 : bearerMayRead(request, accounts, canRead, path);
        if (!allowed) return HttpResponse::error(403, "Permission denied.");
        if (request.param("alt") != "media") return HttpResponse::json(200, metadataJson(*meta));
        HttpResponse response;
        response.contentType = meta->contentType;
        response.filePath = storage.objectFile(bucket, path);
        response.fileSize = meta->size;
        return response;
    });
}

}  // namespace backend
