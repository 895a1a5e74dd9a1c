#pragma once
// Push notifications: the messaging registration token, the topic subscriptions (news of the member's
// specialization and of all, the member's invitations, one per open conversation with notifications on)
// and the list of what is subscribed, kept in the user defaults under "KEY_ALL_PUSH_SUBSCRIPTIONS" as
// the topics joined with ",", in the order of subscription.
//
// Requests go to the messaging service one at a time, in the order they were made, so the service and
// the list see subscriptions in that order. A topic enters the list only once the service has confirmed
// its subscription, and leaves it once the service has confirmed the unsubscription; a refusal is
// logged and leaves the list as it was. A topic with a request still waiting or running counts as what
// was last asked for, so asking twice sends one request. The list test compares whole entries, never
// parts of a longer topic.
//
// Threads: any thread; the manager's lock guards the list and the requests and is never held while
// waiting for the service (the service answers on the main queue).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "services/MyHV_Session.h"

namespace cloud {
class MessagingDelegate;
}
class MyHV_Message;
class MyHV_Invitation;
class MyHV_Post;

class MyHV_PushManager : public std::enable_shared_from_this<MyHV_PushManager> {
public:
    explicit MyHV_PushManager(MyHV_SessionRef session) : session_(std::move(session)) {}

    static constexpr const char* KEY_ALL_PUSH_SUBSCRIPTIONS = "KEY_ALL_PUSH_SUBSCRIPTIONS";
    // The notification posted for every new registration token; user info {"token": the token}.
    static constexpr const char* FCMToken = "FCMToken";
    // Settings of the topic sender: the send address (user defaults, or $PENDRAKE_PUSH_SEND_URL) and the
    // service's server key (credential store, or $PENDRAKE_PUSH_SERVER_KEY).
    static constexpr const char* kSenderUrlSetting = "PUSH_SEND_URL";
    static constexpr const char* kServerKeySetting = "PUSH_SERVER_KEY";

    // Empty token.
    void initialize();
    // Makes the delegate the messaging client's delegate (nothing: a built-in one that hands every new
    // token to initializePushToken and posts "FCMToken"); a token the client already holds is handed
    // over at once.
    void registerForPushNotifications(std::shared_ptr<cloud::MessagingDelegate> delegate = {});
    // Keeps a non-empty token; subscribes the news topic of the stored own specialization (skipped when
    // there is none) and then the news topic of all specializations.
    void initializePushToken(const std::string& token);
    std::string getPushToken();
    // "demo_news_<specialization id>".
    std::string getChannelIdBySpecId(const std::string& specializationId) const;

    // Subscribes once; unsubscribes whether or not the topic is listed. An empty topic, or one holding
    // ",", is refused (logged).
    void registerForPushChannel(const std::string& topic);
    void unRegisterForPushChannel(const std::string& topic);
    // The list as stored.
    bool isAlreadySubscribed(const std::string& topic);
    void addSubscription(const std::string& topic);
    void removeSubscription(const std::string& topic);
    std::vector<std::string> subscriptions();
    // The list becomes "" and answers still running for earlier requests are ignored; the token stays.
    void logout();

    // Hooks that do nothing.
    void sendPushNewMessage(const std::shared_ptr<MyHV_Message>& message, const std::string& conversationId) {}
    void sendPushNewInvitation(const std::shared_ptr<MyHV_Invitation>& invitation, const std::string& conversationId) {}
    void sendPushNewPost(const std::shared_ptr<MyHV_Post>& post) {}
    // Posts a notification to the topic through the push service's HTTP send endpoint, when both settings
    // are present and the key is well formed (39 letters, digits, "-" or "_"); the reply is not read.
    void sendPushTopic(const std::string& topic, const std::string& text, const std::string& title,
                       const std::string& id);

    // What the app delegate does with a new registration token: posts "FCMToken", then hands it to the
    // current push manager.
    static void handOverToken(const MyHV_SessionRef& session, const std::string& token);

private:
    struct Request {
        std::string topic;
        bool subscribe = false;
        std::uint64_t sequence = 0;
        std::uint64_t epoch = 0;  // requests made before a logout do not change the list
    };
    // Whether the topic counts as subscribed: its last waiting request, else the list. Under the lock.
    bool effectivelySubscribed(const std::string& topic);
    // Under the lock.
    void enqueue(const std::string& topic, bool subscribe);
    void sendNext();
    void finishRequest(std::uint64_t sequence, bool succeeded);
    std::string storedList();
    void storeList(const std::string& list);

    std::recursive_mutex synchObject;
    std::string pushToken_;
    std::deque<Request> requests_;                // the first one is at the service while `sending_`
    std::map<std::string, Request> lastRequest_;  // per topic, while one is waiting
    bool sending_ = false;
    std::uint64_t nextSequence_ = 1;
    std::uint64_t epoch_ = 0;
    std::shared_ptr<cloud::MessagingDelegate> builtInDelegate_;

private:
    // The session whose managers, store and clients this manager uses.
    MyHV_SessionRef session_;
};
