/*
 * Reads, observes and writes posts in the cloud database for the signed-in member. Data from the
 * observers is parsed into a record, saved through the posts manager inside an OwnerScope and then
 * announced with an event; checkPost saves too but answers its caller instead, and findPost only
 * hands the record back. A post's details, main part and counters are observed separately, and
 * single counter changes are merged into the stored counters. createPost and modifyPost send to
 * the server and do not call the posts manager.
 */
#include "sync/MyHV_Posts_NetworkManager.h"

#include <atomic>

#include "model/MyHV_Events.h"
#include "model/MyHV_Post.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/database_query.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using MyHV_NodeClientInterfaces::PostsManager;
using MyHV_NodeClientInterfaces::PostsStore;

const std::string kPostsClass = "MyHV_Posts_NetworkManager:";

using MyHV_NetworkHelpers::answerWrite;
using MyHV_NetworkHelpers::genericError;

// The event carries the post's id, not the record, so callers post it after the save. They still
// hold the owner gate at that point, and applyCounter its counter lock as well.
void postPostEvent(const MyHV_NodeClientServices& services, const char* name, const std::string& postId) {
    services.notificationCenter().post(name, nullptr, pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_POST_ID, postId}});
}

using MyHV_NetworkHelpers::usableValue;

}  // namespace

MyHV_Posts_NetworkManager::MyHV_Posts_NetworkManager(MyHV_NetworkManager& network,
                                                     std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_OwnedNodeClient(network, "MyHV_Posts_NetworkManager", std::move(services),
                           RequiredInterfaces<MyHV_NodeClientInterfaces::PostsManager, MyHV_NodeClientInterfaces::PostsStore>{}) {}

// A post lies at posts/{id}, with its parts in the children main, details and counters. The
// methods below check an id with isValidPathId before they build a path from it.
cloud::DatabaseReference MyHV_Posts_NetworkManager::getPosts() const {
    return root().child("posts");
}
cloud::DatabaseReference MyHV_Posts_NetworkManager::getPost(const std::string& postId) const {
    return getPosts().child(postId);
}
cloud::DatabaseReference MyHV_Posts_NetworkManager::getPostMainPath(const std::string& postId) const {
    return getPost(postId).child("main");
}
cloud::DatabaseReference MyHV_Posts_NetworkManager::getPostDetailsPath(const std::string& postId) const {
    return getPost(postId).child("details");
}
cloud::DatabaseReference MyHV_Posts_NetworkManager::getPostCountersPath(const std::string& postId) const {
    return getPost(postId).child("counters");
}

// Takes only the key of a new child reference; no value is written here.
std::string MyHV_Posts_NetworkManager::createPostID() {
    MyHV_Utils::logCurrentMethod(kPostsClass + "createPostID");
    return getPosts().childByAutoId().key();
}

// The key is made under main/medias of this post. An empty result means the post id cannot be used
// in a path.
std::string MyHV_Posts_NetworkManager::createPostMediaID(const std::string& postId) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "createPostMediaID");
    if (!isValidPathId(postId)) return {};
    return getPostMainPath(postId).child("medias").childByAutoId().key();
}

void MyHV_Posts_NetworkManager::initializePosts() {
    MyHV_Utils::logCurrentMethod(kPostsClass + "initializePosts");
    // Covers both the check for an existing handler and the registration, so two calls at once
    // cannot both find the list empty.
    std::lock_guard lock(synchObject);
    auto ref = getPosts();
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_ADDED)) return;
    Owner owner = currentOwner();
    auto store = hook<PostsStore>();
    // Only posts created after the newest one stored for this member are asked for: a stored
    // maximum of 500 starts the query at 501, and an empty store at 1. With nobody signed in it
    // also starts at 1, but the scope in the callback then drops whatever arrives.
    std::int64_t newest = store && owner ? store->getPostMaxTimestampCreation(*owner) : 0;
    observeOnce(ref, ref.queryOrderedByChild("details/timestamp_creation").queryStartingAtValue(newest + 1),
                cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, kPostsClass + "synchPostsAdded",
                [this, owner](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kPostsClass + "initializePosts:response");
                    // Lives to the end of the callback, so closeOwnerGate waits for the save and
                    // the event together.
                    OwnerScope scope(*this, owner, "initializePosts");
                    pf::Json value = snapshot.value();
                    if (!scope || !usableValue(value, "initializePosts")) return;
                    if (auto manager = hook<PostsManager>())
                        manager->savePost(services().parseRecord<MyHV_Post>(value));
                    // The snapshot is a child of posts, so its key is the post's id.
                    postPostEvent(services(), MyHV_Events::MyHV_EVENT_POST_ADDED, snapshot.key());
                });
}

// Reads the post once, saves it and answers with the stored record. A failed read, a value
// usableValue refuses and a member no longer signed in all end in the same generic error; the
// read's own error is not passed on.
void MyHV_Posts_NetworkManager::checkPost(const std::string& postId, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "checkPost");
    if (!isValidPathId(postId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    Owner owner = currentOwner();
    readOnce(getPost(postId), kPostsClass + "checkPost", postId,
             [this, owner, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError error) {
                 MyHV_Utils::logCurrentMethod(kPostsClass + "checkPost:response");
                 std::shared_ptr<MyHV_Post> stored;
                 {
                     // The inner block ends the scope before the completion is called, so the
                     // caller's code does not run under the gate and cannot hold up a logout
                     // waiting on it.
                     OwnerScope scope(*this, owner, "checkPost");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     if (scope && usableValue(value, "checkPost")) {
                         auto post = services().parseRecord<MyHV_Post>(value);
                         auto manager = hook<PostsManager>();
                         stored = manager ? manager->savePost(post) : nullptr;
                         // A save that returns no record still counts as success; the parsed
                         // record is answered in its place.
                         if (!stored) stored = post;
                     }
                 }
                 if (!completion) return;
                 if (stored) {
                     completion(std::move(stored), std::nullopt);
                 } else {
                     completion(nullptr, genericError());
                 }
             });
}

// Looks a post up on the server without storing it, so it needs no OwnerScope. The caller must
// tell two empty answers apart: no post and no error means the server holds none, while an error
// means the question was not answered. Without a connection the error comes at once.
void MyHV_Posts_NetworkManager::findPost(const std::string& postId, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "findPost");
    auto network = this->network();
    if (!isValidPathId(postId) || !network || !network->isConnected()) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // Answered once: by the read, or by its bound when the server does not answer (a stopped server).
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // exchange returns the previous flag: the first answer sees false and goes through, a later
    // one sees true and is dropped. If the bound passes first, the caller gets the error and a
    // post arriving afterwards is ignored.
    auto answer = [answered, completion](std::shared_ptr<MyHV_Post> post, pf::OptError error) {
        if (answered->exchange(true) || !completion) return;
        completion(std::move(post), std::move(error));
    };
    // Not cancelled when the read answers; it still fires and finds the flag set. The completion
    // can therefore run on the global queue or wherever the read calls back.
    pf::after(network->guardedWriteBound(), pf::globalQueue(), [answer] { answer(nullptr, genericError()); });
    readOnce(getPost(postId), kPostsClass + "findPost", postId,
             [this, answer](std::optional<cloud::DataSnapshot> snapshot, pf::OptError error) {
                 if (error || !snapshot) return answer(nullptr, error ? error : pf::OptError(genericError()));
                 pf::Json value = snapshot->value();
                 if (value.is_null()) return answer(nullptr, std::nullopt);
                 answer(services().parseRecord<MyHV_Post>(value), std::nullopt);
             });
}

void MyHV_Posts_NetworkManager::synchPost(const std::string& postId) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPost");
    if (!isValidPathId(postId)) return;
    // synchPostCounters locks synchObject again while it is held here, so the mutex has to be a
    // recursive one.
    std::lock_guard lock(synchObject);
    synchPostDetails(postId);
    synchPostMain(postId);
    synchPostCounters(postId);
}

void MyHV_Posts_NetworkManager::synchPostDetails(const std::string& postId) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostDetails");
    if (!isValidPathId(postId)) return;
    Owner owner = currentOwner();
    auto ref = getPostDetailsPath(postId);
    // Observes the node as a whole, so each delivery carries the full details and not just the
    // changed field.
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE, kPostsClass + "synchPostDetails",
                [this, owner, postId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostDetails:response");
                    OwnerScope scope(*this, owner, "synchPostDetails");
                    pf::Json value = snapshot.value();
                    if (!scope || !usableValue(value, "synchPostDetails")) return;
                    // savePostDetails takes no post id, unlike the saves of main and counters: the
                    // details record itself has to identify its post.
                    if (auto manager = hook<PostsManager>())
                        manager->savePostDetails(services().parseRecord<MyHV_Post_Details>(value));
                    postPostEvent(services(), MyHV_Events::MyHV_EVENT_POST_UPDATED_DETAILS, postId);
                });
}

void MyHV_Posts_NetworkManager::synchPostMain(const std::string& postId) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostMain");
    if (!isValidPathId(postId)) return;
    Owner owner = currentOwner();
    auto ref = getPostMainPath(postId);
    // The post id is captured from the call because the key of this snapshot is "main", not the
    // id.
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE, kPostsClass + "synchPostMain",
                [this, owner, postId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostMain:response");
                    OwnerScope scope(*this, owner, "synchPostMain");
                    pf::Json value = snapshot.value();
                    if (!scope || !usableValue(value, "synchPostMain")) return;
                    if (auto manager = hook<PostsManager>())
                        manager->savePostMain(services().parseRecord<MyHV_Post_Main>(value), postId);
                    postPostEvent(services(), MyHV_Events::MyHV_EVENT_POST_UPDATED_MAIN, postId);
                });
}

// Works in two stages: one read brings the counters as a whole, then two child observers bring
// them one at a time through applyCounter.
void MyHV_Posts_NetworkManager::synchPostCounters(const std::string& postId) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostCounters");
    if (!isValidPathId(postId)) return;
    std::lock_guard lock(synchObject);
    auto ref = getPostCountersPath(postId);
    // Looks for the type the ChildChanged observer registers below. Without this return, each
    // further call would repeat the read and its event.
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_UPDATE)) return;
    Owner owner = currentOwner();
    const std::string cancelLabel = kPostsClass + "synchPostCounters";
    // The error is ignored, since a failed read leaves no snapshot to save and the observers below
    // are registered either way.
    readOnce(ref, cancelLabel, "", [this, owner, postId](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
        MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostCounters:response");
        OwnerScope scope(*this, owner, "synchPostCounters");
        if (!scope || !snapshot || !usableValue(snapshot->value(), "synchPostCounters")) return;
        if (auto manager = hook<PostsManager>()) {
            manager->savePostCounters(services().parseRecord<MyHV_Post_Counters>(snapshot->value()), postId);
        }
        postPostEvent(services(), MyHV_Events::MyHV_EVENT_POST_UPDATED_COUNTERS, postId);
    });
    // A counter that appears (a post stored without it) arrives as added, one that changes as changed.
    auto apply = [this, owner, postId](const cloud::DataSnapshot& snapshot) {
        MyHV_Utils::logCurrentMethod(kPostsClass + "synchPostCounters:response2");
        OwnerScope scope(*this, owner, "synchPostCounters");
        if (scope) applyCounter(postId, snapshot.key(), snapshot.value());
    };
    // Both observers sit on the same reference, so they need different handler types to stay apart
    // in the handler list.
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel, apply);
    observeOnce(ref, ref, cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel, apply);
}

// Merges one changed counter into the stored ones and saves the set. Runs inside the caller's
// OwnerScope, which keeps the order of owner gate first, counter lock second.
void MyHV_Posts_NetworkManager::applyCounter(const std::string& postId, const std::string& key, const pf::Json& value) {
    // Reading, merging and saving must be one step. From stored {a: 3, b: 5}, changes a=4 and b=6
    // that both started from those values would end as {a: 3, b: 6}, the first one lost.
    std::lock_guard counterLock(postCounterSynch_);
    // A null brings no number to merge, so the stored counter keeps its value.
    if (value.is_null()) return;
    auto store = hook<PostsStore>();
    auto stored = store ? store->getPostById(postId) : nullptr;
    // Counters are merged only into a stored post; there is nothing to complete the single value
    // with otherwise.
    if (!stored) {
        pf::logLine("synchPostCounters: post " + postId + " is not stored, change skipped");
        return;
    }
    // Built afresh from the stored values: setting one counter on the stored record keeps the old value
    // for a 0, so a count going back to 0 would never be stored.
    pf::Json before = stored->counters() ? stored->counters()->getDictionary(MyHV_Mode::Database) : pf::Json::object();
    pf::Json next = before;
    next[key] = value;
    auto counters = services().parseRecord<MyHV_Post_Counters>(next);
    // Compared after parsing, so both sides have the record's own form. With {a: 3} stored, a=3
    // ends here, while a=0 differs and is saved. This also quiets the added events for counters
    // the read has already stored.
    if (counters->getDictionary(MyHV_Mode::Database) == before) return;  // already stored: no event
    if (auto manager = hook<PostsManager>()) manager->savePostCounters(counters, postId);
    postPostEvent(services(), MyHV_Events::MyHV_EVENT_POST_UPDATED_COUNTERS, postId);
}

// Writes a new post under its id. The record must have details, since they carry the id.
void MyHV_Posts_NetworkManager::createPost(const std::shared_ptr<MyHV_Post>& post, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "createPost");
    if (!post || !post->details()) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // The new id is set on the caller's own record and stays there if the write fails, so a second
    // attempt with that record goes to the same path.
    if (MyHV_Utils::isStringEmptyOrNull(post->details()->postId())) post->details()->setPostId(createPostID());
    const std::string postId = MyHV_Json::text(post->details()->postId());
    // Needed for an id the caller brought along, which may not be usable in a path.
    if (!isValidPathId(postId)) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    updateChildValuesOnRef(getPost(postId), post->getDictionary(MyHV_Mode::ServerCreation),
                           answerWrite(post, completion, kPostsClass + "createPost:response"));
}

void MyHV_Posts_NetworkManager::modifyPost(const std::shared_ptr<MyHV_Post>& post, PostCompletion completion) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "modifyPost");
    const std::string postId = post && post->details() ? MyHV_Json::text(post->details()->postId()) : "";
    // The empty id stands for a missing post or missing details. isValidPathId has to refuse it,
    // because post->main() is evaluated right after.
    if (!isValidPathId(postId) || !post->main()) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // One update: the details' children, and the main part replaced whole (media items the record no longer
    // holds disappear from the server). Told failed, none of it is applied; while unanswered, the post's
    // observers show what the server holds, not the change.
    auto network = this->network();
    if (!network) {
        if (completion) completion(nullptr, genericError());
        return;
    }
    // The details are addressed at their own node, so detail keys absent from the dictionary stay
    // on the server. The main part is given as one child value of the post; addressed at its own
    // node like the details, it would be merged and dropped media items would remain.
    network->updateTogether({{getPostDetailsPath(postId), post->details()->getDictionary(MyHV_Mode::ServerUpdate)},
                             {getPost(postId), pf::Json{{"main", post->main()->getDictionary(MyHV_Mode::ServerUpdate)}}}},
                            [post, completion](pf::OptError error) {
                                MyHV_Utils::logCurrentMethod(kPostsClass + "modifyPost:response");
                                if (!completion) return;
                                if (error) return completion(nullptr, std::move(error));
                                // Answers with the caller's own record, not one read back from the
                                // server.
                                completion(post, std::nullopt);
                            });
}

// Passes on the seconds to add, not a new total. When the post's counters are observed, a changed
// total comes back through applyCounter like other counters.
void MyHV_Posts_NetworkManager::addLiveStreamingSecondsOnPost(const std::string& postId, std::int32_t seconds,
                                                              std::function<void(pf::OptError)>) {
    MyHV_Utils::logCurrentMethod(kPostsClass + "addLiveStreamingSecondsOnPost");
    if (!isValidPathId(postId)) return;
    addValueToCounter(getPostCountersPath(postId).child("counter_streaming_seconds"), seconds);
}
