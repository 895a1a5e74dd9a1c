#include "sync/MyHV_NodeClient.h"

#include "platform/foundation/log.h"
#include "sync/MyHV_NetworkManager.h"

MyHV_NodeClient::MyHV_NodeClient(MyHV_NetworkManager& network, std::string className,
                                 std::shared_ptr<const MyHV_NodeClientServices> services)
    : network_(network),
      className_(std::move(className)),
      services_(std::move(services)),
      serial_(pf::makeSerialQueue(className_)) {}

MyHV_NodeClient::~MyHV_NodeClient() {
    std::lock_guard lock(synchObject);
    for (const auto& entry : handlers) entry->refPath().removeObserverWithHandle(entry->handler());
    handlers.clear();
}

bool MyHV_NodeClient::isValidPathId(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return false;
        if (c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/') return false;
    }
    return true;
}

cloud::DatabaseReference MyHV_NodeClient::root() const {
    return network_.rootReference();
}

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

void MyHV_NodeClient::waitForDeliveries() {
    serial_->sync([] {});
}

void MyHV_NodeClient::detach() {
    detached_ = true;
    serial_->sync([] {});
    std::set<std::shared_ptr<ReadWork>> dropped;
    std::lock_guard lock(pendingReadsMutex_);
    dropped.swap(pendingReads_);
}

void MyHV_NodeClient::deliver(std::function<void()> work) {
    if (detached_) return;
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    serial_->async([weak, work = std::move(work)] {
        // The client (and with it its registry) or its network manager is gone: drop the work.
        if (auto self = weak.lock())
            if (!self->detached_) work();
    });
}

void MyHV_NodeClient::observeOnce(const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query,
                                  cloud::DataEventType event, const std::string& handlerType, const std::string& label,
                                  SnapshotWork work) {
    std::lock_guard lock(synchObject);
    std::string key = ref.description();
    if (MyHV_NetworkManager::getHandlerFromList(handlers, key, handlerType)) return;
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    auto shared = std::make_shared<SnapshotWork>(std::move(work));
    cloud::DatabaseHandle handle = query.observeEventType(
        event,
        [weak, shared](const cloud::DataSnapshot& snapshot) {
            if (auto self = weak.lock()) self->deliver([shared, snapshot] { (*shared)(snapshot); });
        },
        [label](const pf::Error& error) { pf::logLine(label + " with error: " + error.description); });
    if (handle == 0) return;  // nothing was registered (invalid location or query)
    MyHV_NetworkManager::addHandlerToList(handlers, handle, ref, handlerType);
}

void MyHV_NodeClient::readOnce(const cloud::DatabaseQuery& query, const std::string& label, const std::string& id,
                               ReadWork work) {
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    auto shared = std::make_shared<ReadWork>(std::move(work));
    {
        std::lock_guard lock(pendingReadsMutex_);
        pendingReads_.insert(shared);
    }
    std::weak_ptr<ReadWork> read = shared;
    query.observeSingleEventOfType(
        cloud::DataEventType::Value,
        [weak, read](const cloud::DataSnapshot& snapshot) {
            auto self = weak.lock();
            if (!self) return;
            if (auto work = self->takePendingRead(read))
                self->deliver([work, snapshot] { (*work)(snapshot, std::nullopt); });
        },
        [weak, read, label, id](const pf::Error& error) {
            pf::logLine(label + (id.empty() ? "" : " " + id) + " with error: " + error.description);
            auto self = weak.lock();
            if (!self) return;
            if (auto work = self->takePendingRead(read)) self->deliver([work, error] { (*work)(std::nullopt, error); });
        });
}

std::shared_ptr<MyHV_NodeClient::ReadWork> MyHV_NodeClient::takePendingRead(const std::weak_ptr<ReadWork>& read) {
    auto work = read.lock();
    if (!work) return nullptr;
    std::lock_guard lock(pendingReadsMutex_);
    return pendingReads_.erase(work) ? work : nullptr;
}
