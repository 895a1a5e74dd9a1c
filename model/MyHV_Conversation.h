#pragma once
// A conversation: conversations/<cid>/info with "details", "counters" and "users", plus the summary of
// the newest message received, which only the device keeps ("last_message", written in DATA_FOR_DATABASE
// only).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Conversation_User.h"
#include "model/MyHV_Picture.h"
#include "model/MyHV_Record.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"

class MyHV_Message;

using MyHV_PictureCompletion = std::function<void(std::shared_ptr<const MyHV_Picture> picture, pf::OptError error)>;

// Key "details". postId has no default: reset leaves it as it is, so a new record writes no "postId" and a
// dictionary without one keeps the postId held. with_admin is "ENABLED" after reset and taken whenever
// present, also when empty.
class MyHV_Conversation_Details final : public MyHV_LeafRecord {
#define MYHV_CONVERSATION_DETAILS_FIELDS(X)                                                         \
    X(conversationId, ConversationId, "conversationId", NotEmpty, kNone, EmptyText, nullptr)        \
    X(conversation_type, Conversation_type, "conversation_type", String, kNone, EmptyText, nullptr) \
    X(creatorId, CreatorId, "creatorId", NotEmpty, kNone, EmptyText, nullptr)                       \
    X(postId, PostId, "postId", NotEmpty, kNone, Keep, nullptr)                                     \
    X(with_admin, With_admin, "with_admin", String, kNone, Text, "ENABLED")                         \
    X(adminId, AdminId, "adminId", String, kNone, EmptyText, nullptr)                               \
    X(name, Name, "name", String, kNone, EmptyText, nullptr)                                        \
    X(streamingId, StreamingId, "streamingId", NotEmpty, kNone, EmptyText, nullptr)                 \
    X(image_url, Image_url, "image_url", String, kNone, EmptyText, nullptr)                         \
    X(thumbnail_url, Thumbnail_url, "thumbnail_url", String, kNone, EmptyText, nullptr)             \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr) \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Conversation_Details, MYHV_CONVERSATION_DETAILS_FIELDS)

    bool isStatusAvailable() const;
    // The conversation's own picture from the media cache (item "conversation_details_<conversationId>"),
    // downloaded when needed; after a download "MyHV_EVENT_CONVERSATION_UPDATED_DETAILS_MEDIA" follows the
    // completion. Every failure is the generic error of code 0.
    void getThumbnailWithCompletion(MyHV_PictureCompletion completion) const;
    void getImageWithCompletion(MyHV_PictureCompletion completion) const;
};

// Key "counters".
class MyHV_Conversation_Counters final : public MyHV_LeafRecord {
#define MYHV_CONVERSATION_COUNTERS_FIELDS(X)                                              \
    X(counter_messages, Counter_messages, "counter_messages", Not0, kNone, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Conversation_Counters, MYHV_CONVERSATION_COUNTERS_FIELDS)

    // "counter_messages" or "timestamp_update" through the not-0 rule; any other key changes nothing.
    void setSingleCounter(const std::string& key, const pf::Json& value);
};

// Key "last_message": the summary of the newest message the device has received; it only moves forward.
class MyHV_Conversation_LastMessage final : public MyHV_LeafRecord {
#define MYHV_CONVERSATION_LAST_MESSAGE_FIELDS(X)                                                    \
    X(messageId, MessageId, "messageId", NotEmpty, kNone, EmptyText, nullptr)                       \
    X(message_type, Message_type, "message_type", NotEmpty, kNone, EmptyText, nullptr)              \
    X(senderId, SenderId, "senderId", NotEmpty, kNone, EmptyText, nullptr)                          \
    X(sender_fullname, Sender_fullname, "sender_fullname", String, kNone, EmptyText, nullptr)       \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr) \
    X(text, Text, "text", String, kNone, EmptyText, nullptr)                                        \
    X(file_type, File_type, "file_type", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Conversation_LastMessage, MYHV_CONVERSATION_LAST_MESSAGE_FIELDS)

    // Takes the message unless a message is held and the new one was created earlier (64-bit comparison):
    // YES when taken. file_type is taken only from a "MEDIA" message.
    bool setLastMessage(const std::shared_ptr<const MyHV_Message>& message);
    // The chats list's one-line preview: a "TEXT" cut to its first 100 UTF-16 units (never inside a
    // character), a "SYSTEM" text as it is, the localised text of the file type for "MEDIA", otherwise the
    // localised "no message" text.
    std::string getPreview() const;
    // Nothing when the creation time is absent, 0 or negative.
    std::optional<pf::Date> timestamp_creation_asDate() const;
    // The relative time text of that date, "" without one.
    std::string timestamp_creation_asString() const;
};

// The composite conversation record. Its four conversions trace with the operation's colon.
class MyHV_Conversation final : public MyHV_Record {
public:
    MyHV_Conversation();
    MyHV_Conversation(const MyHV_Conversation&) = delete;
    MyHV_Conversation& operator=(const MyHV_Conversation&) = delete;

    const char* className() const override { return "MyHV_Conversation"; }
    void reset();
    // Merges the parts present under "details", "counters", "users" and "last_message".
    void setFromDictionary(const pf::Json& dictionary) override;
    // "details", "counters" and "users" in every mode; "last_message" in DATA_FOR_DATABASE only.
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Conversation_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Conversation_Details> v) { setPart(details_, std::move(v)); }
    const std::shared_ptr<MyHV_Conversation_Counters>& counters() const { return counters_; }
    void setCounters(std::shared_ptr<MyHV_Conversation_Counters> v) { setPart(counters_, std::move(v)); }
    const std::shared_ptr<MyHV_Conversation_Users>& users() const { return users_; }
    void setUsers(std::shared_ptr<MyHV_Conversation_Users> v) { setPart(users_, std::move(v)); }
    const std::shared_ptr<MyHV_Conversation_LastMessage>& last_message() const { return last_message_; }
    void setLast_message(std::shared_ptr<MyHV_Conversation_LastMessage> v) { setPart(last_message_, std::move(v)); }

    using NameCompletion = std::function<void(std::optional<std::string> name, pf::OptError error)>;

    // Returns the stored name (details.name) at once. The completion receives the display name: for a
    // "1_V_1" conversation the other member's full name from the public users manager (nothing and code 0
    // when that member cannot be found), otherwise the stored name, at once.
    std::string getNameWithCompletion(NameCompletion completion) const;
    // The icon: the other member's profile thumbnail for a "1_V_1" conversation (code 0 when that member
    // cannot be found), otherwise the conversation's own thumbnail.
    void getIconThumbnailWithCompletion(MyHV_PictureCompletion completion) const;
    // The same with the full-size pictures.
    void getIconWithCompletion(MyHV_PictureCompletion completion) const;
    // The signed-in member's membership status ("OPEN", "LEFT", "REJECTED"), "ARCHIVED" without membership.
    std::string status() const;
    // That membership's status_notifications, "DISABLED" without membership.
    std::string status_notification() const;
    // With with_admin "ENABLED": YES only for adminId (nothing gives NO); otherwise YES for everybody.
    bool isAdmin(const std::optional<std::string>& userId) const;
    // The unread-counter manager's count for the conversation, 0 when it keeps none.
    std::int64_t getUnreadMessagesNum() const;
    // The conversations manager's isToSynch for the conversation.
    bool isToSynch() const;
    // Switch the signed-in member's notifications for the conversation.
    void enableNotification() const;
    void disableNotification() const;
    // The stored messages of the conversation (at most 100), newest first.
    std::vector<std::shared_ptr<MyHV_Message>> messages() const;

protected:
    bool conversionLabelsKeepColon() const override { return true; }

protected:
    void wireParts() override {
        adopt(details_);
        adopt(counters_);
        adopt(users_);
        adopt(last_message_);
    }

private:
    std::string conversationIdText() const;
    void getIcon(bool thumbnail, MyHV_PictureCompletion completion) const;

    std::shared_ptr<MyHV_Conversation_Details> details_;
    std::shared_ptr<MyHV_Conversation_Counters> counters_;
    std::shared_ptr<MyHV_Conversation_Users> users_;
    std::shared_ptr<MyHV_Conversation_LastMessage> last_message_;
};
