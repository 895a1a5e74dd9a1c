#pragma once
// The database connection state for the engine's screens (events 0
// connected, 1 not connected), and the member's presence: one entry per
// connected device and the last-online time, both kept by the server when the
// device drops. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat_engine/chat_events.h"
#include "chat_engine/chat_records.h"
#include "chat_engine/chat_util.h"
#include "platform/cloud/database.h"

namespace chat {

enum ConnectionEvent : std::int64_t { kConnected = 0, kNotConnected = 1 };

class ChatConnectionStatusHandler : public std::enable_shared_from_this<ChatConnectionStatusHandler> {
public:
    explicit ChatConnectionStatusHandler(std::shared_ptr<cloud::Database> database);
    ~ChatConnectionStatusHandler();

    void connect();
    void dispose();
    // One read of the flag; before connect (or after dispose) false with an error.
    void isStatusConnected(std::function<void(bool connected, const pf::OptError& error)> completion);
    // Callbacks get true for event 0, false for event 1.
    ObserverTable<bool>& events() { return events_; }

private:
    std::shared_ptr<cloud::Database> database_;
    std::optional<cloud::DatabaseReference> connectedRef_;
    cloud::DatabaseHandle handle_ = 0;
    ObserverTable<bool> events_{0};
};

class ChatPresenceHandler : public std::enable_shared_from_this<ChatPresenceHandler> {
public:
    ChatPresenceHandler(std::shared_ptr<cloud::Database> database, ChatPaths paths, ChatUser user);
    ~ChatPresenceHandler();

    std::string onlinePath(const std::string& uid) const;
    std::string lastOnlinePath(const std::string& uid) const;

    // Publishes the member's presence; every connected report writes this
    // device's entry and registers both on-disconnect writes again.
    void setupMyPresence();
    void goOffline();
    const std::optional<std::string>& deviceConnectionKey() const { return deviceConnectionKey_; }

    // Following another member; the returned handle removes the observer.
    struct Observer {
        cloud::DatabaseReference ref;
        cloud::DatabaseHandle handle = 0;
    };
    Observer onlineStatusForUser(const std::string& uid, std::function<void(bool online)> callback);
    Observer lastOnlineDateForUser(const std::string& uid, std::function<void(std::optional<double> date)> callback);
    static void removeObserver(const Observer& observer);
    // Whole seconds of a millisecond value; nothing when absent.
    static std::optional<double> snapshotDate(const cloud::DataSnapshot& s);

private:
    void connectedChanged(bool connected);

    std::shared_ptr<cloud::Database> database_;
    ChatPaths paths_;
    ChatUser user_;
    std::string me_;
    cloud::DatabaseHandle connectionsHandle_ = 0;
    std::optional<std::string> deviceConnectionKey_;
    bool publishing_ = false;
};

}  // namespace chat
