#pragma once
// Named notifications with an object and user info.
//
// Observers registered without a queue run synchronously on the posting
// thread; with a queue, the notification is posted to that queue. An observer
// may be removed at any time, also from inside its own or another observer's
// callback: once removeObserver returns on the calling thread, that observer
// is not called again by posts that start afterwards.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/json.h"

namespace pf {

class DispatchQueue;

struct Notification {
    std::string name;
    const void* object = nullptr;
    Json userInfo;  // null when none
};

using NotificationHandler = std::function<void(const Notification&)>;
using ObserverToken = std::uint64_t;

class NotificationCenter {
public:
    static NotificationCenter& defaultCenter();

    // name empty: every notification; object null: from any sender.
    ObserverToken addObserver(std::string name, const void* object, DispatchQueue* queue,
                              NotificationHandler handler);
    void removeObserver(ObserverToken token);
    void post(const std::string& name, const void* object = nullptr, Json userInfo = nullptr);
    std::size_t observerCount() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    ObserverToken next_ = 1;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Entry>>> byName_;
    std::unordered_map<ObserverToken, std::shared_ptr<Entry>> byToken_;
};

// Removes its observer when destroyed.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(NotificationCenter& center, ObserverToken token) : center_(&center), token_(token) {}
    ScopedObserver(ScopedObserver&& o) noexcept { *this = std::move(o); }
    ScopedObserver& operator=(ScopedObserver&& o) noexcept {
        if (this != &o) {
            reset();
            center_ = o.center_;
            token_ = o.token_;
            o.center_ = nullptr;
            o.token_ = 0;
        }
        return *this;
    }
    ~ScopedObserver() { reset(); }
    void reset() {
        if (center_ && token_) center_->removeObserver(token_);
        center_ = nullptr;
        token_ = 0;
    }
    ObserverToken token() const { return token_; }

private:
    NotificationCenter* center_ = nullptr;
    ObserverToken token_ = 0;
};

}  // namespace pf
