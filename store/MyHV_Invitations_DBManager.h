#pragma once
// The invitations the signed-in member has received (DB_Invitations, one row
// per invitation and signed-in member) and the pending ones newest first.
//
// The row's status column follows details.status at every save; a record read
// back takes its record-level status from it. Synchronous on the caller's
// thread, under the store lock; no errors reported; rows never deleted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Invitation.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Invitations_DBManager {
public:
    using InvitationPtr = std::shared_ptr<MyHV_Invitation>;

    explicit MyHV_Invitations_DBManager(MyHV_DBManager& db);

    InvitationPtr getInvitationById(const std::string& invitationId);
    std::optional<DB_Invitations> getDBInvitationById(const std::string& invitationId);
    InvitationPtr invitationFromDB(const DB_Invitations& row);
    // Status "PENDING", newest creation first; no availability test.
    std::vector<InvitationPtr> getPendingInvitations();
    // Newest timestamp_creation among the rows of that member id (not necessarily
    // the signed-in member), 0 when none.
    std::int64_t getInvitationMaxTimestamp(const std::string& userId);

    InvitationPtr insertUpdateInvitation(const std::string& invitationId, const pf::Json& dictionary);
    InvitationPtr insertUpdateInvitation(const MyHV_Invitation& invitation);
    void save(const MyHV_Invitation& invitation);

private:
    MyHV_DBManager& db_;
};
