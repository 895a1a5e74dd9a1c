#pragma once
// One signed-in app instance: its data folder, user defaults, credential store, local store, cloud clients
// (and the embedded back end it started), the shared objects of the facade and the domain managers.
// The facade (MyPendrake) builds it; every manager, node client and table manager it makes is given this
// session (or the bundle of the interfaces it calls), so two sessions run side by side in one process.
//
// configure wires every interface the managers, node clients and table managers call and throws
// std::logic_error naming the first one nothing implements, or when there are no localised strings.
//
// Every accessor may be called from any thread; configure and shutDown run on the main thread.
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_RecordServices.h"
#include "platform/foundation/json.h"
#include "services/MyHV_ManagerInterfaces.h"

namespace backend {
class Backend;
}
namespace cloud {
class Auth;
class AuthTransport;
class Database;
class DatabaseTransport;
class Messaging;
class MessagingTransport;
class Storage;
class StorageTransport;
}  // namespace cloud
namespace pf {
class CredentialStore;
class NotificationCenter;
class StringTable;
class UserDefaults;
}  // namespace pf

class MyHV_Data_Manager;
class MyHV_Login_Manager;
class MyHV_CoreDataManager;
class MyHV_DBManager;
class MyHV_NetworkManager;
class MyHV_PushManager;
class MyHV_SpecializationManager;
class MyHV_Session;
// The screens' navigation (screen_parts/MyScreenNavigation.h), which a session only holds.
class MyScreenNavigation;

// What the cloud clients of a session speak through.
struct MyHV_CloudTransports {
    std::shared_ptr<cloud::DatabaseTransport> database;
    std::shared_ptr<cloud::AuthTransport> auth;
    std::shared_ptr<cloud::StorageTransport> storage;
    std::shared_ptr<cloud::MessagingTransport> messaging;
};

// How a session reaches an embedded back end. The composition root gives one (app/composition_root), as it
// alone links the back end: a session without one has no embedded back end, only a served one by its URL.
class MyHV_BackendLink {
public:
    virtual ~MyHV_BackendLink() = default;
    // The back end kept in `folder`, opened and started (the demo data loaded on its first start when asked);
    // nothing, with a log line, when it cannot start.
    virtual std::shared_ptr<backend::Backend> open(const std::string& folder, bool loadDemoData) = 0;
    // Transports that reach the back end in this process.
    virtual MyHV_CloudTransports inProcess(const std::shared_ptr<backend::Backend>& server) = 0;
};

// How a session is made.
struct MyHV_SessionOptions {
    // Its data folder; empty: the app data folder.
    std::string dataFolder;
    // The back end it talks to; empty: the embedded back end in "<data folder>/backend".
    std::shared_ptr<backend::Backend> backend;
    // A served back end ("https://host:port", what `pendrake-backend serve` prints): the cloud clients reach
    // it over the network and nothing is embedded (backend() answers nothing). Empty: as above.
    std::string backendUrl;
    // PEM file of the authorities that signed the served back end's certificate; empty: the system's.
    std::string backendCaFile;
    // For the embedded back end made here: load the demo data on its first start.
    bool loadDemoData = true;
    // How the session reaches the embedded back end (the one above or its own); MyPendrake::Instance gives
    // the composition root's.
    std::shared_ptr<MyHV_BackendLink> backendLink;
    // The managers the data manager holds through interfaces; empty functions: the built-in ones.
    MyHV_Managers::Factories factories;
    // The process's own user defaults and credential store and the default store file (the app's
    // default instance) instead of files in the data folder.
    bool processDefaults = false;
    // The localised texts of what the member sends (system messages); empty: the app's string table.
    std::shared_ptr<const pf::StringTable> strings;
};

// What a manager holds of its session: the session's objects while it lives, nothing afterwards (a late
// callback of a session that has been shut down finds nothing and does nothing).
class MyHV_SessionRef {
public:
    MyHV_SessionRef() = default;
    explicit MyHV_SessionRef(std::weak_ptr<MyHV_Session> session) : session_(std::move(session)) {}

    std::shared_ptr<MyHV_Session> lock() const { return session_.lock(); }

    std::shared_ptr<MyHV_Data_Manager> dataManager() const;
    std::shared_ptr<MyHV_Login_Manager> loginManager() const;
    std::shared_ptr<MyHV_CoreDataManager> coreDataManager() const;
    std::shared_ptr<MyHV_DBManager> dbManager() const;
    std::shared_ptr<MyHV_NetworkManager> networkManager() const;
    std::shared_ptr<MyHV_PushManager> pushManager() const;
    std::shared_ptr<MyHV_SpecializationManager> specializationManager() const;
    std::shared_ptr<pf::UserDefaults> userDefaults() const;
    std::shared_ptr<pf::CredentialStore> credentialStore() const;
    std::shared_ptr<cloud::Database> database() const;
    std::shared_ptr<cloud::Auth> auth() const;
    std::shared_ptr<cloud::Storage> storage() const;
    std::shared_ptr<cloud::Messaging> messaging() const;
    std::shared_ptr<const pf::StringTable> strings() const;
    std::shared_ptr<pf::NotificationCenter> notificationCenter() const;
    MyHV_RecordServicesPtr recordServices() const;
    // Posts on the session's notification centre; nothing once the session has gone.
    void post(const std::string& name, pf::Json userInfo = nullptr) const;
    // A new record holding the session's record services (unwired once the session has gone).
    template <class Record>
    std::shared_ptr<Record> makeRecord() const {
        auto record = std::make_shared<Record>();
        record->setRecordServices(recordServices());
        return record;
    }

private:
    std::weak_ptr<MyHV_Session> session_;
};

class MyHV_Session : public std::enable_shared_from_this<MyHV_Session> {
public:
    static std::shared_ptr<MyHV_Session> create(MyHV_SessionOptions options);
    ~MyHV_Session();
    MyHV_Session(const MyHV_Session&) = delete;
    MyHV_Session& operator=(const MyHV_Session&) = delete;

    MyHV_SessionRef ref() { return MyHV_SessionRef(weak_from_this()); }

    // Each made on first use (making the network manager makes the cloud clients, which start the back end).
    std::shared_ptr<MyHV_Data_Manager> dataManager();
    std::shared_ptr<MyHV_Login_Manager> loginManager();
    std::shared_ptr<MyHV_CoreDataManager> coreDataManager();
    std::shared_ptr<MyHV_DBManager> dbManager();
    std::shared_ptr<MyHV_NetworkManager> networkManager();
    std::shared_ptr<MyHV_PushManager> pushManager();
    std::shared_ptr<MyHV_SpecializationManager> specializationManager();
    std::shared_ptr<pf::UserDefaults> userDefaults();
    std::shared_ptr<pf::CredentialStore> credentialStore();
    // The embedded back end; nothing when it cannot start or when the session uses a served one.
    std::shared_ptr<backend::Backend> backend();
    // The served back end's base URL; empty with the embedded back end.
    std::string backendUrl() const;
    // Uses another back end from now on (a served one's URL and authority file; an empty URL: the embedded
    // one), as a start with it would: the cloud clients, managers and store made for the old one are let go
    // and made afresh, and a configured session is configured again. Only while no member is signed in or
    // shown offline (nothing of the old back end is in use then): false, and nothing changed, otherwise.
    // Main thread.
    bool switchBackend(const std::string& url, const std::string& caFile);
    // The PEM file of the authority the served back end's certificate is checked against; empty: the
    // system's trust store. Set again (the member gave the certificate), it holds for every connection
    // made from then on; nothing with the embedded back end.
    std::string backendCaFile() const;
    void setBackendCaFile(const std::string& file);
    // Where the back end is, for messages: its URL or "<data folder>/backend".
    std::string backendDescription() const;
    std::shared_ptr<cloud::Database> database();
    std::shared_ptr<cloud::Auth> auth();
    std::shared_ptr<cloud::Storage> storage();
    std::shared_ptr<cloud::Messaging> messaging();
    const std::string& dataFolder() const;
    // The localised texts; never null.
    std::shared_ptr<const pf::StringTable> strings();
    // The account signed in at this session's authentication client; while nobody is, the offline member
    // when one is set; otherwise nothing.
    std::optional<std::string> userLoggedId();
    // The member whose stored rows the app shows while the back end cannot be reached at start (nothing:
    // none). The login manager sets it and clears it when an account signs in or out.
    void setOfflineMemberId(std::optional<std::string> userId);
    // The session's own notification centre (the process's default centre for the app's default session),
    // so one member's events never reach another member's observers.
    std::shared_ptr<pf::NotificationCenter> notificationCenter();
    // The services every record of this session holds (its managers, store, strings and centre); null until
    // configure has wired them.
    MyHV_RecordServicesPtr recordServices();
    // How this member's screens open each other: the shell sets it and the session only holds it, so members
    // side by side keep their own. Nothing until set.
    std::shared_ptr<MyScreenNavigation> navigation();
    void setNavigation(std::shared_ptr<MyScreenNavigation> navigation);

    // Once, at launch: database persistence on, then initialize on the data, login, store stack, store
    // facade, network and push managers, in that order, and the node clients made with this session's
    // managers and tables. Throws std::logic_error when an interface is not wired.
    void configure();
    bool isConfigured();
    // Stops every observer, waits for the node clients' queued deliveries and releases everything it made
    // (also the back end it started).
    void shutDown();

    struct State;

private:
    explicit MyHV_Session(MyHV_SessionOptions options);
    std::unique_ptr<State> state_;
};
