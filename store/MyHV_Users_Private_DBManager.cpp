/*
 * Stores a user's private data in three tables: one row per user with details and counters, one
 * per user and conversation, and one per user and post. Reads look up rows, then convert their
 * JSON into records or collections. Writes given a dictionary load the stored record, merge into
 * it and save, while the overloads taking a single record save it as it is. The user id always
 * comes from the caller, never from the signed-in session. Each membership and post row also has
 * an update time in its own column, which the maximum queries use.
 */
#include "store/MyHV_Users_Private_DBManager.h"

#include "store/store_tables_p.h"

using namespace pd::store;

// The manager is held by reference and has to live longer than this object.
MyHV_Users_Private_DBManager::MyHV_Users_Private_DBManager(MyHV_DBManager& db) : db_(db) {}

// --- Row lookups

std::optional<DB_Users_Private> MyHV_Users_Private_DBManager::getDBUser(const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getDBUser");
    // Used both by getUserPrivateById and by saveUserPrivate, which decides from an unset result
    // that a new row is needed.
    return firstRow(
        db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private>(Predicate{"userId IS ?", {keyArg(userId)}}));
}

// Both ids are needed for one row: a user has a row per conversation, and a conversation can have
// rows for several users.
std::optional<DB_Users_Private_Conversations> MyHV_Users_Private_DBManager::getDBUser_withConversation(
    const std::string& userId, const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getDBUser");
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Conversations>(
        Predicate{"userId IS ? AND conversationId IS ?", {keyArg(userId), keyArg(conversationId)}}));
}

// Passes the fetch result on unchanged, so an unset optional stays distinct from an empty vector.
// getUserPrivateConversationsById relies on that.
std::optional<std::vector<DB_Users_Private_Conversations>> MyHV_Users_Private_DBManager::getDBUser_Conversations(
    const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getDBUser_Conversations");
    return db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Conversations>(
        Predicate{"userId IS ?", {keyArg(userId)}});
}

// The key is the pair of user and post, so one user's flags on a post are separate from another's.
std::optional<DB_Users_Private_Posts> MyHV_Users_Private_DBManager::getDBUser_withPost(const std::string& userId,
                                                                                      const std::string& postId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getDBUser");
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Posts>(
        Predicate{"userId IS ? AND postId IS ?", {keyArg(userId), keyArg(postId)}}));
}

// Rows come back in fetch order, as no sorting is done here or in the conversion to a collection.
std::optional<std::vector<DB_Users_Private_Posts>> MyHV_Users_Private_DBManager::getDBUser_Posts(
    const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getDBUser_Posts");
    return db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Posts>(
        Predicate{"userId IS ?", {keyArg(userId)}});
}

// --- Conversions

MyHV_Users_Private_DBManager::UserPtr MyHV_Users_Private_DBManager::userPrivateFromDB(const DB_Users_Private& row) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:userPrivateFromDB");
    auto user = db_.makeRecord<MyHV_User_Private>();
    // Each part is filled on its own, so a row with only counters still gives a usable record
    // whose details are as makeRecord left them.
    if (row.json_details) user->details()->setFromJson(*row.json_details);
    if (row.json_counters) user->counters()->setFromJson(*row.json_counters);
    return user;
}

MyHV_Users_Private_DBManager::ConversationPtr MyHV_Users_Private_DBManager::userPrivateConversationFromDB(
    const DB_Users_Private_Conversations& row) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:userPrivateConversationFromDB");
    auto conversation = db_.makeRecord<MyHV_User_Private_Conversation>();
    // The record is built from the JSON alone. The userId, conversationId and timestamp_update
    // columns serve lookups and are not copied into it.
    if (row.json_details) conversation->setFromJson(*row.json_details);
    return conversation;
}

MyHV_Users_Private_DBManager::PostPtr MyHV_Users_Private_DBManager::userPrivatePostFromDB(
    const DB_Users_Private_Posts& row) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:userPrivatePostFromDB");
    auto post = db_.makeRecord<MyHV_User_Private_Post>();
    // As with conversations, only the JSON fills the record; a row without it gives a fresh
    // record, not null.
    if (row.json_details) post->setFromJson(*row.json_details);
    return post;
}

// Converts the rows one by one and keeps their order. An empty vector gives an empty collection,
// not null.
std::shared_ptr<MyHV_User_Private_Conversations> MyHV_Users_Private_DBManager::userPrivateConversationsFromDB(
    const std::vector<DB_Users_Private_Conversations>& rows) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:userPrivateConversationsFromDB");
    std::vector<ConversationPtr> elements;
    for (const auto& row : rows) elements.push_back(userPrivateConversationFromDB(row));
    auto collection = db_.makeRecord<MyHV_User_Private_Conversations>();
    // The elements are moved in after all rows are converted, so the collection is filled in a
    // single step.
    collection->setElements(std::move(elements));
    return collection;
}

// The post counterpart of userPrivateConversationsFromDB, with the same order and the same result
// for an empty vector.
std::shared_ptr<MyHV_User_Private_Posts> MyHV_Users_Private_DBManager::userPrivatePostsFromDB(
    const std::vector<DB_Users_Private_Posts>& rows) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:userPrivatePostsFromDB");
    std::vector<PostPtr> elements;
    for (const auto& row : rows) elements.push_back(userPrivatePostFromDB(row));
    auto collection = db_.makeRecord<MyHV_User_Private_Posts>();
    collection->setElements(std::move(elements));
    return collection;
}

// --- Reads

MyHV_Users_Private_DBManager::UserPtr MyHV_Users_Private_DBManager::getUserPrivateById(const std::string& userId) {
    // The outer StoreRead covers both the lookup and the conversion, each of which opens its own
    // inside it.
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivateById");
    auto row = getDBUser(userId);
    return row ? userPrivateFromDB(*row) : nullptr;
}

std::shared_ptr<MyHV_User_Private_Conversations> MyHV_Users_Private_DBManager::getUserPrivateConversationsById(
    const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivateConversationsById");
    auto rows = getDBUser_Conversations(userId);
    // Null only when the fetch gave no result; a fetched but empty set of rows becomes an empty
    // collection.
    return rows ? userPrivateConversationsFromDB(*rows) : nullptr;
}

// Null tells the caller that no membership is stored, which insertUpdateUserPrivateConversation
// uses to start a new record.
MyHV_Users_Private_DBManager::ConversationPtr MyHV_Users_Private_DBManager::getUserPrivateConversationById(
    const std::string& userId, const std::string& conversationId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivateConversationById");
    auto row = getDBUser_withConversation(userId, conversationId);
    return row ? userPrivateConversationFromDB(*row) : nullptr;
}

std::shared_ptr<MyHV_User_Private_Posts> MyHV_Users_Private_DBManager::getUserPrivatePostsById(
    const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivatePostsById");
    auto rows = getDBUser_Posts(userId);
    // Callers must handle null here as well as a collection without elements, since the two arise
    // from different fetch results.
    return rows ? userPrivatePostsFromDB(*rows) : nullptr;
}

// Null means no row for this user and post. The merging insertUpdateUserPrivatePost depends on it
// to tell a new post from a stored one.
MyHV_Users_Private_DBManager::PostPtr MyHV_Users_Private_DBManager::getUserPrivatePostById(
    const std::string& userId, const std::string& postId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivatePostById");
    auto row = getDBUser_withPost(userId, postId);
    return row ? userPrivatePostFromDB(*row) : nullptr;
}

// Reads the timestamp_update column that saveUserPrivateConversation fills, not the JSON. With
// rows at 100 and 250 for the user, the result is 250.
std::int64_t MyHV_Users_Private_DBManager::getUserPrivateConversationMaxTimestamp(const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivateConversationMaxTimestamp");
    auto row = db_.coreDataManager().fetchMaxValueOfType<DB_Users_Private_Conversations>(
        "timestamp_update", Predicate{"userId IS ?", {keyArg(userId)}});
    return extremeValue(row, &DB_Users_Private_Conversations::timestamp_update);
}

// The same query on the post rows, kept apart from conversations, so a newer conversation does not
// raise the value for posts.
std::int64_t MyHV_Users_Private_DBManager::getUserPrivatePostMaxTimestamp(const std::string& userId) {
    StoreRead call(db_, "MyHV_Users_Private_DBManager:getUserPrivatePostMaxTimestamp");
    auto row = db_.coreDataManager().fetchMaxValueOfType<DB_Users_Private_Posts>(
        "timestamp_update", Predicate{"userId IS ?", {keyArg(userId)}});
    return extremeValue(row, &DB_Users_Private_Posts::timestamp_update);
}

// --- Private node

MyHV_Users_Private_DBManager::UserPtr MyHV_Users_Private_DBManager::loadOrNew(const std::string& userId) {
    // Unlike a new post or section, a new record is given no id here: saveUserPrivate receives the
    // user id as an argument and needs none from the record.
    if (auto stored = getUserPrivateById(userId)) return stored;
    return db_.makeRecord<MyHV_User_Private>();
}

// Merges a dictionary that may cover both details and counters. The StoreCall stays open from the
// load to the save, so no other write can slip in between and be lost.
MyHV_Users_Private_DBManager::UserPtr MyHV_Users_Private_DBManager::insertUpdateUserPrivate(
    const std::string& userId, const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivate");
    auto user = loadOrNew(userId);
    user->setFromDictionary(dictionary);
    saveUserPrivate(*user, userId);
    return user;
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivateDetails(const std::string& userId,
                                                                  const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateDetails");
    auto user = loadOrNew(userId);
    // Only the details change, but the record was loaded whole, so the save that follows writes
    // the stored counters back unchanged.
    user->details()->setFromDictionary(dictionary);
    saveUserPrivate(*user, userId);
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivateCounters(const std::string& userId,
                                                                   const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateCounters");
    auto user = loadOrNew(userId);
    // The mirror of the details method: the stored details are carried through the save. For an
    // unknown user this creates a row whose details are those of a fresh record.
    user->counters()->setFromDictionary(dictionary);
    saveUserPrivate(*user, userId);
}

// Replaces both JSON columns of the user's row, creating it first if needed. Nothing is merged, so
// a record with only one part filled would wipe the other; the insertUpdate methods load the
// stored record first for that reason.
void MyHV_Users_Private_DBManager::saveUserPrivate(const MyHV_User_Private& user, const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:saveUserPrivate");
    auto row = getDBUser(userId);
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Users_Private>();
        // The argument is the only source of the key, so the record and userId must belong
        // together; nothing here compares them.
        row->userId = userId;
    }
    row->json_counters = user.counters()->getJson(kDatabaseMode);
    row->json_details = user.details()->getJson(kDatabaseMode);
    db_.coreDataManager().updateEntity(*row);
    // The completion is empty, so the outcome of the save is not passed to the caller.
    db_.coreDataManager().saveWithCompletion({});
}

// --- Memberships

void MyHV_Users_Private_DBManager::insertUpdateUserPrivateConversation(const std::string& userId,
                                                                       const MyHV_User_Private_Conversation& data) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateConversation");
    // No merge takes place: the record replaces the stored JSON for this conversation. Use the
    // dictionary overload to keep stored values that the new data lacks.
    saveUserPrivateConversation(data, userId);
}

// Loads the stored membership, merges the dictionary into it and saves the result, all within one
// StoreCall.
void MyHV_Users_Private_DBManager::insertUpdateUserPrivateConversation(const std::string& userId,
                                                                       const std::string& conversationId,
                                                                       const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateConversation");
    auto conversation = getUserPrivateConversationById(userId, conversationId);
    // The conversationId argument only serves to find the stored record. The save takes its key
    // from the record itself, so for a new membership the dictionary has to carry the conversation
    // id.
    if (!conversation) conversation = db_.makeRecord<MyHV_User_Private_Conversation>();
    conversation->setFromDictionary(dictionary);
    saveUserPrivateConversation(*conversation, userId);
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivateConversations(
    const std::string& userId, const MyHV_User_Private_Conversations& data) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateConversations");
    // Each element goes through the merging overload, so stored values are updated and not
    // replaced. Memberships missing from the collection keep their rows. The StoreCall above
    // covers the whole batch.
    for (const auto& element : data.snapshot()) {
        // A collection may hold null elements; they are skipped and the rest are still stored.
        if (!element) continue;
        insertUpdateUserPrivateConversation(userId, MyHV_Json::text(element->conversationId()),
                                            element->getDictionary(kDatabaseMode));
    }
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivateConversations(const std::string& userId,
                                                                        const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivateConversations");
    // A temporary collection splits the dictionary into elements. It is not saved itself: the
    // overload above then merges each element with its stored row.
    MyHV_User_Private_Conversations collection;
    collection.setFromDictionary(dictionary);
    insertUpdateUserPrivateConversations(userId, collection);
}

// Writes one membership, replacing its JSON and update time. The user comes from the argument, but
// the conversation id comes from the record, so it must be set before the call.
void MyHV_Users_Private_DBManager::saveUserPrivateConversation(const MyHV_User_Private_Conversation& conversation,
                                                               const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:saveUserPrivateConversation");
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Conversations>(Predicate{
        "userId IS ? AND conversationId IS ?", {keyArg(userId), keyArg(conversation.conversationId())}}));
    // Both key columns are filled only for a new row. They use the same values as the lookup, so
    // the next save of this membership finds the row again.
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Users_Private_Conversations>();
        row->userId = userId;
        row->conversationId = textColumn(conversation.conversationId());
    }
    row->json_details = conversation.getJson(kDatabaseMode);
    // Copied out of the record so that getUserPrivateConversationMaxTimestamp can query it. It has
    // to change together with the JSON.
    row->timestamp_update = number(conversation.timestamp_update());
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}

// --- Post flags

void MyHV_Users_Private_DBManager::insertUpdateUserPrivatePost(const std::string& userId,
                                                               const MyHV_User_Private_Post& data) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivatePost");
    // Stores the record as given, replacing the stored JSON. Fields it lacks are not filled from
    // the row, in contrast to the dictionary overload.
    saveUserPrivatePost(data, userId);
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivatePost(const std::string& userId, const std::string& postId,
                                                               const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivatePost");
    auto post = getUserPrivatePostById(userId, postId);
    // A new record starts without the postId argument, while saveUserPrivatePost keys the row by
    // the record's own id. The dictionary must therefore contain the post id when nothing is
    // stored yet.
    if (!post) post = db_.makeRecord<MyHV_User_Private_Post>();
    post->setFromDictionary(dictionary);
    saveUserPrivatePost(*post, userId);
}

void MyHV_Users_Private_DBManager::insertUpdateUserPrivatePosts(const std::string& userId,
                                                                const MyHV_User_Private_Posts& data) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivatePosts");
    // Elements are merged one at a time under the StoreCall opened above. If two elements share a
    // post id, the second is merged into the result of the first.
    for (const auto& element : data.snapshot()) {
        // Null entries have no id to look up, so they are passed over.
        if (!element) continue;
        insertUpdateUserPrivatePost(userId, MyHV_Json::text(element->postId()), element->getDictionary(kDatabaseMode));
    }
}

// Accepts the posts in dictionary form, reads them into a local collection and leaves the merging
// to the overload that takes a collection.
void MyHV_Users_Private_DBManager::insertUpdateUserPrivatePosts(const std::string& userId,
                                                                const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:insertUpdateUserPrivatePosts");
    MyHV_User_Private_Posts collection;
    collection.setFromDictionary(dictionary);
    insertUpdateUserPrivatePosts(userId, collection);
}

// Finds or creates the row for this user and the record's post id, then overwrites its JSON and
// update time. It does not look at the earlier JSON, so any merging must be done before.
void MyHV_Users_Private_DBManager::saveUserPrivatePost(const MyHV_User_Private_Post& post,
                                                       const std::string& userId) {
    StoreCall call(db_, "MyHV_Users_Private_DBManager:saveUserPrivatePost");
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Users_Private_Posts>(
        Predicate{"userId IS ? AND postId IS ?", {keyArg(userId), keyArg(post.postId())}}));
    // A missing row is the normal case for a first save; the key columns are set here and left
    // alone on later saves.
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Users_Private_Posts>();
        row->userId = userId;
        row->postId = textColumn(post.postId());
    }
    row->json_details = post.getJson(kDatabaseMode);
    // Feeds getUserPrivatePostMaxTimestamp, which sees only this column. Changing the JSON without
    // it would leave that maximum out of date.
    row->timestamp_update = number(post.timestamp_update());
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}
