#pragma once
// The chat engine's records: people, messages with picture metadata, and
// conversation summaries. Dates are seconds since 1970 in the records and
// milliseconds in the database tree.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/json.h"

namespace chat {

// The text under `key` of a dictionary; nothing when absent or not text.
std::optional<std::string> textAt(const pf::Json& v, const char* key);

// Message status codes shared by the engine, its store and the tree.
namespace status {
constexpr std::int32_t kFailed = -100;
constexpr std::int32_t kSending = 0;
constexpr std::int32_t kUploading = 5;
constexpr std::int32_t kQueued = 50;
constexpr std::int32_t kSent = 100;
constexpr std::int32_t kServerReceived = 200;
constexpr std::int32_t kRecipientReceived = 250;
constexpr std::int32_t kRecipientSeen = 300;
}  // namespace status

// The status of a message node as read from the tree: codes of 100 or less
// (and a missing or non-numeric status) read as sent.
std::int32_t statusFromTreeValue(const pf::Json& value);

inline constexpr const char* kChannelDirect = "direct";
inline constexpr const char* kChannelGroup = "group";

struct ChatUser {
    std::optional<std::string> userId;
    std::optional<std::string> firstname = std::string();
    std::optional<std::string> lastname = std::string();
    std::optional<std::string> storedFullname;
    std::optional<std::string> imageurl = std::string();
    std::optional<std::string> email;
    std::int64_t createdon = 0;

    ChatUser() = default;
    ChatUser(std::string id, std::string fullname) : userId(std::move(id)), storedFullname(std::move(fullname)) {}

    // The stored full name, else "first last" (a single blank when neither is set).
    std::string fullname() const;
    pf::Json asDictionary() const;
    // Equal only when last name, first name, e-mail and id are set on both and equal.
    bool isEqualToUser(const ChatUser& other) const;
};

struct ChatMessageMetadata {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::string> src;

    pf::Json asDictionary() const;
    // Nothing for anything but a dictionary.
    static std::optional<ChatMessageMetadata> fromDictionary(const pf::Json& value);
};

struct ChatMessage {
    std::optional<std::string> refPath;  // tree path of the node it was read from
    std::optional<std::string> messageId;
    std::optional<std::string> text;
    std::optional<std::string> sender;
    std::optional<std::string> senderFullname;
    std::optional<std::string> recipient;
    std::optional<std::string> recipientFullName;
    std::optional<std::string> channel_type;
    std::optional<std::string> lang;
    double date = 0;  // seconds since 1970
    std::int32_t status = status::kSending;
    std::optional<std::string> mtype;
    std::optional<std::string> subtype;
    std::optional<ChatMessageMetadata> metadata = ChatMessageMetadata{};
    std::optional<pf::Json> attributes;
    std::optional<std::string> storedConversationId;
    bool archived = false;
    bool media = false;

    // The conversation id, falling back to the recipient.
    std::optional<std::string> conversationId() const {
        return storedConversationId ? storedConversationId : recipient;
    }
    bool isDirect() const { return channel_type && *channel_type == kChannelDirect; }
    bool typeText() const { return mtype && *mtype == "text"; }
    bool typeImage() const { return mtype && *mtype == "image"; }
    std::string imageFilename() const { return messageId.value_or("") + ".png"; }
    // The picture's file in the media folder of the conversation the message was read in (nothing
    // without one).
    std::optional<std::string> imagePathFromMediaFolder(const std::string& documents) const;
    bool imageExistsInMediaFolder(const std::string& documents) const;
    // The time as "HH:mm", local.
    std::string dateFormattedForListView() const;

    // Trims the text; an image message without text shows its address.
    void setCorrectText(const std::optional<std::string>& raw);
    // A message node of the tree (key and value) to a record; read from refPath, its conversation is
    // the one of that path.
    static ChatMessage fromTree(const std::string& key, const pf::Json& value,
                                std::optional<std::string> refPath = std::nullopt);
    // The dictionary written when sending; timestamp is the server placeholder.
    pf::Json asFirebaseMessage() const;
    // The fields without their own store column, as kept in the store.
    pf::Json snapshot() const;
    std::string snapshotAsJSONString() const;

    static std::string imageTextPlaceholder(const std::string& address) { return "Image: " + address; }
};

// Mandatory keys of a message node, in the order they are checked; logs the
// first one missing and returns false.
bool isValidMessageValue(const pf::Json& value);

struct ChatConversation {
    std::optional<std::string> key;
    std::optional<std::string> conversationId;
    std::optional<std::string> user;
    std::optional<std::string> last_message_text;
    bool is_new = false;
    bool archived = false;
    double date = 0;
    std::optional<std::string> sender;
    std::optional<std::string> senderFullname;
    std::optional<std::string> recipient;
    std::optional<std::string> recipientFullname;
    std::optional<std::string> conversWith;
    std::optional<std::string> conversWith_fullname;
    std::optional<std::string> channel_type;
    std::int32_t status = 0;
    std::int32_t indexInMemory = 0;
    // In an event only, never stored: the summary came with a last message this device had not held (false
    // for one that left the archive as it was), so an unread one is news the banner may announce.
    bool newMessage = true;
    std::optional<pf::Json> attributes;

    bool isDirect() const { return !channel_type || *channel_type == kChannelDirect; }
    // The last message's text as the list shows it: a new group's notice from the server's functions in the
    // member's language, any other text as it is.
    std::string lastMessageTextShown() const;
    // The list line: "You: text" when the member sent the last message.
    std::string textForLastMessage(const std::string& me) const;
    std::string dateFormattedForListView() const;
    static ChatConversation fromTree(const std::string& key, const pf::Json& value, const std::string& me);
};

}  // namespace chat
