#pragma once
// E-mail/password and custom-token accounts of the embedded back end.
//
// Accounts live in <data folder>/accounts.sqlite; passwords only as salted
// Argon2id hashes (libsodium crypto_pwhash_str) with the limits of the
// "accounts" settings section. ID tokens are HMAC-SHA256 signed, expiring,
// JWT-shaped texts (header.payload.signature, Base64URL) signed with the
// section's "token_key"; refresh tokens are signed the same way and do not
// expire. Both carry the account's token generation, which a password reset
// raises: every token issued before it is refused from then on. Nothing here
// logs a password, a token or a hash.
//
// Errors carry the domain "FIRAuthErrorDomain" and the service's codes.
// Every operation is thread-safe; hashing runs without holding the store lock,
// so callers should keep it off the main thread.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backend/account_result.h"
#include "backend/account_settings.h"
#include "backend/account_sqlite.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

inline constexpr const char* kAuthErrorDomain = "FIRAuthErrorDomain";

namespace auth_error {
inline constexpr std::int64_t kInvalidCustomToken = 17000;
inline constexpr std::int64_t kEmailAlreadyInUse = 17007;
inline constexpr std::int64_t kInvalidEmail = 17008;
inline constexpr std::int64_t kWrongPassword = 17009;
inline constexpr std::int64_t kTooManyRequests = 17010;
inline constexpr std::int64_t kUserNotFound = 17011;
inline constexpr std::int64_t kInvalidUserToken = 17017;
inline constexpr std::int64_t kNetworkError = 17020;
inline constexpr std::int64_t kUserTokenExpired = 17021;
inline constexpr std::int64_t kWeakPassword = 17026;
inline constexpr std::int64_t kMissingEmail = 17034;
inline constexpr std::int64_t kExpiredActionCode = 17029;
inline constexpr std::int64_t kInvalidActionCode = 17030;
inline constexpr std::int64_t kInternalError = 17999;
}  // namespace auth_error

pf::Error makeAuthError(std::int64_t code);
// An internal error whose cause is a full disk: the served back end answers it 503, saying so.
pf::Error noRoomAuthError();
bool isNoRoomAuthError(const pf::Error& error);

// Whether text may be an account's uid: not empty, and not beginning with "-" as the chat engine's group
// ids (database push keys) do.
inline bool isAccountUid(const std::string& uid) { return !uid.empty() && uid.front() != '-'; }

struct AccountInfo {
    std::string uid;
    std::string email;  // lower-case; empty for an account made by a custom token
    bool emailVerified = false;
    std::int64_t createdMillis = 0;
};

// A signed-in account with a fresh ID token and the refresh token that renews it.
struct AuthSession {
    AccountInfo account;
    std::string idToken;
    std::int64_t expiresAtMillis = 0;
    std::string refreshToken;
    // After a sign-in with a password (or a sign-up): the mark of a client that has proved itself to
    // the account, to show at its next sign-ins (see signIn).
    std::string deviceMark;
};

struct IdTokenClaims {
    std::string uid;
    std::string email;
    bool emailVerified = false;
    std::int64_t issuedAtSeconds = 0;
    std::int64_t expiresAtSeconds = 0;
};

// A mail the back end would have sent; tests read them.
struct OutgoingMail {
    std::int64_t id = 0;
    std::string to;
    std::string kind;  // "PASSWORD_RESET"
    std::string subject;
    std::string body;
    // The one-time code inside the body. The code and the full body live in
    // memory only (the mail went out); the store keeps the mail without them.
    std::string actionCode;
    std::int64_t createdMillis = 0;
};

// Who is signing in, for the per-client sign-in throttle: only what the caller
// cannot choose, never a name it sends. Over the network that is the peer
// address of the connection, as accept() gave it (never a forwarding header);
// an IPv6 peer counts by its /64, which one subscriber usually holds whole. In
// process there is nothing a caller cannot choose but the process itself (any
// code here can open a fresh transport per guess), so every in-process caller
// is one client, as the devices behind one address are at a hosted service.
class SignInClient {
public:
    static SignInClient thisProcess();
    // A numeric IPv4 or IPv6 address without port.
    static SignInClient peer(const std::string& numericAddress);
    const std::string& key() const { return key_; }

private:
    explicit SignInClient(std::string key) : key_(std::move(key)) {}
    std::string key_;
};

class AccountService {
public:
    // Opens <folder>/accounts.sqlite; nothing when the store cannot be opened.
    static std::unique_ptr<AccountService> open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                std::string* errorText = nullptr);
    ~AccountService();

    // Passwords need at least 6 characters and at most kMaxPasswordBytes bytes;
    // the e-mail must look like local@domain.tld. Signs the new account in.
    Result<AuthSession> createUser(const std::string& email, const std::string& password);
    // Failed attempts are counted per account (e-mail) and client, per client,
    // and per account over an hour ("accounts" section). Past a limit, 17010
    // even with the right password: a client that failed on an account too
    // often is refused on it for the lockout time (signin_lockout_seconds), a
    // client that failed too often on any accounts on all of them; an account
    // that failed too often from all clients within the hour is refused for an
    // hour to every client that failed on it within the hour, and to no other,
    // so guessing from many addresses slows to one try per fresh address and
    // never locks the owner out of a client they have not failed from. A
    // success clears the client's failures on the account. An unknown e-mail
    // costs the same password hashing as a wrong password, so the time taken
    // does not tell whether the address has an account.
    //
    // An attempt counts from before its hashing, so attempts made at once
    // cannot go past a limit together. A success gives the client a device
    // mark (AuthSession::deviceMark): signed with the token key, bound to the
    // account and its token generation (a password reset ends it). A client
    // that shows its mark is that mark, not its address: it keeps a limit of
    // its own on the account (the per account and client one) and is locked
    // out by no one else's failures. A mark that does not verify, is another
    // account's or is from before a reset counts for nothing.
    Result<AuthSession> signIn(const std::string& email, const std::string& password,
                               const SignInClient& client = SignInClient::thisProcess(),
                               const std::string& deviceMark = {});
    // Whether a sign-in (or sign-up) goes ahead of those of clients that only fail, where password work
    // waits its turn: it shows a device mark of the account it names (that device signed in to it
    // before), or its client has no failures within the client limit's window. Cheap: no hashing.
    bool signInGoesFirst(const std::string& email, const SignInClient& client, const std::string& deviceMark);
    // A token made by createCustomToken; makes the account when the uid has none (17000 for a uid that is no
    // account uid, isAccountUid).
    Result<AuthSession> signInWithCustomToken(const std::string& token);
    // A fresh ID token for the refresh token of a session: 17017 for a
    // malformed or foreign token, 17021 for one issued before the account's
    // last password reset, 17011 when the account is gone.
    Result<AuthSession> refreshSession(const std::string& refreshToken);

    // Records the reset mail with a one-time code; 17011 for an unknown address.
    // An account has one code at a time: a new request replaces the old code.
    pf::OptError sendPasswordReset(const std::string& email);
    // Sets the password and revokes every ID and refresh token issued before.
    pf::OptError confirmPasswordReset(const std::string& actionCode, const std::string& newPassword);
    pf::OptError setEmailVerified(const std::string& uid, bool verified);

    // Custom tokens are minted by trusted server code only (functions, tools, tests).
    std::string createCustomToken(const std::string& uid) const;
    // Checks signature, kind, expiry and revocation: 17017 for a malformed,
    // tampered or foreign token, 17021 for an expired one or one issued before
    // the account's last password reset, 17011 when the account is gone.
    Result<IdTokenClaims> verifyIdToken(const std::string& token) const;
    // As verifyIdToken, for a caller that must not wait: nothing when another thread holds the accounts.
    std::optional<Result<IdTokenClaims>> verifyIdTokenIfFree(const std::string& token) const;

    std::optional<AccountInfo> accountByEmail(const std::string& email) const;
    std::optional<AccountInfo> accountByUid(const std::string& uid) const;
    std::vector<AccountInfo> listAccounts() const;
    std::vector<OutgoingMail> outgoingMail() const;

    // Creates an account with a chosen uid (demo data); 17007 when the e-mail is taken, 17000 for a uid that
    // is no account uid (isAccountUid).
    Result<AccountInfo> importAccount(const std::string& uid, const std::string& email, const std::string& password,
                                      bool emailVerified);

    std::int64_t idTokenLifetimeSeconds() const { return idTokenLifetime_; }
    // Argon2 runs (hashes and verifications) so far; tests compare the work of
    // sign-in paths by it.
    std::uint64_t passwordHashRuns() const { return passwordHashRuns_; }

    static constexpr std::size_t kMaxPasswordBytes = 4096;

private:
    // Failures of one key (an account and client, a client, an account) within a window.
    struct Attempts {
        int failures = 0;
        int pending = 0;  // attempts being checked now: they count as failures until they are not
        std::int64_t windowStartMillis = 0;
        std::int64_t lastFailureMillis = 0;
        std::int64_t lockedUntilMillis = 0;
        std::int64_t lastTouchMillis = 0;
        bool queued = false;  // has its place in the table's queue of touches
    };
    struct AttemptLimit {
        int maxFailures;
        std::int64_t windowMillis;  // failures further apart start counting again; also the lock's length
    };
    // One kind of key's attempts. An entry is kept keepMillis after it was last touched (longer
    // than its lock). Each entry has one place in a queue in the order of touches; the front is
    // dropped once expired, or queued again when touched since, so expiring costs each request O(1)
    // amortised instead of a walk over every entry, and the queue is no longer than the table.
    struct AttemptTable {
        AttemptLimit limit;
        std::int64_t keepMillis;
        std::unordered_map<std::string, Attempts> entries;
        std::deque<std::pair<std::int64_t, std::string>> touches;  // (when queued, key), oldest first
    };
    // The key a sign-in counts under, and whether it is a client proved to the account.
    struct AttemptKey {
        std::string account;
        std::string client;
        bool proven = false;
    };
    // What sign-in needs of an account, read at once so a token never carries
    // a generation newer than the password it was checked against.
    struct SignInRecord {
        AccountInfo account;
        std::optional<std::string> passwordHash;
        std::int64_t tokenGeneration = 0;
    };
    AccountService() = default;
    bool migrate();
    bool migrateTo1();
    bool migrateTo2();
    bool migrateTo3();
    std::optional<std::string> hashPassword(const std::string& password) const;
    bool passwordMatches(const std::string& hash, const std::string& password) const;
    // A hash of a random password with this store's limits, made once, which
    // sign-ins without a stored hash verify against.
    const std::string& standInHash();
    AuthSession makeSession(const AccountInfo& account, std::int64_t tokenGeneration) const;
    std::string signToken(const pf::Json& payload) const;
    Result<pf::Json> verifySigned(const std::string& token, const std::string& kind) const;
    // The claims of a signed token of the kind whose generation is still the account's.
    // busy: as for tokenGenerationOf.
    std::optional<Result<IdTokenClaims>> verifyIdTokenOf(const std::string& token, bool* busy) const;
    Result<pf::Json> verifyCurrent(const std::string& token, const std::string& kind, bool* busy = nullptr) const;
    Result<AccountInfo> insertAccount(const std::string& uid, const std::string& email, const std::string& hash,
                                      bool verified);
    std::optional<SignInRecord> signInRecord(const std::string& email) const;
    // busy: when not null, the accounts are only tried; nothing, and *busy set, when another thread holds them.
    std::optional<std::int64_t> tokenGenerationOf(const std::string& uid, bool* busy = nullptr) const;
    std::string deviceMarkFor(const AccountInfo& account, std::int64_t tokenGeneration) const;
    // The mark's id when it is this account's in this generation.
    std::optional<std::string> provenBy(const std::string& deviceMark, const SignInRecord* record) const;
    // Takes an attempt before its hashing; false when a limit refuses it.
    bool beginAttempt(const AttemptKey& key, std::int64_t now);
    void endAttempt(const AttemptKey& key, bool failed, std::int64_t now);
    static void expire(AttemptTable& table, std::int64_t now);
    static Attempts& touch(AttemptTable& table, const std::string& key, std::int64_t now);

    mutable std::recursive_mutex mutex_;  // guards db_
    std::unique_ptr<sql::Database> db_;
    std::shared_ptr<SettingsFile> settings_;
    std::string tokenKey_;
    std::int64_t idTokenLifetime_ = 3600;
    std::int64_t customTokenLifetime_ = 3600;
    std::int64_t resetCodeLifetime_ = 3600;
    unsigned long long opsLimit_ = 0;
    std::size_t memLimit_ = 0;
    mutable std::atomic<std::uint64_t> passwordHashRuns_{0};
    std::once_flag standInOnce_;
    std::string standInHash_;

    // Sign-in throttling (under throttleMutex_).
    std::mutex throttleMutex_;
    // Keyed "account\nclient" (an e-mail holds no control character). A client's failures on an
    // account are kept as long as the account's own count: they decide whether it waits while the
    // account is locked.
    AttemptTable pairAttempts_{{5, 60000}, 3600 * 1000, {}, {}};
    AttemptTable clientAttempts_{{20, 60000}, 60000, {}, {}};
    AttemptTable accountAttempts_{{100, 3600 * 1000}, 3600 * 1000, {}, {}};
    // Reset mails as sent, by mail id (under mutex_).
    std::map<std::int64_t, std::pair<std::string, std::string>> sentMail_;  // body, code
};

// E-mail syntax the service accepts.
bool isValidEmail(const std::string& email);
// Number of characters (UTF-8 code points) of a text.
std::size_t utf8Length(const std::string& text);

}  // namespace backend
