#pragma once
// The root of the realtime-database client: the connection and minimum-version watches, the observer
// registry operations, the guarded multi-path write, the counter transaction, file transfer, the
// live-stream requests, and the eight clients (seven node clients and the authentication client).
//
// Threads: database callbacks arrive on the main queue; the watches do their work there. Write
// completions run on the main queue, except the refusal while not connected, which runs on the
// caller's thread before the call returns. Every operation may be called from any thread.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cloud/database.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"
#include "sync/MyHV_DataDownloader.h"
#include "sync/MyHV_LiveStream_Client.h"
#include "sync/MyHV_NetworkData_Handler.h"

namespace cloud {
class Auth;
class Storage;
class StorageUploadTask;
}  // namespace cloud
namespace pf {
class NotificationCenter;
}
namespace pf::http {
class Client;
}

class MyHV_NodeClient;
class MyHV_NodeClientServices;
class MyHV_Messages_NetworkManager;
class MyHV_Posts_NetworkManager;
class MyHV_Conversations_NetworkManager;
class MyHV_Users_NetworkManager;
class MyHV_Invitations_NetworkManager;
class MyHV_Constants_NetworkManager;
class MyHV_Sections_NetworkManager;
class MyHV_Login_NetworkManager;

class MyHV_NetworkManager : public std::enable_shared_from_this<MyHV_NetworkManager> {
public:
    // The database root node of this environment.
    static constexpr const char* kRootNode = "demo";

    struct Services {
        std::shared_ptr<cloud::Database> database;  // required
        // Required: the member's centre, where the connection and version events are posted.
        std::shared_ptr<pf::NotificationCenter> notifications;
        std::shared_ptr<cloud::Auth> auth;        // for the authentication client
        std::shared_ptr<cloud::Storage> storage;  // for uploads
        // The server constants (details.value by constant id) for the live-stream requests; nothing:
        // the stored constants of the node clients' bundle (MyHV_NodeClientInterfaces::ConstantsStore).
        MyHV_LiveStream_Client::ConstantReader constants;
        // The client for the live-stream requests and downloads: on a served back end, its link's (one
        // connection with the database and storage over HTTP/2); nothing: pf::http::Client::shared().
        std::shared_ptr<pf::http::Client> http;
    };

    using WriteCompletion = std::function<void(pf::OptError error, cloud::DatabaseReference ref)>;
    using VersionCompletion = std::function<void(pf::Json version, pf::OptError error)>;
    using UploadCompletion = std::function<void(std::optional<std::string> url, pf::OptError error)>;

    // Creates the manager and starts the connection and minimum-version watches.
    static std::shared_ptr<MyHV_NetworkManager> create(Services services);
    ~MyHV_NetworkManager();
    MyHV_NetworkManager(const MyHV_NetworkManager&) = delete;
    MyHV_NetworkManager& operator=(const MyHV_NetworkManager&) = delete;

    // Creates the authentication client; the node clients are made with the member's managers and tables
    // by MyHV_NodeClientInterfaces::installNodeClients (sync/MyHV_NodeClients.h).
    void initialize();

    const std::shared_ptr<cloud::Database>& database() const { return services_.database; }
    // The reference of the root node ("demo").
    cloud::DatabaseReference rootReference() const;

    bool isConnected() const;
    // The back end's clock now (ms since 1970), as the connection learnt it against the device's: every time
    // the app stores or writes as the server's is read here, never from the device's clock alone.
    std::int64_t serverTimeMillis() const;
    // Reads the minimum version once; the completion runs on the background queue with the value, or
    // with null and code 0 when the node does not exist or the read is refused.
    void checkVersion(VersionCompletion completion);

    // Observer registry. The list belongs to the caller, who holds its lock around these calls.
    static std::shared_ptr<MyHV_NetworkData_Handler> getHandlerFromList(const MyHV_HandlerList& list,
                                                                        const std::string& path,
                                                                        const std::string& type);
    static std::shared_ptr<MyHV_NetworkData_Handler> addHandlerToList(MyHV_HandlerList& list, std::uint64_t handle,
                                                                      const cloud::DatabaseReference& ref,
                                                                      const std::string& type);
    static void removeHandlerFromList(MyHV_HandlerList& list, const std::string& path, const std::string& type);
    static void removeHandlerFromList(MyHV_HandlerList& list, const std::string& path);
    static void removeAllHandlers(MyHV_HandlerList& list);
    // Stops every observer in every node client's registry and answers the reads still waiting with code 0
    // (logout, before the sign-out: nothing of the member is left to be refused or answered for the next
    // member); the two watches keep running.
    void removeAllHandlers();
    // Set while a member's session ends (from the logout's announcement until she is signed out): the
    // clients of her data store nothing more for her and start no observer or read, so nothing of hers
    // outlives her credentials.
    void setMemberEnding(bool ending) { memberEnding_ = ending; }
    bool memberEnding() const { return memberEnding_; }

    // Waits until every node client has applied what it has received so far (shutdown, tests).
    void waitForDeliveries();

    // Adds the increment to the number at ref in a transaction (null counts as 0). Nothing is reported.
    void addValueToCounter(const cloud::DatabaseReference& ref, std::int32_t value);
    // One multi-path update at ref, only while connected; otherwise code 0 at once and nothing written. One
    // that the back end does not answer within 15 s fails with code 0 and is never sent again; one whose
    // connection drops first fails so once the back end can no longer apply it (13 s after it was sent: the
    // back end refuses it past that deadline), so a failure reported is a write not applied.
    void updateChildValuesOnRef(const cloud::DatabaseReference& ref, const pf::Json& dictionary,
                                WriteCompletion completion);
    // Changes that belong together (a membership and the conversation's entry for it, say) as one such
    // update: each part's children are written below its reference as updateChildValuesOnRef would write
    // them, and the back end applies every part or none. Parts of another database, or none: code 0.
    using WritePart = std::pair<cloud::DatabaseReference, pf::Json>;
    void updateTogether(const std::vector<WritePart>& parts, std::function<void(pf::OptError)> completion);
    // While such an update is unanswered, what a listen brings at or below one of its parts is the client's
    // own prediction of it, not what the back end holds: a change of membership is shown only once the
    // back end has taken it. The node clients ask here before they take a snapshot (on the main queue, where
    // the events come). True: the snapshot is held back, and once the update has been answered (taken or
    // not) `again` gets the location's value as the client then holds it (nothing when there is none).
    using Redelivery = std::function<void(const cloud::DataSnapshot& snapshot)>;
    bool holdWhileUpdating(const cloud::DataSnapshot& snapshot, const void* listen, const Redelivery& again);
    // The bound of those writes (15 s); tests that drive an outage shorten it.
    void setGuardedWriteBound(std::chrono::milliseconds bound) { guardedWriteBound_ = bound; }
    std::chrono::milliseconds guardedWriteBound() const { return guardedWriteBound_.load(); }

    // Uploads to "demo/<path>" while connected and reports the download address.
    void uploadFileAndGetUrl(const std::vector<std::uint8_t>& data, const std::string& path,
                             UploadCompletion completion);
    // Downloads through a new downloader (see MyHV_DataDownloader); blocks on the main queue.
    void downloadDataFromUrl(const std::optional<std::string>& url, MyHV_DataDownloader::Completion completion,
                             MyHV_DataDownloader::Progress progress,
                             std::size_t maxBytes = MyHV_DataDownloader::kMaxFileBytes);
    // Downloads into a new file of the media folder (see MyHV_DataDownloader::downloadFileFromUrl).
    void downloadFileFromUrl(const std::optional<std::string>& url, const std::string& prefix,
                             const std::string& extension, MyHV_DataDownloader::FileCompletion completion,
                             MyHV_DataDownloader::Progress progress,
                             std::size_t maxBytes = MyHV_DataDownloader::kMaxFileBytes);
    // The whole body (nothing on any failure) to the block on the main queue.
    void downloadDataFromUrl(const std::optional<std::string>& url,
                             std::function<void(std::optional<MyHV_DataDownloader::Data>)> block);

    // Live-stream endpoints.
    void streaming_getTimestampOnServer(MyHV_LiveStream_Client::TimestampCompletion completion);
    void streaming_getSessionForConversation(const std::string& conversationId, const std::string& conversationType,
                                             const std::string& userId,
                                             MyHV_LiveStream_Client::ValueCompletion completion);
    void streaming_getTokenForSession(const std::string& sessionId, const std::string& userId,
                                      MyHV_LiveStream_Client::ValueCompletion completion);
    MyHV_LiveStream_Client& liveStream() { return liveStream_; }

    // The eight clients.
    std::shared_ptr<MyHV_Messages_NetworkManager> messagesNetworkManager() const { return messages_; }
    std::shared_ptr<MyHV_Posts_NetworkManager> postsNetworkManager() const { return posts_; }
    std::shared_ptr<MyHV_Conversations_NetworkManager> conversationsNetworkManager() const { return conversations_; }
    std::shared_ptr<MyHV_Users_NetworkManager> usersNetworkManager() const { return users_; }
    std::shared_ptr<MyHV_Invitations_NetworkManager> invitationsNetworkManager() const { return invitations_; }
    std::shared_ptr<MyHV_Constants_NetworkManager> constantsNetworkManager() const { return constants_; }
    std::shared_ptr<MyHV_Sections_NetworkManager> sectionsNetworkManager() const { return sections_; }
    std::shared_ptr<MyHV_Login_NetworkManager> loginNetworkManager() const { return login_; }

    // Setters, templates so that each is instantiated where the client's class is complete.
    template <class C>
    void setMessagesNetworkManager(std::shared_ptr<C> c) {
        messages_ = c;
        setNodeClient(kMessagesSlot, c);
    }
    template <class C>
    void setPostsNetworkManager(std::shared_ptr<C> c) {
        posts_ = c;
        setNodeClient(kPostsSlot, c);
    }
    template <class C>
    void setConversationsNetworkManager(std::shared_ptr<C> c) {
        conversations_ = c;
        setNodeClient(kConversationsSlot, c);
    }
    template <class C>
    void setUsersNetworkManager(std::shared_ptr<C> c) {
        users_ = c;
        setNodeClient(kUsersSlot, c);
    }
    template <class C>
    void setInvitationsNetworkManager(std::shared_ptr<C> c) {
        invitations_ = c;
        setNodeClient(kInvitationsSlot, c);
    }
    template <class C>
    void setConstantsNetworkManager(std::shared_ptr<C> c) {
        constants_ = c;
        setNodeClient(kConstantsSlot, c);
    }
    template <class C>
    void setSectionsNetworkManager(std::shared_ptr<C> c) {
        sections_ = c;
        setNodeClient(kSectionsSlot, c);
    }
    void setLoginNetworkManager(std::shared_ptr<MyHV_Login_NetworkManager> c);

    // The member's managers and tables that its node clients were made with (MyHV_NodeClients.h).
    void setNodeClientServices(std::shared_ptr<const MyHV_NodeClientServices> services);
    std::shared_ptr<const MyHV_NodeClientServices> nodeClientServices() const;

private:
    // Slots in the order in which logout removes their observers.
    enum Slot {
        kMessagesSlot,
        kPostsSlot,
        kConversationsSlot,
        kUsersSlot,
        kInvitationsSlot,
        kConstantsSlot,
        kSectionsSlot,
        kSlotCount
    };

    explicit MyHV_NetworkManager(Services services);
    MyHV_LiveStream_Client::ConstantReader constantsReader(MyHV_LiveStream_Client::ConstantReader given);
    void setConnectionCheck();
    void setVersionCheck();
    void setOnline(bool online);
    cloud::DatabaseReference versionReference() const;
    void setNodeClient(Slot slot, std::shared_ptr<MyHV_NodeClient> client);

    // The member's bundle. Shared with the live-stream client's default constants reader, which holds it
    // weakly: a request may be answered after the manager has gone and must not reach it.
    struct NodeClientServicesSlot {
        mutable std::mutex mutex;
        std::shared_ptr<const MyHV_NodeClientServices> services;
    };

    Services services_;
    std::shared_ptr<NodeClientServicesSlot> nodeClientServices_;
    MyHV_LiveStream_Client liveStream_;

    mutable std::mutex synchOnlineCheck_;
    bool isOnline_ = false;

    std::shared_ptr<MyHV_Messages_NetworkManager> messages_;
    std::shared_ptr<MyHV_Posts_NetworkManager> posts_;
    std::shared_ptr<MyHV_Conversations_NetworkManager> conversations_;
    std::shared_ptr<MyHV_Users_NetworkManager> users_;
    std::shared_ptr<MyHV_Invitations_NetworkManager> invitations_;
    std::shared_ptr<MyHV_Constants_NetworkManager> constants_;
    std::shared_ptr<MyHV_Sections_NetworkManager> sections_;
    std::shared_ptr<MyHV_Login_NetworkManager> login_;

    mutable std::mutex clientsMutex_;
    std::array<std::shared_ptr<MyHV_NodeClient>, kSlotCount> nodeClients_;
    std::atomic<bool> memberEnding_{false};
    // How long a guarded write waits for the back end's answer before it fails (and is forgotten).
    std::atomic<std::chrono::milliseconds> guardedWriteBound_{std::chrono::seconds(15)};

    // The updates of updateTogether still unanswered, and the listens' snapshots held back meanwhile.
    struct Updating {
        std::uint64_t id;
        std::vector<pf::tree::Path> paths;
    };
    struct HeldSnapshot {
        cloud::DatabaseReference ref;
        const void* listen;
        Redelivery again;
    };
    std::uint64_t startUpdating(const std::vector<WritePart>& parts);
    void endUpdating(std::uint64_t id);
    bool isUpdating(const pf::tree::Path& path) const;  // under updatingMutex_
    mutable std::mutex updatingMutex_;
    std::uint64_t nextUpdating_ = 0;
    std::vector<Updating> updating_;
    std::vector<HeldSnapshot> held_;

    // Uploads under way: a lost connection ends them (see cancelUploads).
    void cancelUploads();
    std::mutex uploadsMutex_;
    std::vector<std::weak_ptr<cloud::StorageUploadTask>> uploads_;

    // The two watches: never recorded in a registry, removed only when the manager goes.
    cloud::DatabaseReference connectedRef_;
    cloud::DatabaseHandle connectedHandle_ = 0;
    cloud::DatabaseHandle versionHandle_ = 0;
};
