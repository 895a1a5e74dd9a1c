#pragma once
// Invitations to group conversations in the signed-in member's mailbox: the placeholder written at every
// sign-in (then the mailbox observers and the invitations push topic), the pending membership written when
// an invitation arrives, the pending list, and acceptance and rejection across the invitation, the
// member's own membership and the conversation's member list.
//
// Stateless. Completions run where the layer below answers and are called exactly once when given.
//
// Made with make_shared: an asynchronous step keeps the manager alive until it has answered.
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Invitation;

class MyHV_Invitations_Manager : public MyHV_Managers::InvitationsManager,
                                 public MyHV_NodeClientInterfaces::InvitationsManager,
                                 public std::enable_shared_from_this<MyHV_Invitations_Manager> {
public:
    explicit MyHV_Invitations_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using InvitationPtr = std::shared_ptr<MyHV_Invitation>;
    using Completion = std::function<void(pf::OptError error)>;

    static constexpr const char* kPlaceholderId = "___INITIALIZATION___";

    void initializeInvitation() override;
    void initializePush();
    void logout() override;
    // Stored, status "PENDING", newest first; left out: one into a group the member is already in, or into
    // one that taking the invitation in found missing (kept in memory, so after a restart until it is
    // taken in again).
    std::vector<InvitationPtr> getAllPendingInvitations();
    InvitationPtr getInvitation(const std::string& invitationId);
    void newInvitationReceived(InvitationPtr invitation, Completion completion) override;
    void newRevokeInvitationReceived(InvitationPtr invitation, Completion completion);
    void acceptInvitation(InvitationPtr invitation, Completion completion);
    void rejectInvitation(InvitationPtr invitation, Completion completion);

    // "invitations_<member id>".
    static std::string pushTopic(const std::string& userId);

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
    // Groups invitations named that the server did not have (or would not show the member).
    std::mutex missingMutex_;
    std::set<std::string> missingGroups_;
};
