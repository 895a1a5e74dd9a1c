#pragma once
// The push-messaging client: a registration token per client, topic
// subscriptions and incoming topic messages.
//
// The token is fetched from the back end when the client opens (again once
// the back end is back online if it was offline); the delegate hears every
// new token. Topic operations made before the token exists wait for it.
// Incoming messages only reach the delegate (which logs them); nothing is
// shown. Completions and delegate calls run on the main queue. Errors carry
// the domain "com.google.fcm".
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cloud/transport.h"
#include "platform/foundation/error.h"
#include "platform/foundation/json.h"

namespace cloud {

inline constexpr const char* kMessagingErrorDomain = "com.google.fcm";
// The service's codes; the back end answers with the same ones.
namespace messaging_error {
inline constexpr std::int64_t kUnknown = 0;
inline constexpr std::int64_t kAuthentication = 1;  // unknown or deleted registration token
inline constexpr std::int64_t kNetwork = 4;
inline constexpr std::int64_t kInvalidRequest = 7;
inline constexpr std::int64_t kInvalidTopicName = 8;
}  // namespace messaging_error

// The error of a code, with the service's text.
pf::Error makeMessagingError(std::int64_t code);

class Messaging;

class MessagingDelegate {
public:
    virtual ~MessagingDelegate() = default;
    virtual void didReceiveRegistrationToken(Messaging& messaging, const std::string& token) {}
    // Payload with "gcm.message_id" and "from"; the default only logs.
    virtual void didReceiveMessage(Messaging& messaging, const pf::Json& payload);
};

class Messaging : public std::enable_shared_from_this<Messaging> {
public:
    using ErrorCompletion = std::function<void(pf::OptError)>;

    static std::shared_ptr<Messaging> open(std::shared_ptr<MessagingTransport> transport);
    ~Messaging();
    Messaging(const Messaging&) = delete;
    Messaging& operator=(const Messaging&) = delete;

    // Held weakly. Set it before the token arrives to hear the first token.
    void setDelegate(std::weak_ptr<MessagingDelegate> delegate);
    // The delegate set, while it lives.
    std::shared_ptr<MessagingDelegate> delegate() const;
    std::optional<std::string> FCMToken() const;
    // The device's push token as the system hands it over (kept, not sent anywhere).
    void setAPNSToken(std::vector<std::uint8_t> token);
    std::vector<std::uint8_t> APNSToken() const;

    void subscribeToTopic(const std::string& topic, ErrorCompletion completion = {});
    void unsubscribeFromTopic(const std::string& topic, ErrorCompletion completion = {});
    // Replaces the token (subscriptions move with it); the delegate hears the new one.
    void refreshToken(ErrorCompletion completion = {});

private:
    explicit Messaging(std::shared_ptr<MessagingTransport> transport) : transport_(std::move(transport)) {}
    void fetchToken();
    void setToken(const std::string& token);  // main queue
    void runTopicOperation(bool subscribe, const std::string& topic, ErrorCompletion completion);
    void deliver(const pf::Json& payload);

    std::shared_ptr<MessagingTransport> transport_;
    mutable std::mutex mutex_;
    std::weak_ptr<MessagingDelegate> delegate_;
    std::optional<std::string> token_;
    bool fetching_ = false;
    std::vector<std::uint8_t> apnsToken_;
    std::vector<std::function<void()>> waitingForToken_;
};

}  // namespace cloud
