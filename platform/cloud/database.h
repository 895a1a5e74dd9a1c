#pragma once
// One client connection to a back end's realtime database. Several clients
// may share one back end (two members in one test).
//
// The client connects when opened. ".info/connected" (from the root
// reference) reports the connection state; goOffline/goOnline cut and restore
// this client's connection; the back end may also drop it (or every client's).
#include <memory>
#include <optional>
#include <string>

#include "platform/cloud/database_reference.h"
#include "platform/cloud/transport.h"

namespace cloud {

class Database {
public:
    // The transport is this client's own.
    static std::shared_ptr<Database> open(std::shared_ptr<DatabaseTransport> transport);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    DatabaseReference reference() const;
    // Same as reference().child(path); ".info/..." is accepted here.
    DatabaseReference referenceWithPath(const std::string& path) const;

    void goOffline();
    void goOnline();
    // Accepted for the callers' sake; the client keeps its cache in memory.
    void setPersistenceEnabled(bool enabled);
    bool persistenceEnabled() const;

    // The signed-in user the access rules see (the auth client sets it).
    void setAuthUid(std::optional<std::string> uid);
    std::optional<std::string> authUid() const;

private:
    Database() = default;
    std::shared_ptr<detail::Repo> repo_;
};

}  // namespace cloud
