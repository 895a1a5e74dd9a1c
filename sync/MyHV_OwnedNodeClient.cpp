#include "sync/MyHV_OwnedNodeClient.h"

#include "platform/foundation/log.h"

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
