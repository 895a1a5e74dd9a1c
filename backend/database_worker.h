#pragma once
// A thread that runs tasks one at a time in posting order. Its state is shared
// with the thread, so the owner may be destroyed from one of its own tasks.
// A post wakes the thread with a system call only when it sleeps (pf::Doorbell).
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/foundation/doorbell.h"

namespace backend::db {

class Worker {
public:
    explicit Worker(std::string name);
    ~Worker();  // runs what is queued, then stops
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void post(std::function<void()> task);
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct State {
        std::mutex mutex;
        pf::Doorbell bell;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace backend::db
