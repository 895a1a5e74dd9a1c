#pragma once
// The embedded back end: one data folder, the realtime tree database and the
// other services the cloud clients talk to. Several clients may share one
// instance; the app and the tests pass it to the clients they create.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/database_engine.h"
#include "platform/foundation/error.h"

namespace backend {

class BackendServices;

struct BackendOptions {
    // Access rules of the database (off for tools and benchmarks).
    bool rulesEnabled = true;
    // fsync every group commit (off only for throwaway data).
    bool durable = true;
    // Server clock in ms since 1970; default: pf::now().
    std::function<std::int64_t()> clock;
    // Base of the text form of database references.
    std::string databaseUrl = "https://pendrake-db.local";
    // Off: a folder that does not hold a back end yet is refused instead of
    // being made into an empty one (tools pointed at the wrong folder).
    bool create = true;
};

class Backend : public std::enable_shared_from_this<Backend> {
public:
    // Opens (creating when needed and options.create is set) the back end
    // stored in dataFolder. Returns nullptr and sets *error when the folder
    // cannot be used or, without options.create, does not hold a back end.
    static std::shared_ptr<Backend> open(std::string dataFolder, BackendOptions options = {},
                                         pf::OptError* error = nullptr);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // True when folder holds a back end's database.
    static bool isDataFolder(const std::string& folder);

    const std::string& dataFolder() const { return dataFolder_; }
    const BackendOptions& options() const { return options_; }

    // The realtime tree database.
    DatabaseEngine& database() { return *database_; }

    // Takes the whole back end offline (every client connection drops) or
    // back online. Services register to hear it through onOnlineChanged.
    void setOnline(bool online);
    bool isOnline() const;
    void onOnlineChanged(std::function<void(bool online)> listener);

    // Accounts, stored files, push topics, live streams, the loopback HTTP
    // server and function hooks (backend/services.h).
    BackendServices& services() { return *services_; }

    // Server time in ms (the clock that resolves server timestamps).
    std::int64_t serverTimeMillis() const { return database_->serverTimeMillis(); }

private:
    Backend() = default;

    std::string dataFolder_;
    BackendOptions options_;
    std::unique_ptr<DatabaseEngine> database_;
    mutable std::mutex mutex_;
    std::vector<std::function<void(bool)>> onlineListeners_;

    // Further services (accounts, stored files, topics, live streams) are
    // added below as members, opened in open() after the database.
    std::shared_ptr<BackendServices> services_;  // declared last: goes first
};

}  // namespace backend
