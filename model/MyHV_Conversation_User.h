#pragma once
// The members of a conversation as the conversation lists them: conversations/<cid>/info/users/<uid>.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Record.h"
#include "platform/foundation/error.h"

namespace MyHV_ModeSet {
inline constexpr unsigned kMemberLastWriting = bit(MyHV_Mode::UserWriting);
inline constexpr unsigned kMemberInvited = kCreation | bit(MyHV_Mode::InvitationCreated);
inline constexpr unsigned kMemberJoined = kCreation | bit(MyHV_Mode::InvitationAccepted);
inline constexpr unsigned kMemberStatusUpdate =
    kCreationUpdate | bit(MyHV_Mode::InvitationCreated) | bit(MyHV_Mode::InvitationAccepted);
}  // namespace MyHV_ModeSet

// One member entry. Status: "ACTIVE", "PENDING", "LEFT", or "REJECT" after a rejected invitation.
class MyHV_Conversation_User final : public MyHV_LeafRecord {
#define MYHV_CONVERSATION_USER_FIELDS(X)                                                                              \
    X(userId, UserId, "userId", NotEmpty, kNone, EmptyText, nullptr)                                                  \
    X(status, Status, "status", String, kNone, EmptyText, nullptr)                                                    \
    X(timestamp_lastWriting, Timestamp_lastWriting, "timestamp_lastWriting", Not0, kMemberLastWriting, Zero, nullptr) \
    X(timestamp_status_update, Timestamp_status_update, "timestamp_status_update", Not0, kMemberStatusUpdate, Zero,   \
      nullptr)                                                                                                        \
    X(timestamp_invited, Timestamp_invited, "timestamp_invited", Not0, kMemberInvited, Zero, nullptr)                 \
    X(timestamp_joined, Timestamp_joined, "timestamp_joined", Not0, kMemberJoined, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Conversation_User, MYHV_CONVERSATION_USER_FIELDS)

    // Takes userId, status and the status, invitation and join times; timestamp_lastWriting keeps its value.
    void copy(const MyHV_Conversation_User& other);
    // No more than 30 seconds since timestamp_lastWriting (a time in the future counts too).
    bool isUserWriting() const;
    const pf::Json& collectionId() const {
        return userId();
    }
};

// Key "users" of a conversation: the members keyed by userId.
class MyHV_Conversation_Users final : public MyHV_RecordCollection<MyHV_Conversation_User> {
public:
    using TextCompletion = std::function<void(std::string text, pf::OptError error)>;

    const char* className() const override { return "MyHV_Conversation_Users"; }

    ChildPtr getUserById(const std::string& userId) const;
    // Copies into the member with the same userId (keeping its timestamp_lastWriting), or appends this object.
    void insertUpdateUser(const ChildPtr& user);
    // The userId of the first member who is not the signed-in member (whatever the status); nothing when
    // there is none. With nobody signed in, the first member's id.
    std::optional<std::string> getOtherUserIn1v1Conversation() const;
    // The members whose status is exactly "ACTIVE", in list order.
    std::vector<ChildPtr> getAllUserActive() const;
    // The "ACTIVE" members with 0 < timestamp_joined < timestamp.
    std::vector<ChildPtr> getAllUserAlreadyJoinAtThisTimestamp(std::int64_t timestamp) const;
    // The largest timestamp_status_update, 0 when there is none or every one is 0 or less.
    std::int64_t getMaxTimestampUpdate() const;
    // The members' full names joined by "," (no blank) in list order, every member whatever the status,
    // looked up one after the other through the public users manager. A failed lookup leaves that member
    // out; the error of the last lookup comes with the text. Without members: "" and no error, at once.
    // The completion runs where the last lookup reported.
    void getPartecipantsList(TextCompletion completion) const;
    // The same text of the members whose status is "ACTIVE": those in the conversation now (a member who
    // left, declined or is only invited is not).
    void getActivePartecipantsList(TextCompletion completion) const;
    // One step: looks up member `index` of the snapshot and goes on with the text so far.
    static void getPartecipant(MyHV_RecordServicesPtr services, std::shared_ptr<const std::vector<ChildPtr>> users,
                               std::int64_t index, std::string nameList, TextCompletion completion);

private:
    // The names of those members, as getPartecipantsList makes them.
    void namesOf(std::vector<ChildPtr> members, TextCompletion completion) const;
};
