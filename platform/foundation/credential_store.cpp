/*
 * Keeps named secrets in one JSON object, held in memory and written out whole to an owner-only
 * file on each change. The constructor prepares the folder, checks the file and loads it. A folder
 * or file that fails those checks leaves unusable_ set, and setSecret and removeSecret then return
 * that error without writing. Reads are answered from memory. The public methods take mutex_
 * around values_, and save relies on its caller already holding it.
 */
#include "platform/foundation/credential_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/foundation/app_paths.h"
#include "platform/foundation/file_util.h"
#include "platform/foundation/log.h"
#include "platform/foundation/unicode.h"

namespace pf {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

Error storeError(std::int64_t code, std::string text) {
    return Error{"pf.credentials", code, std::move(text)};
}

// Creates the folder owner-only, or tightens an existing one we own.
OptError prepareFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        // Parents may be missing.
        makeFolders(folder);
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place is reported as not a
    // folder. This check also covers the case where creating the folder failed above.
    if (::lstat(folder.c_str(), &st) != 0) return storeError(errno, "credential folder missing");
    if (!S_ISDIR(st.st_mode)) return storeError(ENOTDIR, "credential folder is not a folder");
    if (st.st_uid != ::geteuid()) return storeError(EPERM, "credential folder owned by another user");
    if ((st.st_mode & 0777) != kFolderMode && ::chmod(folder.c_str(), kFolderMode) != 0)
        return storeError(errno, "cannot restrict credential folder");
    return std::nullopt;
}

}  // namespace

CredentialStore& CredentialStore::standard() {
    // The store is never destroyed, so code that runs during process exit can still use it.
    static auto* store = new CredentialStore(appDataFolder() + "/private/credentials.json");
    return *store;
}

CredentialStore::CredentialStore(std::string filePath) : path_(std::move(filePath)) {
    auto slash = path_.rfind('/');
    // "/a/b.json" gives "/a", "/b.json" gives "/" and a bare "b.json" gives the current folder.
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    if (auto err = prepareFolder(folder)) {
        unusable_ = err;
        logf("CredentialStore: %s", err->description.c_str());
        return;
    }
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;  // nothing stored yet
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        unusable_ = storeError(EPERM, "credential file is not a regular file of this user");
        logf("CredentialStore: %s", unusable_->description.c_str());
        return;
    }
    if ((st.st_mode & 0777) != kFileMode) ::fchmod(fd, kFileMode);
    ::close(fd);
    auto text = readWholeFile(path_);
    if (!text) return;
    // The false turns exceptions off: malformed or empty text gives a discarded value, which is
    // not an object and so takes the path below, as does valid JSON of another kind.
    Json parsed = Json::parse(*text, nullptr, false);
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Set aside (still owner-only) rather than overwrite on the next save.
    std::string aside = path_ + ".corrupt";
    // rename replaces an earlier ".corrupt" file, so only the latest one is kept.
    std::rename(path_.c_str(), aside.c_str());
    logLine("CredentialStore: unreadable credential file moved aside, starting empty");
}

OptError CredentialStore::setSecret(const std::string& key, const std::string& secret) {
    // Stored as JSON text: bytes that are not UTF-8 would be altered, so they are refused.
    if (!unicode::isValidUtf8(key) || !unicode::isValidUtf8(secret))
        return storeError(EINVAL, "credential key or value is not UTF-8 text");
    std::lock_guard lock(mutex_);
    if (unusable_) return unusable_;
    // Null marks a key that was absent, which tells the rollback below whether to erase or
    // restore.
    Json previous = values_.contains(key) ? values_[key] : Json();
    values_[key] = secret;
    OptError err = save();
    // After a failed save the old value comes back, so memory does not show a secret the caller
    // was told is not stored.
    if (err) {
        if (previous.is_null())
            values_.erase(key);
        else
            values_[key] = std::move(previous);
    }
    return err;
}

std::optional<std::string> CredentialStore::secret(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    // The loaded file may hold values that are not strings; they read as absent, since get would
    // throw on them.
    if (it == values_.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

OptError CredentialStore::removeSecret(const std::string& key) {
    std::lock_guard lock(mutex_);
    if (unusable_) return unusable_;
    auto it = values_.find(key);
    // Removing an unknown key counts as success and writes nothing.
    if (it == values_.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    Json previous = *it;
    values_.erase(it);
    OptError err = save();
    if (err) values_[key] = std::move(previous);
    return err;
}

OptError CredentialStore::save() {
    // Written as one compact line. The replace handler stops dump from throwing on bytes that are
    // not UTF-8; setSecret has already refused such text.
    const std::string text = values_.dump(-1, ' ', false, Json::error_handler_t::replace);
    OptError err = writeFileAtomically(path_, text, kFileMode);
    if (err) logf("CredentialStore: could not save: %s", err->description.c_str());
    return err;
}

}  // namespace pf
