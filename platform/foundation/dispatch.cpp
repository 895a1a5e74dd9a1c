#include "platform/foundation/dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/foundation/log.h"

namespace pf {
namespace {

using Clock = std::chrono::steady_clock;

thread_local const DispatchQueue* t_currentQueue = nullptr;

struct CurrentQueueScope {
    const DispatchQueue* previous;
    explicit CurrentQueueScope(const DispatchQueue* q) : previous(t_currentQueue) { t_currentQueue = q; }
    ~CurrentQueueScope() { t_currentQueue = previous; }
};

void runGuarded(const Task& task) {
    try {
        task();
    } catch (const std::exception& e) {
        logf("dispatch: task threw: %s", e.what());
    } catch (...) {
        logLine("dispatch: task threw an unknown exception");
    }
}

// ---- main queue -----------------------------------------------------------

std::atomic<std::thread::id> g_mainThread{};

class MainQueueImpl final : public DispatchQueue {
public:
    void async(Task task) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            hook = hook_;
        }
        cv_.notify_all();
        if (hook) hook();
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

    std::size_t drain() {
        ensureBound();
        std::size_t ran = 0;
        for (;;) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty()) break;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            CurrentQueueScope scope(this);
            runGuarded(task);
            ++ran;
        }
        return ran;
    }

    // Waits until work is posted or the deadline passes.
    void waitFor(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        cv_.wait_until(lock, deadline, [&] { return !tasks_.empty(); });
    }

    void setHook(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    static void ensureBound() {
        if (g_mainThread.load() == std::thread::id{}) MainRunLoop::bindToCurrentThread();
    }

private:
    std::string label_ = "com.apple.main-thread";
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
    std::function<void()> hook_;
};

MainQueueImpl& mainImpl() {
    static auto* q = new MainQueueImpl();  // lives for the whole process
    return *q;
}

// ---- thread pool behind the global and serial queues -------------------------

class ThreadPool {
public:
    ThreadPool() {
        unsigned n = std::max(4u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this, i] {
                setCurrentThreadName("pool-" + std::to_string(i));
                loop();
            });
        }
    }
    ~ThreadPool() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    void submit(int priority, const DispatchQueue* queue, Task task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push(Item{priority, seq_++, queue, std::move(task)});
        }
        cv_.notify_one();
    }

private:
    struct Item {
        int priority;
        std::uint64_t seq;
        const DispatchQueue* queue;
        Task task;
        bool operator<(const Item& o) const {
            // priority_queue pops the greatest: lower priority number first, then FIFO.
            if (priority != o.priority) return priority > o.priority;
            return seq > o.seq;
        }
    };
    void loop() {
        for (;;) {
            Item item;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                item = std::move(const_cast<Item&>(tasks_.top()));
                tasks_.pop();
            }
            CurrentQueueScope scope(item.queue);
            runGuarded(item.task);
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::priority_queue<Item> tasks_;
    std::uint64_t seq_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Pool and timekeeper live for the whole process: their threads may still hold
// work at exit, so they are never torn down.
ThreadPool& pool() {
    static auto* p = new ThreadPool();
    return *p;
}

class GlobalQueueImpl final : public DispatchQueue {
public:
    GlobalQueueImpl(int priority, std::string label) : priority_(priority), label_(std::move(label)) {}
    void async(Task task) override { pool().submit(priority_, this, std::move(task)); }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

private:
    int priority_;
    std::string label_;
};

class SerialQueueImpl final : public DispatchQueue, public std::enable_shared_from_this<SerialQueueImpl> {
public:
    explicit SerialQueueImpl(std::string label) : label_(std::move(label)) {}
    void async(Task task) override {
        bool schedule = false;
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
            if (!running_) {
                running_ = true;
                schedule = true;
            }
        }
        if (schedule) {
            auto self = shared_from_this();
            pool().submit(1, this, [self] { self->runOne(); });
        }
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

private:
    // Runs one task per pool turn so a busy serial queue does not starve others.
    void runOne() {
        Task task;
        {
            std::lock_guard lock(mutex_);
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runGuarded(task);
        bool more;
        {
            std::lock_guard lock(mutex_);
            more = !tasks_.empty();
            if (!more) running_ = false;
        }
        if (more) {
            auto self = shared_from_this();
            pool().submit(1, this, [self] { self->runOne(); });
        }
    }
    std::string label_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool running_ = false;
};

class BlockingQueueImpl final : public DispatchQueue {
public:
    BlockingQueueImpl(std::string label, unsigned threads) : label_(std::move(label)) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) {
            std::thread([this, i] {
                setCurrentThreadName(label_ + "-" + std::to_string(i));
                for (;;) {
                    Task task;
                    {
                        std::unique_lock lock(mutex_);
                        cv_.wait(lock, [&] { return !tasks_.empty(); });
                        task = std::move(tasks_.front());
                        tasks_.pop_front();
                    }
                    CurrentQueueScope scope(this);
                    runGuarded(task);
                }
            }).detach();
        }
    }
    void async(Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

private:
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Task> tasks_;
};

// ---- delayed work ------------------------------------------------------------

class Timekeeper {
public:
    Timekeeper() : thread_([this] { loop(); }) {}
    ~Timekeeper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void schedule(Clock::time_point when, DispatchQueue* queue, std::shared_ptr<DispatchQueue> keepAlive, Task task) {
        {
            std::lock_guard lock(mutex_);
            items_.emplace(std::make_pair(when, seq_++), Entry{queue, std::move(keepAlive), std::move(task)});
        }
        cv_.notify_all();
    }

private:
    struct Entry {
        DispatchQueue* queue;
        std::shared_ptr<DispatchQueue> keepAlive;  // a serial queue stays alive until its delayed work is posted
        Task task;
    };
    void loop() {
        setCurrentThreadName("timekeeper");
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (items_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto it = items_.begin();
            if (Clock::now() < it->first.first) {
                cv_.wait_until(lock, it->first.first);
                continue;
            }
            Entry e = std::move(it->second);
            items_.erase(it);
            lock.unlock();
            e.queue->async(std::move(e.task));
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, Entry> items_;
    std::uint64_t seq_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

Timekeeper& timekeeper() {
    static auto* t = new Timekeeper();
    return *t;
}

}  // namespace

void DispatchQueue::sync(Task task) {
    if (isCurrent() || (this == &mainImpl() && isMainThread())) {
        CurrentQueueScope scope(this);
        task();
        return;
    }
    std::promise<void> done;
    auto fut = done.get_future();
    async([&] {
        runGuarded(task);
        done.set_value();
    });
    fut.wait();
}

DispatchQueue& mainQueue() { return mainImpl(); }
DispatchQueue& mainOperationQueue() { return mainImpl(); }

DispatchQueue& globalQueue(QueuePriority priority) {
    static GlobalQueueImpl high(0, "com.apple.root.user-initiated-qos");
    static GlobalQueueImpl def(1, "com.apple.root.default-qos");
    static GlobalQueueImpl low(2, "com.apple.root.utility-qos");
    static GlobalQueueImpl background(3, "com.apple.root.background-qos");
    switch (priority) {
        case QueuePriority::High: return high;
        case QueuePriority::Default: return def;
        case QueuePriority::Low: return low;
        case QueuePriority::Background: return background;
    }
    return def;
}

std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label) {
    return std::make_shared<SerialQueueImpl>(std::move(label));
}

DispatchQueue& makeBlockingQueue(std::string label, unsigned threads) {
    return *new BlockingQueueImpl(std::move(label), threads);  // threads never end, so neither does the queue
}

void after(Millis delay, DispatchQueue& queue, Task task) {
    if (delay.count() <= 0) {
        queue.async(std::move(task));
        return;
    }
    std::shared_ptr<DispatchQueue> keepAlive;
    if (auto* serial = dynamic_cast<SerialQueueImpl*>(&queue)) keepAlive = serial->weak_from_this().lock();
    timekeeper().schedule(Clock::now() + delay, &queue, std::move(keepAlive), std::move(task));
}

bool isMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

void MainRunLoop::bindToCurrentThread() {
    g_mainThread.store(std::this_thread::get_id());
    setCurrentThreadName("main");
}

std::size_t MainRunLoop::drain() { return mainImpl().drain(); }

bool MainRunLoop::runUntil(const std::function<bool()>& pred, Millis timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        mainImpl().drain();
        if (pred()) return true;
        auto now = Clock::now();
        if (now >= deadline) return pred();
        // Wake at least every few ms so predicates over other threads' state are seen.
        mainImpl().waitFor(std::min(deadline, now + Millis(5)));
    }
}

void MainRunLoop::runFor(Millis duration) {
    auto deadline = Clock::now() + duration;
    runUntil([&] { return Clock::now() >= deadline; }, duration + Millis(1));
}

void MainRunLoop::setWakeupHook(std::function<void()> hook) { mainImpl().setHook(std::move(hook)); }

std::size_t MainRunLoop::pending() { return mainImpl().pending(); }

}  // namespace pf
