#pragma once
// Creates the users, messages, conversations and posts node clients and hands them to the network manager.
#include <memory>

class MyHV_NetworkManager;
class MyHV_SyncContext;

namespace MyHV_SyncHooks {

// The clients use the context's instances where it has them, the process-wide ones otherwise.
void installNodeClients(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_SyncContext> context = {});

}  // namespace MyHV_SyncHooks
