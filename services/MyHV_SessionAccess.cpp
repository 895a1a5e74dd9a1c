#include "services/MyHV_SessionAccess.h"

#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Session.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "store/MyHV_Conversations_DBManager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace MyHV_SessionAccess {

std::optional<std::string> me(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? data->getUserLoggedId() : std::nullopt;
}

std::int64_t serverNow(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->serverTimeMillis() : MyHV_Utils::getCurrentTimestampNumber();
}

std::shared_ptr<MyHV_User_Logged_Manager> userLogged(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? data->userLoggedManager() : nullptr;
}

std::shared_ptr<MyHV_Conversations_Manager> conversationsManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Conversations_Manager>(data->conversationsManager()) : nullptr;
}

std::shared_ptr<MyHV_Messages_Manager> messagesManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? std::dynamic_pointer_cast<MyHV_Messages_Manager>(data->messagesManager()) : nullptr;
}

std::shared_ptr<MyHV_Conversations_NetworkManager> conversationsClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->conversationsNetworkManager() : nullptr;
}

std::shared_ptr<MyHV_Users_NetworkManager> usersClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->usersNetworkManager() : nullptr;
}

std::shared_ptr<MyHV_Conversations_DBManager> conversationsTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->conversationsDBManager() : nullptr;
}

std::shared_ptr<MyHV_Users_Public_DBManager> publicTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->usersPublicDBManager() : nullptr;
}

}  // namespace MyHV_SessionAccess
