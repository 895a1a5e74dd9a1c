/*
 * Keeps registration tokens, their topic subscriptions and the log of sent messages in one SQLite
 * database, and hands topic messages to callbacks held in memory. A callback gets messages only
 * while its token has both a subscription and an entry in receivers_. Those entries are not
 * stored, so after a restart the subscriptions remain but each client has to attach again. mutex_
 * guards the database connection and receivers_ together; it is not recursive, so a method holding
 * it must not call another one that locks.
 */
#include "backend/messaging_service.h"

#include <algorithm>

#include "platform/crypto/crypto.h"
#include "platform/foundation/date.h"
#include "platform/foundation/unicode.h"

namespace backend {

namespace {
constexpr int kMessagingSchemaVersion = 1;
constexpr const char* kTopicPrefix = "/topics/";

// Shaped like the hosted service's tokens: an instance id, a colon and a long
// random part.
std::string newToken() {
    return pf::crypto::randomAlphanumeric(22) + ":APA91b" + pf::crypto::randomAlphanumeric(134);
}

// Every text and key is UTF-8, so the value can be stored as JSON text.
bool isJsonText(const pf::Json& value) {
    // Recurses through arrays and objects, keys included; numbers, booleans and null fall through
    // to true. sendToTopic runs this before dump(), which throws on a string that is not UTF-8.
    if (value.is_string()) return pf::unicode::isValidUtf8(value.get_ref<const std::string&>());
    if (value.is_array())
        return std::all_of(value.begin(), value.end(), [](const pf::Json& v) { return isJsonText(v); });
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (!pf::unicode::isValidUtf8(it.key()) || !isJsonText(it.value())) return false;
    }
    return true;
}
}  // namespace

// Cuts one leading prefix, so "/topics/news" and "news" both become "news" and share the same
// subscription rows. Whatever is stored or looked up by topic must pass through here.
std::string MessagingService::normaliseTopic(const std::string& topic) {
    return topic.rfind(kTopicPrefix, 0) == 0 ? topic.substr(std::char_traits<char>::length(kTopicPrefix)) : topic;
}

bool isValidTopicName(const std::string& topicIn) {
    // The 8 is the length of "/topics/" and has to change with kTopicPrefix. The limits apply to
    // what is left, so "/topics/" alone is empty and refused, while a 900-character name with the
    // prefix passes.
    std::string topic = topicIn.rfind(kTopicPrefix, 0) == 0 ? topicIn.substr(8) : topicIn;
    if (topic.empty() || topic.size() > 900) return false;
    for (unsigned char c : topic) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == '.' || c == '~' || c == '%';
        if (!ok) return false;
    }
    return true;
}

std::unique_ptr<MessagingService> MessagingService::open(const std::string& folder, std::string* errorText) {
    std::unique_ptr<MessagingService> service(new MessagingService());
    service->db_ = sql::Database::open(folder + "/messaging.sqlite", errorText);
    if (!service->db_ || !service->migrate()) return nullptr;
    return service;
}

MessagingService::~MessagingService() = default;

// Tables and version number are written in one transaction, and SQLite rolls user_version back
// with the rest. After a failure the version is still below 1, so the next open runs every step
// again. A database already at version 1 or higher is taken as it is.
bool MessagingService::migrate() {
    if (db_->userVersion() >= kMessagingSchemaVersion) return true;
    bool ok = db_->exec("BEGIN") &&
              db_->exec("CREATE TABLE IF NOT EXISTS tokens (token TEXT PRIMARY KEY, created INTEGER NOT NULL)") &&
              db_->exec("CREATE TABLE IF NOT EXISTS subscriptions (token TEXT NOT NULL, topic TEXT NOT NULL,"
                        " created INTEGER NOT NULL, PRIMARY KEY(token, topic),"
                        " FOREIGN KEY(token) REFERENCES tokens(token) ON DELETE CASCADE ON UPDATE CASCADE)") &&
              db_->exec("CREATE INDEX IF NOT EXISTS subscriptions_topic ON subscriptions(topic)") &&
              db_->exec("CREATE TABLE IF NOT EXISTS sent_messages (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                        " message_id TEXT NOT NULL, topic TEXT NOT NULL, payload TEXT NOT NULL,"
                        " sent INTEGER NOT NULL, delivered INTEGER NOT NULL)") &&
              db_->setUserVersion(kMessagingSchemaVersion) && db_->exec("COMMIT");
    if (!ok) db_->exec("ROLLBACK");
    return ok;
}

std::string MessagingService::registerClient() {
    std::string token = newToken();
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("INSERT INTO tokens(token, created) VALUES(?, ?)");
    st.bind(1, token).bind(2, pf::now().millis);
    st.step();
    return token;
}

// Renames the row in place instead of deleting and inserting, so ON UPDATE CASCADE carries the
// subscriptions along with their created times. SQLite applies the cascade only while foreign keys
// are switched on for the connection.
Result<std::string> MessagingService::refreshToken(const std::string& oldToken) {
    std::string token = newToken();
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("UPDATE tokens SET token = ?, created = ? WHERE token = ?");
    st.bind(1, token).bind(2, pf::now().millis).bind(3, oldToken);
    st.step();
    if (!st.ok()) return Result<std::string>::fail(makeMessagingError(messaging_error::kUnknown));
    // changes() counts the rows of the UPDATE itself, not the cascaded ones, so 0 means oldToken
    // was not registered.
    if (db_->changes() == 0) return Result<std::string>::fail(makeMessagingError(messaging_error::kAuthentication));
    auto it = receivers_.find(oldToken);
    if (it != receivers_.end()) {
        receivers_[token] = std::move(it->second);
        receivers_.erase(oldToken);
    }
    return Result<std::string>::ok(token);
}

pf::OptError MessagingService::deleteToken(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("DELETE FROM tokens WHERE token = ?");
    st.bind(1, token);
    st.step();
    receivers_.erase(token);
    if (!st.ok()) return makeMessagingError(messaging_error::kUnknown);
    if (db_->changes() == 0) return makeMessagingError(messaging_error::kAuthentication);
    return std::nullopt;
}

bool MessagingService::isRegistered(const std::string& token) const {
    std::lock_guard lock(mutex_);
    auto st = db_->prepare("SELECT 1 FROM tokens WHERE token = ?");
    st.bind(1, token);
    return st.step();
}

pf::OptError MessagingService::subscribe(const std::string& token, const std::string& topicIn) {
    if (!isValidTopicName(topicIn)) return makeMessagingError(messaging_error::kInvalidTopicName);
    // isRegistered locks mutex_ itself, so it has to finish before the lock below is taken; the
    // other order would deadlock.
    if (!isRegistered(token)) return makeMessagingError(messaging_error::kAuthentication);
    std::lock_guard lock(mutex_);
    // OR IGNORE makes a repeated subscription succeed and keep its first created time, so the
    // token does not move in the order of subscribers().
    auto st = db_->prepare("INSERT OR IGNORE INTO subscriptions(token, topic, created) VALUES(?,?,?)");
    st.bind(1, token).bind(2, normaliseTopic(topicIn)).bind(3, pf::now().millis);
    st.step();
    return st.ok() ? std::nullopt : pf::OptError(makeMessagingError(messaging_error::kUnknown));
}

pf::OptError MessagingService::unsubscribe(const std::string& token, const std::string& topicIn) {
    if (!isValidTopicName(topicIn)) return makeMessagingError(messaging_error::kInvalidTopicName);
    if (!isRegistered(token)) return makeMessagingError(messaging_error::kAuthentication);
    std::lock_guard lock(mutex_);
    // Removing a subscription that does not exist matches no row and still counts as success,
    // because the row count is not checked.
    auto st = db_->prepare("DELETE FROM subscriptions WHERE token = ? AND topic = ?");
    st.bind(1, token).bind(2, normaliseTopic(topicIn));
    st.step();
    return st.ok() ? std::nullopt : pf::OptError(makeMessagingError(messaging_error::kUnknown));
}

std::vector<std::string> MessagingService::subscribers(const std::string& topic) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto st = db_->prepare("SELECT token FROM subscriptions WHERE topic = ? ORDER BY created, token");
    st.bind(1, normaliseTopic(topic));
    while (st.step()) out.push_back(st.text(0));
    return out;
}

std::vector<std::string> MessagingService::topicsOf(const std::string& token) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    auto st = db_->prepare("SELECT topic FROM subscriptions WHERE token = ? ORDER BY created, topic");
    st.bind(1, token);
    while (st.step()) out.push_back(st.text(0));
    return out;
}

std::map<std::string, std::vector<std::string>> MessagingService::registry() const {
    std::lock_guard lock(mutex_);
    std::map<std::string, std::vector<std::string>> out;
    auto st = db_->prepare("SELECT topic, token FROM subscriptions ORDER BY topic, created, token");
    while (st.step()) out[st.text(0)].push_back(st.text(1));
    return out;
}

Result<TopicMessage> MessagingService::sendToTopic(const std::string& topicIn, const pf::Json& payloadIn) {
    if (!isValidTopicName(topicIn)) {
        return Result<TopicMessage>::fail(makeMessagingError(messaging_error::kInvalidTopicName));
    }
    if (!payloadIn.is_object() || !isJsonText(payloadIn))
        return Result<TopicMessage>::fail(makeMessagingError(messaging_error::kInvalidRequest));
    TopicMessage message;
    message.topic = normaliseTopic(topicIn);
    message.messageId = "0:" + std::to_string(pf::now().millis) + "%" + pf::crypto::randomAlphanumeric(16);
    message.payload = payloadIn;
    // Works on a copy, so the caller's payload stays as it was. The two keys replace values the
    // caller sent under the same names, and "from" carries the prefix again: topic "news" gives
    // "/topics/news".
    message.payload["gcm.message_id"] = message.messageId;
    message.payload["from"] = std::string(kTopicPrefix) + message.topic;
    message.sentMillis = pf::now().millis;
    // The receivers are copied under the lock and called after it is released. A receiver may then
    // call back into this service without deadlock; in return, one detached in between can still
    // get this message.
    std::vector<Receiver> targets;
    {
        std::lock_guard lock(mutex_);
        auto st = db_->prepare("SELECT token FROM subscriptions WHERE topic = ?");
        st.bind(1, message.topic);
        while (st.step()) {
            // Subscribed tokens with no attached receiver are passed over. With three subscribers
            // and one attached, deliveredTo is stored as 1.
            auto it = receivers_.find(st.text(0));
            if (it != receivers_.end()) targets.push_back(it->second);
        }
        message.deliveredTo = static_cast<std::int64_t>(targets.size());
        auto ins = db_->prepare(
            "INSERT INTO sent_messages(message_id, topic, payload, sent, delivered) VALUES(?,?,?,?,?)");
        ins.bind(1, message.messageId).bind(2, message.topic).bind(3, message.payload.dump());
        ins.bind(4, message.sentMillis).bind(5, message.deliveredTo);
        ins.step();
        // The message is recorded before anyone gets it: if the insert fails, no receiver runs.
        if (!ins.ok()) return Result<TopicMessage>::fail(makeMessagingError(messaging_error::kUnknown));
        // Has to be read under the same lock as the insert, since another insert on this
        // connection would change the value.
        message.id = sqlite3_last_insert_rowid(db_->handle());
    }
    for (auto& receiver : targets) receiver(message.payload);
    return Result<TopicMessage>::ok(std::move(message));
}

std::vector<TopicMessage> MessagingService::sentMessages() const {
    std::lock_guard lock(mutex_);
    std::vector<TopicMessage> out;
    auto st = db_->prepare("SELECT id, message_id, topic, payload, sent, delivered FROM sent_messages ORDER BY id");
    while (st.step()) {
        TopicMessage m;
        m.id = st.integer(0);
        m.messageId = st.text(1);
        m.topic = st.text(2);
        m.payload = pf::Json::parse(st.text(3), nullptr, false);
        m.sentMillis = st.integer(4);
        m.deliveredTo = st.integer(5);
        out.push_back(std::move(m));
    }
    return out;
}

void MessagingService::attachReceiver(const std::string& token, Receiver receiver) {
    std::lock_guard lock(mutex_);
    // One receiver per token: attaching again replaces the earlier one. The token itself is not
    // looked up.
    receivers_[token] = std::move(receiver);
}

void MessagingService::detachReceiver(const std::string& token) {
    std::lock_guard lock(mutex_);
    receivers_.erase(token);
}

}  // namespace backend
