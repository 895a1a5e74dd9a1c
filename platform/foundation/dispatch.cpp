#include "platform/foundation/dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/foundation/doorbell.h"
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

thread_local int t_mainWakeHeld = 0;       // MainWakeHeld scopes open on this thread
thread_local bool t_mainWakeOwed = false;  // posted to the main queue meanwhile

std::atomic<std::thread::id> g_mainThread{};

class MainQueueImpl final : public DispatchQueue {
public:
    void async(Task task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        if (t_mainWakeHeld > 0) {
            t_mainWakeOwed = true;
        } else {
            wake();
        }
    }
    // Wakes the main thread: the run loop, and the UI layer through its hook.
    void wake() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        bell_.ring();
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
        const std::uint32_t seen = bell_.rings();
        {
            std::lock_guard lock(mutex_);
            if (!tasks_.empty()) return;
        }
        bell_.wait(seen, deadline);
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
    Doorbell bell_;  // rung for each task posted
    std::deque<Task> tasks_;
    std::function<void()> hook_;
};

MainQueueImpl& mainImpl() {
    static auto* q = new MainQueueImpl();  // lives for the whole process
    return *q;
}

// ---- thread pool behind the global and serial queues -------------------------

void shutdownAtExit() { shutdownQueues(); }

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
        std::atexit(shutdownAtExit);
    }
    // Drops the task (destroying it on the calling thread) once the pool has stopped.
    void submit(int priority, const DispatchQueue* queue, Task task) {
        bool queued = false;
        {
            std::lock_guard lock(mutex_);
            if (!stop_) {
                tasks_.push(Item{priority, seq_++, queue, std::move(task)});
                queued = true;
            }
        }
        if (queued) cv_.notify_one();
    }
    // Takes no more work, destroys what is queued and waits for the running tasks.
    void shutdown() {
        std::vector<Task> dropped;
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            while (!tasks_.empty()) {
                dropped.push_back(std::move(const_cast<Item&>(tasks_.top()).task));
                tasks_.pop();
            }
            threads.swap(threads_);
        }
        cv_.notify_all();
        for (auto& t : threads) {
            // exit() called from a task runs this on a worker, which cannot wait for itself.
            if (t.get_id() == std::this_thread::get_id())
                t.detach();
            else
                t.join();
        }
        // Destroyed once no task runs: a serial queue whose turn is dropped drops its own tasks.
        dropped.clear();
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
                if (stop_) return;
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

// Pool and timekeeper are never destroyed: shutdownQueues() stops their threads
// before the statics their tasks use are destroyed.
std::atomic<ThreadPool*> g_pool{nullptr};
ThreadPool& pool() {
    static auto* p = g_pool = new ThreadPool();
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
        if (schedule) submitTurn();
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

    // A task of this queue run on the caller once the pool has stopped, still one at a time.
    void runStopped(const Task& task) {
        std::lock_guard lock(stoppedMutex_);
        CurrentQueueScope scope(this);
        task();
    }

private:
    // A turn the stopped pool destroys without running drops the tasks waiting behind it, so
    // none stays queued for ever and a sync() waiting on one of them runs it itself.
    struct Turn {
        std::shared_ptr<SerialQueueImpl> queue;
        bool ran = false;
        ~Turn() {
            if (!ran) queue->dropPending();
        }
    };
    void submitTurn() {
        auto turn = std::make_shared<Turn>();
        turn->queue = shared_from_this();
        pool().submit(1, this, [turn] {
            turn->ran = true;
            turn->queue->runOne();
        });
    }
    void dropPending() {
        std::deque<Task> dropped;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(tasks_);
            running_ = false;
        }
    }
    // Runs one task per pool turn so a busy serial queue does not starve others.
    void runOne() {
        Task task;
        {
            std::lock_guard lock(mutex_);
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        runGuarded(task);
        // What the task captured goes before the next task starts: a sync() behind it then also
        // means that the task has let go of what it held (a store its owner tears down next).
        task = nullptr;
        bool more;
        {
            std::lock_guard lock(mutex_);
            more = !tasks_.empty();
            if (!more) running_ = false;
        }
        if (more) submitTurn();
    }
    std::string label_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    bool running_ = false;
    std::mutex stoppedMutex_;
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
                        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
                        if (stop_) return;
                        task = std::move(tasks_.front());
                        tasks_.pop_front();
                        ++running_;
                    }
                    {
                        CurrentQueueScope scope(this);
                        runGuarded(task);
                        task = nullptr;
                    }
                    std::lock_guard lock(mutex_);
                    --running_;
                    idle_.notify_all();
                }
            }).detach();
        }
    }
    void async(Task task) override {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;  // the task is destroyed on the caller
            tasks_.push_back(std::move(task));
        }
        cv_.notify_one();
    }
    bool isCurrent() const override { return t_currentQueue == this; }
    const std::string& label() const override { return label_; }

    // Starts no more tasks, destroys the queued ones and waits for the running ones (the shutdown
    // hooks have told their transfers to stop). A task that shuts down cannot wait for itself.
    void shutdown() {
        std::deque<Task> dropped;
        std::unique_lock lock(mutex_);
        stop_ = true;
        dropped.swap(tasks_);
        cv_.notify_all();
        int self = t_currentQueue == this ? 1 : 0;
        idle_.wait(lock, [&] { return running_ <= self; });
    }

private:
    std::string label_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<Task> tasks_;
    int running_ = 0;
    bool stop_ = false;
};

std::mutex g_blockingQueuesMutex;
std::vector<BlockingQueueImpl*>& blockingQueues() {
    static auto* queues = new std::vector<BlockingQueueImpl*>();
    return *queues;
}

// ---- delayed work ------------------------------------------------------------

class Timekeeper {
public:
    Timekeeper() : thread_([this] { loop(); }) {}
    // Drops the task (destroying it on the calling thread) once stopped.
    void schedule(Clock::time_point when, DispatchQueue* queue, std::shared_ptr<DispatchQueue> keepAlive, Task task) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            items_.emplace(std::make_pair(when, seq_++), Entry{queue, std::move(keepAlive), std::move(task)});
        }
        cv_.notify_all();
    }
    // Posts nothing more and destroys the work still waiting for its time.
    void shutdown() {
        std::multimap<std::pair<Clock::time_point, std::uint64_t>, Entry> dropped;
        {
            std::lock_guard lock(mutex_);
            if (stop_) return;
            stop_ = true;
            dropped.swap(items_);
        }
        cv_.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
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

std::atomic<Timekeeper*> g_timekeeper{nullptr};
Timekeeper& timekeeper() {
    static auto* t = g_timekeeper = new Timekeeper();
    return *t;
}

}  // namespace

void DispatchQueue::sync(Task task) {
    if (isCurrent() || (this == &mainImpl() && isMainThread())) {
        CurrentQueueScope scope(this);
        task();
        return;
    }
    // A stopped queue destroys the task unrun, which breaks the promise: the caller runs it instead.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    async([&task, done] {
        runGuarded(task);
        done->set_value();
    });
    done.reset();
    try {
        fut.get();
    } catch (const std::future_error&) {
        if (auto* serial = dynamic_cast<SerialQueueImpl*>(this)) {
            serial->runStopped(task);
        } else {
            CurrentQueueScope scope(this);
            task();
        }
    }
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
    auto* queue = new BlockingQueueImpl(std::move(label), threads);  // its threads may outlive main, so it is never destroyed
    std::lock_guard lock(g_blockingQueuesMutex);
    blockingQueues().push_back(queue);
    return *queue;
}

namespace {
std::mutex g_shutdownHooksMutex;
bool g_shutdownHooksRan = false;
std::vector<Task>& shutdownHooks() {
    static auto* hooks = new std::vector<Task>();  // read at exit, so never destroyed
    return *hooks;
}
}  // namespace

void addShutdownHook(Task hook) {
    {
        std::lock_guard lock(g_shutdownHooksMutex);
        if (!g_shutdownHooksRan) {
            shutdownHooks().push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void shutdownQueues() {
    // Work outside the queues first: tasks waiting on it would otherwise hold the pool's stop.
    std::vector<Task> hooks;
    {
        std::lock_guard lock(g_shutdownHooksMutex);
        if (!g_shutdownHooksRan) hooks = shutdownHooks();
        g_shutdownHooksRan = true;
    }
    for (auto& hook : hooks) runGuarded(hook);
    // Delayed work first, so nothing more is posted to the pool while it stops.
    if (auto* t = g_timekeeper.load()) t->shutdown();
    if (auto* p = g_pool.load()) p->shutdown();
    std::lock_guard lock(g_blockingQueuesMutex);
    for (auto* queue : blockingQueues()) queue->shutdown();
}

void after(Millis delay, DispatchQueue& queue, Task task) {
    if (delay.count() <= 0) {
        queue.async(std::move(task));
        return;
    }
    // Bounded so that the due time cannot overflow the clock (and wrap round into one already past): a
    // delay from outside (a token's lifetime) can be anything.
    constexpr Millis kLongest = std::chrono::duration_cast<Millis>(std::chrono::hours(24 * 365 * 10));
    delay = std::min(delay, kLongest);
    std::shared_ptr<DispatchQueue> keepAlive;
    if (auto* serial = dynamic_cast<SerialQueueImpl*>(&queue)) keepAlive = serial->weak_from_this().lock();
    timekeeper().schedule(Clock::now() + delay, &queue, std::move(keepAlive), std::move(task));
}

bool isMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

MainWakeHeld::MainWakeHeld() { ++t_mainWakeHeld; }

MainWakeHeld::~MainWakeHeld() {
    if (--t_mainWakeHeld > 0 || !t_mainWakeOwed) return;
    t_mainWakeOwed = false;
    mainImpl().wake();
}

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
