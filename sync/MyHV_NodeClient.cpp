/*
 * Starts the database observers and one-off reads of a node client and passes their answers from
 * the database's callbacks to the client's own serial queue. Lasting observers are recorded in a
 * handler list under synchObject, while unanswered reads sit in pendingReads_ under a separate
 * mutex until an answer, a cancellation or detach takes them out. Apart from gathered snapshots,
 * answers go through deliver, which drops them once the client is gone or detached. Callbacks hold
 * the client weakly, so it must be owned by a shared_ptr before it observes or reads.
 */
#include "sync/MyHV_NodeClient.h"

#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"

// The queue is named from the member className_, since the parameter has been moved from by then;
// this relies on className_ being declared before serial_.
MyHV_NodeClient::MyHV_NodeClient(MyHV_NetworkManager& network, std::string className,
                                 std::shared_ptr<const MyHV_NodeClientServices> services)
    : network_(network.weak_from_this()),
      root_(network.rootReference()),
      className_(std::move(className)),
      services_(std::move(services)),
      serial_(pf::makeSerialQueue(className_)) {}

// Derived members are already destroyed when this runs, so only the base registry can be emptied
// here; a list owned by a derived class has to be emptied earlier.
MyHV_NodeClient::~MyHV_NodeClient() {
    std::lock_guard lock(synchObject);
    for (const auto& entry : handlers) entry->refPath().removeObserverWithHandle(entry->handler());
    handlers.clear();
}

bool MyHV_NodeClient::isValidPathId(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and fail the test below as
        // a control character; as unsigned it is 195 and passes.
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/') return false;
    }
    return true;
}

// Gives nothing after detach even while the manager is still alive. Callers keep the returned
// pointer for the whole call, so the manager cannot go halfway through it.
std::shared_ptr<MyHV_NetworkManager> MyHV_NodeClient::network() const {
    return detached_ ? nullptr : network_.lock();
}

void MyHV_NodeClient::updateChildValuesOnRef(const cloud::DatabaseReference& ref, const pf::Json& dictionary,
                                             WriteCompletion completion) {
    if (auto network = this->network()) {
        network->updateChildValuesOnRef(ref, dictionary, std::move(completion));
    } else if (completion) {
        // Runs at once on the caller's thread, not on the serial queue, so a caller must be ready
        // for its completion to run before this method returns.
        completion(MyHV_NetworkHelpers::genericError(), ref);
    }
}

void MyHV_NodeClient::addValueToCounter(const cloud::DatabaseReference& ref, std::int32_t value) {
    if (auto network = this->network()) network->addValueToCounter(ref, value);
}

// synchObject is recursive, so this and the other forwarders may also be called by code that
// already holds it.
std::shared_ptr<MyHV_NetworkData_Handler> MyHV_NodeClient::getHandlerForPath(const std::string& path,
                                                                             const std::string& type) {
    std::lock_guard lock(synchObject);
    return MyHV_NetworkManager::getHandlerFromList(handlers, path, type);
}

std::shared_ptr<MyHV_NetworkData_Handler> MyHV_NodeClient::addHandler(std::uint64_t handle,
                                                                      const cloud::DatabaseReference& ref,
                                                                      const std::string& type) {
    std::lock_guard lock(synchObject);
    return MyHV_NetworkManager::addHandlerToList(handlers, handle, ref, type);
}

void MyHV_NodeClient::removeHandlerForPath(const std::string& path) {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeHandlerFromList(handlers, path);
}

void MyHV_NodeClient::removeHandlerForPath(const std::string& path, const std::string& type) {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeHandlerFromList(handlers, path, type);
}

void MyHV_NodeClient::removeAllHandlers() {
    std::lock_guard lock(synchObject);
    MyHV_NetworkManager::removeAllHandlers(handlers);
}

std::size_t MyHV_NodeClient::handlerCount() {
    std::lock_guard lock(synchObject);
    return handlers.size();
}

// The final runGathered handles snapshots that were gathered without any later delivery to set
// them off.
void MyHV_NodeClient::waitForDeliveries() {
    serial_->sync([this] {
        if (!detached_) runGathered();
    });
}

// The order matters: with the flag set first, blocks still queued skip their work, and the empty
// sync then waits for the one that is running. The reads taken last are discarded, so their blocks
// are never called.
void MyHV_NodeClient::detach() {
    detached_ = true;
    serial_->sync([] {});
    takePendingReads();
}

std::set<std::shared_ptr<MyHV_NodeClient::PendingRead>> MyHV_NodeClient::takePendingReads() {
    std::set<std::shared_ptr<PendingRead>> taken;
    {
        // Only the swap needs the lock. Observers are removed after it is released, so a callback
        // waiting for this mutex is not held up; it then finds its read gone and does nothing.
        std::lock_guard lock(pendingReadsMutex_);
        taken.swap(pendingReads_);
    }
    for (const auto& read : taken) {
        if (read->handle) read->query.removeObserverWithHandle(read->handle);
    }
    return taken;
}

// A read is either swapped out here or erased by takePendingRead, so a block that races with its
// answer still gets only one of the two results.
void MyHV_NodeClient::cancelPendingReads() {
    for (const auto& read : takePendingReads()) {
        deliver([read] { read->work(std::nullopt, MyHV_NetworkHelpers::genericError()); });
    }
}

std::int64_t MyHV_NodeClient::serverTimeMillis() const {
    auto network = this->network();
    // Without a manager the local timestamp stands in for the server's.
    return network ? network->serverTimeMillis() : MyHV_Utils::getCurrentTimestampNumber();
}

void MyHV_NodeClient::deliver(std::function<void()> work) {
    // Checked here to avoid queueing useless work, and again inside the block because detach may
    // come in between.
    if (detached_) return;
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    serial_->async([weak, work = std::move(work)] {
        // The client (and with it its registry) or its network manager is gone: drop the work.
        auto self = weak.lock();
        if (!self || self->detached_) return;
        self->runGathered();
        work();
    });
}

void MyHV_NodeClient::observeOnce(const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query,
                                  cloud::DataEventType event, const std::string& handlerType, const std::string& label,
                                  SnapshotWork work) {
    observeOnceIn(handlers, ref, query, event, handlerType, label, std::move(work));
}

void MyHV_NodeClient::observeOnceIn(MyHV_HandlerList& list, const cloud::DatabaseReference& ref,
                                    const cloud::DatabaseQuery& query, cloud::DataEventType event,
                                    const std::string& handlerType, const std::string& label, SnapshotWork work,
                                    bool gathered) {
    if (!startsWork()) return;
    std::lock_guard lock(synchObject);
    // The key comes from ref and not from query: a second query of the same ref under the same
    // handlerType is ignored, and its work is dropped.
    std::string key = ref.description();
    if (MyHV_NetworkManager::getHandlerFromList(list, key, handlerType)) return;
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    auto shared = std::make_shared<SnapshotWork>(std::move(work));
    // Set under the lock before any answer can take it: the cancel block drops only this observer's entry,
    // never one started after a removal.
    auto started = std::make_shared<cloud::DatabaseHandle>(0);
    cloud::DatabaseHandle handle = query.observeEventType(
        event,
        [weak, shared, gathered](const cloud::DataSnapshot& snapshot) {
            auto self = weak.lock();
            if (!self) return;
            auto network = self->network();
            // Meant for a call after this callback has returned, so it looks the client up afresh
            // and works on the snapshot it is handed.
            auto again = [weak, shared, gathered](const cloud::DataSnapshot& later) {
                auto client = weak.lock();
                if (client && gathered) {
                    (*shared)(later);
                } else if (client) {
                    client->deliver([shared, later] { (*shared)(later); });
                }
            };
            if (network && network->holdWhileUpdating(snapshot, shared.get(), again)) return;
            if (gathered) {
                (*shared)(snapshot);
            } else {
                self->deliver([shared, snapshot] { (*shared)(snapshot); });
            }
        },
        [weak, list = &list, key, handlerType, label, started](const pf::Error& error) {
            pf::logLine(label + " with error: " + error.description);
            auto self = weak.lock();
            if (!self) return;  // the registry went with the client
            // The list is a member of the client, so the raw pointer to it is used only while self
            // keeps the client alive.
            std::lock_guard lock(self->synchObject);
            auto entry = MyHV_NetworkManager::getHandlerFromList(*list, key, handlerType);
            // For example, if observer 7 was removed and 8 started for the same key, a late
            // cancellation of 7 finds handle 8 and leaves that entry alone.
            if (entry && entry->handler() == *started) std::erase(*list, entry);
        });
    if (handle == 0) return;  // nothing was registered (invalid location or query)
    *started = handle;
    MyHV_NetworkManager::addHandlerToList(list, handle, ref, handlerType);
}

void MyHV_NodeClient::readOnce(const cloud::DatabaseQuery& query, const std::string& label, const std::string& id,
                               ReadWork work) {
    if (!startsWork()) {
        // Refused through the queue, so the block does not run inside the caller's own call.
        deliver([work = std::move(work)] { work(std::nullopt, MyHV_NetworkHelpers::genericError()); });
        return;
    }
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    auto read = std::make_shared<PendingRead>(PendingRead{std::move(work), query});
    // The blocks below get only this weak pointer; the entry in pendingReads_ keeps the read
    // alive, and erasing it decides who may answer.
    std::weak_ptr<PendingRead> pending = read;
    // Held until the handle is set: an answer on another thread waits for it. Answers come later, on the
    // main queue, never from inside observeEventType. An invalid query starts nothing and is refused.
    std::lock_guard lock(pendingReadsMutex_);
    pendingReads_.insert(read);
    // An observer of its own rather than a single read: a cancelled read stops listening at once.
    read->handle = query.observeEventType(
        cloud::DataEventType::Value,
        [weak, pending](const cloud::DataSnapshot& snapshot) {
            auto self = weak.lock();
            if (!self) return;
            // A Value observer fires again on each change; only the first answer finds the read in
            // the set, so work runs once.
            if (auto read = self->takePendingRead(pending)) {
                stopObserving(read);
                self->deliver([read, snapshot] { read->work(snapshot, std::nullopt); });
            }
        },
        [weak, pending, label, id](const pf::Error& error) {
            auto self = weak.lock();
            auto read = self ? self->takePendingRead(pending) : nullptr;
            if (!read) return;  // cancelled: the refusal was meant for nobody
            stopObserving(read);
            pf::logLine(label + (id.empty() ? "" : " " + id) + " with error: " + error.description);
            self->deliver([read, error] { read->work(std::nullopt, error); });
        });
}

std::shared_ptr<MyHV_NodeClient::PendingRead> MyHV_NodeClient::takePendingRead(
    const std::weak_ptr<PendingRead>& pending) {
    auto read = pending.lock();
    if (!read) return nullptr;
    std::lock_guard lock(pendingReadsMutex_);
    // erase returns 1 for the first caller and 0 for a later one, which makes this the single
    // point where a read is claimed.
    return pendingReads_.erase(read) ? read : nullptr;
}

void MyHV_NodeClient::stopObserving(const std::shared_ptr<PendingRead>& read) {
    // Answers come on the main queue, and stopping an observer has the database client settle the other
    // listens at its location again (tens of milliseconds beside a window of thousands of pending
    // receipts): a worker does it. An answer that comes again meanwhile finds the read taken.
    pf::globalQueue().async([read] { read->query.removeObserverWithHandle(read->handle); });
}
