#pragma once
// The authentication client: e-mail/password and custom-token accounts of a
// back end, ID tokens and state listeners.
//
// Every completion and listener call runs on the main queue. Errors carry the
// domain "FIRAuthErrorDomain" and the service's codes (17007 e-mail in use,
// 17008 invalid e-mail, 17009 wrong password, 17011 no such account, 17026
// weak password, 17020 back end offline, ...). Before listeners and the
// completion run, every attached database has the member's ID token, so its
// access rules apply to the signed-in member at once. The ID token is renewed
// ahead of its expiry without anyone asking (and when a database reports it
// refused), and every attached database gets the fresh one. Nothing here logs
// a password or a token.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/transport.h"
#include "platform/foundation/error.h"

namespace cloud {

class Database;

inline constexpr const char* kAuthErrorDomain = "FIRAuthErrorDomain";
namespace auth_error {
inline constexpr std::int64_t kUserNotFound = 17011;
inline constexpr std::int64_t kInvalidUserToken = 17017;
inline constexpr std::int64_t kNetworkError = 17020;
inline constexpr std::int64_t kUserTokenExpired = 17021;  // revoked, e.g. by a password reset
}  // namespace auth_error

struct User {
    std::string uid;
    std::string email;
    bool emailVerified = false;
    bool operator==(const User&) const = default;
};

class Auth : public std::enable_shared_from_this<Auth> {
public:
    using AuthCompletion = std::function<void(std::optional<User> user, pf::OptError error)>;
    using ErrorCompletion = std::function<void(pf::OptError error)>;
    using TokenCompletion = std::function<void(std::optional<std::string> token, pf::OptError error)>;
    using StateListener = std::function<void(const std::optional<User>& user)>;
    using ListenerHandle = std::uint64_t;

    static std::shared_ptr<Auth> open(std::shared_ptr<AuthTransport> transport);
    ~Auth();
    Auth(const Auth&) = delete;
    Auth& operator=(const Auth&) = delete;

    // The database clients whose access rules follow this client's user.
    void attachDatabase(const std::shared_ptr<Database>& database);

    // Thread-safe.
    std::optional<User> currentUser() const;

    void signInWithEmail(const std::string& email, const std::string& password, AuthCompletion completion);
    void signInWithCustomToken(const std::string& token, AuthCompletion completion);
    // Creates the account and signs it in.
    void createUserWithEmail(const std::string& email, const std::string& password, AuthCompletion completion);
    void sendPasswordResetWithEmail(const std::string& email, ErrorCompletion completion = {});
    // Signing out with nobody signed in changes nothing.
    pf::OptError signOut();

    // The current user's ID token; refreshed when forced or within five
    // minutes of its expiry. 17011 with nobody signed in. A refresh the back end refuses because the
    // session was revoked (17021) or the account is gone (17011), or whose answer names another
    // member (17017), signs the member out, as the hosted client does.
    void getIDTokenForcingRefresh(bool forceRefresh, TokenCompletion completion);

    // Called once soon after registration with the current user, then on every
    // change of user (sign-in, sign-out), on the main queue, until removed.
    ListenerHandle addAuthStateDidChangeListener(StateListener listener);
    void removeAuthStateDidChangeListener(ListenerHandle handle);

private:
    struct Listener {
        StateListener call;
        bool primed = false;  // has had its first call
    };

    explicit Auth(std::shared_ptr<AuthTransport> transport) : transport_(std::move(transport)) {}
    // The transport's reply to a sign-in: on the main queue, the session is
    // kept, then the completion runs.
    AuthTransport::SessionReply signInReply(AuthCompletion completion);
    void setSession(std::optional<AuthSession> session);
    // Renews the session's ID token by its refresh token; reply gets the fresh
    // token (any thread).
    void refresh(const AuthSession& session, std::function<void(std::optional<std::string>, pf::OptError)> reply);
    // Arms the renewal of the current ID token ahead of its expiry (after
    // delayMillis when given: a retry).
    void scheduleRefreshLocked(std::optional<std::int64_t> delayMillis = std::nullopt);
    void onTokenRevoked();
    // Calls the primed listeners with this state, on the main queue.
    void notifyListeners(std::optional<User> state);

    std::shared_ptr<AuthTransport> transport_;
    mutable std::mutex mutex_;  // guards session_, listeners_, databases_
    std::optional<AuthSession> session_;
    std::map<ListenerHandle, std::shared_ptr<Listener>> listeners_;
    ListenerHandle nextHandle_ = 1;
    std::vector<std::weak_ptr<Database>> databases_;
    std::uint64_t refreshTimer_ = 0;            // the armed renewal; a new one disarms it
    std::int64_t lastRevokedRefreshMillis_ = 0;  // renewals asked by a database, at most one a while
};

}  // namespace cloud
