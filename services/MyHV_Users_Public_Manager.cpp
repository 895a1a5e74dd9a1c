/*
 * Reads other members' public profiles store first and server second, and writes what the users
 * node client delivers back to the store. A profile request answers the caller, then starts the
 * member's observers; what they receive comes back through the save methods, so later reads are
 * answered from the store. Saving details also passes the picture addresses on to the media
 * manager. The store table and the client are fetched through session_ on each call and may be
 * null, hence the checks before each use.
 */
#include "services/MyHV_Users_Public_Manager.h"

#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Media_Manager.h"
#include "services/MyHV_SessionAccess.h"
#include "store/MyHV_DBManager.h"
#include "store/MyHV_Users_Public_DBManager.h"
#include "sync/MyHV_NetworkManager.h"
#include "sync/MyHV_NodeClient.h"
#include "sync/MyHV_Users_NetworkManager.h"

namespace {

using MyHV_SessionAccess::publicTable;
using MyHV_SessionAccess::usersClient;

// Finds the manager again from the session, for callbacks that may run after the manager that
// started them has gone; null when the session no longer gives a data manager.
std::shared_ptr<MyHV_Users_Public_Manager> currentPublicManager(const MyHV_SessionRef& session_) {
    auto data = session_.dataManager();
    return data ? data->usersPublicManager() : nullptr;
}

}  // namespace

void MyHV_Users_Public_Manager::getUserPublic(const std::string& userId, Completion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Users_Public_Manager:getUserPublic");
    // The id becomes part of a server path, so an unusable one is refused before the store or the
    // client is touched.
    if (!MyHV_NodeClient::isValidPathId(userId)) {
        if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return;
    }
    auto table = publicTable(session_);
    if (auto user = table ? table->getUserPublicById(userId) : nullptr) {
        if (completion) completion(user, std::nullopt);
        // A stored profile may be out of date, so the observers are started on this path too; what
        // they bring reaches the store, not this completion, which has already had its answer.
        synchUserPublic(userId);
        return;
    }
    auto client = usersClient(session_);
    if (!client) {
        if (completion) completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
        return;
    }
    // The callback captures a copy of the session reference instead of this, because the answer
    // comes later on another queue, when this manager may already be destroyed.
    client->checkUser(
        userId, [userId, completion, session_ = session_](std::shared_ptr<MyHV_User_Public> user, pf::OptError error) {
            if (completion) {
                if (error || !user) {
                    // Also a member without a public node: the callers know only the generic failure.
                    completion(nullptr, MyHV_Utils::createGenericErrorWithCode(0));
                } else {
                    completion(user, std::nullopt);
                }
            }
            // Runs after a failed read as well, so a member whose node appears later can still
            // reach the store.
            if (auto self = currentPublicManager(session_)) self->synchUserPublic(userId);
        });
}

void MyHV_Users_Public_Manager::synchUserPublic(const std::string& userId) {
    MyHV_Utils::logCurrentMethod("MyHV_Users_Public_Manager:synchUserPublic");
    if (auto client = usersClient(session_)) client->synchUser(userId);
}

void MyHV_Users_Public_Manager::saveUserPublicDetails(std::shared_ptr<MyHV_User_Public_Details> details,
                                                      const std::string& userId) {
    auto table = publicTable(session_);
    if (!table || !details || userId.empty()) return;
    // The row is stored before the media refresh. An empty id stops above, since it would key both
    // the profile row and the media row.
    table->insertUpdateUserPublicDetails(*details, userId);
    checkMedia(details, userId);
}

// Status and counters carry no picture addresses, so unlike the details they end at the store,
// without a media refresh.
void MyHV_Users_Public_Manager::saveUserPublicStatus(std::shared_ptr<MyHV_User_Public_Status> status,
                                                     const std::string& userId) {
    auto table = publicTable(session_);
    if (table && status && !userId.empty()) table->insertUpdateUserPublicStatus(*status, userId);
}

void MyHV_Users_Public_Manager::saveUserPublicCounters(std::shared_ptr<MyHV_User_Public_Counters> counters,
                                                       const std::string& userId) {
    auto table = publicTable(session_);
    if (table && counters && !userId.empty()) table->insertUpdateUserPublicCounters(*counters, userId);
}

void MyHV_Users_Public_Manager::checkMedia(const std::shared_ptr<MyHV_User_Public_Details>& details,
                                           const std::string& userId) {
    if (!details || userId.empty()) return;
    auto data = session_.dataManager();
    auto media = data ? data->mediaManager() : nullptr;
    if (!media) return;
    MyHV_Media_Manager::RowFields fields;
    fields.dataUrl = details->image_url();
    fields.thumbnailUrl = details->thumbnail_url();
    fields.timestampUpdate = details->timestamp_update();
    fields.mediaTypeOfNewRow = "IMAGE";
    // The media id is derived from the user id alone, so repeated saves for one member address the
    // same row, whatever the picture's address is.
    media->refreshMediaRow(MyHV_Media_Manager::getUser_MediaId(userId), fields);
}

void MyHV_Users_Public_Manager::getUsersWithKeyword(const std::string& keyword, SearchCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Users_Public_Manager:getUsersWithKeyword");
    if (auto table = publicTable(session_)) {
        auto users = table->getUserSearchWithKeyword(keyword);
        // An empty local result is not reported, because the server may still find someone and the
        // caller would take it for an answer.
        if (!users.empty() && completion) {
            std::vector<std::string> ids;
            ids.reserve(users.size());
            for (const auto& user : users) {
                // Rows without details have no id to give and are skipped: three users found, one
                // of them without details, give two ids.
                if (user && user->details()) ids.push_back(MyHV_Json::text(user->details()->userId()));
            }
            completion(std::move(ids), std::nullopt);
        }
    }
    // The completion is moved only here, after its last local use; the server is asked even when
    // the store has already answered.
    if (auto client = usersClient(session_)) client->getUsersWithKeyword(keyword, std::move(completion));
}

std::vector<std::shared_ptr<MyHV_User_Public>> MyHV_Users_Public_Manager::getAllUsersOnDBExceptMyUser() {
    auto table = publicTable(session_);
    return table ? table->getAllUsersOnDBExceptMyUser() : std::vector<std::shared_ptr<MyHV_User_Public>>{};
}
