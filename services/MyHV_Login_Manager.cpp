#include "services/MyHV_Login_Manager.h"

#include "model/MyHV_Events.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/auth.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/notification_center.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_PushManager.h"
#include "sync/MyHV_Login_NetworkManager.h"
#include "sync/MyHV_Messages_NetworkManager.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

std::shared_ptr<MyHV_Login_NetworkManager> loginClient(const MyHV_SessionRef& session_) {
    auto network = session_.networkManager();
    return network ? network->loginNetworkManager() : nullptr;
}

// Without a client the call fails as it does when the service cannot be reached, on the main queue.
void failLater(std::function<void(pf::Error)> fail) {
    pf::mainQueue().async([fail = std::move(fail)] { fail(MyHV_Utils::createGenericErrorWithCode(0)); });
}

}  // namespace

void MyHV_Login_Manager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_Login_Manager:initialize");
    loginUser_.store(std::make_shared<MyHV_Login_User>(session_.userDefaults(), session_.credentialStore()));
}

std::shared_ptr<MyHV_Login_User> MyHV_Login_Manager::loginUser() const {
    return loginUser_.load();
}

bool MyHV_Login_Manager::isUserLogged() {
    auto saved = loginUser();
    if (!saved || saved->getCurrentUserIdLoggedIn().empty()) return false;
    auto auth = session_.auth();
    auto user = auth ? auth->currentUser() : std::nullopt;
    return user && !user->uid.empty();
}

std::optional<std::string> MyHV_Login_Manager::getUserLoggedId() {
    auto session = session_.lock();
    return session ? session->userLoggedId() : std::nullopt;
}

bool MyHV_Login_Manager::resumeSavedLoginOffline() {
    auto saved = loginUser();
    auto session = session_.lock();
    if (!saved || !session) return false;
    std::string id = saved->getLastUserIdLoggeidIn();
    if (id.empty() || saved->getAutoLogin(id) != "MyHV_USER_AUTO_LOGIN_ON") return false;
    session->setOfflineMemberId(id);
    session_.post(MyHV_Events::MyHV_EVENT_RESUMED_OFFLINE, pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, id}});
    return true;
}

std::string MyHV_Login_Manager::getUserLoggedEmail() {
    auto auth = session_.auth();
    auto user = auth ? auth->currentUser() : std::nullopt;
    return user ? user->email : "";
}

void MyHV_Login_Manager::login(const std::string& email, const std::string& password, ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_Manager:login");
    auto client = loginClient(session_);
    if (!client) {
        failLater([completion](pf::Error e) {
            if (completion) completion(e);
        });
        return;
    }
    auto saved = loginUser();
    client->login(email, password,
                  [session = session_, saved, email, password, completion](std::optional<std::string> userId,
                                                                           pf::OptError error) {
                      if (error || !userId) {
                          if (completion) completion(error ? error : MyHV_Utils::createGenericErrorWithCode(0));
                          return;
                      }
                      if (saved) saved->saveLoginUser(*userId, email, password);
                      if (auto s = session.lock()) s->setOfflineMemberId(std::nullopt);
                      session.post(MyHV_Events::MyHV_EVENT_LOGGED_IN,
                                   pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, *userId}});
                      if (completion) completion(std::nullopt);
                  });
}

void MyHV_Login_Manager::registerNewUser(const std::string& name, const std::string& surname, const std::string& email,
                                         const std::string& password, const std::string& city,
                                         const std::string& affiliation, const std::string& specialization,
                                         RegisterCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_Manager:registerNewUser");
    auto client = loginClient(session_);
    if (!client) {
        failLater([completion](pf::Error e) {
            if (completion) completion(std::nullopt, e);
        });
        return;
    }
    auto saved = loginUser();
    client->registerNewUser(name, surname, email, password, [=](std::optional<std::string> userId, pf::OptError error) {
        if (error || !userId) {
            if (completion) completion(std::nullopt, error ? error : MyHV_Utils::createGenericErrorWithCode(0));
            return;
        }
        if (saved) {
            saved->saveRegistrationUser(*userId, name, surname, email, password, city, affiliation, specialization);
        }
        if (completion) completion(userId, std::nullopt);
    });
}

void MyHV_Login_Manager::forgotPassword(const std::string& email, ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_Manager:forgotPassword");
    auto client = loginClient(session_);
    if (!client) {
        failLater([completion](pf::Error e) {
            if (completion) completion(e);
        });
        return;
    }
    client->forgotPassword(email, std::move(completion));
}

void MyHV_Login_Manager::logout(ErrorCompletion completion) {
    MyHV_Utils::logCurrentMethod("MyHV_Login_Manager:logout");
    auto data = session_.dataManager();
    // Both need the member's id and memberships, so they come before the sign-out.
    if (data) {
        if (auto invitations = data->invitationsManager()) invitations->logout();
        if (auto conversations = data->conversationsManager()) conversations->logout();
    }
    // What belongs to the member ends while its token is still in use: after the sign-out the back end
    // would refuse each of them (or answer them for whoever signs in next). First what others keep for the
    // member, then the member's observers and waiting reads.
    auto member = getUserLoggedId();
    session_.post(MyHV_Events::MyHV_EVENT_WILL_LOG_OUT,
                  member ? pf::Json{{MyHV_Events::MyHV_EVENT_USERINFO_USER_ID, *member}} : pf::Json());
    auto network = session_.networkManager();
    if (network) network->setMemberEnding(true);
    if (network) network->removeAllHandlers();
    // Her delivery states still queued go out under her credentials, and none goes after the sign-out.
    auto messages = network ? network->messagesNetworkManager() : nullptr;
    std::unique_lock<std::mutex> statusesHeld;
    if (messages) statusesHeld = messages->sendQueuedStatusesAndHold();
    // The member stops being the one signed in with the sign-out, also as the saved member shown offline:
    // work for her that starts from now on is dropped rather than run without her credentials.
    if (auto session = session_.lock()) session->setOfflineMemberId(std::nullopt);
    if (auto client = loginClient(session_)) client->logout();
    if (statusesHeld) statusesHeld.unlock();
    // Again once signed out: what the member's work started meanwhile goes too, and the deliveries still
    // storing for the member finish before anyone else can sign in.
    if (network) network->removeAllHandlers();
    if (network) network->setMemberEnding(false);
    if (auto saved = loginUser()) saved->saveLogout();
    if (auto push = session_.pushManager()) push->logout();
    if (completion) completion(std::nullopt);
    session_.post(MyHV_Events::MyHV_EVENT_LOGGED_OUT);
}
