#pragma once
// Who may read and write the stored files: the storage counterpart of the
// database rules (resources/database.rules.json). The rules are decided from
// the same database tree and with the same roles: a member's own folder, a
// conversation's members, a post's author, an administrator listed under
// <root>/admins. docs/storage_rules.md tells them folder by folder.
//
// Every folder that the app and the chat engine use has one rule; nothing else
// may be read or written. Server-side reads and writes (the demo loader, the
// functions, the profile thumbnails) are not bound by them, nor is a download
// address with its download token: whoever holds one reads the object, and
// these rules decide who is handed one.
#include <optional>
#include <string>
#include <vector>

#include "backend/database_tree.h"
#include "platform/foundation/error.h"

namespace backend {

enum class StorageOperation {
    Read,   // the bytes, the metadata or the download address
    Write,  // a new object, or one that replaces the object stored there
    Delete,
};

// What the rules see of one request.
struct StorageRequest {
    // auth: the caller's uid, nothing without a valid ID token.
    std::optional<std::string> uid;
    StorageOperation operation = StorageOperation::Read;
    // The object's path in the bucket, e.g. "demo/users/u1/details/image/x.jpg".
    std::string path;
    // data: the uploader of the object stored at path ("" when the server side
    // put it), nothing when no object is stored there.
    std::optional<std::string> uploader;
};

class DatabaseEngine;

// Whether the rules let the request through, decided on the database's
// committed tree (DatabaseEngine::committedNode): a write that may still be
// refused grants nothing. chatTenants: the chat engine's tenants that the back
// end serves, whose groups' owners own the groups' profile photos.
bool storageRulesAllow(const DatabaseEngine& database, const StorageRequest& request,
                       const std::vector<std::string>& chatTenants);

// The refusal of a request the rules do not let through, as the storage
// service reports it: -13020 without auth, -13021 for a signed-in caller.
pf::Error storageRefusal(const StorageRequest& request);

}  // namespace backend
