#pragma once
// Chat messages of the signed-in member: sending text, media and system messages (recipients chosen by the
// stored conversation's type), receiving what the messages node client delivers (last message, delivery
// states, read pointer), reading, paging in both directions and the unread queries.
//
// Reads this device could not send (not connected, refused) are sent again on every connection: a read
// is pending while the stored message is "READ" and its recipient entry of the member is not, which the
// server's acknowledgement sets.
//
// Sends complete on the main queue after the database write, at once on the caller's thread
// when refused offline; an upload failure completes on the upload's thread. Saves run on the node client's
// background queue. Every completion is called exactly once when given.
//
// Made with make_shared: an asynchronous step keeps the manager alive until it has answered.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "platform/foundation/notification_center.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_Conversation;
class MyHV_Message;
class MyHV_Message_Recipient;
class MyHV_User_Private_Conversation;

class MyHV_Messages_Manager : public MyHV_Managers::MessagesManager,
                                    public MyHV_NodeClientInterfaces::MessagesManager,
                                    public std::enable_shared_from_this<MyHV_Messages_Manager> {
public:
    explicit MyHV_Messages_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using MessagePtr = std::shared_ptr<MyHV_Message>;
    using Messages = std::vector<MessagePtr>;
    using MessageCompletion = std::function<void(MessagePtr message, pf::OptError error)>;
    using ListCompletion = std::function<void(std::optional<Messages> messages, pf::OptError error)>;
    using Completion = std::function<void(pf::OptError error)>;
    using Bytes = std::vector<std::uint8_t>;

    // MARK: Sending
    // The message made and sent (its id set), for a caller that follows it.
    MessagePtr sendMessageText(const std::string& text, const std::string& conversationId, MessageCompletion completion);
    void sendMessageMedia(const std::string& caption, std::optional<Bytes> data, std::optional<Bytes> thumbnail,
                          const std::string& fileType, const std::string& conversationId, MessageCompletion completion);
    // The send step: conversation type and creation time filled in, recipients "PENDING" from the stored
    // conversation's members, then written. A one-to-one conversation without another member refuses
    // with code 0 and writes nothing.
    void sendMessage(MessagePtr message, MessageCompletion completion);
    // Uploads the attachment (fresh message id) when both data and thumbnail are given, then sends; the row
    // is stored "SENDING" (and the screens told) before the upload starts. An upload failure stores it
    // "FAILED", tells the screens and completes with (the message marked "FAILED", the error); nothing is
    // written to the database.
    void sendMessageMedia(MessagePtr message, std::optional<Bytes> data, std::optional<Bytes> thumbnail,
                          MessageCompletion completion);
    void sendSystemMessageJoinStreamingToConversation(const std::string& conversationId, MessageCompletion completion);
    void sendSystemMessageJoinToConversation(const std::string& conversationId, MessageCompletion completion);
    void sendSystemMessageLeftToConversation(const std::string& conversationId, MessageCompletion completion);
    // The message that says the member joined or left, made as one location of her membership change's
    // update, so that it is written with the change or not at all (nothing when it cannot be made). Once the
    // update is taken, systemMessageWritten stores the member's own copy as a send would.
    struct SystemMessagePart {
        std::pair<cloud::DatabaseReference, pf::Json> part;
        MessagePtr message;
    };
    std::optional<SystemMessagePart> systemMessageJoinPart(const std::string& conversationId,
                                                           const std::string& conversationType);
    std::optional<SystemMessagePart> systemMessageLeftPart(const std::string& conversationId,
                                                           const std::string& conversationType);
    void systemMessageWritten(const MessagePtr& message);
    void initializeMessagesForConversation(const std::shared_ptr<MyHV_Conversation>& conversation,
                                           Completion completion);
    // The same, unless the server holds the member's opening message of the conversation already: the try
    // that made it may have been told failed before it could write it. Nothing is written when the
    // conversation's messages cannot be read.
    void initializeMessagesForConversationUnlessHeld(const std::string& conversationId, Completion completion);
    void sendMessageText(MessagePtr message, MessageCompletion completion);
    void sendMessageFailed(MessagePtr message, MessageCompletion completion);

    // MARK: Receiving
    MessagePtr saveMessage(MessagePtr message) override;
    void saveMessages(Messages messages) override;
    void saveMessageRecipient(std::shared_ptr<MyHV_Message_Recipient> recipient, const std::string& messageId) override;
    // Marks read the conversation's stored unread messages that the read pointer has passed.
    void readStoredUpToPointer(const std::string& conversationId) override;
    // What a batch of received messages leaves to its end, by conversation: the newest (the last stored) for
    // the conversation's last message, and the member's "RECEIVED" and "READ" entries to send.
    // The member's memberships are read once per conversation and batch.
    struct Receipts {
        std::map<std::string, MessagePtr> last;
        std::map<std::string, Messages> received, read;
        std::map<std::string, std::shared_ptr<MyHV_User_Private_Conversation>> memberships;
        std::set<std::string> pointerMoved;  // told once the store's lock is free
    };
    // The receive step of a stored message; with `batch`, what it would send or store last is left there.
    void receiveMessage(const std::string& messageId, Receipts* batch = nullptr);
    // The same with the stored record at hand.
    void receiveStored(MessagePtr stored, Receipts* batch);
    void receiveRecipient(const std::string& messageId);
    void checkMedia(const MessagePtr& message);
    void readMessage(const std::string& messageId);
    // Marks read, in one batch on the background queue: the given messages of the conversation (others'
    // ones still "RECEIVED" in the store; the rest are skipped). One store commit, one multi-path upload of
    // the member's own recipient entries (one-to-one and private groups), one move of the read pointer to
    // the newest of them. The completion (on the background queue) gets the number marked.
    using ReadCompletion = std::function<void(std::size_t marked)>;
    void readMessages(const std::string& conversationId, std::vector<std::string> messageIds,
                      ReadCompletion completion);
    // The same for every stored message of the conversation that is still unread.
    void readAllMessagesOfConversation(const std::string& conversationId, ReadCompletion completion);
    // Sends the reads the server has not acknowledged (see above): per conversation one multi-path update of
    // the member's entries, and the read pointer again when this device moved it over one of them. Run on
    // the messages client's queue at each connection once initialize has run.
    void sendPendingReads();
    void initialize() override;
    // Each own row still "SENDING" that no send of this process is waiting for (its session ended, or the
    // app stopped, before the answer came) is read from the server: sent when the server has it, "FAILED"
    // when not; the screens are told. Runs on the messages client's queue.
    void initializeMessages() override;

    void synchMessagesForConversation(const std::string& conversationId);
    void stopSynchMessagesForConversation(const std::string& conversationId);
    void synchMessageRecipients(const MessagePtr& message);
    void stopSynchMessageRecipients(const MessagePtr& message);
    // The conversation's screen has gone: none of its messages' recipients are watched any more.
    void stopSynchMessageRecipientsOfConversation(const std::string& conversationId);
    void stopSynchAllMessageRecipients();

    void uploadStatusMessageSent(const MessagePtr& message, Completion completion);
    void uploadStatusMessageReceived(const MessagePtr& message, Completion completion);
    void uploadStatusMessageRead(const MessagePtr& message, Completion completion);

    // MARK: Paging and queries
    // Older than `firstMessage`: the store's page; with 4 or fewer found (and not store-only) followed by a
    // server page, answered on the background queue. A failed server page gives the store's page alone.
    // Both may answer before they return or later, on any thread (tests answer later).
    virtual void getPreviousMessages(const std::string& conversationId, const MessagePtr& firstMessage,
                                     std::int64_t limit, bool onlyOnDB, ListCompletion completion);
    virtual void getNextMessages(const std::string& conversationId, const MessagePtr& lastMessage, std::int64_t limit,
                                 ListCompletion completion);
    MessagePtr getMessageById(const std::string& messageId);
    // A stored message's creation time, read from an index (0 when none is stored).
    std::int64_t getMessageTimestamp(const std::string& messageId);
    MessagePtr getFirstUnreadMessageForConversation(const std::string& conversationId);
    MessagePtr getLastMessageForConversation(const std::string& conversationId);
    Messages getMessagesForConversation(const std::string& conversationId, std::int64_t limit);
    Messages getMessagesForConversation_ofType(const std::string& conversationId, const std::string& messageType);
    std::int64_t getUnreadMessagePublicConversation();
    std::int64_t getUnreadMessagePrivateConversation();

private:
    // The send's acknowledgement: when the observer's copy came while it waited, the receive step held
    // back runs (the stored row becomes "SENT") and the screens are told.
    void messageSent(const std::string& messageId, const std::string& conversationId);
    void settleLeftoverSends();
    // Reads the own message from the server: stored sent when the server has it, "FAILED" when the row is
    // still "SENDING" and it has not; the screens are told. Only for the member signed in when it began.
    void settleFromServer(const MessagePtr& message);
    // The sends of this process still waiting for their answer (or their attachment's upload).
    void sendStarted(const std::string& messageId);
    void sendAnswered(const std::string& messageId);
    bool isSendWaiting(const std::string& messageId);
    // A picture's row is shown "SENDING" while its attachment uploads (and "FAILED" when the upload does).
    void showSendingBeforeUpload(const MessagePtr& message);
    void postMessageAdded(const std::string& messageId, const std::string& conversationId);
    // The member's "READ" entries of the conversation's messages in one multi-path update; each is stored
    // as acknowledged when the server takes it.
    void uploadReads(const std::string& conversationId, const Messages& messages);
    // The same for any status; `acknowledge`: each is stored as acknowledged (reads).
    void uploadStatuses(const std::string& conversationId, const Messages& messages, const char* status,
                        bool acknowledge);
    void uploadRead(const MessagePtr& message);
    void acknowledgeReads(std::vector<std::string> messageIds);
    MessagePtr newMessage(const std::string& conversationId, const char* type);
    void sendSystemMessage(const std::string& conversationId, const char* key, MessageCompletion completion);
    MessagePtr systemMessage(const std::string& conversationId, const char* key);
    std::optional<SystemMessagePart> systemMessagePart(const std::string& conversationId,
                                                       const std::string& conversationType, const char* key);
    void uploadStatus(const MessagePtr& message, const char* status, Completion completion);
    // Another member's message the member has read by the membership's pointer: older than it, or the one
    // it names.
    static bool isBeforeReadPointer(const MyHV_Message& message, const MyHV_User_Private_Conversation& membership);
    // The batch of readMessages on the caller's thread: the given ids, or every unread one when none given;
    // committed in parts of kReadAtOnce.
    static constexpr std::size_t kReadAtOnce = 256;
    std::size_t readBatch(const std::string& conversationId, const std::vector<std::string>* messageIds);

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
    std::once_flag initialized_;
    std::mutex sendsMutex_;  // a leaf lock
    std::set<std::string> sendsWaiting_;
    std::shared_ptr<pf::NotificationCenter> connectedCenter_;  // declared first: outlives connected_
    pf::ScopedObserver connected_;
};
