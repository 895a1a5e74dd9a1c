/*
 * Runs posted tasks one by one on a thread that holds its own reference to the queue, the stop
 * flag and the bell, so these outlive the Worker when a task destroys it.
 */
#include "backend/database_worker.h"

#include "platform/foundation/log.h"

namespace backend::db {

Worker::Worker(std::string name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::move(name)] {
        pf::setCurrentThreadName(name);
        for (;;) {
            std::function<void()> task;
            // Read before the queue is checked: a post that lands between the check and the wait
            // changes the count, so the wait does not sleep through it.
            const std::uint32_t seen = state->bell.rings();
            {
                std::lock_guard lock(state->mutex);
                if (!state->tasks.empty()) {
                    task = std::move(state->tasks.front());
                    state->tasks.pop_front();
                } else if (state->stop) {
                    return;
                }
            }
            if (task) {
                task();
            } else {
                state->bell.wait(seen);
            }
        }
    });
}

Worker::~Worker() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->bell.ring();
    // A thread cannot join itself.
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
    state_->bell.ring();
}

}  // namespace backend::db
