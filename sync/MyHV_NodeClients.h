#pragma once
// Creates the node clients of one member and hands them to the network manager.
#include <initializer_list>
#include <memory>

class MyHV_NetworkManager;
class MyHV_NodeClientServices;

namespace MyHV_NodeClientInterfaces {

enum class NodeClient { Constants, Sections, Invitations, Users, Messages, Conversations, Posts };

inline constexpr std::initializer_list<NodeClient> kAllNodeClients = {
    NodeClient::Constants, NodeClient::Sections,      NodeClient::Invitations, NodeClient::Users,
    NodeClient::Messages,  NodeClient::Conversations, NodeClient::Posts};

// Each client is made with the bundle and throws std::logic_error when an interface it calls is not wired
// there. The network manager keeps the bundle for its own reads of the stored constants.
void installNodeClients(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services,
                        std::initializer_list<NodeClient> clients = kAllNodeClients);

}  // namespace MyHV_NodeClientInterfaces
