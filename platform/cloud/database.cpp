#include "platform/cloud/database.h"

#include "platform/cloud/database_repo_p.h"

namespace cloud {

std::shared_ptr<Database> Database::open(std::shared_ptr<DatabaseTransport> transport) {
    if (!transport) return nullptr;
    std::shared_ptr<Database> d(new Database());
    d->repo_ = std::make_shared<detail::Repo>(std::move(transport));
    d->repo_->start();
    return d;
}

Database::~Database() {
    if (repo_) repo_->shutdown();
}

DatabaseReference Database::reference() const { return DatabaseReference(repo_, pf::tree::Path{}); }

DatabaseReference Database::referenceWithPath(const std::string& path) const { return reference().child(path); }

void Database::goOffline() { repo_->goOffline(); }
void Database::goOnline() { repo_->goOnline(); }
void Database::setPersistenceEnabled(bool enabled) { repo_->setPersistenceEnabled(enabled); }
bool Database::persistenceEnabled() const { return repo_->persistenceEnabled(); }
void Database::setAuthUid(std::optional<std::string> uid) { repo_->setAuthUid(std::move(uid)); }
std::optional<std::string> Database::authUid() const { return repo_->authUid(); }

}  // namespace cloud
