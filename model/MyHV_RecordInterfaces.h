#pragma once
// What the records ask of later layers (domain managers, the store, the screens), as small interfaces.
//
// A session wires its own instances into a MyHV_RecordServices (model/MyHV_RecordServices.h) that every
// record its tables and node clients make holds; there is no process-wide instance behind them.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"

class MyHV_Media;
class MyHV_Message;
class MyHV_Post;
class MyHV_User_Public;
class MyHV_User_Private_Conversation;
struct MyHV_Picture;

namespace MyHV_RecordInterfaces {

// MyHV_Data_Manager.
class DataManager {
public:
    virtual ~DataManager() = default;
    // The signed-in member's id, nothing when nobody is signed in.
    virtual std::optional<std::string> getUserLoggedId() = 0;
};

// MyHV_Media_Manager: the media cache and its downloads. Media ids: model/MyHV_MediaIds.h.
class MediaManager {
public:
    using Completion = std::function<void(pf::OptError error)>;
    using Progress = std::function<void(std::int32_t progress)>;

    virtual ~MediaManager() = default;
    // The signed-in member's stored media item of that id as a new item, or nothing.
    virtual std::shared_ptr<MyHV_Media> getMedia(const std::string& mediaId) = 0;
    // The same without its data's bytes (a picture's thumbnail is shown from it). Stored again, it keeps
    // the stored bytes.
    virtual std::shared_ptr<MyHV_Media> getMediaWithoutData(const std::string& mediaId) { return getMedia(mediaId); }
    // Downloads the item's data (thumbnail) into that very item, marks it valid, stores it, posts
    // "MyHV_EVENT_MEDIA_DATA_DOWNLOADED", then calls the completion on the main thread (error code 0 on a
    // failed download, the item unchanged).
    virtual void checkAndDownloadMediaOnlyData(std::shared_ptr<MyHV_Media> media, Completion completion,
                                               Progress progress) = 0;
    virtual void checkAndDownloadMediaOnlyThumbnail(std::shared_ptr<MyHV_Media> media, Completion completion,
                                                    Progress progress) = 0;
};

// MyHV_User_Logged_Manager: the signed-in member.
class UserLoggedManager {
public:
    virtual ~UserLoggedManager() = default;
    // The signed-in member's stored membership of that conversation, or nothing.
    virtual std::shared_ptr<MyHV_User_Private_Conversation> getUserLoggedPrivateConversation(
        const std::string& conversationId) = 0;
    // Set the membership's status_notifications, store and write it, (un)subscribe the conversation's topic.
    virtual void enableNotificationForConversation(const std::string& conversationId) = 0;
    virtual void disableNotificationForConversation(const std::string& conversationId) = 0;
    // The signed-in member's e-mail is one of the entries of "ADMIN_EMAILS" / "SPONSOR_EMAILS".
    virtual bool isAdmin() = 0;
    virtual bool isSponsor() = 0;
};

// MyHV_Users_Public_Manager.
class UsersPublicManager {
public:
    using Completion = std::function<void(std::shared_ptr<MyHV_User_Public> user, pf::OptError error)>;
    virtual ~UsersPublicManager() = default;
    // Calls the completion at once on the caller's thread when the member is stored, otherwise after a
    // read from the server on the background queue (nothing and code 0 when that fails).
    virtual void getUserPublic(const std::string& userId, Completion completion) = 0;
};

// MyHV_Conversations_Manager.
class ConversationsManager {
public:
    virtual ~ConversationsManager() = default;
    // The signed-in member has a stored membership of the conversation whose status is "OPEN".
    virtual bool isToSynch(const std::string& conversationId) = 0;
};

// MyHV_Posts_Manager.
class PostsManager {
public:
    using Completion = std::function<void(std::shared_ptr<MyHV_Post> post, pf::OptError error)>;
    virtual ~PostsManager() = default;
    // Returns the stored post at once, or nothing; starts keeping the post in step with the server (or
    // reads it once when it is not stored) and reports through the completion.
    virtual std::shared_ptr<MyHV_Post> getPost(const std::string& postId, Completion completion) = 0;
    // The stored post's creation time, read without its texts (a row of a feed asks for each post it shows);
    // nothing when it is not stored.
    virtual std::optional<std::int64_t> getStoredPostCreationTime(const std::string& postId) = 0;
};

// MyHV_SpecializationManager.
class SpecializationManager {
public:
    virtual ~SpecializationManager() = default;
    // The known specialization ids ("ALL" is not among them).
    virtual std::vector<std::string> getAllSpecializationIds() = 0;
    // "ALL" for "ALL", the display name of a known id, "" for any other id.
    virtual std::string getSpecializationNameWithId(const std::string& specializationId) = 0;
};

// The id of content meant for every specialization (MyHV_SpecializationManager::getSpecializationAll).
inline constexpr char kSpecializationAll[] = "ALL";

// MyHV_UnreadMessagesCounter_Manager.
class UnreadMessagesCounter {
public:
    virtual ~UnreadMessagesCounter() = default;
    // The unread messages the manager counts for the conversation, 0 when it keeps no counter for it.
    virtual std::int64_t getUnreadMessages_Conversation(const std::string& conversationId) = 0;
};

// MyHV_Messages_DBManager, the messages table of the local store.
class MessagesStore {
public:
    virtual ~MessagesStore() = default;
    // The conversation's available stored messages, newest first; limit 0 means all.
    virtual std::vector<std::shared_ptr<MyHV_Message>> getMessagesForConversation(const std::string& conversationId,
                                                                                  std::int64_t limit) = 0;
};

// The viewers that the payload wrappers present (content screens). `presenter` is the calling view
// controller, opaque to the data layer.
class Viewers {
public:
    virtual ~Viewers() = default;
    // MyImageViewController::initWithImage:, as root of a new navigation controller, presented modally.
    virtual void showImage(void* presenter, std::shared_ptr<const MyHV_Picture> picture) = 0;
    // MyVideoViewController::initWithVideo: with the video's bytes, presented modally.
    virtual void showVideo(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data) = 0;
    // MyVideoAVStreamingViewController::initWithVideo: with the address, presented modally.
    virtual void showVideoStreaming(void* presenter, const std::string& url) = 0;
    // MyPdfReaderViewController::initWithPdf:withViewController:, presented modally; the completion runs
    // once the presentation has completed. The file was written for this viewing: it goes when the reader
    // closes, or at once when nothing shows it (no presenter).
    virtual void showPdf(void* presenter, const std::string& path, std::function<void()> completion) = 0;
    // The presenter held weakly while work for it runs off the main thread: called back on the main
    // thread, it gives the presenter (kept alive while the answer is held), or nothing once it has gone.
    using PresenterRef = std::function<std::shared_ptr<void>()>;
    virtual PresenterRef holdPresenterWeakly(void* presenter) {
        // Opaque presenters (none, or a test's token) are given back as they were.
        return [presenter] { return std::shared_ptr<void>(std::shared_ptr<void>(), presenter); };
    }
    // A document that no viewer shows (presentation, spreadsheet, other): offered to be saved as a file of
    // the member's choice, never opened with an outside program. `fileName` is the suggested name.
    virtual void offerDocument(void* presenter, std::shared_ptr<const std::vector<std::uint8_t>> data,
                               const std::string& fileName) {}
    // A downloaded video or document kept in the media cache as a file: shown or copied from where it is,
    // never read whole into memory, and kept when the viewer closes.
    virtual void showVideoFile(void* presenter, const std::string& path) {}
    virtual void showPdfFile(void* presenter, const std::string& path, std::function<void()> completion) {
        if (completion) completion();
    }
    virtual void offerDocumentFile(void* presenter, const std::string& path, const std::string& fileName) {}
};

}  // namespace MyHV_RecordInterfaces
