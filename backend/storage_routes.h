#pragma once
// Serves stored objects on the loopback server:
//   GET /v0/b/<bucket>/o/<percent-encoded path>?alt=media&token=<download token>
// gives the bytes; without alt=media the object's metadata as JSON. The token
// must match (403 otherwise). Without a token the storage rules decide, with
// the caller's ID token ("Authorization: Bearer <token>" or "Firebase <token>")
// or without auth (a token that does not verify gets 401): 403 when they refuse, so the metadata, with its download
// token, goes only to those who may read. A missing object gives 404 (to those
// who may read it), a missing bucket 404, a bad path 400.
#include <functional>
#include <string>

#include "backend/account_service.h"
#include "backend/http_server.h"
#include "backend/storage_rules.h"
#include "backend/storage_service.h"

namespace backend {

// Whether the storage rules let a request through (storageRulesAllow over the database).
using StorageAccessRule = std::function<bool(const StorageRequest& request)>;

// Without rules, only download tokens read.
void attachStorageRoutes(HttpServer& server, const StorageService& storage, const AccountService* accounts,
                         StorageAccessRule rules = {});

// The metadata answer: {"bucket","name","contentType","size":"<n>","timeCreated","updated" (RFC 3339,
// UTC, milliseconds),"downloadTokens"}.
pf::Json storageMetadataJson(const ObjectMetadata& metadata);
std::string rfc3339Millis(std::int64_t millis);

// The download address of an object on a server at baseUrl.
std::string storageDownloadUrl(const std::string& baseUrl, const ObjectMetadata& metadata);

}  // namespace backend
