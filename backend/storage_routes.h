#pragma once
// Serves stored objects on the loopback server:
//   GET /v0/b/<bucket>/o/<percent-encoded path>?alt=media&token=<download token>
// gives the bytes; without alt=media the object's metadata as JSON. The token
// must match (403 otherwise); without a token a valid bearer ID token is
// accepted instead. A missing object or bucket gives 404, a bad path 400.
#include <string>

#include "backend/account_service.h"
#include "backend/http_server.h"
#include "backend/storage_service.h"

namespace backend {

void attachStorageRoutes(HttpServer& server, const StorageService& storage, const AccountService* accounts);

// The download address of an object on a server at baseUrl.
std::string storageDownloadUrl(const std::string& baseUrl, const ObjectMetadata& metadata);

}  // namespace backend
