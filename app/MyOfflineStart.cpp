#include "app/MyOfflineStart.h"

#include <memory>
#include <string>
#include <vector>

#include "app/MyLoginViewController.h"
#include "model/MyHV_Events.h"
#include "platform/cloud/auth.h"
#include "platform/cloud/database.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/ui/navigation_controller.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_Login_Manager.h"
#include "services/MyHV_Login_User.h"
#include "services/MyHV_UnreadMessagesCounter_Manager.h"
#include "services/MyPendrake.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

// Between two tries of the sign-in while the back end cannot be reached.
constexpr pf::Millis kSignInRetry{2000};

// The sign-in the closed login flow left to do. The database client stays off its connection until the
// member is signed in: what the screens ask to observe meanwhile then goes out with her token, instead of
// being refused for nobody signed in (a refused observer is never started again). Each try of the
// sign-in tells whether the server is back.
class PendingSignIn : public std::enable_shared_from_this<PendingSignIn> {
public:
    PendingSignIn(std::weak_ptr<ui::ViewController> root, std::string email, std::string pwd)
        : root_(std::move(root)), email_(std::move(email)), pwd_(std::move(pwd)) {}

    void start() {
        auto login = MyPendrake::loginManager();
        auto database = MyPendrake::database();
        center_ = MyPendrake::notificationCenter();
        if (!login || !database || center_.expired()) return;
        login_ = login;
        database_ = database;
        database->goOffline();
        // A logout from the stored community brings the login flow back, which needs the connection.
        observe(MyHV_Events::MyHV_EVENT_LOGGED_OUT, &PendingSignIn::loggedOut);
        trySignIn();
    }

private:
    void observe(const std::string& name, void (PendingSignIn::*then)()) {
        auto center = center_.lock();
        if (!center) return;
        auto self = shared_from_this();
        tokens_.push_back(center->addObserver(name, nullptr, nullptr, [self, then](const pf::Notification&) {
            pf::mainQueue().async([self, then] { ((*self).*then)(); });
        }));
    }
    void forgetObservers() {
        if (auto center = center_.lock())
            for (auto token : tokens_) center->removeObserver(token);
        tokens_.clear();
    }
    void reconnect() {
        if (auto database = database_.lock()) database->goOnline();
    }
    void loggedOut() {
        finished_ = true;
        forgetObservers();
        reconnect();
    }
    void trySignIn() {
        auto login = login_.lock();
        if (!login || finished_) return;
        auto self = shared_from_this();
        login->login(email_, pwd_, [self](pf::OptError error) {
            pf::mainQueue().async([self, error] { self->signInAnswered(error); });
        });
    }
    void signInAnswered(const pf::OptError& error) {
        if (finished_) return;
        if (error && error->code == cloud::auth_error::kNetworkError) {
            pf::after(kSignInRetry, pf::mainQueue(), [self = shared_from_this()] { self->trySignIn(); });
            return;
        }
        forgetObservers();
        if (error) {
            // The server answered and refused (the password changed, say): the login flow says why.
            finished_ = true;
            reconnect();
            return loginFlowAgain();
        }
        pf::logLine("Offline start: signed in, connecting");
        observe(MyHV_Events::MyHV_EVENT_CONNECTED, &PendingSignIn::connected);
        reconnect();
        auto network = MyPendrake::networkManager();
        if (network && network->isConnected()) connected();
    }
    // The minimum-version check the sign-in went without, then the post-login chain.
    void connected() {
        if (finished_) return;
        finished_ = true;
        forgetObservers();
        auto self = shared_from_this();
        readMinimumVersion([self](VersionVerdict verdict) {
            if (verdict != VersionVerdict::Allowed) return self->loginFlowAgain();
            runPostLoginChain([self](pf::OptError error) {
                if (error) self->loginFlowAgain();
            });
        });
    }
    // Its automatic sign-in meets the same refusal or failure and shows it as at any start.
    void loginFlowAgain() {
        if (auto root = root_.lock()) MyLoginViewController::presentOver(*root);
    }

    std::weak_ptr<ui::ViewController> root_;
    std::string email_, pwd_;
    std::weak_ptr<MyHV_Login_Manager> login_;
    std::weak_ptr<cloud::Database> database_;
    std::weak_ptr<pf::NotificationCenter> center_;
    std::vector<pf::ObserverToken> tokens_;
    bool finished_ = false;
};

}  // namespace

void armOfflineStart(MyLoginViewController& screen) {
    auto login = MyPendrake::loginManager();
    auto saved = login ? login->loginUser() : nullptr;
    if (!saved) return;
    std::string id = saved->getLastUserIdLoggeidIn();
    if (id.empty() || !MyPendrake::isFirstOpeningDoneFor(id)) return;
    std::string email = saved->getEmail(id), pwd = saved->getPwd(id);
    if (screen.offlineStartPending()) return;
    screen.setOfflineStartPending(true);
    std::weak_ptr<ui::ViewController> weak = screen.weak_from_this();
    pf::after(kOfflineStartBound, pf::mainQueue(), [weak, email, pwd] {
        auto self = std::static_pointer_cast<MyLoginViewController>(weak.lock());
        if (self) self->setOfflineStartPending(false);
        auto network = MyPendrake::networkManager();
        auto login = MyPendrake::loginManager();
        if (!self || !network || !login || network->isConnected()) return;
        auto* flow = self->navigationController();
        auto* root = flow ? flow->presentingViewController() : nullptr;
        if (!root || flow->presentedViewController() || flow->topViewController() != self.get() ||
            self->usernameField().text() != email || self->passwordField().text() != pwd)
            return;
        if (!login->resumeSavedLoginOffline()) return;
        // Her stored unread counts, which the post-login chain would have read; and her own messages an
        // earlier run left sending, which show failed once a send would have been given up (and sent if the
        // server turns out to have them) instead of spinning for as long as the server is away.
        auto data = MyPendrake::dataManager();
        if (auto unread = std::dynamic_pointer_cast<MyHV_UnreadMessagesCounter_Manager>(
                data ? data->unreadMessageManager() : nullptr))
            unread->refreshData();
        if (auto messages = data ? data->messagesManager() : nullptr) messages->initializeMessages();
        pf::logLine("Offline start: the back end cannot be reached; showing the stored community");
        std::make_shared<PendingSignIn>(root->weak_from_this(), email, pwd)->start();
        root->dismissViewControllerAnimated(true);
    });
}
