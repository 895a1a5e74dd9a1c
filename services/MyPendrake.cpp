#include "services/MyPendrake.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "backend/backend.h"
#include "backend/demo.h"
#include "backend/inprocess_transport.h"
#include "model/MyHV_User.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/cloud/messaging.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClients2.h"
#include "sync/MyHV_SyncHooks.h"
#include "sync/MyHV_SyncHooks2.h"
#include "sync/MyHV_SyncStore.h"
#include "sync/MyHV_SyncStore2.h"

namespace {

constexpr const char* kCongressSelected = "CONGRESS_SELECTED";

// The interfaces a node client's context carries.
template <class I>
constexpr bool kInSyncContext =
    std::is_same_v<I, MyHV_Hooks::DataManager> || std::is_same_v<I, MyHV_Hooks::UserLoggedManager> ||
    std::is_same_v<I, MyHV_SyncHooks::UserLoggedManager> || std::is_same_v<I, MyHV_SyncHooks::UsersPublicManager> ||
    std::is_same_v<I, MyHV_SyncHooks::MessagesManager> || std::is_same_v<I, MyHV_SyncHooks::ConversationsManager> ||
    std::is_same_v<I, MyHV_SyncHooks::PostsManager>;

std::string firstOpeningKey(const std::string& userId) {
    return "MY_HV_FIRST_OPENING_DONE_" + userId;
}

}  // namespace

namespace {

// One shared object of an instance: made under the instance's lock on first use, read without a lock
// afterwards (the store reads the signed-in member through these on every operation, inside its lock).
template <class T>
class Slot {
public:
    template <class Make>
    std::shared_ptr<T> get(std::recursive_mutex& mutex, Make&& make) {
        if (auto value = value_.load()) return value;
        std::lock_guard lock(mutex);
        if (auto value = value_.load()) return value;
        auto made = make();
        value_.store(made);
        return made;
    }
    std::shared_ptr<T> peek() const { return value_.load(); }
    std::shared_ptr<T> take() { return value_.exchange(nullptr); }

private:
    std::atomic<std::shared_ptr<T>> value_;
};

struct CloudClients {
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<cloud::Auth> auth;
    std::shared_ptr<cloud::Storage> storage;
    std::shared_ptr<cloud::Messaging> messaging;
};

// The store facade keeps its stack alive: it is released last, whoever holds it.
struct StoreStack {
    explicit StoreStack(std::shared_ptr<MyHV_CoreDataManager> stack) : coreData(std::move(stack)), db(*coreData) {}
    std::shared_ptr<MyHV_CoreDataManager> coreData;
    MyHV_DBManager db;
};

}  // namespace

// Everything one instance makes, each part on first use (making the network manager makes the cloud
// clients, which start the back end).
struct MyPendrake::Instance::State {
    MyPendrake::Options options;
    std::string folder;
    bool isDefault = false;

    std::recursive_mutex mutex;  // guards making the slots, `configured` and `uninstall`
    Slot<pf::UserDefaults> defaults;
    Slot<pf::CredentialStore> credentials;
    Slot<backend::Backend> backend;
    bool backendTried = false;
    bool configured = false;
    Slot<CloudClients> cloud;

    Slot<MyHV_Data_Manager> data;
    Slot<MyHV_Login_Manager> login;
    Slot<MyHV_CoreDataManager> coreData;
    Slot<MyHV_DBManager> db;
    Slot<MyHV_NetworkManager> network;
    Slot<MyHV_PushManager> push;
    Slot<MyHV_SpecializationManager> specialization;
    Slot<MyHV_SyncContext> syncContext;

    // Undoes what configure set process-wide, in reverse order.
    std::vector<std::function<void()>> uninstall;

    explicit State(MyPendrake::Options o, bool isDefaultInstance)
        : options(std::move(o)), isDefault(isDefaultInstance) {
        folder = options.dataFolder.empty() ? pf::appDataFolder() : options.dataFolder;
        pf::makePrivateFolder(folder);
    }

    std::shared_ptr<pf::UserDefaults> userDefaults() {
        return defaults.get(mutex, [&] {
            if (isDefault) {
                return std::shared_ptr<pf::UserDefaults>(&pf::UserDefaults::standard(), [](pf::UserDefaults*) {});
            }
            return std::make_shared<pf::UserDefaults>(folder + "/UserDefaults.json");
        });
    }

    std::shared_ptr<pf::CredentialStore> credentialStore() {
        return credentials.get(mutex, [&] {
            if (isDefault) {
                return std::shared_ptr<pf::CredentialStore>(&pf::CredentialStore::standard(),
                                                            [](pf::CredentialStore*) {});
            }
            return std::make_shared<pf::CredentialStore>(folder + "/private/credentials.json");
        });
    }

    std::shared_ptr<backend::Backend> theBackend() {
        return backend.get(mutex, [&]() -> std::shared_ptr<backend::Backend> {
            if (backendTried) return nullptr;
            backendTried = true;
            if (options.backend) return options.backend;
            pf::OptError error;
            auto opened = backend::Backend::open(folder + "/backend", {}, &error);
            if (opened) {
                if (options.loadDemoData) error = backend::loadDemoDataOnce(*opened, backend::defaultDemoFolder());
                if (!error) error = backend::publishLiveStreamConstants(*opened);
            }
            if (error) pf::logLine("MyPendrake: the back end cannot start: " + error->description);
            return error ? nullptr : opened;
        });
    }

    std::shared_ptr<CloudClients> cloudClients() {
        return cloud.get(mutex, [&]() -> std::shared_ptr<CloudClients> {
            auto server = theBackend();
            if (!server) return nullptr;
            auto clients = std::make_shared<CloudClients>();
            clients->database = cloud::Database::open(backend::inProcessDatabase(server));
            clients->auth = cloud::Auth::open(backend::inProcessAuth(server));
            clients->auth->attachDatabase(clients->database);
            clients->storage = cloud::Storage::open(backend::inProcessStorage(server), clients->auth);
            clients->messaging = cloud::Messaging::open(backend::inProcessMessaging(server));
            return clients;
        });
    }

    std::shared_ptr<MyHV_Data_Manager> dataManager() {
        return data.get(mutex, [&] {
            auto made = std::make_shared<MyHV_Data_Manager>();
            made->setManagerFactories(options.factories);
            return made;
        });
    }

    std::shared_ptr<MyHV_Login_Manager> loginManager() {
        return login.get(mutex, [] { return std::make_shared<MyHV_Login_Manager>(); });
    }

    std::shared_ptr<MyHV_CoreDataManager> coreDataManager() {
        return coreData.get(mutex, [&] {
            std::string path;
            if (!isDefault) {
                std::string documents = folder + "/Documents";
                pf::makeFolders(documents);
                path = documents + "/" + MyHV_CoreDataManager::storeFileName(MyHV_CoreDataManager::kEnvironmentRoot);
            }
            return std::make_shared<MyHV_CoreDataManager>(path);
        });
    }

    std::shared_ptr<MyHV_DBManager> dbManager() {
        return db.get(mutex, [&] {
            auto stack = std::make_shared<StoreStack>(coreDataManager());
            // Rows are keyed by this instance's member: the account signed in at its authentication client.
            auto clients = cloudClients();
            std::weak_ptr<cloud::Auth> weakAuth = clients ? clients->auth : nullptr;
            stack->db.setLoggedUserSource([weakAuth]() -> std::optional<std::string> {
                auto auth = weakAuth.lock();
                auto user = auth ? auth->currentUser() : std::nullopt;
                if (!user) return std::nullopt;
                return user->uid;
            });
            return std::shared_ptr<MyHV_DBManager>(stack, &stack->db);
        });
    }

    std::shared_ptr<MyHV_NetworkManager> networkManager() {
        return network.get(mutex, [&]() -> std::shared_ptr<MyHV_NetworkManager> {
            auto clients = cloudClients();
            if (!clients) return nullptr;
            MyHV_NetworkManager::Services services;
            services.database = clients->database;
            services.auth = clients->auth;
            services.storage = clients->storage;
            return MyHV_NetworkManager::create(std::move(services));
        });
    }

    std::shared_ptr<MyHV_PushManager> pushManager() {
        return push.get(mutex, [] { return std::make_shared<MyHV_PushManager>(); });
    }

    std::shared_ptr<MyHV_SpecializationManager> specializationManager() {
        return specialization.get(mutex, [] { return std::make_shared<MyHV_SpecializationManager>(); });
    }

    std::shared_ptr<MyHV_SyncContext> nodeClientContext() {
        return syncContext.get(mutex, [] { return std::make_shared<MyHV_SyncContext>(); });
    }

    // Sets the process-wide instance of the interface to the object when the object implements it; the
    // undo clears it again unless someone else has replaced it meanwhile.
    template <class I, class T>
    void install(const std::shared_ptr<T>& object) {
        std::shared_ptr<I> as = std::dynamic_pointer_cast<I>(object);
        if (!as) return;
        I::setInstance(as);
        if constexpr (kInSyncContext<I>) nodeClientContext()->set<I>(as);
        const I* raw = as.get();
        std::lock_guard lock(mutex);
        uninstall.push_back([raw] {
            if (I::instance().get() == raw) I::setInstance(nullptr);
        });
    }
    template <class I>
    void installPlain(const std::shared_ptr<I>& object) {
        install<I, I>(object);
    }

    void installInterfaces() {
        auto dataManager = this->dataManager();
        auto database = dbManager();
        // The records and the old node clients see the managers through the process-wide instances.
        installPlain<MyHV_Hooks::DataManager>(dataManager);
        installPlain<MyHV_Hooks::MediaManager>(dataManager->mediaManager());
        installPlain<MyHV_Hooks::UserLoggedManager>(dataManager->userLoggedManager());
        installPlain<MyHV_Hooks::UsersPublicManager>(dataManager->usersPublicManager());
        installPlain<MyHV_Hooks::SpecializationManager>(specializationManager());
        if (auto messages = database->messagesDBManager()) installPlain<MyHV_Hooks::MessagesStore>(messages);
        installPlain<MyHV_SyncHooks::UserLoggedManager>(dataManager->userLoggedManager());
        installPlain<MyHV_SyncHooks::UsersPublicManager>(dataManager->usersPublicManager());

        // The managers of later layers, for every interface they implement.
        auto later = [this](const auto& manager) {
            install<MyHV_Hooks::ConversationsManager>(manager);
            install<MyHV_Hooks::PostsManager>(manager);
            install<MyHV_Hooks::UnreadMessagesCounter>(manager);
            install<MyHV_SyncHooks::SectionsManager>(manager);
            install<MyHV_SyncHooks::InvitationsManager>(manager);
            install<MyHV_SyncHooks::MessagesManager>(manager);
            install<MyHV_SyncHooks::ConversationsManager>(manager);
            install<MyHV_SyncHooks::PostsManager>(manager);
        };
        later(dataManager->messagesManager());
        later(dataManager->postsManager());
        later(dataManager->conversationsManager());
        later(dataManager->invitationsManager());
        later(dataManager->sectionsManager());
        later(dataManager->unreadMessageManager());

        // The store tables the node clients read and write.
        MyHV_SyncHooks::useStore(database);
        MyHV_SyncHooks::useStoreTables(database);
        MyHV_SyncHooks::useStoreTables(*nodeClientContext(), database);
        std::lock_guard lock(mutex);
        uninstall.push_back([] {
            MyHV_SyncHooks::ConstantsStore::setInstance(nullptr);
            MyHV_SyncHooks::SectionsStore::setInstance(nullptr);
            MyHV_SyncHooks::InvitationsStore::setInstance(nullptr);
            MyHV_SyncHooks::UsersPublicStore::setInstance(nullptr);
            MyHV_SyncHooks::UsersPrivateStore::setInstance(nullptr);
            MyHV_SyncHooks::MessagesStore::setInstance(nullptr);
            MyHV_SyncHooks::ConversationsStore::setInstance(nullptr);
            MyHV_SyncHooks::PostsStore::setInstance(nullptr);
        });
    }

    void configure() {
        MyHV_Utils::logCurrentMethod("MyPendrake:configure");
        {
            // Once per instance: the managers it makes are never replaced.
            std::lock_guard lock(mutex);
            if (configured) return;
            configured = true;
        }
        // Persistence first: before the database client is used for anything.
        if (auto clients = cloudClients()) clients->database->setPersistenceEnabled(true);
        dataManager()->initialize();
        loginManager()->initialize();
        coreDataManager()->initialize();
        dbManager()->initialize();
        installInterfaces();
        if (auto manager = networkManager()) {
            manager->initialize();
            MyHV_SyncHooks::installNodeClients(*manager, nodeClientContext());
        }
        pushManager()->initialize();
    }

    // Stops the instance's work and releases everything it made, the back end last. The objects are
    // released outside the instance's lock: their destructors take the store lock, which may be held by a
    // caller that is asking this instance for its member.
    void shutDown() {
        if (auto manager = network.peek()) {
            manager->removeAllHandlers();
            manager->waitForDeliveries();
        }
        if (pf::isMainThread()) pf::MainRunLoop::drain();
        std::vector<std::function<void()>> undo;
        {
            std::lock_guard lock(mutex);
            undo.swap(uninstall);
        }
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();

        data.take();
        login.take();
        push.take();
        specialization.take();
        syncContext.take();
        network.take();
        db.take();
        coreData.take();
        cloud.take();
        if (pf::isMainThread()) pf::MainRunLoop::drain();
        backend.take();
        defaults.take();
        credentials.take();
    }
};

namespace {

using State = MyPendrake::Instance::State;

std::mutex g_currentMutex;
std::shared_ptr<State> g_current;
bool g_isolatedEver = false;

std::shared_ptr<State> current() {
    std::lock_guard lock(g_currentMutex);
    if (!g_current && !g_isolatedEver) g_current = std::make_shared<State>(MyPendrake::Options{}, true);
    return g_current;
}

}  // namespace

// MARK: - Isolated instances

MyPendrake::Instance::Instance(Options options) {
    state_ = std::make_shared<State>(std::move(options), false);
    std::lock_guard lock(g_currentMutex);
    g_isolatedEver = true;
    previous_ = g_current;
    g_current = state_;
}

MyPendrake::Instance::~Instance() {
    std::shared_ptr<State> restored;
    {
        std::lock_guard lock(g_currentMutex);
        if (g_current == state_) {
            restored = previous_.lock();
            g_current = restored;
        }
    }
    state_->shutDown();
    // The instance this one had replaced is current again, with its interfaces.
    if (restored) {
        bool configured;
        {
            std::lock_guard lock(restored->mutex);
            configured = restored->configured;
        }
        if (configured) restored->installInterfaces();
    }
}

const std::string& MyPendrake::Instance::dataFolder() const {
    return state_->folder;
}

// MARK: - Shared objects

std::shared_ptr<MyHV_Data_Manager> MyPendrake::dataManager() {
    auto s = current();
    return s ? s->dataManager() : nullptr;
}
std::shared_ptr<MyHV_Login_Manager> MyPendrake::loginManager() {
    auto s = current();
    return s ? s->loginManager() : nullptr;
}
std::shared_ptr<MyHV_CoreDataManager> MyPendrake::coreDataManager() {
    auto s = current();
    return s ? s->coreDataManager() : nullptr;
}
std::shared_ptr<MyHV_DBManager> MyPendrake::dbManager() {
    auto s = current();
    return s ? s->dbManager() : nullptr;
}
std::shared_ptr<MyHV_NetworkManager> MyPendrake::networkManager() {
    auto s = current();
    return s ? s->networkManager() : nullptr;
}
std::shared_ptr<MyHV_PushManager> MyPendrake::pushManager() {
    auto s = current();
    return s ? s->pushManager() : nullptr;
}
std::shared_ptr<MyHV_SpecializationManager> MyPendrake::specializationManager() {
    auto s = current();
    return s ? s->specializationManager() : nullptr;
}

std::shared_ptr<pf::UserDefaults> MyPendrake::userDefaults() {
    auto s = current();
    return s ? s->userDefaults() : nullptr;
}
std::shared_ptr<pf::CredentialStore> MyPendrake::credentialStore() {
    auto s = current();
    return s ? s->credentialStore() : nullptr;
}
std::shared_ptr<backend::Backend> MyPendrake::backend() {
    auto s = current();
    return s ? s->theBackend() : nullptr;
}
std::shared_ptr<cloud::Database> MyPendrake::database() {
    auto s = current();
    auto clients = s ? s->cloudClients() : nullptr;
    return clients ? clients->database : nullptr;
}
std::shared_ptr<cloud::Auth> MyPendrake::auth() {
    auto s = current();
    auto clients = s ? s->cloudClients() : nullptr;
    return clients ? clients->auth : nullptr;
}
std::shared_ptr<cloud::Storage> MyPendrake::storage() {
    auto s = current();
    auto clients = s ? s->cloudClients() : nullptr;
    return clients ? clients->storage : nullptr;
}
std::shared_ptr<cloud::Messaging> MyPendrake::messaging() {
    auto s = current();
    auto clients = s ? s->cloudClients() : nullptr;
    return clients ? clients->messaging : nullptr;
}
std::string MyPendrake::dataFolder() {
    auto s = current();
    return s ? s->folder : "";
}

void MyPendrake::configure() {
    if (auto s = current()) s->configure();
}

// MARK: - Member flags

void MyPendrake::setFirstOpeningDone() {
    auto data = dataManager();
    auto defaults = userDefaults();
    auto uid = data ? data->getUserLoggedId() : std::nullopt;
    if (!uid || uid->empty() || !defaults) return;
    defaults->setString("YES", firstOpeningKey(*uid));
}

bool MyPendrake::isFirstOpeningDone() {
    auto data = dataManager();
    auto defaults = userDefaults();
    auto uid = data ? data->getUserLoggedId() : std::nullopt;
    if (!uid || uid->empty() || !defaults) return false;
    auto value = defaults->stringForKey(firstOpeningKey(*uid));
    return value && *value == "YES";
}

void MyPendrake::debugUserPrint() {
    auto login = loginManager();
    auto data = dataManager();
    if (!login || !data || !login->isUserLogged()) return;
    pf::logLine("\n\nDATABASE USER:\n");
    auto logged = data->userLoggedManager();
    if (auto user = logged ? logged->getUserLogged() : nullptr) user->printOnLog();
}

void MyPendrake::setCongressSelected(const std::string& congress) {
    if (auto defaults = userDefaults()) defaults->setString(congress, kCongressSelected);
}

std::optional<std::string> MyPendrake::getCongressSelected() {
    auto defaults = userDefaults();
    return defaults ? defaults->stringForKey(kCongressSelected) : std::nullopt;
}
