#pragma once
// The signed-in member's copy of every message sent or received (DB_Messages):
// one message by id, pages of a conversation after or before a time, the media
// messages, the first unread message, the oldest and newest times, unread counts.
//
// Every operation runs synchronously on the caller's thread, holds the store
// lock for its whole run, reads the signed-in member's id inside it and reports
// no errors: a failed fetch reads as nothing stored, a failed save is logged.
// Rows are never deleted.
//
// Local status: the first store of a message by the full save gives "SENDING"
// when its sender is the signed-in member and "RECEIVED" otherwise; later full
// saves keep whatever status the row has; only the status save changes it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_Message.h"
#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Messages_DBManager : public MyHV_RecordInterfaces::MessagesStore {
public:
    using MessagePtr = std::shared_ptr<MyHV_Message>;
    using Messages = std::vector<MessagePtr>;

    explicit MyHV_Messages_DBManager(MyHV_DBManager& db);

    // Lookups.
    std::optional<DB_Messages> getDBMessageById(const std::string& messageId);
    // The message's creation time from its column alone (its text may be megabytes); 0 when not stored.
    std::int64_t getMessageTimestamp(const std::string& messageId);
    // Each id's row as getDBMessageById gives it, in the ids' order, read a few hundred ids to a query.
    std::vector<std::optional<DB_Messages>> getDBMessagesByIds(const std::vector<std::string>& messageIds);
    MessagePtr getMessageById(const std::string& messageId);
    MessagePtr messageFromDB(const DB_Messages& row);

    // Writes; the insert-or-update forms return the stored record or part.
    MessagePtr insertUpdateMessage(const MyHV_Message& message);
    // Merges the dictionary ("details", "media", "recipients") into the stored
    // message or a new one with that id, then saves the whole row. Nothing, and
    // nothing stored, when the stored message of that id is of another
    // conversation or sender than the dictionary's.
    MessagePtr insertUpdateMessage_withDictionary(const std::string& messageId, const pf::Json& dictionary);
    // The same for each (id, dictionary) of a batch, with one read of the stored rows and one save: the
    // records as stored (with the row's status), in the batch's order, nothing for a refused one.
    using DictionaryOfId = std::pair<std::string, const pf::Json*>;
    Messages insertUpdateMessages_withDictionaries(const std::vector<DictionaryOfId>& messages);
    // Sets the local status of the stored message (or a new one with that id); saves only the status.
    MessagePtr insertUpdateMessage_withNewStatus(const std::string& messageId, const std::string& status);
    // Inserts or replaces one recipient, saves the whole row; returns the stored recipient of that id.
    std::shared_ptr<MyHV_Message_Recipient> insertUpdateMessageRecipient(const std::string& messageId,
                                                                         const std::string& userId,
                                                                         const pf::Json& dictionary);
    std::shared_ptr<MyHV_Message_Recipient> insertUpdateMessageRecipient(const MyHV_Message_Recipient& recipient,
                                                                         const std::string& messageId);
    // Replaces the recipients with the dictionary's; saves only the recipients column.
    MessagePtr insertUpdateMessageRecipients(const std::string& messageId, const pf::Json& dictionary);
    // The signed-in member's own recipient entry of each stored message set to `status`, in one commit;
    // ids not stored are skipped.
    void setOwnRecipientStatus(const std::vector<std::string>& messageIds, const std::string& status);
    void save(const MyHV_Message& message);
    void saveStatus(const MyHV_Message& message);
    void saveRecipients(const MyHV_Message& message);

    // Pages: at most `limit` (none when 0 or less) of the oldest messages created
    // strictly after `timestamp` / of the newest strictly before it. The limit
    // applies before unavailable messages are dropped. Newest first, in the order of
    // isCreatedBefore. With `messageId` (the message the page starts from), messages
    // of its millisecond on the far side of it belong to the page too. With `until`, a next page holds
    // only messages created at or before it (the rows below a gap, none read past it).
    Messages getNextMessagesForConversation(const std::string& conversationId, std::int64_t timestamp,
                                            std::int64_t limit, const std::string& messageId = {},
                                            std::optional<std::int64_t> until = std::nullopt);
    Messages getPreviousMessagesForConversation(const std::string& conversationId, std::int64_t timestamp,
                                                std::int64_t limit, const std::string& messageId = {});
    // getNextMessagesForConversation after 0: limit 0 gives every available message.
    Messages getMessagesForConversation(const std::string& conversationId, std::int64_t limit) override;
    // Every available message of that message_type, newest first.
    Messages getMessagesForConversation_ofType(const std::string& conversationId, const std::string& messageType);
    // Largest / smallest timestamp_creation, 0 when none is stored.
    std::int64_t getMessageMaxTimestampForConversation(const std::string& conversationId);
    std::int64_t getMessageMinTimestampForConversation(const std::string& conversationId);
    // The oldest message whose status is "RECEIVED", or nothing.
    MessagePtr getFirstUnreadMessageForConversation(const std::string& conversationId);
    // Messages with status "RECEIVED" and a message_type other than "SYSTEM"; the time does not narrow it.
    std::uint64_t getUnreadMessagesNum(const std::string& conversationId, std::int64_t fromTimestamp);
    std::uint64_t getUnreadMessagesNumPublic();
    // Others' messages of one-to-one conversations and private groups that are "READ" here while their
    // recipient entry of the signed-in member does not say "READ": reads the server has not acknowledged
    // (the entry is set when it does). Oldest first.
    Messages getReadMessagesNotAcknowledged();
    std::uint64_t getUnreadMessagesNumPrivate();

    // Stretches of a conversation not read from the server yet (DB_Message_Gaps): the messages after
    // `lower` and before `upper` in the database's order, time then key. `upper` is a message held; `lower`
    // one held, or without a key the time the stretch starts at (included).
    struct Edge {
        std::int64_t time = 0;
        std::string key;
    };
    struct Gap {
        std::int64_t id = 0;
        Edge upper, lower;
    };
    // Newest first.
    std::vector<Gap> getMessageGaps(const std::string& conversationId);
    void insertMessageGap(const std::string& conversationId, const Edge& upper, const Edge& lower);
    // The gap's upper edge moved down to a message read (its lower edge up, `fromBelow`), or (nothing) the
    // gap closed; edges that meet or cross close it too.
    void narrowMessageGap(std::int64_t gapId, const std::optional<Edge>& edge, bool fromBelow = false);

private:
    std::optional<DB_Messages> lookupRow(const pf::Json& messageId, const std::optional<std::string>& owner);
    // The stored row of the message, or a new one holding only its id and owner.
    DB_Messages rowForWrite(const pf::Json& messageId, const std::optional<std::string>& owner);
    MessagePtr loadOrNew(const std::string& messageId);
    // insertUpdateMessage_withDictionary on the stored row read already (none: a new message); the row
    // becomes the one written. `asStored`: the record's status is the row's, as a read of it gives.
    MessagePtr mergeDictionary(const std::string& messageId, const pf::Json& dictionary,
                               std::optional<DB_Messages>& row, const std::optional<std::string>& owner,
                               bool asStored);
    // The message's columns into the row, written (not yet saved).
    void writeRow(const MyHV_Message& message, DB_Messages& row, const std::optional<std::string>& owner);
    Messages page(const char* tag, const std::string& conversationId, std::int64_t timestamp, std::int64_t limit,
                  bool after, const std::string& messageId, std::optional<std::int64_t> until = std::nullopt);
    // The available messages of the rows, newest first.
    Messages newestFirst(const std::vector<DB_Messages>& rows);
    std::uint64_t countUnread(const char* column, const std::string& value);

    MyHV_DBManager& db_;
};
