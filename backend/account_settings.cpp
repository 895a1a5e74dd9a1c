/*
 * Keeps the settings as one JSON object in memory and writes the whole of it back to disk when it
 * changes. Opening loads the file or starts from an empty object; after that, reads and merges
 * work on the object in memory, under one mutex, and the file is not read again. A save fills a
 * temporary file and renames it over the real one, so a crash midway leaves the earlier settings
 * in place.
 */
#include "backend/account_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/crypto/crypto.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

// Writes the text to path through a temporary owner-only file and a rename.
bool writeOwnerOnly(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    // The mode counts only when open creates the file, so the fchmod below also narrows a leftover
    // temporary file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text: if 4096 of 5000 bytes went out, the next round
        // starts at offset 4096 with 904 left.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the real name on text that never reached
    // the disk.
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// What value must be when its default is `like`; nullptr when it fits.
const char* typeMismatch(const pf::Json& value, const pf::Json& like) {
    // Integers are tested first because is_number() holds for them too: a default of 5 refuses
    // 5.5, while a default of 0.5 accepts 3.
    if (like.is_number_integer()) return value.is_number_integer() ? nullptr : "a whole number";
    if (like.is_number()) return value.is_number() ? nullptr : "a number";
    if (like.is_string()) return value.is_string() ? nullptr : "a text";
    if (like.is_boolean()) return value.is_boolean() ? nullptr : "true or false";
    return nullptr;
}

}  // namespace

std::shared_ptr<SettingsFile> SettingsFile::open(const std::string& folder) {
    pf::makePrivateFolder(folder);
    std::shared_ptr<SettingsFile> file(new SettingsFile(folder + "/settings.json"));
    std::ifstream in(file->path_);
    if (in) {
        std::stringstream buffer;
        buffer << in.rdbuf();
        // The false turns parse exceptions off: malformed text gives a discarded value, which
        // fails is_object() just as a valid file holding an array does.
        pf::Json parsed = pf::Json::parse(buffer.str(), nullptr, false);
        if (parsed.is_object()) {
            file->root_ = std::move(parsed);
        } else {
            pf::logLine("backend: settings file unreadable, starting from defaults");
            std::error_code ec;
            std::filesystem::rename(file->path_, file->path_ + ".bad", ec);
        }
    }
    return file;
}

pf::Json SettingsFile::ensureSection(const std::string& name, const pf::Json& defaults) {
    std::lock_guard lock(mutex_);
    // Indexing inserts null for a missing name, so an absent section and a null one are treated
    // alike.
    pf::Json& section = root_[name];
    if (!section.is_null() && !section.is_object()) {
        problems_.push_back(name + " must be an object");
        return defaults;
    }
    if (section.is_null()) section = pf::Json::object();
    bool changed = false;
    pf::Json out = section;
    for (auto it = defaults.begin(); it != defaults.end(); ++it) {
        if (!section.contains(it.key())) {
            section[it.key()] = it.value();
            out[it.key()] = it.value();
            changed = true;
        } else if (const char* kind = typeMismatch(section[it.key()], it.value())) {
            problems_.push_back(name + "." + it.key() + " must be " + kind);
            out[it.key()] = it.value();
        }
    }
    if (changed) {
        // After a failed save the added keys stay in root_, so a later save that succeeds writes
        // them.
        if (auto err = saveLocked()) pf::logLine("backend: cannot write the settings file");
    }
    return out;
}

std::vector<std::string> SettingsFile::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

pf::Json SettingsFile::section(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = root_.find(name);
    return it != root_.end() && it->is_object() ? *it : pf::Json::object();
}

pf::OptError SettingsFile::updateSection(const std::string& name, const pf::Json& values) {
    std::lock_guard lock(mutex_);
    pf::Json& section = root_[name];
    // Unlike ensureSection, which reports a section that is not an object, this replaces it with
    // an empty one.
    if (!section.is_object()) section = pf::Json::object();
    for (auto it = values.begin(); it != values.end(); ++it) section[it.key()] = it.value();
    return saveLocked();
}

// The caller must hold mutex_: it is not recursive, so locking it again here would deadlock.
pf::OptError SettingsFile::saveLocked() {
    if (!writeOwnerOnly(path_, root_.dump(2))) return pf::Error{"backend", 1, "cannot write " + path_};
    return std::nullopt;
}

std::string randomSecret() { return pf::crypto::base64Encode(pf::crypto::randomBytes(32)); }

}  // namespace backend
