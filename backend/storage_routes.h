#pragma once
// Serves stored objects on the loopback server:
//   GET /v0/b/<bucket>/o/<percent-encoded path>?alt=media&token=<download token>
// gives the bytes; without alt=media the object's metadata as JSON. The token
// must match (403 otherwise); without a token a valid bearer ID token is
// accepted instead when the storage read rule lets that member read the
// object (403 otherwise; the metadata, with its download token, likewise). A
// missing object or bucket gives 404, a bad path 400.
#include <functional>
#include <string>

#include "backend/account_service.h"
#include "backend/http_server.h"
#include "backend/storage_service.h"

namespace backend {

// Whether the member uid may read the object at path with its ID token.
using StorageReadRule = std::function<bool(const std::string& uid, const std::string& path)>;

// Without a read rule, ID tokens read nothing.
void attachStorageRoutes(HttpServer& server, const StorageService& storage, const AccountService* accounts,
                         StorageReadRule canRead = {});

// The download address of an object on a server at baseUrl.
std::string storageDownloadUrl(const std::string& baseUrl, const ObjectMetadata& metadata);

}  // namespace backend
