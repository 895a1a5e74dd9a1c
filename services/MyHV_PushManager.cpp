/*
 * Keeps the device's topic subscriptions in step with the messaging service and holds the
 * registration token. A new token arrives through a messaging delegate, goes out as a notification
 * and then triggers the requests for the news topics. Each request joins a queue whose front is
 * the one at the service; its answer updates the stored list and starts the next. Queue, last
 * request per topic, token and epoch share one recursive lock, because the answer handler takes it
 * again in the list methods it calls. A separate path sends a notification to a topic over HTTP.
 */
#include "services/MyHV_PushManager.h"

#include <cstdlib>

#include "model/MyHV_User_Public.h"
#include "model/MyHV_Utils.h"
#include "platform/cloud/messaging.h"
#include "platform/foundation/credential_store.h"
#include "platform/foundation/dispatch.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/http/http_client.h"
#include "services/MyHV_Data_Manager.h"
#include "services/MyHV_SpecializationManager.h"
#include "services/MyHV_User_Logged_Manager.h"
#include "sync/MyHV_NetworkManager.h"

namespace {

// Splits at each comma, so "a,b" gives "a" and "b". The early return matters because the loop
// would turn "" into one empty entry instead of none.
std::vector<std::string> splitList(const std::string& list) {
    std::vector<std::string> entries;
    if (MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(list))) return entries;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = list.find(',', start);
        entries.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return entries;
}

std::string joinList(const std::vector<std::string>& entries) {
    std::string list;
    for (const auto& entry : entries) {
        if (!list.empty()) list += ",";
        list += entry;
    }
    return list;
}

// A comma inside a topic would make the stored list read back as two topics, and an empty topic
// would vanish when the list is joined.
bool usableTopic(const std::string& topic) {
    if (!topic.empty() && topic.find(',') == std::string::npos) return true;
    pf::logLine("MyHV_PushManager: topic refused: \"" + topic + "\"");
    return false;
}

// A stored but empty value counts as not set and falls through to the environment. A variable that
// is not set gives "", since building a string from a null pointer is undefined.
std::string setting(const std::optional<std::string>& stored, const char* env) {
    if (stored && !stored->empty()) return *stored;
    const char* value = std::getenv(env);
    return value ? value : "";
}

bool wellFormedServerKey(const std::string& key) {
    if (key.size() != 39) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Hands every new token to the push manager, as the app delegate does.
class TokenForwarder final : public cloud::MessagingDelegate {
public:
    explicit TokenForwarder(MyHV_SessionRef session) : session_(std::move(session)) {}
    void didReceiveRegistrationToken(cloud::Messaging&, const std::string& token) override {
        MyHV_PushManager::handOverToken(session_, token);
    }

private:
    // The push manager is looked up through the session for each token, so this delegate, which
    // the manager owns, needs no pointer back to it.
    MyHV_SessionRef session_;
};

}  // namespace

// The notification goes out first and does not depend on a push manager being present.
void MyHV_PushManager::handOverToken(const MyHV_SessionRef& session_, const std::string& token) {
    session_.post(FCMToken, pf::Json{{"token", token}});
    if (auto push = session_.pushManager()) push->initializePushToken(token);
}

void MyHV_PushManager::initialize() {
    MyHV_Utils::logCurrentMethod("MyHV_PushManager:initialize");
    std::lock_guard lock(synchObject);
    pushToken_.clear();
}

void MyHV_PushManager::registerForPushNotifications(std::shared_ptr<cloud::MessagingDelegate> delegate) {
    MyHV_Utils::logCurrentMethod("MyHV_PushManager:registerForPushNotifications");
    auto messaging = session_.messaging();
    if (!messaging) return;
    if (!delegate) {
        // The lock covers just the creation of the delegate and is released before the messaging
        // client is called. Keeping the delegate in a member means repeated calls reuse the same
        // one.
        std::lock_guard lock(synchObject);
        if (!builtInDelegate_) builtInDelegate_ = std::make_shared<TokenForwarder>(session_);
        delegate = builtInDelegate_;
    }
    // The delegate is set before the held token is read, so a token that arrives between the two
    // calls still reaches it. Getting the same token twice does no harm, as topics already asked
    // for are not requested again.
    messaging->setDelegate(delegate);
    if (auto token = messaging->FCMToken()) delegate->didReceiveRegistrationToken(*messaging, *token);
}

// An empty token leaves the previous one in place, yet the topics are still requested.
void MyHV_PushManager::initializePushToken(const std::string& token) {
    MyHV_Utils::logCurrentMethod("MyHV_PushManager:initializePushToken");
    if (!MyHV_Utils::isStringEmptyOrNull(std::optional<std::string>(token))) {
        std::lock_guard lock(synchObject);
        pushToken_ = token;
    }
    std::string specialization;
    if (auto data = session_.dataManager()) {
        if (auto logged = data->userLoggedManager()) {
            if (auto details = logged->getUserLoggedPublicDetails()) {
                const pf::Json& spec = details->specialization();
                // The field is JSON and may hold something other than a string, on which get would
                // throw; such a value counts as no specialization.
                if (spec.is_string()) specialization = spec.get<std::string>();
            }
        }
    }
    // Without a stored specialization there is no news topic of the member's own.
    if (!specialization.empty()) {
        registerForPushChannel(getChannelIdBySpecId(specialization));
    } else {
        pf::logLine("MyHV_PushManager: no specialization stored, own news topic skipped");
    }
    registerForPushChannel(getChannelIdBySpecId(MyHV_RecordInterfaces::kSpecializationAll));
}

std::string MyHV_PushManager::getPushToken() {
    std::lock_guard lock(synchObject);
    return pushToken_;
}

std::string MyHV_PushManager::getChannelIdBySpecId(const std::string& specializationId) const {
    return std::string(MyHV_NetworkManager::kRootNode) + "_news_" + specializationId;
}

// A waiting request outweighs the list. If a topic is listed but its unsubscription is still
// waiting, this returns false, so a new registration is queued behind the unsubscription and the
// topic ends up subscribed.
bool MyHV_PushManager::effectivelySubscribed(const std::string& topic) {
    auto it = lastRequest_.find(topic);
    if (it != lastRequest_.end()) return it->second.subscribe;
    return isAlreadySubscribed(topic);
}

void MyHV_PushManager::registerForPushChannel(const std::string& topic) {
    if (!usableTopic(topic)) return;
    std::lock_guard lock(synchObject);
    if (effectivelySubscribed(topic)) return;
    enqueue(topic, true);
}

void MyHV_PushManager::unRegisterForPushChannel(const std::string& topic) {
    if (!usableTopic(topic)) return;
    std::lock_guard lock(synchObject);
    // There is no check of the list here: the request is sent even for a topic the list does not
    // hold.
    enqueue(topic, false);
}

void MyHV_PushManager::enqueue(const std::string& topic, bool subscribe) {
    // The sequence number ties an answer to its request; the epoch tells whether a logout came in
    // between.
    Request request{topic, subscribe, nextSequence_++, epoch_};
    lastRequest_[topic] = request;
    requests_.push_back(std::move(request));
    // While a request is running, the new one just waits; finishRequest picks it up in turn.
    if (!sending_) sendNext();
}

// Expects the lock to be held. The front request stays in the queue until finishRequest removes
// it, so sending_ is true exactly while there is one to answer.
void MyHV_PushManager::sendNext() {
    sending_ = !requests_.empty();
    if (!sending_) return;
    const Request& request = requests_.front();
    auto messaging = session_.messaging();
    // The callbacks hold the manager weakly, so a late answer neither keeps it alive nor touches a
    // destroyed one. Topic and sequence are copied because the queue entry may be gone by then.
    std::weak_ptr<MyHV_PushManager> weak = weak_from_this();
    std::uint64_t sequence = request.sequence;
    std::string topic = request.topic;
    if (!messaging) {
        pf::logLine("MyHV_PushManager: no messaging client for " + topic);
        // The failure is reported through the main queue rather than by a direct call, because
        // finishRequest calls sendNext again and would nest one level deeper for each waiting
        // request.
        pf::mainQueue().async([weak, sequence] {
            if (auto self = weak.lock()) self->finishRequest(sequence, false);
        });
        return;
    }
    if (request.subscribe) {
        messaging->subscribeToTopic(topic, [weak, topic, sequence](pf::OptError error) {
            pf::logLine("Subscribed to channel " + topic + (error ? " failed: " + error->description : ""));
            if (auto self = weak.lock()) self->finishRequest(sequence, !error);
        });
    } else {
        messaging->unsubscribeFromTopic(topic, [weak, topic, sequence](pf::OptError error) {
            pf::logLine("Unsubscribed to channel " + topic + (error ? " failed: " + error->description : ""));
            if (auto self = weak.lock()) self->finishRequest(sequence, !error);
        });
    }
}

void MyHV_PushManager::finishRequest(std::uint64_t sequence, bool succeeded) {
    std::lock_guard lock(synchObject);
    // Accepts just the answer to the front request. A repeated answer would otherwise remove the
    // next request before it was answered.
    if (requests_.empty() || requests_.front().sequence != sequence) return;
    Request request = std::move(requests_.front());
    requests_.pop_front();
    auto last = lastRequest_.find(request.topic);
    // A newer request for the same topic keeps its entry: with a subscription numbered 5 and an
    // unsubscription numbered 6, the answer to 5 leaves the entry of 6 standing.
    if (last != lastRequest_.end() && last->second.sequence == sequence) lastRequest_.erase(last);
    // Requests run one at a time, so applying each confirmed one in turn leaves the list as the service is.
    if (succeeded && request.epoch == epoch_) {
        if (request.subscribe) {
            addSubscription(request.topic);
        } else {
            removeSubscription(request.topic);
        }
    }
    // Runs after a refusal or an outdated epoch too, otherwise the queue would stop there.
    sendNext();
}

bool MyHV_PushManager::isAlreadySubscribed(const std::string& topic) {
    for (const auto& entry : splitList(storedList())) {
        if (entry == topic) return true;
    }
    return false;
}

// Usually reached from finishRequest, which already holds the lock, so the mutex has to be
// recursive. The test beforehand keeps a topic from being listed twice.
void MyHV_PushManager::addSubscription(const std::string& topic) {
    std::lock_guard lock(synchObject);
    if (isAlreadySubscribed(topic)) return;
    auto entries = splitList(storedList());
    entries.push_back(topic);
    storeList(joinList(entries));
}

void MyHV_PushManager::removeSubscription(const std::string& topic) {
    std::lock_guard lock(synchObject);
    if (!isAlreadySubscribed(topic)) return;
    auto entries = splitList(storedList());
    std::erase(entries, topic);
    storeList(joinList(entries));
}

std::vector<std::string> MyHV_PushManager::subscriptions() {
    std::lock_guard lock(synchObject);
    return splitList(storedList());
}

// The queue and the sequence counter are left alone, so a running request still matches its
// answer. A subscription made in epoch 0 and confirmed after the step to epoch 1 is not added to
// the list.
void MyHV_PushManager::logout() {
    MyHV_Utils::logCurrentMethod("MyHV_PushManager:logout");
    std::lock_guard lock(synchObject);
    // Requests still waiting go to the service all the same; their answers no longer change the list.
    ++epoch_;
    // Without this, a topic still waiting from before the logout would count as subscribed, and
    // registering it again would send nothing.
    lastRequest_.clear();
    storeList("");
}

// Missing user defaults and a key never written both read as the empty list.
std::string MyHV_PushManager::storedList() {
    auto defaults = session_.userDefaults();
    auto list = defaults ? defaults->stringForKey(KEY_ALL_PUSH_SUBSCRIPTIONS) : std::nullopt;
    return list ? *list : "";
}

void MyHV_PushManager::storeList(const std::string& list) {
    if (auto defaults = session_.userDefaults()) defaults->setString(list, KEY_ALL_PUSH_SUBSCRIPTIONS);
}

void MyHV_PushManager::sendPushTopic(const std::string& topic, const std::string& text, const std::string& title,
                                     const std::string& id) {
    MyHV_Utils::logCurrentMethod("MyHV_PushManager:sendPushTopic");
    auto defaults = session_.userDefaults();
    auto credentials = session_.credentialStore();
    std::string url =
        setting(defaults ? defaults->stringForKey(kSenderUrlSetting) : std::nullopt, "PENDRAKE_PUSH_SEND_URL");
    std::string key =
        setting(credentials ? credentials->secret(kServerKeySetting) : std::nullopt, "PENDRAKE_PUSH_SERVER_KEY");
    if (url.empty() || key.empty()) {
        pf::logLine("sendPushTopic: no push sender configured");
        return;
    }
    // The key goes unchanged into the Authorization header, so a space or line break in it must
    // stop the send here.
    if (!wellFormedServerKey(key)) {
        pf::logLine("sendPushTopic: the configured server key is not well formed");
        return;
    }
    pf::Json body = {
        {"topic", "/topics/" + topic}, {"priority", "high"}, {"notification", {{"body", text}, {"title", title}}}};
    pf::http::Request request(url, pf::http::Method::Post);
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Authorization", "key=" + key);
    request.setBody(body.dump(4));
    pf::http::Client::shared().send(std::move(request), [](pf::http::Response) {});
}
