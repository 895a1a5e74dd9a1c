#pragma once
// The container of the eleven domain managers, the signed-in member's id, the post-login profile chain
// (run after every sign-in and registration) and the upload-and-save of a new media item.
//
// The managers are created by initialize and never replaced; each accessor is an atomic read and
// answers nothing before initialize.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "services/MyHV_ManagerInterfaces.h"
#include "services/MyHV_Session.h"

class MyHV_Users_Public_Manager;
class MyHV_Users_Private_Manager;
class MyHV_Constants_Manager;
class MyHV_User_Logged_Manager;
class MyHV_Media_Manager;
class MyHV_MediaUploads;

class MyHV_Data_Manager final : public MyHV_RecordInterfaces::DataManager {
public:
    explicit MyHV_Data_Manager(MyHV_SessionRef session);
    ~MyHV_Data_Manager() override;

    using ErrorCompletion = std::function<void(pf::OptError error)>;
    using Bytes = std::vector<std::uint8_t>;
    using UploadCompletion = std::function<void(std::optional<std::string> dataUrl,
                                                std::optional<std::string> thumbnailUrl, pf::OptError error)>;

    // The managers held through interfaces are made by these (empty functions: the built-in factories).
    void setManagerFactories(MyHV_Managers::Factories factories);

    // Creates the eleven managers, in the order of the accessors below.
    void initialize();

    std::shared_ptr<MyHV_Managers::MessagesManager> messagesManager() const;
    std::shared_ptr<MyHV_Managers::PostsManager> postsManager() const;
    std::shared_ptr<MyHV_Users_Public_Manager> usersPublicManager() const;
    std::shared_ptr<MyHV_Users_Private_Manager> usersPrivateManager() const;
    std::shared_ptr<MyHV_Managers::ConversationsManager> conversationsManager() const;
    std::shared_ptr<MyHV_Managers::InvitationsManager> invitationsManager() const;
    std::shared_ptr<MyHV_Constants_Manager> constantsManager() const;
    std::shared_ptr<MyHV_Managers::SectionsManager> sectionsManager() const;
    std::shared_ptr<MyHV_User_Logged_Manager> userLoggedManager() const;
    std::shared_ptr<MyHV_Media_Manager> mediaManager() const;
    std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> unreadMessageManager() const;

    // The authentication service's current user id (through the login manager), nothing when nobody is
    // signed in.
    std::optional<std::string> getUserLoggedId() override;

    // The post-login profile chain; the completion is called exactly once:
    // 1. the own rows are bootstrapped in the store (caller's thread);
    // 2. the own public node is read: a failure (not code 99) ends the chain with that error, nothing
    //    started and no online mark;
    // 3. absent (99): written from the bootstrap row (its result not reported); then observed;
    // 4. the own private node is read: present, or absent and written from the bootstrap row (whatever the
    //    write returned), its observers and then invitations, conversations, constants, sections and posts
    //    are started, and the chain completes with nothing or the write's error; a failure completes with
    //    that error and starts nothing;
    // 5. after the completion, on every path that reached the private node, the member is marked online.
    // Completion thread: where the last node-client operation answered (background queue after a read,
    // main queue after a write, the caller's thread when a write was refused offline).
    void initializeProfileJustLoggedIn(ErrorCompletion completion);
    void initializeProfileJustLogged(ErrorCompletion completion);
    void initializeMyUserPublic(bool create, ErrorCompletion completion);
    void initializeMyUserPrivateWithCompletion(ErrorCompletion completion);
    void initializeAllOtherStuff();

    // Stores the row with the new bytes marked valid (so it shows at once), uploads the thumbnail, then the
    // data, then stores both addresses in the row: completion (data address, thumbnail address, nothing).
    // A failed upload: (nothing, nothing, its error: a refusal as the storage gave it, code 0 when not
    // connected); a missing path or no signed-in member: (nothing, nothing, code 0); and a row that
    // existed before is put back as it was (a new row keeps its bytes, without addresses). With several
    // uploads of one media id in flight the last one to end decides, and only while the row still holds
    // what one of the failed uploads stored: a row that another upload saved, or that was refreshed
    // meanwhile, is left as it is. Completion on the storage client's thread (main queue), or at once on
    // the caller's thread when refused.
    void uploadSaveNewMedia(const std::string& mediaId, const std::string& mediaType, Bytes data, Bytes thumbnail,
                            const std::optional<std::string>& dataPath, const std::optional<std::string>& thumbnailPath,
                            UploadCompletion completion);

private:
    MyHV_Managers::Factories factories_;

    std::atomic<std::shared_ptr<MyHV_Managers::MessagesManager>> messages_;
    std::atomic<std::shared_ptr<MyHV_Managers::PostsManager>> posts_;
    std::atomic<std::shared_ptr<MyHV_Users_Public_Manager>> usersPublic_;
    std::atomic<std::shared_ptr<MyHV_Users_Private_Manager>> usersPrivate_;
    std::atomic<std::shared_ptr<MyHV_Managers::ConversationsManager>> conversations_;
    std::atomic<std::shared_ptr<MyHV_Managers::InvitationsManager>> invitations_;
    std::atomic<std::shared_ptr<MyHV_Constants_Manager>> constants_;
    std::atomic<std::shared_ptr<MyHV_Managers::SectionsManager>> sections_;
    std::atomic<std::shared_ptr<MyHV_User_Logged_Manager>> userLogged_;
    std::atomic<std::shared_ptr<MyHV_Media_Manager>> media_;
    std::atomic<std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager>> unread_;

private:
    // The uploads of each media id in flight, and what their failure puts back.
    std::shared_ptr<MyHV_MediaUploads> uploads_;
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
