/*
 * Keeps messages and the gaps between them in the database, each row belonging to the signed-in
 * member. Message writes load or build a record, merge the change into it and put it into its row,
 * then save; writeRow stores a whole record, while saveStatus and saveRecipients touch one column
 * each. The status column has a life of its own: writeRow sets it only when it is empty, and
 * saveStatus is what changes it later. Page reads order messages by creation time and then by key,
 * so that a page can start or end among messages of the same millisecond.
 */
#include "store/MyHV_Messages_DBManager.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/foundation/log.h"
#include "store/store_tables_p.h"

using namespace pd::store;

namespace {
constexpr char kReceived[] = "RECEIVED";
constexpr char kSending[] = "SENDING";

// The database's order of stored messages: by creation time, then by key.
bool rowCreatedBefore(const DB_Messages& a, const DB_Messages& b) {
    return isCreatedBefore(a.timestamp_creation, a.messageId.value_or(""), b.timestamp_creation,
                           b.messageId.value_or(""));
}

}  // namespace

MyHV_Messages_DBManager::MyHV_Messages_DBManager(MyHV_DBManager& db) : db_(db) {}

// Takes no store lock itself, so its callers open a StoreRead or StoreCall first.
std::optional<DB_Messages> MyHV_Messages_DBManager::lookupRow(const pf::Json& messageId,
                                                              const std::optional<std::string>& owner) {
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Messages>(
        Predicate{"messageId IS ? AND ownerId IS ?", {keyArg(messageId), keyArg(owner)}}));
}

std::optional<DB_Messages> MyHV_Messages_DBManager::getDBMessageById(const std::string& messageId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getDBMessageById");
    return lookupRow(messageId, db_.getUserLoggedId());
}

// Reads the one column instead of the whole row, and gives 0 both for an unknown message and for a
// failed read.
std::int64_t MyHV_Messages_DBManager::getMessageTimestamp(const std::string& messageId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessageTimestamp");
    return db_.coreDataManager()
        .fetchInt64OfType<DB_Messages>("timestamp_creation",
                                       Predicate{"messageId IS ? AND ownerId IS ?",
                                                 {keyArg(messageId), keyArg(db_.getUserLoggedId())}})
        .value_or(0);
}

// The result lines up with messageIds: the entry at a position belongs to the id at that position,
// and is empty when there is no row.
std::vector<std::optional<DB_Messages>> MyHV_Messages_DBManager::getDBMessagesByIds(
    const std::vector<std::string>& messageIds) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getDBMessagesByIds");
    std::map<std::string, DB_Messages> byId;
    for (auto& row : rowsWithKeys<DB_Messages>(db_.coreDataManager(), "messageId", messageIds, db_.getUserLoggedId()))
        if (row.messageId) byId.emplace(*row.messageId, std::move(row));
    std::vector<std::optional<DB_Messages>> rows;
    rows.reserve(messageIds.size());
    for (const auto& id : messageIds) {
        auto it = byId.find(id);
        // Copied, not moved, because the same id may come again later in the list and needs the
        // row too.
        rows.push_back(it == byId.end() ? std::nullopt : std::optional<DB_Messages>(it->second));
    }
    return rows;
}

MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::getMessageById(const std::string& messageId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessageById");
    auto row = getDBMessageById(messageId);
    return row ? messageFromDB(*row) : nullptr;
}

// Each column is applied only when it is set, so a row made by a status or recipients save alone
// gives a record with just those parts filled in. The message id is part of the details JSON, so
// such a record does not get it from the row's messageId column.
MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::messageFromDB(const DB_Messages& row) {
    StoreRead call(db_, "MyHV_Messages_DBManager:messageFromDB");
    auto message = db_.makeRecord<MyHV_Message>();
    if (row.status) message->setStatus(*row.status);
    if (row.json_details) message->details()->setFromJson(*row.json_details);
    if (row.json_media) message->media()->setFromJson(*row.json_media);
    if (row.json_recipients) message->recipients()->setFromJson(*row.json_recipients);
    return message;
}

// An unknown id gives a record that holds nothing but that id. No row is created until the caller
// saves it.
MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::loadOrNew(const std::string& messageId) {
    if (auto stored = getMessageById(messageId)) return stored;
    auto message = db_.makeRecord<MyHV_Message>();
    message->details()->setMessageId(messageId);
    return message;
}

// The record goes through its database dictionary, so it is merged into the stored message and is
// subject to the same refusal as a dictionary from elsewhere.
MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::insertUpdateMessage(const MyHV_Message& message) {
    return insertUpdateMessage_withDictionary(MyHV_Json::text(message.details()->messageId()),
                                              message.getDictionary(kDatabaseMode));
}

MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::insertUpdateMessage_withDictionary(
    const std::string& messageId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertUpdateMessage");
    const auto owner = db_.getUserLoggedId();
    auto row = lookupRow(messageId, owner);
    auto message = mergeDictionary(messageId, dictionary, row, owner, false);
    // A refused message has changed nothing, so there is nothing to save.
    if (message) db_.coreDataManager().saveWithCompletion({});
    return message;
}

// Works like the single store, but reads the rows together and saves once at the end. The result
// lines up with the input, with null for an entry without a dictionary and for a refused message.
MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::insertUpdateMessages_withDictionaries(
    const std::vector<DictionaryOfId>& messages) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertUpdateMessages");
    const auto owner = db_.getUserLoggedId();
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& [id, dictionary] : messages) ids.push_back(id);
    // An id without a row gets an empty entry when the loop below asks for it. mergeDictionary
    // fills that entry in, so a second dictionary for the same id in one batch updates the new row
    // instead of creating another.
    std::map<std::string, std::optional<DB_Messages>> rows;
    for (auto& row : rowsWithKeys<DB_Messages>(db_.coreDataManager(), "messageId", ids, owner))
        if (row.messageId) rows[*row.messageId] = std::move(row);
    Messages stored;
    stored.reserve(messages.size());
    for (const auto& [id, dictionary] : messages)
        stored.push_back(dictionary ? mergeDictionary(id, *dictionary, rows[id], owner, true) : nullptr);
    db_.coreDataManager().saveWithCompletion({});
    return stored;
}

// Merges the dictionary into the row's message, or into a new one, and writes the result without
// saving; the caller saves. `row` is both input and output: when empty, it receives the row
// created here. With asStored the returned record carries the status the row holds, which can
// differ from the one the dictionary brought. Null means that the message was refused and no row
// was touched.
MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::mergeDictionary(const std::string& messageId,
                                                                             const pf::Json& dictionary,
                                                                             std::optional<DB_Messages>& row,
                                                                             const std::optional<std::string>& owner,
                                                                             bool asStored) {
    MessagePtr message;
    if (row) {
        message = messageFromDB(*row);
    } else {
        message = db_.makeRecord<MyHV_Message>();
        message->details()->setMessageId(messageId);
    }
    // Rows are keyed by message id alone: a message of another conversation (or another sender) that comes
    // with a stored message's id is another member's claim, and never takes the stored one's place.
    if (const pf::Json* details = dictionary.is_object() && dictionary.contains("details") ? &dictionary["details"]
                                                                                            : nullptr;
        details && details->is_object()) {
        // Only a clear contradiction counts: a key that is missing or not a string, or a stored
        // value that is empty, lets the dictionary through. With "c1" stored as the conversation,
        // a dictionary naming "c2" is refused, while one that leaves the conversation out is
        // merged.
        auto differs = [&](const char* key, const pf::Json& held) {
            auto it = details->find(key);
            const std::string& stored = MyHV_Json::text(held);
            return it != details->end() && it->is_string() && !stored.empty() && it->get<std::string>() != stored;
        };
        // This has to come before setFromDictionary, which fills the same record that the stored
        // values are read from.
        if (differs("conversationId", message->details()->conversationId()) ||
            differs("senderId", message->details()->senderId())) {
            pf::logLine("MyHV_Messages_DBManager: refused message " + messageId + " of " +
                        MyHV_Json::text(details->value("conversationId", pf::Json())) +
                        ": its id is a stored message's of another conversation or sender");
            return nullptr;
        }
    }
    message->setFromDictionary(dictionary);
    // A dictionary naming another id writes that id's row, as a save of the message does.
    if (textColumn(message->details()->messageId()) != messageId) {
        // The row passed in belongs to the id asked for, so the row of the id now in the details
        // is looked up, or created, on its own.
        auto other = rowForWrite(message->details()->messageId(), owner);
        writeRow(*message, other, owner);
        if (asStored && other.status) message->setStatus(*other.status);
        return message;
    }
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Messages>();
        row->messageId = messageId;
        row->ownerId = owner;
    }
    writeRow(*message, *row, owner);
    // writeRow does not copy the record's status into the row, so the row's own value is the one
    // that has been stored.
    if (asStored && row->status) message->setStatus(*row->status);
    return message;
}

// Stores the status alone. For an unknown message this creates a row with only id, member and
// status; when the details arrive later, writeRow finds the status set and keeps it. A message
// first marked "READ" this way therefore does not turn back into "RECEIVED".
MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::insertUpdateMessage_withNewStatus(
    const std::string& messageId, const std::string& status) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertUpdateMessage");
    auto message = loadOrNew(messageId);
    message->setStatus(status);
    saveStatus(*message);
    return message;
}

// The entry is filled from the dictionary alone, while the result is looked up by userId, so both
// have to name the same member for the caller to get back the entry just stored.
std::shared_ptr<MyHV_Message_Recipient> MyHV_Messages_DBManager::insertUpdateMessageRecipient(
    const std::string& messageId, const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertUpdateMessageRecipient");
    auto message = loadOrNew(messageId);
    auto recipient = db_.makeRecord<MyHV_Message_Recipient>();
    recipient->setFromDictionary(dictionary);
    message->recipients()->insertUpdateRecipient(recipient);
    save(*message);
    return message->recipients()->getUserById(userId);
}

std::shared_ptr<MyHV_Message_Recipient> MyHV_Messages_DBManager::insertUpdateMessageRecipient(
    const MyHV_Message_Recipient& recipient, const std::string& messageId) {
    return insertUpdateMessageRecipient(messageId, MyHV_Json::text(recipient.userId()),
                                        recipient.getDictionary(kDatabaseMode));
}

MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::insertUpdateMessageRecipients(
    const std::string& messageId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertUpdateMessageRecipients");
    auto message = loadOrNew(messageId);
    // Only the recipients column is saved, so a row created here has no status yet, and the unread
    // queries, which ask for "RECEIVED", pass over it until its details are stored.
    message->recipients()->setFromDictionary(dictionary);
    saveRecipients(*message);
    return message;
}

// Puts the signed-in member's own recipient entry, with the given status, into each of the stored
// messages. Ids without a row are passed over and no row is created for them. Without a signed-in
// member nothing happens.
void MyHV_Messages_DBManager::setOwnRecipientStatus(const std::vector<std::string>& messageIds,
                                                    const std::string& status) {
    StoreCall call(db_, "MyHV_Messages_DBManager:setOwnRecipientStatus");
    const auto owner = db_.getUserLoggedId();
    if (!owner) return;
    bool changed = false;
    // The rows in one query per part, and only their recipients parsed: a burst's reads are acknowledged
    // by the thousand.
    for (auto& row : rowsWithKeys<DB_Messages>(db_.coreDataManager(), "messageId", messageIds, owner)) {
        // This record holds nothing but recipients, so it must not go through writeRow, which
        // would replace the details and media columns with its empty ones. Only the recipients
        // column of the fetched row is changed.
        auto message = db_.makeRecord<MyHV_Message>();
        if (row.json_recipients) message->recipients()->setFromJson(*row.json_recipients);
        auto entry = db_.makeRecord<MyHV_Message_Recipient>();
        entry->setUserId(*owner);
        entry->setStatus(status);
        message->recipients()->insertUpdateRecipient(entry);
        row.json_recipients = message->recipients()->getJson(kDatabaseMode);
        // The update stands on the left of || so that it runs for each row; with `changed` first,
        // the updates would stop after the first success.
        changed = db_.coreDataManager().updateEntity(row) || changed;
    }
    if (changed) db_.coreDataManager().saveWithCompletion({});
}

// Returns a copy of the row for the caller to fill in; its changes reach the database through
// updateEntity. A new row has only its id and member set.
DB_Messages MyHV_Messages_DBManager::rowForWrite(const pf::Json& messageId, const std::optional<std::string>& owner) {
    if (auto row = lookupRow(messageId, owner)) return *row;
    auto row = db_.coreDataManager().createEntity<DB_Messages>();
    row.messageId = textColumn(messageId);
    row.ownerId = owner;
    return row;
}

void MyHV_Messages_DBManager::save(const MyHV_Message& message) {
    StoreCall call(db_, "MyHV_Messages_DBManager:save");
    auto owner = db_.getUserLoggedId();
    auto row = rowForWrite(message.details()->messageId(), owner);
    writeRow(message, row, owner);
    db_.coreDataManager().saveWithCompletion({});
}

// Writes the whole record into the row and leaves the save to the caller. The three JSON columns
// are replaced as they stand, so the record has to have been loaded from the row first, or be
// complete, or stored parts are lost.
void MyHV_Messages_DBManager::writeRow(const MyHV_Message& message, DB_Messages& row,
                                       const std::optional<std::string>& owner) {
    const auto& details = *message.details();
    // The first store with the message's details decides its status; a row that a
    // recipients save created has none yet.
    if (!row.status) {
        // With "u1" signed in, a message sent by "u1" starts as "SENDING" and one sent by "u2" as
        // "RECEIVED". Without a signed-in member it starts as "RECEIVED".
        bool own = owner && MyHV_Json::isText(details.senderId(), *owner);
        row.status = own ? kSending : kReceived;
    }
    row.json_details = details.getJson(kDatabaseMode);
    row.json_media = message.media()->getJson(kDatabaseMode);
    row.json_recipients = message.recipients()->getJson(kDatabaseMode);
    // These three columns are what the conversation and unread queries select by, so a record that
    // lacks a value keeps the one already stored.
    if (auto v = textColumn(details.conversationId())) row.conversationId = std::move(v);
    if (auto v = textColumn(details.conversation_type())) row.conversation_type = std::move(v);
    if (auto v = textColumn(details.message_type())) row.message_type = std::move(v);
    row.timestamp_creation = number(details.timestamp_creation());
    db_.coreDataManager().updateEntity(row);
}

void MyHV_Messages_DBManager::saveStatus(const MyHV_Message& message) {
    StoreCall call(db_, "MyHV_Messages_DBManager:saveStatus");
    auto owner = db_.getUserLoggedId();
    const auto& details = *message.details();
    auto row = rowForWrite(details.messageId(), owner);
    // The record's status goes into the column here even if one is already set, unlike in
    // writeRow.
    row.status = message.status();
    db_.coreDataManager().updateEntity(row);
    db_.coreDataManager().saveWithCompletion({});
}

void MyHV_Messages_DBManager::saveRecipients(const MyHV_Message& message) {
    StoreCall call(db_, "MyHV_Messages_DBManager:saveRecipients");
    auto owner = db_.getUserLoggedId();
    const auto& details = *message.details();
    auto row = rowForWrite(details.messageId(), owner);
    row.json_recipients = message.recipients()->getJson(kDatabaseMode);
    db_.coreDataManager().updateEntity(row);
    db_.coreDataManager().saveWithCompletion({});
}

// Drops the messages whose details are not available and sorts the rest, so the result can be
// shorter than the rows given.
MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::newestFirst(const std::vector<DB_Messages>& rows) {
    Messages messages;
    for (const auto& row : rows) {
        auto message = messageFromDB(row);
        if (message->details()->isStatusAvailable()) messages.push_back(std::move(message));
    }
    std::stable_sort(messages.begin(), messages.end(),
                     [](const MessagePtr& a, const MessagePtr& b) { return isCreatedBefore(*b, *a); });
    return messages;
}

// Reads up to `limit` messages on one side of a start point, later ones when `after` is true and
// earlier ones otherwise. The start is a time, or a time and a key when messageId is given, and
// the start message itself is left out. `until` closes the range at a time that is still included,
// and is used for later messages only. A limit of 0 reads without bound. Whatever the direction,
// the result comes newest first.
MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::page(const char* tag, const std::string& conversationId,
                                                                std::int64_t timestamp, std::int64_t limit, bool after,
                                                                const std::string& messageId,
                                                                std::optional<std::int64_t> until) {
    StoreRead call(db_, tag);
    auto& core = db_.coreDataManager();
    const SqlValue owner = keyArg(db_.getUserLoggedId());
    // The sort direction follows `after`, so the limit keeps the rows nearest the start: the
    // earliest of the later messages, or the latest of the earlier ones.
    auto fetch = [&](const char* comparison, std::int64_t time, std::int64_t rowLimit) {
        return core.fetchEntitiesOfType<DB_Messages>(
            Predicate{std::string("ownerId IS ? AND conversationId IS ? AND timestamp_creation ") + comparison + " ?",
                      {owner, keyArg(conversationId), SqlValue{time}}},
            rowLimit, "timestamp_creation", after);
    };
    // The limit is taken by the store, before unavailable messages are dropped.
    auto rows = until ? core.fetchEntitiesOfType<DB_Messages>(
                            Predicate{"ownerId IS ? AND conversationId IS ? AND timestamp_creation > ? AND "
                                      "timestamp_creation <= ?",
                                      {owner, keyArg(conversationId), SqlValue{timestamp}, SqlValue{*until}}},
                            limit, "timestamp_creation", true)
                      : fetch(after ? ">" : "<", timestamp, limit);
    if (!rows) return {};
    // The store takes the messages of one millisecond in no order of key: where the limit cuts through
    // one, all of its messages are read, and where the page starts inside one, those beyond its start.
    if (limit > 0 && static_cast<std::int64_t>(rows->size()) == limit) {
        // Rows come sorted by time away from the start, so the last one has the time where the
        // limit fell. With limit 3 and messages at 110, 120, 120 and 120, the store returns 110
        // and any two of the three at 120.
        const std::int64_t cut = rows->back().timestamp_creation;
        auto same = fetch("IS", cut, 0);
        // A failed second read gives an empty page, not one with messages missing from its middle.
        if (!same) return {};
        // The rows of that time already read are taken out first, because the full set added next
        // contains them again.
        std::erase_if(*rows, [cut](const DB_Messages& row) { return row.timestamp_creation == cut; });
        rows->insert(rows->end(), same->begin(), same->end());
    }
    if (!messageId.empty()) {
        // The range query compares times strictly, so it has left out all messages of the start's
        // own millisecond. Going later from time 100 and key "b", with "a", "b" and "c" stored at
        // 100, only "c" is added.
        auto same = fetch("IS", timestamp, 0);
        if (!same) return {};
        for (auto& row : *same) {
            const bool beyond = after ? isCreatedBefore(timestamp, messageId, row.timestamp_creation,
                                                        row.messageId.value_or(""))
                                      : isCreatedBefore(row.timestamp_creation, row.messageId.value_or(""),
                                                        timestamp, messageId);
            if (beyond) rows->push_back(std::move(row));
        }
    }
    // The two additions can push the page past its limit. In the example of 110 and three messages
    // at 120, four rows are cut back to three: 110 and the two lowest keys at 120.
    if (limit > 0 && static_cast<std::int64_t>(rows->size()) > limit) {
        // The `limit` nearest the start, in the database's order.
        std::sort(rows->begin(), rows->end(), rowCreatedBefore);
        if (after) {
            rows->resize(static_cast<std::size_t>(limit));
        } else {
            // Going back in time, the rows nearest the start are the last ones in ascending order,
            // so the surplus is taken from the front.
            rows->erase(rows->begin(), rows->end() - limit);
        }
    }
    // Unavailable messages drop out only now, so a page shorter than the limit does not prove that
    // the conversation has no more messages.
    return newestFirst(*rows);
}

MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::getNextMessagesForConversation(
    const std::string& conversationId, std::int64_t timestamp, std::int64_t limit, const std::string& messageId,
    std::optional<std::int64_t> until) {
    return page("MyHV_Messages_DBManager:getNextMessagesForConversation", conversationId, timestamp, limit, true,
                messageId, until);
}

MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::getPreviousMessagesForConversation(
    const std::string& conversationId, std::int64_t timestamp, std::int64_t limit, const std::string& messageId) {
    return page("MyHV_Messages_DBManager:getPreviousMessagesForConversation", conversationId, timestamp, limit,
                false, messageId);
}

// Starts from time 0 and goes forward, so a positive limit gives the earliest messages of the
// conversation, listed newest first.
MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::getMessagesForConversation(
    const std::string& conversationId, std::int64_t limit) {
    return getNextMessagesForConversation(conversationId, 0, limit);
}

MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::getMessagesForConversation_ofType(
    const std::string& conversationId, const std::string& messageType) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessagesForConversation");
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Messages>(
        Predicate{"ownerId IS ? AND conversationId IS ? AND message_type IS ?",
                  {keyArg(db_.getUserLoggedId()), keyArg(conversationId), keyArg(messageType)}});
    return rows ? newestFirst(*rows) : Messages{};
}

std::int64_t MyHV_Messages_DBManager::getMessageMaxTimestampForConversation(const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessageMaxTimestampForConversation");
    auto row = db_.coreDataManager().fetchMaxValueOfType<DB_Messages>(
        "timestamp_creation",
        Predicate{"ownerId IS ? AND conversationId IS ?", {keyArg(db_.getUserLoggedId()), keyArg(conversationId)}});
    return extremeValue(row, &DB_Messages::timestamp_creation);
}

std::int64_t MyHV_Messages_DBManager::getMessageMinTimestampForConversation(const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessageMinTimestampForConversation");
    auto row = db_.coreDataManager().fetchMinValueOfType<DB_Messages>(
        "timestamp_creation",
        Predicate{"ownerId IS ? AND conversationId IS ?", {keyArg(db_.getUserLoggedId()), keyArg(conversationId)}});
    return extremeValue(row, &DB_Messages::timestamp_creation);
}

MyHV_Messages_DBManager::MessagePtr MyHV_Messages_DBManager::getFirstUnreadMessageForConversation(
    const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getFirstUnreadMessageForConversation");
    // The unread messages of the earliest unread millisecond, read once; the first of them by key, as the
    // database orders them.
    const std::string unread = "ownerId IS ? AND conversationId IS ? AND status IS ?";
    const std::vector<SqlValue> once{keyArg(db_.getUserLoggedId()), keyArg(conversationId),
                                     SqlValue{std::string(kReceived)}};
    // The unread condition appears twice in the query, in the outer part and in the subquery, so
    // its three values are bound twice in the same order. The outer copy is needed because
    // messages that are read, or belong elsewhere, can share the earliest millisecond.
    std::vector<SqlValue> args = once;
    args.insert(args.end(), once.begin(), once.end());
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Messages>(
        Predicate{unread + " AND timestamp_creation IS (SELECT min(timestamp_creation) FROM " +
                      std::string(DB_Messages::entityName) + " WHERE " + unread + ")",
                  std::move(args)});
    if (!rows || rows->empty()) return nullptr;
    // Several rows can share that millisecond; with the keys "m2" and "m1" the message "m1" is
    // returned.
    return messageFromDB(*std::min_element(rows->begin(), rows->end(), rowCreatedBefore));
}

// The column name becomes part of the query text, so it has to be a fixed name from the code,
// while the value is bound. IS NOT is needed for the type test, because <> would give NULL for a
// missing type and drop the row.
std::uint64_t MyHV_Messages_DBManager::countUnread(const char* column, const std::string& value) {
    // A message without a type counts, as "not SYSTEM".
    std::string where = std::string(column) + " IS ? AND ownerId IS ? AND status IS ? AND message_type IS NOT ?";
    auto count = db_.coreDataManager().countEntitiesOfType<DB_Messages>(
        Predicate{where,
                  {SqlValue{value}, keyArg(db_.getUserLoggedId()), SqlValue{std::string(kReceived)},
                   SqlValue{std::string("SYSTEM")}}});
    return count ? static_cast<std::uint64_t>(*count) : 0;
}

std::uint64_t MyHV_Messages_DBManager::getUnreadMessagesNum(const std::string& conversationId,
                                                            std::int64_t /*fromTimestamp*/) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getUnreadMessagesNum");
    return countUnread("conversationId", conversationId);
}

// Finds messages that are read according to their status column but whose recipient entry for the
// signed-in member does not say so yet. setOwnRecipientStatus with the read status takes a message
// off this list. Messages of public groups are not asked for.
MyHV_Messages_DBManager::Messages MyHV_Messages_DBManager::getReadMessagesNotAcknowledged() {
    StoreRead call(db_, "MyHV_Messages_DBManager:getReadMessagesNotAcknowledged");
    const auto owner = db_.getUserLoggedId();
    Messages messages;
    if (!owner) return messages;
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Messages>(
        Predicate{"ownerId IS ? AND status IS ? AND conversation_type IN (?, ?)",
                  {keyArg(owner), SqlValue{std::string(MyHV_Message::kStatusRead)}, SqlValue{std::string("1_V_1")},
                   SqlValue{std::string("PRIVATE_GROUP")}}});
    if (!rows) return messages;
    for (const auto& row : *rows) {
        auto message = messageFromDB(row);
        // The member's own messages need no acknowledgement from that member.
        if (MyHV_Json::text(message->details()->senderId()) == *owner) continue;
        auto entry = message->recipients()->getUserById(*owner);
        if (entry && entry->status() == MyHV_Message::kStatusRead) continue;
        messages.push_back(std::move(message));
    }
    // Oldest first, unlike the conversation reads; messages of the same millisecond come in no
    // fixed order.
    std::sort(messages.begin(), messages.end(), [](const MessagePtr& a, const MessagePtr& b) {
        return MyHV_Json::int64(a->details()->timestamp_creation()) <
               MyHV_Json::int64(b->details()->timestamp_creation());
    });
    return messages;
}

std::uint64_t MyHV_Messages_DBManager::getUnreadMessagesNumPublic() {
    StoreRead call(db_, "MyHV_Messages_DBManager:getUnreadMessagesNumPublic");
    return countUnread("conversation_type", "PUBLIC_GROUP");
}

std::uint64_t MyHV_Messages_DBManager::getUnreadMessagesNumPrivate() {
    StoreRead call(db_, "MyHV_Messages_DBManager:getUnreadMessagesNumPrivate");
    // The two types cannot both match one row, so no message is counted twice.
    return countUnread("conversation_type", "1_V_1") + countUnread("conversation_type", "PRIVATE_GROUP");
}

// MARK: - Gaps

std::vector<MyHV_Messages_DBManager::Gap> MyHV_Messages_DBManager::getMessageGaps(const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Messages_DBManager:getMessageGaps");
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Message_Gaps>(
        Predicate{"ownerId IS ? AND conversationId IS ?", {keyArg(db_.getUserLoggedId()), keyArg(conversationId)}});
    std::vector<Gap> gaps;
    for (const auto& row : rows.value_or(std::vector<DB_Message_Gaps>{}))
        gaps.push_back({row.rowId, {row.upper_time, row.upper_key.value_or("")}, {row.lower_time, row.lower_key.value_or("")}});
    // The comparison is turned round to put the gap with the latest upper end first, with the key
    // deciding between equal times.
    std::sort(gaps.begin(), gaps.end(), [](const Gap& a, const Gap& b) {
        return std::tie(b.upper.time, b.upper.key) < std::tie(a.upper.time, a.upper.key);
    });
    return gaps;
}

void MyHV_Messages_DBManager::insertMessageGap(const std::string& conversationId, const Edge& upper,
                                               const Edge& lower) {
    StoreCall call(db_, "MyHV_Messages_DBManager:insertMessageGap");
    auto owner = db_.getUserLoggedId();
    // A gap belongs to a member, so without one signed in nothing is stored.
    if (!owner) return;
    auto row = db_.coreDataManager().createEntity<DB_Message_Gaps>();
    row.ownerId = *owner;
    row.conversationId = conversationId;
    row.upper_time = upper.time;
    row.upper_key = upper.key;
    row.lower_time = lower.time;
    row.lower_key = lower.key;
    db_.coreDataManager().updateEntity(row);
    db_.coreDataManager().saveWithCompletion({});
}

// Moves one end of a gap to `edge` after messages next to it were read: the lower end with
// fromBelow, otherwise the upper one. Without an edge the whole gap is deleted. A gap from 100 to
// 200 narrowed from below to 150 then runs from 150 to 200; narrowed to the upper end's own time
// and key, it is deleted.
void MyHV_Messages_DBManager::narrowMessageGap(std::int64_t gapId, const std::optional<Edge>& edge, bool fromBelow) {
    StoreCall call(db_, "MyHV_Messages_DBManager:narrowMessageGap");
    // The member is part of the condition, so the id of another member's gap finds no row and
    // nothing happens.
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Message_Gaps>(
        Predicate{"rowid = ? AND ownerId IS ?", {SqlValue{gapId}, keyArg(db_.getUserLoggedId())}}));
    if (!row) return;
    if (edge) {
        (fromBelow ? row->lower_time : row->upper_time) = edge->time;
        (fromBelow ? row->lower_key : row->upper_key) = edge->key;
    }
    // Its two ends read at once can meet: nothing is left between them. (An empty lower key starts at its
    // time, before every key of it.)
    const bool closed = !edge || std::make_pair(row->lower_time, row->lower_key.value_or("")) >=
                                     std::make_pair(row->upper_time, row->upper_key.value_or(""));
    if (!closed) {
        db_.coreDataManager().updateEntity(*row);
    } else {
        db_.coreDataManager().deleteEntity(&*row);
    }
    db_.coreDataManager().saveWithCompletion({});
}
