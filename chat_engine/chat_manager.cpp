/*
 * Holds one member's chat session together: the local stores, the picture cache and the handlers
 * that keep conversations, groups, contacts and presence in step with the database. startWithUser
 * sets the member, opens the stores and listens for the sign-in; once the matching account is
 * reported, signedIn starts presence, contacts, the host's services and, in groups mode, groups.
 * Conversation handlers are made on demand and kept by id. dispose takes all this down and also
 * runs before each start, so no handler passes from one member to the next. The group, contact,
 * push and photo calls talk to the server directly and hold handlers and caches weakly, because
 * their answers may arrive after the session has ended.
 */
#include "chat_engine/chat_manager.h"

#include <sys/utsname.h>

#include <cstdlib>

#include "chat_engine/chat_local.h"
#include "chat_engine/chat_profile.h"
#include "chat_engine/chat_service.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace chat {

namespace {
// Null until configure has run and again after resetInstance, so getInstance can return null.
// Returning a reference lets both replace the pointer in place.
std::shared_ptr<ChatManager>& defaultInstance() {
    static std::shared_ptr<ChatManager> instance;
    return instance;
}
}  // namespace

// The parameters are moved from, so the image cache is built from the members instead. Members are
// initialised in the order of their declaration, so info_ and services_ must be declared before
// imageCache_.
ChatManager::ChatManager(ChatInfo info, Services services)
    : info_(std::move(info)),
      services_(std::move(services)),
      store_(std::make_shared<ChatDB>()),
      groupsStore_(std::make_shared<ChatGroupsDB>()),
      contactsStore_(std::make_shared<ChatContactsDB>()),
      imageCache_(std::make_shared<ChatDiskImageCache>(services_.documentsFolder, info_)) {
    // Profile photos are read with the member's ID token; no other address gets it.
    auto base = profileBaseURL(info_, "");
    if (base) profileOrigin_ = pf::http::allowMediaFrom(*base);
    if (base && services_.auth) {
        // The cache keeps this callback, so a strong pointer would keep the auth client alive for
        // as long as the cache lives.
        std::weak_ptr<cloud::Auth> auth = services_.auth;
        imageCache_->setAuthorization(*base, [auth](std::function<void(std::optional<std::string>)> give) {
            auto a = auth.lock();
            // Without a signed-in user the request is answered at once with no token rather than
            // left waiting.
            if (!a || !a->currentUser()) return give(std::nullopt);
            a->getIDTokenForcingRefresh(false, [give](std::optional<std::string> token, pf::OptError) { give(token); });
        });
    }
}

ChatManager::~ChatManager() { dispose(); }

std::shared_ptr<ChatManager> ChatManager::configure(ChatInfo info, Services services) {
    auto& instance = defaultInstance();
    // Other holders of the shared pointer may keep the old manager alive, so its session is ended
    // explicitly instead of relying on the destructor.
    if (instance) instance->dispose();
    instance = std::make_shared<ChatManager>(std::move(info), std::move(services));
    return instance;
}

std::shared_ptr<ChatManager> ChatManager::getInstance() { return defaultInstance(); }

void ChatManager::resetInstance() {
    auto& instance = defaultInstance();
    if (instance) instance->dispose();
    instance.reset();
}

bool ChatManager::startWithUser(const ChatUser& member) {
    // Must come before loggedUser_ is set: dispose needs the previous member to remove its push
    // instance, and clears the field at its end.
    dispose();
    if (!member.userId) return false;
    loggedUser_ = member;
    // Each store is opened under the member's id. The first one that fails ends the start, before
    // any connection or sign-in listener is made.
    if (!store_->createDBWithName(*member.userId, services_.documentsFolder)) return false;
    if (!groupsStore_->createDBWithName(*member.userId, services_.documentsFolder)) return false;
    if (!contactsStore_->createDBWithName(*member.userId, services_.documentsFolder)) return false;
    if (!connectionStatus_ && services_.database) {
        connectionStatus_ = std::make_shared<ChatConnectionStatusHandler>(services_.database);
        connectionStatus_->connect();
    }
    startAuthStatusListner();
    return true;
}

void ChatManager::startAuthStatusListner() {
    // An existing listener is kept, so sign-ins are not reported twice.
    if (!services_.auth || authListener_) return;
    // The callback holds a plain this, so the listener has to be removed before the manager goes;
    // the destructor does that through dispose.
    authListener_ = services_.auth->addAuthStateDidChangeListener(
        [this](const std::optional<cloud::User>& account) { signedIn(account); });
}

// Runs for each reported change of the account. A sign-out only drops the listener: the handlers
// stay until dispose, and a later sign-in is noticed only after another startWithUser.
void ChatManager::signedIn(const std::optional<cloud::User>& account) {
    if (!account) {
        pf::logLine("Signed out.");
        if (authListener_) services_.auth->removeAuthStateDidChangeListener(*authListener_);
        authListener_.reset();
        return;
    }
    // Only the member that was started gets its services.
    if (!loggedUser_ || account->uid != loggedUser_->userId.value_or("")) return;
    pf::logLine("Signed in.");
    // The same account may be reported again. Contacts are then synchronised anew, but the host's
    // services must not be started a second time.
    if (servicesStarted_) {
        initContactsSynchronizer();
        return;
    }
    // dispose reads this flag to decide whether the host's services need to be disposed.
    servicesStarted_ = true;
    initPresenceHandler();
    initContactsSynchronizer();
    for (const auto& service : services_.signedInServices) service->start(*loggedUser_);
    if (info_.groupsMode) initGroupsHandler();
}

void ChatManager::initPresenceHandler() {
    if (presence_ || !loggedUser_ || !services_.database) return;
    presence_ = std::make_shared<ChatPresenceHandler>(services_.database, paths(), *loggedUser_);
    presence_->setupMyPresence();
}

// Creates the synchroniser once per session but starts it on each call, which is what a repeated
// sign-in report relies on. Without a member or a database it does nothing.
void ChatManager::initContactsSynchronizer() {
    if (!loggedUser_ || !services_.database) return;
    if (!contactsSync_) {
        contactsSync_ = std::make_shared<ChatContactsSynchronizer>(
            services_.database, contactsStore_, paths(), *loggedUser_,
            services_.defaults ? *services_.defaults : pf::UserDefaults::standard(), services_.contactsQuietTime);
        // A member's picture is the one its contact record names.
        std::weak_ptr<ChatDiskImageCache> cache = imageCache_;
        // A contact without a picture is passed on as an empty address instead of being skipped,
        // so the cache also hears when a picture has been taken away.
        contactsSync_->contactArrived = [cache](const ChatUser& contact) {
            if (auto c = cache.lock(); c && contact.userId) c->setProfileSource(*contact.userId, contact.imageurl.value_or(""));
        };
    }
    contactsSync_->startSynchro();
}

// Asks only the local store, then posts the answer to the main queue, whichever queue the store
// answers on, so the completion may touch the screen.
void ChatManager::getContactLocalDB(const std::string& userId,
                                    std::function<void(const std::optional<ChatUser>&)> completion) {
    contactsStore_->getContactByIdSyncronized(userId, [completion](const std::optional<ChatUser>& contact) {
        pf::mainQueue().async([completion, contact] {
            if (completion) completion(contact);
        });
    });
}

// Reads the contact record once from the server and does not put it into the local store. The
// completion gets nothing for a bad id, a missing database or a refused read, and in the first two
// cases it runs before this method returns.
void ChatManager::getUserInfoRemote(const std::string& userId,
                                    std::function<void(const std::optional<ChatUser>&)> completion) {
    pf::logLine("Get remote contact.");
    // The id becomes part of a database path, so an unsuitable one is turned away before the path
    // is built.
    if (!services_.database || !safeFileComponent(userId)) {
        if (completion) completion(std::nullopt);
        return;
    }
    services_.database->reference().child(paths().contactPath(userId)).observeSingleEventOfType(
        cloud::DataEventType::Value,
        [completion](const cloud::DataSnapshot& s) {
            auto contact = ChatContactsSynchronizer::contactFromSnapshotFactory(s);
            if (contact) {
                pf::logLine("FIREBASE CONTACT, id: " + contact->userId.value_or("") +
                            " firstname: " + contact->firstname.value_or("") + " fullname: " + contact->fullname());
            }
            if (completion) completion(contact);
        },
        [completion](const pf::Error& e) {
            pf::logLine(e.description);
            if (completion) completion(std::nullopt);
        });
}

void ChatManager::initGroupsHandler() {
    if (groupsHandler_ || !loggedUser_) return;
    groupsHandler_ = std::make_shared<ChatGroupsHandler>(services_.database, groupsStore_, paths(), *loggedUser_);
    // Stored groups are asked for before the connection is made, so that showing them need not
    // wait for the server. The conversation list is started in the same order.
    groupsHandler_->restoreGroupsFromDB();
    groupsHandler_->connect();
}

// Each step tests what it ends and clears it afterwards, so a second call, or one before any
// start, does nothing. The destructor, configure, resetInstance and startWithUser all count on
// that.
void ChatManager::dispose() {
    // Has to run while loggedUser_ is set, since the path of the push instance contains the
    // member's id. That is also why the member is cleared last.
    if (loggedUser_) removeInstanceId();
    if (conversationsHandler_) conversationsHandler_->dispose();
    conversationsHandler_.reset();
    for (auto& [id, handler] : handlers_) handler->dispose();
    handlers_.clear();
    if (authListener_ && services_.auth) services_.auth->removeAuthStateDidChangeListener(*authListener_);
    authListener_.reset();
    // Services that were never started are not disposed: a member may have been set without the
    // sign-in ever being reported.
    if (servicesStarted_) {
        for (const auto& service : services_.signedInServices) service->dispose();
    }
    servicesStarted_ = false;
    // Presence goes offline before the connection handler is taken down.
    if (presence_) presence_->goOffline();
    presence_.reset();
    if (connectionStatus_) connectionStatus_->dispose();
    connectionStatus_.reset();
    if (groupsHandler_) groupsHandler_->dispose();
    groupsHandler_.reset();
    // The next member gets a synchroniser of its own.
    if (contactsSync_) contactsSync_->dispose();
    contactsSync_.reset();
    loggedUser_.reset();
}

// Direct chats and groups share one map keyed by id. For an id already there the existing handler
// is returned, and the name and channel passed in are ignored. The result is null without a
// started member or for an empty id.
std::shared_ptr<ChatConversationHandler> ChatManager::handlerFor(const std::string& id, const std::string& name,
                                                                 const char* channel) {
    if (auto it = handlers_.find(id); it != handlers_.end()) return it->second;
    if (!loggedUser_ || id.empty()) return nullptr;
    auto handler = std::make_shared<ChatConversationHandler>(services_.database, store_, paths(), *loggedUser_, id,
                                                             name, channel, services_.documentsFolder, services_.storage);
    // Entered before the restore begins, so a request made meanwhile gets this handler and not a
    // second one.
    handlers_[id] = handler;
    // The stored messages arrive on the main queue; the screen draws them as they come.
    handler->restoreMessagesFromDB();
    return handler;
}

// A recipient without a user id becomes the empty id, for which handlerFor returns null.
std::shared_ptr<ChatConversationHandler> ChatManager::getConversationHandlerForRecipient(const ChatUser& recipient) {
    return handlerFor(recipient.userId.value_or(""), recipient.fullname(), kChannelDirect);
}

std::shared_ptr<ChatConversationHandler> ChatManager::getConversationHandlerForGroup(const std::string& groupId,
                                                                                     const std::string& name) {
    return handlerFor(groupId, name, kChannelGroup);
}

// Makes the list handler at the first call and returns the same one until dispose. It is null
// before a member is started, so callers must check it.
std::shared_ptr<ChatConversationsHandler> ChatManager::getAndStartConversationsHandler() {
    if (conversationsHandler_) return conversationsHandler_;
    if (!loggedUser_) return nullptr;
    conversationsHandler_ = std::make_shared<ChatConversationsHandler>(services_.database, store_, paths(), *loggedUser_);
    conversationsHandler_->restoreConversationsFromDB();
    conversationsHandler_->connect();
    return conversationsHandler_;
}

// The next request for this id builds a new handler and restores its messages from the store
// again.
void ChatManager::removeConversationHandler(const std::string& conversationId) {
    pf::logLine("Removing conversation handler with key: " + conversationId);
    handlers_.erase(conversationId);
}

// Takes the key of a new child without storing a value there. The key is meant for the groupId of
// a group, without which createGroup refuses it; it is empty when no member is started.
std::string ChatManager::newGroupId() const {
    if (!loggedUser_) return {};
    return services_.database->reference().child(paths().groupsPath(*loggedUser_->userId)).childByAutoId().key();
}

std::string ChatManager::groupCreationFailedText(const std::string& groupName) {
    return "Errore nella crazione del gruppo \"" + groupName + "\". Tocca per riprovare.";
}

// Puts the name in place of the first "%@" of the translated text, so "my team" appears as "My
// Team". A text without that mark is returned unchanged.
std::string ChatManager::groupCreatedMessage(const ChatGroup& group) {
    std::string format = ChatLocal::translate("You created the group");
    std::string name = capitalizedWords(group.name.value_or(""));
    auto at = format.find("%@");
    return at == std::string::npos ? format : format.replace(at, 2, name);
}

// Writes the whole group under the main groups path, then passes it to the groups handler if there
// is one. On failure a local conversation row takes its place, so the attempt stays visible in the
// list. The completion gets the group in each case, with an error if it failed.
void ChatManager::createGroup(const ChatGroup& group, GroupCompletion completion) {
    if (!loggedUser_ || !group.groupId) {
        if (completion) completion(group, pf::Error{"chat", 5, "no started member or no group id"});
        return;
    }
    std::string me = *loggedUser_->userId;
    pf::logLine("Creating firebase group with ID: " + *group.groupId);
    auto ref = services_.database->reference().child(paths().mainGroupsPath()).child(*group.groupId);
    // Taken when the write begins: a handler that does not exist yet gives an empty pointer here,
    // and the answer then skips that step even if one is made in the meantime.
    std::weak_ptr<ChatConversationsHandler> lists = conversationsHandler_;
    std::weak_ptr<ChatGroupsHandler> groups = groupsHandler_;
    std::weak_ptr<ChatDB> store = store_;
    ref.setValue(group.asDictionary(), [=](const pf::OptError& error, const cloud::DatabaseReference&) {
        if (error) {
            pf::logLine("Error creating group " + group.name.value_or("") + ": " + error->description);
            // This row goes into the local store only, under the id of the group that was not
            // created, and its text invites the user to tap and try again.
            ChatConversation failed;
            failed.conversationId = group.groupId;
            failed.key = group.groupId;
            failed.user = me;
            failed.recipient = "";
            failed.recipientFullname = group.name;
            failed.channel_type = kChannelGroup;
            failed.last_message_text = groupCreationFailedText(group.name.value_or(""));
            failed.date = pf::now().secondsSince1970();
            failed.status = 0;
            if (auto s = store.lock()) s->insertOrUpdateConversation(failed);
            // The lists read the store after the write just queued.
            if (auto l = lists.lock()) l->restoreConversationsFromDB();
            if (completion) completion(group, error);
            return;
        }
        pf::logLine("Group created with ID: " + *group.groupId);
        if (auto g = groups.lock()) {
            // The completion waits for the handler to report the group as taken in. Without a
            // handler it is called directly.
            g->insertOrUpdateGroup(group, [group, completion] {
                if (completion) completion(group, std::nullopt);
            });
        } else if (completion) {
            completion(group, std::nullopt);
        }
    });
}

namespace {
// Adapts a completion that wants only the error to the database's form, which also passes a
// reference. An empty completion is accepted.
cloud::WriteCompletion errorOnly(ChatManager::ErrorCompletion completion) {
    return [completion](const pf::OptError& error, const cloud::DatabaseReference&) {
        if (completion) completion(error);
    };
}
}  // namespace

// Updates the single path of this member from the root, so the other members and fields of the
// group stay untouched, even if someone else changes them at the same time.
void ChatManager::addMember(const std::string& uid, const ChatGroup& group, ErrorCompletion completion) {
    pf::logLine("Adding member " + uid + " to group " + group.groupId.value_or("") + "...");
    std::string path = paths().mainGroupsPath() + "/" + group.groupId.value_or("") + "/" + ChatGroup::memberPath(uid);
    services_.database->reference().updateChildValues({{path, 1}}, errorOnly(std::move(completion)));
}

void ChatManager::removeMember(const std::string& uid, const ChatGroup& group, ErrorCompletion completion) {
    std::string path = paths().mainGroupsPath() + "/" + group.groupId.value_or("");
    // A null value in an update deletes the key, so only this member's entry is removed.
    services_.database->reference().child(path).updateChildValuesWhileConnected(
        {{ChatGroup::memberPath(uid), nullptr}}, services_.removalBound, errorOnly(std::move(completion)));
}

// Changes the name under the started member's own groups path, whereas addMember and removeMember
// write under the main groups path. As an update it leaves the group's other fields alone.
void ChatManager::updateGroupName(const std::string& name, const ChatGroup& group, ErrorCompletion completion) {
    if (!loggedUser_ || !group.groupId) {
        if (completion) completion(pf::Error{"chat", 5, "no started member or no group id"});
        return;
    }
    pf::logLine("Updating group name " + name + " for group " + group.name.value_or("") + "/" + *group.groupId + "...");
    services_.database->reference()
        .child(paths().groupsPath(*loggedUser_->userId))
        .child(*group.groupId)
        .updateChildValues({{"name", name}}, errorOnly(std::move(completion)));
}

// Reads the group once from the member's own groups path. The flag given to the completion means
// failure: it is true, with no group, when no member is started, the node does not exist or the
// read is refused.
void ChatManager::loadGroup(const std::string& groupId,
                            std::function<void(const std::optional<ChatGroup>&, bool)> completion) {
    if (!loggedUser_) {
        if (completion) completion(std::nullopt, true);
        return;
    }
    std::weak_ptr<ChatGroupsHandler> groups = groupsHandler_;
    services_.database->reference()
        .child(paths().groupsPath(*loggedUser_->userId))
        .child(groupId)
        .observeSingleEventOfType(
            cloud::DataEventType::Value,
            [groups, completion](const cloud::DataSnapshot& s) {
                if (!s.exists()) {
                    pf::logLine("Errore gruppo: !snapshot || !snapshot.exists");
                    if (completion) completion(std::nullopt, true);
                    return;
                }
                auto group = ChatGroup::fromTree(s.key(), s.value());
                if (auto g = groups.lock()) {
                    // The handler gets the group first, and the completion follows when it is
                    // done, so the caller does not run ahead of the handler's own list.
                    g->insertOrUpdateGroup(group, [group, completion] {
                        if (completion) completion(group, false);
                    });
                } else if (completion) {
                    completion(group, false);
                }
            },
            [completion](const pf::Error& e) {
                // Refused reads complete too, as a failure.
                pf::logLine(e.description);
                if (completion) completion(std::nullopt, true);
            });
}

// Merges the user's fields into the contact record, so keys that asDictionary leaves out keep
// their value on the server. An unusable id or a missing database is answered with an error before
// anything is sent.
void ChatManager::createContactFor(const ChatUser& user, std::function<void(const pf::OptError&)> completion) {
    auto done = [completion](const pf::OptError& error) {
        if (completion) completion(error);
    };
    if (!services_.database || !user.userId || !safeFileComponent(*user.userId)) {
        return done(pf::Error{"chat", 9, "not a contact id"});
    }
    pf::Json values = user.asDictionary();
    // The server's time: the synchronisers ask for records newer than the newest they hold.
    values["timestamp"] = {{".sv", "timestamp"}};
    pf::logLine("Saving contact to Firebase...");
    services_.database->reference().child(paths().contactPath(*user.userId))
        .updateChildValues(values, [done](const pf::OptError& error, const cloud::DatabaseReference&) {
            pf::logLine(error ? "Error saving contact: " + error->description : std::string("Contact saved."));
            done(error);
        });
}

namespace {

// The device's push instance values; "platform" names the push protocol the server speaks to it.
pf::Json instanceValues() {
    struct utsname system {};
    uname(&system);
    std::string language = "en";
    // The usual precedence of the locale variables: the first one that is set and names a real
    // language wins, otherwise "en" stays.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value || std::string(value) == "C" || std::string(value) == "POSIX") continue;
        std::string v = value;
        // Keeps what stands before the region, encoding or modifier: "it_IT.UTF-8" becomes "it". A
        // plain "it" has none of these marks and is kept whole.
        language = v.substr(0, v.find_first_of("_.@"));
        break;
    }
    return {{"app_name", "Pendrake"},
            {"device_model", std::string(system.machine)},
            {"language", language},
            {"platform", "iOS"},
            {"platform_version", std::string(system.release)}};
}

// The token is used as a node key. A slash would split it into several levels, and the database
// forbids the other characters in keys. Registering and removing both ask this, so they agree on
// which tokens can have a node.
bool validInstanceKey(const std::string& token) {
    return !token.empty() && token.find_first_of(".#$[]/") == std::string::npos && safeFileComponent(token);
}

}  // namespace

// Needs a messaging client that already has its FCM token. The device token is handed over even
// when no member is started; only the entry in the database needs one, so this has to be called
// again after a start to write it.
void ChatManager::registerForNotifications(const std::vector<std::uint8_t>& deviceToken) {
    if (!services_.messaging) {
        pf::logLine("No messaging client: push instance not registered.");
        return;
    }
    auto token = services_.messaging->FCMToken();
    if (!token) {
        pf::logLine("FCM token is missing: push instance not registered.");
        return;
    }
    services_.messaging->setAPNSToken(deviceToken);
    // Logs only whether there is a token, not the token itself.
    pf::logLine("FCM token: " + std::string(services_.messaging->FCMToken() ? "present" : "missing"));
    if (!loggedUser_) {
        pf::logLine("No user is signed in for push notifications.");
        return;
    }
    if (!validInstanceKey(*token)) {
        pf::logLine("The FCM token cannot be a node key: push instance not registered.");
        return;
    }
    // The token is the key, so registering the same device again replaces its entry instead of
    // adding another, and removeInstanceId can find it without stored state.
    services_.database->reference()
        .child(paths().userPath(*loggedUser_->userId))
        .child("instances")
        .child(*token)
        .setValue(instanceValues(), [](const pf::OptError& error, const cloud::DatabaseReference&) {
            pf::logLine(error ? "Error registering the push instance: " + error->description
                              : std::string("Push instance registered."));
        });
}

// Removes only the entry of this device's current token; the member's other devices keep theirs.
// dispose calls it while the member is still set.
void ChatManager::removeInstanceId() {
    if (!loggedUser_) {
        pf::logLine("ERROR: cannot remove the push instance without a signed-in member.");
        return;
    }
    if (!services_.messaging || !services_.database) return;
    auto token = services_.messaging->FCMToken();
    // registerForNotifications would not have written an entry for such a token, so there is
    // nothing to remove.
    if (!token || !validInstanceKey(*token)) return;
    services_.database->reference()
        .child(paths().userPath(*loggedUser_->userId))
        .child("instances")
        .child(*token)
        .removeValue([](const pf::OptError& error, const cloud::DatabaseReference&) {
            pf::logLine(error ? "Error removing the push instance: " + error->description
                              : std::string("Push instance removed."));
        });
}

// Encodes the picture as JPEG before anything is sent and returns the reference being uploaded to,
// or nothing if the upload could not begin. The completion is called in both cases.
std::optional<cloud::StorageReference> ChatManager::uploadProfileImage(
    const pf::image::Image& image, const std::string& profileId,
    std::function<void(const std::optional<std::string>&, const pf::OptError&)> completion,
    std::function<void(double)>) {
    auto done = [completion](const std::optional<std::string>& address, const pf::OptError& error) {
        if (completion) completion(address, error);
    };
    auto id = safeFileComponent(profileId);
    pf::OptError encodeError;
    auto jpeg = image.isValid() ? pf::image::encodeJPEG(image, 90, &encodeError) : std::nullopt;
    if (!services_.storage || !id || !jpeg) {
        // The first obstacle found is the one reported: storage, then the id, then the encoder's
        // own error. An invalid picture never reaches the encoder, so encodeError is empty and "no
        // picture" is used.
        pf::Error error = !services_.storage ? pf::Error{"chat", 10, "no storage"}
                          : !id              ? pf::Error{"chat", 9, "not a profile id"}
                                             : encodeError.value_or(pf::Error{"chat", 11, "no picture"});
        pf::logLine("an error occurred! " + error.description);
        // Posted rather than called, so a caller on the main queue has the empty return value
        // before its completion runs.
        pf::mainQueue().async([done, error] { done(std::nullopt, error); });
        return std::nullopt;
    }
    auto ref = services_.storage->reference().child(profileImagePathOf(*id));
    pf::logLine("Profile image path: " + ref.fullPath());
    cloud::StorageMetadata metadata;
    metadata.contentType = "image/jpg";
    std::weak_ptr<ChatDiskImageCache> cache = imageCache_;
    // The address is worked out from the settings and the id, not taken from the storage's answer,
    // so it is known before the upload ends.
    auto address = profileImageURLOf(info_, *id);
    ref.putData(std::move(*jpeg), metadata,
                [done, cache, address, image, id = *id](std::optional<cloud::StorageMetadata>, pf::OptError error) {
                    if (error) {
                        pf::logLine("an error occurred! " + error->description);
                        return done(std::nullopt, error);
                    }
                    // The new photo replaces what the cache held for the profile.
                    if (auto c = cache.lock()) c->updateProfile(id, image);
                    pf::logLine("Download url: " + address.value_or(""));
                    done(address, std::nullopt);
                });
    return ref;
}

// Clears the memory and disk copies first, so the photo is gone from this device even if the
// server then refuses the deletion.
void ChatManager::deleteProfileImage(const std::string& profileId, std::function<void(const pf::OptError&)> completion) {
    imageCache_->deleteObjectsFromMemoryCacheOfProfile(profileId);
    imageCache_->deleteFilesFromDiskCacheOfProfile(profileId);
    // Moves the result to the main queue; the error for a missing auth client takes the same way.
    auto done = [completion, profileId](const pf::OptError& error) {
        pf::mainQueue().async([completion, profileId, error] {
            if (error) {
                pf::logLine("Deletion of profile photo of " + profileId + " ended with error: " + error->description);
            } else {
                pf::logLine("Profile photo of " + profileId + " successfully deleted.");
            }
            if (completion) completion(error);
        });
    };
    if (!services_.auth) return done(pf::Error{"chat", 6, "no signed-in member"});
    ChatService::deleteProfilePhoto(info_, *services_.auth, profileId, done);
}

// Clears the local copy at once and then the server's, so the row disappears without waiting for
// the network. A failed removal on the server is only logged and does not bring the row back.
void ChatManager::removeConversation(const ChatConversation& conversation) {
    pf::logLine("Removing conversation from local DB...");
    std::string id = conversation.conversationId.value_or("");
    store_->removeConversation(id, conversation.archived);
    store_->removeAllMessagesForConversation(id);
    // Without an id or an owner no server path can be built, so the removal stays local.
    if (!services_.database || id.empty() || !conversation.user) return;
    std::string path = conversationRefPath(paths(), conversation);
    pf::logLine("Removing conversation with ref " + path + "...");
    services_.database->reference().child(path).removeValue(
        [path](const pf::OptError& error, const cloud::DatabaseReference&) {
            pf::logLine("Conversation " + path + " removed from firebase with error: " +
                        (error ? error->description : std::string("(null)")));
        });
}

// Local only; the server's copy stays. The caller gives no archived state, so the id is removed
// under both.
void ChatManager::removeConversationFromDB(const std::string& conversationId) {
    store_->removeConversation(conversationId, false);
    store_->removeConversation(conversationId, true);
    store_->removeAllMessagesForConversation(conversationId);
}

// An update touches just this key and leaves the rest of the conversation record; the outcome is
// not reported to the caller.
void ChatManager::updateConversationIsNew(const cloud::DatabaseReference& conversationRef, bool isNew) {
    conversationRef.updateChildValues({{"is_new", isNew}});
}

// Empty as long as there is no groups handler: before the sign-in, after dispose, or with groups
// mode off. groupById returns nothing in the same cases.
std::map<std::string, ChatGroup> ChatManager::allGroups() const {
    return groupsHandler_ ? groupsHandler_->groups() : std::map<std::string, ChatGroup>{};
}

std::optional<ChatGroup> ChatManager::groupById(const std::string& groupId) const {
    return groupsHandler_ ? groupsHandler_->groupById(groupId) : std::nullopt;
}

}  // namespace chat
