/*
 * Ties received data to the member who asked for it: storing callbacks hold the owner gate through
 * OwnerScope, and stopping the observers ends by passing through that same gate.
 */
#include "sync/MyHV_OwnedNodeClient.h"

#include "platform/foundation/log.h"
#include "sync/MyHV_NetworkManager.h"

// The observers go first: were the gate passed before that, a delivery could still enter it after
// the wait.
void MyHV_OwnedNodeClient::removeAllHandlers() {
    MyHV_NodeClient::removeAllHandlers();
    closeOwnerGate();
}

void MyHV_OwnedNodeClient::closeOwnerGate() { std::lock_guard wait(ownerGate_); }

bool MyHV_OwnedNodeClient::startsWork() const {
    auto network = this->network();
    return !network || !network->memberEnding();
}

MyHV_OwnedNodeClient::OwnerScope::OwnerScope(MyHV_OwnedNodeClient& client, const Owner& owner, const char* label)
    : lock_(client.ownerGate_) {
    // An empty owner never passes, even when nobody is signed in now and the two ids would compare
    // equal.
    current_ = owner.has_value() && client.currentOwner() == owner && client.startsWork();
    if (!current_) pf::logLine(std::string(label) + ": the member who asked is no longer signed in, data dropped");
}
