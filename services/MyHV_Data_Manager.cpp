/*
 * Creates the domain managers, starts the signed-in member's profile, and saves a media item
 * around its two uploads. The profile chain goes from the public node to the private one and then
 * to the managers' own start, each step waiting for the answer to the one before. Its callbacks
 * hold the session, not this object, and look the managers up again when they run. Uploads share
 * one bookkeeping object, which counts those in flight for a media id and decides which row stays
 * in the store. The chain and the uploads need initialize to have run.
 */
#include "services/MyHV_Data_Manager.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "model/MyHV_Media.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Constants_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_SessionAccess.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "services/MyHV_Users_Private_Manager.h"
#include "services/MyHV_Users_Public_Manager.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Media_DBManager.h"
#include "sync/MyHV_NetworkHelpers.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using ErrorCompletion = MyHV_Data_Manager::ErrorCompletion;

using MyHV_NetworkHelpers::genericError;
using MyHV_SessionAccess::usersClient;

// The node client's answer for a node that does not exist.
bool isAbsent(const pf::OptError& error) {
    // Both parts count: code 99 with an empty domain means absent, while 99 under a named domain,
    // or no error at all, gives false. The chain creates a node on true, so a wider test would
    // start a creation after a read that merely failed.
    return error && error->domain.empty() && error->code == 99;
}

// The chain may be answered from several places; its caller hears it exactly once.
ErrorCompletion once(ErrorCompletion completion) {
    // std::once_flag cannot be copied and std::function needs a copyable target, so the flag is
    // shared by all copies of the returned function.
    auto flag = std::make_shared<std::once_flag>();
    return [flag, completion = std::move(completion)](pf::OptError error) {
        // A second answer that arrives while the first is being delivered waits until the
        // completion returns and is then dropped. An empty completion is accepted and uses up the
        // flag as well.
        std::call_once(*flag, [&] {
            if (completion) completion(std::move(error));
        });
    };
}

// Marks the member online after the chain's completion has returned.
void completeAndMarkOnline(const MyHV_SessionRef& session_, const ErrorCompletion& completion, pf::OptError error) {
    // Called without a test, so the completion must not be empty; the result of once is a real
    // function even around an empty one.
    completion(std::move(error));
    if (auto client = usersClient(session_)) client->setOnline();
}

void storeMedia(const MyHV_SessionRef& session_, const MyHV_Media& media) {
    auto db = session_.dbManager();
    if (auto table = db ? db->mediaDBManager() : nullptr) table->insertUpdateMedia(media);
}

// Puts a row back as it was before an upload failed. Parts it held no status for are marked not valid,
// since the store keeps the columns a row leaves empty and so the new bytes.
void restoreMedia(const MyHV_SessionRef& session_, const std::shared_ptr<MyHV_Media>& previous) {
    // A null row means the id had none before the first upload in flight, so the new row stays.
    if (!previous) return;
    if (previous->data_status().is_null()) previous->setDataNotValid();
    if (previous->thumbnail_data_status().is_null()) previous->setThumbnailNotValid();
    storeMedia(session_, *previous);
}

std::shared_ptr<MyHV_Media> storedMedia(const MyHV_SessionRef& session_, const std::string& mediaId) {
    auto data = session_.dataManager();
    auto media = data ? data->mediaManager() : nullptr;
    return media ? media->getMedia(mediaId) : nullptr;
}

bool sameBytes(const MyHV_Media::Bytes& a, const MyHV_Media::Bytes& b) {
    // Two empty values are equal; an empty one never equals a present one.
    return a == b || (a && b && *a == *b);
}

// The fields an upload, a download or a refresh of the row change.
bool sameRow(const MyHV_Media& a, const MyHV_Media& b) {
    // Addresses count too: a row saved by a successful upload differs from the one recorded before
    // uploading as soon as its addresses changed, and a later failure then leaves it alone.
    return sameBytes(a.data(), b.data()) && sameBytes(a.thumbnail_data(), b.thumbnail_data()) &&
           a.data_url() == b.data_url() && a.thumbnail_url() == b.thumbnail_url() &&
           a.data_status() == b.data_status() && a.thumbnail_data_status() == b.thumbnail_data_status() &&
           a.media_type() == b.media_type();
}

}  // namespace

// Uploads of the same media id overlap when a member picks a picture twice quickly. A failed one must not
// put back a row that another upload, a download or a refresh stored in the meantime, so the last upload of
// an id to end settles the row, and puts the row from before back only when the row still holds the bytes
// of an upload that failed.
class MyHV_MediaUploads {
public:
    // Stores the row with the new bytes; the row, for the upload to complete.
    std::shared_ptr<MyHV_Media> begin(const MyHV_SessionRef& session, const std::string& mediaId,
                                      const std::string& ownerId, const std::string& mediaType,
                                      const MyHV_Data_Manager::Bytes& data, const MyHV_Data_Manager::Bytes& thumbnail) {
        // Held from reading the stored row to recording the new one, so that two uploads of one id
        // cannot both take themselves for the first.
        std::lock_guard lock(mutex_);
        auto current = storedMedia(session, mediaId);
        auto& entry = entries_[mediaId];
        // Tests the count before raising it: the first upload finds 0 and records the row to go
        // back to, a second finds 1 and keeps that record. Otherwise the second would take the
        // first one's unsent bytes for the earlier row.
        if (entry.inFlight++ == 0) {
            // A copy, since row below is the same object as current and its setters would change
            // the remembered values too.
            entry.settled = current ? std::make_shared<MyHV_Media>(*current) : nullptr;
            entry.written.clear();
        }
        auto row = current;
        if (!row) {
            row = std::make_shared<MyHV_Media>();
            row->setMediaId(mediaId);
            row->setOwnerId(ownerId);
        }
        row->setMedia_type(mediaType);
        row->setNewData(data);
        row->setNewThumbnail(thumbnail);
        row->setDataValid();
        row->setThumbnailValid();
        storeMedia(session, *row);
        // Also a copy: the caller sets addresses on the returned row later, and failed must
        // compare with the row as stored here.
        entry.written.push_back(*row);
        return row;
    }

    // Stores the row with its addresses; a later failure of an overlapping upload puts this one back.
    void succeeded(const MyHV_SessionRef& session, const std::string& mediaId, const MyHV_Media& row) {
        std::lock_guard lock(mutex_);
        storeMedia(session, row);
        auto& entry = entries_[mediaId];
        // With A and B in flight, A succeeds and C begins: the count never reached 0, so settled
        // stays at A's row. If B and C then fail while the store holds C's bytes, A's row is put
        // back.
        entry.settled = std::make_shared<MyHV_Media>(row);
        end(mediaId, entry);
    }

    void failed(const MyHV_SessionRef& session, const std::string& mediaId) {
        std::lock_guard lock(mutex_);
        auto& entry = entries_[mediaId];
        // A failure with others still in flight changes only the count, because one of them may
        // yet succeed. Of two failing uploads, the first finds 2 and leaves the row; the second
        // finds 1 and decides.
        if (entry.inFlight == 1) {
            auto current = storedMedia(session, mediaId);
            // Compares with the rows of all the overlapping uploads, since the last to fail need
            // not be the last that wrote.
            bool unsent = current && std::any_of(entry.written.begin(), entry.written.end(),
                                                 [&](const MyHV_Media& w) { return sameRow(w, *current); });
            if (unsent) restoreMedia(session, entry.settled);
        }
        end(mediaId, entry);
    }

private:
    struct Entry {
        int inFlight = 0;
        // The row before the first upload in flight, or as the latest successful one left it.
        std::shared_ptr<MyHV_Media> settled;
        // The rows the uploads in flight stored before uploading.
        std::vector<MyHV_Media> written;
    };
    // Each begin needs exactly one succeeded or failed, which call this last and with the mutex
    // held. At 0 the entry is erased, and the reference passed in must not be used after that.
    void end(const std::string& mediaId, Entry& entry) {
        if (--entry.inFlight <= 0) entries_.erase(mediaId);
    }

    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The bookkeeping is shared so that upload callbacks can hold it and finish their count even when
// this manager is gone.
MyHV_Data_Manager::MyHV_Data_Manager(MyHV_SessionRef session)
    : uploads_(std::make_shared<MyHV_MediaUploads>()), session_(std::move(session)) {}

MyHV_Data_Manager::~MyHV_Data_Manager() = default;

// Has to come before initialize, which reads the factories without a lock; setting them later
// changes no manager already made.
void MyHV_Data_Manager::setManagerFactories(MyHV_Managers::Factories factories) {
    factories_ = std::move(factories);
}

void MyHV_Data_Manager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initialize");
    const auto& f = factories_;
    // Each empty factory falls back to the built-in one on its own. The managers are published one
    // by one, so a reader during this method may get the first ones and still null for the later.
    messages_.store(f.messages ? f.messages(session_) : MyHV_ManagerFactories::makeMessagesManager(session_));
    posts_.store(f.posts ? f.posts(session_) : MyHV_ManagerFactories::makePostsManager(session_));
    usersPublic_.store(std::make_shared<MyHV_Users_Public_Manager>(session_));
    usersPrivate_.store(std::make_shared<MyHV_Users_Private_Manager>());
    conversations_.store(f.conversations ? f.conversations(session_)
                                         : MyHV_ManagerFactories::makeConversationsManager(session_));
    invitations_.store(f.invitations ? f.invitations(session_)
                                     : MyHV_ManagerFactories::makeInvitationsManager(session_));
    constants_.store(std::make_shared<MyHV_Constants_Manager>(session_));
    sections_.store(f.sections ? f.sections(session_) : MyHV_ManagerFactories::makeSectionsManager(session_));
    userLogged_.store(std::make_shared<MyHV_User_Logged_Manager>(session_));
    media_.store(std::make_shared<MyHV_Media_Manager>(session_));
    unread_.store(f.unreadCounters ? f.unreadCounters(session_)
                                   : MyHV_ManagerFactories::makeUnreadMessagesCounterManager(session_));
}

std::shared_ptr<MyHV_Managers::MessagesManager> MyHV_Data_Manager::messagesManager() const {
    return messages_.load();
}
std::shared_ptr<MyHV_Managers::PostsManager> MyHV_Data_Manager::postsManager() const {
    return posts_.load();
}
std::shared_ptr<MyHV_Users_Public_Manager> MyHV_Data_Manager::usersPublicManager() const {
    return usersPublic_.load();
}
std::shared_ptr<MyHV_Users_Private_Manager> MyHV_Data_Manager::usersPrivateManager() const {
    return usersPrivate_.load();
}
std::shared_ptr<MyHV_Managers::ConversationsManager> MyHV_Data_Manager::conversationsManager() const {
    return conversations_.load();
}
std::shared_ptr<MyHV_Managers::InvitationsManager> MyHV_Data_Manager::invitationsManager() const {
    return invitations_.load();
}
std::shared_ptr<MyHV_Constants_Manager> MyHV_Data_Manager::constantsManager() const {
    return constants_.load();
}
std::shared_ptr<MyHV_Managers::SectionsManager> MyHV_Data_Manager::sectionsManager() const {
    return sections_.load();
}
std::shared_ptr<MyHV_User_Logged_Manager> MyHV_Data_Manager::userLoggedManager() const {
    return userLogged_.load();
}
std::shared_ptr<MyHV_Media_Manager> MyHV_Data_Manager::mediaManager() const {
    return media_.load();
}
std::shared_ptr<MyHV_Managers::UnreadMessagesCounterManager> MyHV_Data_Manager::unreadMessageManager() const {
    return unread_.load();
}

std::optional<std::string> MyHV_Data_Manager::getUserLoggedId() {
    auto login = session_.loginManager();
    return login ? login->getUserLoggedId() : std::nullopt;
}

// MARK: - Post-login profile chain

void MyHV_Data_Manager::initializeProfileJustLoggedIn(ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initializeProfileJustLoggedIn");
    // Comes first because the chain may write the member's nodes from the rows this prepares.
    // Calling initializeProfileJustLogged directly skips it and relies on those rows being there.
    if (auto logged = userLoggedManager()) logged->initialize();
    initializeProfileJustLogged(std::move(completion));
}

void MyHV_Data_Manager::initializeProfileJustLogged(ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initializeProfileJustLogged");
    auto chain = once(std::move(completion));
    auto client = usersClient(session_);
    if (!client) {
        chain(genericError());
        return;
    }
    client->checkMyUserPublicWithCompletion(
        [chain, session_ = session_](std::shared_ptr<MyHV_User_Public>, pf::OptError error) {
            auto data = session_.dataManager();
            if (!data) {
                chain(genericError());
                return;
            }
            // Any failure other than an absent node ends the chain: nothing observed, no online mark.
            if (error && !isAbsent(error)) {
                chain(error);
                return;
            }
            // No error gives false and goes straight to observing; code 99 without a domain gives
            // true and creates the node first.
            data->initializeMyUserPublic(isAbsent(error), chain);
        });
}

void MyHV_Data_Manager::initializeMyUserPublic(bool create, ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initializeMyUserPublic:withCompletion");
    auto client = usersClient(session_);
    if (!client) {
        if (completion) completion(genericError());
        return;
    }
    if (!create) {
        client->synchMyUserPublic();
        initializeMyUserPrivateWithCompletion(std::move(completion));
        return;
    }
    // The creation's result is not reported: the chain goes on as if it had succeeded.
    client->createMyUserPublicWithCompletion([completion, session_ = session_](pf::OptError) {
        auto data = session_.dataManager();
        auto client = usersClient(session_);
        if (!data || !client) {
            if (completion) completion(genericError());
            return;
        }
        client->synchMyUserPublic();
        data->initializeMyUserPrivateWithCompletion(completion);
    });
}

void MyHV_Data_Manager::initializeMyUserPrivateWithCompletion(ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initializeMyUserPrivateWithCompletion");
    // Wrapped again, since this step can also be entered directly; coming from the chain, the
    // completion passes two flags and is still called once.
    auto chain = once(std::move(completion));
    auto client = usersClient(session_);
    if (!client) {
        chain(genericError());
        return;
    }
    client->checkMyUserPrivateWithCompletion(
        [chain, session_ = session_](std::shared_ptr<MyHV_User_Private>, pf::OptError error) {
            auto data = session_.dataManager();
            auto client = usersClient(session_);
            if (!data || !client) {
                chain(genericError());
                return;
            }
            if (!error) {
                // The observers and the other managers are started before the completion runs, so
                // a caller acting on it finds them under way.
                client->synchMyUserPrivate();
                data->initializeAllOtherStuff();
                completeAndMarkOnline(session_, chain, std::nullopt);
                return;
            }
            if (!isAbsent(error)) {
                completeAndMarkOnline(session_, chain, error);
                return;
            }
            // Absent: the bootstrap row (with its placeholders) becomes the node, whatever the write answers.
            client->updateMyUserPrivateWithCompletion([chain, session_ = session_](pf::OptError writeError) {
                auto data = session_.dataManager();
                auto client = usersClient(session_);
                if (!data || !client) {
                    chain(genericError());
                    return;
                }
                client->synchMyUserPrivate();
                data->initializeAllOtherStuff();
                completeAndMarkOnline(session_, chain, writeError);
            });
        });
}

// A manager that does not exist yet is passed over, and no result is waited for: the invitations,
// for one, begin observing only after a write has answered, which may be after the chain has
// completed.
void MyHV_Data_Manager::initializeAllOtherStuff() {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:initializeAllOtherStuff");
    if (auto invitations = invitationsManager()) invitations->initializeInvitation();
    if (auto conversations = conversationsManager()) conversations->initializeConversations();
    if (auto constants = constantsManager()) constants->initializeConstants();
    if (auto sections = sectionsManager()) sections->initializeSections();
    if (auto posts = postsManager()) posts->initializePosts();
    if (auto messages = messagesManager()) messages->initializeMessages();
}

// MARK: - Upload and save

void MyHV_Data_Manager::uploadSaveNewMedia(const std::string& mediaId, const std::string& mediaType, Bytes data,
                                           Bytes thumbnail, const std::optional<std::string>& dataPath,
                                           const std::optional<std::string>& thumbnailPath,
                                           UploadCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Data_Manager:uploadSaveNewMedia");
    // For refusals before begin: no upload is counted and no row touched, so there is nothing to
    // put back.
    auto fail = [completion] {
        if (completion) completion(std::nullopt, std::nullopt, genericError());
    };
    auto uid = getUserLoggedId();
    auto media = mediaManager();
    auto network = session_.networkManager();
    // Checked before begin, because from there on the upload must end in succeeded or failed. A
    // plain return after it would leave the count above 0, and later failures of that id would
    // never find themselves the last.
    if (!uid || uid->empty() || mediaId.empty() || !dataPath || !thumbnailPath || !media || !network) {
        fail();
        return;
    }
    auto uploads = uploads_;
    auto row = uploads->begin(session_, mediaId, *uid, mediaType, data, thumbnail);
    // The upload's own error goes on, so that a refusal reads as one.
    auto failAndRestore = [completion, uploads, mediaId, session_ = session_](pf::OptError error) {
        uploads->failed(session_, mediaId);
        if (completion) completion(std::nullopt, std::nullopt, error ? std::move(error) : pf::OptError(genericError()));
    };
    std::string dataTarget = *dataPath;
    // The data waits inside the callback and is sent only once the thumbnail has its address, so
    // the two uploads of one call never run side by side.
    network->uploadFileAndGetUrl(
        thumbnail, *thumbnailPath,
        [row, uploads, mediaId, failAndRestore, completion, data = std::move(data), dataTarget, session_ = session_](
            std::optional<std::string> thumbnailUrl, pf::OptError error) mutable {
            auto network = session_.networkManager();
            if (error || !thumbnailUrl || !network) {
                failAndRestore(std::move(error));
                return;
            }
            network->uploadFileAndGetUrl(data, dataTarget,
                                         [row, uploads, mediaId, failAndRestore, completion, thumbnailUrl,
                                          session_ = session_](std::optional<std::string> dataUrl, pf::OptError error) {
                                             if (error || !dataUrl) {
                                                 failAndRestore(std::move(error));
                                                 return;
                                             }
                                             // Set together after both uploads, so this method
                                             // never stores a new thumbnail address without the
                                             // address of its data.
                                             row->setData_url(*dataUrl);
                                             row->setThumbnail_url(*thumbnailUrl);
                                             uploads->succeeded(session_, mediaId, *row);
                                             if (completion) completion(dataUrl, thumbnailUrl, std::nullopt);
                                         });
        });
}
