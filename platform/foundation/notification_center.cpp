/*
 * Delivers named notifications to observers, directly or through their queue. Each observer is one
 * shared Entry held in two maps, by name for posting and by token for removal, which change
 * together under mutex_. post gathers its targets under the lock but calls handlers after
 * releasing it, so a handler may itself add, remove or post.
 */
#include "platform/foundation/notification_center.h"

#include <algorithm>
#include <atomic>

#include "platform/foundation/dispatch.h"

namespace pf {

struct NotificationCenter::Entry {
    ObserverToken token;
    std::string name;
    const void* object;
    DispatchQueue* queue;
    NotificationHandler handler;
    std::atomic<bool> alive{true};
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never deleted, so it stays usable while other statics are destroyed at exit.
    static auto* center = new NotificationCenter();
    return *center;
}

ObserverToken NotificationCenter::addObserver(std::string name, const void* object, DispatchQueue* queue,
                                              NotificationHandler handler) {
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->object = object;
    entry->queue = queue;
    entry->handler = std::move(handler);
    std::lock_guard lock(mutex_);
    entry->token = next_++;
    byName_[entry->name].push_back(entry);
    byToken_[entry->token] = entry;
    return entry->token;
}

void NotificationCenter::removeObserver(ObserverToken token) {
    std::lock_guard lock(mutex_);
    auto it = byToken_.find(token);
    if (it == byToken_.end()) return;
    // Keeps the entry, and the name used below, alive after the maps drop it.
    auto entry = it->second;
    // Reaches posts that have already copied this entry into their targets, or queued it.
    entry->alive = false;
    byToken_.erase(it);
    auto& list = byName_[entry->name];
    list.erase(std::remove(list.begin(), list.end(), entry), list.end());
    if (list.empty()) byName_.erase(entry->name);
}

void NotificationCenter::post(const std::string& name, const void* object, Json userInfo) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard lock(mutex_);
        auto collect = [&](const std::string& key) {
            auto it = byName_.find(key);
            if (it == byName_.end()) return;
            for (auto& e : it->second)
                if (!e->object || e->object == object) targets.push_back(e);
        };
        collect(name);
        // Observers of every notification are filed under the empty name; the check avoids
        // collecting them twice when the posted name is empty.
        if (!name.empty()) collect(std::string());
    }
    if (targets.empty()) return;
    // Tokens rise with registration, so sorting merges the two lists into that order: 1, 4 and 2
    // become 1, 2, 4.
    std::sort(targets.begin(), targets.end(), [](auto& a, auto& b) { return a->token < b->token; });
    auto note = std::make_shared<const Notification>(Notification{name, object, std::move(userInfo)});
    for (auto& e : targets) {
        if (!e->alive) continue;
        if (e->queue) {
            e->queue->async([e, note] {
                // Checked again because the observer may be removed between queuing and running.
                if (e->alive) e->handler(*note);
            });
        } else {
            e->handler(*note);
        }
    }
}

std::size_t NotificationCenter::observerCount() const {
    std::lock_guard lock(mutex_);
    return byToken_.size();
}

}  // namespace pf
