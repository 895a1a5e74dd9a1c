#pragma once
// A chat message: conversations/<cid>/messages/<messageId> with "details", "media" and "recipients", plus
// the local status that only the store keeps.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "model/MyHV_Media.h"
#include "model/MyHV_Picture.h"
#include "model/MyHV_Record.h"
#include "platform/foundation/date.h"
#include "platform/foundation/error.h"

class MyHV_Media;

// Key "details".
class MyHV_Message_Details final : public MyHV_LeafRecord {
#define MYHV_MESSAGE_DETAILS_FIELDS(X)                                                                \
    X(messageId, MessageId, "messageId", NotEmpty, kNone, EmptyText, nullptr)                         \
    X(conversationId, ConversationId, "conversationId", NotEmpty, kNone, EmptyText, nullptr)          \
    X(conversation_type, Conversation_type, "conversation_type", NotEmpty, kNone, EmptyText, nullptr) \
    X(message_type, Message_type, "message_type", NotEmpty, kNone, EmptyText, nullptr)                \
    X(senderId, SenderId, "senderId", NotEmpty, kNone, EmptyText, nullptr)                            \
    X(sender_fullname, Sender_fullname, "sender_fullname", String, kNone, EmptyText, nullptr)         \
    X(timestamp_creation, Timestamp_creation, "timestamp_creation", Not0, kCreation, Zero, nullptr)   \
    X(text, Text, "text", String, kNone, EmptyText, nullptr)                                          \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)   \
    X(availability_status, Availability_status, "availability_status", String, kNone, EmptyText, nullptr)
    MYHV_LEAF_RECORD(MyHV_Message_Details, MYHV_MESSAGE_DETAILS_FIELDS)

    // NO only when availability_status is "DISABLED".
    bool isStatusAvailable() const;
    pf::Date timestamp_creation_AsDate() const;
    pf::Date timestamp_update_AsDate() const;
};

// What a "SYSTEM" message shows, made from its kind and its sender's name in the reader's language: the
// kind is recognised from the text its sender's app wrote (the notice of that kind about the sender, as the
// rules let it be written); any other text (one stored before they checked it) is shown as its sender's own
// words, "<name>: <text>", never as a notice.
std::string systemNoticeText(const MyHV_RecordServices& services, const std::string& text,
                             const std::string& senderName);

// Key "media"; every message carries it (a text message with empty texts and zero numbers).
class MyHV_Message_Media final : public MyHV_LeafRecord {
#define MYHV_MESSAGE_MEDIA_FIELDS(X)                                                        \
    X(file_type, File_type, "file_type", NotEmpty, kNone, EmptyText, nullptr)               \
    X(file_url, File_url, "file_url", String, kNone, EmptyText, nullptr)                    \
    X(file_size, File_size, "file_size", String, kNone, EmptyText, nullptr)                 \
    X(caption, Caption, "caption", String, kNone, EmptyText, nullptr)                       \
    X(thumbnail_url, Thumbnail_url, "thumbnail_url", String, kNone, EmptyText, nullptr)     \
    X(thumbnail_width, Thumbnail_width, "thumbnail_width", Number, kNone, Zero, nullptr)    \
    X(thumbnail_height, Thumbnail_height, "thumbnail_height", Number, kNone, Zero, nullptr) \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Message_Media, MYHV_MESSAGE_MEDIA_FIELDS)

    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    // A picture's bytes, or the file holding a document or video.
    using DataCompletion = std::function<void(MyHV_MediaData data, pf::OptError error)>;
    using PictureCompletion = std::function<void(std::shared_ptr<const MyHV_Picture> picture, pf::OptError error)>;

    // The attachment's bytes from the media cache (item "conversation_media_<messageId>"), downloaded when
    // not valid. The completion runs at once on the caller's thread when the bytes are cached, on the main
    // thread after a download, and is then followed by "MyHV_EVENT_MESSAGE_UPDATED_MEDIA". Every failure
    // (no address, no cached item, failed download) is the generic error of code 0.
    void getDataMessageId(const std::string& messageId, DataCompletion completion) const;
    // The same with the thumbnail, delivered as a picture (nothing, without error, when the bytes are no
    // picture); returns the picture when it is already cached, otherwise nothing.
    std::shared_ptr<const MyHV_Picture> getThumbnailMessageId(const std::string& messageId,
                                                              PictureCompletion completion) const;
};

// One entry below "recipients", keyed by the recipient's user id.
class MyHV_Message_Recipient final : public MyHV_LeafRecord {
#define MYHV_MESSAGE_RECIPIENT_FIELDS(X)                             \
    X(userId, UserId, "userId", NotEmpty, kNone, EmptyText, nullptr) \
    X(status, Status, "status", String, kNone, EmptyText, nullptr)   \
    X(timestamp_update, Timestamp_update, "timestamp_update", Not0, kCreationUpdate, Zero, nullptr)
    MYHV_LEAF_RECORD(MyHV_Message_Recipient, MYHV_MESSAGE_RECIPIENT_FIELDS)

    // Takes status, userId and timestamp_update as they are (empty values too).
    void copy(const MyHV_Message_Recipient& other);
    const pf::Json& collectionId() const {
        return userId();
    }
};

// Key "recipients": the recipients keyed by userId.
class MyHV_Message_Recipients final : public MyHV_RecordCollection<MyHV_Message_Recipient> {
public:
    const char* className() const override { return "MyHV_Message_Recipients"; }

    // The first recipient with that user id, or nothing.
    ChildPtr getUserById(const std::string& userId) const;
    // Copies into the recipient with the same user id, or appends this very object.
    void insertUpdateRecipient(const ChildPtr& recipient);
    // The largest timestamp_update (64-bit comparison), 0 when there is none.
    std::int64_t getMaxTimestampUpdate() const;
    // At least one recipient's status is "RECEIVED" ("READ" does not count).
    bool isReceivedAtLeastByOne() const;
    // Every recipient other than the signed-in member has status "READ"; YES when empty.
    bool isReadByAll() const;
};

// The composite message record.
class MyHV_Message final : public MyHV_Record {
public:
    static constexpr char kStatusSending[] = "SENDING";
    static constexpr char kStatusSent[] = "SENT";
    static constexpr char kStatusFailed[] = "FAILED";
    static constexpr char kStatusReceived[] = "RECEIVED";
    static constexpr char kStatusRead[] = "READ";

    MyHV_Message();
    MyHV_Message(const MyHV_Message&) = delete;
    MyHV_Message& operator=(const MyHV_Message&) = delete;

    const char* className() const override { return "MyHV_Message"; }
    // New parts and the local status "SENDING".
    void reset();
    // Merges the parts present under "details", "media" and "recipients"; the local status is never read.
    void setFromDictionary(const pf::Json& dictionary) override;
    pf::Json getDictionary(MyHV_Mode mode) const override;
    void printOnLog() const { printRecordOnLog(); }

    const std::shared_ptr<MyHV_Message_Details>& details() const { return details_; }
    void setDetails(std::shared_ptr<MyHV_Message_Details> details) { setPart(details_, std::move(details)); }
    const std::shared_ptr<MyHV_Message_Media>& media() const { return media_; }
    void setMedia(std::shared_ptr<MyHV_Message_Media> media) { setPart(media_, std::move(media)); }
    const std::shared_ptr<MyHV_Message_Recipients>& recipients() const { return recipients_; }
    void setRecipients(std::shared_ptr<MyHV_Message_Recipients> recipients) {
        setPart(recipients_, std::move(recipients));
    }
    // Local status: "SENDING", "SENT", "FAILED" for own messages, "RECEIVED", "READ" for others'.
    const std::string& status() const { return status_; }
    void setStatus(std::string status) { status_ = std::move(status); }

    bool isSending() const { return status_ == kStatusSending; }
    bool isSent() const { return status_ == kStatusSent; }
    bool isStatusFailed() const { return status_ == kStatusFailed; }
    bool isReceived() const;
    bool isReadByAll() const;
    // details.senderId is the signed-in member's id; NO when nobody is signed in.
    bool isSentByMe() const;

protected:
    void wireParts() override {
        adopt(details_);
        adopt(media_);
        adopt(recipients_);
    }

private:
    std::shared_ptr<MyHV_Message_Details> details_;
    std::shared_ptr<MyHV_Message_Media> media_;
    std::shared_ptr<MyHV_Message_Recipients> recipients_;
    std::string status_;
};

// The conversation's order as the database keeps it: by creation time, and among messages of the same
// millisecond by key, so every device lists them alike.
bool isCreatedBefore(std::int64_t timeA, std::string_view idA, std::int64_t timeB, std::string_view idB);
bool isCreatedBefore(const MyHV_Message& a, const MyHV_Message& b);
