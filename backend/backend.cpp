#include "backend/backend.h"

#include <filesystem>

#include "backend/services.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/log.h"

namespace backend {

std::shared_ptr<Backend> Backend::open(std::string dataFolder, BackendOptions options, pf::OptError* error) {
    std::shared_ptr<Backend> b(new Backend());
    b->dataFolder_ = std::move(dataFolder);
    b->options_ = std::move(options);
    if (!b->options_.create && !isDataFolder(b->dataFolder_)) {
        if (error) *error = pf::Error{"backend", 4, b->dataFolder_ + " is not a back end data folder"};
        return nullptr;
    }
    if (!pf::makePrivateFolder(b->dataFolder_)) {
        if (error) *error = pf::Error{"backend", 1, "cannot create the data folder " + b->dataFolder_};
        return nullptr;
    }
    pf::OptError e;
    DatabaseOptions dbOptions;
    dbOptions.rulesEnabled = b->options_.rulesEnabled;
    dbOptions.fullSync = b->options_.durable;
    dbOptions.clock = b->options_.clock;
    b->database_ = DatabaseEngine::open(b->dataFolder_ + "/database", std::move(dbOptions), e);
    if (!b->database_) {
        pf::logLine("backend: cannot open the database in " + b->dataFolder_ + ": " + (e ? e->description : ""));
        if (error) *error = e;
        return nullptr;
    }
    // The app reads the minimum version below "<root>/public" before anyone signs in.
    b->database_->setRule("{root}/public", Access::Public, Access::SignedIn);
    b->services_ = BackendServices::open(*b, error);
    if (!b->services_) return nullptr;
    return b;
}

Backend::~Backend() = default;

bool Backend::isDataFolder(const std::string& folder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(folder + "/database/database.sqlite", ec) &&
           std::filesystem::is_regular_file(folder + "/settings.json", ec);
}

void Backend::setOnline(bool online) {
    database_->setOnline(online);
    std::vector<std::function<void(bool)>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = onlineListeners_;
    }
    for (auto& l : listeners) l(online);
}

bool Backend::isOnline() const { return database_->isOnline(); }

void Backend::onOnlineChanged(std::function<void(bool)> listener) {
    std::lock_guard lock(mutex_);
    onlineListeners_.push_back(std::move(listener));
}

}  // namespace backend
