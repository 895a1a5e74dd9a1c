/*
 * Makes the objects of one session on demand and holds them: the cloud clients, the store, the
 * managers and the wiring between them. Each object sits in a Slot that its accessor fills on
 * first use, so asking for one pulls in those it is built from, as dbManager() does with the store
 * stack and the cloud clients. configure() runs the ordered start-up over these accessors;
 * switchBackend() and shutDown() stop deliveries and then empty slots. The managers point back
 * through MyHV_SessionRef, which holds the session weakly and answers null once it is gone.
 */
#include "services/MyHV_Session.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/cloud/messaging.h"
#include "platform/cloud/network_transport.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/resources.h"
#include "platform/foundation/string_table.h"
#include "platform/foundation/user_defaults.h"
#include "platform/http/trust.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "store/MyHV_CoreDataManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Messages_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_NodeClients.h"
#include "sync/MyHV_StoreTables.h"

namespace {

// One shared object of a session: made under the session's lock on first use, read without a lock
// afterwards (the store reads the signed-in member through these on every operation, inside its lock).
template <class T>
class Slot {
public:
    // The second load, under the lock, catches a value another thread stored while this one
    // waited, so two threads never get two objects. make runs with the lock held and may call
    // other accessors of the session, which is why the mutex is recursive. A null result leaves
    // the slot empty, so the next call runs make again; so does an exception.
    template <class Make>
    std::shared_ptr<T> get(std::recursive_mutex& mutex, Make&& make) {
        if (auto value = value_.load()) return value;
        std::lock_guard lock(mutex);
        if (auto value = value_.load()) return value;
        auto made = make();
        value_.store(made);
        return made;
    }
    // Looks without making: null means not made yet or already taken. Stopping work and looking up
    // the member use this, as neither may start anything.
    std::shared_ptr<T> peek() const { return value_.load(); }
    // Hands the slot's reference to the caller, so the object dies when the caller and any other
    // holder let go. A later get makes a new one.
    std::shared_ptr<T> take() { return value_.exchange(nullptr); }

private:
    std::atomic<std::shared_ptr<T>> value_;
};

// Held in one slot so that the clients appear and go together and belong to the same back end.
// http stays null for a back end in the process.
struct CloudClients {
    std::shared_ptr<cloud::Database> database;
    std::shared_ptr<cloud::Auth> auth;
    std::shared_ptr<cloud::Storage> storage;
    std::shared_ptr<cloud::Messaging> messaging;
    std::shared_ptr<pf::http::Client> http;  // a served back end's: the one its transports share
};

// The store facade keeps its stack alive: it is released last, whoever holds it.
struct StoreStack {
    // coreData is declared before db because members are built in that order and db is built from
    // *coreData. Destruction runs the other way, so coreData is still there while db is torn down.
    explicit StoreStack(std::shared_ptr<MyHV_CoreDataManager> stack) : coreData(std::move(stack)), db(*coreData) {}
    std::shared_ptr<MyHV_CoreDataManager> coreData;
    MyHV_DBManager db;
};

// The manager as the interface I; std::logic_error naming both when it does not implement it.
template <class I, class T>
std::shared_ptr<I> as(const std::shared_ptr<T>& manager, const char* managerName, const char* interfaceName) {
    // A null manager fails here too, since casting a null pointer gives null. A wiring error thus
    // shows while configure() runs, not at the first call through the interface.
    auto cast = std::dynamic_pointer_cast<I>(manager);
    if (!cast) {
        throw std::logic_error(std::string("MyHV_Session: the ") + managerName + " does not implement " +
                               interfaceName + ", which is not wired");
    }
    return cast;
}

}  // namespace

// Lock order: mutex first, then trustMutex, as in switchBackend(). options.backendUrl is changed
// there with both held, so reading it under either one is enough. trustMutex is not recursive, so
// backendUrl() must not be called while holding it.
struct MyHV_Session::State {
    MyHV_SessionOptions options;
    std::string folder;

    std::recursive_mutex mutex;  // guards making the slots and `configured`
    Slot<pf::UserDefaults> defaults;
    Slot<pf::CredentialStore> credentials;
    Slot<backend::Backend> backend;
    // Remembers that opening was attempted, because an empty slot cannot tell a failed attempt
    // from none.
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

    // The served back end's authority, registered for its server so that every connection of the
    // process to it (transports, downloads, pictures, web views, the video hub) checks against it.
    mutable std::mutex trustMutex;
    std::string caFile;
    std::unique_ptr<pf::http::TrustRegistration> trust;

    std::shared_ptr<pf::NotificationCenter> notifications;
    // The saved member whose stored rows show while the back end cannot be reached (setOfflineMemberId).
    std::atomic<std::shared_ptr<const std::string>> offlineMember;
    // Set once by configure.
    std::atomic<MyHV_RecordServicesPtr> recordServices;
    std::atomic<std::shared_ptr<MyScreenNavigation>> navigation;
};

std::shared_ptr<MyHV_Session> MyHV_Session::create(MyHV_SessionOptions options) {
    // The session has to live in a shared_ptr: dbManager() takes weak_from_this(), which gives
    // nothing for an object that no shared_ptr owns.
    return std::shared_ptr<MyHV_Session>(new MyHV_Session(std::move(options)));
}

// Managers and clients wait for their accessors, because no reference to the session can be taken
// until create() has put it in a shared_ptr. setBackendCaFile comes after the options are stored,
// as it registers the file for options.backendUrl.
MyHV_Session::MyHV_Session(MyHV_SessionOptions options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->folder = state_->options.dataFolder.empty() ? pf::appDataFolder() : state_->options.dataFolder;
    // The process-wide centre is wrapped with a deleter that does nothing, since the session does
    // not own it. userDefaults() and credentialStore() wrap the standard stores in the same way.
    state_->notifications =
        state_->options.processDefaults
            ? std::shared_ptr<pf::NotificationCenter>(&pf::NotificationCenter::defaultCenter(), [](auto*) {})
            : std::make_shared<pf::NotificationCenter>();
    pf::makePrivateFolder(state_->folder);
    setBackendCaFile(state_->options.backendCaFile);
}

MyHV_Session::~MyHV_Session() = default;

const std::string& MyHV_Session::dataFolder() const {
    return state_->folder;
}

std::shared_ptr<const pf::StringTable> MyHV_Session::strings() {
    auto& s = *state_;
    return s.options.strings ? s.options.strings : pf::appStringTable();
}

std::shared_ptr<pf::NotificationCenter> MyHV_Session::notificationCenter() {
    return state_->notifications;
}

MyHV_RecordServicesPtr MyHV_Session::recordServices() {
    return state_->recordServices.load();
}

std::shared_ptr<MyScreenNavigation> MyHV_Session::navigation() {
    return state_->navigation.load();
}

void MyHV_Session::setNavigation(std::shared_ptr<MyScreenNavigation> navigation) {
    state_->navigation.store(std::move(navigation));
}

std::shared_ptr<pf::UserDefaults> MyHV_Session::userDefaults() {
    auto& s = *state_;
    return s.defaults.get(s.mutex, [&] {
        // The process's own store when it is this folder's file (the app's session): the chat engine and the
        // text size write there too, and two stores over one file would each put back their own old copy.
        const std::string file = s.folder + "/UserDefaults.json";
        if (s.options.processDefaults || file == pf::UserDefaults::standard().filePath()) {
            return std::shared_ptr<pf::UserDefaults>(&pf::UserDefaults::standard(), [](pf::UserDefaults*) {});
        }
        return std::make_shared<pf::UserDefaults>(file);
    });
}

std::shared_ptr<pf::CredentialStore> MyHV_Session::credentialStore() {
    auto& s = *state_;
    return s.credentials.get(s.mutex, [&] {
        if (s.options.processDefaults) {
            return std::shared_ptr<pf::CredentialStore>(&pf::CredentialStore::standard(), [](pf::CredentialStore*) {});
        }
        return std::make_shared<pf::CredentialStore>(s.folder + "/private/credentials.json");
    });
}

std::string MyHV_Session::backendUrl() const {
    std::lock_guard lock(state_->trustMutex);
    return state_->options.backendUrl;
}

// Answers false, with nothing changed, while userLoggedId() gives a member. That includes an
// offline member, so one that was set must first be removed with setOfflineMemberId(std::nullopt).
// An empty url selects the back end in the process. User defaults, credentials, the specialization
// manager and navigation live on across the switch.
bool MyHV_Session::switchBackend(const std::string& url, const std::string& caFile) {
    auto& s = *state_;
    if (userLoggedId()) return false;
    // Handlers go before the wait: the other way round, a new delivery could start after it and
    // reach managers that are about to be released.
    if (auto manager = s.network.peek()) {
        manager->removeAllHandlers();
        manager->waitForDeliveries();
    }
    // Runs what is queued for the main thread while the old managers are still in their slots. The
    // later drains do the same once the slots are empty, and again once the objects are released
    // but the old back end still exists.
    if (pf::isMainThread()) pf::MainRunLoop::drain();
    // The unread counters a screen started go on counting with the new managers.
    bool countersStarted = false;
    if (auto data = s.data.peek()) {
        auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(data->unreadMessageManager());
        countersStarted = unread && unread->isInitialized();
    }
    // Who hears the push token goes on hearing it from the new back end's messaging client.
    std::shared_ptr<cloud::MessagingDelegate> pushDelegate;
    // Read before the cloud slot is emptied, since the old messaging client cannot be reached from
    // here afterwards.
    if (auto clients = s.cloud.peek(); clients && clients->messaging) pushDelegate = clients->messaging->delegate();
    bool configured;
    std::vector<std::shared_ptr<void>> released;
    std::shared_ptr<backend::Backend> oldBackend;
    {
        std::lock_guard lock(s.mutex);
        configured = s.configured;
        // Released outside the lock, as at shut-down: their destructors take the store lock.
        released = {s.data.take(), s.login.take(), s.push.take(), s.network.take(),
                    s.db.take(),   s.coreData.take(), s.cloud.take()};
        oldBackend = s.backend.take();
        // Without this, an attempt made before the switch would keep backend() answering null when
        // the new url is empty.
        s.backendTried = false;
        s.configured = false;
        // Stays null until configure() wires the records to the new managers.
        s.recordServices.store(nullptr);
        std::lock_guard trust(s.trustMutex);
        s.options.backendUrl = url;
        // Cleared in the same hold of the lock as the address changes, so backendCaFile() cannot
        // give the old file for the new server. The new file is registered after the lock is left,
        // because setBackendCaFile locks trustMutex itself.
        s.caFile.clear();
        s.trust.reset();
    }
    if (pf::isMainThread()) pf::MainRunLoop::drain();
    released.clear();
    if (pf::isMainThread()) pf::MainRunLoop::drain();
    oldBackend.reset();
    setBackendCaFile(caFile);
    // The start-up is repeated only if it had been run before; otherwise the first configure() is
    // still the caller's to make. The authority must be registered by now, since configure() makes
    // the clients for the new address.
    if (configured) configure();
    if (pushDelegate) pushManager()->registerForPushNotifications(pushDelegate);
    if (countersStarted) {
        if (auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
                dataManager()->unreadMessageManager()))
            unread->initialize();
    }
    // Posted last, so that an observer asking the session for its managers gets the new ones.
    s.notifications->post(MyHV_Events::MyHV_EVENT_BACKEND_SWITCHED, nullptr, nullptr);
    return true;
}

std::string MyHV_Session::backendCaFile() const {
    std::lock_guard lock(state_->trustMutex);
    return state_->caFile;
}

void MyHV_Session::setBackendCaFile(const std::string& file) {
    auto& s = *state_;
    // Without an address there is no server to register for, so the file is ignored. An empty file
    // drops the current registration. The new registration is made outside the lock and before the
    // old one is released by the assignment below.
    const std::string url = backendUrl();
    if (url.empty()) return;
    auto registration = file.empty() ? nullptr : pf::http::trustAuthorityForServer(url, file);
    std::lock_guard lock(s.trustMutex);
    s.caFile = file;
    s.trust = std::move(registration);
}

std::string MyHV_Session::backendDescription() const {
    const std::string url = backendUrl();
    return url.empty() ? state_->folder + "/backend" : url;
}

std::shared_ptr<backend::Backend> MyHV_Session::backend() {
    auto& s = *state_;
    return s.backend.get(s.mutex, [&]() -> std::shared_ptr<backend::Backend> {
        // With a served address this answers null, and that does not count as an attempt.
        // Otherwise there is one attempt: a back end given in the options wins over the link, and
        // if neither gives one, the answer stays null until switchBackend() clears the flag.
        if (s.backendTried || !s.options.backendUrl.empty()) return nullptr;
        s.backendTried = true;
        if (s.options.backend) return s.options.backend;
        if (!s.options.backendLink) {
            pf::logLine("MyHV_Session: no back end: the session was made without a way to reach one");
            return nullptr;
        }
        return s.options.backendLink->open(s.folder + "/backend", s.options.loadDemoData);
    });
}

namespace {
std::shared_ptr<CloudClients> cloudClients(MyHV_Session& session, MyHV_Session::State& s) {
    // All or nothing: either a full set is published, or the slot stays empty and the next call
    // tries again. The transports come from the served address or from the link, and the clients
    // are then opened the same way for both.
    return s.cloud.get(s.mutex, [&]() -> std::shared_ptr<CloudClients> {
        std::shared_ptr<cloud::DatabaseTransport> database;
        std::shared_ptr<cloud::AuthTransport> auth;
        std::shared_ptr<cloud::StorageTransport> storage;
        std::shared_ptr<cloud::MessagingTransport> messaging;
        std::shared_ptr<pf::http::Client> http;
        if (!s.options.backendUrl.empty()) {
            cloud::NetworkOptions network;
            network.baseUrl = s.options.backendUrl;
            network.deviceMarks = session.credentialStore();
            database = cloud::networkDatabase(network);
            auth = cloud::networkAuth(network);
            storage = cloud::networkStorage(network);
            messaging = cloud::networkMessaging(network);
            http = cloud::networkHttpClient(network);
            // One unusable piece gives up the whole set, so database() and auth() are either both
            // there or both null.
            if (!database || !auth || !storage || !messaging || !http) {
                pf::logLine("MyHV_Session: the served back end's address is not usable: " + s.options.backendUrl);
                return nullptr;
            }
        } else {
            auto server = session.backend();
            // A back end from the options is not enough by itself: the link makes its transports,
            // so without a link the session has no cloud clients.
            if (!server || !s.options.backendLink) return nullptr;
            auto transports = s.options.backendLink->inProcess(server);
            database = std::move(transports.database);
            auth = std::move(transports.auth);
            storage = std::move(transports.storage);
            messaging = std::move(transports.messaging);
        }
        auto clients = std::make_shared<CloudClients>();
        // The order follows the dependencies: auth is attached to the opened database, and storage
        // is opened with auth.
        clients->database = cloud::Database::open(std::move(database));
        clients->auth = cloud::Auth::open(std::move(auth));
        clients->auth->attachDatabase(clients->database);
        clients->storage = cloud::Storage::open(std::move(storage), clients->auth);
        clients->messaging = cloud::Messaging::open(std::move(messaging));
        clients->http = std::move(http);
        return clients;
    });
}
}  // namespace

std::shared_ptr<cloud::Database> MyHV_Session::database() {
    // The local shared pointer keeps the set alive, so a switch on another thread cannot free it
    // between the test and the read. The next three accessors work alike.
    auto clients = cloudClients(*this, *state_);
    return clients ? clients->database : nullptr;
}
std::shared_ptr<cloud::Auth> MyHV_Session::auth() {
    auto clients = cloudClients(*this, *state_);
    return clients ? clients->auth : nullptr;
}
std::shared_ptr<cloud::Storage> MyHV_Session::storage() {
    auto clients = cloudClients(*this, *state_);
    return clients ? clients->storage : nullptr;
}
std::shared_ptr<cloud::Messaging> MyHV_Session::messaging() {
    auto clients = cloudClients(*this, *state_);
    return clients ? clients->messaging : nullptr;
}

// Takes no session lock and makes nothing: the store asks this inside its own lock, and waiting
// there for the mutex could deadlock with a thread that holds the mutex and wants the store. Until
// the clients exist, only the offline member can answer. A signed-in account wins: with "a" signed
// in and "b" set as offline member, the result is "a".
std::optional<std::string> MyHV_Session::userLoggedId() {
    auto clients = state_->cloud.peek();
    auto user = clients && clients->auth ? clients->auth->currentUser() : std::nullopt;
    if (user) return user->uid;
    if (auto offline = state_->offlineMember.load()) return *offline;
    return std::nullopt;
}

// A new const string is made and the pointer swapped, so a reader on another thread sees the old
// id or the new one, never a half-written one. std::nullopt removes it; an empty string would
// still count as a member.
void MyHV_Session::setOfflineMemberId(std::optional<std::string> userId) {
    state_->offlineMember.store(userId ? std::make_shared<const std::string>(std::move(*userId)) : nullptr);
}

std::shared_ptr<MyHV_Data_Manager> MyHV_Session::dataManager() {
    auto& s = *state_;
    // The factories are set before the slot publishes the manager, so no other thread can get it
    // without them. The manager is given ref() because a strong pointer would make it and the
    // session keep each other alive.
    return s.data.get(s.mutex, [&] {
        auto made = std::make_shared<MyHV_Data_Manager>(ref());
        made->setManagerFactories(s.options.factories);
        return made;
    });
}

std::shared_ptr<MyHV_Login_Manager> MyHV_Session::loginManager() {
    auto& s = *state_;
    return s.login.get(s.mutex, [&] { return std::make_shared<MyHV_Login_Manager>(ref()); });
}

std::shared_ptr<MyHV_CoreDataManager> MyHV_Session::coreDataManager() {
    auto& s = *state_;
    // With processDefaults the path stays empty and the choice of file is left to
    // MyHV_CoreDataManager. Otherwise the file lies in Documents under the session's folder, which
    // is created first.
    return s.coreData.get(s.mutex, [&] {
        std::string path;
        if (!s.options.processDefaults) {
            std::string documents = s.folder + "/Documents";
            pf::makeFolders(documents);
            path = documents + "/" + MyHV_CoreDataManager::storeFileName(MyHV_CoreDataManager::kEnvironmentRoot);
        }
        return std::make_shared<MyHV_CoreDataManager>(path);
    });
}

std::shared_ptr<MyHV_DBManager> MyHV_Session::dbManager() {
    auto& s = *state_;
    // The cloud clients are made here although the result is not used: userLoggedId() only peeks
    // at them, so without that call a signed-in account would go unseen by the store.
    return s.db.get(s.mutex, [&] {
        auto stack = std::make_shared<StoreStack>(coreDataManager());
        stack->db.setOwner(stack);
        // Rows are keyed by this session's member: the account signed in at its authentication client.
        cloudClients(*this, s);
        // Captured weakly, because the session holds this object and a strong capture would close
        // a cycle. Once the session is gone the source gives no member.
        stack->db.setLoggedUserSource([weak = weak_from_this()]() -> std::optional<std::string> {
            auto session = weak.lock();
            return session ? session->userLoggedId() : std::nullopt;
        });
        // Points at db but counts references on the whole StoreStack, so a caller holding the
        // facade keeps coreData alive even after the slot is emptied.
        return std::shared_ptr<MyHV_DBManager>(stack, &stack->db);
    });
}

std::shared_ptr<MyHV_NetworkManager> MyHV_Session::networkManager() {
    auto& s = *state_;
    return s.network.get(s.mutex, [&]() -> std::shared_ptr<MyHV_NetworkManager> {
        auto clients = cloudClients(*this, s);
        // Null is not kept, so a later call tries again once clients can be made.
        if (!clients) return nullptr;
        MyHV_NetworkManager::Services services;
        services.notifications = s.notifications;
        services.database = clients->database;
        services.auth = clients->auth;
        services.storage = clients->storage;
        // The live room's requests go on the link's connection, not on one of their own.
        services.http = clients->http;
        return MyHV_NetworkManager::create(std::move(services));
    });
}

std::shared_ptr<MyHV_PushManager> MyHV_Session::pushManager() {
    auto& s = *state_;
    return s.push.get(s.mutex, [&] { return std::make_shared<MyHV_PushManager>(ref()); });
}

std::shared_ptr<MyHV_SpecializationManager> MyHV_Session::specializationManager() {
    auto& s = *state_;
    return s.specialization.get(s.mutex, [] { return std::make_shared<MyHV_SpecializationManager>(); });
}

namespace {

// The node clients' bundle: this session's managers and tables, each checked.
std::shared_ptr<MyHV_NodeClientServices> nodeClientServices(MyHV_Session& session,
                                                            const std::shared_ptr<MyHV_Data_Manager>& manager,
                                                            const std::shared_ptr<MyHV_DBManager>& db) {
    // session.recordServices() has to be set by now, so configure() stores it before calling this.
    // The signed-in member manager is registered under two interfaces, the records' and the node
    // clients'.
    auto services = std::make_shared<MyHV_NodeClientServices>();
    services->setNotificationCenter(session.notificationCenter());
    services->setRecordServices(session.recordServices());
    using namespace MyHV_NodeClientInterfaces;
    const MyHV_Data_Manager& data = *manager;
    services->set<MyHV_RecordInterfaces::DataManager>(manager);
    auto logged = data.userLoggedManager();
    services->set<MyHV_RecordInterfaces::UserLoggedManager>(logged);
    services->set<UserLoggedManager>(logged);
    services->set<UsersPublicManager>(data.usersPublicManager());
    services->set<MessagesManager>(
        as<MessagesManager>(data.messagesManager(), "messages manager", "MyHV_NodeClientInterfaces::MessagesManager"));
    services->set<ConversationsManager>(as<ConversationsManager>(data.conversationsManager(), "conversations manager",
                                                                 "MyHV_NodeClientInterfaces::ConversationsManager"));
    services->set<PostsManager>(as<PostsManager>(data.postsManager(), "posts manager", "MyHV_NodeClientInterfaces::PostsManager"));
    // MyHV_Sections_Manager derives from both MyHV_Managers::SectionsManager and the node clients'
    // SectionsManager, so one object serves both. A manager with only the first would throw here.
    services->set<SectionsManager>(
        as<SectionsManager>(data.sectionsManager(), "sections manager", "MyHV_NodeClientInterfaces::SectionsManager"));
    services->set<InvitationsManager>(
        as<InvitationsManager>(data.invitationsManager(), "invitations manager", "MyHV_NodeClientInterfaces::InvitationsManager"));
    useStoreTables(*services, db);
    return services;
}

// The interface as the records call it, std::logic_error naming it when the object does not implement it.
template <class I, class T>
void wireRecordInterface(MyHV_RecordServices& services, const std::shared_ptr<T>& object, const char* name) {
    services.wire<I>(as<I>(object, name, typeid(I).name()));
}

MyHV_RecordServicesPtr makeRecordServices(MyHV_Session& session, const MyHV_Data_Manager& data,
                                          const MyHV_DBManager& db) {
    // Each interface is required: a null object, or one of the wrong type, throws std::logic_error
    // out of configure(). The names passed along serve only the text of that exception.
    auto services = std::make_shared<MyHV_RecordServices>();
    using namespace MyHV_RecordInterfaces;
    wireRecordInterface<DataManager>(*services, session.dataManager(), "data manager");
    wireRecordInterface<MediaManager>(*services, data.mediaManager(), "media manager");
    wireRecordInterface<UserLoggedManager>(*services, data.userLoggedManager(), "signed-in member manager");
    wireRecordInterface<UsersPublicManager>(*services, data.usersPublicManager(), "public users manager");
    wireRecordInterface<SpecializationManager>(*services, session.specializationManager(), "specialization manager");
    wireRecordInterface<MessagesStore>(*services, db.messagesDBManager(), "messages table");
    wireRecordInterface<ConversationsManager>(*services, data.conversationsManager(), "conversations manager");
    wireRecordInterface<PostsManager>(*services, data.postsManager(), "posts manager");
    wireRecordInterface<UnreadMessagesCounter>(*services, data.unreadMessageManager(), "unread counter");
    services->wireStrings(session.strings());
    services->wireNotifications(session.notificationCenter());
    return services;
}

}  // namespace

void MyHV_Session::configure() {
    MyHV_Utils::logCurrentMethod("MyHV_Session:configure");
    auto& s = *state_;
    {
        // Once per session: the managers it makes are never replaced.
        std::lock_guard lock(s.mutex);
        // The flag is set before the work and the lock is then left, so a second or nested call
        // returns at once. isConfigured() is therefore already true while the managers are still
        // being made.
        if (s.configured) return;
        s.configured = true;
    }
    // Without them, system messages would reach the other members as their raw keys.
    if (strings()->empty()) {
        throw std::logic_error("MyHV_Session: no localised strings (" + pf::resourcesFolder() +
                               "/strings/en.json is missing or empty)");
    }
    // Persistence first: before the database client is used for anything.
    if (auto db = database()) db->setPersistenceEnabled(true);
    auto data = dataManager();
    data->initialize();
    loginManager()->initialize();
    coreDataManager()->initialize();
    dbManager()->initialize();
    // Before any node client runs: every record a table or client makes from now on is this member's.
    auto records = makeRecordServices(*this, *data, *dbManager());
    // Stored before nodeClientServices() runs, which reads it back from the session.
    s.recordServices.store(records);
    dbManager()->setRecordServices(records);
    auto services = nodeClientServices(*this, data, dbManager());
    // Without cloud clients there is no network manager; the node clients are then left out and
    // the rest of the start-up still runs.
    if (auto manager = networkManager()) {
        manager->initialize();
        MyHV_NodeClientInterfaces::installNodeClients(*manager, services);
    }
    if (auto messages = data->messagesManager()) messages->initialize();
    pushManager()->initialize();
}

bool MyHV_Session::isConfigured() {
    std::lock_guard lock(state_->mutex);
    return state_->configured;
}

// Stops the session's work and releases everything it made, the back end last. The objects are released
// outside the session's lock: their destructors take the store lock, which may be held by a caller that is
// asking this session for its member.
void MyHV_Session::shutDown() {
    auto& s = *state_;
    if (auto manager = s.network.peek()) {
        manager->removeAllHandlers();
        manager->waitForDeliveries();
    }
    if (pf::isMainThread()) pf::MainRunLoop::drain();
    s.navigation.store(nullptr);
    // take needs no lock, and each discarded result drops the slot's reference at the end of its
    // line. The order is therefore the order of tear-down: the managers first, then the network
    // manager and the store, then the cloud clients they use. Unlike a switch, this also lets go
    // of the specialization manager, the defaults and the credentials.
    s.data.take();
    s.login.take();
    s.push.take();
    s.specialization.take();
    s.network.take();
    s.db.take();
    s.coreData.take();
    s.cloud.take();
    if (pf::isMainThread()) pf::MainRunLoop::drain();
    // Comes after the drain, so that work still queued for the main thread runs while the session
    // holds its back end.
    s.backend.take();
    s.defaults.take();
    s.credentials.take();
    std::lock_guard lock(s.trustMutex);
    s.trust.reset();
}

// MARK: - MyHV_SessionRef

#define MYHV_SESSION_REF_FORWARD(Type, name)        \
    Type MyHV_SessionRef::name() const {            \
        auto session = session_.lock();             \
        return session ? session->name() : nullptr; \
    }
// The session is locked for the length of the call, so it cannot be destroyed in the middle of an
// accessor. The result keeps only the returned object alive, not the session. Null can mean that
// the session is gone or that it has no such object, as with database() when there is no back end,
// so callers have to test for it.
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_Data_Manager>, dataManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_Login_Manager>, loginManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_CoreDataManager>, coreDataManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_DBManager>, dbManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_NetworkManager>, networkManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_PushManager>, pushManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<MyHV_SpecializationManager>, specializationManager)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<pf::UserDefaults>, userDefaults)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<pf::CredentialStore>, credentialStore)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<cloud::Database>, database)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<cloud::Auth>, auth)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<cloud::Storage>, storage)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<cloud::Messaging>, messaging)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<const pf::StringTable>, strings)
MYHV_SESSION_REF_FORWARD(std::shared_ptr<pf::NotificationCenter>, notificationCenter)
MYHV_SESSION_REF_FORWARD(MyHV_RecordServicesPtr, recordServices)
#undef MYHV_SESSION_REF_FORWARD

void MyHV_SessionRef::post(const std::string& name, pf::Json userInfo) const {
    // With the session gone there is no centre, and the event is dropped without an error.
    if (auto center = notificationCenter()) center->post(name, nullptr, std::move(userInfo));
}
