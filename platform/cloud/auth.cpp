/*
 * Keeps one signed-in session and spreads it to the attached databases and the state listeners.
 * Sign-in, sign-out and token renewal all end in setSession, which stores the session, arms the
 * next renewal, updates the databases and then tells the listeners if the user changed. Renewals
 * start from a timer, from a database that reports its token refused, or from a caller asking for
 * a token, and all go through refresh. The mutex is not recursive, so session data is copied out
 * under it and used after it is released.
 */
#include "platform/cloud/auth.h"

#include <algorithm>

#include "platform/cloud/database.h"
#include "platform/foundation/date.h"
#include "platform/foundation/dispatch.h"

namespace cloud {

namespace {

// Serves both the renewal timer and getIDTokenForcingRefresh, but only the timer shortens it for
// short-lived tokens.
constexpr std::int64_t kRefreshMarginMillis = 5 * 60 * 1000;
// A renewal that failed (back end offline) is tried again after this.
constexpr std::int64_t kRefreshRetryMillis = 30 * 1000;
// A database that reports the token refused asks for a renewal at most this often.
constexpr std::int64_t kRevokedRefreshSpacingMillis = 30 * 1000;

// How long before expiry a token is renewed: five minutes, or half its life
// for a short-lived one.
std::int64_t refreshMargin(std::int64_t lifeLeftMillis) { return std::min(kRefreshMarginMillis, lifeLeftMillis / 2); }

User userOf(const AuthSession& session) { return User{session.uid, session.email, session.emailVerified}; }

pf::Error notSignedIn() {
    return pf::Error{kAuthErrorDomain, auth_error::kUserNotFound,
                     "There is no user record corresponding to this identifier. The user may have been deleted."};
}

}  // namespace

std::shared_ptr<Auth> Auth::open(std::shared_ptr<AuthTransport> transport) {
    if (!transport) return nullptr;
    // The client has to live in a shared_ptr, because its callbacks rely on weak_from_this and
    // shared_from_this.
    return std::shared_ptr<Auth>(new Auth(std::move(transport)));
}

Auth::~Auth() = default;

void Auth::attachDatabase(const std::shared_ptr<Database>& database) {
    std::optional<std::string> uid, idToken;
    {
        std::lock_guard lock(mutex_);
        databases_.push_back(database);
        if (session_) {
            uid = session_->uid;
            idToken = session_->idToken;
        }
    }
    // Registered before the token is handed over, so a refusal of this very token is heard. The
    // weak pointer keeps the database from holding the client alive.
    database->setAuthRevokedListener([weak = weak_from_this()](const pf::Error&) {
        if (auto self = weak.lock()) self->onTokenRevoked();
    });
    database->setAuth(uid, idToken);
}

std::optional<User> Auth::currentUser() const {
    std::lock_guard lock(mutex_);
    if (!session_) return std::nullopt;
    return userOf(*session_);
}

// Order matters here: the databases get the new credentials before any listener runs, so a
// listener can read data as the new user.
void Auth::setSession(std::optional<AuthSession> session) {
    std::optional<std::string> oldUid, newUid, idToken;
    std::optional<User> state;
    std::vector<std::shared_ptr<Database>> databases;
    {
        std::lock_guard lock(mutex_);
        if (session_) oldUid = session_->uid;
        if (session) {
            newUid = session->uid;
            idToken = session->idToken;
            state = userOf(*session);
        }
        session_ = std::move(session);
        // Runs after session_ is replaced because it reads the new expiry. With no session it only
        // disarms the old timer.
        scheduleRefreshLocked();
        std::erase_if(databases_, [](const auto& w) { return w.expired(); });
        for (auto& weak : databases_) {
            if (auto db = weak.lock()) databases.push_back(std::move(db));
        }
    }
    for (auto& db : databases) db->setAuth(newUid, idToken);
    // A renewal keeps the uid, so it reaches the databases without waking the listeners.
    if (oldUid != newUid) notifyListeners(std::move(state));
}

void Auth::scheduleRefreshLocked(std::optional<std::int64_t> delayMillis) {
    // Pending timers are not cancelled but outnumbered: if timer 4 is waiting and a new session
    // makes this 5, timer 4 finds the mismatch when it fires and does nothing.
    const std::uint64_t timer = ++refreshTimer_;
    if (!session_) return;
    std::int64_t delay;
    if (delayMillis) {
        delay = *delayMillis;
    } else {
        std::int64_t left = session_->expiresAtMillis - pf::now().millis;
        // A token with 60 minutes left has a margin of 5 and is renewed after 55. One with 4
        // minutes left has a margin of 2 and is renewed after 2.
        delay = left - refreshMargin(left);
    }
    std::weak_ptr<Auth> weak = weak_from_this();
    // An expired token gives a negative delay, which is raised to 0 so the renewal runs at once.
    pf::after(pf::Millis(std::max<std::int64_t>(0, delay)), pf::mainQueue(), [weak, timer] {
        auto self = weak.lock();
        if (!self) return;
        std::optional<AuthSession> session;
        {
            std::lock_guard lock(self->mutex_);
            if (self->refreshTimer_ != timer || !self->session_) return;  // disarmed
            session = self->session_;
        }
        self->refresh(*session, [weak, timer](std::optional<std::string> token, pf::OptError error) {
            if (token || !error) return;  // the fresh session armed the next renewal
            // Posted behind any sign-out that refresh has queued for a refused session. Once that
            // has run, refreshTimer_ has moved on and no retry is armed.
            pf::mainQueue().async([weak, timer] {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard lock(self->mutex_);
                // Still the same session (a refusal signs out): try again later.
                if (self->refreshTimer_ == timer) self->scheduleRefreshLocked(kRefreshRetryMillis);
            });
        });
    });
}

void Auth::onTokenRevoked() {
    std::optional<AuthSession> session;
    {
        std::lock_guard lock(mutex_);
        std::int64_t now = pf::now().millis;
        // A back end that keeps refusing fresh tokens is not asked in a loop.
        if (!session_ || now - lastRevokedRefreshMillis_ < kRevokedRefreshSpacingMillis) return;
        // Recorded when the renewal is asked for, not when it succeeds, so failed attempts are
        // spaced as well. After a request at second 0, a refusal at second 10 is ignored and one
        // at second 31 asks again.
        lastRevokedRefreshMillis_ = now;
        session = session_;
    }
    // The result needs no handling: refresh stores a new token through setSession, and signs out
    // by itself when the session is refused.
    refresh(*session, [](std::optional<std::string>, pf::OptError) {});
}

void Auth::notifyListeners(std::optional<User> state) {
    auto deliver = [self = shared_from_this(), state] {
        std::vector<std::pair<ListenerHandle, std::shared_ptr<Listener>>> targets;
        {
            std::lock_guard lock(self->mutex_);
            // Copying the shared pointers lets a listener add or remove entries during delivery
            // without disturbing this loop or destroying a function that is running.
            targets.assign(self->listeners_.begin(), self->listeners_.end());
        }
        for (auto& [handle, listener] : targets) {
            bool callIt = false;
            {
                std::lock_guard lock(self->mutex_);
                // Removed meanwhile, or its first call (with the latest state) is still to come.
                callIt = self->listeners_.count(handle) && listener->primed;
            }
            // Called without the lock, since a listener may well call currentUser or remove
            // itself, and both take the mutex.
            if (callIt) listener->call(state);
        }
    };
    // On the main thread delivery happens before this returns, which is why listeners hear of a
    // sign-in before its completion runs.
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
    // The first call is always posted, so the caller has its handle before the listener runs. The
    // user is read at that moment, so a sign-in between registration and the call is already
    // included.
    pf::mainQueue().async([self = shared_from_this(), handle, entry] {
        {
            std::lock_guard lock(self->mutex_);
            if (!self->listeners_.count(handle)) return;
            // Set before the call, so a change of user made inside this first call is delivered to
            // the listener too.
            entry->primed = true;
        }
        entry->call(self->currentUser());
    });
    return handle;
}

void Auth::removeAuthStateDidChangeListener(ListenerHandle handle) {
    std::lock_guard lock(mutex_);
    // Removal before the queued first call runs cancels that call, which looks the handle up
    // first.
    listeners_.erase(handle);
}

AuthTransport::SessionReply Auth::signInReply(AuthCompletion completion) {
    // The strong reference keeps the client alive until the transport has answered and the
    // completion has run.
    return [self = shared_from_this(), completion](std::optional<AuthSession> session, pf::OptError error) {
        pf::mainQueue().async([self, completion, session = std::move(session), error = std::move(error)] {
            if (!session) {
                if (completion) completion(std::nullopt, error);
                return;
            }
            // setSession receives a copy, so the session can still be read for the completion
            // below.
            self->setSession(session);
            if (completion) completion(userOf(*session), std::nullopt);
        });
    };
}

void Auth::signInWithEmail(const std::string& email, const std::string& password, AuthCompletion completion) {
    transport_->signIn(email, password, signInReply(std::move(completion)));
}

void Auth::signInWithCustomToken(const std::string& token, AuthCompletion completion) {
    transport_->signInWithCustomToken(token, signInReply(std::move(completion)));
}

void Auth::createUserWithEmail(const std::string& email, const std::string& password, AuthCompletion completion) {
    transport_->createUser(email, password, signInReply(std::move(completion)));
}

void Auth::sendPasswordResetWithEmail(const std::string& email, ErrorCompletion completion) {
    transport_->sendPasswordReset(email, [completion](pf::OptError error) {
        pf::mainQueue().async([completion, error] {
            if (completion) completion(error);
        });
    });
}

pf::OptError Auth::signOut() {
    // Only local state changes here; the transport is not told. The databases lose the uid and
    // token before listeners hear of it.
    setSession(std::nullopt);
    return std::nullopt;
}

void Auth::getIDTokenForcingRefresh(bool forceRefresh, TokenCompletion completion) {
    auto reply = [completion](std::optional<std::string> token, pf::OptError error) {
        pf::mainQueue().async([completion, token = std::move(token), error = std::move(error)] {
            if (completion) completion(token, error);
        });
    };
    std::optional<AuthSession> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return reply(std::nullopt, notSignedIn());
    // The stored token is returned only with more than five minutes left: at six it is reused, at
    // exactly five it is renewed.
    if (!forceRefresh && session->expiresAtMillis - kRefreshMarginMillis > pf::now().millis) {
        return reply(session->idToken, std::nullopt);
    }
    refresh(*session, reply);
}

// Works on a copy of the session, which may be replaced while the back end answers. Both outcomes
// therefore act only if uid and refresh token still match the signed-in session, so a late answer
// cannot sign out or overwrite a newer one.
void Auth::refresh(const AuthSession& session,
                   std::function<void(std::optional<std::string>, pf::OptError)> reply) {
    std::weak_ptr<Auth> weak = weak_from_this();
    auto signOutIfStill = [weak](const AuthSession& over) {
        // The session is over on the back end: so is it here (databases drop the member too).
        pf::mainQueue().async([weak, uid = over.uid, refreshToken = over.refreshToken] {
            auto self = weak.lock();
            if (!self) return;
            bool same;
            {
                std::lock_guard lock(self->mutex_);
                same = self->session_ && self->session_->uid == uid && self->session_->refreshToken == refreshToken;
            }
            if (same) self->setSession(std::nullopt);
        });
    };
    transport_->refreshSession(session, [weak, session, reply, signOutIfStill](std::optional<AuthSession> fresh,
                                                                              pf::OptError error) {
        if (fresh && fresh->uid != session.uid) {
            // A token for somebody else is no renewal of this member's session.
            fresh.reset();
            error = pf::Error{kAuthErrorDomain, auth_error::kInvalidUserToken,
                              "This user's credential isn't valid for this project."};
        }
        if (!fresh) {
            // Only these three codes end the session. Others, such as kNetworkError, leave the
            // member signed in so that a later attempt can succeed.
            if (error && (error->code == auth_error::kUserTokenExpired || error->code == auth_error::kUserNotFound ||
                          error->code == auth_error::kInvalidUserToken)) {
                signOutIfStill(session);
            }
            return reply(std::nullopt, error);
        }
        // Taken out first, because the fresh session is moved into the posted block.
        std::string token = fresh->idToken;
        pf::mainQueue().async([weak, session, fresh = std::move(*fresh)]() mutable {
            auto self = weak.lock();
            if (!self) return;
            std::optional<AuthSession> renewed;
            {
                std::lock_guard lock(self->mutex_);
                // Keep the fresh token only while the same session is signed in.
                if (!self->session_ || self->session_->uid != session.uid ||
                    self->session_->refreshToken != session.refreshToken)
                    return;
                // Starts from the stored session and replaces only the token fields, so the user's
                // other details survive. The copy is handed on after the lock is released, as
                // setSession takes the same mutex.
                renewed = *self->session_;
                renewed->idToken = fresh.idToken;
                renewed->expiresAtMillis = fresh.expiresAtMillis;
                // An empty refresh token in the answer keeps the old one, without which no later
                // renewal could be made.
                if (!fresh.refreshToken.empty()) renewed->refreshToken = fresh.refreshToken;
            }
            // Every attached database gets the fresh token.
            self->setSession(std::move(renewed));
        });
        // May run before the posted block has stored the token, so the caller gets the token
        // itself rather than reading session_.
        reply(token, std::nullopt);
    });
}

}  // namespace cloud
