#pragma once
// Connects the table interfaces of the users, messages, conversations and posts node clients to the local
// store's table managers.
#include <memory>

class MyHV_DBManager;
class MyHV_SyncContext;

namespace MyHV_SyncHooks {

// Sets the process-wide UsersPublicStore, UsersPrivateStore, MessagesStore, ConversationsStore and
// PostsStore instances to the store's table managers; nothing clears them.
void useStoreTables(std::shared_ptr<MyHV_DBManager> db);
// The same, into one client context only.
void useStoreTables(MyHV_SyncContext& context, std::shared_ptr<MyHV_DBManager> db);

}  // namespace MyHV_SyncHooks
