#pragma once
// An invitation to a group conversation, in the invited member's mailbox:
// mailbox/<invitedUserId>/invitations/<invitationId> with "details", plus the status the store last held.
#include <memory>
#include <optional>
#include <string>

#include "model/MyHV_Record.h"
#include "platform/foundation/date.h"

// Key "details". Status "PENDING", "ACCEPTED" or "REJECTED".
class MyHV_Invitation_Details final : public MyHV_LeafRecord {
#define MYHV_INVITATION_DETAILS_FIELDS(X)                                                             \
    X(invitationId, InvitationId, "invitationId", NotEmpty, kNone, EmptyText, nullptr)                \
    X(conversationId, ConversationId, "conversationId", NotEmpty, kNone, EmptyText, nullptr)          \
    X(invited_UserId, Invited_UserId, "invited_UserId", NotEmpty, kNone, EmptyText, nullptr)          \
    X(invited_by_UserId, Invited_by_UserId, "invited_by_UserId", NotEmpty, kNone, EmptyText, nullptr) \
    X(status, Status, "status", String, kNone, EmptyText, nullptr)                                    \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Invitation_Details, MYHV_INVITATION_DETAILS_FIELDS)
};

class MyHV_Invitation final : public MyHV_Record {
public:
    MyHV_Invitation();
    MyHV_Invitation(const MyHV_Invitation&) = delete;
    MyHV_Invitation& operator=(const MyHV_Invitation&) = delete;

    const char* className() const override { return "MyHV_Invitation"; }
    // A new details part and the status "PENDING".
    void reset();
    // Merges "details"; the record-level status is never read.
    void setFromDictionary(const pf::Json& dictionary) override;
    // Only "details"; the record-level status is never written.
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Invitation_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Invitation_Details> v) { setPart(details_, std::move(v)); }
    // The status as the store last held it; "PENDING" until the record has been stored and read back.
    const std::string& status() const { return status_; }
    void setStatus(std::string v) { status_ = std::move(v); }

    // The creation time as a date when it is at least 1, otherwise nothing.
    std::optional<pf::Date> timestamp_creation_asDate() const;
    // The relative time text of that date, "" without one.
    std::string timestamp_creation_asString() const;

protected:
    void wireParts() override { adopt(details_); }

private:
    std::shared_ptr<MyHV_Invitation_Details> details_;
    std::string status_;
};
