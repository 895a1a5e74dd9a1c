#pragma once
// E-mail/password and custom-token accounts of the embedded back end.
//
// Accounts live in <data folder>/accounts.sqlite; passwords only as salted
// Argon2id hashes (libsodium crypto_pwhash_str) with the limits of the
// "accounts" settings section. ID tokens are HMAC-SHA256 signed, expiring,
// JWT-shaped texts (header.payload.signature, Base64URL) signed with the
// section's "token_key". Nothing here logs a password, a token or a hash.
//
// Errors carry the domain "FIRAuthErrorDomain" and the service's codes.
// Every operation is thread-safe; hashing runs without holding the store lock,
// so callers should keep it off the main thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct AccountInfo {
    std::string uid;
    std::string email;  // lower-case; empty for an account made by a custom token
    bool emailVerified = false;
    std::int64_t createdMillis = 0;
};

// A signed-in account with a fresh ID token.
struct AuthSession {
    AccountInfo account;
    std::string idToken;
    std::int64_t expiresAtMillis = 0;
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

class AccountService {
public:
    // Opens <folder>/accounts.sqlite; nothing when the store cannot be opened.
    static std::unique_ptr<AccountService> open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                std::string* errorText = nullptr);
    ~AccountService();

    // Passwords need at least 6 characters and at most kMaxPasswordBytes bytes;
    // the e-mail must look like local@domain.tld. Signs the new account in.
    Result<AuthSession> createUser(const std::string& email, const std::string& password);
    // Failed attempts are counted per account (e-mail) and per client (any
    // text naming the caller); past the "accounts" section's limits the account
    // or the client is refused with 17010 for the lockout time, even with the
    // right password.
    Result<AuthSession> signIn(const std::string& email, const std::string& password, const std::string& client = {});
    // A token made by createCustomToken; makes the account when the uid has none.
    Result<AuthSession> signInWithCustomToken(const std::string& token);
    // A fresh ID token for an account that still exists.
    Result<AuthSession> refreshSession(const std::string& uid);

    // Records the reset mail with a one-time code; 17011 for an unknown address.
    pf::OptError sendPasswordReset(const std::string& email);
    pf::OptError confirmPasswordReset(const std::string& actionCode, const std::string& newPassword);
    pf::OptError setEmailVerified(const std::string& uid, bool verified);

    // Custom tokens are minted by trusted server code only (functions, tools, tests).
    std::string createCustomToken(const std::string& uid) const;
    // Checks signature, kind and expiry: 17017 for a malformed, tampered or
    // foreign token, 17021 for an expired one.
    Result<IdTokenClaims> verifyIdToken(const std::string& token) const;

    std::optional<AccountInfo> accountByEmail(const std::string& email) const;
    std::optional<AccountInfo> accountByUid(const std::string& uid) const;
    std::vector<AccountInfo> listAccounts() const;
    std::vector<OutgoingMail> outgoingMail() const;

    // Creates an account with a chosen uid (demo data); 17007 when the e-mail is taken.
    Result<AccountInfo> importAccount(const std::string& uid, const std::string& email, const std::string& password,
                                      bool emailVerified);

    std::int64_t idTokenLifetimeSeconds() const { return idTokenLifetime_; }

    static constexpr std::size_t kMaxPasswordBytes = 4096;

private:
    struct Attempts {
        int failures = 0;
        std::int64_t firstFailureMillis = 0;
        std::int64_t lockedUntilMillis = 0;
    };
    AccountService() = default;
    bool migrate();
    bool migrateTo1();
    bool migrateTo2();
    std::optional<std::string> hashPassword(const std::string& password) const;
    AuthSession makeSession(const AccountInfo& account) const;
    std::string signToken(const pf::Json& payload) const;
    Result<pf::Json> verifySigned(const std::string& token, const std::string& kind) const;
    Result<AccountInfo> insertAccount(const std::string& uid, const std::string& email, const std::string& hash,
                                      bool verified);
    std::optional<std::string> passwordHashOf(const std::string& uid) const;
    bool throttled(const std::string& account, const std::string& client, std::int64_t now);
    void recordFailure(const std::string& account, const std::string& client, std::int64_t now);

    mutable std::recursive_mutex mutex_;  // guards db_
    std::unique_ptr<sql::Database> db_;
    std::shared_ptr<SettingsFile> settings_;
    std::string tokenKey_;
    std::int64_t idTokenLifetime_ = 3600;
    std::int64_t customTokenLifetime_ = 3600;
    std::int64_t resetCodeLifetime_ = 3600;
    unsigned long long opsLimit_ = 0;
    std::size_t memLimit_ = 0;

    // Sign-in throttling (under throttleMutex_).
    std::mutex throttleMutex_;
    std::map<std::string, Attempts> accountAttempts_;
    std::map<std::string, Attempts> clientAttempts_;
    int maxFailuresPerAccount_ = 5;
    int maxFailuresPerClient_ = 20;
    std::int64_t lockoutMillis_ = 60000;
    // Reset mails as sent, by mail id (under mutex_).
    std::map<std::int64_t, std::pair<std::string, std::string>> sentMail_;  // body, code
};

// E-mail syntax the service accepts.
bool isValidEmail(const std::string& email);
// Number of characters (UTF-8 code points) of a text.
std::size_t utf8Length(const std::string& text);

}  // namespace backend
