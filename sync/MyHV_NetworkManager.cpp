/*
 * Keeps the app's link to the realtime database and applies shared rules to what goes through it.
 * Creation starts the two watches, and the connection watch sets the online flag that guarded
 * writes and uploads test before they start. A grouped write registers its locations first;
 * snapshots that node clients offer for them are parked until the answer, then read afresh. Node
 * clients sit in a slot array that sign-out copies under a lock before walking it. Callbacks that
 * need the manager hold it weakly, and its own mutexes are released before clients, uploads or
 * reads are called.
 */
#include "sync/MyHV_NetworkManager.h"

#include <chrono>
#include <stdexcept>

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/storage.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/http/http_client.h"
#include "platform/http/media_origins.h"
#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_Login_NetworkManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NodeClient.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_Sections_NetworkManager.h"

namespace {

constexpr const char* kConnectedPath = ".info/connected";
constexpr const char* kPublicNode = "public";

using MyHV_NetworkHelpers::genericError;

// The boolean reading of a database value: true, or a non-zero number.
bool boolReading(const pf::Json& value) {
    // Only these two kinds can read true: null and text, even the text "true", read false.
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    return false;
}

// The signed 32-bit reading of a counter value; anything that is not a number (or numeric text) reads 0.
std::int32_t int32Reading(const pf::Json& value) {
    // Read at 64 bits first and narrowed once at the end, so the integer, fractional and text
    // forms share one conversion. Fractions are cut toward zero: 2.9 reads 2 and -2.9 reads -2.
    std::int64_t v = 0;
    if (value.is_number_integer()) {
        v = value.get<std::int64_t>();
    } else if (value.is_number()) {
        v = static_cast<std::int64_t>(value.get<double>());
    } else if (value.is_string()) {
        try {
            // stoll takes a leading number and ignores the rest, so "12abc" reads 12. It throws on
            // text that starts with no number and on one beyond 64 bits; both end as 0.
            v = std::stoll(value.get<std::string>());
        } catch (...) {
            v = 0;
        }
    }
    // Keeps the low 32 bits, so a stored 4294967297 reads as 1 rather than being capped.
    return static_cast<std::int32_t>(v);
}

}  // namespace

std::shared_ptr<MyHV_NetworkManager> MyHV_NetworkManager::create(Services services) {
    // The constructor is private, which rules out make_shared. The steps that need a weak pointer
    // to the manager come after this line, because weak_from_this yields nothing until a
    // shared_ptr owns the object.
    std::shared_ptr<MyHV_NetworkManager> manager(new MyHV_NetworkManager(std::move(services)));
    // Right after a sign-in the constants may still be on their way: a live-stream request reads them once.
    manager->liveStream_.setConstantsRefresh([weak = std::weak_ptr<MyHV_NetworkManager>(manager)](
                                                 std::function<void()> done) {
        auto self = weak.lock();
        std::shared_ptr<MyHV_NodeClient> client;
        if (self) {
            std::lock_guard lock(self->clientsMutex_);
            // Only the pointer is copied under the lock; the read itself starts after the lock is
            // released.
            client = self->nodeClients_[kConstantsSlot];
        }
        auto constants = std::dynamic_pointer_cast<MyHV_Constants_NetworkManager>(client);
        // With the manager gone, the slot empty or another class in it, done still runs, so the
        // request that waits for the constants can go on.
        if (!constants) return done();
        constants->readConstants(std::move(done));
    });
    // The watches start last, with the live-stream client already complete. Started from the
    // constructor, the connection watch would capture an empty weak pointer and ignore each event.
    manager->setConnectionCheck();
    manager->setVersionCheck();
    return manager;
}

// Without a reader of its own, the live-stream client reads the stored constants of the member's store;
// once the manager has gone there are none.
MyHV_LiveStream_Client::ConstantReader MyHV_NetworkManager::constantsReader(
    MyHV_LiveStream_Client::ConstantReader given) {
    if (given) return given;
    // Holds the slot rather than the manager, and weakly. The bundle is looked up at each read, so
    // the reader can be built before setNodeClientServices has been called and follows later
    // changes of the bundle.
    std::weak_ptr<NodeClientServicesSlot> weak = nodeClientServices_;
    return [weak](const std::string& constantId) -> std::optional<std::string> {
        auto slot = weak.lock();
        if (!slot) return std::nullopt;
        std::shared_ptr<const MyHV_NodeClientServices> services;
        {
            std::lock_guard lock(slot->mutex);
            // The copied pointer keeps this bundle alive for the read below, even if
            // setNodeClientServices replaces it meanwhile.
            services = slot->services;
        }
        auto store = services ? services->get<MyHV_NodeClientInterfaces::ConstantsStore>() : nullptr;
        // A slot that has gone is a normal end and reads as no value. A live slot without a
        // constants store means the setup was not completed, and that is raised as a programming
        // error.
        if (!store) throw std::logic_error("MyHV_NetworkManager: the constants store is not wired");
        return store->getConstantValue(constantId);
    };
}

// The order of the members in the class matters here: constantsReader uses nodeClientServices_, so
// the slot must be declared, and thus built, before liveStream_. services_ comes before both
// because liveStream_ is built from its reader and HTTP client.
MyHV_NetworkManager::MyHV_NetworkManager(Services services)
    : services_(std::move(services)),
      nodeClientServices_(std::make_shared<NodeClientServicesSlot>()),
      liveStream_(constantsReader(services_.constants), services_.http.get()) {
    if (!services_.notifications) throw std::logic_error("MyHV_NetworkManager: the notification centre is not wired");
    // The live-stream endpoints serve only signed-in members: they send the ID token.
    if (services_.auth) {
        // The reader does not keep the authentication object alive. Once that has gone, the
        // request is told there is no token instead of being left without an answer.
        std::weak_ptr<cloud::Auth> weak = services_.auth;
        liveStream_.setIdTokenReader([weak](std::function<void(std::optional<std::string>)> give) {
            auto auth = weak.lock();
            if (!auth) return give(std::nullopt);
            // No refresh is forced. The error is dropped here: a failed fetch reaches the
            // live-stream client only as whatever token came with it.
            auth->getIDTokenForcingRefresh(
                false, [give](std::optional<std::string> token, pf::OptError) { give(std::move(token)); });
        });
    }
}

// Swaps the bundle for later reads. A constants read that has already copied the earlier pointer
// finishes with the earlier bundle.
void MyHV_NetworkManager::setNodeClientServices(std::shared_ptr<const MyHV_NodeClientServices> services) {
    std::lock_guard lock(nodeClientServices_->mutex);
    nodeClientServices_->services = std::move(services);
}

std::shared_ptr<const MyHV_NodeClientServices> MyHV_NetworkManager::nodeClientServices() const {
    std::lock_guard lock(nodeClientServices_->mutex);
    return nodeClientServices_->services;
}

MyHV_NetworkManager::~MyHV_NetworkManager() {
    // A handle of 0 marks a watch that was not started. The watches are in no registry, so the
    // client loops below would not stop them.
    if (connectedHandle_) connectedRef_.removeObserverWithHandle(connectedHandle_);
    if (versionHandle_) versionReference().removeObserverWithHandle(versionHandle_);
    // Clients can outlive the manager (work in flight holds them): cut them off first, then their
    // observers go with their registries.
    for (auto& client : nodeClients_) {
        if (client) client->detach();
    }
    for (auto& client : nodeClients_) {
        if (client) client->removeAllHandlers();
    }
}

void MyHV_NetworkManager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:initialize");
    // The authentication client gets no slot in nodeClients_, so removeAllHandlers and
    // waitForDeliveries pass it by.
    setLoginNetworkManager(std::make_shared<MyHV_Login_NetworkManager>(services_.auth));
}

void MyHV_NetworkManager::setLoginNetworkManager(std::shared_ptr<MyHV_Login_NetworkManager> c) {
    login_ = std::move(c);
}

// Called by the typed setters of the header, so that one client is reachable both by its class and
// by its slot. The slot array is what sign-out, waiting and destruction walk over.
void MyHV_NetworkManager::setNodeClient(Slot slot, std::shared_ptr<MyHV_NodeClient> client) {
    std::lock_guard lock(clientsMutex_);
    nodeClients_[slot] = std::move(client);
}

cloud::DatabaseReference MyHV_NetworkManager::rootReference() const {
    return services_.database->reference().child(kRootNode);
}

cloud::DatabaseReference MyHV_NetworkManager::versionReference() const {
    return rootReference().child(kPublicNode).child(MyHV_Events::APP_MIN_VERSION_ALLOWED);
}

// MARK: - Watches

void MyHV_NetworkManager::setConnectionCheck() {
    // This path is taken from the top of the database, not below kRootNode as the version node is.
    connectedRef_ = services_.database->referenceWithPath(kConnectedPath);
    // A strong capture would let the observer keep the manager alive, and the destructor, which
    // removes the observer, would not run.
    std::weak_ptr<MyHV_NetworkManager> weak = weak_from_this();
    connectedHandle_ =
        connectedRef_.observeEventType(cloud::DataEventType::Value, [weak](const cloud::DataSnapshot& s) {
            auto self = weak.lock();
            if (!self) return;
            if (boolReading(s.value())) {
                pf::logLine("setConnectionCheck:connected");
                // The flag changes before the event is posted, so a listener that calls
                // isConnected or starts a write on hearing it already meets the new state.
                self->setOnline(true);
                self->services_.notifications->post(MyHV_Events::MyHV_EVENT_CONNECTED);
            } else {
                pf::logLine("setConnectionCheck:not connected");
                // The flag falls before the running uploads are collected, so an upload requested
                // after this is refused at its start. The event comes last, when those uploads
                // have already been told to cancel.
                self->setOnline(false);
                self->cancelUploads();
                self->services_.notifications->post(MyHV_Events::MyHV_EVENT_DISCONNECTED);
            }
        });
}

void MyHV_NetworkManager::setVersionCheck() {
    // This watch needs just the notification centre, so it captures that, weakly, and not the
    // manager.
    std::weak_ptr<pf::NotificationCenter> center = services_.notifications;
    versionHandle_ =
        versionReference().observeEventType(cloud::DataEventType::Value, [center](const cloud::DataSnapshot& s) {
            pf::Json value = s.value();
            auto notifications = center.lock();
            // A missing node posts nothing here, whereas checkVersion turns it into an error
            // because its caller waits for an answer.
            if (value.is_null() || !notifications) return;
            notifications->post(MyHV_Events::MyHV_EVENT_PUBLIC_VERSION_UPDATED, nullptr,
                                pf::Json{{MyHV_Events::APP_MIN_VERSION_ALLOWED, value}});
        });
}

void MyHV_NetworkManager::setOnline(bool online) {
    std::lock_guard lock(synchOnlineCheck_);
    isOnline_ = online;
}

// False until the connection watch has delivered its first event, so guarded writes and uploads
// tried before then are refused. The answer can be out of date as soon as the lock is released,
// which is why a guarded write also handles a connection lost later.
bool MyHV_NetworkManager::isConnected() const {
    std::lock_guard lock(synchOnlineCheck_);
    return isOnline_;
}

std::int64_t MyHV_NetworkManager::serverTimeMillis() const {
    // Falls back to the device's clock only when the manager has no database.
    return services_.database ? services_.database->serverTimeMillis() : MyHV_Utils::getCurrentTimestampNumber();
}

void MyHV_NetworkManager::checkVersion(VersionCompletion completion) {
    // The value callback and the refusal callback share one completion, since either of them may
    // be the one to answer.
    auto shared = std::make_shared<VersionCompletion>(std::move(completion));
    versionReference().observeSingleEventOfType(
        cloud::DataEventType::Value,
        [shared](const cloud::DataSnapshot& s) {
            // The value is taken out before the queue change, so the queued block carries plain
            // JSON and not the snapshot.
            pf::Json value = s.value();
            pf::globalQueue(pf::QueuePriority::Background).async([shared, value] {
                if (!*shared) return;
                if (value.is_null()) {
                    (*shared)(nullptr, genericError());
                } else {
                    (*shared)(value, std::nullopt);
                }
            });
        },
        [shared](const pf::Error&) {
            // The callers wait for an answer: a refused read reports the generic failure.
            pf::globalQueue(pf::QueuePriority::Background).async([shared] {
                if (*shared) (*shared)(nullptr, genericError());
            });
        });
}

// MARK: - Registry

std::shared_ptr<MyHV_NetworkData_Handler> MyHV_NetworkManager::getHandlerFromList(const MyHV_HandlerList& list,
                                                                                  const std::string& path,
                                                                                  const std::string& type) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:getHandlerFromList");
    for (const auto& entry : list) {
        // Both parts must match: a value observer and a child-added observer on the same location
        // are separate entries, and removing one leaves the other.
        if (entry->absolutePath() == path && entry->handlerType() == type) return entry;
    }
    return nullptr;
}

std::shared_ptr<MyHV_NetworkData_Handler> MyHV_NetworkManager::addHandlerToList(MyHV_HandlerList& list,
                                                                                std::uint64_t handle,
                                                                                const cloud::DatabaseReference& ref,
                                                                                const std::string& type) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:addHandlerToList");
    std::string key = ref.description();
    // A pair already recorded is returned unchanged, with its earlier handle. Comparing the
    // entry's handler() with the handle passed in tells the caller which case it got.
    if (auto existing = getHandlerFromList(list, key, type)) return existing;
    auto entry = std::make_shared<MyHV_NetworkData_Handler>();
    entry->setHandlerType(type);
    // The key is moved only now, after the look-up above has used it. Later look-ups must pass the
    // same description() text, not a path put together in another way.
    entry->setAbsolutePath(std::move(key));
    entry->setRefPath(ref);
    entry->setHandler(handle);
    list.push_back(entry);
    return entry;
}

void MyHV_NetworkManager::removeHandlerFromList(MyHV_HandlerList& list, const std::string& path,
                                                const std::string& type) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:removeHandlerFromList");
    auto entry = getHandlerFromList(list, path, type);
    if (!entry) return;
    // The local pointer keeps the entry alive after it leaves the list, so its reference and
    // handle can still be used to stop the observer. An unknown pair has already returned, so
    // removing twice does no harm.
    std::erase(list, entry);
    entry->refPath().removeObserverWithHandle(entry->handler());
}

void MyHV_NetworkManager::removeHandlerFromList(MyHV_HandlerList& list, const std::string& path) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:removeHandlerFromList");
    // Removes whichever of the two kinds is recorded; a kind that is absent is skipped by the call
    // itself.
    removeHandlerFromList(list, path, MyHV_HANDLER_TYPE_ADDED);
    removeHandlerFromList(list, path, MyHV_HANDLER_TYPE_UPDATE);
}

void MyHV_NetworkManager::removeAllHandlers(MyHV_HandlerList& list) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:removeAllHandlers");
    // The entries carry the references needed to stop the observers, so the list is emptied only
    // afterwards.
    for (const auto& entry : list) entry->refPath().removeObserverWithHandle(entry->handler());
    list.clear();
}

void MyHV_NetworkManager::removeAllHandlers() {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:removeAllHandlers");
    std::array<std::shared_ptr<MyHV_NodeClient>, kSlotCount> clients;
    {
        std::lock_guard lock(clientsMutex_);
        // The loops below can wait for work to finish. They run on a copy, so clientsMutex_ stays
        // free for that work and for the constants refresh.
        clients = nodeClients_;
    }
    // Work storing for the member first, on every client, then every observer: such work on one client
    // starts observers on others (a membership that arrives syncs its conversation), which would
    // otherwise outlive the sign-out and go out under the next member's credentials.
    for (auto& client : clients)
        if (client) client->waitForOwnedWork();
    for (auto& client : clients) {
        if (!client) continue;
        // Each client's waiting reads are ended before its observers go. By now the loop above has
        // waited for every client, not just this one.
        client->cancelPendingReads();
        client->removeAllHandlers();
    }
}

void MyHV_NetworkManager::waitForDeliveries() {
    std::array<std::shared_ptr<MyHV_NodeClient>, kSlotCount> clients;
    {
        std::lock_guard lock(clientsMutex_);
        clients = nodeClients_;
    }
    // Runs on the copy for the same reason as in removeAllHandlers. The messages client is asked
    // again at the end, since the deliveries of any client may have queued statuses with it.
    for (auto& client : clients) {
        if (client) client->waitForDeliveries();
    }
    // What those deliveries queued of the member's own delivery states.
    if (auto messages = messagesNetworkManager()) messages->waitForQueuedStatuses();
}

// MARK: - Writes

void MyHV_NetworkManager::addValueToCounter(const cloud::DatabaseReference& ref, std::int32_t value) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:addValueToCounter");
    // The new value depends only on the data handed in and the captured increment, so the block
    // gives the right sum even if the transaction runs it again on a newer value.
    ref.runTransactionBlock([value](cloud::MutableData& current) {
        std::int32_t now = current.value().is_null() ? 0 : int32Reading(current.value());
        // 32-bit arithmetic, wrapping as the counter's type does.
        auto sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) + static_cast<std::uint32_t>(value));
        // At the upper limit, 2147483647 plus 1 is stored as -2147483648. The sum is written as a
        // number even where the counter was text: "5" with an increment of -1 becomes 4.
        current.setValue(sum);
        return cloud::TransactionResult::successWithValue(current);
    });
}

void MyHV_NetworkManager::updateChildValuesOnRef(const cloud::DatabaseReference& ref, const pf::Json& dictionary,
                                                 WriteCompletion completion) {
    if (!isConnected()) {
        // Uses the same generic error as an unanswered write below, so callers need to handle a
        // lost connection in one form only.
        if (completion) completion(genericError(), ref);
        return;
    }
    // Never queued nor retried: not answered in time, or the connection gone first, it fails with code 0.
    ref.updateChildValuesWhileConnected(
        dictionary, guardedWriteBound_.load(),
        [completion = std::move(completion)](const pf::OptError& error, const cloud::DatabaseReference& r) {
            // Only the disconnected error of the tree domain is replaced by code 0. Any other
            // error, such as a refusal by the back end, keeps its own domain and code.
            bool unanswered = error && error->domain == pf::tree::kErrorDomain && error->code == pf::tree::kErrorDisconnected;
            if (completion) completion(unanswered ? pf::OptError(genericError()) : error, r);
        });
}

void MyHV_NetworkManager::updateTogether(const std::vector<WritePart>& parts,
                                         std::function<void(pf::OptError)> completion) {
    if (parts.empty()) {
        if (completion) completion(genericError());
        return;
    }
    // The first part decides which database the update goes to; the loop refuses the whole update
    // if a later part has another root.
    const cloud::DatabaseReference top = parts.front().first.root();
    pf::Json values = pf::Json::object();
    for (const auto& [ref, children] : parts) {
        // All parts are checked before anything is registered or sent, so one bad part leaves
        // neither a partial write nor a location marked as updating.
        if (!ref.isValid() || !(ref.root() == top) || !children.is_object()) {
            if (completion) completion(genericError());
            return;
        }
        // The path's text begins with a slash, which is dropped because the keys are relative to
        // the root. A part at /demo/a with {"x": 1, "y": null} becomes "demo/a/x": 1 and
        // "demo/a/y": null. If two parts yield the same key, the later one wins.
        const std::string at = ref.path().toString().substr(1);
        for (const auto& [key, value] : children.items()) values[at + "/" + key] = value;
    }
    // Marked before the write: its local events come as soon as it is made.
    const auto id = startUpdating(parts);
    std::weak_ptr<MyHV_NetworkManager> weak = weak_from_this();
    // The callback also runs when the write is refused for want of a connection, so the mark set
    // above is taken off on that way out too.
    updateChildValuesOnRef(
        top, values, [weak, id, completion = std::move(completion)](pf::OptError error, cloud::DatabaseReference) {
            // The caller hears the result first; only then are the held snapshots asked for again.
            if (completion) completion(std::move(error));
            if (auto self = weak.lock()) self->endUpdating(id);
        });
}

std::uint64_t MyHV_NetworkManager::startUpdating(const std::vector<WritePart>& parts) {
    std::lock_guard lock(updatingMutex_);
    Updating update{++nextUpdating_, {}};
    // What is marked is each part's own location, not its child keys: a write of demo/a/x holds
    // back snapshots of everything at or below demo/a.
    for (const auto& part : parts) update.paths.push_back(part.first.path());
    updating_.push_back(std::move(update));
    return updating_.back().id;
}

// With a part at demo/a, the paths demo/a and demo/a/b match, while demo and demo/c do not. It
// does not lock, because both callers already hold updatingMutex_, which cannot be locked twice by
// one thread.
bool MyHV_NetworkManager::isUpdating(const pf::tree::Path& path) const {
    for (const auto& update : updating_)
        for (const auto& at : update.paths)
            if (at.isAncestorOrEqual(path)) return true;
    return false;
}

bool MyHV_NetworkManager::holdWhileUpdating(const cloud::DataSnapshot& snapshot, const void* listen,
                                            const Redelivery& again) {
    auto ref = snapshot.ref();
    // The check and the storing happen under one lock, the one endUpdating takes. A snapshot
    // therefore cannot be parked just after the update it waits for has ended, where nothing would
    // release it.
    std::lock_guard lock(updatingMutex_);
    if (!isUpdating(ref.path())) return false;
    // The latest snapshot of a location stands for the earlier ones: one redelivery per listen and location.
    for (const auto& held : held_)
        if (held.listen == listen && held.ref.path() == ref.path()) return true;
    // Only the location is kept, not the snapshot's data: the value is read anew once the update
    // is over. The listen pointer is just compared, never followed.
    held_.push_back({std::move(ref), listen, again});
    return true;
}

void MyHV_NetworkManager::endUpdating(std::uint64_t id) {
    // Collected under the lock and read after it, because a redelivery calls holdWhileUpdating,
    // which locks the same mutex.
    std::vector<HeldSnapshot> ended;
    {
        std::lock_guard lock(updatingMutex_);
        std::erase_if(updating_, [id](const Updating& update) { return update.id == id; });
        for (auto it = held_.begin(); it != held_.end();) {
            // A location that another update still covers stays held. If updates 1 and 2 both
            // cover demo/a, the end of 1 releases nothing there, and the end of 2 does.
            if (isUpdating(it->ref.path())) {
                ++it;
                continue;
            }
            ended.push_back(std::move(*it));
            // erase returns the element after the removed one, so the iterator moves forward by
            // itself only in the branch that keeps an entry.
            it = held_.erase(it);
        }
    }
    // The client has applied the answer (or undone the prediction): its value is the back end's as far as it
    // knows. A location written again meanwhile is held for that update.
    std::weak_ptr<MyHV_NetworkManager> weak = weak_from_this();
    for (auto& held : ended) {
        auto take = [weak, listen = held.listen, again = held.again](const cloud::DataSnapshot& s) {
            auto self = weak.lock();
            // The location is tested again on arrival, since a new update may have started between
            // the request and this value. If so, the value is parked under the same listen and
            // this delivery ends.
            if (!self || self->holdWhileUpdating(s, listen, again)) return;
            if (!s.value().is_null()) again(s);
        };
        held.ref.observeSingleEventOfType(cloud::DataEventType::Value, std::move(take));
    }
}

// MARK: - Files

void MyHV_NetworkManager::uploadFileAndGetUrl(const std::vector<std::uint8_t>& data, const std::string& path,
                                              UploadCompletion completion) {
    if (!isConnected()) {
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:uploadFileAndGetUrl");
    // The path is relative to the environment's root: "x/y.jpg" is stored at "demo/x/y.jpg".
    std::string location = std::string(kRootNode) + "/" + path;
    if (!services_.storage) {
        pf::logLine("uploadFileAndGetUrl: no storage client");
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    cloud::StorageReference ref = services_.storage->reference().child(location);
    // Two steps with one answer: the bytes go up, then the same reference is asked for its
    // download address. The completion runs after the second step, or after the first if that
    // fails.
    auto task = ref.putData(data, std::nullopt,
                [ref, completion = std::move(completion)](std::optional<cloud::StorageMetadata>, pf::OptError error) {
                    if (error) {
                        if (completion) completion(std::nullopt, std::move(error));
                        return;
                    }
                    ref.downloadURLWithCompletion([completion](std::optional<std::string> url, pf::OptError error) {
                        if (!completion) return;
                        // An answer with neither an error nor an address counts as a failure too,
                        // so a completion without an error always carries an address.
                        if (error || !url) {
                            completion(std::nullopt, error ? std::move(error) : pf::OptError(genericError()));
                        } else {
                            completion(std::move(url), std::nullopt);
                        }
                    });
                });
    std::lock_guard lock(uploadsMutex_);
    // The list holds weak pointers and does not prolong a task. Dropping the expired ones at each
    // new upload keeps finished tasks from piling up.
    std::erase_if(uploads_, [](const auto& upload) { return upload.expired(); });
    uploads_.push_back(task);
}

// An upload into a server that stopped answering would wait for its idle limit (a minute) while the
// member's texts are told failed: it ends, failed, when the connection is noticed lost, as a guarded write does.
void MyHV_NetworkManager::cancelUploads() {
    std::vector<std::shared_ptr<cloud::StorageUploadTask>> running;
    {
        std::lock_guard lock(uploadsMutex_);
        // Tasks that have already gone fail to lock and are left out. The strong copies keep the
        // others alive until they have been cancelled.
        for (const auto& upload : uploads_)
            if (auto task = upload.lock()) running.push_back(std::move(task));
        uploads_.clear();
    }
    // Cancelled outside the lock, so that whatever a cancelled upload sets off can start another
    // upload without meeting uploadsMutex_ held.
    for (const auto& task : running) task->cancel();
}

void MyHV_NetworkManager::downloadDataFromUrl(const std::optional<std::string>& url,
                                              MyHV_DataDownloader::Completion completion,
                                              MyHV_DataDownloader::Progress progress, std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:downloadDataFromUrl");
    // An absent and an empty address are treated alike and answered here, before a downloader is
    // created.
    if (!url || url->empty()) {
        pf::logLine("downloadDataFromUrl: url NULL");
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    MyHV_DataDownloader::create(services_.http.get())
        ->downloadDataFromUrl(*url, std::move(completion), std::move(progress), maxBytes);
}

void MyHV_NetworkManager::downloadFileFromUrl(const std::optional<std::string>& url, const std::string& prefix,
                                              const std::string& extension,
                                              MyHV_DataDownloader::FileCompletion completion,
                                              MyHV_DataDownloader::Progress progress, std::size_t maxBytes) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:downloadFileFromUrl");
    if (!url || url->empty()) {
        if (completion) completion(std::nullopt, genericError());
        return;
    }
    // Differs from the data download in its target: the file goes to the downloader's media
    // folder, named with the help of the caller's prefix and extension.
    MyHV_DataDownloader::create(services_.http.get())
        ->downloadFileFromUrl(*url, MyHV_DataDownloader::mediaFolder(), prefix, extension, std::move(completion),
                              std::move(progress), maxBytes);
}

void MyHV_NetworkManager::downloadDataFromUrl(const std::optional<std::string>& url,
                                              std::function<void(std::optional<MyHV_DataDownloader::Data>)> block) {
    MyHV_Utils::logCurrentMethod("MyHV_NetworkManager:downloadDataFromUrl");
    if (!url || url->empty()) {
        if (block) block(std::nullopt);
        return;
    }
    // An address that mayFetchMedia turns down looks to the caller like a failed download, and no
    // request is made. The answer is queued, so the block does not run inside this call.
    if (!pf::http::mayFetchMedia(*url)) {
        pf::mainQueue().async([block = std::move(block)] {
            if (block) block(std::nullopt);
        });
        return;
    }
    pf::http::Client& client = services_.http ? *services_.http : pf::http::Client::shared();
    pf::http::Request request(*url);
    // This overload takes no limit from the caller, so it applies the downloader's default one.
    request.maxBodyBytes = MyHV_DataDownloader::kMaxFileBytes;
    request.media = true;
    client.send(
        std::move(request),
        [block = std::move(block)](pf::http::Response response) mutable {
            std::optional<MyHV_DataDownloader::Data> data;
            // The body is handed on only for a successful response. The block receives no error,
            // so it cannot tell a failed transfer from a refused address.
            if (response.ok()) data = std::move(response.body);
            // The response is handled on a global queue and only the result goes to the main
            // queue. The body is moved at each step rather than copied, which is why both lambdas
            // are mutable.
            pf::mainQueue().async([block = std::move(block), data = std::move(data)]() mutable {
                if (block) block(std::move(data));
            });
        },
        pf::globalQueue(pf::QueuePriority::Default));
}

// MARK: - Live streams

void MyHV_NetworkManager::streaming_getTimestampOnServer(MyHV_LiveStream_Client::TimestampCompletion completion) {
    // The three live-stream calls only pass through. liveStream_ does the work with the constants
    // reader, token reader and constants refresh that the constructor and create gave it, and it
    // answers the completion itself.
    liveStream_.streaming_getTimestampOnServer(std::move(completion));
}

void MyHV_NetworkManager::streaming_getSessionForConversation(const std::string& conversationId,
                                                              const std::string& conversationType,
                                                              const std::string& userId,
                                                              MyHV_LiveStream_Client::ValueCompletion completion) {
    liveStream_.streaming_getSessionForConversation(conversationId, conversationType, userId, std::move(completion));
}

void MyHV_NetworkManager::streaming_getTokenForSession(const std::string& sessionId, const std::string& userId,
                                                       MyHV_LiveStream_Client::ValueCompletion completion) {
    liveStream_.streaming_getTokenForSession(sessionId, userId, std::move(completion));
}
