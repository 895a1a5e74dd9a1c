#pragma once
// Secrets (passwords, tokens) by key, in a file only the owner can read: the
// folder is 0700 and the file 0600 from the moment it is created. Values never
// reach the log. Thread-safe; every change is on disk before the call returns.
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace pf {

class CredentialStore {
public:
    // The process-wide store: "<app data folder>/private/credentials.json".
    static CredentialStore& standard();

    // A store over the given file. Its folder is created (0700) when missing
    // and tightened to owner-only when it is not; a file that another user owns
    // is ignored (the store starts empty and will not write it).
    explicit CredentialStore(std::string filePath);
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    OptError setSecret(const std::string& key, const std::string& secret);
    std::optional<std::string> secret(const std::string& key) const;
    OptError removeSecret(const std::string& key);

    const std::string& filePath() const { return path_; }

private:
    OptError save();

    const std::string path_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    OptError unusable_;  // set when the file cannot be trusted
};

}  // namespace pf
