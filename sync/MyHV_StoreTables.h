#pragma once
// Connects the table interfaces the node clients call to the local store's table managers.
#include <memory>

class MyHV_DBManager;
class MyHV_NodeClientServices;

namespace MyHV_NodeClientInterfaces {

// Sets every store interface of the bundle (constants, sections, invitations, users, messages,
// conversations, posts) to the store's table managers; the bundle keeps the store alive.
void useStoreTables(MyHV_NodeClientServices& services, std::shared_ptr<MyHV_DBManager> db);

}  // namespace MyHV_NodeClientInterfaces
