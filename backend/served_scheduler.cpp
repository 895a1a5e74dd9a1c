#include "backend/served_scheduler.h"

#include <vector>

namespace backend {

struct ServedScheduler::Turn {
    std::shared_ptr<ServedScheduler> scheduler;
    std::string client;
    ~Turn() { scheduler->endTurn(client); }
};

ServedScheduler::ServedScheduler(Limits limits, Post handlers, Post refusable)
    : limits_(limits), handlers_(std::move(handlers)), refusable_(std::move(refusable)) {}

void ServedScheduler::run(const std::string& client, Job job) {
    std::vector<Job> startable;
    {
        std::lock_guard lock(mutex_);
        jobs_[client].waiting.push_back(std::move(job));
        takeStartableLocked(client, startable);
    }
    start(client, std::move(startable));
}

void ServedScheduler::changeUnsent(const std::string& client, std::size_t from, std::size_t to) {
    std::vector<Job> startable;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        ClientJobs& c = jobs_[client];
        c.unsent = c.unsent - from + to;
        takeStartableLocked(client, startable);
    }
    start(client, std::move(startable));
}

// Moves the client's jobs that may run now to startable (counted as running); forgets an idle client.
void ServedScheduler::takeStartableLocked(const std::string& client, std::vector<Job>& startable) {
    auto it = jobs_.find(client);
    ClientJobs& c = it->second;
    while (!closed_ && !c.waiting.empty() && c.running < limits_.maxRunningPerClient &&
           c.unsent <= limits_.maxUnsentBytesPerClient) {
        ++c.running;
        startable.push_back(std::move(c.waiting.front()));
        c.waiting.pop_front();
    }
    if (c.running == 0 && c.unsent == 0 && c.waiting.empty()) jobs_.erase(it);
}

void ServedScheduler::start(const std::string& client, std::vector<Job> jobs) {
    for (auto& job : jobs)
        handlers_([self = shared_from_this(), client, job = std::move(job)]() mutable {
            job(std::shared_ptr<Turn>(new Turn{self, client}));
            job = nullptr;
        });
}

void ServedScheduler::endTurn(const std::string& client) {
    std::vector<Job> startable;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        --jobs_[client].running;
        takeStartableLocked(client, startable);
    }
    start(client, std::move(startable));
}

bool ServedScheduler::runOrRefuse(const std::string& client, std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return true;
        std::size_t& mine = refusableOf_[client];
        if (refusableRunning_ >= limits_.maxRefusable || mine >= limits_.maxRunningPerClient) {
            if (mine == 0) refusableOf_.erase(client);
            return false;
        }
        ++mine;
        ++refusableRunning_;
    }
    refusable_([self = shared_from_this(), client, job = std::move(job)]() mutable {
        job();
        job = nullptr;
        std::lock_guard lock(self->mutex_);
        --self->refusableRunning_;
        if (--self->refusableOf_[client] == 0) self->refusableOf_.erase(client);
    });
    return true;
}

bool ServedScheduler::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    handlers_(std::move(work));
    return true;
}

void ServedScheduler::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void ServedScheduler::dropWaiting() {
    std::unordered_map<std::string, ClientJobs> left;
    std::lock_guard lock(mutex_);
    left.swap(jobs_);
}

std::size_t ServedScheduler::clients() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace backend
