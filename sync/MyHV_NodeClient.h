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
    // Waits for the work storing received data for a member (see MyHV_OwnedNodeClient); none here.
    virtual void waitForOwnedWork() {}
    // False while new observers and reads would no longer be the signed-in member's (see MyHV_OwnedNodeClient).
    virtual bool startsWork() const { return true; }
    // Number of registry entries (for checks).
    std::size_t handlerCount();
    // Waits until the work already handed to the client's queue has run (shutdown, tests). Not to be
    // called from that work.
    void waitForDeliveries();
    // The network manager is going: work already running finishes first, later work and the reads still
    // waiting are dropped, and writes are refused.
    void detach();
    // The member's session is ending: every read still waiting stops listening at once (under the
    // member's own credentials) and its block gets nothing and code 0.
    void cancelPendingReads();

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
    const cloud::DatabaseReference& root() const { return root_; }
    // The network manager's guarded write and counter transaction. The client holds the manager weakly:
    // once it has gone (or detached the client) the write answers code 0 at once and the counter is left.
    using WriteCompletion = std::function<void(pf::OptError error, cloud::DatabaseReference ref)>;
    void updateChildValuesOnRef(const cloud::DatabaseReference& ref, const pf::Json& dictionary,
                                WriteCompletion completion);
    void addValueToCounter(const cloud::DatabaseReference& ref, std::int32_t value);

    // Starts an observer unless the registry holds one for (ref, type); holds `synchObject` throughout.
    // `query` is what is observed (the reference itself or a query of it); the entry keeps `ref`.
    // The block runs on the client's serial queue with the snapshot; the cancel block logs
    // "<label> with error: <description>" and drops the entry: the database has ended that listen, so
    // asking again (once access is granted, say) starts it anew. Nothing retries on its own.
    using SnapshotWork = std::function<void(const cloud::DataSnapshot& snapshot)>;
    void observeOnce(const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query, cloud::DataEventType event,
                     const std::string& handlerType, const std::string& label, SnapshotWork work);
    // The same on another registry of this client (a member guarded by `synchObject`).
    // `gathered`: the block runs at once on the thread of the callback (the main queue) and only gathers
    // the snapshot, for runGathered to handle.
    void observeOnceIn(MyHV_HandlerList& list, const cloud::DatabaseReference& ref, const cloud::DatabaseQuery& query,
                       cloud::DataEventType event, const std::string& handlerType, const std::string& label,
                       SnapshotWork work, bool gathered = false);
    // One read of ref's value; the block runs on the serial queue with the snapshot, or with nothing and
    // the error when the database refuses the read. The refusal is logged as
    // "<label> <id> with error: <description>" (without the id when it is empty). The client holds the
    // block until the answer comes: a read still unanswered when the client goes (or is detached) is
    // dropped with it, and the database keeps nothing of what the block captured (the member's store).
    // cancelPendingReads ends it early.
    using ReadWork = std::function<void(std::optional<cloud::DataSnapshot> snapshot, pf::OptError error)>;
    void readOnce(const cloud::DatabaseQuery& query, const std::string& label, const std::string& id, ReadWork work);
    // Runs work on the client's serial queue unless the client is gone by then, after runGathered.
    void deliver(std::function<void()> work);
    // Handles what the gathering blocks have gathered (a burst handled as one: one commit, one event): runs
    // on the serial queue before any other work there (also an empty one delivered for it), so that work
    // sees all that came before it handled.
    virtual void runGathered() {}
    // The back end's clock now, as the connection learnt it (MyHV_NetworkManager::serverTimeMillis).
    std::int64_t serverTimeMillis() const;
    // The network manager this client belongs to; nothing once it has gone.
    std::shared_ptr<MyHV_NetworkManager> network() const;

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

    std::weak_ptr<MyHV_NetworkManager> network_;
    cloud::DatabaseReference root_;
    std::string className_;
    std::shared_ptr<const MyHV_NodeClientServices> services_;
    std::shared_ptr<pf::DispatchQueue> serial_;
    std::atomic<bool> detached_{false};
    // The unanswered reads; the database's observers hold them weakly.
    struct PendingRead {
        ReadWork work;
        cloud::DatabaseQuery query;
        cloud::DatabaseHandle handle = 0;  // set once the observer is started
    };
    std::mutex pendingReadsMutex_;
    std::set<std::shared_ptr<PendingRead>> pendingReads_;
    // The read, unless it was answered or cancelled already; the caller stops its observer (stopObserving).
    std::shared_ptr<PendingRead> takePendingRead(const std::weak_ptr<PendingRead>& read);
    // Stops an answered read's observer on a worker, not on the caller's thread.
    static void stopObserving(const std::shared_ptr<PendingRead>& read);
    std::set<std::shared_ptr<PendingRead>> takePendingReads();
};
