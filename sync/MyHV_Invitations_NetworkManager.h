#pragma once
// Node client of "demo/mailbox": the signed-in member's invitations (observed) and the writes of
// invitations into an invited member's mailbox.
#include <functional>
#include <memory>
#include <string>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_NodeClient.h"

class MyHV_Invitation;

class MyHV_Invitations_NetworkManager : public MyHV_NodeClient {
public:
    using Completion = std::function<void(pf::OptError error)>;

    MyHV_Invitations_NetworkManager(MyHV_NetworkManager& network,
                                    std::shared_ptr<const MyHV_NodeClientServices> services);

    cloud::DatabaseReference getMailbox() const;
    cloud::DatabaseReference getInvitationsForUser(const std::string& userId) const;
    cloud::DatabaseReference getInvitation(const std::string& invitationId, const std::string& userId) const;

    // Starts, once per sign-in, the changed-observer of the signed-in member's invitations and the
    // added-observer of those newer than the newest stored one. Nothing without a signed-in member.
    void synchInvitations();
    // Gives the invitation a new id and writes it into the invited member's mailbox (guarded write).
    // Code 0 at once when the invited member's id is unusable.
    void createInvitation(const std::shared_ptr<MyHV_Invitation>& invitation, Completion completion);
    // Writes the invitation over its node in the invited member's mailbox (guarded write). Code 0 at once
    // when an id is unusable.
    void updateInvitations(const std::shared_ptr<MyHV_Invitation>& invitation, Completion completion);
};
