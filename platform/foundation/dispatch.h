#pragma once
// Dispatch queues and the main run loop.
//
// - The main queue runs its work only when its run loop is driven: by the UI
//   layer from Qt's event loop, or by headless programs and tests through
//   MainRunLoop::runUntil / drain. Posting never runs work inline.
// - Global queues are concurrent, one per priority, backed by one thread pool.
// - Serial queues run one task at a time, in posting order, on the pool. A task
//   is destroyed (with what it captured) before the next one starts, so sync()
//   returns only once the work before it has released what it held.
// - after() posts to a queue once a delay has passed.
// - shutdownQueues() stops every queue but the main one before the process's
//   statics are destroyed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pf {

using Task = std::function<void()>;
using Millis = std::chrono::milliseconds;

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;
    // Enqueues the task; never runs it inline.
    virtual void async(Task task) = 0;
    // Runs the task on the queue and waits for it. Calling it from the queue
    // itself (or, for the main queue, from the main thread) runs it inline, and
    // so does calling it once the queues are shut down.
    void sync(Task task);
    // True when the calling code runs as a task of this queue.
    virtual bool isCurrent() const = 0;
    virtual const std::string& label() const = 0;
};

enum class QueuePriority { High, Default, Low, Background };

DispatchQueue& mainQueue();
// The "main operation queue": always enqueues on the main queue, also when
// called on the main thread.
DispatchQueue& mainOperationQueue();
DispatchQueue& globalQueue(QueuePriority priority = QueuePriority::Default);
std::shared_ptr<DispatchQueue> makeSerialQueue(std::string label);
// A concurrent queue with threads of its own, for blocking work (network
// transfers) that must not hold the shared pool's threads. Lives for the process.
DispatchQueue& makeBlockingQueue(std::string label, unsigned threads);

// Posts task to queue after delay (measured on the steady clock).
void after(Millis delay, DispatchQueue& queue, Task task);

// Runs the shutdown hooks, then stops the pool behind the global and serial queues,
// the blocking queues and delayed work: queued and delayed tasks are destroyed here
// without running, tasks already running are waited for, and later posts are
// dropped. Worker tasks would otherwise run on while the statics they use are
// destroyed, so every program calls it before returning from main (through
// QueueShutdown). It is also registered with atexit when the pool starts, which
// is early enough only for statics made before the pool. Idempotent; the main
// queue keeps taking work.
void shutdownQueues();

// Work outside the queues that must end before the statics go (network transfers on threads of their
// own): shutdownQueues() calls the hook first, on its own thread, before it stops the queues; the hook
// tells that work to stop and waits for it. Hooks are kept for the process; one added after the
// shutdown runs at once.
void addShutdownHook(Task hook);

// Calls shutdownQueues() when it goes out of scope: the first local of main.
class QueueShutdown {
public:
    QueueShutdown() = default;
    QueueShutdown(const QueueShutdown&) = delete;
    QueueShutdown& operator=(const QueueShutdown&) = delete;
    ~QueueShutdown() { shutdownQueues(); }
};

// True on the thread that drives the main run loop.
bool isMainThread();

// While one is in scope, what the thread posts to the main queue is queued in order at once, but the main
// thread is woken for it only when the scope ends: declared before a lock that the posted work takes too,
// it wakes the main thread once that lock is free instead of into a wait for it.
class MainWakeHeld {
public:
    MainWakeHeld();
    ~MainWakeHeld();
    MainWakeHeld(const MainWakeHeld&) = delete;
    MainWakeHeld& operator=(const MainWakeHeld&) = delete;
};

class MainRunLoop {
public:
    // Makes the calling thread the main thread (done implicitly on first drive).
    static void bindToCurrentThread();
    // Runs every main-queue task that is due now, including tasks they post.
    // Returns the number of tasks run.
    static std::size_t drain();
    // Drives the loop until pred() is true or the timeout passes; returns pred().
    static bool runUntil(const std::function<bool()>& pred, Millis timeout = Millis(5000));
    // Drives the loop for the given time.
    static void runFor(Millis duration);
    // Called (from any thread) whenever main-queue work is posted or becomes
    // due; the UI layer uses it to schedule a drain on its own event loop.
    static void setWakeupHook(std::function<void()> hook);
    // Number of tasks waiting on the main queue.
    static std::size_t pending();
};

}  // namespace pf
