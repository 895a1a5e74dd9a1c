#include "chat_engine/chat_presence.h"

#include "platform/foundation/log.h"

namespace chat {

namespace {
const pf::Json kServerTimestamp = {{".sv", "timestamp"}};

bool isTrue(const cloud::DataSnapshot& s) {
    pf::Json v = s.value();
    return v.is_boolean() && v.get<bool>();
}
}  // namespace

ChatConnectionStatusHandler::ChatConnectionStatusHandler(std::shared_ptr<cloud::Database> database)
    : database_(std::move(database)) {}

ChatConnectionStatusHandler::~ChatConnectionStatusHandler() { dispose(); }

void ChatConnectionStatusHandler::connect() {
    pf::logLine("Connection status.");
    connectedRef_ = database_->referenceWithPath(".info/connected");
    if (handle_ != 0) return;
    std::weak_ptr<ChatConnectionStatusHandler> weak = weak_from_this();
    handle_ = connectedRef_->observeEventType(cloud::DataEventType::Value, [weak](const cloud::DataSnapshot& s) {
        auto self = weak.lock();
        if (!self) return;
        bool connected = isTrue(s);
        pf::logLine(connected ? ".connected." : ".not connected.");
        self->events_.notifyEvent(connected ? kConnected : kNotConnected, connected);
    });
}

void ChatConnectionStatusHandler::dispose() {
    if (connectedRef_) connectedRef_->removeAllObservers();
    events_.removeAllObservers();
    connectedRef_.reset();
    handle_ = 0;
}

void ChatConnectionStatusHandler::isStatusConnected(std::function<void(bool, const pf::OptError&)> completion) {
    if (!connectedRef_) {
        // Completions always run: before connect the state is unknown.
        if (completion) completion(false, pf::Error{"chat", 9, "the connection state is not observed"});
        return;
    }
    connectedRef_->observeSingleEventOfType(
        cloud::DataEventType::Value,
        [completion](const cloud::DataSnapshot& s) {
            if (completion) completion(isTrue(s), std::nullopt);
        },
        [completion](const pf::Error& e) {
            pf::logLine(e.description);
            if (completion) completion(false, e);
        });
}

ChatPresenceHandler::ChatPresenceHandler(std::shared_ptr<cloud::Database> database, ChatPaths paths, ChatUser user)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      user_(std::move(user)),
      me_(user_.userId.value_or("")) {}

ChatPresenceHandler::~ChatPresenceHandler() {
    if (connectionsHandle_ != 0) database_->referenceWithPath(".info/connected").removeObserverWithHandle(connectionsHandle_);
}

std::string ChatPresenceHandler::onlinePath(const std::string& uid) const {
    return "apps/" + paths_.tenant + "/presence/" + uid + "/connections";
}

std::string ChatPresenceHandler::lastOnlinePath(const std::string& uid) const {
    return "apps/" + paths_.tenant + "/presence/" + uid + "/lastOnline";
}

void ChatPresenceHandler::setupMyPresence() {
    auto connected = database_->referenceWithPath(".info/connected");
    if (connectionsHandle_ != 0) connected.removeObserverWithHandle(connectionsHandle_);
    publishing_ = true;
    std::weak_ptr<ChatPresenceHandler> weak = weak_from_this();
    connectionsHandle_ = connected.observeEventType(cloud::DataEventType::Value, [weak](const cloud::DataSnapshot& s) {
        if (auto self = weak.lock()) self->connectedChanged(isTrue(s));
    });
}

void ChatPresenceHandler::connectedChanged(bool connected) {
    if (!connected || !publishing_) return;
    auto connections = database_->reference().child(onlinePath(me_));
    if (!deviceConnectionKey_) deviceConnectionKey_ = connections.childByAutoId().key();
    auto device = connections.child(*deviceConnectionKey_);
    // The server ran the previous disconnect writes when the link dropped:
    // register them again with the entry on every reconnection.
    device.onDisconnectRemoveValue();
    database_->reference().child(lastOnlinePath(me_)).onDisconnectSetValue(kServerTimestamp);
    device.setValue(true);
}

void ChatPresenceHandler::goOffline() {
    if (connectionsHandle_ != 0) database_->referenceWithPath(".info/connected").removeObserverWithHandle(connectionsHandle_);
    connectionsHandle_ = 0;
    if (publishing_ && deviceConnectionKey_) {
        auto device = database_->reference().child(onlinePath(me_)).child(*deviceConnectionKey_);
        device.cancelDisconnectOperations();
        device.removeValue();
    }
    publishing_ = false;
    database_->reference().child(lastOnlinePath(me_)).setValue(kServerTimestamp);
}

ChatPresenceHandler::Observer ChatPresenceHandler::onlineStatusForUser(const std::string& uid,
                                                                       std::function<void(bool)> callback) {
    auto ref = database_->reference().child(onlinePath(uid));
    auto handle = ref.observeEventType(cloud::DataEventType::Value, [callback](const cloud::DataSnapshot& s) {
        if (callback) callback(s.exists());
    });
    return {ref, handle};
}

ChatPresenceHandler::Observer ChatPresenceHandler::lastOnlineDateForUser(
    const std::string& uid, std::function<void(std::optional<double>)> callback) {
    auto ref = database_->reference().child(lastOnlinePath(uid));
    auto handle = ref.observeEventType(cloud::DataEventType::Value, [callback](const cloud::DataSnapshot& s) {
        if (callback) callback(snapshotDate(s));
    });
    return {ref, handle};
}

void ChatPresenceHandler::removeObserver(const Observer& observer) {
    if (observer.handle != 0) observer.ref.removeObserverWithHandle(observer.handle);
}

std::optional<double> ChatPresenceHandler::snapshotDate(const cloud::DataSnapshot& s) {
    pf::Json v = s.value();
    if (!s.exists() || !v.is_number()) return std::nullopt;
    return static_cast<double>(v.get<std::int64_t>() / 1000);
}

}  // namespace chat
