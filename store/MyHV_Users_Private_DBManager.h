#pragma once
// A member's private node in three tables: details and counters
// (DB_Users_Private), one row per conversation membership
// (DB_Users_Private_Conversations) and one per post flags entry
// (DB_Users_Private_Posts).
//
// Rows are keyed by the member id the caller passes, never by the signed-in
// member. Synchronous on the caller's thread, under the store lock; no errors
// reported; rows never deleted. The collection reads return the rows in the
// store's order, without sort or availability test.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_User_Private.h"
#include "platform/foundation/json.h"
#include "store/store_entities.h"

class MyHV_DBManager;

class MyHV_Users_Private_DBManager {
public:
    using UserPtr = std::shared_ptr<MyHV_User_Private>;
    using ConversationPtr = std::shared_ptr<MyHV_User_Private_Conversation>;
    using PostPtr = std::shared_ptr<MyHV_User_Private_Post>;

    explicit MyHV_Users_Private_DBManager(MyHV_DBManager& db);

    // Row lookups; the list lookups give nothing only when the fetch fails.
    std::optional<DB_Users_Private> getDBUser(const std::string& userId);
    std::optional<DB_Users_Private_Conversations> getDBUser_withConversation(const std::string& userId,
                                                                             const std::string& conversationId);
    std::optional<std::vector<DB_Users_Private_Conversations>> getDBUser_Conversations(const std::string& userId);
    std::optional<DB_Users_Private_Posts> getDBUser_withPost(const std::string& userId, const std::string& postId);
    std::optional<std::vector<DB_Users_Private_Posts>> getDBUser_Posts(const std::string& userId);

    // Details and counters only; the collections are those of a new record. Nothing when no row.
    UserPtr getUserPrivateById(const std::string& userId);
    // Empty when none is stored; nothing only when the fetch fails.
    std::shared_ptr<MyHV_User_Private_Conversations> getUserPrivateConversationsById(const std::string& userId);
    ConversationPtr getUserPrivateConversationById(const std::string& userId, const std::string& conversationId);
    std::shared_ptr<MyHV_User_Private_Posts> getUserPrivatePostsById(const std::string& userId);
    PostPtr getUserPrivatePostById(const std::string& userId, const std::string& postId);
    // Largest timestamp_update of the member's memberships / post flags, 0 when none.
    std::int64_t getUserPrivateConversationMaxTimestamp(const std::string& userId);
    std::int64_t getUserPrivatePostMaxTimestamp(const std::string& userId);

    UserPtr userPrivateFromDB(const DB_Users_Private& row);
    ConversationPtr userPrivateConversationFromDB(const DB_Users_Private_Conversations& row);
    PostPtr userPrivatePostFromDB(const DB_Users_Private_Posts& row);
    std::shared_ptr<MyHV_User_Private_Conversations> userPrivateConversationsFromDB(
        const std::vector<DB_Users_Private_Conversations>& rows);
    std::shared_ptr<MyHV_User_Private_Posts> userPrivatePostsFromDB(const std::vector<DB_Users_Private_Posts>& rows);

    // Private node: merged into the stored details and counters, which alone are
    // saved (memberships and post flags merged into the returned record are not).
    UserPtr insertUpdateUserPrivate(const std::string& userId, const pf::Json& dictionary);
    void insertUpdateUserPrivateDetails(const std::string& userId, const pf::Json& dictionary);
    void insertUpdateUserPrivateCounters(const std::string& userId, const pf::Json& dictionary);
    void saveUserPrivate(const MyHV_User_Private& user, const std::string& userId);

    // Memberships. The record form stores the record as given; the dictionary
    // form merges into the stored membership found by the conversation id, and
    // writes the row of the merged record's own conversationId.
    void insertUpdateUserPrivateConversation(const std::string& userId, const MyHV_User_Private_Conversation& data);
    void insertUpdateUserPrivateConversation(const std::string& userId, const std::string& conversationId,
                                             const pf::Json& dictionary);
    void insertUpdateUserPrivateConversations(const std::string& userId,
                                              const MyHV_User_Private_Conversations& data);
    void insertUpdateUserPrivateConversations(const std::string& userId, const pf::Json& dictionary);
    void saveUserPrivateConversation(const MyHV_User_Private_Conversation& conversation, const std::string& userId);

    // Post flags, the same way.
    void insertUpdateUserPrivatePost(const std::string& userId, const MyHV_User_Private_Post& data);
    void insertUpdateUserPrivatePost(const std::string& userId, const std::string& postId,
                                     const pf::Json& dictionary);
    void insertUpdateUserPrivatePosts(const std::string& userId, const MyHV_User_Private_Posts& data);
    void insertUpdateUserPrivatePosts(const std::string& userId, const pf::Json& dictionary);
    void saveUserPrivatePost(const MyHV_User_Private_Post& post, const std::string& userId);

private:
    UserPtr loadOrNew(const std::string& userId);

    MyHV_DBManager& db_;
};
