#include "platform/cloud/database_reference.h"

#include "platform/cloud/database_repo_p.h"
#include "platform/crypto/push_id.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"

namespace cloud {

namespace db = pf::tree;
using Kind = OnDisconnectKind;

DatabaseReference::DatabaseReference(std::shared_ptr<detail::Repo> repo, db::Path path, pf::OptError error)
    : DatabaseQuery(std::move(repo), std::move(path), detail::QueryParams{}, std::move(error)) {}

DatabaseReference DatabaseReference::child(const std::string& path) const {
    if (error_) return *this;
    pf::OptError e;
    auto rel = db::Path::parse(path, &e, path_.empty());
    if (!rel || rel->empty()) {
        return DatabaseReference(repo_, path_, e ? e : db::makeError(db::kErrorInvalidKey, "Invalid path: empty"));
    }
    auto full = path_.child(*rel);
    if (full.size() > db::kMaxDepth || full.storageKey().size() > db::kMaxPathBytes)
        return DatabaseReference(repo_, path_, db::makeError(db::kErrorInvalidKey, "Invalid path: too long"));
    return DatabaseReference(repo_, std::move(full));
}

std::optional<DatabaseReference> DatabaseReference::parent() const {
    if (path_.empty()) return std::nullopt;
    return DatabaseReference(repo_, path_.parent(), error_);
}

DatabaseReference DatabaseReference::root() const { return DatabaseReference(repo_, db::Path{}); }

std::string DatabaseReference::key() const { return path_.empty() ? std::string() : path_.back(); }

std::string DatabaseReference::description() const {
    static const char* hex = "0123456789ABCDEF";
    std::string s = repo_ ? repo_->baseUrl() : std::string();
    for (const auto& k : path_.keys()) {
        s += '/';
        for (unsigned char c : k) {
            if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '@') {
                s += static_cast<char>(c);
            } else {
                s += '%';
                s += hex[c >> 4];
                s += hex[c & 15];
            }
        }
    }
    return s;
}

// The time part is the back end's clock as the connection learnt it.
DatabaseReference DatabaseReference::childByAutoId() const {
    const std::int64_t ahead = repo_ ? repo_->serverClockAheadMillis() : 0;
    return child(pf::crypto::nextPushId(pf::now().millis + ahead));
}

void DatabaseReference::setValue(const pf::Json& value, WriteCompletion completion) const {
    if (!repo_) return;
    if (error_) return detail::Repo::failLater(completion, *error_, *this);
    repo_->write(path_, {{path_, value}}, std::move(completion));
}

void DatabaseReference::removeValue(WriteCompletion completion) const { setValue(nullptr, std::move(completion)); }

void DatabaseReference::updateChildValues(const pf::Json& values, WriteCompletion completion) const {
    update(values, std::nullopt, std::move(completion));
}

void DatabaseReference::updateChildValuesWhileConnected(const pf::Json& values, std::chrono::milliseconds bound,
                                                        WriteCompletion completion) const {
    update(values, bound, std::move(completion));
}

void DatabaseReference::update(const pf::Json& values, std::optional<std::chrono::milliseconds> bound,
                               WriteCompletion completion) const {
    if (!repo_) return;
    if (error_) return detail::Repo::failLater(completion, *error_, *this);
    if (!values.is_object())
        return detail::Repo::failLater(completion, db::makeError(db::kErrorInvalidValue, "Update needs a map"), *this);
    std::vector<std::pair<db::Path, pf::Json>> ops;
    for (auto it = values.begin(); it != values.end(); ++it) {
        pf::OptError e;
        auto rel = db::Path::parse(it.key(), &e);
        if (!rel || rel->empty())
            return detail::Repo::failLater(completion, e ? *e : db::makeError(db::kErrorInvalidKey, "Invalid path"),
                                           *this);
        db::Path full = path_.child(*rel);
        for (const auto& [other, v] : ops) {
            if (other.overlaps(full))
                return detail::Repo::failLater(
                    completion, db::makeError(db::kErrorInvalidValue, "Update paths overlap: " + it.key()), *this);
        }
        ops.emplace_back(std::move(full), it.value());
    }
    repo_->write(path_, std::move(ops), std::move(completion), bound);
}

void DatabaseReference::runTransactionBlock(TransactionBlock block, TransactionCompletion completion,
                                            bool applyLocally) const {
    if (!repo_) return;
    if (error_) {
        if (completion)
            pf::mainQueue().async([completion, e = *error_] { completion(e, false, std::nullopt); });
        return;
    }
    repo_->transaction(path_, std::move(block), std::move(completion), applyLocally);
}

void DatabaseReference::onDisconnectSetValue(const pf::Json& value, WriteCompletion completion) const {
    if (!repo_) return;
    if (error_) return detail::Repo::failLater(completion, *error_, *this);
    repo_->onDisconnect(Kind::Set, path_, value, std::move(completion));
}

void DatabaseReference::onDisconnectUpdateChildValues(const pf::Json& values, WriteCompletion completion) const {
    if (!repo_) return;
    if (error_) return detail::Repo::failLater(completion, *error_, *this);
    repo_->onDisconnect(Kind::Update, path_, values, std::move(completion));
}

void DatabaseReference::onDisconnectRemoveValue(WriteCompletion completion) const {
    onDisconnectSetValue(nullptr, std::move(completion));
}

void DatabaseReference::cancelDisconnectOperations(WriteCompletion completion) const {
    if (!repo_) return;
    if (error_) return detail::Repo::failLater(completion, *error_, *this);
    repo_->onDisconnect(Kind::Cancel, path_, nullptr, std::move(completion));
}

}  // namespace cloud
