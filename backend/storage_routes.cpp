/*
 * Answers GET requests for stored objects, with either the bytes or the metadata as JSON. The
 * handler checks the bucket and the path, looks up the metadata, and then lets the request through
 * by its download token or, when none is given, by the caller's uid and the access rule. The two
 * formatting helpers build the JSON answer and the address that this same route later accepts.
 */
#include "backend/storage_routes.h"

#include <sodium.h>

#include <cstdio>
#include <ctime>

#include "backend/served_routes_wire.h"
#include "platform/http/url.h"

namespace backend {

namespace {

// sodium_memcmp takes one length for both buffers, so the sizes must agree first; its time does
// not depend on where the bytes differ.
bool tokenMatches(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// A read without a download token: the storage rules decide, with the caller's uid.
bool rulesLetRead(const std::optional<std::string>& uid, const StorageAccessRule& rules, const std::string& path,
                  const std::optional<ObjectMetadata>& stored) {
    // Calling an empty std::function would throw.
    if (!rules) return false;
    StorageRequest read;
    read.operation = StorageOperation::Read;
    read.path = path;
    // Left unset when nothing is stored, which the rules tell apart from an empty uploader.
    if (stored) read.uploader = stored->uploader;
    read.uid = uid;
    return rules(read);
}

}  // namespace

std::string rfc3339Millis(std::int64_t millis) {
    // 1500 gives second 1 and remainder 500, written as 1970-01-01T00:00:01.500Z.
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

pf::Json storageMetadataJson(const ObjectMetadata& m) {
    return {{"bucket", m.bucket},
            {"name", m.path},
            {"contentType", m.contentType},
            {"size", std::to_string(m.size)},
            {"timeCreated", rfc3339Millis(m.createdMillis)},
            {"updated", rfc3339Millis(m.updatedMillis)},
            {"downloadTokens", m.downloadToken}};
}

std::string storageDownloadUrl(const std::string& baseUrl, const ObjectMetadata& metadata) {
    return baseUrl + "/v0/b/" + pf::http::percentEncode(metadata.bucket) + "/o/" +
           pf::http::percentEncode(metadata.path) + "?alt=media&token=" + metadata.downloadToken;
}

void attachStorageRoutes(HttpServer& server, const StorageService& storage, const AccountService* accounts,
                         StorageAccessRule rules) {
    // The handler keeps a reference to storage and the accounts pointer, so both must outlive the
    // server's routes; rules is copied.
    server.addRoute("GET", "/v0/b/([^/]+)/o/(.+)", [&storage, accounts, rules](const HttpRequest& request) {
        const std::string& bucket = request.matches.at(0);
        const std::string& path = request.matches.at(1);
        if (!storage.hasBucket(bucket)) return HttpResponse::error(404, "Bucket does not exist.");
        if (auto err = validateObjectPath(path)) return HttpResponse::error(400, err->description);
        auto meta = storage.metadata(bucket, path);
        std::optional<ObjectMetadata> stored;
        if (meta) stored = *meta.value;
        RouteCaller caller;
        if (accounts) caller = routeCaller(*accounts, request);
        // A given token decides alone: a wrong one gets 403 even if the rules would let the caller
        // read.
        if (request.hasParam("token")) {
            if (!stored) return HttpResponse::error(404, "Object does not exist.");
            if (!tokenMatches(request.param("token"), stored->downloadToken))
                return HttpResponse::error(403, "Permission denied.");
        } else if (caller.refusal) {
            return *caller.refusal;
        } else if (!rulesLetRead(caller.uid, rules, path, stored)) {
            // Refused before the object is known to be missing, so a caller without access cannot
            // learn which paths exist.
            return HttpResponse::error(403, "Permission denied.");
        } else if (!stored) {
            return HttpResponse::error(404, "Object does not exist.");
        }
        if (request.param("alt") != "media") return HttpResponse::json(200, storageMetadataJson(*meta));
        HttpResponse response;
        response.contentType = meta->contentType;
        response.filePath = storage.objectFile(bucket, path);
        response.fileSize = meta->size;
        return response;
    });
}

}  // namespace backend
