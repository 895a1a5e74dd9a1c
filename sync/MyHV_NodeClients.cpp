/*
 * Builds the requested node clients of one member over a shared services bundle and installs each
 * on the network manager through its own setter. The bundle goes to the network manager first; the
 * list is then walked in the caller's order. A constructor that throws for an unwired interface
 * ends the walk, and the clients installed before it stay in place.
 */
#include "sync/MyHV_NodeClients.h"

#include "sync/MyHV_Constants_NetworkManager.h"
#include "sync/MyHV_Conversations_NetworkManager.h"
#include "sync/MyHV_Invitations_NetworkManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClientServices.h"
#include "sync/MyHV_Posts_NetworkManager.h"
#include "sync/MyHV_Sections_NetworkManager.h"
#include "sync/MyHV_Users_NetworkManager.h"

// Kinds left out of the list are not touched: with {Users, Posts} only those two setters are
// called after the bundle is set. A kind listed twice is built twice, and the second instance goes
// to the same setter.
void MyHV_NodeClientInterfaces::installNodeClients(MyHV_NetworkManager& network,
                                        std::shared_ptr<const MyHV_NodeClientServices> services,
                                        std::initializer_list<NodeClient> clients) {
    // Copied rather than moved, because the loop still passes this pointer to the clients.
    network.setNodeClientServices(services);
    for (auto client : clients) {
        switch (client) {
            case NodeClient::Constants:
                network.setConstantsNetworkManager(std::make_shared<MyHV_Constants_NetworkManager>(network, services));
                break;
            case NodeClient::Sections:
                network.setSectionsNetworkManager(std::make_shared<MyHV_Sections_NetworkManager>(network, services));
                break;
            case NodeClient::Invitations:
                network.setInvitationsNetworkManager(
                    std::make_shared<MyHV_Invitations_NetworkManager>(network, services));
                break;
            case NodeClient::Users:
                network.setUsersNetworkManager(std::make_shared<MyHV_Users_NetworkManager>(network, services));
                break;
            case NodeClient::Messages:
                network.setMessagesNetworkManager(std::make_shared<MyHV_Messages_NetworkManager>(network, services));
                break;
            case NodeClient::Conversations:
                network.setConversationsNetworkManager(
                    std::make_shared<MyHV_Conversations_NetworkManager>(network, services));
                break;
            case NodeClient::Posts:
                network.setPostsNetworkManager(std::make_shared<MyHV_Posts_NetworkManager>(network, services));
                break;
        }
    }
}
