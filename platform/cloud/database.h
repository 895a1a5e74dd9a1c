#pragma once
// One client connection to a back end's realtime database. Several clients
// may share one back end (two members in one test).
//
// The client connects when opened. ".info/connected" (from the root
// reference) reports the connection state; goOffline/goOnline cut and restore
// this client's connection; the back end may also drop it (or every client's).
#include <functional>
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

    // The signed-in member and its ID token (the auth client sets them on
    // sign-in, sign-out and every token refresh). The back end's rules see
    // the member the token names once it has verified the token; the uid is
    // this client's own record of whom it signed in.
    // expiresAtMillis, when known (0: not), is when the token runs out: one
    // known to have run out is not presented when (re)connecting, which would
    // cost every listen; the client asks for a fresh one first (through the
    // listener below) and connects when it comes.
    void setAuth(std::optional<std::string> uid, std::optional<std::string> idToken,
                 std::int64_t expiresAtMillis = 0);
    std::optional<std::string> authUid() const;
    // Called on the main queue when the back end stops accepting the token
    // (expired, revoked, not valid) or the client needs a fresh one to
    // connect; a fresh one is given through setAuth.
    void setAuthRevokedListener(std::function<void(const pf::Error&)> listener);

    // The back end's clock now, as this client last learnt it against the device's (ms since 1970).
    std::int64_t serverTimeMillis() const;

private:
    Database() = default;
    std::shared_ptr<detail::Repo> repo_;
};

}  // namespace cloud
