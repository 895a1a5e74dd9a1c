#pragma once
// A node client whose received data belongs to the member who was signed in when the read or observer
// started. The users, messages, conversations and posts clients build on it.
//
// Why: the store files member data under whoever is signed in when a save runs. A callback queued before a
// logout could otherwise run after the next member has signed in and be stored under that member's id.
// Each read and observer therefore captures its owner when it starts; its work runs inside an OwnerScope,
// which lets it through only while that member is still signed in and her session is not ending.
// removeAllHandlers waits for work already inside a scope to finish; the logout calls it once more after the
// sign-out, so nothing of the old session is stored afterwards, and no observer or read starts meanwhile.
//
// Lock order: the owner gate, then `synchObject` or a counter lock, then the store lock.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "sync/MyHV_NodeClient.h"

class MyHV_OwnedNodeClient : public MyHV_NodeClient {
public:
    using Owner = std::optional<std::string>;

    // Stops every observer in the registry, then waits for deliveries already storing.
    void removeAllHandlers() override;
    void waitForOwnedWork() override { closeOwnerGate(); }
    bool startsWork() const override;

protected:
    // The data manager (who is signed in) is required besides `Required...`.
    template <class... Required>
    MyHV_OwnedNodeClient(MyHV_NetworkManager& network, std::string className,
                         std::shared_ptr<const MyHV_NodeClientServices> services, RequiredInterfaces<Required...>)
        : MyHV_NodeClient(network, std::move(className), std::move(services),
                          RequiredInterfaces<MyHV_RecordInterfaces::DataManager, Required...>{}) {}

    // The signed-in member now.
    Owner currentOwner() const { return services().userLoggedId(); }

    // Held while received data is stored for its owner; true when the owner is still signed in.
    class OwnerScope {
    public:
        OwnerScope(MyHV_OwnedNodeClient& client, const Owner& owner, const char* label);
        explicit operator bool() const { return current_; }

    private:
        std::unique_lock<std::recursive_mutex> lock_;
        bool current_ = false;
    };

    // Waits for work inside an OwnerScope of this client (returns at once on a thread that holds one).
    void closeOwnerGate();

private:
    std::recursive_mutex ownerGate_;
};
