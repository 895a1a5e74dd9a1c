/*
 * Stores and reads posts as rows whose details, counters and main text are three JSON columns,
 * with a few values copied into plain columns for queries. Reads turn rows into records through
 * postFromDB. Writes load the stored post or start a new one, merge a dictionary into one part or
 * the whole, and pass the result to save, which writes all three parts back. Most lookups are
 * limited to the signed-in member, so the same post id can have separate rows for different
 * members.
 */
#include "store/MyHV_Posts_DBManager.h"

#include "store/store_tables_p.h"

using namespace pd::store;

namespace {
// Sort key for list. It reads the details part, so it also works on posts loaded without their
// main text and counters.
std::int64_t postCreationTime(const MyHV_Post& p) { return number(p.details()->timestamp_creation()); }
}  // namespace

// Only a reference is kept, so the MyHV_DBManager must outlive this object.
MyHV_Posts_DBManager::MyHV_Posts_DBManager(MyHV_DBManager& db) : db_(db) {}

// Returns null when the member has no such row. Availability is not checked here, so a post that
// the lists leave out can still be returned.
MyHV_Posts_DBManager::PostPtr MyHV_Posts_DBManager::getPostById(const std::string& postId) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getPostById");
    auto row = getDBPostById(postId);
    return row ? postFromDB(*row) : nullptr;
}

std::optional<std::int64_t> MyHV_Posts_DBManager::getPostCreationTime(const std::string& postId) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getPostCreationTime");
    // The key's index holds the time: the row, with its texts, is never read.
    return db_.coreDataManager().fetchInt64OfType<DB_Posts>(
        "timestamp_creation",
        Predicate{"postId IS ? AND ownerId IS ?", {keyArg(postId), keyArg(db_.getUserLoggedId())}});
}

std::optional<DB_Posts> MyHV_Posts_DBManager::getDBPostById(const std::string& postId) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getDBPostById");
    return firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Posts>(
        Predicate{"postId IS ? AND ownerId IS ?", {keyArg(postId), keyArg(db_.getUserLoggedId())}}));
}

// An unset column leaves its part as makeRecord created it. That is how posts listed with
// detailsOnly come out with main and counters unfilled.
MyHV_Posts_DBManager::PostPtr MyHV_Posts_DBManager::postFromDB(const DB_Posts& row) {
    StoreRead call(db_, "MyHV_Posts_DBManager:postFromDB");
    auto post = db_.makeRecord<MyHV_Post>();
    if (row.json_details) post->details()->setFromJson(*row.json_details);
    if (row.json_counters) post->counters()->setFromJson(*row.json_counters);
    if (row.json_main) post->main()->setFromJson(*row.json_main);
    return post;
}

// Shared by both public lists, which open the StoreRead before calling it. Rows are fetched,
// converted, filtered by status and then sorted.
std::vector<MyHV_Posts_DBManager::PostPtr> MyHV_Posts_DBManager::list(const Predicate& predicate,
                                                                      MyHV_PostParts parts) {
    std::vector<PostPtr> posts;
    auto& store = db_.coreDataManager();
    // A member's post may carry megabytes of text: a count has no use for it.
    auto rows = parts == MyHV_PostParts::detailsOnly
                    ? store.fetchEntitiesOfTypeWithout<DB_Posts>(predicate,
                                                                 std::vector<std::string>{"json_main", "json_counters"})
                    : store.fetchEntitiesOfType<DB_Posts>(predicate);
    // A fetch without a result gives an empty list, which callers cannot tell from having no
    // posts.
    if (!rows) return posts;
    for (const auto& row : *rows) {
        auto post = postFromDB(row);
        if (post->details()->isStatusAvailable()) posts.push_back(std::move(post));
    }
    sortNewestFirst(posts, postCreationTime);
    return posts;
}

std::vector<MyHV_Posts_DBManager::PostPtr> MyHV_Posts_DBManager::getAllPosts(MyHV_PostParts parts) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getAllPosts");
    return list(Predicate{"ownerId IS ?", {keyArg(db_.getUserLoggedId())}}, parts);
}

// The match is on the sectionId column, not on the JSON, so it relies on save having filled that
// column.
std::vector<MyHV_Posts_DBManager::PostPtr> MyHV_Posts_DBManager::getAllPostsForSection(const std::string& sectionId,
                                                                                     MyHV_PostParts parts) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getAllPostsForSection");
    return list(Predicate{"ownerId IS ? AND sectionId IS ?", {keyArg(db_.getUserLoggedId()), keyArg(sectionId)}},
                parts);
}

// Works on the timestamp_creation column alone, without a status check, so a post hidden from the
// lists can still supply the maximum.
std::int64_t MyHV_Posts_DBManager::getPostMaxTimestampCreation(const std::string& ownerId) {
    StoreRead call(db_, "MyHV_Posts_DBManager:getPostMaxTimestampCreation");
    auto row = db_.coreDataManager().fetchMaxValueOfType<DB_Posts>("timestamp_creation",
                                                                   Predicate{"ownerId IS ?", {keyArg(ownerId)}});
    return extremeValue(row, &DB_Posts::timestamp_creation);
}

// Writes nothing. A new post gets its id here because save takes the row key from the details, and
// the dictionary merged next may not carry one.
MyHV_Posts_DBManager::PostPtr MyHV_Posts_DBManager::loadOrNew(const std::string& postId) {
    if (auto stored = getPostById(postId)) return stored;
    auto post = db_.makeRecord<MyHV_Post>();
    post->details()->setPostId(postId);
    return post;
}

// The StoreCall spans loading, merging and saving, so the three steps act as one under the store
// lock. The returned post is the merged one, not just the incoming values.
MyHV_Posts_DBManager::PostPtr MyHV_Posts_DBManager::insertUpdatePost(const std::string& postId,
                                                                     const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Posts_DBManager:insertUpdatePost");
    auto post = loadOrNew(postId);
    post->setFromDictionary(dictionary);
    save(*post);
    return post;
}

// Goes through the dictionary overload so that the given post is merged into the stored one;
// calling save directly would replace the stored parts.
MyHV_Posts_DBManager::PostPtr MyHV_Posts_DBManager::insertUpdatePost(const MyHV_Post& post) {
    return insertUpdatePost(MyHV_Json::text(post.details()->postId()), post.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Post_Details> MyHV_Posts_DBManager::insertUpdatePostDetails(const std::string& postId,
                                                                                 const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Posts_DBManager:insertUpdatePostDetails");
    auto post = loadOrNew(postId);
    // Only the details are merged, but the whole post was loaded first, so save writes the other
    // two parts back with their stored content.
    post->details()->setFromDictionary(dictionary);
    save(*post);
    return post->details();
}

std::shared_ptr<MyHV_Post_Details> MyHV_Posts_DBManager::insertUpdatePostDetails(const MyHV_Post_Details& details) {
    return insertUpdatePostDetails(MyHV_Json::text(details.postId()), details.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Post_Main> MyHV_Posts_DBManager::insertUpdatePostMain(const std::string& postId,
                                                                           const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Posts_DBManager:insertUpdatePostMain");
    auto post = loadOrNew(postId);
    post->main()->setFromDictionary(dictionary);
    save(*post);
    return post->main();
}

// The id is a separate argument here, whereas the details overload takes it from the record
// itself.
std::shared_ptr<MyHV_Post_Main> MyHV_Posts_DBManager::insertUpdatePostMain(const MyHV_Post_Main& main,
                                                                           const std::string& postId) {
    return insertUpdatePostMain(postId, main.getDictionary(kDatabaseMode));
}

std::shared_ptr<MyHV_Post_Counters> MyHV_Posts_DBManager::insertUpdatePostCounters(const std::string& postId,
                                                                                   const pf::Json& dictionary) {
    StoreCall call(db_, "MyHV_Posts_DBManager:insertUpdatePostCounters");
    auto post = loadOrNew(postId);
    // Counters for a post not stored yet create a row whose details hold little more than the id
    // set by loadOrNew.
    post->counters()->setFromDictionary(dictionary);
    save(*post);
    return post->counters();
}

std::shared_ptr<MyHV_Post_Counters> MyHV_Posts_DBManager::insertUpdatePostCounters(const MyHV_Post_Counters& counters,
                                                                                   const std::string& postId) {
    return insertUpdatePostCounters(postId, counters.getDictionary(kDatabaseMode));
}

// Finds the row by the id in the post's details and the signed-in member, creating it if needed,
// then replaces all three JSON columns. Nothing is merged here, so the post must be complete.
void MyHV_Posts_DBManager::save(const MyHV_Post& post) {
    StoreCall call(db_, "MyHV_Posts_DBManager:save");
    // Read once, so the lookup and a newly created row use the same owner.
    auto owner = db_.getUserLoggedId();
    const auto& details = *post.details();
    auto row = firstRow(db_.coreDataManager().fetchEntitiesOfType<DB_Posts>(
        Predicate{"postId IS ? AND ownerId IS ?", {keyArg(details.postId()), keyArg(owner)}}));
    if (!row) {
        row = db_.coreDataManager().createEntity<DB_Posts>();
        row->postId = textColumn(details.postId());
        row->ownerId = owner;
    }
    // These two columns are only overwritten when the post has a value. If the row holds section
    // "s1" and the post names none, the column stays "s1", although json_details below is
    // replaced.
    if (auto v = textColumn(details.conversationId())) row->conversationId = std::move(v);
    if (auto v = textColumn(details.sectionId())) row->sectionId = std::move(v);
    row->json_main = post.main()->getJson(kDatabaseMode);
    row->json_counters = post.counters()->getJson(kDatabaseMode);
    row->json_details = details.getJson(kDatabaseMode);
    // A copy of the time in the details, which lets getPostCreationTime and
    // getPostMaxTimestampCreation answer without parsing JSON. Both must be written together.
    row->timestamp_creation = number(details.timestamp_creation());
    db_.coreDataManager().updateEntity(*row);
    db_.coreDataManager().saveWithCompletion({});
}
