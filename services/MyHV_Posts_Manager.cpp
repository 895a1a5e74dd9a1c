/*
 * Connects the posts of a session to their three sources: the local database table, the network
 * client and the logged-in user's private flags. Reads come from the table, and getPost also asks
 * the client to refresh or fetch. Writes go to the server, and the save methods put posts into the
 * table, then look up their creator and refresh the rows of their media. A like shows at once
 * through likesInFlight_, a mutex-guarded map that corrects the stored count until new counters
 * arrive. Managers are looked up through the session when needed and may be missing, so methods
 * check for null and fall back to an empty result or a generic error.
 */
#include "services/MyHV_Posts_Manager.h"

#include "model/MyHV_Conversation.h"
#include "model/MyHV_Json.h"
#include "model/MyHV_Media.h"
#include "model/MyHV_Mode.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Conversations_Manager.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_Messages_Manager.h"
#include "services/MyHV_PushManager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Posts_DBManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"
#include "sync/MyHV_Posts_NetworkManager.h"
#include "platform/cloud/database_snapshot.h"
#include "platform/foundation/dispatch.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using MyHV_Json::text;
using PostPtr = MyHV_Posts_Manager::PostPtr;

using MyHV_NetworkHelpers::genericError;
using MyHV_SessionAccess::call;
using MyHV_SessionAccess::conversationsManager;
using MyHV_SessionAccess::me;
using MyHV_SessionAccess::messagesManager;
using MyHV_SessionAccess::userLogged;

// Null when the session has no database manager, so callers test the result before each use. The
// same holds for postsClient with the network manager.
std::shared_ptr<MyHV_Posts_DBManager> postsTable(const MyHV_SessionRef& session_) {
    auto db = session_.dbManager();
    return db ? db->postsDBManager() : nullptr;
}

std::shared_ptr<MyHV_Posts_NetworkManager> postsClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->postsNetworkManager() : nullptr;
}

// Null both when nobody is logged in and when the user has no entry for this post; the flag
// getters below treat the two cases alike.
std::shared_ptr<MyHV_User_Private_Post> flags(const MyHV_SessionRef& session_, const std::string& postId) {
    auto logged = userLogged(session_);
    return logged ? logged->getUserLoggedPrivatePost(postId) : nullptr;
}

// Called for its effect alone: no completion is passed and the result is dropped. An id that
// cannot be a path is skipped silently, so callers may pass the raw JSON value without checking it
// first.
void askCreator(const MyHV_SessionRef& session_, const pf::Json& creatorId) {
    auto data = session_.dataManager();
    auto users = data ? data->usersPublicManager() : nullptr;
    const auto& id = text(creatorId);
    if (users && MyHV_NodeClient::isValidPathId(id)) users->getUserPublic(id, nullptr);
}

// The creator's public user and the discussion group, each read and observed.
void followUp(const MyHV_SessionRef& session_, const PostPtr& post) {
    // A post without details names neither a creator nor a discussion, so there is nothing to
    // follow.
    if (!post || !post->details()) return;
    askCreator(session_, post->details()->creatorId());
    const auto& conversationId = text(post->details()->conversationId());
    if (auto conversations = conversationsManager(session_);
        conversations && MyHV_NodeClient::isValidPathId(conversationId)) {
        conversations->getConversation(conversationId, nullptr);
    }
}

}  // namespace

// The two steps are independent: each is skipped without an error when the session lacks its
// manager, and a missing network client does not stop the push setup.
void MyHV_Posts_Manager::initializePosts() {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:initializePosts");
    if (auto client = postsClient(session_)) client->initializePosts();
    if (auto push = session_.pushManager()) push->initializePushToken("");
}

// MARK: - Reading

MyHV_Posts_Manager::Posts MyHV_Posts_Manager::getAllPosts(MyHV_PostParts parts) {
    auto table = postsTable(session_);
    return table ? table->getAllPosts(parts) : Posts{};
}

// Filters the whole table in memory, with one flag lookup for each post. A post whose details() is
// null is left out, so the parts asked for have to bring the details along.
MyHV_Posts_Manager::Posts MyHV_Posts_Manager::getAllPostsFavorite(MyHV_PostParts parts) {
    Posts result;
    for (const auto& post : getAllPosts(parts)) {
        if (post->details() && isFavorite(text(post->details()->postId()))) result.push_back(post);
    }
    return result;
}

// Gives an empty list when nobody is logged in. As with the favourites, the creator id sits in the
// details, so a post read without them is not counted as the user's own.
MyHV_Posts_Manager::Posts MyHV_Posts_Manager::getAllMyPosts(MyHV_PostParts parts) {
    Posts result;
    auto self = me(session_);
    if (!self) return result;
    for (const auto& post : getAllPosts(parts)) {
        if (post->details() && text(post->details()->creatorId()) == *self) result.push_back(post);
    }
    return result;
}

MyHV_Posts_Manager::Posts MyHV_Posts_Manager::getPostsOfSection(const std::string& sectionId,
                                                                MyHV_PostParts parts) {
    auto table = postsTable(session_);
    return table ? table->getAllPostsForSection(sectionId, parts) : Posts{};
}

// A missing database also gives nullopt, which a caller cannot tell apart from an empty answer of
// the table itself.
std::optional<std::int64_t> MyHV_Posts_Manager::getStoredPostCreationTime(const std::string& postId) {
    auto table = postsTable(session_);
    return table ? table->getPostCreationTime(postId) : std::nullopt;
}

// Answers in two ways. A stored post is passed to the completion before this returns, and is also
// the return value. Otherwise the return value is null while checkPost asks the server, and the
// completion gets the outcome. A null return therefore does not mean that the post doesn't exist.
// Even with a null completion the call starts network work.
PostPtr MyHV_Posts_Manager::getPost(const std::string& postId, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:getPost");
    auto table = postsTable(session_);
    auto client = postsClient(session_);
    if (!table || !client || !MyHV_NodeClient::isValidPathId(postId)) {
        if (completion) completion(nullptr, genericError());
        return nullptr;
    }
    // The stored copy answers first and the refresh is requested afterwards, so a caller with a
    // local copy does not wait for the network.
    if (auto stored = table->getPostById(postId)) {
        if (completion) completion(stored, std::nullopt);
        client->synchPost(postId);
        followUp(session_, stored);
        return stored;
    }
    // The callback is handed to the client itself, so it holds the client only weakly; a strong
    // pointer kept there could make the client keep itself alive.
    std::weak_ptr<MyHV_Posts_NetworkManager> weakClient = client;
    client->checkPost(postId, [postId, completion, weakClient, session_ = session_](PostPtr post, pf::OptError error) {
        // The server's own error is not passed on: a failure and an absent post both reach the
        // caller as the generic error.
        if (error || !post) {
            if (completion) completion(nullptr, genericError());
        } else {
            followUp(session_, post);
            if (completion) completion(post, std::nullopt);
        }
        // Runs after a failed check too, so the post is still synchronised if the client exists by
        // then.
        if (auto client = weakClient.lock()) client->synchPost(postId);
    });
    return nullptr;
}

// The purely local counterpart of getPost: it starts no request and no follow-up, and null means
// that the post is not stored, the id is not a valid path id or there is no database.
PostPtr MyHV_Posts_Manager::getStoredPost(const std::string& postId) {
    auto table = postsTable(session_);
    return table && MyHV_NodeClient::isValidPathId(postId) ? table->getPostById(postId) : nullptr;
}

void MyHV_Posts_Manager::synchPost(const std::string& postId) {
    if (auto client = postsClient(session_); client && MyHV_NodeClient::isValidPathId(postId))
        client->synchPost(postId);
}

// Goes through getPost, so a post that is not stored yet gives false while its fetch is started.
// The answer can turn true on a later call.
bool MyHV_Posts_Manager::isCreatorByPostId(const std::string& postId) {
    auto post = getPost(postId, nullptr);
    return post && isCreatorByPost(post);
}

// False when the user, the post or its details are missing, so false does not prove that somebody
// else made the post.
bool MyHV_Posts_Manager::isCreatorByPost(const PostPtr& post) {
    auto self = me(session_);
    return self && post && post->details() && text(post->details()->creatorId()) == *self;
}

// MARK: - Flags

bool MyHV_Posts_Manager::isFavorite(const std::string& postId) {
    auto entry = flags(session_, postId);
    return entry && entry->isFavorite();
}
bool MyHV_Posts_Manager::isLike(const std::string& postId) {
    auto entry = flags(session_, postId);
    return entry && entry->isLike();
}
bool MyHV_Posts_Manager::isVisualized(const std::string& postId) {
    auto entry = flags(session_, postId);
    return entry && entry->isOpened();
}
bool MyHV_Posts_Manager::isPreviewVisualized(const std::string& postId) {
    auto entry = flags(session_, postId);
    return entry && entry->isPreviewOpened();
}
// The default is the reverse of the other flags: without an entry a post counts as new, while it
// counts as not favourite, not liked and not opened.
bool MyHV_Posts_Manager::isNew(const std::string& postId) {
    auto entry = flags(session_, postId);
    return !entry || entry->isNew();
}

namespace {

// The stored post's discussion: its id, empty when the post has none; nothing when the post is not stored
// (its discussion is then unknown) or names one that cannot be a path.
std::optional<std::string> discussionOf(const std::shared_ptr<MyHV_Post>& post) {
    if (!post || !post->details()) return std::nullopt;
    std::string conversationId = text(post->details()->conversationId());
    // An empty id passes through on purpose: it means a post without a discussion, which
    // changeFavorite handles apart from an unknown one.
    if (!conversationId.empty() && !MyHV_NodeClient::isValidPathId(conversationId)) return std::nullopt;
    return conversationId;
}

}  // namespace

void MyHV_Posts_Manager::setFavorite(const std::string& postId, Completion completion) {
    changeFavorite(postId, true, std::move(completion));
}

void MyHV_Posts_Manager::setNotFavorite(const std::string& postId, Completion completion) {
    changeFavorite(postId, false, std::move(completion));
}

// Sets or clears the favourite flag together with the user's membership of the post's discussion.
// With no discussion, no conversations manager, or no membership to leave, only the flag is
// changed. Otherwise the flag is handed to the join or leave call as an extra write, and the local
// entry is updated once the outcome is known.
void MyHV_Posts_Manager::changeFavorite(const std::string& postId, bool favorite, Completion completion) {
    MyHV_Utils::logCurrentMethod(favorite ? "MyHV_Posts_Manager:setFavorite" : "MyHV_Posts_Manager:setNotFavorite");
    auto logged = userLogged(session_);
    // For a post that is not stored, getPost returns null and starts a fetch, so this call ends in
    // the generic error, but a later one can succeed once the post has been stored.
    const auto conversationId = discussionOf(getPost(postId, nullptr));
    auto self = me(session_);
    // Without the stored post its group is unknown: nothing is written.
    if (!logged || !conversationId || !self || !MyHV_NodeClient::isValidPathId(postId))
        return call(completion, genericError());
    auto membership = conversationId->empty() ? nullptr : logged->getUserLoggedPrivateConversation(*conversationId);
    auto conversations = conversationsManager(session_);
    // A post without a discussion is a favourite all the same, with no group to join; nor is there one to
    // leave without a membership.
    if (!conversations || conversationId->empty() || (!favorite && !membership)) {
        if (favorite) return logged->setFavoriteToPost(postId, completion);
        return logged->setUnfavoriteToPost(postId, completion);
    }
    auto users = MyHV_SessionAccess::usersClient(session_);
    if (!users) return call(completion, genericError());
    // The flag goes in the same update as the membership of the post's discussion: she has the post as a
    // favourite exactly when she is in its discussion.
    auto stored = logged->getUserLoggedPrivatePost(postId);
    // The change is built on a new record, filled from the stored entry if there is one, so the
    // stored entry is not altered before the server has answered.
    auto entry = session_.makeRecord<MyHV_User_Private_Post>();
    if (stored) entry->copy(*stored);
    entry->setPostId(postId);
    entry->setStatus(favorite ? "FAVORITE" : "NONE");
    pf::Json whole = entry->getDictionary(MyHV_Mode::ServerUpdate);
    // A first entry is written whole, because the server may hold nothing for this post yet. An
    // existing one is cut down below to its status and, if present, its update time.
    pf::Json children = whole;
    if (stored) {
        // Only the flag's own child: a flag written at the same time is not undone.
        children = pf::Json{{"status", whole["status"]}};
        if (whole.contains("timestamp_update")) children["timestamp_update"] = whole["timestamp_update"];
    }
    MyHV_Conversations_Manager::WritePart flag{users->getUserPrivatePostPath(*self, postId), children};
    // Runs with the outcome of the combined write. It captures copies of the session and the
    // completion, not this manager, so it does not depend on the manager still existing.
    auto stored_ = [entry, ref = flag.first, session_ = session_, completion](pf::OptError error) {
        if (error) {
            // The client has undone the flag in its cache: the stored flag follows what it holds of the back
            // end's now (a flags entry the change had added is taken back to no favourite).
            ref.observeSingleEventOfType(cloud::DataEventType::Value, [entry, session_](const cloud::DataSnapshot& snap) {
                auto logged = userLogged(session_);
                auto now = logged ? logged->getUserLoggedPrivatePost(MyHV_Json::text(entry->postId())) : nullptr;
                // With no local entry there is no flag to put back.
                if (!now) return;
                if (snap.value().is_object()) {
                    now->setFromDictionary(snap.value());
                } else {
                    now->setStatus("NONE");
                    now->setTimestamp_update(0);  // whatever the back end sends later is newer
                }
                logged->saveUserPrivatePost(now);
            });
        } else {
            if (auto logged = userLogged(session_)) {
                // The stored entry holds what other flags set meanwhile.
                auto now = logged->getUserLoggedPrivatePost(MyHV_Json::text(entry->postId()));
                // The entry is read again here, not taken from before the write, and only its
                // status is replaced. Saving the earlier copy over it would lose, for example, a
                // like set while the write was under way.
                if (now) {
                    now->setStatus(entry->status());
                    logged->saveUserPrivatePost(now);
                } else {
                    logged->saveUserPrivatePost(entry);
                }
            }
        }
        // After a failure the caller is told without waiting for the read above, so the local flag
        // may be corrected only after the completion has run.
        call(completion, error);
    };
    if (favorite) {
        conversations->joinConversationWith(*conversationId, MyHV_Utils::getCurrentTimestampNumber(), false, {flag},
                                      MyHV_SessionAccess::kPublicGroup, stored_);
    } else {
        // Reached only with a membership in hand, since clearing the flag without one returned
        // earlier.
        conversations->leaveConversationWith(*conversationId, {flag}, stored_);
    }
}

namespace {

// Serves as a fingerprint of the counters on which a like was made. A post without counters gives
// an empty object, so two such readings still compare equal.
pf::Json storedCountersOf(const MyHV_Post& post) {
    return post.counters() ? post.counters()->getDictionary(MyHV_Mode::Database) : pf::Json::object();
}

std::int64_t likesOf(const MyHV_Post& post) {
    return post.counters() ? MyHV_Json::int64(post.counters()->counter_likes()) : 0;
}

}  // namespace

// The user's id is part of the key, so a like in flight for one account is not applied to another:
// user u1 and post p7 give "u1/p7". There is no key when nobody is logged in.
std::optional<std::string> MyHV_Posts_Manager::likeKey(const std::string& postId) {
    auto self = me(session_);
    if (!self) return std::nullopt;
    return *self + "/" + postId;
}

// Records the tap in likesInFlight_, sends the flag through the logged-in user's manager, then
// returns the post with the count to show. The post is returned even when nobody is logged in and
// the completion gets an error, and it is null when the post is not stored.
PostPtr MyHV_Posts_Manager::changeLike(const std::string& postId, bool like, Completion completion) {
    auto table = postsTable(session_);
    auto post = table ? table->getPostById(postId) : nullptr;  // a fresh record: the store keeps its count
    auto key = likeKey(postId);
    // Read before setLikeToPost or setUnlikeToPost is called below, since it must tell the state
    // from before this tap.
    bool likedBefore = isLike(postId);
    auto logged = userLogged(session_);
    // The lock covers this block only. It has to end before the write and before likesToShow,
    // because both the forget callback and likesToShow lock the same mutex.
    if (post && key && logged) {
        std::lock_guard lock(likesInFlight_->mutex);
        auto& byPost = likesInFlight_->byPost;
        pf::Json stored = storedCountersOf(*post);
        auto it = byPost.find(*key);
        // Counters the database changed since the last tap already count it: start again from them.
        if (it == byPost.end() || it->second.counters != stored) {
            it = byPost.insert_or_assign(*key, LikeInFlight{stored, likedBefore, like}).first;
        }
        // Only the present state moves with later taps; likedBefore stays as it was at the first
        // tap on these counters, so several quick taps still add up to a change of at most one.
        it->second.likedNow = like;
        // Back at the starting state there is nothing to correct. Like then unlike on a count of
        // 10 shows 11, then 10 again with the entry gone. The erase comes last because it
        // invalidates the iterator.
        if (it->second.likedNow == it->second.likedBefore) byPost.erase(it);
    }
    if (logged) {
        // A refused write puts the flag back: its change is no longer on the way.
        auto inFlight = likesInFlight_;
        // Holds its own pointer to the shared map, so the entry can still be removed if this
        // manager is gone when the answer comes.
        auto forget = [inFlight, key, completion](pf::OptError error) {
            if (error && key) {
                std::lock_guard lock(inFlight->mutex);
                inFlight->byPost.erase(*key);
            }
            call(completion, error);
        };
        if (like) {
            logged->setLikeToPost(postId, std::move(forget));
        } else {
            logged->setUnlikeToPost(postId, std::move(forget));
        }
    } else {
        call(completion, genericError());
    }
    // Changes the returned record only; the corrected count is not written to the table here. A
    // post without counters is returned without any.
    if (post && post->counters()) post->counters()->setCounter_likes(likesToShow(post));
    return post;
}

// Gives the count on the post plus the user's own change that is still on its way. The correction
// applies only while the post carries the very counters on which the tap was made; with others it
// would risk counting the like twice.
std::int64_t MyHV_Posts_Manager::likesToShow(const PostPtr& post) {
    if (!post) return 0;
    std::int64_t likes = likesOf(*post);
    auto key = post->details() ? likeKey(text(post->details()->postId())) : std::nullopt;
    if (!key) return likes;
    std::lock_guard lock(likesInFlight_->mutex);
    auto it = likesInFlight_->byPost.find(*key);
    if (it == likesInFlight_->byPost.end() || it->second.counters != storedCountersOf(*post)) return likes;
    const LikeInFlight& change = it->second;
    // With 10 stored, a new like shows 10 + 1 - 0 = 11, and a like taken back shows 10 + 0 - 1 =
    // 9. If the stored count is still 0 when a like is taken back, the sum is -1 and 0 is shown.
    return std::max<std::int64_t>(0, likes + (change.likedNow ? 1 : 0) - (change.likedBefore ? 1 : 0));
}

PostPtr MyHV_Posts_Manager::setLike(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:setLike");
    return changeLike(postId, true, std::move(completion));
}

PostPtr MyHV_Posts_Manager::setNotLike(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:setNotLike");
    return changeLike(postId, false, std::move(completion));
}

void MyHV_Posts_Manager::setVisualized(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:setVisualized");
    if (auto logged = userLogged(session_)) return logged->setVisualizedPost(postId, std::move(completion));
    call(completion, genericError());
}

void MyHV_Posts_Manager::setPreviewisualized(const std::string& postId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:setPreviewisualized");
    if (auto logged = userLogged(session_)) return logged->setPreviewVisualizedPost(postId, std::move(completion));
    call(completion, genericError());
}

// MARK: - Writing

PostPtr MyHV_Posts_Manager::createNewEmptyPostWithType(const std::string& type) {
    auto post = session_.makeRecord<MyHV_Post>();
    if (auto client = postsClient(session_)) post->details()->setPostId(client->createPostID());
    post->details()->setPost_type(type);
    return post;
}

// Uploads one file and its thumbnail, and hands back a media item that describes them. The item is
// not attached to any post here: the caller passes it on in the medias of createNewPost or
// modifyPost.
void MyHV_Posts_Manager::uploadData(Bytes data, Bytes thumbnail, const std::string& mediaType,
                                    const std::string& caption, const std::string& postMediaId,
                                    const std::string& postId, std::int64_t sequence, MediaCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:uploadData");
    auto manager = session_.dataManager();
    if (!manager) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    auto item = session_.makeRecord<MyHV_Post_Main_Media>();
    item->setMediaId(postMediaId);
    item->setCaption(caption);
    item->setFile_type(mediaType);
    item->setSequence(sequence);
    // A temporary object that only works out the file size and the thumbnail's dimensions. It must
    // be given the bytes before they are moved into the upload call below.
    MyHV_Media measure;
    measure.setNewData(data);
    measure.setNewThumbnail(thumbnail);
    item->setFile_size(measure.data_size());
    item->setThumbnail_width(measure.thumbnail_width());
    item->setThumbnail_height(measure.thumbnail_height());
    manager->uploadSaveNewMedia(MyHV_Media_Manager::getPost_MediaId(postId, postMediaId), mediaType, std::move(data),
                                std::move(thumbnail), MyHV_Media_Manager::getPost_MediaPath_Data(postId, postMediaId),
                                MyHV_Media_Manager::getPost_MediaPath_Thumbnail(postId, postMediaId),
                                [item, completion](std::optional<std::string> dataUrl,
                                                   std::optional<std::string> thumbnailUrl, pf::OptError error) {
                                    // Both addresses are required: an upload that yields only one
                                    // of them is reported as failed, with the generic error if
                                    // none came along.
                                    if (error || !dataUrl || !thumbnailUrl) {
                                        if (completion)
                                            completion(nullptr, error ? error : pf::OptError(genericError()));
                                        return;
                                    }
                                    item->setFile_url(*dataUrl);
                                    item->setThumbnail_url(*thumbnailUrl);
                                    if (completion) completion(item, std::nullopt);
                                });
}

// Saves a new post and can be called again with the same post object after a failure. The first
// call gives the post a discussion id and creates both. A later call finds that id already set,
// asks the server whether the post exists, and then either finishes the held one through
// modifyPost or creates it.
void MyHV_Posts_Manager::createNewPost(PostPtr post, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:createNewPost");
    auto self = me(session_);
    auto client = postsClient(session_);
    auto conversationsNode = MyHV_SessionAccess::conversationsClient(session_);
    const std::string postId = post && post->details() ? text(post->details()->postId()) : "";
    if (!self || !client || !conversationsNode || !conversationsManager(session_) ||
        !MyHV_NodeClient::isValidPathId(postId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    post->details()->setCreatorId(*self);
    // The discussion and the post in one update: neither is ever left without the other.
    auto create = [session_ = session_, post, postId, completion] {
        // Looked up again, not captured from the checks above, because on a retry this runs only
        // after the server has answered findPost.
        auto conversations = conversationsManager(session_);
        auto client = postsClient(session_);
        if (!conversations || !client) {
            if (completion) completion(nullptr, genericError());
            return;
        }
        // The post's own path and content travel as an extra write of the discussion's creation,
        // which is what puts the two in a single update.
        conversations->createConversationForPost(
            post,
            [post, completion](std::shared_ptr<MyHV_Conversation> conversation, pf::OptError error) {
                if (!completion) return;
                if (error || !conversation) return completion(nullptr, error ? error : pf::OptError(genericError()));
                completion(post, std::nullopt);
            },
            {{client->getPost(postId), post->getDictionary(MyHV_Mode::ServerCreation)}});
    };
    // An empty discussion id marks the first try. If that try sets c1 and fails, the next save
    // sees c1, takes the findPost route below, and reuses c1 if the post has to be created.
    if (MyHV_Utils::isStringEmptyOrNull(post->details()->conversationId())) {
        // Named before the first try, so that a save after an unknown outcome looks for this discussion.
        post->details()->setConversationId(conversationsNode->createConversationID());
        return create();
    }
    // An earlier save of this post was told failed, though the server may have taken it: what the server
    // holds decides. Held, the post is finished as it is there (its discussion, its counters, what the others
    // did on it) with what the member saves now; not held, it is created with the same discussion.
    client->findPost(postId, [session_ = session_, post, completion, create](PostPtr held, pf::OptError error) {
        // Continues on the main queue, whichever thread the client answers on.
        pf::mainQueue().async([session_, post, completion, create, held, error] {
            // If the lookup fails it is still unknown whether the post exists, so nothing is
            // written and the caller can try again.
            if (error) {
                if (completion) completion(nullptr, error);
                return;
            }
            if (!held) return create();
            if (held->details()) {
                post->details()->setConversationId(held->details()->conversationId());
                // Finished, not made again: it keeps the time the server stamped when it was made.
                post->details()->setTimestamp_creation(held->details()->timestamp_creation());
            }
            // The manager is fetched through the session, not captured as this, so one that has
            // gone away in the meantime ends in an error and not in a call on a destroyed object.
            auto data = session_.dataManager();
            auto self = data ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data->postsManager()) : nullptr;
            if (!self) {
                if (completion) completion(nullptr, genericError());
                return;
            }
            // The try that made it was told failed before it could write its discussion's opening message.
            const std::string conversationId = text(post->details()->conversationId());
            self->modifyPost(post, [session_, conversationId, completion](PostPtr written, pf::OptError error) {
                auto messages = messagesManager(session_);
                // Only after a successful change, and without affecting the result: the completion
                // reports the post as written even if there is no messages manager.
                if (!error && messages) messages->initializeMessagesForConversationUnlessHeld(conversationId, nullptr);
                if (completion) completion(written, error);
            });
        });
    });
}

// Sends the post to the server and updates the local table only from what the client reports as
// written. On success the details and main parts are saved; counters are not touched here. On an
// error the completion gets a null post.
void MyHV_Posts_Manager::modifyPost(PostPtr post, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Posts_Manager:modifyPost");
    auto self = me(session_);
    auto client = postsClient(session_);
    const std::string postId = post ? text(post->details()->postId()) : "";
    if (!self || !client || !MyHV_NodeClient::isValidPathId(postId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    post->details()->setCreatorId(*self);
    // Stored once the server has taken it: a change told failed is never shown as made (one the server
    // took after all comes back through the post's observers).
    client->modifyPost(post, [session_ = session_, postId, completion](PostPtr written, pf::OptError error) {
        auto data = session_.dataManager();
        auto self = data ? std::dynamic_pointer_cast<MyHV_Posts_Manager>(data->postsManager()) : nullptr;
        if (!error && written && self) {
            self->savePostDetails(written->details());
            self->savePostMain(written->main(), postId);
        }
        if (completion) completion(error ? nullptr : written, error);
    });
}

// Fills in the texts and media, then leaves the id check and the sending to the two-argument form.
// Media already on the post stay, as the given ones are inserted into the existing set.
void MyHV_Posts_Manager::createNewPost(PostPtr post, const std::string& title, const std::string& message,
                                       const std::vector<std::shared_ptr<MyHV_Post_Main_Media>>& medias,
                                       PostCompletion completion) {
    if (!post || !me(session_)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    post->details()->setCreatorId(*me(session_));
    post->main()->setTitle(title);
    post->main()->setMessage(message);
    for (const auto& media : medias) post->main()->medias()->insertUpdateMedia(media);
    createNewPost(post, std::move(completion));
}

void MyHV_Posts_Manager::modifyPost(PostPtr post, const std::string& title, const std::string& message,
                                    const std::vector<std::shared_ptr<MyHV_Post_Main_Media>>& medias,
                                    PostCompletion completion) {
    auto client = postsClient(session_);
    // Checked before the post is changed, so a refused call leaves the caller's object as it was.
    if (!post || !me(session_) || !client || !MyHV_NodeClient::isValidPathId(text(post->details()->postId()))) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // Emptied first so that the given list replaces the old one: a media item missing from medias
    // is dropped from the post, which inserting alone would not do.
    post->main()->medias()->setElements({});
    post->details()->setCreatorId(*me(session_));
    post->main()->setTitle(title);
    post->main()->setMessage(message);
    for (const auto& media : medias) post->main()->medias()->insertUpdateMedia(media);
    client->modifyPost(post, [completion](PostPtr written, pf::OptError error) {
        if (completion) completion(error ? nullptr : written, error);
    });
}

// MARK: - Saves

PostPtr MyHV_Posts_Manager::savePost(PostPtr post) {
    auto table = postsTable(session_);
    const std::string postId = post && post->details() ? text(post->details()->postId()) : "";
    if (!table || postId.empty()) return post;
    auto stored = table->insertUpdatePost(*post);
    if (stored && stored->details()) askCreator(session_, stored->details()->creatorId());
    // The media rows are refreshed from the incoming post's main part, which may be null;
    // checkMain then does nothing.
    checkMain(post->main(), postId);
    return stored ? stored : post;
}

void MyHV_Posts_Manager::savePostDetails(std::shared_ptr<MyHV_Post_Details> details) {
    auto table = postsTable(session_);
    if (!table || !details || text(details->postId()).empty()) return;
    askCreator(session_, details->creatorId());
    table->insertUpdatePostDetails(*details);
}

// The id comes as a separate argument, unlike in savePostDetails, where the details carry it
// themselves. An empty one is refused, since the table row and the media ids are built on it.
void MyHV_Posts_Manager::savePostMain(std::shared_ptr<MyHV_Post_Main> main, const std::string& postId) {
    auto table = postsTable(session_);
    if (!table || !main || postId.empty()) return;
    table->insertUpdatePostMain(*main, postId);
    checkMain(main, postId);
}

void MyHV_Posts_Manager::savePostCounters(std::shared_ptr<MyHV_Post_Counters> counters, const std::string& postId) {
    auto table = postsTable(session_);
    if (!table || !counters || postId.empty()) return;
    table->insertUpdatePostCounters(*counters, postId);
    // New counters from the database: a like made on the old ones is in them or on its way to them.
    auto key = likeKey(postId);
    if (!key) return;
    std::lock_guard lock(likesInFlight_->mutex);
    auto it = likesInFlight_->byPost.find(*key);
    // Say a like was made on a count of 10 and counters with 11 arrive: the entry goes, and 11 is
    // shown, not 12. likesToShow would already ignore the outdated entry, but left in the map it
    // would apply again if the counters ever returned to their old values. Unchanged counters keep
    // it.
    if (it != likesInFlight_->byPost.end() && it->second.counters != counters->getDictionary(MyHV_Mode::Database))
        likesInFlight_->byPost.erase(it);
}

void MyHV_Posts_Manager::checkMain(const std::shared_ptr<MyHV_Post_Main>& main, const std::string& postId) {
    if (!main || !main->medias()) return;
    for (const auto& media : main->medias()->snapshot()) checkMedia(media, postId);
}

// Passes the item's addresses, type, size and update time to the media manager, which handles the
// row. Without a media id or post id no row can be named, so the item is skipped.
void MyHV_Posts_Manager::checkMedia(const std::shared_ptr<MyHV_Post_Main_Media>& media, const std::string& postId) {
    auto data = session_.dataManager();
    auto manager = data ? data->mediaManager() : nullptr;
    if (!media || !manager || postId.empty() || text(media->mediaId()).empty()) return;
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = media->file_url();
    fields.thumbnailUrl = media->thumbnail_url();
    fields.timestampUpdate = media->timestamp_update();
    fields.mediaType = media->file_type();
    fields.mediaTypeOfNewRow = media->file_type();
    fields.dataSize = media->file_size();
    // The row id is built from the same pair of post id and media id as in uploadData, so an
    // uploaded file and the item later saved with its post refer to the same row.
    manager->refreshMediaRow(MyHV_Media_Manager::getPost_MediaId(postId, text(media->mediaId())), fields);
}
