/*
 * Stores each conversation as one row per signed-in owner, with four JSON columns for its details,
 * counters, members and last-message summary. The insertUpdate methods load the stored record or
 * start a new one, merge their part into it and save the whole record; the overloads that take a
 * model object first turn it into a database-mode dictionary or, for the last message, weigh it
 * against the stored summary. Reads decode the row back into a record, and lists drop unavailable
 * conversations and sort the rest by the summary's time.
 */
#include "store/MyHV_Conversations_DBManager.h"

#include "model/MyHV_Message.h"
#include "store/store_tables_p.h"

using namespace pd::store;

namespace {
// Serves both as the sort key of the lists and as the stored side of the time comparisons, so both
// judge "newest" by the same value.
std::int64_t lastMessageTime(const MyHV_Conversation& c) { return number(c.last_message()->timestamp_creation()); }
}  // namespace

MyHV_Conversations_DBManager::MyHV_Conversations_DBManager(MyHV_DBManager& db) : db_(db) {}

std::optional<DB_Conversations> MyHV_Conversations_DBManager::getDBConversationById(
    const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Conversations_DBManager:getDBConversationById");
    // The owner is part of the key: the same conversation kept for two members who sign in on one
    // device is two rows, and only the current member's is found.
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Conversations>(Predicate{
        "conversationId IS ? AND ownerId IS ?", {keyArg(conversationId), keyArg(db_.getUserLoggedId())}}));
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::getConversationById(
    const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Conversations_DBManager:getConversationById");
    auto row = getDBConversationById(conversationId);
    return row ? conversationFromDB(*row) : nullptr;
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::getConversationUsersById(
    const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Conversations_DBManager:getConversationUsersById");
    // The three columns left out come back as null, so conversationFromDB skips those parts and
    // leaves them as makeRecord made them. Never pass this record to save: it rewrites all four
    // JSON columns, and the unread parts would replace the stored details, counters and summary.
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfTypeWithout<DB_Conversations>(
        Predicate{"conversationId IS ? AND ownerId IS ?", {keyArg(conversationId), keyArg(db_.getUserLoggedId())}},
        std::vector<std::string>{"json_details", "json_counters", "json_last_message"}));
    return row ? conversationFromDB(*row) : nullptr;
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::conversationFromDB(
    const DB_Conversations& row) {
    StoreRead call(db_, "MyHV_Conversations_DBManager:conversationFromDB");
    auto conversation = db_.makeRecord<MyHV_Conversation>();
    // Each part is decoded only if its column holds a value. The row's own conversationId is not
    // copied, so the record's id comes from json_details alone.
    if (row.json_details) conversation->details()->setFromJson(*row.json_details);
    if (row.json_counters) conversation->counters()->setFromJson(*row.json_counters);
    if (row.json_users) conversation->users()->setFromJson(*row.json_users);
    if (row.json_last_message) conversation->last_message()->setFromJson(*row.json_last_message);
    return conversation;
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::loadOrNew(
    const std::string& conversationId) {
    // Call this inside the caller's StoreCall, as it opens none of its own. A new record is not
    // stored yet; it gets its id here because save looks up and fills the row by the id in the
    // details.
    if (auto stored = getConversationById(conversationId)) return stored;
    auto conversation = db_.makeRecord<MyHV_Conversation>();
    conversation->details()->setConversationId(conversationId);
    return conversation;
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::insertUpdateConversation(
    const MyHV_Conversation& conversation) {
    // Database mode gives the same form that save writes to the columns, so a model object and a
    // dictionary take one merge path.
    return insertUpdateConversation(MyHV_Json::text(conversation.details()->conversationId()),
                                    conversation.getDictionary(kDatabaseMode));
}

MyHV_Conversations_DBManager::ConversationPtr MyHV_Conversations_DBManager::insertUpdateConversation(
    const std::string& conversationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversation");
    auto conversation = loadOrNew(conversationId);
    // The summary only moves forward: a copy read from the server holds none, and a copy taken before
    // newer messages came holds an older one; either would hide the conversation's last message.
    const auto last = dictionary.find("last_message");
    // Only the summary is held back; the other parts still merge. With a stored time of 2000, an
    // incoming 1500 is dropped from a copy of the dictionary, while 2000 or 2500 is merged. The
    // dictionary is the caller's and const, hence the copy.
    if (last != dictionary.end() && last->is_object() &&
        number(last->value("timestamp_creation", pf::Json())) < lastMessageTime(*conversation)) {
        pf::Json kept = dictionary;
        kept.erase("last_message");
        conversation->setFromDictionary(kept);
    } else {
        conversation->setFromDictionary(dictionary);
    }
    save(*conversation);
    return conversation;
}

std::shared_ptr<MyHV_Conversation_Details> MyHV_Conversations_DBManager::insertUpdateConversationDetails(
    const MyHV_Conversation_Details& details) {
    return insertUpdateConversationDetails(MyHV_Json::text(details.conversationId()),
                                           details.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Conversation_Details> MyHV_Conversations_DBManager::insertUpdateConversationDetails(
    const std::string& conversationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationDetails");
    auto conversation = loadOrNew(conversationId);
    // Only this part changes, yet save writes all four, so the record must have been loaded in
    // full first; loadOrNew sees to that.
    conversation->details()->setFromDictionary(dictionary);
    save(*conversation);
    return conversation->details();
}

std::shared_ptr<MyHV_Conversation_Counters> MyHV_Conversations_DBManager::insertUpdateConversationCounters(
    const MyHV_Conversation_Counters& counters, const std::string& conversationId) {
    return insertUpdateConversationCounters(conversationId, counters.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Conversation_Counters> MyHV_Conversations_DBManager::insertUpdateConversationCounters(
    const std::string& conversationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationCounters");
    auto conversation = loadOrNew(conversationId);
    conversation->counters()->setFromDictionary(dictionary);
    save(*conversation);
    return conversation->counters();
}

std::shared_ptr<MyHV_Conversation_Users> MyHV_Conversations_DBManager::insertUpdateConversationUsers(
    const MyHV_Conversation_Users& users, const std::string& conversationId) {
    return insertUpdateConversationUsers(conversationId, users.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Conversation_Users> MyHV_Conversations_DBManager::insertUpdateConversationUsers(
    const std::string& conversationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationUsers");
    auto conversation = loadOrNew(conversationId);
    conversation->users()->setFromDictionary(dictionary);
    save(*conversation);
    return conversation->users();
}

std::shared_ptr<MyHV_Conversation_User> MyHV_Conversations_DBManager::insertUpdateConversationUser(
    const MyHV_Conversation_User& user, const std::string& conversationId) {
    // The user's id is passed beside the dictionary because it is needed again after the merge, to
    // find the stored member.
    return insertUpdateConversationUser(conversationId, MyHV_Json::text(user.userId()),
                                        user.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Conversation_User> MyHV_Conversations_DBManager::insertUpdateConversationUser(
    const std::string& conversationId, const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationUser");
    auto conversation = loadOrNew(conversationId);
    auto user = db_.makeRecord<MyHV_Conversation_User>();
    user->setFromDictionary(dictionary);
    conversation->users()->insertUpdateUser(user);
    save(*conversation);
    // Looked up again by userId instead of returning the local record, so the caller gets what the
    // member list holds after the merge.
    return conversation->users()->getUserById(userId);
}

void MyHV_Conversations_DBManager::insertUpdateConversationLastMessage(
    const MyHV_Conversation_LastMessage& lastMessage, const std::string& conversationId) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationLastMessage");
    auto conversation = loadOrNew(conversationId);
    // A summary that names no message only holds the device's time of the conversation's creation, which
    // must not outweigh the server's time of its first message when the device's clock runs ahead.
    // The same message again brings the server's own time for it, which replaces the estimate an own
    // message was summed up with even when earlier: kept, it would outweigh an answer stamped in between.
    // Of two messages of one millisecond the last is the conversation's last, as every device lists it.
    const bool namesMessage = !MyHV_Utils::isStringEmptyOrNull(conversation->last_message()->messageId());
    const bool sameMessage = namesMessage && conversation->last_message()->messageId() == lastMessage.messageId();
    // With message A stored at 2000, message B at 1500 is refused and nothing is saved. A itself
    // at 1500 is taken, and the stored time goes back to 1500. If the stored summary names no
    // message, the incoming one is taken whatever the times are. The ids go along with the times
    // to settle a tie.
    if (namesMessage && !sameMessage &&
        isCreatedBefore(number(lastMessage.timestamp_creation()), textColumn(lastMessage.messageId()).value_or(""),
                        lastMessageTime(*conversation),
                        textColumn(conversation->last_message()->messageId()).value_or("")))
        return;
    conversation->last_message()->setFromDictionary(lastMessage.getDictionary(kDatabaseMode));
    save(*conversation);
}

std::shared_ptr<MyHV_Conversation_LastMessage> MyHV_Conversations_DBManager::insertUpdateConversationLastMessage(
    const std::string& conversationId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:insertUpdateConversationLastMessage");
    auto conversation = loadOrNew(conversationId);
    // No comparison is made here, so an older dictionary replaces what it names; a caller that may
    // hold an old summary needs the overload above.
    conversation->last_message()->setFromDictionary(dictionary);
    save(*conversation);
    return conversation->last_message();
}

void MyHV_Conversations_DBManager::save(const MyHV_Conversation& conversation) {
    StoreCall call(db_, "MyHV_Conversations_DBManager:save");
    auto owner = db_.getUserLoggedId();
    const auto& details = *conversation.details();
    // The row is fetched again instead of being carried in the record, which does not know its
    // rowId. The owner is read once, so the lookup and a new row use the same member.
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Conversations>(
        Predicate{"conversationId IS ? AND ownerId IS ?", {keyArg(details.conversationId()), keyArg(owner)}}));
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Conversations>();
        row->conversationId = textColumn(details.conversationId());
        row->ownerId = owner;
    }
    // The type is also a column of its own because getAllConversationsOfType filters on it in SQL.
    // When the details hold no type, the column keeps its earlier value.
    if (auto type = textColumn(details.conversation_type())) row->conversation_type = std::move(type);
    row->json_users = conversation.users()->getJson(kDatabaseMode);
    row->json_last_message = conversation.last_message()->getJson(kDatabaseMode);
    row->json_counters = conversation.counters()->getJson(kDatabaseMode);
    row->json_details = details.getJson(kDatabaseMode);
    // updateEntity inserts or updates by rowId inside an open transaction; the save call then
    // commits it, unless a batch is open and holds the commit back.
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}

std::vector<MyHV_Conversations_DBManager::ConversationPtr> MyHV_Conversations_DBManager::list(
    const Predicate& predicate) {
    std::vector<ConversationPtr> conversations;
    auto rows = db_.coreDataManager().fetchEntitiesOfType<DB_Conversations>(predicate);
    // A failed fetch gives the same empty list as no match; the caller cannot tell them apart.
    if (!rows) return conversations;
    for (const auto& row : *rows) {
        auto conversation = conversationFromDB(row);
        // The status sits inside the details JSON, not in the predicate's columns, so it can only
        // be tested once the row is decoded.
        if (conversation->details()->isStatusAvailable()) conversations.push_back(std::move(conversation));
    }
    // The sort time is inside the summary's JSON too, so the order is made here and not by the
    // query.
    sortNewestFirst(conversations, lastMessageTime);
    return conversations;
}

std::vector<MyHV_Conversations_DBManager::ConversationPtr> MyHV_Conversations_DBManager::getAllConversationsOfType(
    const std::string& conversationType) {
    StoreRead call(db_, "MyHV_Conversations_DBManager:getAllConversationsOfType");
    return list(Predicate{"ownerId IS ? AND conversation_type IS ?",
                          {keyArg(db_.getUserLoggedId()), keyArg(conversationType)}});
}

std::vector<MyHV_Conversations_DBManager::ConversationPtr> MyHV_Conversations_DBManager::getAllConversations() {
    StoreRead call(db_, "MyHV_Conversations_DBManager:getAllConversations");
    return list(Predicate{"ownerId IS ?", {keyArg(db_.getUserLoggedId())}});
}
