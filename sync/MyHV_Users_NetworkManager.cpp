/*
 * Reads, observes and writes members' nodes on the server: the public part, the private part and
 * the search entry. Check methods fetch a node once, synch methods save what the server reports
 * and then post an event, and update methods send records out. Incoming data goes to the signed-in
 * member's manager when the id is the owner's, and to the managers or stores for other members
 * otherwise. The owner is captured before a request and tested again through an OwnerScope before
 * anything is saved. Observers are registered by path and handler type in the handler list, which
 * synchObject guards.
 */
#include "sync/MyHV_Users_NetworkManager.h"

#include <array>

#include "model/MyHV_Events.h"
#include "model/MyHV_User_Private.h"
#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/unicode.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

using MyHV_NodeClientInterfaces::UserLoggedManager;
using MyHV_NodeClientInterfaces::UsersPrivateStore;
using MyHV_NodeClientInterfaces::UsersPublicManager;
using MyHV_NodeClientInterfaces::UsersPublicStore;

// Two codes are used here: 99 when the server answered that there is nothing at the place asked
// for, and 0 for the other failures, such as an id that cannot be used in a path, nobody signed in
// or a read without a snapshot. Callers can therefore tell a missing member from a failed request.
pf::Error errorWithCode(std::int64_t code) {
    return MyHV_Utils::createGenericErrorWithCode(code);
}

// The user info carries the conversation id only when one is given; with the default empty text
// the key is left out, so a listener has to expect it to be missing.
void postUserEvent(const MyHV_NodeClientServices& services, const char* name, const std::string& userId,
                   const std::string& conversationId = {}) {
    pf::Json info{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, userId}};
    if (!conversationId.empty()) info[MyHV_Events::MyHV_EVENT_USERINFO_CONVERSATION_ID] = conversationId;
    services.notificationCenter().post(name, nullptr, info);
}

using MyHV_NetworkHelpers::usableValue;

const std::string kUsersClass = "MyHV_Users_NetworkManager:";

// Hands the signed-in member's stored record to write(record, member id, completion), or answers
// code 0 when nobody is signed in or nothing is stored.
template <class Read, class Write>
void withOwnRecord(const std::shared_ptr<UserLoggedManager>& own, const std::optional<std::string>& owner, Read read,
                   Write write, std::function<void(pf::OptError)> completion) {
    // The read runs only with both a manager and an owner. Otherwise the record is null, the same
    // as for a record that is not stored, so these cases share one answer below and write is never
    // handed a null record.
    auto record = own && owner ? read(*own) : nullptr;
    if (!record) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    // The completion is moved on, so from here answering the caller is up to write alone.
    write(record, *owner, std::move(completion));
}

// The added-query also delivers an entry whose first change the change observer has already stored:
// an entry stored with a timestamp_update at least as new is that same change, saved once.
template <class R>
bool alreadyStored(const std::shared_ptr<R>& stored, const cloud::DataSnapshot& snapshot) {
    // With nothing stored, or with an entry that has no timestamp_update, there is no way to tell
    // that the change is already known. The answer is then false and the entry goes on to be
    // saved.
    if (!stored) return false;
    pf::Json value = snapshot.value();
    if (!value.is_object() || !value.contains("timestamp_update")) return false;
    // With a stored stamp of 500, an entry stamped 500 or 499 counts as stored and one stamped 501
    // does not. Equality has to count, because the same change seen by both observers carries the
    // same stamp.
    return MyHV_Json::int64(stored->timestamp_update()) >= MyHV_Json::int64(value["timestamp_update"]);
}

// The member's read pointer of the conversation as the server gives it is ahead of the stored one: moved on
// another device. A device's own move is stored before it is written, so its echo is not ahead.
bool movesReadPointer(const MyHV_User_Private_Conversation& incoming,
                      const std::shared_ptr<MyHV_User_Private_Conversation>& stored) {
    // Without a stored membership there is nothing to compare with, so a positive timestamp counts
    // as a move: 1700 gives true and 0, a conversation not read yet, gives false.
    if (!stored) return MyHV_Json::int64(incoming.last_message_read_timestamp()) > 0;
    return stored->readPointerIsBefore(MyHV_Json::int64(incoming.last_message_read_timestamp()),
                                       MyHV_Json::text(incoming.last_message_readId()));
}

}  // namespace

// The four interfaces listed are the ones this client names as required. MessagesManager is used
// as well but is not in the list, so the two places that call it test for its absence first. Keep
// that test wherever another unlisted interface is used.
MyHV_Users_NetworkManager::MyHV_Users_NetworkManager(MyHV_NetworkManager& network,
                                                     std::shared_ptr<const MyHV_NodeClientServices> services)
    : MyHV_OwnedNodeClient(network, "MyHV_Users_NetworkManager", std::move(services),
                           RequiredInterfaces<MyHV_NodeClientInterfaces::UserLoggedManager, MyHV_NodeClientInterfaces::UsersPublicManager,
                                              MyHV_NodeClientInterfaces::UsersPublicStore, MyHV_NodeClientInterfaces::UsersPrivateStore>{}) {}

// MARK: - Paths

cloud::DatabaseReference MyHV_Users_NetworkManager::getUsersPath() const {
    // The tree below this node is users/<id>/public with details, status and counters, and
    // users/<id>/private with details, counters, conversations and posts. The builders put an id
    // into the path as given, so the methods that use them test it with isValidPathId beforehand.
    return root().child("users");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPublicPath(const std::string& userId) const {
    return getUsersPath().child(userId).child("public");
}
// The description of such a reference is also the key in the handler list. The synch methods and
// desynchUser must therefore build it through the same builder, or a registered handler is not
// found again.
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPublicDetailsPath(const std::string& userId) const {
    return getUserPublicPath(userId).child("details");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPublicStatusPath(const std::string& userId) const {
    return getUserPublicPath(userId).child("status");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPublicCountersPath(const std::string& userId) const {
    return getUserPublicPath(userId).child("counters");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivatePath(const std::string& userId) const {
    return getUsersPath().child(userId).child("private");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivateDetailsPath(const std::string& userId) const {
    return getUserPrivatePath(userId).child("details");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivateCountersPath(const std::string& userId) const {
    return getUserPrivatePath(userId).child("counters");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivateConversationsPath(const std::string& userId) const {
    return getUserPrivatePath(userId).child("conversations");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivateConversationPath(
    const std::string& userId, const std::string& conversationId) const {
    return getUserPrivateConversationsPath(userId).child(conversationId);
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivatePostsPath(const std::string& userId) const {
    return getUserPrivatePath(userId).child("posts");
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserPrivatePostPath(const std::string& userId,
                                                                           const std::string& postId) const {
    return getUserPrivatePostsPath(userId).child(postId);
}
cloud::DatabaseReference MyHV_Users_NetworkManager::getUserSearchPath(const std::string& userId) const {
    return getUsersSearchPath().child(userId);
}
// Search entries live in a branch of their own beside users, one per member id, so a search can
// order and filter them without loading the members' nodes. They are copies, which
// updateUserSearch has to rewrite when the public details change.
cloud::DatabaseReference MyHV_Users_NetworkManager::getUsersSearchPath() const {
    return root().child("users_search");
}

// MARK: - Public node

void MyHV_Users_NetworkManager::checkUser(const std::string& userId, PublicCompletion completion) {
    // Fetches the whole public node once, saves its three parts and hands the parsed record to the
    // completion. The record is handed over even when no manager is set to save it.
    MyHV_Utils::logCurrentMethod(kUsersClass + "checkUser");
    if (!isValidPathId(userId)) {
        if (completion) completion(nullptr, errorWithCode(0));
        return;
    }
    // The owner is taken now, not in the answer: the answer may come after the signed-in member
    // has changed, and the scope made from this value is what decides whether it may still be
    // saved.
    Owner owner = currentOwner();
    readOnce(getUserPublicPath(userId), kUsersClass + "CheckUser", userId,
             [this, owner, userId, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kUsersClass + "checkUser:response");
                 std::shared_ptr<MyHV_User_Public> user;
                 // Code 0 is the answer unless something better is found: it stays for a missing
                 // snapshot, for a scope that does not hold and for a value that cannot be used.
                 pf::Error error = errorWithCode(0);
                 {
                     // The inner block ends the scope before the completion runs, so the caller's
                     // code is not executed inside it.
                     OwnerScope scope(*this, owner, "checkUser");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     // A snapshot that holds null means the server answered and has no such
                     // member, which is told apart as 99. A request that brought no snapshot also
                     // leaves value null, so the snapshot has to be tested too.
                     if (scope && snapshot && value.is_null()) {
                         error = errorWithCode(99);
                     } else if (scope && snapshot && usableValue(value, "checkUser")) {
                         user = services().parseRecord<MyHV_User_Public>(value);
                         // owner is dereferenced only behind the scope test above. The own record
                         // goes to the manager that needs no id; for another member the id is
                         // passed along with each part.
                         if (userId == *owner) {
                             if (auto own = hook<UserLoggedManager>()) {
                                 own->saveUserPublicDetails(user->details());
                                 own->saveUserPublicStatus(user->status());
                                 own->saveUserPublicCounters(user->counters());
                             }
                         } else if (auto users = hook<UsersPublicManager>()) {
                             users->saveUserPublicDetails(user->details(), userId);
                             users->saveUserPublicStatus(user->status(), userId);
                             users->saveUserPublicCounters(user->counters(), userId);
                         }
                     }
                 }
                 if (!completion) return;
                 // Exactly one of the two is given: a user without an error, or an error without a
                 // user. checkMyUserPublicWithCompletion relies on this when it uses the user
                 // without testing it.
                 if (user) {
                     completion(std::move(user), std::nullopt);
                 } else {
                     completion(nullptr, error);
                 }
             });
}

// Runs checkUser for the signed-in member and, when that succeeds, also rewrites the member's
// search entry from the details just read. This brings a search copy that had fallen behind back
// in line with the public node.
void MyHV_Users_NetworkManager::checkMyUserPublicWithCompletion(PublicCompletion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "checkMyUserPublicWithCompletion");
    Owner owner = currentOwner();
    if (!owner) {
        if (completion) completion(nullptr, errorWithCode(0));
        return;
    }
    // The answer can come after this client is gone. The weak pointer lets the lambda find that
    // out without keeping the client alive for the length of the request.
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    checkUser(*owner, [this, weak, owner, completion](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
        if (error) {
            if (completion) completion(nullptr, std::move(error));
            return;
        }
        // The details are taken out first because the next line moves the user into the completion
        // and leaves the local pointer empty.
        auto details = user->details();
        if (completion) completion(std::move(user), std::nullopt);
        // The client is looked up after the completion, whose code may have dropped the last
        // reference to it. The search write has no one waiting for it, hence the empty completion.
        if (weak.lock()) updateUserSearch(details, *owner, {});
    });
}

// Starts the three observers of one member's public node. They are separate so that a change of
// the status, for example, does not bring the details and counters along with it.
void MyHV_Users_NetworkManager::synchUser(const std::string& userId) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUser");
    // synchUserCounters takes the same lock again on this thread, so synchObject has to stay a
    // recursive mutex. Holding it here keeps desynchUser from running between the three starts.
    std::lock_guard lock(synchObject);
    synchUserStatus(userId);
    synchUserCounters(userId);
    synchUserDetails(userId);
}

void MyHV_Users_NetworkManager::synchUserStatus(const std::string& userId) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserStatus");
    if (!isValidPathId(userId)) return;
    Owner owner = currentOwner();
    auto ref = getUserPublicStatusPath(userId);
    // A value observer delivers the current node when it starts and the whole node again after a
    // change, so no separate first read is needed here, unlike for the counters. The first ref is
    // the place to register under, the second is what is observed.
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                kUsersClass + "synchUserStatus UserID " + userId,
                [this, owner, userId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserStatus:response");
                    OwnerScope scope(*this, owner, "synchUserStatus");
                    pf::Json value = snapshot.value();
                    // The scope is tested before owner is dereferenced below. A value that cannot
                    // be used, such as a removed node, neither overwrites the stored status nor
                    // posts an event.
                    if (!scope || !usableValue(value, "synchUserStatus")) return;
                    auto status = services().parseRecord<MyHV_User_Public_Status>(value);
                    if (userId == *owner) {
                        if (auto own = hook<UserLoggedManager>()) own->saveUserPublicStatus(status);
                    } else if (auto users = hook<UsersPublicManager>()) {
                        users->saveUserPublicStatus(status, userId);
                    }
                    // Posted after the save, so that a listener reading the stored member on this
                    // event finds the new status.
                    postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_STATUS, userId);
                });
}

// Works like synchUserStatus, with one addition: for members whose last details update was
// reported as failed, it also carries the details the server sends over to the search entry.
void MyHV_Users_NetworkManager::synchUserDetails(const std::string& userId) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserDetails");
    if (!isValidPathId(userId)) return;
    Owner owner = currentOwner();
    auto ref = getUserPublicDetailsPath(userId);
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                kUsersClass + "synchUserDetails UserId " + userId,
                [this, owner, userId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserDetails:response");
                    OwnerScope scope(*this, owner, "synchUserDetails");
                    pf::Json value = snapshot.value();
                    if (!scope || !usableValue(value, "synchUserDetails")) return;
                    auto details = services().parseRecord<MyHV_User_Public_Details>(value);
                    if (userId == *owner) {
                        if (auto own = hook<UserLoggedManager>()) own->saveUserPublicDetails(details);
                    } else if (auto users = hook<UsersPublicManager>()) {
                        users->saveUserPublicDetails(details, userId);
                    }
                    bool follows;
                    {
                        // The lock covers only the lookup. It is released before updateUserSearch,
                        // so the write and whatever its answer triggers do not run under it;
                        // updateUserPublicDetails changes the same set under the same mutex.
                        std::lock_guard lock(searchCopyFollowsMutex_);
                        follows = searchCopyFollows_.count(userId) > 0;
                    }
                    // The id stays in the set after this write, so later details also reach the
                    // search entry, until an update of the details is reported as taken.
                    if (follows) updateUserSearch(details, userId, {});
                    postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_DETAILS, userId);
                });
}

// Gets the counters in two steps: one read of the whole node, then an observer that delivers
// single counters as they change. Both end in saveCounters, so saving and the event are the same
// for either way.
void MyHV_Users_NetworkManager::synchUserCounters(const std::string& userId) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserCounters");
    if (!isValidPathId(userId)) return;
    std::lock_guard lock(synchObject);
    auto ref = getUserPublicCountersPath(userId);
    // The list is asked first because the read below would otherwise be repeated on a second call,
    // even though the observer is already registered. The lock above keeps the test and the
    // registration together.
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_UPDATE)) return;
    Owner owner = currentOwner();
    const std::string cancelLabel = kUsersClass + "synchUserCounters userId " + userId;

    // Must be called only while an OwnerScope holds, since it dereferences owner. It captures by
    // value because both answers arrive after this method has returned.
    auto saveCounters = [this, owner, userId](const std::shared_ptr<MyHV_User_Public_Counters>& counters) {
        if (userId == *owner) {
            if (auto own = hook<UserLoggedManager>()) own->saveUserPublicCounters(counters);
        } else if (auto users = hook<UsersPublicManager>()) {
            users->saveUserPublicCounters(counters, userId);
        }
        postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PUBLIC_COUNTERS, userId);
    };

    // The observer below reports changes only. Without this read, counters that do not change
    // after the start would never be brought in by this method.
    readOnce(ref, cancelLabel, "",
             [this, owner, saveCounters](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserCounters:response");
                 OwnerScope scope(*this, owner, "synchUserCounters");
                 if (!scope || !snapshot) return;
                 pf::Json value = snapshot->value();
                 if (!usableValue(value, "synchUserCounters")) return;
                 saveCounters(services().parseRecord<MyHV_User_Public_Counters>(value));
             });

    // A snapshot here is one counter, not the node: its key is the counter's name and its value
    // the new number.
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [this, owner, userId, saveCounters](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchUserCounters:response2");
                    OwnerScope scope(*this, owner, "synchUserCounters");
                    if (!scope) return;
                    // The stored counters are read, changed in one place and saved as a whole.
                    // Without the lock, two changes handled at once could both start from the same
                    // stored set, and the later save would undo the earlier one. The scope comes
                    // first and this lock second, as in synchMyUserPrivateCounters; keep that
                    // order.
                    std::lock_guard counterLock(publicCounterSynch_);
                    auto store = hook<UsersPublicStore>();
                    auto stored = store ? store->getUserPublicById(userId) : nullptr;
                    pf::Json value = snapshot.value();
                    if (value.is_null()) return;
                    // One counter alone does not make a full set, so without a stored member the
                    // change is dropped rather than saved with the other counters missing. The
                    // first read brings the whole set.
                    if (!stored) {
                        pf::logLine("synchUserCounters: member " + userId + " is not stored, change skipped");
                        return;
                    }
                    // A stored member without counters starts from a new record. With 4 messages
                    // sent and 2 posts created stored, a change of counter_post_created to 3 saves
                    // 4 and 3.
                    auto counters =
                        stored->counters() ? stored->counters() : services().makeRecord<MyHV_User_Public_Counters>();
                    counters->setSingleCounter(snapshot.key(), value);
                    // What is saved is a new record built from the dictionary, not the object
                    // reached through the stored member.
                    saveCounters(services().parseRecord<MyHV_User_Public_Counters>(
                        counters->getDictionary(MyHV_Mode::Database)));
                });
}

// Starts the public observers for the signed-in member; with nobody signed in it only logs, as
// there is no completion to answer.
void MyHV_Users_NetworkManager::synchMyUserPublic() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPublic");
    Owner owner = currentOwner();
    if (!owner) {
        pf::logLine("synchMyUserPublic: nobody is signed in");
        return;
    }
    synchUser(*owner);
}

// Takes the member's three handlers out of the list, using the paths and the handler type they
// were registered with. Afterwards synchUserCounters finds no handler for the path and starts
// again with its first read.
void MyHV_Users_NetworkManager::desynchUser(const std::string& userId) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "desynchUser");
    if (!isValidPathId(userId)) return;
    // The same lock as in synchUser, so the three handlers of a member are removed without a start
    // of observers coming in between.
    std::lock_guard lock(synchObject);
    for (const auto& ref :
         {getUserPublicDetailsPath(userId), getUserPublicStatusPath(userId), getUserPublicCountersPath(userId)}) {
        MyHV_NetworkManager::removeHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_UPDATE);
    }
}

// MARK: - Public writes

void MyHV_Users_NetworkManager::write(const cloud::DatabaseReference& ref, const pf::Json& dictionary,
                                      const char* label, Completion completion) {
    // The common way out for updates: it sends the dictionary to the path, logs the answer under
    // the given label and passes the error on, if there is one. The label is copied into a string
    // because the answer comes later. A null completion is allowed.
    std::string responseLabel = kUsersClass + label + ":response";
    updateChildValuesOnRef(ref, dictionary, [responseLabel, completion](pf::OptError error, cloud::DatabaseReference) {
        MyHV_Utils::logCurrentMethod(responseLabel);
        if (completion) completion(std::move(error));
    });
}

void MyHV_Users_NetworkManager::createUserPublic(const std::shared_ptr<MyHV_User_Public>& user,
                                                 const std::string& userId, Completion completion) {
    // Writes the public node in the form meant for creation, then rewrites the search entry from
    // the same details. updateUserPublic does the same with the update form, so the two differ
    // only in the dictionary mode.
    MyHV_Utils::logCurrentMethod(kUsersClass + "createUserPublic");
    if (!user || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    // The details are held by the lambda itself, so the search entry can still be written when the
    // caller has let go of the user by the time the answer comes.
    auto details = user->details();
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    write(getUserPublicPath(userId), user->getDictionary(MyHV_Mode::ServerCreation), "createUserPublic",
          [this, weak, details, userId, completion](pf::OptError error) {
              // The caller is answered before the search write is sent, so the answer speaks for
              // the public node alone and says nothing about the search entry.
              if (completion) completion(std::move(error));
              if (weak.lock()) updateUserSearch(details, userId, {});
          });
}

void MyHV_Users_NetworkManager::updateUserPublic(const std::shared_ptr<MyHV_User_Public>& user,
                                                 const std::string& userId, Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPublic");
    if (!user || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    auto details = user->details();
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    // The same sequence as in createUserPublic, with the update form of the record: write, answer
    // the caller, then bring the search entry in line.
    write(getUserPublicPath(userId), user->getDictionary(MyHV_Mode::ServerUpdate), "updateUserPublic",
          [this, weak, details, userId, completion](pf::OptError error) {
              if (completion) completion(std::move(error));
              if (weak.lock()) updateUserSearch(details, userId, {});
          });
}

void MyHV_Users_NetworkManager::updateUserPublicDetails(const std::shared_ptr<MyHV_User_Public_Details>& details,
                                                        const std::string& userId, Completion completion) {
    // Writes the details through updateTogether instead of write, and decides from the answer who
    // brings the search entry up to date: this method after a success, the details observer after
    // a failure.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPublicDetails");
    if (!details || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    std::weak_ptr<MyHV_NodeClient> weak = weak_from_this();
    // The network manager can be missing when this is called. Nothing is sent then and the caller
    // gets code 0; the set of members whose search entry follows the observer stays as it was.
    auto network = this->network();
    if (!network) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    // As one update of its own: while unanswered, the own observers show what the server holds, not the change.
    network->updateTogether({{getUserPublicDetailsPath(userId), details->getDictionary(MyHV_Mode::ServerUpdate)}},
          [this, weak, details, userId, completion](pf::OptError error) {
              MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPublicDetails:response");
              // The search entry follows a change the server has taken; told failed, what it took after all
              // reaches it through the details observer.
              bool taken = !error;
              if (completion) completion(std::move(error));
              // With the client gone there is neither a set to change nor a way to write, so this
              // comes before the mutex is touched.
              if (!weak.lock()) return;
              {
                  // A failure puts the id into the set, and the next details that synchUserDetails
                  // receives are copied to the search entry. A later success takes the id out
                  // again, and the entry is written below from the details just taken. Repeated
                  // failures change nothing more, as an id is in the set at most once.
                  std::lock_guard lock(searchCopyFollowsMutex_);
                  if (taken) searchCopyFollows_.erase(userId);
                  else searchCopyFollows_.insert(userId);
              }
              if (taken) updateUserSearch(details, userId, {});
          });
}

void MyHV_Users_NetworkManager::updateUserPublicStatus(const std::shared_ptr<MyHV_User_Public_Status>& status,
                                                       const std::string& userId, Completion completion) {
    // Only the status node is written, and no search entry follows, since that entry is made from
    // the public details alone.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPublicStatus");
    if (!status || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPublicStatusPath(userId), status->getDictionary(MyHV_Mode::ServerUpdate), "updateUserPublicStatus",
          std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserSearch(const std::shared_ptr<MyHV_User_Public_Details>& details,
                                                 const std::string& userId, Completion completion) {
    // Replaces the fields of the member's search entry with those the details give for searching.
    // Here missing details are answered with code 0, so callers can pass on what a record holds
    // without testing it first.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserSearch");
    if (!details || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserSearchPath(userId), details->getDictionaryForUserSearch(), "updateUserSearch", std::move(completion));
}

// One of the methods that send what the store holds for the signed-in member. withOwnRecord
// supplies the record and the id or answers code 0 itself, so a change has to be saved locally
// before this is called in order to be sent.
void MyHV_Users_NetworkManager::createMyUserPublicWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "createMyUserPublicWithCompletion");
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(), [](UserLoggedManager& own) { return own.getUserLoggedPublic(); },
        [this](auto user, const std::string& id, Completion done) { createUserPublic(user, id, std::move(done)); },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPublicWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPublicWithCompletion");
    // Differs from createMyUserPublicWithCompletion only in the method it hands the record to, and
    // through that in the dictionary mode.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(), [](UserLoggedManager& own) { return own.getUserLoggedPublic(); },
        [this](auto user, const std::string& id, Completion done) { updateUserPublic(user, id, std::move(done)); },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPublicStatusWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPublicStatusWithCompletion");
    // Needs a stored status: without one the caller gets code 0. setOnline is the way that also
    // works for a member who has none.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(),
        [](UserLoggedManager& own) { return own.getUserLoggedPublicStatus(); },
        [this](auto status, const std::string& id, Completion done) {
            updateUserPublicStatus(status, id, std::move(done));
        },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPublicDetailsWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPublicDetailsWithCompletion");
    // Goes through updateUserPublicDetails, so the handling of the search entry after a success or
    // a failure applies to this call as well.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(),
        [](UserLoggedManager& own) { return own.getUserLoggedPublicDetails(); },
        [this](auto details, const std::string& id, Completion done) {
            updateUserPublicDetails(details, id, std::move(done));
        },
        std::move(completion));
}

// Sends the own status so that the server stamps it. There is no completion: without an owner it
// logs and returns, and the outcome of the write is not passed to anyone.
void MyHV_Users_NetworkManager::setOnline() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "setOnline");
    Owner owner = currentOwner();
    if (!owner) {
        pf::logLine("setOnline: nobody is signed in");
        return;
    }
    // The stored status is preferred so that its other fields go out as they are; a missing
    // manager is treated like a missing status.
    auto own = hook<UserLoggedManager>();
    auto status = own ? own->getUserLoggedPublicStatus() : nullptr;
    // The stamp is the server's time whatever is stored, so a member without a stored status is stamped too.
    if (!status) status = services().makeRecord<MyHV_User_Public_Status>();
    updateUserPublicStatus(status, *owner, [](pf::OptError) {});
}

// Shared by the counter methods below. isPublic picks the public or the private counters node, key
// the child in it, and value is what is added, not the new total. The label is used for logging
// only.
void MyHV_Users_NetworkManager::addToOwnCounter(bool isPublic, const char* key, std::int32_t value, const char* label) {
    MyHV_Utils::logCurrentMethod(kUsersClass + label);
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner)) {
        pf::logLine(std::string(label) + ": nobody is signed in");
        return;
    }
    // The addition is left to addValueToCounter on the single child, so this method neither needs
    // the stored counters nor changes them. The stored ones follow when the counters observer
    // reports the new number.
    auto counters = isPublic ? getUserPublicCountersPath(*owner) : getUserPrivateCountersPath(*owner);
    addValueToCounter(counters.child(key), value);
}

void MyHV_Users_NetworkManager::addPublicMessageSentWithCompletion(Completion) {
    addToOwnCounter(true, "counter_public_messages_sent", 1, "addPublicMessageSentWithCompletion");
}

void MyHV_Users_NetworkManager::addPublicPostCreatedWithCompletion(Completion) {
    addToOwnCounter(true, "counter_post_created", 1, "addPublicPostCreatedWithCompletion");
}

// Adds a length of time, not an event: a stream of 90 seconds is passed as 90 and raises the
// counter by 90, where the two methods above add 1.
void MyHV_Users_NetworkManager::addPublicLivestreaming(std::int32_t seconds, Completion) {
    addToOwnCounter(true, "counter_public_livestreaming_seconds", seconds, "addPublicLivestreaming");
}

// MARK: - Private node

void MyHV_Users_NetworkManager::checkUserPrivate(const std::string& userId, PrivateCompletion completion) {
    // Fetches the whole private node once. The answers follow the same scheme as in checkUser, but
    // storing differs: own data goes part by part to the manager, and another member's raw value
    // goes to the private store.
    MyHV_Utils::logCurrentMethod(kUsersClass + "checkUserPrivate");
    if (!isValidPathId(userId)) {
        if (completion) completion(nullptr, errorWithCode(0));
        return;
    }
    // As in checkUser, the owner belongs to the moment of the request and is tested when the
    // answer arrives, before private data is saved.
    Owner owner = currentOwner();
    readOnce(getUserPrivatePath(userId), kUsersClass + "checkUserPrivate", userId,
             [this, owner, userId, completion](std::optional<cloud::DataSnapshot> snapshot, pf::OptError) {
                 MyHV_Utils::logCurrentMethod(kUsersClass + "checkUserPrivate:response");
                 std::shared_ptr<MyHV_User_Private> user;
                 pf::Error error = errorWithCode(0);
                 {
                     OwnerScope scope(*this, owner, "checkUserPrivate");
                     pf::Json value = snapshot ? snapshot->value() : pf::Json();
                     // Again 99 stands for a node the server does not have, and 0, set above, for
                     // an answer that is missing, cannot be used or belongs to another sign-in.
                     if (scope && snapshot && value.is_null()) {
                         error = errorWithCode(99);
                     } else if (scope && snapshot && usableValue(value, "checkUserPrivate")) {
                         user = services().parseRecord<MyHV_User_Private>(value);
                         if (userId == *owner) {
                             if (auto own = hook<UserLoggedManager>()) {
                                 // Read pointers another device moved while this one was away: what they
                                 // passed is read here too, as when a move comes while it listens.
                                 std::vector<std::string> moved;
                                 // The comparison has to come before the saves below. Once the
                                 // server's memberships are stored, the stored pointers are no
                                 // longer behind, and no move would be found.
                                 for (const auto& membership : user->conversations()->snapshot()) {
                                     const std::string id = MyHV_Json::text(membership->conversationId());
                                     if (movesReadPointer(*membership, own->getUserLoggedPrivateConversation(id)))
                                         moved.push_back(id);
                                 }
                                 // The parts are saved first and the messages handled after, so
                                 // that the moved pointers are already stored when
                                 // readStoredUpToPointer is called for their conversations.
                                 own->saveUserPrivateDetails(user->details());
                                 own->saveUserPrivateCounters(user->counters());
                                 own->saveUserPrivateConversations(user->conversations());
                                 own->saveUserPrivatePosts(user->posts());
                                 if (auto messages = hook<MyHV_NodeClientInterfaces::MessagesManager>())
                                     for (const auto& id : moved) messages->readStoredUpToPointer(id);
                             }
                         } else if (auto store = hook<UsersPrivateStore>()) {
                             // The store merges the raw value and returns the stored record, which
                             // then takes the place of the parsed one. If it returns nothing, the
                             // caller still gets the record parsed from the answer.
                             if (auto stored = store->insertUpdateUserPrivate(userId, value)) user = stored;
                         }
                     }
                 }
                 if (!completion) return;
                 if (user) {
                     // The completion runs after the block with the scope has ended, and it gets a
                     // user or an error, not both.
                     completion(std::move(user), std::nullopt);
                 } else {
                     completion(nullptr, error);
                 }
             });
}

// Supplies the signed-in member's id to checkUserPrivate. Nothing is sent without an owner, and
// the caller is then told code 0.
void MyHV_Users_NetworkManager::checkMyUserPrivateWithCompletion(PrivateCompletion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "checkMyUserPrivateWithCompletion");
    Owner owner = currentOwner();
    if (!owner) {
        if (completion) completion(nullptr, errorWithCode(0));
        return;
    }
    checkUserPrivate(*owner, std::move(completion));
}

void MyHV_Users_NetworkManager::synchMyUserPrivate() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivate");
    // Each observer is started only when the registry holds none for its path, so a second call in the same
    // session leaves no second observer that logout could not remove.
    std::lock_guard lock(synchObject);
    // The conversations and posts methods take synchObject again on this thread, so this too needs
    // the mutex to be recursive. The four observers are independent, and each method returns by
    // itself when nobody is signed in.
    synchMyUserPrivatePosts();
    synchMyUserPrivateConversations();
    synchMyUserPrivateDetails();
    synchMyUserPrivateCounters();
}

void MyHV_Users_NetworkManager::synchMyUserPrivateDetails() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateDetails");
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner)) return;
    // The id is copied beside owner so that the path, the log label and the answer use the same
    // member, even if another one signs in before the answer arrives.
    const std::string userId = *owner;
    auto ref = getUserPrivateDetailsPath(userId);
    observeOnce(ref, ref, cloud::DataEventType::Value, MyHV_HANDLER_TYPE_UPDATE,
                kUsersClass + "synchUserPrivateDetails UserID " + userId,
                [this, owner, userId](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateDetails:response");
                    OwnerScope scope(*this, owner, "synchMyUserPrivateDetails");
                    pf::Json value = snapshot.value();
                    // An unusable value ends here without an event, so the stored details stay as
                    // they were.
                    if (!scope || !usableValue(value, "synchMyUserPrivateDetails")) return;
                    if (userId == *owner) {
                        if (auto own = hook<UserLoggedManager>()) {
                            own->saveUserPrivateDetails(services().parseRecord<MyHV_User_Private_Details>(value));
                        }
                    } else if (auto store = hook<UsersPrivateStore>()) {
                        store->insertUpdateUserPrivateDetails(userId, value);
                    }
                    postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_DETAILS, userId);
                });
}

// Observes single private counters as they change. There is no first read here, unlike in
// synchUserCounters: the whole set of private counters is brought in by checkUserPrivate.
void MyHV_Users_NetworkManager::synchMyUserPrivateCounters() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateCounters");
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner)) return;
    const std::string userId = *owner;
    auto ref = getUserPrivateCountersPath(userId);
    observeOnce(
        ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE,
        kUsersClass + "synchUserPrivateCounters UserID " + userId,
        [this, owner, userId](const cloud::DataSnapshot& snapshot) {
            MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateCounters:response");
            OwnerScope scope(*this, owner, "synchMyUserPrivateCounters");
            if (!scope) return;
            // Guards the same read, change and save sequence as in synchUserCounters, but with a
            // mutex of its own, as private and public counters are stored separately and need not
            // wait for each other.
            std::lock_guard counterLock(privateCounterSynch_);
            auto store = hook<UsersPrivateStore>();
            auto stored = store ? store->getUserPrivateById(userId) : nullptr;
            pf::Json value = snapshot.value();
            if (value.is_null()) return;
            // The changed counter is set into the stored set, so without a stored member there is
            // nothing to set it into, and the change is only logged.
            if (!stored) {
                pf::logLine("synchMyUserPrivateCounters: member " + userId + " is not stored, change skipped");
                return;
            }
            auto counters =
                stored->counters() ? stored->counters() : services().makeRecord<MyHV_User_Private_Counters>();
            // The snapshot's key names the counter. The other counters keep their stored numbers
            // and are saved along with it.
            counters->setSingleCounter(snapshot.key(), value);
            pf::Json dictionary = counters->getDictionary(MyHV_Mode::Database);
            if (userId == *owner) {
                if (auto own = hook<UserLoggedManager>()) {
                    own->saveUserPrivateCounters(services().parseRecord<MyHV_User_Private_Counters>(dictionary));
                }
            } else {
                store->insertUpdateUserPrivateCounters(userId, dictionary);
            }
            postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_COUNTERS, userId);
        });
}

// Uses two observers on the same path: one for memberships that change, and one for memberships
// newer than those stored. Both pass through apply, and they are registered under different
// handler types so that one does not count as the other.
void MyHV_Users_NetworkManager::synchMyUserPrivateConversations() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateConversations");
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner)) return;
    const std::string userId = *owner;
    std::lock_guard lock(synchObject);
    auto ref = getUserPrivateConversationsPath(userId);
    const std::string cancelLabel = kUsersClass + "synchUserPrivateConversations UserID " + userId;

    // Handles one membership: save it, let the messages follow a moved read pointer, then post the
    // event with the conversation id. The captures are copies, as both observers keep using it
    // after this method has returned.
    auto apply = [this, owner, userId](const cloud::DataSnapshot& snapshot) {
        OwnerScope scope(*this, owner, "synchMyUserPrivateConversations");
        pf::Json value = snapshot.value();
        if (!scope || !usableValue(value, "synchMyUserPrivateConversations")) return;
        auto membership = services().parseRecord<MyHV_User_Private_Conversation>(value);
        std::string conversationId = MyHV_Json::text(membership->conversationId());
        if (userId == *owner) {
            auto own = hook<UserLoggedManager>();
            // The one stored membership, not the whole list: this runs for every membership the server sends.
            const bool moved =
                movesReadPointer(*membership, own ? own->getUserLoggedPrivateConversation(conversationId) : nullptr);
            // The move was worked out above, before this save; afterwards the stored pointer
            // equals the incoming one and the comparison would give false.
            if (own) own->saveUserPrivateConversation(membership);
            // Read on another device: what the pointer has passed is read here too, before the counters
            // hear of the change.
            auto messages = hook<MyHV_NodeClientInterfaces::MessagesManager>();
            if (moved && messages) messages->readStoredUpToPointer(conversationId);
        } else if (auto store = hook<UsersPrivateStore>()) {
            store->insertUpdateUserPrivateConversation(userId, conversationId, value);
        }
        postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_CONVERSATIONS, userId, conversationId);
    };
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateConversations:response");
                    apply(snapshot);
                });
    // If the second observer is registered already, the store need not be asked for the newest
    // timestamp. The lock taken above keeps this test and the registration below together.
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_ADDED)) return;
    auto store = hook<UsersPrivateStore>();
    // The query begins just after the newest stored entry, so a long list is not sent again at
    // each start. With 1700 stored it asks for timestamp_update from 1701 on; with nothing stored,
    // or no store, it asks from 1 on.
    std::int64_t newest = store ? store->getUserPrivateConversationMaxTimestamp(userId) : 0;
    observeOnce(ref, ref.queryOrderedByChild("timestamp_update").queryStartingAtValue(newest + 1),
                cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel,
                [this, apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivateConversations:response2");
                    auto own = hook<UserLoggedManager>();
                    auto all = own ? own->getUserLoggedPrivateConversations() : nullptr;
                    // An older membership that gets a new stamp also enters the query's range and
                    // arrives here as added. For example, with the newest at 1700, one updated at
                    // 1800 reaches the change observer and this one. If the first has saved 1800,
                    // it is skipped here, and the event is not posted twice.
                    if (!alreadyStored(all ? all->getConversationById(snapshot.key()) : nullptr, snapshot))
                        apply(snapshot);
                });
}

// Works with two observers like synchMyUserPrivateConversations, for the member's own flags on
// posts. There is no read pointer to follow here, so a change is only saved and announced.
void MyHV_Users_NetworkManager::synchMyUserPrivatePosts() {
    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivatePosts");
    Owner owner = currentOwner();
    if (!owner || !isValidPathId(*owner)) return;
    const std::string userId = *owner;
    std::lock_guard lock(synchObject);
    auto ref = getUserPrivatePostsPath(userId);
    const std::string cancelLabel = kUsersClass + "synchUserPrivatePosts UserID " + userId;

    auto apply = [this, owner, userId](const cloud::DataSnapshot& snapshot) {
        OwnerScope scope(*this, owner, "synchMyUserPrivatePosts");
        pf::Json value = snapshot.value();
        // The flags are saved and announced only under a valid scope and with a usable value; the
        // scope test also comes before owner is dereferenced.
        if (!scope || !usableValue(value, "synchMyUserPrivatePosts")) return;
        auto flags = services().parseRecord<MyHV_User_Private_Post>(value);
        if (userId == *owner) {
            if (auto own = hook<UserLoggedManager>()) own->saveUserPrivatePost(flags);
        } else if (auto store = hook<UsersPrivateStore>()) {
            store->insertUpdateUserPrivatePost(userId, MyHV_Json::text(flags->postId()), value);
        }
        // The event names the member but not the post, so a listener learns that some post flags
        // changed and has to look up which.
        postUserEvent(services(), MyHV_Events::MyHV_EVENT_USER_UPDATED_PRIVATE_POSTS, userId);
    };
    observeOnce(ref, ref, cloud::DataEventType::ChildChanged, MyHV_HANDLER_TYPE_UPDATE, cancelLabel,
                [apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivatePosts:response");
                    apply(snapshot);
                });
    // The same early return as for the conversations: a registered added-observer makes the
    // question to the store below unnecessary.
    if (MyHV_NetworkManager::getHandlerFromList(handlers, ref.description(), MyHV_HANDLER_TYPE_ADDED)) return;
    auto store = hook<UsersPrivateStore>();
    std::int64_t newest = store ? store->getUserPrivatePostMaxTimestamp(userId) : 0;
    // Starts after the newest stored timestamp_update, so 0 for an empty store asks for entries
    // from 1 on. The order by timestamp_update is what makes the start value apply to that field.
    observeOnce(ref, ref.queryOrderedByChild("timestamp_update").queryStartingAtValue(newest + 1),
                cloud::DataEventType::ChildAdded, MyHV_HANDLER_TYPE_ADDED, cancelLabel,
                [this, apply](const cloud::DataSnapshot& snapshot) {
                    MyHV_Utils::logCurrentMethod(kUsersClass + "synchMyUserPrivatePosts:response2");
                    auto own = hook<UserLoggedManager>();
                    auto all = own ? own->getUserLoggedPrivatePosts() : nullptr;
                    // The key of the entry is the post id. A post the change observer has already
                    // stored with the same or a newer stamp is passed over.
                    if (!alreadyStored(all ? all->getPostById(snapshot.key()) : nullptr, snapshot)) apply(snapshot);
                });
}

// MARK: - Private writes

void MyHV_Users_NetworkManager::updateUserPrivate(const std::shared_ptr<MyHV_User_Private>& user,
                                                  const std::string& userId, Completion completion) {
    // Sends the private node in its update form. No search entry is touched by the private writes,
    // since it is built from public details only.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivate");
    if (!user || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivatePath(userId), user->getDictionary(MyHV_Mode::ServerUpdate), "updateUserPrivate",
          std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserPrivateDetails(const std::shared_ptr<MyHV_User_Private_Details>& details,
                                                         const std::string& userId, Completion completion) {
    // Writes the details child alone, so a change of the private details is sent without the
    // conversations and posts lists.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivateDetails");
    if (!details || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivateDetailsPath(userId), details->getDictionary(MyHV_Mode::ServerUpdate),
          "updateUserPrivateDetails", std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserPrivatePosts(const std::shared_ptr<MyHV_User_Private_Posts>& posts,
                                                       const std::string& userId, Completion completion) {
    // Sends the whole set of post flags at the level of the list. For one post,
    // updateUserPrivatePost writes one level deeper and sends that entry alone.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivatePosts");
    if (!posts || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivatePostsPath(userId), posts->getDictionary(MyHV_Mode::ServerUpdate), "updateUserPrivatePosts",
          std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserPrivatePost(const std::shared_ptr<MyHV_User_Private_Post>& post,
                                                      const std::string& userId, Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivatePost");
    // The path needs the id held in the record itself. A missing post gives an empty id, so the
    // isValidPathId test below also has to take the place of a null test: post is dereferenced
    // right after it.
    std::string postId = post ? MyHV_Json::text(post->postId()) : "";
    if (!isValidPathId(postId) || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivatePostPath(userId, postId), post->getDictionary(MyHV_Mode::ServerUpdate), "updateUserPrivatePost",
          std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserPrivateConversations(
    const std::shared_ptr<MyHV_User_Private_Conversations>& conversations, const std::string& userId,
    Completion completion) {
    // Sends the set of memberships at the level of the list; updateUserPrivateConversation is the
    // counterpart for a single one.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivateConversations");
    if (!conversations || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivateConversationsPath(userId), conversations->getDictionary(MyHV_Mode::ServerUpdate),
          "updateUserPrivateConversations", std::move(completion));
}

void MyHV_Users_NetworkManager::updateUserPrivateConversation(
    const std::shared_ptr<MyHV_User_Private_Conversation>& conversation, const std::string& userId,
    Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateUserPrivateConversation");
    // Follows the same rule as updateUserPrivatePost: the id comes from the record, a missing
    // record gives an empty id, and the test of the id stands between that and the use of the
    // pointer.
    std::string conversationId = conversation ? MyHV_Json::text(conversation->conversationId()) : "";
    if (!isValidPathId(conversationId) || !isValidPathId(userId)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    write(getUserPrivateConversationPath(userId, conversationId), conversation->getDictionary(MyHV_Mode::ServerUpdate),
          "updateUserPrivateConversation", std::move(completion));
}

// The private counterpart of updateMyUserPublicWithCompletion: it sends the stored private record
// of the signed-in member, or answers code 0 when there is none.
void MyHV_Users_NetworkManager::updateMyUserPrivateWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivateWithCompletion");
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(), [](UserLoggedManager& own) { return own.getUserLoggedPrivate(); },
        [this](auto user, const std::string& id, Completion done) { updateUserPrivate(user, id, std::move(done)); },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPrivateDetailsWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivateDetailsWithCompletion");
    // Reads only the stored details, so this works on the details record without loading the rest
    // of the private node.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(),
        [](UserLoggedManager& own) { return own.getUserLoggedPrivateDetails(); },
        [this](auto details, const std::string& id, Completion done) {
            updateUserPrivateDetails(details, id, std::move(done));
        },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPrivatePostsWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivatePostsWithCompletion");
    // Sends the stored flags of the member's posts together; updateMyUserPrivatePost takes one
    // record from the caller instead and does not read the store.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(),
        [](UserLoggedManager& own) { return own.getUserLoggedPrivatePosts(); },
        [this](auto posts, const std::string& id, Completion done) {
            updateUserPrivatePosts(posts, id, std::move(done));
        },
        std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPrivateConversationsWithCompletion(Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivateConversationsWithCompletion");
    // Sends the stored memberships together. As with the other methods built on withOwnRecord,
    // what goes out is the state of the store at the time of the call.
    withOwnRecord(
        hook<UserLoggedManager>(), currentOwner(),
        [](UserLoggedManager& own) { return own.getUserLoggedPrivateConversations(); },
        [this](auto conversations, const std::string& id, Completion done) {
            updateUserPrivateConversations(conversations, id, std::move(done));
        },
        std::move(completion));
}

// Sends the given record, not the stored one, under the signed-in member's id. The tests of the
// post and its id are left to updateUserPrivatePost.
void MyHV_Users_NetworkManager::updateMyUserPrivatePost(const std::shared_ptr<MyHV_User_Private_Post>& post,
                                                        Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivatePost");
    Owner owner = currentOwner();
    if (!owner) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    updateUserPrivatePost(post, *owner, std::move(completion));
}

void MyHV_Users_NetworkManager::updateMyUserPrivatePostChildren(const std::shared_ptr<MyHV_User_Private_Post>& post,
                                                                const std::vector<std::string>& keys,
                                                                Completion completion) {
    // Sends only chosen fields of the post's flags, so that fields the caller did not change are
    // not written back with values that may be older than the server's.
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivatePostChildren");
    Owner owner = currentOwner();
    std::string postId = post ? MyHV_Json::text(post->postId()) : "";
    // The id test again covers a missing post, whose id is empty, before post is dereferenced
    // below.
    if (!owner || !isValidPathId(postId) || !isValidPathId(*owner)) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    const pf::Json whole = post->getDictionary(MyHV_Mode::ServerUpdate);
    pf::Json children = pf::Json::object();
    // The values come from the update form of the record, and a key it does not have is skipped
    // without an error. A key given twice is still sent once.
    for (const std::string& key : keys)
        if (whole.contains(key)) children[key] = whole[key];
    // The stamp goes along whatever the keys are, since the added-query and alreadyStored go by it
    // on the member's other devices. Naming one field thus sends two, and an empty list of keys
    // sends the stamp alone.
    if (whole.contains("timestamp_update")) children["timestamp_update"] = whole["timestamp_update"];
    write(getUserPrivatePostPath(*owner, postId), children, "updateUserPrivatePost", std::move(completion));
}

// Sends the membership passed in under the signed-in member's id; a missing record or an unusable
// conversation id is answered by updateUserPrivateConversation.
void MyHV_Users_NetworkManager::updateMyUserPrivateConversation(
    const std::shared_ptr<MyHV_User_Private_Conversation>& conversation, Completion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "updateMyUserPrivateConversation");
    Owner owner = currentOwner();
    if (!owner) {
        if (completion) completion(errorWithCode(0));
        return;
    }
    updateUserPrivateConversation(conversation, *owner, std::move(completion));
}

// This and the two methods below pass false to addToOwnCounter, which selects the private counters
// node instead of the public one.
void MyHV_Users_NetworkManager::addPrivateMessageSentWithCompletion(Completion) {
    addToOwnCounter(false, "counter_private_messages_sent", 1, "addPrivateMessageSentWithCompletion");
}

void MyHV_Users_NetworkManager::addPrivateConversationCreatedWithCompletion(Completion) {
    addToOwnCounter(false, "counter_private_conversation_created", 1, "addPrivateConversationCreatedWithCompletion");
}

// As with public streams, the number of seconds is the amount added, so several streams add up in
// one counter.
void MyHV_Users_NetworkManager::addPrivateLivestreaming(std::int32_t seconds, Completion) {
    addToOwnCounter(false, "counter_private_livestreaming_seconds", seconds, "addPrivateLivestreaming");
}

// MARK: - Member search

void MyHV_Users_NetworkManager::getUsersWithKeyword(const std::string& keyword, SearchCompletion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "getUsersWithKeyword");
    // The text comparison in searchUserWithQuery is exact, so the keyword is lowered once here for
    // both the queries and the comparison; "Ann" is searched as "ann".
    const std::string lower = pf::unicode::toLower(keyword);
    // A query can be ordered by one field only, so there is one query per field. The completion is
    // called once for each, four times in all, and the same member can be in several answers, so
    // the caller has to merge them.
    for (const char* child : {"lastname", "firstname", "city", "specialization"}) {
        // The start value has no matching end, so a query returns up to ten entries from the
        // keyword onwards in that field's order, whether they contain it or not. A search for
        // "ann" by city can bring a member from "berlin", which is why the answers are filtered
        // afterwards.
        auto query =
            getUsersSearchPath().queryOrderedByChild(child).queryStartingAtValue(lower).queryLimitedToFirst(10);
        searchUserWithQuery(query, lower, completion);
    }
}

// Runs one query and keeps the ids of the entries in which a field contains the keyword. The
// keyword must already be in lower case, as it is compared as given.
void MyHV_Users_NetworkManager::searchUserWithQuery(const cloud::DatabaseQuery& query, const std::string& keyword,
                                                    SearchCompletion completion) {
    MyHV_Utils::logCurrentMethod(kUsersClass + "searchUserWithQuery");
    // The answer is small and stores nothing: it stays on the main queue.
    query.observeSingleEventOfType(
        cloud::DataEventType::Value,
        [keyword, completion](const cloud::DataSnapshot& snapshot) {
            MyHV_Utils::logCurrentMethod(kUsersClass + "searchUserWithQuery:response");
            pf::Json value = snapshot.value();
            // No entry from the query is reported as code 99, whereas entries of which none
            // matches give an empty list without an error.
            if (value.is_null()) {
                if (completion) completion(std::nullopt, errorWithCode(99));
                return;
            }
            std::vector<std::string> matches;
            // An empty keyword would be found in any text and so match whatever the query
            // returned; it gives an empty list instead.
            if (value.is_object() && !keyword.empty()) {
                for (const auto& [userId, entry] : value.items()) {
                    if (!entry.is_object()) continue;
                    // More fields are looked at than there are queries: affiliation can match here
                    // but has no query of its own. A match may lie anywhere in the text, so "ann"
                    // is also found in "joanna" if that entry is among those returned.
                    for (const char* field : {"firstname", "lastname", "city", "affiliation", "specialization"}) {
                        auto it = entry.find(field);
                        // A field that is missing or not text is passed over, and the entry can
                        // still match through another one.
                        if (it == entry.end() || !it->is_string()) continue;
                        if (it->get_ref<const std::string&>().find(keyword) != std::string::npos) {
                            matches.push_back(userId);
                            // One matching field is enough; leaving the loop keeps an id from
                            // being listed twice in the same answer.
                            break;
                        }
                    }
                }
            }
            if (completion) completion(std::move(matches), std::nullopt);
        },
        [completion](const pf::Error& error) {
            // The server's own description goes to the log only, and the caller gets code 0. The
            // list is then absent, not empty, which sets a failure apart from a search without
            // matches.
            pf::logLine("MyHV_Users_NetworkManager:searchUserWithQuery with error: " + error.description);
            if (completion) completion(std::nullopt, errorWithCode(0));
        });
}
