// The built-in factories of the managers the data manager holds through interfaces. A manager that
// does not exist yet is an inert stand-in: its steps only log, so sign-in and logout run through.
#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Invitations_Manager.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_Posts_Manager.h"
#include "services/MyHV_Sections_Manager.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"

namespace MyHV_ManagerFactories {

std::shared_ptr<MyHV_Managers::MessagesManager> makeMessagesManager() {
    return std::make_shared<MyHV_Messages_Manager>();
}
std::shared_ptr<MyHV_Managers::PostsManager> makePostsManager() {
    return std::make_shared<MyHV_Posts_Manager>();
}
std::shared_ptr<MyHV_Managers::ConversationsManager> makeConversationsManager() {
    return std::make_shared<MyHV_Conversations_Manager>();
}
std::shared_ptr<MyHV_Managers::InvitationsManager> makeInvitationsManager() {
    return std::make_shared<MyHV_Invitations_Manager>();
}
std::shared_ptr<MyHV_Managers::SectionsManager> makeSectionsManager() {
    return std::make_shared<MyHV_Sections_Manager>();
}
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> makeUnreadMessagesCounterManager() {
    return std::make_shared<MyHV_UnreadMessagesCounter_Manager>();
}

}  // namespace MyHV_ManagerFactories
