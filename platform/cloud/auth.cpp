#include "platform/cloud/auth.h"

#include "backend/backend.h"
#include "backend/services.h"
#include "platform/cloud/database.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"

namespace cloud {

namespace {

constexpr std::int64_t kRefreshMarginMillis = 5 * 60 * 1000;

User userOf(const backend::AccountInfo& account) { return User{account.uid, account.email, account.emailVerified}; }

pf::Error offlineError() { return backend::makeAuthError(backend::auth_error::kNetworkError); }

}  // namespace

std::shared_ptr<Auth> Auth::open(std::shared_ptr<backend::Backend> backend) {
    return std::shared_ptr<Auth>(new Auth(std::move(backend)));
}

Auth::~Auth() = default;

void Auth::attachDatabase(const std::shared_ptr<Database>& database) {
    std::optional<std::string> uid;
    {
        std::lock_guard lock(mutex_);
        databases_.push_back(database);
        if (session_) uid = session_->user.uid;
    }
    database->setAuthUid(uid);
}

std::optional<User> Auth::currentUser() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return session_->user;
}

void Auth::setSession(std::optional<Session> session) {
    std::optional<std::string> oldUid, newUid;
    std::optional<User> state;
    std::vector<std::shared_ptr<Database>> databases;
    {
        std::lock_guard lock(mutex_);
        if (session_) oldUid = session_->user.uid;
        if (session) {
            newUid = session->user.uid;
            state = session->user;
        }
        session_ = std::move(session);
        std::erase_if(databases_, [](const auto& w) { return w.expired(); });
        for (auto& weak : databases_) {
            if (auto db = weak.lock()) databases.push_back(std::move(db));
        }
    }
    for (auto& db : databases) db->setAuthUid(newUid);
    if (oldUid != newUid) notifyListeners(std::move(state));
}

void Auth::notifyListeners(std::optional<User> state) {
    auto deliver = [self = shared_from_this(), state] {
        std::vector<std::pair<ListenerHandle, std::shared_ptr<Listener>>> targets;
        {
            std::lock_guard lock(self->mutex_);
            targets.assign(self->listeners_.begin(), self->listeners_.end());
        }
        for (auto& [handle, listener] : targets) {
            bool callIt = false;
            {
                std::lock_guard lock(self->mutex_);
                // Removed meanwhile, or its first call (with the latest state) is still to come.
                callIt = self->listeners_.count(handle) && listener->primed;
            }
            if (callIt) listener->call(state);
        }
    };
    if (pf::isMainThread()) {
        deliver();
    } else {
        pf::mainQueue().async(std::move(deliver));
    }
}

Auth::ListenerHandle Auth::addAuthStateDidChangeListener(StateListener listener) {
    auto entry = std::make_shared<Listener>(Listener{std::move(listener), false});
    ListenerHandle handle;
    {
        std::lock_guard lock(mutex_);
        handle = nextHandle_++;
        listeners_[handle] = entry;
    }
    pf::mainQueue().async([self = shared_from_this(), handle, entry] {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->listeners_.count(handle)) return;
            entry->primed = true;
        }
        entry->call(self->currentUser());
    });
    return handle;
}

void Auth::removeAuthStateDidChangeListener(ListenerHandle handle) {
    std::lock_guard lock(mutex_);
    listeners_.erase(handle);
}

void Auth::runSignIn(std::function<backend::Result<backend::AuthSession>(backend::AccountService&)> work,
                     AuthCompletion completion) {
    auto self = shared_from_this();
    auto finish = [self, completion](backend::Result<backend::AuthSession> result) {
        if (!result) {
            if (completion) completion(std::nullopt, result.error);
            return;
        }
        User user = userOf(result->account);
        self->setSession(Session{user, result->idToken, result->expiresAtMillis});
        if (completion) completion(user, std::nullopt);
    };
    if (!backend_->isOnline()) {
        pf::mainQueue().async([finish] { finish(backend::Result<backend::AuthSession>::fail(offlineError())); });
        return;
    }
    pf::globalQueue().async([self, work = std::move(work), finish] {
        auto result = work(self->backend_->services().accounts());
        pf::mainQueue().async([finish, result = std::move(result)] { finish(result); });
    });
}

void Auth::signInWithEmail(const std::string& email, const std::string& password, AuthCompletion completion) {
    runSignIn([email, password, client = clientId_](backend::AccountService& a) {
                  return a.signIn(email, password, client);
              },
              std::move(completion));
}

void Auth::signInWithCustomToken(const std::string& token, AuthCompletion completion) {
    runSignIn([token](backend::AccountService& a) { return a.signInWithCustomToken(token); }, std::move(completion));
}

void Auth::createUserWithEmail(const std::string& email, const std::string& password, AuthCompletion completion) {
    runSignIn([email, password](backend::AccountService& a) { return a.createUser(email, password); },
              std::move(completion));
}

void Auth::sendPasswordResetWithEmail(const std::string& email, ErrorCompletion completion) {
    auto done = [completion](pf::OptError error) {
        pf::mainQueue().async([completion, error] {
            if (completion) completion(error);
        });
    };
    if (!backend_->isOnline()) return done(offlineError());
    pf::globalQueue().async([self = shared_from_this(), email, done] {
        done(self->backend_->services().accounts().sendPasswordReset(email));
    });
}

pf::OptError Auth::signOut() {
    setSession(std::nullopt);
    return std::nullopt;
}

void Auth::getIDTokenForcingRefresh(bool forceRefresh, TokenCompletion completion) {
    auto reply = [completion](std::optional<std::string> token, pf::OptError error) {
        pf::mainQueue().async([completion, token = std::move(token), error = std::move(error)] {
            if (completion) completion(token, error);
        });
    };
    std::optional<Session> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return reply(std::nullopt, backend::makeAuthError(backend::auth_error::kUserNotFound));
    if (!forceRefresh && session->expiresAtMillis - kRefreshMarginMillis > pf::now().millis) {
        return reply(session->idToken, std::nullopt);
    }
    if (!backend_->isOnline()) return reply(std::nullopt, offlineError());
    pf::globalQueue().async([self = shared_from_this(), uid = session->user.uid, reply] {
        auto result = self->backend_->services().accounts().refreshSession(uid);
        if (!result) return reply(std::nullopt, result.error);
        {
            std::lock_guard lock(self->mutex_);
            // Keep the fresh token only while the same member is signed in.
            if (self->session_ && self->session_->user.uid == uid) {
                self->session_->idToken = result->idToken;
                self->session_->expiresAtMillis = result->expiresAtMillis;
            }
        }
        reply(result->idToken, std::nullopt);
    });
}

}  // namespace cloud
