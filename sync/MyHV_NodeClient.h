#pragma once
// What every node client shares: its observer registry and the lock that guards it, the registry
// forwarders, reference building below the root node, and the delivery of database callbacks.
//
// Delivery: the database calls back on the main queue; a node client moves the work at once to its own
// serial queue on the background pool, so the callbacks of one client (and so of each observed node) are
// applied in arrival order and a stale value never overwrites a newer one in the store. Work still queued
// when the client goes is dropped.
//
// Lock order: `synchObject` (or a counter lock) may be held while the store is called, never the other way.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "sync/MyHV_NetworkData_Handler.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_NetworkManager;

// The interfaces a node client calls, checked when it is made.
template <class... I>
struct RequiredInterfaces {};

class MyHV_NodeClient : public std::enable_shared_from_this<MyHV_NodeClient> {
public:
    virtual ~MyHV_NodeClient();
    MyHV_NodeClient(const MyHV_NodeClient&) = delete;
    MyHV_NodeClient& operator=(const MyHV_NodeClient&) = delete;

    // Registry forwarders (each holds `synchObject`).
    std::shared_ptr<MyHV_NetworkData_Handler> getHandlerForPath(const std::string& path, const std::string& type);
    std::shared_ptr<MyHV_NetworkData_Handler> addHandler(std::uint64_t handle, const cloud::DatabaseReference& ref,
                                                         const std::string& type);
    void removeHandlerForPath(const std::string& path);
    void removeHandlerForPath(const std::string& path, const std::string& type);
    // Stops every observer in the registry (the messages client overrides it for its two lists).
    virtual void removeAllHandlers();
    // Number of registry entries (for checks).
    std::size_t handlerCount();
    // Waits until the work already handed to the client's queue has run (shutdown, tests). Not to be
    // called from that work.
    void waitForDeliveries();
    // The network manager is going: work already running finishes first, later work is dropped (it
    // would reach the manager through a dangling reference).
    void detach();

    // A usable id for a path component: not empty and a valid database key.
    static bool isValidPathId(std::string_view id);

    const std::string& className() const { return className_; }

protected:
    // Throws std::logic_error unless the bundle is given and has every interface in `Required...`.
    template <class... Required>
    MyHV_NodeClient(MyHV_NetworkManager& network, std::string className,
                    std::shared_ptr<const MyHV_NodeClientServices> services, RequiredInterfaces<Required...>)
        : MyHV_NodeClient(network, className, checked<Required...>(std::move(services), className)) {}

    // The member's managers and tables this client calls (never null for an interface it required).
    template <class I>
    const std::shared_ptr<I>& hook() const {
        return services_->get<I>();
    }
    const MyHV_NodeClientServices& services() const { return *services_; }
    // The same bundle, for a callback that may run after this client has gone.
    const std::shared_ptr<const MyHV_NodeClientServices>& sharedServices() const { return services_; }

    // "demo" from the database root.
    cloud::DatabaseReference root() const;
    MyHV_NetworkManager& network() const { return network_; }

    // Starts an observer unless the registry holds one for (ref, type); holds `synchObject` throughout.
    // `query` is what is observed (the reference itself or a query of it); the entry keeps `ref`.
    // The block runs on the client's serial queue with the snapshot; the cancel block logs
    // "<label> with error: <description>".
    using SnapshotWork = std::function<void(const cloud::DataSnapshot& snapshot)>;
    void observeOnce(const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query, cloud::DataEventType event,
                     const std::string& handlerType, const std::string& label, SnapshotWork work);
    // One read of ref's value; the block runs on the serial queue with the snapshot, or with nothing and
    // the error when the database refuses the read. The refusal is logged as
    // "<label> <id> with error: <description>" (without the id when it is empty). The client holds the
    // block until the answer comes: a read still unanswered when the client goes (or is detached) is
    // dropped with it, and the database keeps nothing of what the block captured (the member's store).
    using ReadWork = std::function<void(std::optional<cloud::DataSnapshot> snapshot, pf::OptError error)>;
    void readOnce(const cloud::DatabaseQuery& query, const std::string& label, const std::string& id, ReadWork work);
    // Runs work on the client's serial queue unless the client is gone by then.
    void deliver(std::function<void()> work);

    // Guards the registry.
    std::recursive_mutex synchObject;
    MyHV_HandlerList handlers;

private:
    MyHV_NodeClient(MyHV_NetworkManager& network, std::string className,
                    std::shared_ptr<const MyHV_NodeClientServices> services);
    template <class... Required>
    static std::shared_ptr<const MyHV_NodeClientServices> checked(
        std::shared_ptr<const MyHV_NodeClientServices> services, const std::string& className) {
        if (!services) services = std::make_shared<const MyHV_NodeClientServices>();
        services->require<Required...>(className);
        return services;
    }

    MyHV_NetworkManager& network_;
    std::string className_;
    std::shared_ptr<const MyHV_NodeClientServices> services_;
    std::shared_ptr<pf::DispatchQueue> serial_;
    std::atomic<bool> detached_{false};
    // The blocks of the unanswered reads; the database's observers hold them weakly.
    std::mutex pendingReadsMutex_;
    std::set<std::shared_ptr<ReadWork>> pendingReads_;
    std::shared_ptr<ReadWork> takePendingRead(const std::weak_ptr<ReadWork>& read);
};
