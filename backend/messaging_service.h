#pragma once
// Push messaging of the embedded back end: registration tokens, the topic
// registry and the topic messages sent. Nothing reaches a device; a message
// sent to a topic is handed to the live receivers of the subscribed tokens
// (the clients in this process), which only log it.
//
// Tokens, subscriptions and sent messages persist in <data folder>/messaging.sqlite.
// Errors carry the domain "com.google.fcm". Thread-safe.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/account_result.h"
#include "backend/account_sqlite.h"
#include "platform/cloud/messaging.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace backend {

using cloud::kMessagingErrorDomain;
namespace messaging_error = cloud::messaging_error;
using cloud::makeMessagingError;

// Topic names: 1 to 900 characters of [A-Za-z0-9-_.~%]; a leading "/topics/" is accepted.
bool isValidTopicName(const std::string& topic);

struct TopicMessage {
    std::int64_t id = 0;
    std::string messageId;  // "gcm.message_id" of the payload
    std::string topic;
    pf::Json payload;
    std::int64_t sentMillis = 0;
    std::int64_t deliveredTo = 0;  // live receivers reached
};

class MessagingService {
public:
    static std::unique_ptr<MessagingService> open(const std::string& folder, std::string* errorText = nullptr);
    ~MessagingService();

    // A new registration token.
    std::string registerClient();
    // Replaces a token (its subscriptions move to the new one).
    Result<std::string> refreshToken(const std::string& oldToken);
    pf::OptError deleteToken(const std::string& token);
    bool isRegistered(const std::string& token) const;

    pf::OptError subscribe(const std::string& token, const std::string& topic);
    pf::OptError unsubscribe(const std::string& token, const std::string& topic);

    // The topic registry.
    std::vector<std::string> subscribers(const std::string& topic) const;
    std::vector<std::string> topicsOf(const std::string& token) const;
    std::map<std::string, std::vector<std::string>> registry() const;

    // Records the message and hands it to the live receivers of its subscribers.
    Result<TopicMessage> sendToTopic(const std::string& topic, const pf::Json& payload);
    std::vector<TopicMessage> sentMessages() const;

    // A client in this process receiving for a token; the receiver runs on the
    // sending thread and must hand the message to its own queue.
    using Receiver = std::function<void(const pf::Json& payload)>;
    void attachReceiver(const std::string& token, Receiver receiver);
    void detachReceiver(const std::string& token);

private:
    MessagingService() = default;
    bool migrate();
    static std::string normaliseTopic(const std::string& topic);

    mutable std::mutex mutex_;
    std::unique_ptr<sql::Database> db_;
    std::map<std::string, Receiver> receivers_;
};

}  // namespace backend
