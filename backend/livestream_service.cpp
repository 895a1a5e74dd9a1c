/*
 * Serves the HTTP routes by which a conversation's members get a shared live-stream session id and
 * a signed, expiring token for it. A client reads the timestamp, asks for the session, then for a
 * token; the last two pass checkRequest() and checkMember() and get encrypted replies. Session ids
 * are kept in SQLite, so a conversation keeps the one it was first given. open() must succeed
 * before anything else, and setGuard() must supply both callbacks before sessions or tokens are
 * given out. mutex_ covers the database and the guard.
 */
#include "backend/livestream_service.h"

#include <sodium.h>

#include <cctype>
#include <charconv>

#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"

namespace backend {

namespace {

// open() creates the table when the version stored in the database file is lower than this.
constexpr int kLiveStreamSchemaVersion = 1;

pf::crypto::Bytes asBytes(const std::string& text) { return pf::crypto::Bytes(text.begin(), text.end()); }

// Takes the first length characters of the hex digest as they stand, not the bytes they spell: 32
// for a key, 16 for an IV, out of the 64 there are. Both ends must derive them this way, or
// replies cannot be decrypted.
pf::crypto::Bytes keyFromText(const std::string& text, std::size_t length) {
    return asBytes(pf::crypto::sha256Hex(text).substr(0, length));
}

std::optional<std::int64_t> parseInteger(const std::string& text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be a number: "12x", " 5", "+5", an empty string and a value too big
    // for 64 bits all give nothing, while "-5" is accepted.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

bool equalConstantTime(const std::string& a, const std::string& b) {
    // Sizes are compared first because sodium_memcmp() reads a.size() bytes from both. For equal
    // sizes the time taken does not show how many leading characters matched, which matters for
    // checksums and signatures.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Two lower-case digits per byte, high half first: 0xa7 gives 'a' (10) and then '7', so 32 bytes
// make 64 characters. tokenMember() compares this text exactly, so the case must not change.
std::string hexOf(const std::array<std::uint8_t, 32>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xf]);
    }
    return out;
}

// Token fields are name=value pairs joined by '&': values are percent-encoded.
std::string encodeField(const std::string& value) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    // unsigned char matters: a negative char would be out of range for isalnum() and would index
    // digits below zero.
    for (unsigned char c : value) {
        // '&', '=' and '%' are not in this set, so a value cannot start a field of its own:
        // "a&b=c" becomes "a%26b%3Dc".
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0xf]);
        }
    }
    return out;
}

std::string decodeField(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Needs two hex digits after the '%'; anything else, such as "%4" at the end, is kept as
        // it stands. In "a%26b" the digits 26 give 38, which is '&', and i skips them so that 'b'
        // comes next.
        if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(value[i]);
        }
    }
    return out;
}

}  // namespace

void LiveStreamService::setGuard(Guard guard) {
    std::lock_guard lock(mutex_);
    guard_ = std::move(guard);
}

// An empty result means the caller may go on; otherwise it holds the response to send. allowNew
// lets a conversation that does not exist yet pass, which handleSession() wants and handleToken()
// does not.
std::optional<HttpResponse> LiveStreamService::checkMember(const HttpRequest& request,
                                                           const std::string& conversationId, bool allowNew) const {
    // Copied out under the lock and called without it, so a slow callback does not hold up other
    // requests and may itself call into this service.
    Guard guard;
    {
        std::lock_guard lock(mutex_);
        guard = guard_;
    }
    if (!guard.caller || !guard.membership) return HttpResponse::error(503, "Live streams are not set up.");
    auto uid = guard.caller(request);
    if (!uid) {
        HttpResponse denied = HttpResponse::error(401, "A valid ID token is required.");
        denied.headers["WWW-Authenticate"] = "Bearer";
        return denied;
    }
    // After this check the userId parameter equals the verified uid, which is why the handlers can
    // go on using the parameter for budgets and tokens.
    if (request.param("userId") != *uid) return HttpResponse::error(403, "The member id is not the caller's.");
    auto membership = guard.membership(*uid, conversationId);
    if (membership == Guard::Membership::Member) return std::nullopt;
    if (membership == Guard::Membership::NoSuchConversation && allowNew) return std::nullopt;
    return HttpResponse::error(403, "The caller does not belong to the conversation.");
}

// sql must have one placeholder and return text in its first column. The lock covers the whole use
// of the statement, so callers must not hold mutex_ already.
std::optional<std::string> LiveStreamService::lookup(const char* sql, const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare(sql);
    st.bind(1, key);
    if (!st.step()) return std::nullopt;
    return st.text(0);
}

std::optional<std::string> LiveStreamService::conversationOf(const std::string& sessionId) const {
    return lookup("SELECT conversation_id FROM sessions WHERE session_id = ?", sessionId);
}

std::unique_ptr<LiveStreamService> LiveStreamService::open(const std::string& folder,
                                                           std::shared_ptr<SettingsFile> settings,
                                                           std::string* errorText) {
    // Has to come before other use of libsodium. It returns 1 when the library is already
    // initialised, so just a negative value is a failure.
    if (sodium_init() < 0) return nullptr;
    std::unique_ptr<LiveStreamService> service(new LiveStreamService());
    service->db_ = sql::Database::open(folder + "/livestream.sqlite", errorText);
    if (!service->db_) return nullptr;
    if (service->db_->userVersion() < kLiveStreamSchemaVersion) {
        // The table and the version number are committed together. The && chain stops at the first
        // step that fails, and the rollback then leaves the old version, so the next open() tries
        // again.
        bool ok = service->db_->exec("BEGIN") &&
                  service->db_->exec("CREATE TABLE IF NOT EXISTS sessions (conversation_id TEXT PRIMARY KEY,"
                                     " session_id TEXT NOT NULL UNIQUE, kind TEXT NOT NULL,"
                                     " created INTEGER NOT NULL)") &&
                  service->db_->setUserVersion(kLiveStreamSchemaVersion) && service->db_->exec("COMMIT");
        if (!ok) {
            service->db_->exec("ROLLBACK");
            if (errorText) *errorText = "cannot create the live-stream store";
            return nullptr;
        }
    }
    // The random values are drawn on each open() but are merely offered as defaults: what counts
    // is the section that comes back. The keys have to stay the same between runs, since a token
    // signed with another token_key no longer validates.
    pf::Json section = settings->ensureSection("livestream", {{"session_pwd_input", pf::crypto::randomAlphanumeric(32)},
                                                              {"session_pwd_output", pf::crypto::randomAlphanumeric(32)},
                                                              {"token_pwd_input", pf::crypto::randomAlphanumeric(32)},
                                                              {"token_pwd_output", pf::crypto::randomAlphanumeric(32)},
                                                              {"token_key", randomSecret()},
                                                              {"timestamp_window_seconds", 300},
                                                              {"token_lifetime_seconds", 86400},
                                                              {"new_conversation_sessions_per_member_per_hour", 20}});
    service->keys_ = LiveStreamKeys{section.value("session_pwd_input", ""), section.value("session_pwd_output", ""),
                                    section.value("token_pwd_input", ""), section.value("token_pwd_output", "")};
    service->tokenKey_ = section.value("token_key", "");
    service->windowSeconds_ = section.value("timestamp_window_seconds", std::int64_t{300});
    service->tokenLifetimeSeconds_ = section.value("token_lifetime_seconds", std::int64_t{86400});
    // At least 1, so a setting of 0 or below still lets a member open one new conversation's
    // session an hour.
    service->newConversationSessions_ = std::make_unique<HourlyBudget>(std::max<std::int64_t>(
        1, section.value("new_conversation_sessions_per_member_per_hour", std::int64_t{20})));
    // Stops here rather than signing with a token key under 32 characters or encrypting replies
    // with an empty key text.
    if (service->tokenKey_.size() < 32 || service->keys_.sessionOutput.empty() || service->keys_.tokenOutput.empty()) {
        if (errorText) *errorText = "the live-stream keys are missing";
        return nullptr;
    }
    return service;
}

LiveStreamService::~LiveStreamService() = default;

// The routes capture this, so the service must outlive their use by the server. The two session
// routes differ just in the kind stored with a new session; an existing one keeps the kind it was
// made with.
void LiveStreamService::attach(HttpServer& server) {
    server.addRoute("GET", kTimestampPath, [this](const HttpRequest& r) { return handleTimestamp(r); });
    server.addRoute("GET", kSession1v1Path, [this](const HttpRequest& r) { return handleSession(r, "1_V_1"); });
    server.addRoute("GET", kSessionGroupPath, [this](const HttpRequest& r) { return handleSession(r, "GROUP"); });
    server.addRoute("GET", kTokenPath, [this](const HttpRequest& r) { return handleToken(r); });
}

// What a client needs to call the routes, sign its requests and decrypt the replies. tokenKey_ is
// left out on purpose of the scheme: whoever holds it can make tokens.
std::map<std::string, std::string> LiveStreamService::constants(const std::string& baseUrl) const {
    return {{"STREAMING_GET_TIMESTAMP_URL", baseUrl + kTimestampPath},
            {"STREAMING_CREATE_SESSION_1V1_URL", baseUrl + kSession1v1Path},
            {"CREATE_SESSION_GROUP_URL", baseUrl + kSessionGroupPath},
            {"CREATE_TOKEN_URL", baseUrl + kTokenPath},
            {"CREATE_SESSION_PWD_INPUT", keys_.sessionInput},
            {"CREATE_SESSION_PWD_OUTPUT", keys_.sessionOutput},
            {"CREATE_TOKEN_PWD_INPUT", keys_.tokenInput},
            {"CREATE_TOKEN_PWD_OUTPUT", keys_.tokenOutput}};
}

std::string LiveStreamService::checksum(const std::string& id, std::int64_t timestamp, const std::string& inputKey,
                                        const std::string& userId) {
    // The order and the underscores are part of the protocol: id "c1", time 1000, key "k" and user
    // "u" hash "c1_1000_k_u". A client has to build the same text.
    return pf::crypto::sha256Hex(id + "_" + std::to_string(timestamp) + "_" + inputKey + "_" + userId);
}

std::optional<std::string> LiveStreamService::encryptReply(const std::string& plaintext, const std::string& keyText,
                                                           const std::string& ivText) {
    // The handlers pass the request's checksum as ivText, so the IV varies with the request and
    // the client already knows it. Nothing is returned when the encryption fails.
    auto cipher = pf::crypto::aes256CbcEncrypt(asBytes(plaintext), keyFromText(keyText, 32), keyFromText(ivText, 16));
    if (!cipher) return std::nullopt;
    return pf::crypto::base64Encode(*cipher);
}

// The reverse of encryptReply(), with the same two texts. Input that is not base64 and input that
// does not decrypt both give nothing.
std::optional<std::string> LiveStreamService::decryptReply(const std::string& base64, const std::string& keyText,
                                                           const std::string& ivText) {
    auto bytes = pf::crypto::base64Decode(base64);
    if (!bytes) return std::nullopt;
    auto plain = pf::crypto::aes256CbcDecrypt(*bytes, keyFromText(keyText, 32), keyFromText(ivText, 16));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

HttpResponse LiveStreamService::handleTimestamp(const HttpRequest&) const {
    // In milliseconds, the unit checkRequest() expects back. No checksum or ID token is asked for,
    // so a client whose own clock is off can still get a time that fits the window.
    return HttpResponse::json(200, {{"timestamp", pf::now().millis}});
}

// An empty result means the request passed. inputKey differs between the session and token routes,
// so a checksum made for one does not serve for the other while their keys differ.
std::optional<HttpResponse> LiveStreamService::checkRequest(const HttpRequest& request, const std::string& idParam,
                                                            const std::string& inputKey) const {
    std::string id = request.param(idParam);
    std::string userId = request.param("userId");
    std::string sum = request.param("checksum");
    auto timestamp = parseInteger(request.param("timestamp"));
    if (id.empty() || userId.empty() || sum.empty() || !timestamp) {
        return HttpResponse::error(400, "Missing or malformed parameters.");
    }
    std::int64_t skew = pf::now().millis - *timestamp;
    // The window holds in both directions, for old requests and for clocks running ahead. With 300
    // seconds, a difference of 300,000 ms still passes and 300,001 does not.
    if (skew > windowSeconds_ * 1000 || skew < -windowSeconds_ * 1000) {
        return HttpResponse::error(403, "The timestamp is outside the accepted window.");
    }
    // Computed from the parsed number, so a timestamp sent with leading zeros is hashed here
    // without them.
    if (!equalConstantTime(sum, checksum(id, *timestamp, inputKey, userId))) {
        return HttpResponse::error(403, "Wrong checksum.");
    }
    return std::nullopt;
}

HttpResponse LiveStreamService::handleSession(const HttpRequest& request, const std::string& kind) {
    if (auto refused = checkRequest(request, "conversationId", keys_.sessionInput)) return *refused;
    std::string conversationId = request.param("conversationId");
    if (auto refused = checkMember(request, conversationId, true)) return *refused;
    // Sessions for conversations not written yet are bounded per member: each is kept for good.
    Guard guard;
    {
        std::lock_guard lock(mutex_);
        guard = guard_;
    }
    // Asked again because checkMember() lets members and unwritten conversations through alike. It
    // happens before mutex_ is taken, as the callback must not run under it.
    const bool unwritten = guard.membership && guard.membership(request.param("userId"), conversationId) ==
                                                  Guard::Membership::NoSuchConversation;
    std::string sessionId;
    {
        // Looking up and inserting share one lock: two members who ask at the same moment get the
        // same id, where otherwise both would try to insert one.
        std::lock_guard lock(mutex_);
        auto st = db_->prepare("SELECT session_id FROM sessions WHERE conversation_id = ?");
        st.bind(1, conversationId);
        if (st.step()) {
            sessionId = st.text(0);
        } else if (unwritten && !newConversationSessions_->take(request.param("userId"))) {
            return HttpResponse::error(429, "Too many sessions for new conversations; try again later.");
        } else {
            sessionId = "1_MX4" + pf::crypto::randomAlphanumeric(60);
            auto ins = db_->prepare("INSERT INTO sessions(conversation_id, session_id, kind, created) VALUES(?,?,?,?)");
            ins.bind(1, conversationId).bind(2, sessionId).bind(3, kind).bind(4, pf::now().millis);
            ins.step();
            // Without the row, handleToken() could not find the conversation for this id, so the
            // client gets an error and not an id that leads nowhere.
            if (!ins.ok()) return HttpResponse::error(500, "Cannot store the session.");
        }
    }
    std::string sum = request.param("checksum");
    // The id travels encrypted under the session output key. checkRequest() has made sure that the
    // checksum, used as IV text, is not empty.
    auto reply = encryptReply(sessionId, keys_.sessionOutput, sum);
    if (!reply) return HttpResponse::error(500, "Cannot encrypt the reply.");
    return HttpResponse::json(200, {{"sessionId", *reply}});
}

std::string LiveStreamService::makeToken(const std::string& sessionId, const std::string& userId) const {
    // Tokens count in seconds, requests in milliseconds. With a lifetime of 86,400, a token made
    // at 1,000 expires at 87,400.
    std::int64_t now = pf::now().millis / 1000;
    std::string data = "session_id=" + encodeField(sessionId) + "&user_id=" + encodeField(userId) +
                       "&create_time=" + std::to_string(now) +
                       "&expire_time=" + std::to_string(now + tokenLifetimeSeconds_) +
                       "&role=publisher&nonce=" + pf::crypto::randomAlphanumeric(16);
    // The signature covers all of data and goes last, where tokenMember() looks for it. The nonce
    // makes two tokens differ even when made for the same member in the same second.
    return "T1==" + pf::crypto::base64Encode(data + "&sig=" + hexOf(pf::crypto::hmacSha256(tokenKey_, data)));
}

bool LiveStreamService::isValidToken(const std::string& token, const std::string& sessionId,
                                     const std::string& userId) const {
    auto member = tokenMember(token, sessionId);
    return member && *member == userId;
}

// Gives the member a token was made for, or nothing when the prefix, encoding, signature, session
// or expiry does not hold. No field is read before the signature matches.
std::optional<std::string> LiveStreamService::tokenMember(const std::string& token,
                                                          const std::string& sessionId) const {
    if (token.rfind("T1==", 0) != 0) return std::nullopt;
    auto bytes = pf::crypto::base64Decode(std::string_view(token).substr(4));
    if (!bytes) return std::nullopt;
    std::string text(bytes->begin(), bytes->end());
    // The last "&sig=" is the real one, since makeToken() appends it after everything else; the 5
    // added below is its length.
    auto sigAt = text.rfind("&sig=");
    if (sigAt == std::string::npos) return std::nullopt;
    std::string data = text.substr(0, sigAt);
    if (!equalConstantTime(text.substr(sigAt + 5), hexOf(pf::crypto::hmacSha256(tokenKey_, data)))) return std::nullopt;
    auto field = [&](const std::string& name) {
        std::string key = name + "=";
        // The '&' put in front of both lets a name match just at the start of a field, the first
        // one included. It also makes at the name's position in data itself: in
        // "session_id=S&user_id=U", user_id gives 13, and its value starts at 13 + 8 = 21.
        auto at = ("&" + data).find("&" + key);
        if (at == std::string::npos) return std::string();
        auto start = at + key.size();
        auto end = data.find('&', start);
        return decodeField(data.substr(start, end == std::string::npos ? std::string::npos : end - start));
    };
    auto expire = parseInteger(field("expire_time"));
    std::string member = field("user_id");
    // A missing field reads as an empty string and fails here. A token is valid up to, but not
    // including, its expiry second.
    if (field("session_id") != sessionId || member.empty() || !expire || *expire <= pf::now().millis / 1000)
        return std::nullopt;
    return member;
}

HttpResponse LiveStreamService::handleToken(const HttpRequest& request) const {
    if (auto refused = checkRequest(request, "sessionId", keys_.tokenInput)) return *refused;
    std::string sessionId = request.param("sessionId");
    // The conversation comes from the stored session, not from the request, so a member of one
    // conversation cannot name it to get a token for another's session.
    auto conversationId = conversationOf(sessionId);
    if (!conversationId) return HttpResponse::error(404, "Unknown session.");
    // With allowNew false, a session made for an unwritten conversation yields no token until the
    // conversation exists and the caller belongs to it.
    if (auto refused = checkMember(request, *conversationId, false)) return *refused;
    auto reply =
        encryptReply(makeToken(sessionId, request.param("userId")), keys_.tokenOutput, request.param("checksum"));
    if (!reply) return HttpResponse::error(500, "Cannot encrypt the reply.");
    return HttpResponse::json(200, {{"token", *reply}});
}

// Looks up without creating: the result is empty until handleSession() has stored a session for
// the conversation.
std::optional<std::string> LiveStreamService::sessionFor(const std::string& conversationId) const {
    return lookup("SELECT session_id FROM sessions WHERE conversation_id = ?", conversationId);
}

}  // namespace backend
