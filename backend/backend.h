#pragma once
// The embedded back end: one data folder, the realtime tree database and the
// other services the cloud clients talk to. Several clients may share one
// instance; the app and the tests pass it to the clients they create.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/database_engine.h"
#include "platform/foundation/error.h"
#include "platform/foundation/folder_lock.h"

namespace backend {

class BackendServices;

struct BackendOptions {
    // Access rules of the database (off only for tools that inspect a folder).
    bool rulesEnabled = true;
    // The rules file (the hosted service's rule language); empty: the default
    // file, $PENDRAKE_RESOURCES_DIR or the source tree's resources/database.rules.json.
    std::string rulesFile;
    // Rules given as text instead of a file (tests of other trees).
    std::optional<std::string> rulesText;
    // fsync every group commit (off only for throwaway data).
    bool durable = true;
    // Server clock in ms since 1970; default: pf::now().
    std::function<std::int64_t()> clock;
    // Tests: DatabaseOptions::commitFault (a commit failing as on a full disk) and committedWait.
    std::function<pf::OptError()> commitFault;
    std::optional<std::chrono::milliseconds> committedWait;
    // Base of the text form of database references.
    std::string databaseUrl = "https://pendrake-db.local";
    // Off: a folder that does not hold a back end yet is refused instead of
    // being made into an empty one (tools pointed at the wrong folder).
    bool create = true;
};

class Backend : public std::enable_shared_from_this<Backend> {
public:
    // The error code of open() for a data folder another back end holds.
    static constexpr std::int64_t kFolderInUse = 5;

    // Opens (creating when needed and options.create is set) the back end
    // stored in dataFolder. Returns nullptr and sets *error when the folder
    // cannot be used, is in use by another back end (kFolderInUse, naming the
    // process) or, without options.create, does not hold a back end.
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
    // back online. Services register to hear it through onOnlineChanged; a
    // client that goes before the back end removes its listener with the id.
    void setOnline(bool online);
    bool isOnline() const;
    std::uint64_t onOnlineChanged(std::function<void(bool online)> listener);
    void removeOnlineListener(std::uint64_t id);
    std::size_t onlineListenerCount() const;

    // Accounts, stored files, push topics, live streams, the loopback HTTP
    // server and function hooks (backend/services.h).
    BackendServices& services() { return *services_; }

    // Server time in ms (the clock that resolves server timestamps).
    std::int64_t serverTimeMillis() const { return database_->serverTimeMillis(); }

private:
    Backend() = default;

    std::string dataFolder_;
    BackendOptions options_;
    // Held for the back end's whole life: declared before what it guards, so it goes last.
    std::unique_ptr<pf::FolderLock> lock_;
    std::unique_ptr<DatabaseEngine> database_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> onlineListeners_;
    std::uint64_t nextOnlineListener_ = 1;

    // Further services (accounts, stored files, topics, live streams) are
    // added below as members, opened in open() after the database.
    std::shared_ptr<BackendServices> services_;  // declared last: goes first
};

}  // namespace backend
