/*
 * Keeps accounts, password hashes, reset codes and mails in SQLite and issues signed tokens. A
 * sign-in passes the attempt tables, one password verification and then makeSession. Each signed
 * token names its kind, and the session tokens also carry the account's generation; raising that
 * number in confirmPasswordReset ends them all at once. mutex_ guards the database and sentMail_,
 * throttleMutex_ the attempt tables. The methods take these locks themselves, never both together,
 * and never hold mutex_ while hashing a password. open must succeed before anything else is used.
 */
#include "backend/account_service.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/foundation/log.h"

namespace backend {

namespace {

// migrate returns early on this number, so raising it also needs a new step that sets the same
// user version.
constexpr int kSchemaVersion = 3;
// The accounts table as version 1 made it.
constexpr const char* kAccountsTableV1 =
    "CREATE TABLE IF NOT EXISTS accounts ("
    " uid TEXT PRIMARY KEY, email TEXT UNIQUE, password_hash TEXT,"
    " email_verified INTEGER NOT NULL DEFAULT 0, created INTEGER NOT NULL)";
// Stands for the reset code in the stored copy of a reset mail.
constexpr const char* kCodeSent = "(sent)";

std::int64_t nowMillis() { return pf::now().millis; }
// Token times (iat, exp) are in whole seconds; database times and the attempt tables use
// milliseconds. Mixing the two would be wrong by a factor of 1000.
std::int64_t nowSeconds() { return pf::now().millis / 1000; }

std::string lowerAscii(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char gives for UTF-8 bytes where it is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string describe(std::int64_t code) {
    switch (code) {
        case auth_error::kInvalidCustomToken: return "The custom token format is incorrect.";
        case auth_error::kEmailAlreadyInUse: return "The email address is already in use by another account.";
        case auth_error::kInvalidEmail: return "The email address is badly formatted.";
        case auth_error::kWrongPassword: return "The password is invalid or the user does not have a password.";
        case auth_error::kTooManyRequests:
            return "We have blocked all requests from this device due to unusual activity. Try again later.";
        case auth_error::kUserNotFound:
            return "There is no user record corresponding to this identifier. The user may have been deleted.";
        case auth_error::kInvalidUserToken: return "This user's credential isn't valid for this project.";
        case auth_error::kNetworkError:
            return "Network error (such as timeout, interrupted connection or unreachable host) has occurred.";
        case auth_error::kUserTokenExpired: return "The user's credential is no longer valid. The user must sign in again.";
        case auth_error::kWeakPassword: return "The password must be 6 characters long or more.";
        case auth_error::kMissingEmail: return "An email address must be provided.";
        case auth_error::kExpiredActionCode: return "The action code has expired.";
        case auth_error::kInvalidActionCode: return "The action code is invalid.";
        default: return "An internal error has occurred.";
    }
}

// The view points into the caller's array and must not outlive it. In signToken the array is a
// temporary that lasts until the end of the full expression, which is long enough.
std::string_view asView(const std::array<std::uint8_t, 32>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Letters and digits only, so a uid made here never begins with "-", the start that insertAccount
// keeps for chat groups.
std::string randomUid() { return pf::crypto::randomAlphanumeric(28); }

// Too short is the service's weak password; too long is refused before hashing.
std::optional<pf::Error> passwordProblem(const std::string& password) {
    // The lower limit counts characters and the upper one bytes. Six letters "é" are 12 bytes but
    // count as 6 and pass, while the upper limit bounds what is given to the hash function.
    if (utf8Length(password) < 6) return makeAuthError(auth_error::kWeakPassword);
    if (password.size() > AccountService::kMaxPasswordBytes)
        return pf::Error{kAuthErrorDomain, auth_error::kWeakPassword,
                         "The password must be " + std::to_string(AccountService::kMaxPasswordBytes) +
                             " bytes long or less."};
    return std::nullopt;
}

// sendPasswordReset calls this twice: with the placeholder for the stored row and with the real
// code for the copy in memory, so the two differ only in the code.
std::string resetMailBody(const std::string& email, const std::string& code) {
    return "Hello,\n\nFollow this link to reset your password for " + email +
           ":\n\n/__/auth/action?mode=resetPassword&oobCode=" + code +
           "\n\nIf you didn't ask to reset your password, you can ignore this email.\n";
}

bool ensureSodium() {
    // sodium_init returns 0 on success, 1 if it was already done and -1 on failure, hence the test
    // for 0 or more. The static runs it once, also with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

pf::Error makeAuthError(std::int64_t code) { return pf::Error{kAuthErrorDomain, code, describe(code)}; }

namespace {
constexpr const char* kNoRoom = "No room on the server's disk (full, or failing to write); try again later.";
}

pf::Error noRoomAuthError() { return pf::Error{kAuthErrorDomain, auth_error::kInternalError, kNoRoom}; }

// A full disk shares its code with other internal errors, so only the text tells them apart. Both
// functions must use the one constant, and a reworded copy of the error is no longer recognised.
bool isNoRoomAuthError(const pf::Error& error) {
    return error.domain == kAuthErrorDomain && error.code == auth_error::kInternalError && error.description == kNoRoom;
}

SignInClient SignInClient::thisProcess() { return SignInClient("process"); }

// Makes the key under which a client's failures are counted, so different spellings of one origin
// should meet in one key. The prefixes keep the kinds apart, and text that is no IP address is
// still counted, under "peer:".
SignInClient SignInClient::peer(const std::string& numericAddress) {
    in_addr v4{};
    if (inet_pton(AF_INET, numericAddress.c_str(), &v4) == 1) return SignInClient("ip4:" + numericAddress);
    in6_addr v6{};
    if (inet_pton(AF_INET6, numericAddress.c_str(), &v6) != 1) return SignInClient("peer:" + numericAddress);
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        // A v4-mapped IPv6 address holds the IPv4 address in its last 4 of 16 bytes. Taking them
        // out gives a client the same "ip4:" key whether it came over an IPv4 or a dual-stack
        // socket.
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        inet_ntop(AF_INET, &v4, text, sizeof text);
        return SignInClient(std::string("ip4:") + text);
    }
    // Clears the lower 8 bytes, so that all addresses of one /64 network share a key. A single
    // host can commonly use any address in its /64, and a key for each would give it a new count
    // every time.
    std::fill(v6.s6_addr + 8, v6.s6_addr + 16, 0);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return SignInClient(std::string("ip6:") + text + "/64");
}

bool isValidEmail(const std::string& email) {
    if (email.size() > 254) return false;
    auto at = email.find('@');
    // Requires exactly one "@" with something before it; the second find starts after the first
    // hit.
    if (at == std::string::npos || at == 0 || email.find('@', at + 1) != std::string::npos) return false;
    for (unsigned char c : email) {
        // Refuses spaces and control characters, the newline among them. beginAttempt relies on
        // that when it joins address and client with "\n". Bytes from 0x80 up pass, so non-ASCII
        // addresses are accepted.
        if (c <= 0x20 || c == 0x7f) return false;
    }
    std::string domain = email.substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    // The domain needs a dot inside it and no empty part: "b" and "b..c" fail, "b.c" passes.
    if (domain.find('.') == std::string::npos || domain.find("..") != std::string::npos) return false;
    return true;
}

std::size_t utf8Length(const std::string& text) {
    // Counts the bytes that do not continue a character, continuation bytes being those of the
    // form 10xxxxxx. "é" is C3 A9: C3 counts, A9 masked with C0 gives 80 and does not, so the
    // length is 1.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::unique_ptr<AccountService> AccountService::open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                     std::string* errorText) {
    // libsodium must be started before its other functions are used, so this precedes the database
    // and the settings.
    if (!ensureSodium()) {
        if (errorText) *errorText = "libsodium cannot start";
        return nullptr;
    }
    std::unique_ptr<AccountService> service(new AccountService());
    service->db_ = sql::Database::open(folder + "/accounts.sqlite", errorText);
    if (!service->db_ || !service->migrate()) return nullptr;
    // The token key has to stay the same over restarts: a different one would make each token and
    // device mark issued before fail its signature check.
    pf::Json section = settings->ensureSection(
        "accounts", {{"token_key", randomSecret()},
                     {"id_token_lifetime_seconds", 3600},
                     {"custom_token_lifetime_seconds", 3600},
                     {"reset_code_lifetime_seconds", 3600},
                     {"signin_max_failures_per_account_and_client", 5},
                     {"signin_max_failures_per_client", 20},
                     {"signin_lockout_seconds", 60},
                     {"signin_max_failures_per_account_per_hour", 100},
                     {"pwhash_opslimit", static_cast<std::uint64_t>(crypto_pwhash_OPSLIMIT_INTERACTIVE)},
                     {"pwhash_memlimit", static_cast<std::uint64_t>(crypto_pwhash_MEMLIMIT_INTERACTIVE)}});
    service->settings_ = std::move(settings);
    // The fallbacks in these reads repeat the defaults given to ensureSection, so a changed
    // default has to be changed in both places. Only the key falls back to an empty text, which
    // the length check at the end refuses.
    service->tokenKey_ = section.value("token_key", std::string());
    service->idTokenLifetime_ = section.value("id_token_lifetime_seconds", std::int64_t{3600});
    service->customTokenLifetime_ = section.value("custom_token_lifetime_seconds", std::int64_t{3600});
    service->resetCodeLifetime_ = section.value("reset_code_lifetime_seconds", std::int64_t{3600});
    // Settings in seconds become milliseconds here, and zero or negative values are raised to one
    // second: the default 60 gives 60000. The failure limits are likewise at least 1, since a
    // limit of 0 would refuse every attempt.
    std::int64_t lockout = std::max<std::int64_t>(1, section.value("signin_lockout_seconds", std::int64_t{60})) * 1000;
    const std::int64_t hour = std::int64_t{3600} * 1000;
    service->pairAttempts_.limit = {std::max(1, section.value("signin_max_failures_per_account_and_client", 5)),
                                    lockout};
    // Pair entries outlive their own lockout because beginAttempt also compares the pair's last
    // failure with the account table's window of one hour. Dropping them after 60 s would make a
    // client that had just failed look new.
    service->pairAttempts_.keepMillis = std::max(lockout, hour);
    service->clientAttempts_.limit = {std::max(1, section.value("signin_max_failures_per_client", 20)), lockout};
    service->clientAttempts_.keepMillis = lockout;
    service->accountAttempts_.limit = {std::max(1, section.value("signin_max_failures_per_account_per_hour", 100)),
                                       hour};
    service->accountAttempts_.keepMillis = hour;
    // A value outside libsodium's range would make each hash fail, so both cost settings are
    // forced into it.
    service->opsLimit_ = std::clamp<unsigned long long>(
        section.value("pwhash_opslimit", std::uint64_t{crypto_pwhash_OPSLIMIT_INTERACTIVE}),
        crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_OPSLIMIT_MAX);
    service->memLimit_ = std::clamp<std::size_t>(
        section.value("pwhash_memlimit", std::uint64_t{crypto_pwhash_MEMLIMIT_INTERACTIVE}), crypto_pwhash_MEMLIMIT_MIN,
        crypto_pwhash_MEMLIMIT_MAX);
    if (service->tokenKey_.size() < 32) {
        if (errorText) *errorText = "the accounts token key is missing or too short";
        return nullptr;
    }
    return service;
}

AccountService::~AccountService() = default;

// Runs the missing steps in order; a store at version 1 gets steps 2 and 3. Each step commits its
// changes together with its own version number, so after an interruption the next start goes on
// with the first step not yet done. A store with a higher version is left as it is.
bool AccountService::migrate() {
    int version = db_->userVersion();
    if (version >= kSchemaVersion) return true;
    if (version < 1 && !migrateTo1()) return false;
    if (version < 2 && !migrateTo2()) return false;
    return migrateTo3();
}

bool AccountService::migrateTo1() {
    // The && chain stops at the first statement that fails, and the ROLLBACK then undoes the ones
    // before it, the version number included.
    bool ok = db_->exec("BEGIN") &&
              db_->exec(kAccountsTableV1) &&
              db_->exec("CREATE TABLE IF NOT EXISTS outgoing_mail ("
                        " id INTEGER PRIMARY KEY AUTOINCREMENT, recipient TEXT NOT NULL, kind TEXT NOT NULL,"
                        " subject TEXT NOT NULL, body TEXT NOT NULL, action_code TEXT NOT NULL,"
                        " created INTEGER NOT NULL)") &&
              db_->exec("CREATE TABLE IF NOT EXISTS reset_codes ("
                        " code_hash TEXT PRIMARY KEY, uid TEXT NOT NULL, expires INTEGER NOT NULL)") &&
              db_->setUserVersion(1) && db_->exec("COMMIT");
    if (!ok) db_->exec("ROLLBACK");
    return ok;
}

// Reset codes were kept in clear in the stored mails: take them out.
bool AccountService::migrateTo2() {
    // SQL computes both assignments from the old row, so replace still sees the code that the same
    // statement empties. For a row with code X, each X in the body becomes the placeholder.
    bool ok = db_->exec("BEGIN") &&
              db_->exec(std::string("UPDATE outgoing_mail SET body = replace(body, action_code, '") + kCodeSent +
                        "'), action_code = '' WHERE action_code != ''") &&
              db_->setUserVersion(2) && db_->exec("COMMIT");
    if (!ok) db_->exec("ROLLBACK");
    // VACUUM cannot run inside a transaction, so it has to wait for the COMMIT.
    if (ok) db_->exec("VACUUM");  // the old pages held the codes
    return ok;
}

// Tokens carry the generation they were issued in; tokens of older stores had none and count as 0.
// The table is made first for a store that kept only its mail.
bool AccountService::migrateTo3() {
    // The table text must stay as version 1 had it: with token_generation added there, the ALTER
    // would fail on a table that has just been made. The default gives existing rows generation 0.
    bool ok = db_->exec("BEGIN") && db_->exec(kAccountsTableV1) &&
              db_->exec("ALTER TABLE accounts ADD COLUMN token_generation INTEGER NOT NULL DEFAULT 0") &&
              db_->setUserVersion(3) && db_->exec("COMMIT");
    if (!ok) db_->exec("ROLLBACK");
    return ok;
}

// The result text holds the salt and the cost limits along with the hash, so nothing else needs
// storing, and changed limits apply to new hashes only. This is slow and memory-heavy by intent of
// the algorithm, so call it without holding mutex_. It gives nullopt if libsodium fails, usually
// for lack of memory.
std::optional<std::string> AccountService::hashPassword(const std::string& password) const {
    ++passwordHashRuns_;
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), opsLimit_, memLimit_) != 0) return std::nullopt;
    return std::string(out);
}

bool AccountService::passwordMatches(const std::string& hash, const std::string& password) const {
    ++passwordHashRuns_;
    // Salt and cost are read from the stored hash, not from opsLimit_ and memLimit_, so hashes
    // made under older settings still verify.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Gives a hash of a random password nobody knows, for sign-ins with no real hash to check. It uses
// the current limits, so verifying it costs as much as verifying a newly made one. call_once lets
// the first sign-in make it while others wait.
const std::string& AccountService::standInHash() {
    std::call_once(standInOnce_, [this] {
        standInHash_ = hashPassword(pf::crypto::randomAlphanumeric(32)).value_or(std::string());
    });
    return standInHash_;
}

// Builds the compact JWT form header.payload.signature. The HMAC covers the encoded text of the
// first two parts with the dot between them, which is what verifySigned recomputes.
std::string AccountService::signToken(const pf::Json& payload) const {
    std::string header = pf::crypto::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    std::string body = pf::crypto::base64UrlEncode(payload.dump());
    std::string signingInput = header + "." + body;
    return signingInput + "." + pf::crypto::base64UrlEncode(asView(pf::crypto::hmacSha256(tokenKey_, signingInput)));
}

// Checks form, signature, kind and expiry, but not whether the account still exists or which
// generation is current; that is verifyCurrent's part. Callers may rely on a non-empty string uid,
// and on an integer exp for the kinds that expire.
Result<pf::Json> AccountService::verifySigned(const std::string& token, const std::string& kind) const {
    auto invalid = [&] {
        return Result<pf::Json>::fail(makeAuthError(kind == "custom" ? auth_error::kInvalidCustomToken
                                                                     : auth_error::kInvalidUserToken));
    };
    auto dot1 = token.find('.');
    auto dot2 = dot1 == std::string::npos ? std::string::npos : token.find('.', dot1 + 1);
    // Exactly two dots are allowed; a missing or third one fails before any decoding.
    if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) return invalid();
    std::string signingInput = token.substr(0, dot2);
    std::string_view signatureText = std::string_view(token).substr(dot2 + 1);
    auto signature = pf::crypto::base64UrlDecode(signatureText);
    // The signature is settled before header or payload is parsed, so the JSON below comes only
    // from holders of the key. 32 bytes take 43 base64url characters with 2 bits to spare, so a
    // lenient decoder could read four different last characters as the same bytes; encoding again
    // and comparing excludes that. The sizes must match before sodium_memcmp, which reads the full
    // expected length and takes the same time wherever the bytes differ.
    auto expected = pf::crypto::hmacSha256(tokenKey_, signingInput);
    // Only the canonical spelling counts, so a token has exactly one valid form.
    if (!signature || signature->size() != expected.size() ||
        pf::crypto::base64UrlEncode(std::string_view(reinterpret_cast<const char*>(signature->data()),
                                                     signature->size())) != signatureText ||
        sodium_memcmp(signature->data(), expected.data(), expected.size()) != 0) {
        return invalid();
    }
    auto header = pf::crypto::base64UrlDecode(std::string_view(token).substr(0, dot1));
    auto payloadBytes = pf::crypto::base64UrlDecode(std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1));
    if (!header || !payloadBytes) return invalid();
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // is_object test then refuses.
    pf::Json headerJson = pf::Json::parse(header->begin(), header->end(), nullptr, false);
    pf::Json payload = pf::Json::parse(payloadBytes->begin(), payloadBytes->end(), nullptr, false);
    if (!headerJson.is_object() || headerJson.value("alg", "") != "HS256" || !payload.is_object()) return invalid();
    // Refresh tokens and device marks have no expiry; they end when the account's generation moves
    // on.
    const bool expires = kind != "refresh" && kind != "device";
    // The kind must match, so a refresh token cannot pass as an ID token although both are signed
    // with the same key. A gen that is present must be an integer, because later reads take it as
    // one.
    if (payload.value("kind", "") != kind || !payload.contains("uid") || !payload["uid"].is_string() ||
        payload["uid"].get<std::string>().empty() ||
        (expires && (!payload.contains("exp") || !payload["exp"].is_number_integer())) ||
        (payload.contains("gen") && !payload["gen"].is_number_integer())) {
        return invalid();
    }
    // A token is over in the very second of its exp: with exp 1000 it passes at 999 and fails at
    // 1000.
    if (expires && payload["exp"].get<std::int64_t>() <= nowSeconds()) {
        return Result<pf::Json>::fail(makeAuthError(kind == "custom" ? auth_error::kInvalidCustomToken
                                                                     : auth_error::kUserTokenExpired));
    }
    return Result<pf::Json>::ok(std::move(payload));
}

// Adds the account's present state to verifySigned. A token issued in generation 2 is refused as
// expired once the account is at 3, and one without gen counts as 0. If the signature fails, the
// database is not asked and busy keeps the value the caller gave it.
Result<pf::Json> AccountService::verifyCurrent(const std::string& token, const std::string& kind, bool* busy) const {
    auto payload = verifySigned(token, kind);
    if (!payload) return payload;
    auto generation = tokenGenerationOf((*payload)["uid"].get<std::string>(), busy);
    // Tested before the missing generation, since a busy lock also yields none. The error here
    // only fills the result; verifyIdTokenOf sees busy and drops it.
    if (busy && *busy) return Result<pf::Json>::fail(makeAuthError(auth_error::kUserNotFound));
    if (!generation) return Result<pf::Json>::fail(makeAuthError(auth_error::kUserNotFound));
    if (payload->value("gen", std::int64_t{0}) != *generation)
        return Result<pf::Json>::fail(makeAuthError(auth_error::kUserTokenExpired));
    return payload;
}

// The generation is passed in and not read here, so the caller decides which state of the account
// the tokens belong to. Any device mark is added by the caller afterwards.
AuthSession AccountService::makeSession(const AccountInfo& account, std::int64_t tokenGeneration) const {
    std::int64_t iat = nowSeconds();
    std::int64_t exp = iat + idTokenLifetime_;
    // The random jti makes two tokens of the same account differ even when issued in the same
    // second.
    pf::Json payload = {{"iss", "pendrake-backend"},
                        {"kind", "id"},
                        {"uid", account.uid},
                        {"sub", account.uid},
                        {"email", account.email},
                        {"email_verified", account.emailVerified},
                        {"iat", iat},
                        {"exp", exp},
                        {"gen", tokenGeneration},
                        {"jti", pf::crypto::randomAlphanumeric(16)}};
    pf::Json refresh = {{"iss", "pendrake-backend"},
                        {"kind", "refresh"},
                        {"uid", account.uid},
                        {"iat", iat},
                        {"gen", tokenGeneration},
                        {"jti", pf::crypto::randomAlphanumeric(16)}};
    // The expiry is in seconds inside the token and in milliseconds in the session.
    return AuthSession{account, signToken(payload), exp * 1000, signToken(refresh), {}};
}

// A device mark proves that this device once signed in to the account. Its jti names the device in
// the attempt tables, so every mark has its own failure count.
std::string AccountService::deviceMarkFor(const AccountInfo& account, std::int64_t tokenGeneration) const {
    return signToken({{"iss", "pendrake-backend"},
                      {"kind", "device"},
                      {"uid", account.uid},
                      {"gen", tokenGeneration},
                      {"jti", pf::crypto::randomAlphanumeric(22)}});
}

std::optional<std::string> AccountService::provenBy(const std::string& deviceMark, const SignInRecord* record) const {
    if (deviceMark.empty()) return std::nullopt;
    // Checked whether or not the address has an account, so that its cost tells nothing.
    auto mark = verifySigned(deviceMark, "device");
    // The mark must belong to the account that is signing in and to its current generation. A mark
    // for another account proves nothing here, and a password reset ends the older marks. The
    // result is the jti, which becomes part of the attempt key.
    if (!mark || !record || (*mark)["uid"].get<std::string>() != record->account.uid ||
        mark->value("gen", std::int64_t{0}) != record->tokenGeneration || !(*mark)["jti"].is_string())
        return std::nullopt;
    return (*mark)["jti"].get<std::string>();
}

Result<AccountInfo> AccountService::insertAccount(const std::string& uid, const std::string& email,
                                                  const std::string& hash, bool verified) {
    // A uid never begins with "-": that is how every chat group id begins, and both key the same places
    // (one-to-one threads, profile photos), so the two kinds never meet.
    if (!isAccountUid(uid)) return Result<AccountInfo>::fail(makeAuthError(auth_error::kInvalidCustomToken));
    std::lock_guard lock(mutex_);
    AccountInfo info{uid, email, verified, nowMillis()};
    auto st = db_->prepare(
        "INSERT INTO accounts(uid, email, password_hash, email_verified, created) VALUES(?,?,?,?,?)");
    st.bind(1, uid);
    // Empty texts are stored as NULL. SQLite lets a UNIQUE column hold many NULLs, so any number
    // of accounts can go without an address, while a second empty string would violate the
    // constraint.
    if (email.empty()) st.bindNull(2); else st.bind(2, email);
    if (hash.empty()) st.bindNull(3); else st.bind(3, hash);
    st.bind(4, std::int64_t{verified ? 1 : 0}).bind(5, info.createdMillis);
    st.step();
    // The table's constraints decide, not an earlier lookup, so of two simultaneous inserts with
    // one address only one succeeds. A uid that is already taken is reported with the same error.
    if (st.isConstraintViolation()) return Result<AccountInfo>::fail(makeAuthError(auth_error::kEmailAlreadyInUse));
    if (st.isFull()) return Result<AccountInfo>::fail(noRoomAuthError());
    if (!st.ok()) return Result<AccountInfo>::fail(makeAuthError(auth_error::kInternalError));
    return Result<AccountInfo>::ok(info);
}

Result<AuthSession> AccountService::createUser(const std::string& emailIn, const std::string& password) {
    if (emailIn.empty()) return Result<AuthSession>::fail(makeAuthError(auth_error::kMissingEmail));
    std::string email = lowerAscii(emailIn);
    if (!isValidEmail(email)) return Result<AuthSession>::fail(makeAuthError(auth_error::kInvalidEmail));
    if (auto problem = passwordProblem(password)) return Result<AuthSession>::fail(*problem);
    // A quick answer that saves the costly hash; if another sign-up gets in between, insertAccount
    // still refuses the duplicate.
    if (accountByEmail(email)) return Result<AuthSession>::fail(makeAuthError(auth_error::kEmailAlreadyInUse));
    auto hash = hashPassword(password);
    if (!hash) return Result<AuthSession>::fail(makeAuthError(auth_error::kInternalError));
    auto inserted = insertAccount(randomUid(), email, *hash, false);
    if (!inserted) return Result<AuthSession>::fail(*inserted.error);
    // The insert does not name token_generation, so a new account has the column's default, 0, and
    // the tokens are made to match.
    AuthSession session = makeSession(*inserted, 0);
    session.deviceMark = deviceMarkFor(*inserted, 0);
    return Result<AuthSession>::ok(std::move(session));
}

// Follows createUser's checks, but the caller chooses the uid and the verified flag, and no
// session is issued.
Result<AccountInfo> AccountService::importAccount(const std::string& uid, const std::string& emailIn,
                                                  const std::string& password, bool emailVerified) {
    std::string email = lowerAscii(emailIn);
    if (!isValidEmail(email)) return Result<AccountInfo>::fail(makeAuthError(auth_error::kInvalidEmail));
    if (auto problem = passwordProblem(password)) return Result<AccountInfo>::fail(*problem);
    auto hash = hashPassword(password);
    if (!hash) return Result<AccountInfo>::fail(makeAuthError(auth_error::kInternalError));
    return insertAccount(uid, email, *hash, emailVerified);
}

// Reads hash and generation in one query, so they belong to the same state of the account even if
// a reset runs alongside. The comparison is exact, so the address must already be in lower case.
std::optional<AccountService::SignInRecord> AccountService::signInRecord(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare(
        "SELECT uid, email, email_verified, created, password_hash, token_generation FROM accounts WHERE email = ?");
    st.bind(1, email);
    if (!st.step()) return std::nullopt;
    SignInRecord record{AccountInfo{st.text(0), st.text(1), st.integer(2) != 0, st.integer(3)}, std::nullopt,
                        st.integer(5)};
    if (!st.isNull(4)) record.passwordHash = st.text(4);
    return record;
}

std::optional<std::int64_t> AccountService::tokenGenerationOf(const std::string& uid, bool* busy) const {
    // Without busy the call waits for the lock. With it, the lock is tried once and *busy tells
    // the outcome, so nullopt means "no such account" only when *busy is false.
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!busy) {
        lock.lock();
    } else if (*busy = !lock.try_lock(); *busy) {
        return std::nullopt;
    }
    auto st = db_->prepare("SELECT token_generation FROM accounts WHERE uid = ?");
    st.bind(1, uid);
    if (!st.step()) return std::nullopt;
    return st.integer(0);
}

// The order matters: the record and the mark give the attempt key, beginAttempt admits or refuses
// before any hashing is paid for, and endAttempt books the outcome. From an admitted attempt there
// must be no return before endAttempt, or its pending count would never come down.
Result<AuthSession> AccountService::signIn(const std::string& emailIn, const std::string& password,
                                           const SignInClient& client, const std::string& deviceMark) {
    if (emailIn.empty()) return Result<AuthSession>::fail(makeAuthError(auth_error::kMissingEmail));
    std::string email = lowerAscii(emailIn);
    if (!isValidEmail(email)) return Result<AuthSession>::fail(makeAuthError(auth_error::kInvalidEmail));
    auto record = signInRecord(email);
    auto markId = provenBy(deviceMark, record ? &*record : nullptr);
    // A valid mark replaces the client's address in the key. A known device is therefore counted
    // by itself, apart from others behind the same address.
    AttemptKey key{email, markId ? "mark:" + *markId : client.key(), markId.has_value()};
    if (!beginAttempt(key, nowMillis())) return Result<AuthSession>::fail(makeAuthError(auth_error::kTooManyRequests));
    // Fetched on every sign-in, needed or not, so the one-time cost of making it falls on the
    // first caller whoever that is.
    const std::string& standIn = standInHash();
    // One verification whether or not the address has an account with a
    // password: the time taken must not tell which.
    const std::string* hash = record && record->passwordHash ? &*record->passwordHash : nullptr;
    bool matches = password.size() <= kMaxPasswordBytes && passwordMatches(hash ? *hash : standIn, password) && hash;
    // The clock is read again because the verification took time, and a lockout should start from
    // its end.
    endAttempt(key, !matches, nowMillis());
    if (!matches)
        return Result<AuthSession>::fail(makeAuthError(record ? auth_error::kWrongPassword : auth_error::kUserNotFound));
    // Uses the generation read together with the hash. If a reset took it from 3 to 4 during the
    // verification, these tokens still say 3 and are refused, as the old password should be.
    AuthSession session = makeSession(record->account, record->tokenGeneration);
    // A valid mark is handed back unchanged, so the device keeps its jti and with it its attempt
    // key; otherwise a new one is issued.
    session.deviceMark = markId ? deviceMark : deviceMarkFor(record->account, record->tokenGeneration);
    return Result<AuthSession>::ok(std::move(session));
}

// Tells whether a sign-in deserves to go ahead of others; it neither counts an attempt nor changes
// a table. A mark of the same account gives precedence at once, otherwise the client's recent
// failures decide. The account lookup is finished before throttleMutex_ is taken.
bool AccountService::signInGoesFirst(const std::string& email, const SignInClient& client,
                                     const std::string& deviceMark) {
    if (!deviceMark.empty()) {
        auto mark = verifySigned(deviceMark, "device");
        auto account = mark ? accountByEmail(email) : std::nullopt;
        if (account && (*mark)["uid"].is_string() && (*mark)["uid"].get<std::string>() == account->uid) return true;
    }
    std::lock_guard lock(throttleMutex_);
    const std::int64_t now = nowMillis();
    auto it = clientAttempts_.entries.find(client.key());
    if (it == clientAttempts_.entries.end()) return true;
    const Attempts& a = it->second;
    // A lastFailureMillis of 0 means no failure on record. With the default window of 60 s, a
    // client that failed 59 s ago gets false and one that failed 60 s ago gets true.
    return a.lockedUntilMillis <= now &&
           (a.lastFailureMillis == 0 || now - a.lastFailureMillis >= clientAttempts_.limit.windowMillis);
}

// Drops idle entries so the tables do not grow with every key ever seen. Keys are queued by touch
// time, so only the front needs looking at. A key that goes back in the queue gets a time less
// than keepMillis ago, so it is not due again in this call and the loop ends.
void AccountService::expire(AttemptTable& table, std::int64_t now) {
    while (!table.touches.empty() && now - table.touches.front().first >= table.keepMillis) {
        std::string key = std::move(table.touches.front().second);
        table.touches.pop_front();
        auto it = table.entries.find(key);
        if (it == table.entries.end()) continue;
        Attempts& a = it->second;
        // With keepMillis 60000, a key queued at 0 and touched again at 50000 comes up at 60000,
        // is kept, and returns with time 50000, due at 110000. An attempt still pending or a lock
        // still running also keeps the entry, whatever its age.
        if (a.pending == 0 && now - a.lastTouchMillis >= table.keepMillis && a.lockedUntilMillis <= now) {
            table.entries.erase(it);
            continue;
        }
        // Touched since, or still being checked: back in the queue, due keepMillis after its last touch.
        std::int64_t due = now - a.lastTouchMillis < table.keepMillis ? a.lastTouchMillis : now;
        table.touches.emplace_back(due, std::move(key));
    }
}

AccountService::Attempts& AccountService::touch(AttemptTable& table, const std::string& key, std::int64_t now) {
    Attempts& a = table.entries[key];
    a.lastTouchMillis = now;
    // Each key is in the queue at most once; later touches only move lastTouchMillis, and expire
    // works out the new due time. Without the flag, every attempt would add another queue element.
    if (!a.queued) {
        a.queued = true;
        table.touches.emplace_back(now, key);
    }
    return a;
}

namespace {
// Whether an attempt now would go past the limit, the attempts being checked counted as failures.
template <class Attempts, class Limit>
bool atLimit(const Attempts& a, const Limit& limit, std::int64_t now) {
    // Failures from a window that has passed count as 0 here without being cleared; endAttempt
    // clears them at the next failure.
    int failures = now - a.windowStartMillis > limit.windowMillis ? 0 : a.failures;
    // With a limit of 5, three failures and two attempts still being checked already refuse the
    // next one. Without the pending part, a burst of parallel attempts would all be admitted
    // before the first had failed.
    return a.lockedUntilMillis > now || failures + a.pending >= limit.maxFailures;
}
}  // namespace

// Makes all its tests before it touches a table, so a refused attempt leaves no pending count and
// needs no endAttempt. Admission raises pending in the tables that endAttempt will settle for the
// same key.
bool AccountService::beginAttempt(const AttemptKey& key, std::int64_t now) {
    std::lock_guard lock(throttleMutex_);
    for (AttemptTable* table : {&pairAttempts_, &clientAttempts_, &accountAttempts_}) expire(*table, now);
    auto find = [](AttemptTable& table, const std::string& k) -> const Attempts* {
        auto it = table.entries.find(k);
        return it == table.entries.end() ? nullptr : &it->second;
    };
    // The address has passed isValidEmail and cannot contain a newline, so two different pairs
    // never join to the same text.
    const std::string pairKey = key.account + "\n" + key.client;
    const Attempts* pair = find(pairAttempts_, pairKey);
    if (pair && atLimit(*pair, pairAttempts_.limit, now)) return false;
    // A known device answers only for its own failures. Others failing on the account, or from the
    // same address, cannot lock it out.
    if (key.proven) {
        ++touch(pairAttempts_, pairKey, now).pending;
        return true;
    }
    const Attempts* byClient = find(clientAttempts_, key.client);
    // At the account's limit, a client is refused only if it has itself failed on this account
    // within the hour. Refusing everybody would let strangers shut the owner out by failing often
    // enough.
    const Attempts* byAccount = find(accountAttempts_, key.account);
    if (byClient && atLimit(*byClient, clientAttempts_.limit, now)) return false;
    // An account guessed at from many clients: those that failed on it lately wait, others go on.
    if (byAccount && atLimit(*byAccount, accountAttempts_.limit, now) && pair && pair->lastFailureMillis > 0 &&
        now - pair->lastFailureMillis < accountAttempts_.limit.windowMillis)
        return false;
    ++touch(pairAttempts_, pairKey, now).pending;
    ++touch(clientAttempts_, key.client, now).pending;
    ++touch(accountAttempts_, key.account, now).pending;
    return true;
}

// Settles an attempt that beginAttempt admitted and must get the same key, or pending would come
// down in the wrong entries.
void AccountService::endAttempt(const AttemptKey& key, bool failed, std::int64_t now) {
    std::lock_guard lock(throttleMutex_);
    auto settle = [&](AttemptTable& table, const std::string& k) {
        Attempts& a = touch(table, k, now);
        --a.pending;
        if (!failed) return;
        // A window starts with its first failure and does not slide: with 60 s, failures at 0 and
        // 61 s fall into separate windows and the second counts as 1.
        if (a.failures == 0 || now - a.windowStartMillis > table.limit.windowMillis) {
            a.failures = 0;
            a.windowStartMillis = now;
        }
        a.lastFailureMillis = now;
        // By default the fifth failure of a pair within 60 s locks it for 60 s from that moment,
        // the twentieth of a client does the same, and the hundredth of an account marks it for an
        // hour. The count goes back to 0 so that it starts afresh when the lock ends.
        if (++a.failures >= table.limit.maxFailures) {
            a.failures = 0;
            a.lockedUntilMillis = now + table.limit.windowMillis;
        }
    };
    const std::string pairKey = key.account + "\n" + key.client;
    settle(pairAttempts_, pairKey);
    if (!failed) {
        // The client knows the password: its earlier failures were slips. The account's count stays,
        // so a sign-in by its owner does not give guessers a fresh start.
        Attempts& pair = pairAttempts_.entries[pairKey];
        pair.failures = 0;
        // Clearing the last failure also matters for the account's limit: beginAttempt then treats
        // this client as one that has not failed.
        pair.lastFailureMillis = 0;
        pair.lockedUntilMillis = 0;
    }
    // Mirrors the early return in beginAttempt: a proven attempt was never added to the other two
    // tables, so their pending counts must not be lowered.
    if (key.proven) return;
    settle(clientAttempts_, key.client);
    settle(accountAttempts_, key.account);
}

Result<AuthSession> AccountService::signInWithCustomToken(const std::string& token) {
    // Only signature, kind and expiry are checked, because the account may not exist before its
    // first custom sign-in.
    auto payload = verifySigned(token, "custom");
    if (!payload) return Result<AuthSession>::fail(*payload.error);
    std::string uid = (*payload)["uid"].get<std::string>();
    auto account = accountByUid(uid);
    if (!account) {
        // The first use creates the account, with neither address nor password; insertAccount also
        // checks the form of the uid here. If the insert fails, a second lookup tells a lost race,
        // which is fine, from a real error.
        auto inserted = insertAccount(uid, "", "", false);
        if (!inserted) {
            account = accountByUid(uid);  // made meanwhile by another sign-in
            if (!account) return Result<AuthSession>::fail(*inserted.error);
        } else {
            account = *inserted;
        }
    }
    return Result<AuthSession>::ok(makeSession(*account, tokenGenerationOf(uid).value_or(0)));
}

// Issues a new ID token with freshly read account data, so a changed verified flag shows up here.
Result<AuthSession> AccountService::refreshSession(const std::string& refreshToken) {
    auto payload = verifyCurrent(refreshToken, "refresh");
    if (!payload) return Result<AuthSession>::fail(*payload.error);
    auto account = accountByUid((*payload)["uid"].get<std::string>());
    if (!account) return Result<AuthSession>::fail(makeAuthError(auth_error::kUserNotFound));
    // Takes the generation from the token that was checked. If a reset comes in between, the new
    // ID token carries the old number and is refused too.
    AuthSession session = makeSession(*account, payload->value("gen", std::int64_t{0}));
    // The client keeps the refresh token it has; the one makeSession made is discarded.
    session.refreshToken = refreshToken;
    return Result<AuthSession>::ok(std::move(session));
}

// The clear code never reaches the database: the table gets its SHA-256, the stored mail gets a
// placeholder, and only sentMail_ holds the real text. After a restart outgoingMail therefore
// shows the mail without its code, while the code itself can still be redeemed.
pf::OptError AccountService::sendPasswordReset(const std::string& emailIn) {
    if (emailIn.empty()) return makeAuthError(auth_error::kMissingEmail);
    std::string email = lowerAscii(emailIn);
    if (!isValidEmail(email)) return makeAuthError(auth_error::kInvalidEmail);
    auto account = accountByEmail(email);
    if (!account) return makeAuthError(auth_error::kUserNotFound);
    std::string code = pf::crypto::randomAlphanumeric(40);
    std::lock_guard lock(mutex_);
    if (!db_->exec("BEGIN")) return makeAuthError(auth_error::kInternalError);
    // One code at a time: the new one replaces any earlier code of the account.
    auto purge = db_->prepare("DELETE FROM reset_codes WHERE uid = ? OR expires <= ?");
    purge.bind(1, account->uid).bind(2, nowMillis());
    purge.step();
    auto codeSt = db_->prepare("INSERT INTO reset_codes(code_hash, uid, expires) VALUES(?,?,?)");
    // The lifetime is in seconds and the column in milliseconds: the default 3600 becomes 3600000.
    codeSt.bind(1, pf::crypto::sha256Hex(code)).bind(2, account->uid).bind(3, nowMillis() + resetCodeLifetime_ * 1000);
    codeSt.step();
    auto mailSt = db_->prepare(
        "INSERT INTO outgoing_mail(recipient, kind, subject, body, action_code, created) VALUES(?,?,?,?,?,?)");
    mailSt.bind(1, email).bind(2, "PASSWORD_RESET").bind(3, "Reset your password");
    mailSt.bind(4, resetMailBody(email, kCodeSent)).bind(5, "").bind(6, nowMillis());
    mailSt.step();
    // Must be read straight after the mail's insert and under the lock, since any other insert on
    // this connection changes the value.
    std::int64_t mailId = sqlite3_last_insert_rowid(db_->handle());
    // The old code's removal, the new code and the mail stand or fall together; after a rollback
    // the earlier code is still valid.
    if (!purge.ok() || !codeSt.ok() || !mailSt.ok() || !db_->exec("COMMIT")) {
        db_->exec("ROLLBACK");
        return makeAuthError(auth_error::kInternalError);
    }
    // Filled only after the COMMIT, so there is no entry for a mail that was not stored.
    // AUTOINCREMENT never hands out an id twice, so an entry cannot end up with another mail.
    sentMail_[mailId] = {resetMailBody(email, code), code};
    return std::nullopt;
}

pf::OptError AccountService::confirmPasswordReset(const std::string& actionCode, const std::string& newPassword) {
    // Checked before the code is looked up, so a password that is too short does not use the code
    // up.
    if (auto problem = passwordProblem(newPassword)) return problem;
    std::string uid;
    {
        // Lookup and deletion share one hold of the lock, which makes the code good for one use:
        // of two simultaneous calls the second finds nothing. The block ends before the hashing,
        // so that other requests do not wait for it.
        std::lock_guard lock(mutex_);
        auto st = db_->prepare("SELECT uid, expires FROM reset_codes WHERE code_hash = ?");
        st.bind(1, pf::crypto::sha256Hex(actionCode));
        if (!st.step()) return makeAuthError(auth_error::kInvalidActionCode);
        uid = st.text(0);
        // Judged before the deletion but reported after it, so an expired code is removed as well.
        // At exactly its expiry time a code is already over, the same rule as in the purge.
        bool expired = st.integer(1) <= nowMillis();
        auto del = db_->prepare("DELETE FROM reset_codes WHERE code_hash = ?");
        del.bind(1, pf::crypto::sha256Hex(actionCode));
        del.step();
        if (expired) return makeAuthError(auth_error::kExpiredActionCode);
    }
    auto hash = hashPassword(newPassword);
    if (!hash) return makeAuthError(auth_error::kInternalError);
    std::lock_guard lock(mutex_);
    // Whoever reset the password may have done it because the old one leaked:
    // tokens issued under it are revoked with it.
    auto st = db_->prepare(
        "UPDATE accounts SET password_hash = ?, token_generation = token_generation + 1 WHERE uid = ?");
    st.bind(1, *hash).bind(2, uid);
    st.step();
    if (!st.ok()) return makeAuthError(auth_error::kInternalError);
    // An UPDATE that matches no row is not an error in SQLite; only the number of changed rows
    // shows that the account is gone.
    if (db_->changes() == 0) return makeAuthError(auth_error::kUserNotFound);
    return std::nullopt;
}

// ID tokens already issued keep the flag they were made with; the new value appears with the next
// refresh or sign-in.
pf::OptError AccountService::setEmailVerified(const std::string& uid, bool verified) {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("UPDATE accounts SET email_verified = ? WHERE uid = ?");
    st.bind(1, std::int64_t{verified ? 1 : 0}).bind(2, uid);
    st.step();
    if (!st.ok()) return makeAuthError(auth_error::kInternalError);
    if (db_->changes() == 0) return makeAuthError(auth_error::kUserNotFound);
    return std::nullopt;
}

// Carries no generation, since the account need not exist yet. The uid is not checked here;
// signInWithCustomToken does that when it has to create the account.
std::string AccountService::createCustomToken(const std::string& uid) const {
    std::int64_t iat = nowSeconds();
    return signToken({{"iss", "pendrake-backend"},
                      {"kind", "custom"},
                      {"uid", uid},
                      {"iat", iat},
                      {"exp", iat + customTokenLifetime_},
                      {"jti", pf::crypto::randomAlphanumeric(16)}});
}

Result<IdTokenClaims> AccountService::verifyIdToken(const std::string& token) const {
    // Reading the optional directly is right here: verifyIdTokenOf gives nullopt only when busy
    // was passed and set.
    return *verifyIdTokenOf(token, nullptr);
}

// For callers that must not wait for the database lock. nullopt means the lock was taken and says
// nothing about the token, so the caller has to ask again; a bad token gives a failed Result
// instead.
std::optional<Result<IdTokenClaims>> AccountService::verifyIdTokenIfFree(const std::string& token) const {
    bool busy = false;
    return verifyIdTokenOf(token, &busy);
}

std::optional<Result<IdTokenClaims>> AccountService::verifyIdTokenOf(const std::string& token, bool* busy) const {
    auto payload = verifyCurrent(token, "id", busy);
    if (busy && *busy) return std::nullopt;
    if (!payload) return Result<IdTokenClaims>::fail(*payload.error);
    const pf::Json& p = *payload;
    IdTokenClaims claims;
    claims.uid = p["uid"].get<std::string>();
    claims.email = p.value("email", std::string());
    claims.emailVerified = p.value("email_verified", false);
    claims.issuedAtSeconds = p.value("iat", std::int64_t{0});
    // Read without a fallback because verifySigned has already required an integer exp for this
    // kind. The optional claims above have defaults.
    claims.expiresAtSeconds = p["exp"].get<std::int64_t>();
    return Result<IdTokenClaims>::ok(std::move(claims));
}

namespace {
AccountInfo accountFromRow(const sql::Statement& st) {
    // Relies on the column order uid, email, email_verified, created, which the three queries
    // using it must keep. An account without an address gets an empty text.
    return AccountInfo{st.text(0), st.isNull(1) ? std::string() : st.text(1), st.integer(2) != 0, st.integer(3)};
}
}  // namespace

std::optional<AccountInfo> AccountService::accountByEmail(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("SELECT uid, email, email_verified, created FROM accounts WHERE email = ?");
    // Lowers the case itself, unlike signInRecord, so callers may pass an address as it was typed.
    st.bind(1, lowerAscii(email));
    if (!st.step()) return std::nullopt;
    return accountFromRow(st);
}

std::optional<AccountInfo> AccountService::accountByUid(const std::string& uid) const {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("SELECT uid, email, email_verified, created FROM accounts WHERE uid = ?");
    st.bind(1, uid);
    if (!st.step()) return std::nullopt;
    return accountFromRow(st);
}

std::vector<AccountInfo> AccountService::listAccounts() const {
    std::lock_guard lock(mutex_);
    std::vector<AccountInfo> out;
    // The uid breaks ties between accounts created in the same millisecond, so the order is the
    // same on every call.
    auto st = db_->prepare("SELECT uid, email, email_verified, created FROM accounts ORDER BY created, uid");
    while (st.step()) out.push_back(accountFromRow(st));
    return out;
}

std::vector<OutgoingMail> AccountService::outgoingMail() const {
    std::lock_guard lock(mutex_);
    std::vector<OutgoingMail> out;
    auto st = db_->prepare(
        "SELECT id, recipient, kind, subject, body, action_code, created FROM outgoing_mail ORDER BY id");
    while (st.step()) {
        OutgoingMail mail{st.integer(0), st.text(1), st.text(2), st.text(3), st.text(4), st.text(5), st.integer(6)};
        // For mails sent by this process, the text with the real code replaces the stored
        // placeholder, both parts at once. Older mails keep what the row holds.
        if (auto it = sentMail_.find(mail.id); it != sentMail_.end()) std::tie(mail.body, mail.actionCode) = it->second;
        out.push_back(std::move(mail));
    }
    return out;
}

}  // namespace backend
