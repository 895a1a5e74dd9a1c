#pragma once
// Everything of the signed-in member: the own public and private nodes, the online mark, the
// notification switch and read pointer of each membership, the flags of posts, the administrator and
// sponsor roles, and the first-sign-in bootstrap of the own rows.
//
// No copy in memory: every read is rebuilt from the local store with the signed-in member's id; every
// change is stored first and then written through the users node client, whose completion (main queue,
// or at once on the caller's thread when not connected) reaches the caller. The node client hands every
// own node it receives to the save operations (its background queue). Nothing here is locked: the store
// serialises each access.
//
// An operation without a signed-in member, or whose server path would hold an empty or unusable id,
// stores and writes nothing and completes with code 0 (operations without completion do nothing).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/MyHV_RecordInterfaces.h"
#include "platform/foundation/error.h"
#include "services/MyHV_Session.h"
#include "sync/MyHV_NodeClientServices.h"

class MyHV_User;
class MyHV_Message;

class MyHV_User_Logged_Manager final : public MyHV_RecordInterfaces::UserLoggedManager, public MyHV_NodeClientInterfaces::UserLoggedManager {
public:
    explicit MyHV_User_Logged_Manager(MyHV_SessionRef session) : session_(std::move(session)) {}

    using Completion = std::function<void(pf::OptError error)>;
    using Bytes = std::vector<std::uint8_t>;

    static constexpr const char* kPlaceholderId = "___INITIALIZATION___";

    // MARK: Reads (nothing when the row or part is not stored)
    std::shared_ptr<MyHV_User> getUserNewInstance();
    std::shared_ptr<MyHV_User> getUserLogged();
    std::shared_ptr<MyHV_User_Public> getUserLoggedPublic() override;
    std::shared_ptr<MyHV_User_Public_Status> getUserLoggedPublicStatus() override;
    std::shared_ptr<MyHV_User_Public_Details> getUserLoggedPublicDetails() override;
    std::shared_ptr<MyHV_User_Public_Counters> getUserLoggedPublicCounters();
    // With memberships and post flags attached.
    std::shared_ptr<MyHV_User_Private> getUserLoggedPrivate() override;
    std::shared_ptr<MyHV_User_Private_Details> getUserLoggedPrivateDetails() override;
    std::shared_ptr<MyHV_User_Private_Counters> getUserLoggedPrivateCounters();
    std::shared_ptr<MyHV_User_Private_Conversations> getUserLoggedPrivateConversations() override;
    std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(
        const std::string& conversationId) override;
    std::shared_ptr<MyHV_User_Private_Posts> getUserLoggedPrivatePosts() override;
    std::shared_ptr<MyHV_User_Private_Post> getUserLoggedPrivatePost(const std::string& postId);

    // MARK: Changes

    // Creates the own public row and the own private row (with the placeholder post flags and membership)
    // when they are missing; existing rows are left as they are.
    void initialize();
    // With both picture and thumbnail bytes: uploads them first (profile picture media row and storage
    // paths); a failed upload leaves the stored picture and its addresses as they were, the rest of the
    // details is saved all the same and the completion receives the upload's error (code 0).
    void updateUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details, std::optional<Bytes> newImage,
                                 std::optional<Bytes> newThumbnail, Completion completion,
                                 std::set<std::string> emptied = {});
    // Copies the non-empty fields into the stored details, stores them, writes them; marks online. An empty
    // field leaves the stored one, except those named in `emptied` (the member emptied them) that a member
    // may leave empty: affiliation, city, nickname and details.
    void updateUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details, Completion completion,
                                 const std::set<std::string>& emptied = {});
    // The status is not used: completion(nothing) at once.
    void updateUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status, Completion completion);
    void updateUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership,
                                       Completion completion);
    void updateUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post, Completion completion);
    // Language := the device's, push_token := the push manager's token, then as above.
    void updateUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details, Completion completion);
    void setOnlineNow();
    // Without a stored membership nothing happens.
    void disableNotificationForConversation(const std::string& conversationId) override;
    void enableNotificationForConversation(const std::string& conversationId) override;
    // The same switch with the write's answer: a write that fails puts the stored state and the push topic
    // back as they were and completes with the error; without a stored membership, code 0 at once.
    void setNotificationsForConversation(const std::string& conversationId, bool enabled, Completion completion);
    // Moves the read pointer of the message's conversation to the message unless it points to a newer one;
    // true when it moved. `tell` false leaves the event to the caller (tellReadPointerMoved), for one that
    // holds the store's lock: the event's observers start listens, which take their managers' locks, and
    // those managers read the store under them.
    bool updateLastMessageRead(const std::shared_ptr<MyHV_Message>& message, bool tell = true);
    void tellReadPointerMoved(const std::string& conversationId);

    void setLikeToPost(const std::string& postId, Completion completion);
    void setUnlikeToPost(const std::string& postId, Completion completion);
    void setPreviewVisualizedPost(const std::string& postId, Completion completion);
    void setVisualizedPost(const std::string& postId, Completion completion);
    void setFavoriteToPost(const std::string& postId, Completion completion);
    void setUnfavoriteToPost(const std::string& postId, Completion completion);

    // The signed-in account's e-mail (the authentication service's, not the member-editable public one) is
    // exactly one of the non-empty ","-separated entries of "ADMIN_EMAILS" / "SPONSOR_EMAILS".
    bool isAdmin() override;
    bool isSponsor() override;

    // MARK: Saves from the users node client (signed-in member's rows)
    void saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details) override;
    void saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status) override;
    void saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters) override;
    void saveUserPrivateDetails(std::shared_ptr<MyHV_User_Private_Details> details) override;
    void saveUserPrivateCounters(std::shared_ptr<MyHV_User_Private_Counters> counters) override;
    void saveUserPrivateConversations(std::shared_ptr<MyHV_User_Private_Conversations> memberships) override;
    void saveUserPrivateConversation(std::shared_ptr<MyHV_User_Private_Conversation> membership) override;
    void saveUserPrivatePosts(std::shared_ptr<MyHV_User_Private_Posts> posts) override;
    void saveUserPrivatePost(std::shared_ptr<MyHV_User_Private_Post> post) override;

private:
    // In the order of writePostFlag's table.
    enum class PostFlag { Like, Unlike, PreviewVisualized, Visualized, Favorite, Unfavorite };
    void changePostFlag(const std::string& postId, PostFlag flag, Completion completion);
    // Changes the flag on that entry, stores it and writes that flag's child alone.
    // The entry stored for its post, if any, is the one changed.
    void writePostFlag(std::shared_ptr<MyHV_User_Private_Post> entry, PostFlag flag, Completion completion);
    void setNotifications(const std::string& conversationId, bool enabled, Completion completion = nullptr);
    bool emailListed(const char* constantName);

    std::recursive_mutex readPointerMutex_;  // a pointer update saves through saveUserPrivateConversation
    // A flag's stored entry is read, changed and saved under it: flags of one post are changed from the main
    // thread and off it, and the entry saved whole would drop the flag another thread set meanwhile.
    std::mutex postFlagsMutex_;
private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
