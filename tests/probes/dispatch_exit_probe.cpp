// A program whose pool work outlives main: the dispatch exit test runs it as a child process and
// expects it to exit cleanly. Its argument chooses what is left on the queues when main returns.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/foundation/dispatch.h"

namespace {

using namespace std::chrono_literals;

// Stands for the statics libraries make on first use (Poppler's, Qt's): made after the pool started, so
// destroyed before anything the pool registered at its start. Its destructor lingers, as a large one
// would, so work that outlives main finds it destroyed.
struct Registry {
    std::atomic<bool> alive{true};
    ~Registry() {
        alive = false;
        std::this_thread::sleep_for(400ms);
    }
    void touch() {
        if (alive) return;
        static const char message[] = "a task ran against a destroyed static\n";
        (void)::write(2, message, sizeof message - 1);
        ::_exit(3);
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

std::atomic<bool> g_started{false};

void waitUntilStarted() {
    while (!g_started) std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
    pf::QueueShutdown queueShutdown;
    std::string mode = argc > 1 ? argv[1] : "";
    pf::globalQueue().async([] {});  // the pool starts first, as in every program
    registry();
    if (mode == "running") {
        pf::globalQueue().async([] {
            g_started = true;
            std::this_thread::sleep_for(100ms);
            registry().touch();
        });
        waitUntilStarted();
    } else if (mode == "queued") {
        // More than the pool has threads: most wait in the queue.
        for (int i = 0; i < 64; ++i)
            pf::globalQueue().async([] {
                std::this_thread::sleep_for(20ms);
                registry().touch();
            });
    } else if (mode == "serial") {
        auto queue = pf::makeSerialQueue("probe.serial");
        for (int i = 0; i < 20; ++i)
            queue->async([] {
                std::this_thread::sleep_for(20ms);
                registry().touch();
            });
    } else if (mode == "blocking") {
        // A task running on a blocking queue's own thread.
        pf::makeBlockingQueue("probe.blocking", 1).async([] {
            g_started = true;
            std::this_thread::sleep_for(100ms);
            registry().touch();
        });
        waitUntilStarted();
    } else if (mode == "delayed") {
        pf::after(pf::Millis(50), pf::globalQueue(), [] { registry().touch(); });
    } else if (mode == "sync") {
        // A running task that waits on a serial queue while the queues stop.
        auto queue = pf::makeSerialQueue("probe.sync");
        pf::globalQueue().async([queue] {
            g_started = true;
            std::this_thread::sleep_for(100ms);
            queue->sync([] { registry().touch(); });
            registry().touch();
        });
        waitUntilStarted();
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
