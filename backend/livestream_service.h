#pragma once
// The three live-stream endpoints on the loopback server: server time, create
// session (one session id per conversation) and create token.
//
// Wire format, as the app's live-stream client expects it:
//   GET <time address>                      -> {"timestamp": <ms>}
//   GET <session address>?conversationId=C&userId=U&timestamp=T&checksum=S
//   GET <token address>?sessionId=I&userId=U&timestamp=T&checksum=S
// where S = lower-case hex SHA-256 of "<C or I>_<T>_<input key text>_<U>";
// replies {"sessionId": X} / {"token": X}, X = Base64 of AES-256-CBC (PKCS#7)
// of the value, key = first 32 characters of hex SHA-256 of the output key
// text, IV = first 16 characters of hex SHA-256 of S. A wrong checksum gets
// 403, a timestamp outside the window 403, missing parameters 400, an unknown
// session 404.
//
// The four key texts come from the "livestream" settings section (random on
// first start); the demo data publishes them, with the addresses, as the
// server constants the client reads.
//
// The checksum keys are readable by every member, so they are not the guard:
// session and token requests also carry the caller's ID token
// ("Authorization: Bearer <ID token>", 401 without a valid one); the userId
// value must be the caller's uid (403 otherwise), and the caller must belong to
// the conversation (403 otherwise). A session may also be made for a
// conversation that does not exist yet: its creator asks before writing it.
// Such sessions are kept for good, so one member makes at most
// new_conversation_sessions_per_member_per_hour of them (20; 429 beyond).
// Token fields are percent-encoded, so a value cannot add a field.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/account_settings.h"
#include "backend/account_sqlite.h"
#include "backend/hourly_budget.h"
#include "backend/http_server.h"

namespace backend {

struct LiveStreamKeys {
    std::string sessionInput;   // "CREATE_SESSION_PWD_INPUT"
    std::string sessionOutput;  // "CREATE_SESSION_PWD_OUTPUT"
    std::string tokenInput;     // "CREATE_TOKEN_PWD_INPUT"
    std::string tokenOutput;    // "CREATE_TOKEN_PWD_OUTPUT"
};

class LiveStreamService {
public:
    static constexpr const char* kTimestampPath = "/livestream/timestamp";
    static constexpr const char* kSession1v1Path = "/livestream/session/1v1";
    static constexpr const char* kSessionGroupPath = "/livestream/session/group";
    static constexpr const char* kTokenPath = "/livestream/token";

    static std::unique_ptr<LiveStreamService> open(const std::string& folder, std::shared_ptr<SettingsFile> settings,
                                                   std::string* errorText = nullptr);
    ~LiveStreamService();

    // Who calls, and whether a member belongs to a conversation. Both are
    // required: without them every session and token request is refused.
    struct Guard {
        // The uid of the request's verified ID token, nothing when there is none.
        std::function<std::optional<std::string>(const HttpRequest&)> caller;
        enum class Membership { Member, NotMember, NoSuchConversation };
        std::function<Membership(const std::string& uid, const std::string& conversationId)> membership;
    };
    void setGuard(Guard guard);

    void attach(HttpServer& server);
    const LiveStreamKeys& keys() const { return keys_; }

    // The server constants (id -> value) that tell the client where and how to
    // call these endpoints on a server at baseUrl.
    std::map<std::string, std::string> constants(const std::string& baseUrl) const;

    std::optional<std::string> sessionFor(const std::string& conversationId) const;
    // True for a token this service issued for that session and member, not expired.
    bool isValidToken(const std::string& token, const std::string& sessionId, const std::string& userId) const;
    // The member of a token this service issued for that session, not expired; nothing otherwise.
    std::optional<std::string> tokenMember(const std::string& token, const std::string& sessionId) const;
    bool hasSession(const std::string& sessionId) const { return conversationOf(sessionId).has_value(); }
    // A token for a session id of the caller's choosing (the video hub's test rooms).
    std::string issueToken(const std::string& sessionId, const std::string& userId) const {
        return makeToken(sessionId, userId);
    }

    static std::string checksum(const std::string& id, std::int64_t timestamp, const std::string& inputKey,
                                const std::string& userId);
    // Base64 of the AES-256-CBC encryption described above; nothing on a cipher error.
    static std::optional<std::string> encryptReply(const std::string& plaintext, const std::string& keyText,
                                                   const std::string& ivText);
    static std::optional<std::string> decryptReply(const std::string& base64, const std::string& keyText,
                                                   const std::string& ivText);

private:
    LiveStreamService() = default;
    HttpResponse handleTimestamp(const HttpRequest& request) const;
    HttpResponse handleSession(const HttpRequest& request, const std::string& kind);
    HttpResponse handleToken(const HttpRequest& request) const;
    // Checks parameters, freshness and checksum; nothing when they pass.
    std::optional<HttpResponse> checkRequest(const HttpRequest& request, const std::string& idParam,
                                             const std::string& inputKey) const;
    // The caller may act for the conversation (creating its session when allowNew).
    std::optional<HttpResponse> checkMember(const HttpRequest& request, const std::string& conversationId,
                                            bool allowNew) const;
    std::optional<std::string> conversationOf(const std::string& sessionId) const;
    // The one text column `sql` selects for key, if a row matches.
    std::optional<std::string> lookup(const char* sql, const std::string& key) const;
    std::string makeToken(const std::string& sessionId, const std::string& userId) const;

    mutable std::mutex mutex_;
    std::unique_ptr<sql::Database> db_;
    LiveStreamKeys keys_;
    Guard guard_;
    std::string tokenKey_;
    std::int64_t windowSeconds_ = 300;
    std::int64_t tokenLifetimeSeconds_ = 86400;
    std::unique_ptr<HourlyBudget> newConversationSessions_;  // by member
};

}  // namespace backend
