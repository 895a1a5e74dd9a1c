#pragma once
// The signed-in member's two conversation lists (active and archived), newest
// first: restored from the chat store, kept in step with the member's two
// summary locations, written through to the store and reported by event code.
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_db.h"
#include "chat_engine/chat_events.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/database.h"

namespace chat {

enum ConversationsEvent : std::int64_t {
    kConversationAdded = 0,
    kConversationDeleted = 1,
    kConversationChanged = 2,
    kConversationReadStatusChanged = 3,
    kArchivedConversationAdded = 4,
    kArchivedConversationRemoved = 5,
};

class ChatConversationsHandler : public std::enable_shared_from_this<ChatConversationsHandler> {
public:
    ChatConversationsHandler(std::shared_ptr<cloud::Database> database, std::shared_ptr<ChatDB> store,
                             ChatPaths paths, ChatUser user);
    ~ChatConversationsHandler();

    void restoreConversationsFromDB();
    void connect();
    void dispose();

    ObserverTable<ChatConversation>& events() { return events_; }
    const std::vector<ChatConversation>& conversations() const { return conversations_; }
    const std::vector<ChatConversation>& archivedConversations() const { return archivedConversations_; }
    std::optional<std::string> currentOpenConversationId;

    struct Found {
        ChatConversation conversation;
        int index;
    };
    std::optional<Found> findConversationInMemoryById(const std::string& id) const;
    static bool isValidConversationValue(const pf::Json& value);

    // List operations (newest at the top); remove returns the old index or -1.
    static void insertConversationInMemory(const ChatConversation& c, std::vector<ChatConversation>& list);
    static void updateConversationInMemory(const ChatConversation& c, std::vector<ChatConversation>& list);
    static int removeConversationInMemory(const ChatConversation& c, std::vector<ChatConversation>& list);

    // Local changes of the list screens.
    void updateLocalConversation(const ChatConversation& c);
    int removeLocalConversation(const ChatConversation& c);
    // Puts a conversation removed by the screens back in date order (and in the store), unless the
    // list holds it again.
    void restoreLocalConversation(const ChatConversation& c);
    void unarchiveConversation(const ChatConversation& c);
    // The member's "Unarchive": moves the summary from the archived location back to the conversations
    // location of the member's tree, in two conditional writes: the summary goes live only while no live
    // one is there (a message meanwhile has the server put a newer one there, and taken the archived copy),
    // then, only if it went, the archived copy goes while it is still the one moved. The two locations'
    // observers then bring the lists in step. A summary no longer archived is left alone. The completion
    // gets the writes' outcome.
    void moveOutOfArchive(const ChatConversation& c, std::function<void(const pf::OptError&)> completion);
    // Writes the unread flag of the member's summary.
    void updateConversationIsNew(const std::string& conversationId, bool isNew);
    // Logs every conversation of the chat store.
    void printAllConversations() const;

private:
    void added(const cloud::DataSnapshot& s);
    void changed(const cloud::DataSnapshot& s);
    void removed(const cloud::DataSnapshot& s);
    void archivedAdded(const cloud::DataSnapshot& s);
    void archivedRemoved(const cloud::DataSnapshot& s);
    // A valid summary added to either list.
    void takeIn(const cloud::DataSnapshot& s, bool archived);
    void applyUnreadRule(ChatConversation& c);
    void storeConversation(ChatConversation c);
    ChatConversation fromSnapshot(const cloud::DataSnapshot& s) const;

    std::shared_ptr<cloud::Database> database_;
    std::shared_ptr<ChatDB> store_;
    ChatPaths paths_;
    ChatUser user_;
    std::string me_;
    std::vector<ChatConversation> conversations_;
    std::vector<ChatConversation> archivedConversations_;
    // The last message times of summaries that left the archive before their return to the live list was
    // heard: that return brings nothing new when the time is the same.
    std::map<std::string, double> leftArchive_;
    ObserverTable<ChatConversation> events_{0};
    cloud::DatabaseHandle addedHandle_ = 0, changedHandle_ = 0, removedHandle_ = 0;
    cloud::DatabaseHandle archivedAddedHandle_ = 0, archivedChangedHandle_ = 0, archivedRemovedHandle_ = 0;
};

}  // namespace chat
