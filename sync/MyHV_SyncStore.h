#pragma once
// Connects the node clients' table interfaces (constants, sections, invitations) to the local store.
#include <memory>

class MyHV_DBManager;

namespace MyHV_SyncHooks {

// Sets the ConstantsStore, SectionsStore and InvitationsStore instances to the store's table managers;
// nothing clears them. The store stays alive as long as the instances are set.
void useStore(std::shared_ptr<MyHV_DBManager> db);

}  // namespace MyHV_SyncHooks
