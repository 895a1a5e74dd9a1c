/*
 * Shares a bounded number of running jobs among clients so that one with many requests does not
 * hold up the others. Two separate sets of books are kept under mutex_: ordinary jobs, which wait
 * as long as they must, and refusable ones, which are turned away or displaced when too many are
 * held. Methods that may let jobs start collect them under the lock and post them after releasing
 * it; the end of a job does the same, which keeps the queues moving. Posted work holds a shared
 * pointer to the scheduler, so it has to be owned by one. Shutdown is close() first, then
 * dropWaiting().
 */
#include "backend/served_scheduler.h"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

namespace backend {

// A running job's place, given back when the last pointer to it goes: a job that keeps its pointer
// stays counted after it returns. The end takes mutex_ and may post other jobs, so the last
// pointer must not be dropped under that lock.
struct ServedScheduler::Turn {
    std::shared_ptr<ServedScheduler> scheduler;
    std::string client;
    bool large = false;
    ~Turn() { scheduler->endTurn(client, large); }
};

ServedScheduler::ServedScheduler(Limits limits, Post handlers, Post refusable)
    : limits_(limits), handlers_(std::move(handlers)), refusable_(std::move(refusable)) {}

// Once closed, a job is still queued here but does not start; dropWaiting() discards it.
void ServedScheduler::run(const std::string& client, Job job, Cost cost) {
    std::vector<Started> startable;
    {
        std::lock_guard lock(mutex_);
        auto [it, came] = jobs_.try_emplace(client);
        if (came) it->second.came = ++stamps_;
        (cost == Cost::Large ? it->second.waitingLarge : it->second.waiting).push_back(std::move(job));
        takeStartableLocked(startable);
    }
    start(std::move(startable));
}

// Runs the job on the calling thread, before returning, if it need not wait. On false the job has
// not been moved from, so the caller can still give it to run().
bool ServedScheduler::runHere(const std::string& client, Job& job) {
    {
        std::lock_guard lock(mutex_);
        // Any job that may start has started (each change starts them): with a handler free, no other
        // client's job waits for it.
        if (closed_ || (limits_.maxRunning != 0 && running_ >= limits_.maxRunning)) return false;
        // A maxUnsentBytes of 0 means no bound. Past the bound, a client with no more than
        // kLittleUnsent of its own may still run, so slow readers do not stop everyone else.
        const bool unsentFull = limits_.maxUnsentBytes != 0 && unsent_ > limits_.maxUnsentBytes;
        auto [it, came] = jobs_.try_emplace(client);
        if (came) it->second.came = ++stamps_;
        ClientJobs& c = it->second;
        if (!c.waiting.empty() || !c.waitingLarge.empty() || c.running >= limits_.maxRunningPerClient ||
            c.unsent > limits_.maxUnsentBytesPerClient || (unsentFull && c.unsent > kLittleUnsent)) {
            forgetIfIdleLocked(client);
            return false;
        }
        ++c.running;
        ++running_;
        c.lastStart = ++stamps_;
    }
    auto mine = std::move(job);
    mine(std::shared_ptr<Turn>(new Turn{shared_from_this(), client, false}));
    return true;
}

// Replaces one amount a client reported earlier by its new size: with 100 bytes counted, from 40
// to 10 leaves 70. from must already be in the count, or the unsigned sums wrap. A fall can bring
// a client back under its bound, hence the search for jobs to start.
void ServedScheduler::changeUnsent(const std::string& client, std::size_t from, std::size_t to) {
    std::vector<Started> startable;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        auto [it, came] = jobs_.try_emplace(client);
        if (came) it->second.came = ++stamps_;
        ClientJobs& c = it->second;
        c.unsent = c.unsent - from + to;
        unsent_ = unsent_ - from + to;
        takeStartableLocked(startable);
        forgetIfIdleLocked(client);
    }
    start(std::move(startable));
}

// Takes one job per pass and counts it as running at once, so the next pass ranks the clients and
// tests the limits with it included.
void ServedScheduler::takeStartableLocked(std::vector<Started>& startable) {
    while (!closed_ && (limits_.maxRunning == 0 || running_ < limits_.maxRunning)) {
        const bool largeFull = limits_.maxLargeRunning != 0 && runningLarge_ >= limits_.maxLargeRunning;
        const bool unsentFull = limits_.maxUnsentBytes != 0 && unsent_ > limits_.maxUnsentBytes;
        // The client with the fewest running goes first; among equals, one that has started nothing yet
        // (the first come first), then the one whose last start is the oldest. One walk over the clients
        // with work: as many as there are addresses asking at once.
        auto rank = [](const ClientJobs& c) {
            // With A running 1, B running 0 and last started at stamp 7, and C running 0, never
            // started and come at stamp 9, the order is C (0, false, 9), B (0, true, 7), A.
            return std::tuple(c.running, c.lastStart != 0, c.lastStart != 0 ? c.lastStart : c.came);
        };
        auto next = jobs_.end();
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (it->second.startable(limits_, largeFull, unsentFull) && (next == jobs_.end() || rank(it->second) < rank(next->second)))
                next = it;
        if (next == jobs_.end()) return;
        ClientJobs& c = next->second;
        // A client's large jobs are taken only when it has no other job waiting.
        const bool large = c.waiting.empty();
        std::deque<Job>& from = large ? c.waitingLarge : c.waiting;
        ++c.running;
        ++running_;
        runningLarge_ += large;
        c.lastStart = ++stamps_;
        startable.push_back({next->first, std::move(from.front()), large});
        from.pop_front();
    }
}

// Unsent bytes keep a record alive after the last job ends, or they would drop out of the client's
// bound. A forgotten client that returns gets a new stamp and ranks as one that has started
// nothing.
void ServedScheduler::forgetIfIdleLocked(const std::string& client) {
    auto it = jobs_.find(client);
    if (it != jobs_.end() && it->second.running == 0 && it->second.unsent == 0 && it->second.waiting.empty() &&
        it->second.waitingLarge.empty())
        jobs_.erase(it);
}

void ServedScheduler::start(std::vector<Started> jobs) {
    for (auto& [client, job, large] : jobs)
        handlers_([self = shared_from_this(), client = std::move(client), job = std::move(job), large = large]() mutable {
            // The turn is made only when the handler runs, but the place was counted when the job
            // was chosen, so jobs still on their way to a thread fill the limits too.
            job(std::shared_ptr<Turn>(new Turn{self, client, large}));
            job = nullptr;
        });
}

void ServedScheduler::endTurn(const std::string& client, bool large) {
    std::vector<Started> startable;
    {
        std::lock_guard lock(mutex_);
        // Tested before the counts are touched: dropWaiting() may have taken this client's record,
        // and lowering a new one from 0 would wrap.
        if (closed_) return;
        --jobs_[client].running;
        --running_;
        runningLarge_ -= large;
        takeStartableLocked(startable);
        forgetIfIdleLocked(client);
    }
    start(std::move(startable));
}

// False means the job was not taken and neither function will be called, so the caller answers.
// True means it was queued, or that the scheduler is closed and it was dropped. A queued job may
// later be displaced by another client's, and then its refused is called instead.
bool ServedScheduler::runOrRefuse(const std::string& client, std::function<void()> job,
                                  std::function<void()> refused, bool first) {
    std::vector<RefusableStart> startable;
    std::function<void()> displaced;
    const int cls = first ? 0 : 1;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return true;
        auto found = refusableOf_.find(client);
        const std::size_t mine = found == refusableOf_.end() ? 0 : found->second.count();
        if (mine >= limits_.maxRunningPerClient) return false;
        if (refusableCount_ >= limits_.maxRefusable) {
            // The client with the most there among those with jobs of a class waiting (a short walk: at
            // most a few jobs per client).
            auto mostOf = [&](int c, std::size_t atLeast) {
                auto most = refusableOf_.end();
                for (auto it = refusableOf_.begin(); it != refusableOf_.end(); ++it)
                    if (!it->second.waiting[c].empty() && it->second.count() >= atLeast &&
                        (most == refusableOf_.end() || it->second.count() > most->second.count()))
                        most = it;
                return most;
            };
            // A job that goes first takes the place of any that does not; otherwise the other client must
            // still have at least as many as this one once it gave up one.
            int from = 1;
            auto most = first ? mostOf(1, 0) : refusableOf_.end();
            if (most == refusableOf_.end()) {
                from = cls;
                // With 1 job here, the other client needs 3: it gives one up and both have 2. With
                // less than that, a swap would only move the shortage.
                most = mostOf(cls, mine + 2);
            }
            if (most == refusableOf_.end()) return false;
            // The newest waiting job gives way; older ones keep their place and running ones are
            // not touched.
            auto& waiting = most->second.waiting[from];
            displaced = std::move(waiting.back().refused);
            waiting.pop_back();
            --refusableCount_;
            // A client is listed in the turns of a class once, and only while it has a job of that
            // class waiting. Starting a job relies on this when it takes the front of the queue.
            if (waiting.empty()) {
                auto& turns = refusableTurns_[from];
                turns.erase(std::find(turns.begin(), turns.end(), most->first));
            }
        }
        RefusableJobs& jobs = refusableOf_[client];
        if (jobs.waiting[cls].empty()) refusableTurns_[cls].push_back(client);
        jobs.waiting[cls].push_back({std::move(job), std::move(refused)});
        ++refusableCount_;
        startRefusableLocked(startable);
    }
    // Called without the lock, so the refusal may call the scheduler again.
    if (displaced) displaced();
    postRefusable(std::move(startable));
    return true;
}

void ServedScheduler::startRefusableLocked(std::vector<RefusableStart>& start) {
    // Of several threads, one in four (at least one) is kept for jobs that go first.
    const std::size_t threads = limits_.refusableThreads;
    // 8 threads leave 6 for the rest and 2 leave 1; a single thread is shared by both classes.
    const std::size_t forTheRest = threads > 1 ? threads - std::max<std::size_t>(1, threads / 4) : threads;
    while (!closed_ && refusableRunning_ < threads) {
        // Jobs that go first before the others; within each, the client with the fewest jobs here goes
        // first, the one whose turn came longest ago among equals: a client that asks once is not held
        // up by those that keep several waiting.
        const int cls = !refusableTurns_[0].empty() ? 0 : 1;
        auto& turns = refusableTurns_[cls];
        if (turns.empty() || (cls == 1 && refusableRunningRest_ >= forTheRest)) return;
        auto next = turns.begin();
        std::size_t fewest = SIZE_MAX;
        for (auto it = turns.begin(); it != turns.end(); ++it) {
            // The strict comparison keeps the earliest in the list among equals: counts of 3, 1, 1
            // choose the second client.
            if (std::size_t n = refusableOf_[*it].count(); n < fewest) {
                fewest = n;
                next = it;
            }
        }
        std::string client = std::move(*next);
        turns.erase(next);
        RefusableJobs& jobs = refusableOf_[client];
        std::function<void()> job = std::move(jobs.waiting[cls].front().job);
        jobs.waiting[cls].pop_front();
        ++jobs.running;
        ++refusableRunning_;
        refusableRunningRest_ += cls;
        // Going to the back of the list, the client lets others with as few jobs go before its
        // next one.
        if (!jobs.waiting[cls].empty()) turns.push_back(client);
        start.emplace_back(std::move(client), std::move(job), cls == 0);
    }
}

void ServedScheduler::postRefusable(std::vector<RefusableStart> start) {
    for (auto& [client, job, first] : start)
        refusable_([self = shared_from_this(), client = std::move(client), job = std::move(job), first = first]() mutable {
            job();
            // Frees what the job holds before its place is given back and another can start.
            job = nullptr;
            self->endRefusable(client, first);
        });
}

// Unlike endTurn(), this keeps counting after close(), since dropWaiting() leaves the records of
// running refusable jobs in place.
void ServedScheduler::endRefusable(const std::string& client, bool first) {
    std::vector<RefusableStart> startable;
    {
        std::lock_guard lock(mutex_);
        --refusableRunning_;
        refusableRunningRest_ -= first ? 0 : 1;
        --refusableCount_;
        auto it = refusableOf_.find(client);
        if (--it->second.running == 0 && it->second.count() == 0) refusableOf_.erase(it);
        startRefusableLocked(startable);
    }
    postRefusable(std::move(startable));
}

// Hands work over outside the clients' limits. Posting under the lock means that once close() has
// returned, nothing more is handed over from here.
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

// Needs close() first, as it removes the records of clients with running jobs too. Waiting
// refusable jobs go without their refused being called.
void ServedScheduler::dropWaiting() {
    // Declared before the lock so that they are destroyed after it is released: what the dropped
    // jobs hold may call back into the scheduler as it goes.
    std::unordered_map<std::string, ClientJobs> left;
    std::vector<std::deque<Refusable>> leftRefusable;
    std::lock_guard lock(mutex_);
    left.swap(jobs_);
    for (auto& [client, jobs] : refusableOf_)
        for (auto& waiting : jobs.waiting) {
            refusableCount_ -= waiting.size();
            leftRefusable.push_back(std::move(waiting));
            waiting.clear();
        }
    for (auto& turns : refusableTurns_) turns.clear();
}

std::size_t ServedScheduler::clients() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace backend
