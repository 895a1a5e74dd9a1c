// The built-in factories of the managers the data manager holds through interfaces.
#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"

namespace MyHV_ManagerFactories {

std::shared_ptr<MyHV_Managers::MessagesManager> makeMessagesManager(const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_Messages_Manager>(session);
}
std::shared_ptr<MyHV_Managers::PostsManager> makePostsManager(const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_Posts_Manager>(session);
}
std::shared_ptr<MyHV_Managers::ConversationsManager> makeConversationsManager(const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_Conversations_Manager>(session);
}
std::shared_ptr<MyHV_Managers::InvitationsManager> makeInvitationsManager(const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_Invitations_Manager>(session);
}
std::shared_ptr<MyHV_Managers::SectionsManager> makeSectionsManager(const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_Sections_Manager>(session);
}
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> makeUnreadMessagesCounterManager(
    const MyHV_SessionRef& session) {
    return std::make_shared<MyHV_UnreadMessagesCounter_Manager>(session);
}

}  // namespace MyHV_ManagerFactories
