#pragma once

// The session's managers, tables and clients as the managers reach them, and the conversation
// types they compare: one definition each, shared by the managers (files of one unity batch must
// not bring copies of their own).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/error.h"

class MyHV_SessionRef;
class MyHV_User_Logged_Manager;
class MyHV_Conversations_Manager;
class MyHV_Messages_Manager;
class MyHV_Conversations_NetworkManager;
class MyHV_Users_NetworkManager;
class MyHV_Conversations_DBManager;
class MyHV_Users_Public_DBManager;

namespace MyHV_SessionAccess {

inline constexpr const char* kOneToOne = "1_V_1";
inline constexpr const char* kPrivateGroup = "PRIVATE_GROUP";
inline constexpr const char* kPublicGroup = "PUBLIC_GROUP";

// Each answers nothing once the session or the part asked for has gone.
std::optional<std::string> me(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_User_Logged_Manager> userLogged(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Conversations_Manager> conversationsManager(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Messages_Manager> messagesManager(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Conversations_NetworkManager> conversationsClient(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Users_NetworkManager> usersClient(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Conversations_DBManager> conversationsTable(const MyHV_SessionRef& session_);
std::shared_ptr<MyHV_Users_Public_DBManager> publicTable(const MyHV_SessionRef& session_);
// The back end's clock now, as the connection learnt it (the device's clock without a network manager):
// times the device writes or stores as the server's (a message until the server's own comes back, a join
// that message ranges start at) are read here.
std::int64_t serverNow(const MyHV_SessionRef& session_);

// Calls the completion, if there is one, with the error.
template <class Completion>
void call(const Completion& completion, pf::OptError error) {
    if (completion) completion(std::move(error));
}

}  // namespace MyHV_SessionAccess
