#pragma once
// The engine instance: settings, the started member, the member's store and
// conversation handlers, and the services started at sign-in. The app uses
// the default instance; tests make one per member. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chat_engine/chat_contacts_db.h"
#include "chat_engine/chat_contacts_synchronizer.h"
#include "chat_engine/chat_disk_image_cache.h"
#include "chat_engine/chat_conversation_handler.h"
#include "chat_engine/chat_conversations_handler.h"
#include "chat_engine/chat_db.h"
#include "chat_engine/chat_groups_handler.h"
#include "chat_engine/chat_info.h"
#include "chat_engine/chat_presence.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/cloud/messaging.h"
#include "platform/cloud/storage.h"
#include "platform/http/media_origins.h"
#include "platform/image/image.h"

namespace chat {

// A further service of the signed-in member, started at sign-in and disposed with the engine.
class ChatMemberService {
public:
    virtual ~ChatMemberService() = default;
    virtual void start(const ChatUser& member) = 0;
    virtual void dispose() = 0;
};

class ChatManager {
public:
    struct Services {
        std::shared_ptr<cloud::Database> database;
        std::shared_ptr<cloud::Auth> auth;  // optional: without it, no sign-in listener
        std::shared_ptr<cloud::Storage> storage;  // pictures of image messages
        std::string documentsFolder;
        std::vector<std::shared_ptr<ChatMemberService>> signedInServices;
        pf::UserDefaults* defaults = nullptr;  // the first-synchronisation flags; standard when null
        pf::Millis contactsQuietTime = ChatContactsSynchronizer::kQuietTime;
        std::shared_ptr<cloud::Messaging> messaging;  // the device's push instance; optional
        // How long a member's removal waits for the back end's answer before it is given up (and never
        // sent again); tests that freeze the back end shorten it.
        pf::Millis removalBound = pf::Millis(15000);
    };

    ChatManager(ChatInfo info, Services services);
    ~ChatManager();
    ChatManager(const ChatManager&) = delete;
    ChatManager& operator=(const ChatManager&) = delete;

    // The default instance; configuring again disposes the previous one.
    static std::shared_ptr<ChatManager> configure(ChatInfo info, Services services);
    static std::shared_ptr<ChatManager> getInstance();
    static void resetInstance();

    // Opens the member's store and registers the sign-in listener; false when
    // the member's store cannot be opened.
    bool startWithUser(const ChatUser& member);
    void dispose();
    // Registers the sign-in listener when none is held; it starts the member's services once the started
    // member is signed in. A start while nobody was signed in (a member shown her stored conversations
    // without the server) saw the listener go at once: the host calls this when she signs in.
    void startAuthStatusListner();

    std::shared_ptr<ChatConversationHandler> getConversationHandlerForRecipient(const ChatUser& recipient);
    std::shared_ptr<ChatConversationHandler> getConversationHandlerForGroup(const std::string& groupId,
                                                                            const std::string& name);
    void removeConversationHandler(const std::string& conversationId);
    // The member's conversation lists, made, restored and connected on first request.
    std::shared_ptr<ChatConversationsHandler> getAndStartConversationsHandler();
    const std::shared_ptr<ChatConversationsHandler>& conversationsHandler() const { return conversationsHandler_; }

    // Connection state (from start) and presence (from sign-in, or this call).
    void initPresenceHandler();
    const std::shared_ptr<ChatConnectionStatusHandler>& connectionStatusHandler() const { return connectionStatus_; }
    const std::shared_ptr<ChatPresenceHandler>& presenceHandler() const { return presence_; }

    // Contacts: the store opens at start, the synchroniser starts at sign-in
    // (or on this call, which also restarts a running one).
    void initContactsSynchronizer();
    const std::shared_ptr<ChatContactsDB>& contactsDB() const { return contactsStore_; }
    const std::shared_ptr<ChatContactsSynchronizer>& contactsSynchronizer() const { return contactsSync_; }

    // A contact from the member's store; completion on the main queue.
    void getContactLocalDB(const std::string& userId,
                           std::function<void(const std::optional<ChatUser>& contact)> completion);
    // One read of the contact's node (no observer left behind); completion on
    // the main queue, with nothing for a missing or invalid record or a refused read.
    void getUserInfoRemote(const std::string& userId,
                           std::function<void(const std::optional<ChatUser>& contact)> completion);

    // Account services.
    // Publishes the user's contact record (only the fields that are set, stamped
    // with the server's time of writing); completion on the main queue.
    void createContactFor(const ChatUser& user, std::function<void(const pf::OptError& error)> completion = {});
    // Records this device's push instance under the started member (hands the
    // device token to the messaging client first); only logs.
    void registerForNotifications(const std::vector<std::uint8_t>& deviceToken);
    // Removes this device's push instance of the started member; dispose calls it first.
    void removeInstanceId();
    // Writes the photo (JPEG, quality 0.9) to "profiles/{id}/photo.jpg" and, once
    // written, keeps it as the profile's cached photo and thumbnail; completion
    // on the main queue with the photo's address. Progress is not reported.
    // Nothing without storage (the completion then reports it).
    std::optional<cloud::StorageReference> uploadProfileImage(
        const pf::image::Image& image, const std::string& profileId,
        std::function<void(const std::optional<std::string>& address, const pf::OptError& error)> completion,
        std::function<void(double fraction)> progress = {});
    // Drops the profile's cached pictures at once, then asks the back end to
    // delete the photo; completion on the main queue.
    void deleteProfileImage(const std::string& profileId, std::function<void(const pf::OptError& error)> completion);
    // Deletes the conversation's row (of its list) and messages from the chat
    // store, then its node in the tree; only logs.
    void removeConversation(const ChatConversation& conversation);
    // Deletes the conversation's rows (both lists) and its messages from the chat store.
    void removeConversationFromDB(const std::string& conversationId);
    // Sets "is_new" of a conversation node as a boolean.
    void updateConversationIsNew(const cloud::DatabaseReference& conversationRef, bool isNew);
    // The profile image cache of this engine.
    const std::shared_ptr<ChatDiskImageCache>& imageCache() const { return imageCache_; }

    // Groups. The handler starts at sign-in in groups mode (or on this call).
    void initGroupsHandler();
    const std::shared_ptr<ChatGroupsHandler>& groupsHandler() const { return groupsHandler_; }
    const std::shared_ptr<ChatGroupsDB>& groupsDB() const { return groupsStore_; }
    std::string newGroupId() const;
    using GroupCompletion = std::function<void(const ChatGroup& group, const pf::OptError& error)>;
    using ErrorCompletion = std::function<void(const pf::OptError& error)>;
    // Writes the group node; a refused write leaves the failure conversation
    // (status 0) in the chat store and the lists.
    void createGroup(const ChatGroup& group, GroupCompletion completion);
    void addMember(const std::string& uid, const ChatGroup& group, ErrorCompletion completion);
    // Made only while connected and answered within the services' removalBound: a frozen or unreachable
    // back end makes it fail then (never applied later from this device), so the owner is told either way.
    void removeMember(const std::string& uid, const ChatGroup& group, ErrorCompletion completion);
    // Renames the member's own copy; the back end carries an owner's rename to everyone.
    void updateGroupName(const std::string& name, const ChatGroup& group, ErrorCompletion completion);
    void loadGroup(const std::string& groupId,
                   std::function<void(const std::optional<ChatGroup>& group, bool error)> completion);
    std::optional<ChatGroup> groupById(const std::string& groupId) const;
    // The groups handler's groups by id (none before the handler starts).
    std::map<std::string, ChatGroup> allGroups() const;
    static std::string groupCreationFailedText(const std::string& groupName);
    // The creator's line, from the text "You created the group" with the name capitalised.
    static std::string groupCreatedMessage(const ChatGroup& group);

    const ChatInfo& info() const { return info_; }
    // What the engine was configured with (the screens reach the member's account and database here).
    const Services& services() const { return services_; }
    ChatPaths paths() const { return ChatPaths{info_.tenant}; }
    const std::optional<ChatUser>& loggedUser() const { return loggedUser_; }
    const std::shared_ptr<ChatDB>& chatDB() const { return store_; }
    bool signedInServicesStarted() const { return servicesStarted_; }

private:
    std::shared_ptr<ChatConversationHandler> handlerFor(const std::string& id, const std::string& name,
                                                        const char* channel);
    void signedIn(const std::optional<cloud::User>& account);

    ChatInfo info_;
    Services services_;
    std::optional<ChatUser> loggedUser_;
    std::shared_ptr<ChatDB> store_;
    std::map<std::string, std::shared_ptr<ChatConversationHandler>> handlers_;
    std::shared_ptr<ChatConversationsHandler> conversationsHandler_;
    std::shared_ptr<ChatGroupsDB> groupsStore_;
    std::shared_ptr<ChatContactsDB> contactsStore_;
    std::shared_ptr<ChatContactsSynchronizer> contactsSync_;
    std::shared_ptr<ChatConnectionStatusHandler> connectionStatus_;
    std::shared_ptr<ChatPresenceHandler> presence_;
    std::shared_ptr<ChatGroupsHandler> groupsHandler_;
    std::optional<cloud::Auth::ListenerHandle> authListener_;
    bool servicesStarted_ = false;
    std::shared_ptr<ChatDiskImageCache> imageCache_;
    // The engine's profile pictures are on the storage its configuration names: fetched from there only.
    pf::http::MediaOriginHandle profileOrigin_;
};

}  // namespace chat
