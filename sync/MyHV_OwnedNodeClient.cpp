#include "sync/MyHV_OwnedNodeClient.h"

#include "platform/foundation/log.h"

MyHV_OwnedNodeClient::MyHV_OwnedNodeClient(MyHV_NetworkManager& network, std::string className,
                                           std::shared_ptr<const MyHV_SyncContext> context)
    : MyHV_NodeClient(network, std::move(className)),
      context_(context ? std::move(context) : std::make_shared<const MyHV_SyncContext>()) {}

void MyHV_OwnedNodeClient::removeAllHandlers() {
    MyHV_NodeClient::removeAllHandlers();
    closeOwnerGate();
}

void MyHV_OwnedNodeClient::closeOwnerGate() { std::lock_guard wait(ownerGate_); }

MyHV_OwnedNodeClient::OwnerScope::OwnerScope(MyHV_OwnedNodeClient& client, const Owner& owner, const char* label)
    : lock_(client.ownerGate_) {
    current_ = owner.has_value() && client.currentOwner() == owner;
    if (!current_) pf::logLine(std::string(label) + ": the member who asked is no longer signed in, data dropped");
}
