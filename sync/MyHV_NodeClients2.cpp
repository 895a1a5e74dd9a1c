/*
 * Builds the messages, conversations, posts and users clients over one shared context and installs
 * them on the network manager in that order.
 */
#include "sync/MyHV_NodeClients2.h"

#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_Posts_NetworkManager.h"
#include "sync/MyHV_Users_NetworkManager.h"

// The context may be null, which is its default; the same pointer, null or not, is passed to all
// four constructors.
void MyHV_SyncHooks::installNodeClients(MyHV_NetworkManager& network,
                                        std::shared_ptr<const MyHV_SyncContext> context) {
    network.setMessagesNetworkManager(std::make_shared<MyHV_Messages_NetworkManager>(network, context));
    network.setConversationsNetworkManager(std::make_shared<MyHV_Conversations_NetworkManager>(network, context));
    network.setPostsNetworkManager(std::make_shared<MyHV_Posts_NetworkManager>(network, context));
    network.setUsersNetworkManager(std::make_shared<MyHV_Users_NetworkManager>(network, context));
}
