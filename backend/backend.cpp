/*
 * Brings up the back end of one data folder and passes on changes of its online state. Opening
 * runs in a fixed order: folder, lock, database, rules, services. The first step that fails ends
 * it with null, and the half-built object releases what it had opened. The online state itself
 * lives in the database engine; only the listeners are kept here, under the mutex.
 */
#include "backend/backend.h"

#include <filesystem>

#include "backend/demo.h"
#include "backend/services.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/log.h"

namespace backend {

std::shared_ptr<Backend> Backend::open(std::string dataFolder, BackendOptions options, pf::OptError* error) {
    std::shared_ptr<Backend> b(new Backend());
    b->dataFolder_ = std::move(dataFolder);
    b->options_ = std::move(options);
    // Checked before the folder is made, so a mistyped path leaves no new folder behind.
    if (!b->options_.create && !isDataFolder(b->dataFolder_)) {
        if (error) *error = pf::Error{"backend", 4, b->dataFolder_ + " is not a back end data folder"};
        return nullptr;
    }
    if (!pf::makePrivateFolder(b->dataFolder_)) {
        if (error) *error = pf::Error{"backend", 1, "cannot create the data folder " + b->dataFolder_};
        return nullptr;
    }
    std::string holder;
    // Taken before the database is opened, so a folder that is already held is refused with its
    // database files untouched.
    b->lock_ = pf::FolderLock::acquire(b->dataFolder_, &holder);
    if (!b->lock_) {
        if (error) *error = pf::Error{"backend", kFolderInUse, pf::folderInUseMessage(b->dataFolder_, holder)};
        return nullptr;
    }
    pf::OptError e;
    DatabaseOptions dbOptions;
    dbOptions.rulesEnabled = b->options_.rulesEnabled;
    dbOptions.fullSync = b->options_.durable;
    dbOptions.clock = b->options_.clock;
    dbOptions.commitFault = b->options_.commitFault;
    // Without a value the default in DatabaseOptions stands.
    if (b->options_.committedWait) dbOptions.committedWait = *b->options_.committedWait;
    b->database_ = DatabaseEngine::open(b->dataFolder_ + "/database", std::move(dbOptions), e);
    if (!b->database_) {
        pf::logLine("backend: cannot open the database in " + b->dataFolder_ + ": " + (e ? e->description : ""));
        if (error) *error = e;
        return nullptr;
    }
    std::string why;
    // Rules given as text win over a file. They are parsed even with rulesEnabled off, so
    // malformed rules stop the opening either way.
    auto rules =
        b->options_.rulesText
            ? db::Ruleset::parse(*b->options_.rulesText, &why)
            : db::Ruleset::load(b->options_.rulesFile.empty() ? defaultRulesFile() : b->options_.rulesFile, &why);
    if (!rules) {
        pf::logLine("backend: the database rules are malformed: " + why);
        if (error) *error = pf::Error{"backend", 4, "malformed database rules: " + why};
        return nullptr;
    }
    // Set before the services open, so they start on a database that has its rules.
    b->database_->setRuleset(std::move(rules));
    b->services_ = BackendServices::open(*b, error);
    if (!b->services_) return nullptr;
    return b;
}

Backend::~Backend() = default;

bool Backend::isDataFolder(const std::string& folder) {
    std::error_code ec;
    // Both files must be there: a folder with a database but no settings file does not count. With
    // ec, a failed lookup reads as false instead of throwing.
    return std::filesystem::is_regular_file(folder + "/database/database.sqlite", ec) &&
           std::filesystem::is_regular_file(folder + "/settings.json", ec);
}

void Backend::setOnline(bool online) {
    database_->setOnline(online);
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> listeners;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the listeners run without the mutex and may add or remove listeners
        // themselves. One removed during the round can therefore still be called once more.
        listeners = onlineListeners_;
    }
    for (auto& [id, l] : listeners) l(online);
}

bool Backend::isOnline() const { return database_->isOnline(); }

std::uint64_t Backend::onOnlineChanged(std::function<void(bool)> listener) {
    std::lock_guard lock(mutex_);
    // Ids count up from 1 and are not reused, so removing an old id twice cannot hit a newer
    // listener.
    std::uint64_t id = nextOnlineListener_++;
    onlineListeners_.emplace_back(id, std::move(listener));
    return id;
}

std::size_t Backend::onlineListenerCount() const {
    std::lock_guard lock(mutex_);
    return onlineListeners_.size();
}

void Backend::removeOnlineListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(onlineListeners_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace backend
