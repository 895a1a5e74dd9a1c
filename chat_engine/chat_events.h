#pragma once
// Callbacks keyed by event code and handle, as the engine's handlers keep
// them. Handles are drawn from an atomic counter and never reused; a callback
// removed while a notification runs is not called afterwards.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace chat {

template <class Arg>
class ObserverTable {
public:
    using Callback = std::function<void(const Arg&)>;

    // The first handle given out is lastHandle + 1.
    explicit ObserverTable(std::uint64_t lastHandle) : lastEventHandle_(lastHandle) {}

    std::uint64_t observeEvent(std::int64_t event, Callback callback) {
        auto handle = lastEventHandle_.fetch_add(1, std::memory_order_seq_cst) + 1;
        observers_[event][handle] = std::move(callback);
        return handle;
    }
    void removeObserverWithHandle(std::uint64_t handle) {
        for (auto& [event, callbacks] : observers_) callbacks.erase(handle);
    }
    void removeAllObservers() {
        for (auto& [event, callbacks] : observers_) callbacks.clear();
    }
    void notifyEvent(std::int64_t event, const Arg& arg) {
        auto it = observers_.find(event);
        if (it == observers_.end()) return;
        std::vector<std::uint64_t> handles;
        for (const auto& [handle, cb] : it->second) handles.push_back(handle);
        for (auto handle : handles) {
            auto& callbacks = observers_[event];
            auto found = callbacks.find(handle);
            if (found == callbacks.end()) continue;  // removed by an earlier callback
            auto cb = found->second;
            cb(arg);
        }
    }

private:
    std::map<std::int64_t, std::map<std::uint64_t, Callback>> observers_;
    std::atomic<std::uint64_t> lastEventHandle_;
};

}  // namespace chat
