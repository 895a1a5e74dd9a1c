/*
 * Forwards static calls to whichever session is current, and decides which one that is. The
 * current session, its mutex and the flag that rules out a default instance are the only state
 * kept here. Each accessor takes its own strong reference through current(), which may create the
 * default session, and calls the session after the mutex is released. Without a session, accessors
 * answer null, false or empty text and setters do nothing. The back end choice and the member
 * flags are built on user defaults.
 */
#include "services/MyPendrake.h"

#include <cstdlib>
#include <mutex>

#include "model/MyHV_User.h"
#include "platform/foundation/app_paths.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Session.h"
#include "services/MyHV_User_Logged_Manager.h"

namespace {

// Holds no member id, so the selection is shared by all members who use the same user defaults.
constexpr const char* kCongressSelected = "CONGRESS_SELECTED";

// The id is part of the key, so members sharing a device keep separate flags: member "abc" gets
// "MY_HV_FIRST_OPENING_DONE_abc".
std::string firstOpeningKey(const std::string& userId) {
    return "MY_HV_FIRST_OPENING_DONE_" + userId;
}

// Guards both variables below. It is not recursive, so code running under it must not call an
// accessor of this class.
std::mutex g_currentMutex;
std::shared_ptr<MyHV_Session> g_current;
// Set by makeCurrent and never cleared, so a late callback after an isolated instance has ended
// cannot bring a default session into being.
bool g_isolatedEver = false;

std::shared_ptr<MyHV_Session> current() {
    std::lock_guard lock(g_currentMutex);
    if (!g_current && !g_isolatedEver) {
        MyHV_SessionOptions options;
        options.processDefaults = true;
        MyPendrake::chooseBackend(options, &pf::UserDefaults::standard());
        // Creation stays under the lock so that two threads making the first call share one
        // session.
        g_current = MyHV_Session::create(std::move(options));
    }
    return g_current;
}

}  // namespace

// MARK: - Isolated instances

std::weak_ptr<MyHV_Session> MyPendrake::makeCurrent(const std::shared_ptr<MyHV_Session>& session) {
    std::lock_guard lock(g_currentMutex);
    g_isolatedEver = true;
    // Only a weak reference is handed back: the earlier session becomes current again later only
    // if something else has kept it alive.
    std::weak_ptr<MyHV_Session> previous = g_current;
    g_current = session;
    return previous;
}

void MyPendrake::endCurrent(const std::shared_ptr<MyHV_Session>& session, const std::weak_ptr<MyHV_Session>& previous) {
    // Declared before the lock, so it is released after the mutex is unlocked; should it then be
    // the last reference, the session's teardown runs outside the lock and may call the accessors.
    std::shared_ptr<MyHV_Session> restored;
    std::lock_guard lock(g_currentMutex);
    // Instances may end out of order: if A is followed by B and A ends first, B is current and
    // stays so. Only the end of the current session restores its predecessor, or null when that
    // has expired.
    if (g_current == session) {
        restored = previous.lock();
        g_current = restored;
    }
}

// MARK: - Shared objects

std::shared_ptr<MyHV_Data_Manager> MyPendrake::dataManager() {
    auto s = current();
    return s ? s->dataManager() : nullptr;
}
std::shared_ptr<MyHV_Login_Manager> MyPendrake::loginManager() {
    auto s = current();
    return s ? s->loginManager() : nullptr;
}
std::shared_ptr<MyHV_CoreDataManager> MyPendrake::coreDataManager() {
    auto s = current();
    return s ? s->coreDataManager() : nullptr;
}
std::shared_ptr<MyHV_DBManager> MyPendrake::dbManager() {
    auto s = current();
    return s ? s->dbManager() : nullptr;
}
std::shared_ptr<MyHV_NetworkManager> MyPendrake::networkManager() {
    auto s = current();
    return s ? s->networkManager() : nullptr;
}
std::shared_ptr<MyHV_PushManager> MyPendrake::pushManager() {
    auto s = current();
    return s ? s->pushManager() : nullptr;
}
std::shared_ptr<MyHV_SpecializationManager> MyPendrake::specializationManager() {
    auto s = current();
    return s ? s->specializationManager() : nullptr;
}

std::shared_ptr<pf::UserDefaults> MyPendrake::userDefaults() {
    auto s = current();
    return s ? s->userDefaults() : nullptr;
}
std::shared_ptr<pf::CredentialStore> MyPendrake::credentialStore() {
    auto s = current();
    return s ? s->credentialStore() : nullptr;
}
std::shared_ptr<backend::Backend> MyPendrake::backend() {
    auto s = current();
    return s ? s->backend() : nullptr;
}
std::string MyPendrake::backendUrl() {
    auto s = current();
    return s ? s->backendUrl() : std::string();
}
std::string MyPendrake::backendCaFile() {
    auto s = current();
    return s ? s->backendCaFile() : std::string();
}
void MyPendrake::setBackendCaFile(const std::string& file) {
    if (auto s = current()) s->setBackendCaFile(file);
}
bool MyPendrake::switchBackend(const std::string& url, const std::string& caFile) {
    auto s = current();
    // False covers both a refused switch and no current session.
    return s && s->switchBackend(url, caFile);
}
std::string MyPendrake::backendDescription() {
    auto s = current();
    return s ? s->backendDescription() : std::string();
}

void MyPendrake::chooseBackend(Options& options, const pf::UserDefaults* defaults) {
    // getenv returns null for an unset variable, which std::string must not be given; unset and
    // empty therefore count the same.
    auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
    };
    options.backendUrl = environment("PENDRAKE_BACKEND_URL");
    options.backendCaFile = environment("PENDRAKE_BACKEND_CA");
    // A server from the environment ends the choice here, so a certificate remembered for another
    // server is never paired with it. Without defaults, the environment's values stand alone.
    if (!options.backendUrl.empty() || !defaults) return;
    options.backendUrl = defaults->stringForKey(kBackendUrlDefaultsKey).value_or("");
    // The certificate given on the login screen, when it is this server's; the environment's wins.
    std::string certificateServer = rememberedCertificateServer(*defaults);
    // Example: with server A remembered and a certificate recorded for B, the file stays empty and
    // the system's trust store applies. Recorded for A, or with an empty server name, the
    // remembered file is used.
    if (options.backendCaFile.empty() && !options.backendUrl.empty() &&
        (certificateServer.empty() || certificateServer == options.backendUrl))
        options.backendCaFile = defaults->stringForKey(kBackendCaDefaultsKey).value_or("");
}

std::string MyPendrake::rememberedCertificateServer(const pf::UserDefaults& defaults) {
    // A recorded empty name is returned as it is and differs from a missing key: the first fits
    // any server in chooseBackend, the second falls back to the remembered server and so matches
    // it.
    if (auto server = defaults.stringForKey(kBackendCaServerDefaultsKey)) return *server;
    // Kept before the server was recorded beside it: it was the remembered server's.
    return defaults.stringForKey(kBackendUrlDefaultsKey).value_or("");
}

MyPendrake::Options MyPendrake::appOptions() {
    Options options;
    // Opens the defaults file directly, because going through userDefaults() could create the
    // default session before the app has made its own instance.
    pf::UserDefaults defaults(pf::appDataFolder() + "/UserDefaults.json");
    chooseBackend(options, &defaults);
    return options;
}

std::shared_ptr<cloud::Database> MyPendrake::database() {
    auto s = current();
    return s ? s->database() : nullptr;
}
std::shared_ptr<cloud::Auth> MyPendrake::auth() {
    auto s = current();
    return s ? s->auth() : nullptr;
}
std::shared_ptr<cloud::Storage> MyPendrake::storage() {
    auto s = current();
    return s ? s->storage() : nullptr;
}
std::shared_ptr<cloud::Messaging> MyPendrake::messaging() {
    auto s = current();
    return s ? s->messaging() : nullptr;
}
std::shared_ptr<pf::NotificationCenter> MyPendrake::notificationCenter() {
    auto s = current();
    return s ? s->notificationCenter() : nullptr;
}
MyHV_RecordServicesPtr MyPendrake::recordServices() {
    auto s = current();
    return s ? s->recordServices() : nullptr;
}
std::string MyPendrake::dataFolder() {
    auto s = current();
    return s ? s->dataFolder() : "";
}
std::shared_ptr<MyScreenNavigation> MyPendrake::navigation() {
    auto s = current();
    return s ? s->navigation() : nullptr;
}
void MyPendrake::setNavigation(std::shared_ptr<MyScreenNavigation> navigation) {
    if (auto s = current()) s->setNavigation(std::move(navigation));
}

// Works on the current session, creating the default one if no isolated instance was ever made, so
// an isolated instance has to be made current first.
void MyPendrake::configure() {
    auto s = current();
    if (!s) return;
    s->configure();
}

// MARK: - Member flags

void MyPendrake::setFirstOpeningDone() {
    auto data = dataManager();
    auto defaults = userDefaults();
    auto uid = data ? data->getUserLoggedId() : std::nullopt;
    // Without a signed-in member there is no key to write under, so nothing is stored.
    if (!uid || uid->empty() || !defaults) return;
    defaults->setString("YES", firstOpeningKey(*uid));
}

bool MyPendrake::isFirstOpeningDone() {
    auto data = dataManager();
    auto uid = data ? data->getUserLoggedId() : std::nullopt;
    return uid && isFirstOpeningDoneFor(*uid);
}

bool MyPendrake::isFirstOpeningDoneFor(const std::string& userId) {
    auto defaults = userDefaults();
    if (userId.empty() || !defaults) return false;
    auto value = defaults->stringForKey(firstOpeningKey(userId));
    // Only the exact text "YES" counts; a missing or different value means the first opening is
    // still to come.
    return value && *value == "YES";
}

void MyPendrake::debugUserPrint() {
    auto login = loginManager();
    auto data = dataManager();
    if (!login || !data || !login->isUserLogged()) return;
    pf::logLine("\n\nDATABASE USER:\n");
    auto logged = data->userLoggedManager();
    // The member is rebuilt from the store, so nothing follows the heading when no own row is
    // stored.
    if (auto user = logged ? logged->getUserLogged() : nullptr) user->printOnLog();
}

void MyPendrake::setCongressSelected(const std::string& congress) {
    if (auto defaults = userDefaults()) defaults->setString(congress, kCongressSelected);
}

std::optional<std::string> MyPendrake::getCongressSelected() {
    auto defaults = userDefaults();
    return defaults ? defaults->stringForKey(kCongressSelected) : std::nullopt;
}
