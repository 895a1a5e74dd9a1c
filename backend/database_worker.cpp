#include "backend/database_worker.h"

#include "platform/foundation/log.h"

namespace backend::db {

Worker::Worker(std::string name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::move(name)] {
        pf::setCurrentThreadName(name);
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(state->mutex);
                state->cv.wait(lock, [&] { return state->stop || !state->tasks.empty(); });
                if (state->tasks.empty()) return;
                task = std::move(state->tasks.front());
                state->tasks.pop_front();
            }
            task();
        }
    });
}

Worker::~Worker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->cv.notify_all();
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void Worker::post(std::function<void()> task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->cv.notify_one();
}

}  // namespace backend::db
