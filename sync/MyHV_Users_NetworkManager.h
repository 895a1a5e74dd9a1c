#pragma once
// Node client of the members' part of the tree: users/<uid>/public (details, status, counters),
// users/<uid>/private (details, counters, memberships, post flags) and the search copies users_search/<uid>.
//
// Owner routing: received data of the signed-in member goes to the signed-in-user manager, data of other
// members to the public users manager (public node) or straight to the private users table (private node).
// Data that arrives after the member who started the read or observer has signed out is dropped.
//
// Threads: read and observer callbacks run on the client's serial background queue (check completions
// too); write completions run on the main queue, or at once on the caller's thread while not connected.
// The member search answers on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/cloud/database_query.h"
#include "platform/cloud/database_reference.h"
#include "platform/foundation/error.h"
#include "sync/MyHV_OwnedNodeClient.h"

class MyHV_User_Public;
class MyHV_User_Public_Details;
class MyHV_User_Public_Status;
class MyHV_User_Private;
class MyHV_User_Private_Details;
class MyHV_User_Private_Conversation;
class MyHV_User_Private_Conversations;
class MyHV_User_Private_Post;
class MyHV_User_Private_Posts;

class MyHV_Users_NetworkManager : public MyHV_OwnedNodeClient {
public:
    using Completion = std::function<void(pf::OptError error)>;
    using PublicCompletion = std::function<void(std::shared_ptr<MyHV_User_Public> user, pf::OptError error)>;
    using PrivateCompletion = std::function<void(std::shared_ptr<MyHV_User_Private> user, pf::OptError error)>;
    using SearchCompletion =
        std::function<void(std::optional<std::vector<std::string>> userIds, pf::OptError error)>;

    MyHV_Users_NetworkManager(MyHV_NetworkManager& network, std::shared_ptr<const MyHV_NodeClientServices> services);

    // Paths below "demo".
    cloud::DatabaseReference getUsersPath() const;
    cloud::DatabaseReference getUserPublicPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPublicDetailsPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPublicStatusPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPublicCountersPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivatePath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivateDetailsPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivateCountersPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivateConversationsPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivateConversationPath(const std::string& userId,
                                                            const std::string& conversationId) const;
    cloud::DatabaseReference getUserPrivatePostsPath(const std::string& userId) const;
    cloud::DatabaseReference getUserPrivatePostPath(const std::string& userId, const std::string& postId) const;
    cloud::DatabaseReference getUserSearchPath(const std::string& userId) const;
    cloud::DatabaseReference getUsersSearchPath() const;

    // MARK: Public node

    // Reads users/<uid>/public once and stores its parts by owner routing. Completion (record, nothing), or
    // (nothing, code 99) when the node does not exist, or (nothing, code 0) when the read is refused, the
    // value is malformed, the id unusable or the member who asked has signed out meanwhile.
    void checkUser(const std::string& userId, PublicCompletion completion);
    // checkUser for the signed-in member; after a successful read the search copy is rewritten from the
    // details read (after the completion).
    void checkMyUserPublicWithCompletion(PublicCompletion completion);
    // Status, counters and details observers of the member, each started once.
    void synchUser(const std::string& userId);
    void synchUserStatus(const std::string& userId);
    void synchUserCounters(const std::string& userId);
    void synchUserDetails(const std::string& userId);
    void synchMyUserPublic();
    void desynchUser(const std::string& userId);

    // Writes (guarded multi-path update). The first three rewrite the search copy afterwards, whatever the
    // result.
    void createUserPublic(const std::shared_ptr<MyHV_User_Public>& user, const std::string& userId,
                          Completion completion);
    void updateUserPublic(const std::shared_ptr<MyHV_User_Public>& user, const std::string& userId,
                          Completion completion);
    void updateUserPublicDetails(const std::shared_ptr<MyHV_User_Public_Details>& details, const std::string& userId,
                                 Completion completion);
    void updateUserPublicStatus(const std::shared_ptr<MyHV_User_Public_Status>& status, const std::string& userId,
                                Completion completion);
    void updateUserSearch(const std::shared_ptr<MyHV_User_Public_Details>& details, const std::string& userId,
                          Completion completion);

    // The signed-in member's stored records written; code 0 at once when nobody is signed in or nothing is
    // stored.
    void createMyUserPublicWithCompletion(Completion completion);
    void updateMyUserPublicWithCompletion(Completion completion);
    void updateMyUserPublicStatusWithCompletion(Completion completion);
    void updateMyUserPublicDetailsWithCompletion(Completion completion);
    // Writes the status with the server's time as last_online_timestamp; the result is ignored.
    void setOnline();

    // Counter increments of the signed-in member's public counters; the completion is never called.
    void addPublicMessageSentWithCompletion(Completion completion);
    void addPublicPostCreatedWithCompletion(Completion completion);
    void addPublicLivestreaming(std::int32_t seconds, Completion completion);

    // MARK: Private node

    // Reads users/<uid>/private once; code 99 when it does not exist (code 0 as for checkUser).
    void checkUserPrivate(const std::string& userId, PrivateCompletion completion);
    void checkMyUserPrivateWithCompletion(PrivateCompletion completion);
    // Post-flags, memberships, details and counters observers of the signed-in member, each started once.
    void synchMyUserPrivate();
    void synchMyUserPrivatePosts();
    void synchMyUserPrivateConversations();
    void synchMyUserPrivateDetails();
    void synchMyUserPrivateCounters();

    void updateUserPrivate(const std::shared_ptr<MyHV_User_Private>& user, const std::string& userId,
                           Completion completion);
    void updateUserPrivateDetails(const std::shared_ptr<MyHV_User_Private_Details>& details,
                                  const std::string& userId, Completion completion);
    void updateUserPrivatePosts(const std::shared_ptr<MyHV_User_Private_Posts>& posts, const std::string& userId,
                                Completion completion);
    void updateUserPrivatePost(const std::shared_ptr<MyHV_User_Private_Post>& post, const std::string& userId,
                               Completion completion);
    void updateUserPrivateConversations(const std::shared_ptr<MyHV_User_Private_Conversations>& conversations,
                                        const std::string& userId, Completion completion);
    void updateUserPrivateConversation(const std::shared_ptr<MyHV_User_Private_Conversation>& conversation,
                                       const std::string& userId, Completion completion);

    void updateMyUserPrivateWithCompletion(Completion completion);
    void updateMyUserPrivateDetailsWithCompletion(Completion completion);
    void updateMyUserPrivatePostsWithCompletion(Completion completion);
    void updateMyUserPrivateConversationsWithCompletion(Completion completion);
    void updateMyUserPrivatePost(const std::shared_ptr<MyHV_User_Private_Post>& post, Completion completion);
    // Only the named children of the entry and its update time: writes of its other children still on their
    // way are not undone.
    void updateMyUserPrivatePostChildren(const std::shared_ptr<MyHV_User_Private_Post>& post,
                                         const std::vector<std::string>& keys, Completion completion);
    void updateMyUserPrivateConversation(const std::shared_ptr<MyHV_User_Private_Conversation>& conversation,
                                         Completion completion);

    void addPrivateMessageSentWithCompletion(Completion completion);
    void addPrivateConversationCreatedWithCompletion(Completion completion);
    void addPrivateLivestreaming(std::int32_t seconds, Completion completion);

    // MARK: Member search

    // Four queries of users_search (by last name, first name, city, specialization, each from the lower-cased
    // keyword, 10 entries); the completion is called once per query, on the main queue.
    void getUsersWithKeyword(const std::string& keyword, SearchCompletion completion);
    // One query: the ids of its entries whose first name, last name, city, affiliation or specialization
    // contains the keyword (case-sensitive; an empty keyword matches nobody); code 99 when the query finds
    // no entry, code 0 when the read is refused.
    void searchUserWithQuery(const cloud::DatabaseQuery& query, const std::string& keyword,
                             SearchCompletion completion);

private:
    void write(const cloud::DatabaseReference& ref, const pf::Json& dictionary, const char* label,
               Completion completion);
    void addToOwnCounter(bool isPublic, const char* key, std::int32_t value, const char* label);

    std::recursive_mutex publicCounterSynch_;
    std::recursive_mutex privateCounterSynch_;
    // Members whose details write was told failed since the last one taken: the server may have taken it
    // all the same, so their search copy follows each value the details observer hears from the server.
    std::mutex searchCopyFollowsMutex_;
    std::set<std::string> searchCopyFollows_;
};
