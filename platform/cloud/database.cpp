/*
 * Forwards a database client's calls to one Repo, which open creates around the transport and
 * starts, and which the destructor shuts down.
 */
#include "platform/cloud/database.h"

#include "platform/cloud/database_repo_p.h"
#include "platform/foundation/date.h"

namespace cloud {

std::shared_ptr<Database> Database::open(std::shared_ptr<DatabaseTransport> transport) {
    // Without a transport there is no client, so callers have to check the result for null.
    if (!transport) return nullptr;
    std::shared_ptr<Database> d(new Database());
    d->repo_ = std::make_shared<detail::Repo>(std::move(transport));
    d->repo_->start();
    return d;
}

Database::~Database() {
    // The pointer is still null if creating the Repo throws inside open, so it is tested here. The
    // forwarding methods rely on open having set it.
    if (repo_) repo_->shutdown();
}

// The empty path is the root, from which referenceWithPath descends.
DatabaseReference Database::reference() const { return DatabaseReference(repo_, pf::tree::Path{}); }

DatabaseReference Database::referenceWithPath(const std::string& path) const { return reference().child(path); }

void Database::goOffline() { repo_->goOffline(); }
void Database::goOnline() { repo_->goOnline(); }
void Database::setPersistenceEnabled(bool enabled) { repo_->setPersistenceEnabled(enabled); }
bool Database::persistenceEnabled() const { return repo_->persistenceEnabled(); }
void Database::setAuth(std::optional<std::string> uid, std::optional<std::string> idToken,
                       std::int64_t expiresAtMillis) {
    repo_->setAuth(std::move(uid), std::move(idToken), expiresAtMillis);
}
void Database::setAuthRevokedListener(std::function<void(const pf::Error&)> listener) {
    repo_->setAuthRevokedListener(std::move(listener));
}
std::optional<std::string> Database::authUid() const { return repo_->authUid(); }
// Computed from the local clock on each call: local time 10,000 with the server 2,000 ahead gives
// 12,000.
std::int64_t Database::serverTimeMillis() const { return pf::now().millis + repo_->serverClockAheadMillis(); }

}  // namespace cloud
