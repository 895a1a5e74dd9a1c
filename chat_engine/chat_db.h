#pragma once
// The member's store of messages and conversation summaries: one SQLite file
// "<member id>_chat.db" in the documents folder. One connection, used only on
// the store's own serial queue; writes are queued, reads either wait for their
// result or hand it over on that queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_records.h"
#include "platform/foundation/dispatch.h"

struct sqlite3;

namespace chat {

class ChatDB {
public:
    ChatDB();
    ~ChatDB();
    ChatDB(const ChatDB&) = delete;
    ChatDB& operator=(const ChatDB&) = delete;

    // Opens (creating when needed) the member's file in folder; the tables are
    // made when missing at every open and the schema upgraded once. A member id
    // that cannot be a file name is refused.
    bool createDBWithName(const std::string& userId, const std::string& folder);
    void close();
    std::string databasePath() const;

    // Writes, in order on the store's queue; done (optional) gets the result there.
    using Done = std::function<void(bool)>;
    void insertMessageIfNotExists(const ChatMessage& message, Done done = {});
    // The message of that id in that conversation (a message is keyed by both).
    void updateMessageStatus(const std::string& conversationId, const std::string& messageId, std::int32_t status,
                             Done done = {});
    void updateMessageStatusAndDate(const std::string& conversationId, const std::string& messageId,
                                    std::int32_t status, double date, Done done = {});
    void updateMessage(const std::string& conversationId, const std::string& messageId, std::int32_t status,
                       const std::string& text, const std::string& snapshotJSON, Done done = {});
    void removeAllMessagesForConversation(const std::string& conversationId, Done done = {});
    void insertOrUpdateConversation(const ChatConversation& conversation, Done done = {});
    // Stores the conversation as active unless its row is active already (an active copy stored
    // meanwhile is the newer one). Decided on the store's queue, so the caller never waits.
    void reactivateConversation(const ChatConversation& conversation, Done done = {});
    // Only the row of that list: removing an active conversation never takes
    // the archived row that the same move has just stored.
    void removeConversation(const std::string& conversationId, bool archived, Done done = {});
    // Many messages in one transaction (imports).
    void insertMessages(std::vector<ChatMessage> messages, Done done = {});

    // Reads (wait for the queue).
    std::vector<ChatMessage> getAllMessagesForConversation(const std::string& conversationId, int start, int count);
    std::optional<ChatMessage> getMessageById(const std::string& messageId);
    // The same reads for callers that must not wait (the main thread): done gets the rows on the
    // store's queue, after every operation queued before the read.
    using MessagesDone = std::function<void(std::vector<ChatMessage>)>;
    using MessageDone = std::function<void(std::optional<ChatMessage>)>;
    void getAllMessagesForConversation(const std::string& conversationId, int start, int count, MessagesDone done);
    void getMessageById(const std::string& messageId, MessageDone done);
    void getMessageById(const std::string& conversationId, const std::string& messageId, MessageDone done);
    // The statement of a conversation's page, newest first (for checking its query plan).
    static const char* conversationPageQuery();
    std::vector<ChatConversation> getAllConversationsForUser(const std::string& userId, bool archived, int limit);
    // Every member's conversations, newest first (diagnostic dumps only).
    std::vector<ChatConversation> getAllConversations();
    std::optional<ChatConversation> getConversationById(const std::string& conversationId);
    // Runs after every queued write.
    void waitForWrites();
    // Called on the calling thread each time a read makes its caller wait; a wait on the main
    // thread stalls the screens. Set before the store is shared.
    std::function<void()> onWaitingRead;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::shared_ptr<pf::DispatchQueue> queue_;
};

}  // namespace chat
